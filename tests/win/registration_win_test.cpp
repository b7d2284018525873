// The registered modules in Wine's COM and filter mapper: creation through
// the registry, the class objects each module serves, and the mapper's entry.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ids/ids.h"
#include "win/win_env.h"

namespace wintest {
namespace {

using GetClassObjectFn = HRESULT(WINAPI*)(REFCLSID, REFIID, void**);
using CanUnloadNowFn = HRESULT(WINAPI*)();

// Returns the name of the first pin and sets its direction, but walks the whole enumeration to
// count the pins. With no pins the name is empty, the count is 0 and *dir keeps the caller's
// value.
std::wstring FirstPinName(IBaseFilter* filter, PIN_DIRECTION* dir, ULONG* count) {
  CComRef<IEnumPins> pins;
  EXPECT_EQ(filter->EnumPins(pins.Out()), S_OK);
  std::wstring first;
  *count = 0;
  for (;;) {
    // Declared inside the loop so that each pass drops its pin reference before the next one is
    // fetched.
    CComRef<IPin> pin;
    if (pins->Next(1, pin.Out(), nullptr) != S_OK) break;
    PIN_INFO info{};
    EXPECT_EQ(pin->QueryPinInfo(&info), S_OK);
    // QueryPinInfo hands out a counted reference to the owning filter, which would keep the filter
    // alive if it were not released here.
    if (info.pFilter) info.pFilter->Release();
    if ((*count)++ == 0) {
      first = info.achName;
      *dir = info.dir;
    }
  }
  return first;
}

TEST(WinRegistration, CreatesBothFiltersThroughTheRegistry) {
  struct Case {
    const CLSID* clsid;
    const wchar_t* pin;
    PIN_DIRECTION dir;
  };
  const Case cases[] = {{&CLSID_FileSplitter, L"Stream In", PINDIR_INPUT},
                        {&CLSID_RecordingSource, L"Output", PINDIR_OUTPUT}};
  for (const Case& c : cases) {
    CComRef<IBaseFilter> filter;
    // Fatal on failure, since the calls below go through the filter pointer.
    ASSERT_EQ(CoCreateInstance(*c.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, filter.OutVoid()),
              S_OK);
    CLSID clsid = GUID_NULL;
    EXPECT_EQ(filter->GetClassID(&clsid), S_OK);
    EXPECT_TRUE(clsid == *c.clsid);
    // This start value equals the splitter's expected direction, so for a filter without pins it
    // is the name and count checks that fail.
    PIN_DIRECTION dir = PINDIR_INPUT;
    ULONG count = 0;
    // This call fills dir and count, so it has to come before the two checks on them.
    EXPECT_EQ(FirstPinName(filter.get(), &dir, &count), c.pin);
    EXPECT_EQ(dir, c.dir);
    EXPECT_EQ(count, 1u);  // the splitter shows its outputs only once connected
  }
}

TEST(WinRegistration, EachModuleServesOnlyItsOwnClass) {
  struct Case {
    const char* module;
    const CLSID* own;
    const CLSID* other;
  };
  const Case cases[] = {{"VelkaroFileSplitter.ax", &CLSID_FileSplitter, &CLSID_RecordingSource},
                        {"VelkaroRecordingSource.ax", &CLSID_RecordingSource, &CLSID_FileSplitter}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    // Loading by full path and calling the exports directly leaves the registry out, so the
    // answers come from this module alone.
    HMODULE module = LoadLibraryA((ModuleDir() + "\\" + c.module).c_str());
    ASSERT_NE(module, nullptr);
    // The cast goes through void (*)() because GCC's -Wcast-function-type accepts that type as a
    // match for any function type; a direct cast between the differing signatures can draw the
    // warning.
    auto getClassObject = reinterpret_cast<GetClassObjectFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "DllGetClassObject")));
    auto canUnloadNow = reinterpret_cast<CanUnloadNowFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "DllCanUnloadNow")));
    ASSERT_NE(getClassObject, nullptr);
    ASSERT_NE(canUnloadNow, nullptr);

    // Starts non-null so that the null check after the refused call shows that the module cleared
    // the pointer itself.
    void* pv = reinterpret_cast<void*>(1);
    EXPECT_EQ(getClassObject(*c.other, IID_IClassFactory, &pv), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(pv, nullptr);
    // The graph manager's class belongs to neither module, so this covers a foreign class as well
    // as the sibling's.
    EXPECT_EQ(getClassObject(CLSID_FilterGraph, IID_IClassFactory, &pv), CLASS_E_CLASSNOTAVAILABLE);

    CComRef<IClassFactory> factory;
    ASSERT_EQ(getClassObject(*c.own, IID_IClassFactory, factory.OutVoid()), S_OK);
    // Only the class object is held at this point, and it alone must keep the module from
    // reporting that it can unload.
    EXPECT_EQ(canUnloadNow(), S_FALSE);
    CComRef<IBaseFilter> filter;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IBaseFilter, filter.OutVoid()), S_OK);
    factory.Reset();
    EXPECT_EQ(canUnloadNow(), S_FALSE);  // the filter is still alive
    // The filter has to go before FreeLibrary: its Release runs code in the module, which may be
    // unmapped after that call.
    filter.Reset();
    FreeLibrary(module);
  }
}

// FilterData as the mapper stores it: a header, one entry per pin, one per
// media type, and the GUIDs they point to by offset.
struct FilterData {
  DWORD version = 0, merit = 0, pins = 0;
  // These two, like the GUIDs below, describe the first pin and its first media type only.
  DWORD pinFlags = 0, pinTypes = 0;
  GUID major = GUID_NULL, minor = GUID_NULL;
};

// Reads fixed positions: the header at 0, the first pin entry at 16 and its first type entry at
// 40. Further pins or types are not examined. On false, *out may already be partly filled.
bool ParseFilterData(const std::vector<BYTE>& d, FilterData* out) {
  auto dword = [&](size_t at, DWORD* v) {
    // Reading a value at 20 needs at least 24 bytes. The memcpy below also spares the data any
    // alignment requirement.
    if (at + 4 > d.size()) return false;
    std::memcpy(v, &d[at], 4);
    return true;
  };
  auto guid = [&](DWORD at, GUID* g) {
    // The offset counts from the start of the data, so a GUID at 56 needs 72 bytes in all.
    if (size_t(at) + sizeof(GUID) > d.size()) return false;
    std::memcpy(g, &d[at], sizeof(GUID));
    return true;
  };
  DWORD majorAt = 0, minorAt = 0;
  if (!dword(0, &out->version) || !dword(4, &out->merit) || !dword(8, &out->pins)) return false;
  // The size test runs first, so memcmp cannot read past the end; 24 bytes cover the tag at 16 and
  // the flags at 20.
  if (d.size() < 24 || std::memcmp(&d[16], "0pi3", 4) != 0) return false;
  if (!dword(20, &out->pinFlags) || !dword(28, &out->pinTypes)) return false;
  if (d.size() < 56 || std::memcmp(&d[40], "0ty3", 4) != 0) return false;
  // The order matters: both offsets must be read before the GUIDs they lead to are fetched.
  return dword(48, &majorAt) && dword(52, &minorAt) && guid(majorAt, &out->major) &&
         guid(minorAt, &out->minor);
}

TEST(WinRegistration, MapperHasTheFilterWithOneInputPinAndType) {
  const std::string key =
      "CLSID\\{083863F1-70DE-11D0-BD40-00A0C911CE86}\\Instance\\{733DEFCC-12DD-44B7-874C-63FC52931CF1}";
  HKEY hKey = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &hKey), ERROR_SUCCESS);
  char name[128] = {};
  DWORD size = sizeof name;
  EXPECT_EQ(RegQueryValueExA(hKey, "FriendlyName", nullptr, nullptr, reinterpret_cast<BYTE*>(name), &size),
            ERROR_SUCCESS);
  EXPECT_STREQ(name, "Velkaro File Splitter");
  std::vector<BYTE> data(4096);
  // Goes in as the buffer's capacity and comes back as the stored length. A value above 4096 bytes
  // makes the query fail, and the test stops there.
  size = static_cast<DWORD>(data.size());
  ASSERT_EQ(RegQueryValueExA(hKey, "FilterData", nullptr, nullptr, data.data(), &size), ERROR_SUCCESS);
  // Cuts off the unused zero bytes so that the parser's bounds checks work against the real
  // length.
  data.resize(size);
  RegCloseKey(hKey);

  FilterData fd;
  ASSERT_TRUE(ParseFilterData(data, &fd));
  EXPECT_EQ(fd.merit, static_cast<DWORD>(MERIT_PREFERRED));
  EXPECT_EQ(fd.pins, 1u);
  EXPECT_EQ(fd.pinFlags, 0u);  // an input pin, not rendered, not zero, not many
  EXPECT_EQ(fd.pinTypes, 1u);
  EXPECT_TRUE(fd.major == MEDIATYPE_RecorderStream);
  EXPECT_TRUE(fd.minor == MEDIASUBTYPE_RecorderSystem);
}

// Whether the mapper offers the splitter for our input type at `merit`.
bool MapperOffersSplitter(DWORD merit, const GUID& subtype) {
  CComRef<IFilterMapper2> mapper;
  EXPECT_EQ(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                             mapper.OutVoid()),
            S_OK);
  // EXPECT_EQ records a failure but carries on, so the null pointer has to be caught before it is
  // used.
  if (!mapper) return false;
  // One pair of major type and subtype; the count of 1 passed below is in pairs, not GUIDs.
  const GUID types[2] = {MEDIATYPE_RecorderStream, subtype};
  CComRef<IEnumMoniker> monikers;
  // The first TRUE asks for an exact match, which excludes entries that match through wildcards,
  // and the second requires an input pin. Output types are left open.
  EXPECT_EQ(mapper->EnumMatchingFilters(monikers.Out(), 0, TRUE, merit, TRUE, 1, types, nullptr, nullptr,
                                        FALSE, FALSE, 0, nullptr, nullptr, nullptr),
            S_OK);
  if (!monikers) return false;
  bool found = false;
  for (;;) {
    CComRef<IMoniker> moniker;
    if (monikers->Next(1, moniker.Out(), nullptr) != S_OK) break;
    CComRef<IPropertyBag> bag;
    // Skips an entry whose properties cannot be opened; the VARIANT is not yet set up here, so
    // there is nothing to clear.
    if (FAILED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.OutVoid()))) continue;
    VARIANT v;
    VariantInit(&v);
    // Wine lists its own parsers too (GUID_NULL entries match anything).
    if (SUCCEEDED(bag->Read(L"CLSID", &v, nullptr)) && v.vt == VT_BSTR) {
      CLSID clsid = GUID_NULL;
      if (SUCCEEDED(CLSIDFromString(v.bstrVal, &clsid)) && clsid == CLSID_FileSplitter) found = true;
    }
    // Frees the string that Read allocated, on each pass and whether or not the class matched.
    VariantClear(&v);
  }
  return found;
}

// The merit itself is checked in FilterData above: the mapper skips a whole
// category whose own merit is below the one asked for, and the category the
// filter is registered in ("DirectShow Filters") has MERIT_NORMAL.
TEST(WinRegistration, MapperOffersTheSplitterForItsTypeOnly) {
  EXPECT_TRUE(MapperOffersSplitter(MERIT_NORMAL, MEDIASUBTYPE_RecorderSystem));
  // Same merit and major type as the line above, so only the subtype can account for the different
  // answer.
  EXPECT_FALSE(MapperOffersSplitter(MERIT_NORMAL, MEDIASUBTYPE_RecorderVideoA));
}

}  // namespace
}  // namespace wintest
