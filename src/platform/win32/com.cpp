// COM initialisation and CoCreateInstance over the in-process class table.
#include "platform/win32/com.h"

#include <mutex>
#include <utility>
#include <vector>

#include "platform/dshow.h"
#include "platform/graph/filter_graph.h"

namespace host {
namespace {

struct ClassEntry {
  CLSID clsid;
  ClassCreator create;
};

HRESULT CreateMemoryAllocator(IUnknown* pUnkOuter, REFIID riid, void** ppv) {
  // An aggregated object must hand its outer object the non-delegating IUnknown, so no other
  // interface may be asked for at creation.
  if (pUnkOuter && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
  HRESULT hr = S_OK;
  CUnknown* object = CMemAllocator::CreateInstance(pUnkOuter, &hr);
  if (!object) return FAILED(hr) ? hr : E_OUTOFMEMORY;
  // The temporary reference keeps the object alive through the query. After a success the caller's
  // reference remains; after a failed constructor or query the release drops the count to zero and
  // deletes the object.
  object->NonDelegatingAddRef();
  if (SUCCEEDED(hr)) hr = object->NonDelegatingQueryInterface(riid, ppv);
  object->NonDelegatingRelease();
  return hr;
}

// The graph manager does not aggregate.
HRESULT CreateFilterGraph(IUnknown* pUnkOuter, REFIID riid, void** ppv) {
  if (pUnkOuter) return CLASS_E_NOAGGREGATION;
  return CFilterGraph::Create(riid, ppv);
}

struct ClassTable {
  std::mutex mutex;
  std::vector<ClassEntry> entries{{CLSID_MemoryAllocator, CreateMemoryAllocator},
                                  {CLSID_FilterGraph, CreateFilterGraph}};
};
// Built on first use, so that a registration made during static initialisation finds the two
// built-in entries in place.
ClassTable& Table() {
  static ClassTable table;
  return table;
}

thread_local int t_comInit = 0;

}  // namespace

void RegisterInProcClass(REFCLSID clsid, ClassCreator create) {
  ClassTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  for (ClassEntry& entry : table.entries) {
    if (entry.clsid == clsid) {
      // Replacing in place keeps one entry per class id, which lets UnregisterInProcClass stop at
      // its first match.
      entry.create = std::move(create);
      return;
    }
  }
  table.entries.push_back({clsid, std::move(create)});
}

bool UnregisterInProcClass(REFCLSID clsid) {
  ClassTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  for (auto it = table.entries.begin(); it != table.entries.end(); ++it) {
    if (it->clsid == clsid) {
      table.entries.erase(it);
      return true;
    }
  }
  return false;
}

void RegisterInProcServer(GetClassObjectFunction getClassObject, std::initializer_list<CLSID> clsids) {
  for (const CLSID& clsid : clsids) {
    // Both captures are copies because the creator outlives this call and the list behind clsids.
    // The factory is fetched anew for each creation and released after it.
    RegisterInProcClass(clsid, [getClassObject, clsid](IUnknown* pUnkOuter, REFIID riid, void** ppv) {
      IClassFactory* factory = nullptr;
      HRESULT hr = getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
      if (FAILED(hr)) return hr;
      if (!factory) return E_UNEXPECTED;
      hr = factory->CreateInstance(pUnkOuter, riid, ppv);
      factory->Release();
      return hr;
    });
  }
}

}  // namespace host

// Initialisation is counted per thread: the first call on a thread gives
// S_OK, the later ones S_FALSE, and each needs its CoUninitialize.
HRESULT CoInitialize(LPVOID) { return host::t_comInit++ == 0 ? S_OK : S_FALSE; }

void CoUninitialize() {
  // A surplus call is ignored. At -1 the next CoInitialize would return S_FALSE and leave the
  // count at 0, and CoCreateInstance would still refuse to work.
  if (host::t_comInit > 0) --host::t_comInit;
}

// Nothing is ever unloaded: every module is linked in.
void CoFreeUnusedLibraries() {}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD ctx, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (host::t_comInit == 0) return CO_E_NOTINITIALIZED;
  if (!(ctx & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  host::ClassCreator create;
  {
    host::ClassTable& table = host::Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    for (const host::ClassEntry& entry : table.entries) {
      if (entry.clsid == rclsid) {
        // The creator is copied and then run outside the lock, so it may itself create or register
        // classes; the mutex is not recursive and would deadlock.
        create = entry.create;
        break;
      }
    }
  }
  if (!create) return REGDB_E_CLASSNOTREG;
  return create(pUnkOuter, riid, ppv);
}
