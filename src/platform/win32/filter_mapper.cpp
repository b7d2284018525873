// The host's filter mapper objects and their shared record.
#include "filter_mapper.h"

#include "com.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

namespace host::mapper {
namespace {

const HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

// A failure waiting for one method. With after = 2, the first two calls count it down to 1 and 0
// and go through, and the third returns hr. The entry then stays at 0, so later calls fail as well
// until Reset.
struct Fault {
  unsigned after = 0;
  HRESULT hr = S_OK;
};

// The state both mapper classes work on. The mutex guards everything except live, which is atomic
// because objects are constructed and destroyed without the lock. createFailure is indexed by
// Kind: 0 for Mapper2, 1 for Mapper.
struct Record {
  std::mutex mutex;
  std::vector<Filter> filters;
  std::vector<std::string> calls;
  std::map<std::string, Fault> faults;
  HRESULT createFailure[2] = {S_OK, S_OK};
  std::atomic<long> live{0};

  // Logs the call and returns its injected failure, or S_OK.
  HRESULT Enter(const char* method) {
    // The call is logged before the fault is looked up, so failed calls appear in the log too. The
    // caller must hold the mutex.
    calls.emplace_back(method);
    auto it = faults.find(method);
    if (it == faults.end()) return S_OK;
    if (it->second.after > 0) {
      --it->second.after;
      return S_OK;
    }
    return it->second.hr;
  }
  // The caller must hold the mutex and keep it while using the iterator. Only the class id is
  // compared, so if a filter is registered under several categories or instances, the earliest
  // entry in the vector is found.
  std::vector<Filter>::iterator FindLocked(REFCLSID clsid) {
    return std::find_if(filters.begin(), filters.end(), [&](const Filter& f) { return f.clsid == clsid; });
  }
};

Record& TheRecord() {
  static Record record;
  return record;
}

// Null becomes an empty string, so a null instance and an empty one count as the same key.
std::wstring Text(const WCHAR* s) { return s ? std::wstring(s) : std::wstring(); }

// Reference counting and identity shared by both mapper classes.
template <typename Interface>
class MapperObject : public Interface {
 public:
  MapperObject() { ++TheRecord().live; }
  virtual ~MapperObject() { --TheRecord().live; }
  MapperObject(const MapperObject&) = delete;
  MapperObject& operator=(const MapperObject&) = delete;

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == InterfaceId()) {
      *ppv = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++m_cRef; }
  ULONG Release() override {
    // The count is kept in a local because m_cRef no longer exists after the delete.
    const ULONG n = --m_cRef;
    if (n == 0) delete this;
    return n;
  }

 protected:
  virtual const IID& InterfaceId() const = 0;

 private:
  // Starts at zero, unlike a count that begins with its creator's reference; Create takes the
  // first one before it queries the object.
  std::atomic<ULONG> m_cRef{0};
};

class FilterMapper2 final : public MapperObject<IFilterMapper2> {
 public:
  HRESULT CreateCategory(REFCLSID, DWORD, LPCWSTR) override {
    std::lock_guard<std::mutex> lock(TheRecord().mutex);
    // This form returns early on any nonzero result, so an injected success code such as S_FALSE
    // also ends the call before it does its work.
    if (HRESULT hr = TheRecord().Enter("IFilterMapper2::CreateCategory")) return hr;
    return S_OK;  // categories are not recorded
  }

  HRESULT UnregisterFilter(const CLSID* pclsidCategory, LPCOLESTR szInstance, REFCLSID Filter) override {
    Record& r = TheRecord();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (HRESULT hr = r.Enter("IFilterMapper2::UnregisterFilter")) return hr;
    const CLSID category = pclsidCategory ? *pclsidCategory : CLSID_LegacyAmFilterCategory;
    const std::wstring instance = Text(szInstance);
    // A registration is identified by class id, category and instance together, and a null
    // category stands for the legacy one, as in RegisterFilter. The type is written in full
    // because the parameter named Filter hides it here.
    auto it = std::find_if(r.filters.begin(), r.filters.end(), [&](const host::mapper::Filter& f) {
      return f.clsid == Filter && f.category == category && f.instance == instance;
    });
    if (it == r.filters.end()) return kNotFound;
    r.filters.erase(it);
    return S_OK;
  }

  HRESULT RegisterFilter(REFCLSID clsidFilter, LPCWSTR Name, IMoniker** ppMoniker,
                         const CLSID* pclsidCategory, LPCOLESTR szInstance, const REGFILTER2* prf2) override {
    Record& r = TheRecord();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Arguments are checked after Enter, so a call with bad arguments is still logged and still
    // uses up one count of a pending fault.
    if (HRESULT hr = r.Enter("IFilterMapper2::RegisterFilter")) return hr;
    if (!prf2 || !Name) return E_POINTER;
    // Only version 1 descriptions (REGFILTERPINS) are understood here.
    if (prf2->dwVersion != 1) return E_NOTIMPL;
    if (prf2->cPins && !prf2->rgPins) return E_POINTER;
    if (ppMoniker) *ppMoniker = nullptr;
    // The entry is built apart from the record, so an error found in a later pin returns without
    // leaving a half-registered filter or touching the old one.
    host::mapper::Filter f;
    f.clsid = clsidFilter;
    f.name = Name;
    f.merit = prf2->dwMerit;
    f.category = pclsidCategory ? *pclsidCategory : CLSID_LegacyAmFilterCategory;
    f.instance = Text(szInstance);
    for (ULONG i = 0; i < prf2->cPins; ++i) {
      const REGFILTERPINS& rp = prf2->rgPins[i];
      Pin p;
      p.name = Text(rp.strName);
      p.rendered = rp.bRendered;
      p.output = rp.bOutput;
      p.zero = rp.bZero;
      p.many = rp.bMany;
      p.connectsToFilter = rp.clsConnectsToFilter ? *rp.clsConnectsToFilter : GUID_NULL;
      p.connectsToPin = Text(rp.strConnectsToPin);
      if (rp.nMediaTypes && !rp.lpMediaType) return E_POINTER;
      for (UINT t = 0; t < rp.nMediaTypes; ++t) {
        const REGPINTYPES& rt = rp.lpMediaType[t];
        p.types.push_back(
            {rt.clsMajorType ? *rt.clsMajorType : GUID_NULL, rt.clsMinorType ? *rt.clsMinorType : GUID_NULL});
      }
      f.pins.push_back(std::move(p));
    }
    // Registering the same class id, category and instance again overwrites the entry where it
    // stands, pins included, so the order of the record is kept. A difference in any of the three
    // adds a second entry.
    auto it = std::find_if(r.filters.begin(), r.filters.end(), [&](const host::mapper::Filter& old) {
      return old.clsid == f.clsid && old.category == f.category && old.instance == f.instance;
    });
    if (it != r.filters.end())
      *it = std::move(f);
    else
      r.filters.push_back(std::move(f));
    return S_OK;
  }

  HRESULT EnumMatchingFilters(IEnumMoniker**, DWORD, BOOL, DWORD, BOOL, DWORD, const GUID*, const void*,
                              const void*, BOOL, BOOL, DWORD, const GUID*, const void*,
                              const void*) override {
    std::lock_guard<std::mutex> lock(TheRecord().mutex);
    if (HRESULT hr = TheRecord().Enter("IFilterMapper2::EnumMatchingFilters")) return hr;
    return E_NOTIMPL;  // no monikers on the host; tests read the record instead
  }

 protected:
  const IID& InterfaceId() const override { return IID_IFilterMapper2; }
};

class FilterMapper final : public MapperObject<IFilterMapper> {
 public:
  HRESULT RegisterFilter(CLSID clsid, LPCWSTR Name, DWORD dwMerit) override {
    Record& r = TheRecord();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (HRESULT hr = r.Enter("IFilterMapper::RegisterFilter")) return hr;
    if (!Name) return E_POINTER;
    // This interface has no category or instance to match, so the first entry with the class id is
    // reused, even one made through IFilterMapper2. It is reset completely: its pins are lost and
    // its category becomes the legacy one, so pins must be registered after the filter.
    auto it = r.FindLocked(clsid);
    if (it == r.filters.end()) it = r.filters.insert(r.filters.end(), host::mapper::Filter{});
    *it = host::mapper::Filter{};
    it->clsid = clsid;
    it->name = Name;
    it->merit = dwMerit;
    it->category = CLSID_LegacyAmFilterCategory;
    return S_OK;
  }

  HRESULT RegisterFilterInstance(CLSID, LPCWSTR, CLSID*) override {
    std::lock_guard<std::mutex> lock(TheRecord().mutex);
    if (HRESULT hr = TheRecord().Enter("IFilterMapper::RegisterFilterInstance")) return hr;
    return E_NOTIMPL;
  }

  HRESULT RegisterPin(CLSID Filter, LPCWSTR Name, BOOL bRendered, BOOL bOutput, BOOL bZero, BOOL bMany,
                      CLSID ConnectsToFilter, LPCWSTR ConnectsToPin) override {
    Record& r = TheRecord();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (HRESULT hr = r.Enter("IFilterMapper::RegisterPin")) return hr;
    if (!Name) return E_POINTER;
    auto it = r.FindLocked(Filter);
    if (it == r.filters.end()) return kNotFound;
    auto& pins = it->pins;
    // Pins are told apart by name within their filter. Registering a name again resets that pin
    // and empties its type list, so its types have to be added afterwards.
    auto pin = std::find_if(pins.begin(), pins.end(), [&](const Pin& p) { return p.name == Name; });
    if (pin == pins.end()) pin = pins.insert(pins.end(), Pin{});
    *pin = Pin{};
    pin->name = Name;
    pin->rendered = bRendered;
    pin->output = bOutput;
    pin->zero = bZero;
    pin->many = bMany;
    pin->connectsToFilter = ConnectsToFilter;
    pin->connectsToPin = Text(ConnectsToPin);
    return S_OK;
  }

  HRESULT RegisterPinType(CLSID clsFilter, LPCWSTR strName, CLSID clsMajorType, CLSID clsSubType) override {
    Record& r = TheRecord();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (HRESULT hr = r.Enter("IFilterMapper::RegisterPinType")) return hr;
    auto it = r.FindLocked(clsFilter);
    if (it == r.filters.end()) return kNotFound;
    const std::wstring name = Text(strName);
    auto& pins = it->pins;
    auto pin = std::find_if(pins.begin(), pins.end(), [&](const Pin& p) { return p.name == name; });
    if (pin == pins.end()) return kNotFound;
    // Types are appended without a check for duplicates: adding the same pair twice leaves two
    // entries. Both the filter and the pin must already exist.
    pin->types.push_back({clsMajorType, clsSubType});
    return S_OK;
  }

  HRESULT UnregisterFilter(CLSID Filter) override {
    Record& r = TheRecord();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (HRESULT hr = r.Enter("IFilterMapper::UnregisterFilter")) return hr;
    // One entry goes per call, along with its pins. If the class id is registered under two
    // categories, the first call removes the earlier entry, the second the other, and a third
    // returns kNotFound.
    auto it = r.FindLocked(Filter);
    if (it == r.filters.end()) return kNotFound;
    r.filters.erase(it);
    return S_OK;
  }

  HRESULT UnregisterFilterInstance(CLSID) override {
    std::lock_guard<std::mutex> lock(TheRecord().mutex);
    if (HRESULT hr = TheRecord().Enter("IFilterMapper::UnregisterFilterInstance")) return hr;
    return E_NOTIMPL;
  }

  HRESULT UnregisterPin(CLSID Filter, LPCWSTR Name) override {
    Record& r = TheRecord();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (HRESULT hr = r.Enter("IFilterMapper::UnregisterPin")) return hr;
    auto it = r.FindLocked(Filter);
    if (it == r.filters.end()) return kNotFound;
    const std::wstring name = Text(Name);
    auto& pins = it->pins;
    auto pin = std::find_if(pins.begin(), pins.end(), [&](const Pin& p) { return p.name == name; });
    if (pin == pins.end()) return kNotFound;
    pins.erase(pin);
    return S_OK;
  }

  HRESULT EnumMatchingFilters(void**, DWORD, BOOL, CLSID, CLSID, BOOL, BOOL, CLSID, CLSID) override {
    std::lock_guard<std::mutex> lock(TheRecord().mutex);
    if (HRESULT hr = TheRecord().Enter("IFilterMapper::EnumMatchingFilters")) return hr;
    return E_NOTIMPL;
  }

 protected:
  const IID& InterfaceId() const override { return IID_IFilterMapper; }
};

template <typename Object>
HRESULT Create(Kind kind, IUnknown* pUnkOuter, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (pUnkOuter) return CLASS_E_NOAGGREGATION;
  {
    Record& r = TheRecord();
    std::lock_guard<std::mutex> lock(r.mutex);
    // An injected creation failure returns before an object exists, so LiveObjects does not
    // change. It is not written to the call log either, which holds only method calls.
    if (HRESULT hr = r.createFailure[static_cast<int>(kind)]) return hr;
  }
  auto* object = new (std::nothrow) Object;
  if (!object) return E_OUTOFMEMORY;
  // The count goes from 0 to 1 here, to 2 if the query succeeds, and back to 1 at the release,
  // which leaves the caller's reference. If the query fails, the release brings it to 0 and
  // deletes the object, with *ppv null.
  object->AddRef();
  const HRESULT hr = object->QueryInterface(riid, ppv);
  object->Release();
  return hr;
}

}  // namespace

HRESULT CreateFilterMapper2(IUnknown* pUnkOuter, REFIID riid, void** ppv) {
  return Create<FilterMapper2>(Kind::Mapper2, pUnkOuter, riid, ppv);
}

HRESULT CreateFilterMapper(IUnknown* pUnkOuter, REFIID riid, void** ppv) {
  return Create<FilterMapper>(Kind::Mapper, pUnkOuter, riid, ppv);
}

void Install() {
  // RegisterInProcClass replaces an existing entry, which is why a repeated Install does no harm.
  host::RegisterInProcClass(CLSID_FilterMapper2, CreateFilterMapper2);
  host::RegisterInProcClass(CLSID_FilterMapper, CreateFilterMapper);
}

void Reset() {
  Record& r = TheRecord();
  std::lock_guard<std::mutex> lock(r.mutex);
  // The live count is left alone because it follows real objects: a mapper still held across a
  // Reset stays counted and goes on working, on the emptied record.
  r.filters.clear();
  r.calls.clear();
  r.faults.clear();
  r.createFailure[0] = r.createFailure[1] = S_OK;
}

std::vector<Filter> Filters() {
  std::lock_guard<std::mutex> lock(TheRecord().mutex);
  // The copy is made while the lock is held, so the caller gets a snapshot that later
  // registrations do not change.
  return TheRecord().filters;
}

std::optional<Filter> Find(REFCLSID clsid) {
  Record& r = TheRecord();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.FindLocked(clsid);
  if (it == r.filters.end()) return std::nullopt;
  return *it;
}

std::vector<std::string> Calls() {
  std::lock_guard<std::mutex> lock(TheRecord().mutex);
  return TheRecord().calls;
}

long LiveObjects() { return TheRecord().live.load(); }

void FailCreate(Kind kind, HRESULT hr) {
  std::lock_guard<std::mutex> lock(TheRecord().mutex);
  TheRecord().createFailure[static_cast<int>(kind)] = hr;
}

void FailCall(const std::string& method, HRESULT hr, unsigned after) {
  std::lock_guard<std::mutex> lock(TheRecord().mutex);
  // Setting a fault again for the same method replaces the old one and restarts its countdown. The
  // name must equal the string passed to Enter, interface prefix included; another spelling is
  // stored but never matches.
  TheRecord().faults[method] = Fault{after, hr};
}

}  // namespace host::mapper
