// The class factory, the module's COM entry points and registration.
#include "platform/dshow.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Serves a module's classes to COM from its template table and writes or removes their
// registration. A class request goes from DllGetClassObject, which finds the matching template, to
// a CClassFactory, whose CreateInstance calls that template's creation function. The static lock
// and factory counts are shared by all factories and read by DllCanUnloadNow to decide whether the
// module may go. Registration writes the class keys first and then updates the filter mapper;
// unregistration runs the other way round. The entry point has to store g_hInst before any of
// this, because the registered path is looked up from it.
HINSTANCE g_hInst = nullptr;

// Both counts belong to the module, not to one factory, and change through interlocked calls
// because COM clients may use factories from several threads.
volatile LONG CClassFactory::m_cLocked = 0;
volatile LONG CClassFactory::m_cFactories = 0;

namespace {

// The system's file-not-found error: what the mapper answers for a filter
// that is not registered. Registration counts it as success.
const HRESULT kFileNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

// Objects alive in the module, where the base classes count them (a static
// ObjectsActive on CUnknown); -1 where they do not.
template <typename T>
auto ObjectsActive(int) -> decltype(static_cast<LONG>(T::ObjectsActive())) {
  return static_cast<LONG>(T::ObjectsActive());
}
// The caller passes the literal 0, an int, so the overload above is the exact match and wins where
// its return type is valid. For a class without ObjectsActive it drops out of overload resolution,
// and this one is reached by converting 0 to long.
template <typename T>
LONG ObjectsActive(long) {
  return -1;
}

// Has to run directly after the failed call, since another API call in between may overwrite the
// thread's last error.
HRESULT LastErrorResult() {
  const DWORD e = GetLastError();
  // A failure must never come back as success, whatever the last error says.
  return e == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(static_cast<long>(e));
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", the registry form.
std::string GuidText(REFGUID guid) {
  // The text is 38 characters: 32 hex digits, four hyphens and two braces. With the terminator it
  // takes 39 of the 40 bytes.
  char text[40];
  std::snprintf(text, sizeof text, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return text;
}

std::string ClassKeyName(REFCLSID clsid) { return "CLSID\\" + GuidText(clsid); }

// Template names are plain ASCII; anything else is written as '?'.
std::string Narrow(const WCHAR* text) {
  std::string out;
  for (; text && *text; ++text) out += (*text > 0 && *text < 0x80) ? static_cast<char>(*text) : '?';
  return out;
}

// A null name sets the key's default value. The stored size counts the terminator, as REG_SZ
// requires: "Both" is written as 5 bytes.
LONG SetString(HKEY key, const char* name, const std::string& text) {
  return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>(text.size() + 1));
}

// CLSID\{clsid} = name, with InprocServer32 = path and ThreadingModel = Both.
HRESULT WriteClassKeys(const CFactoryTemplate& t, const std::string& modulePath) {
  HKEY hClass = nullptr;
  // Opens the key if it exists already, so registering again overwrites the values in place.
  LONG e = RegCreateKeyExA(HKEY_CLASSES_ROOT, ClassKeyName(*t.m_ClsID).c_str(), 0, nullptr,
                           REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &hClass, nullptr);
  if (e != ERROR_SUCCESS) return HRESULT_FROM_WIN32(e);
  // From here each step runs only while e is still success, so the first error is kept and both
  // handles are closed on every path. HRESULT_FROM_WIN32 turns a final 0 into S_OK.
  e = SetString(hClass, nullptr, Narrow(t.m_Name));
  if (e == ERROR_SUCCESS) {
    HKEY hServer = nullptr;
    e = RegCreateKeyExA(hClass, "InprocServer32", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                        &hServer, nullptr);
    if (e == ERROR_SUCCESS) {
      e = SetString(hServer, nullptr, modulePath);
      if (e == ERROR_SUCCESS) e = SetString(hServer, "ThreadingModel", "Both");
      RegCloseKey(hServer);
    }
  }
  RegCloseKey(hClass);
  return HRESULT_FROM_WIN32(e);
}

// Deletes parent\name with all its subkeys, depth first. A key that does not
// exist counts as deleted; any other failure is returned.
LONG DeleteKeyTree(HKEY parent, const char* name) {
  HKEY key = nullptr;
  LONG e = RegOpenKeyExA(parent, name, 0, KEY_READ | KEY_WRITE, &key);
  if (e == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (e != ERROR_SUCCESS) return e;
  // Names are collected before anything is deleted, because removing a subkey during the
  // enumeration would shift the indexes and skip entries.
  std::vector<std::string> subkeys;
  for (DWORD i = 0;; ++i) {
    // Registry key names have at most 255 characters, so one more byte for the terminator is
    // enough. The call overwrites cch with the length it returned, hence the fresh value in each
    // round.
    char sub[256];
    DWORD cch = sizeof sub;
    e = RegEnumKeyExA(key, i, sub, &cch, nullptr, nullptr, nullptr, nullptr);
    if (e == ERROR_NO_MORE_ITEMS) {
      e = ERROR_SUCCESS;
      break;
    }
    if (e != ERROR_SUCCESS) break;
    subkeys.emplace_back(sub, cch);
  }
  // RegDeleteKeyA refuses a key that still has subkeys, so the children go first. One failure
  // stops the loop and leaves this key in place.
  for (size_t i = 0; e == ERROR_SUCCESS && i < subkeys.size(); ++i)
    e = DeleteKeyTree(key, subkeys[i].c_str());
  RegCloseKey(key);
  if (e != ERROR_SUCCESS) return e;
  e = RegDeleteKeyA(parent, name);
  return e == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : e;
}

HRESULT RegisterWithMapper2(IFilterMapper2* pFm2, const AMOVIESETUP_FILTER& setup) {
  // Drops an earlier entry so that the new one replaces it. The result is ignored because on a
  // first registration there is nothing to remove.
  pFm2->UnregisterFilter(nullptr, nullptr, *setup.clsID);
  REGFILTER2 rf2{};
  // Version 1 of the structure describes pins through cPins and rgPins, the layout that the setup
  // data already has.
  rf2.dwVersion = 1;
  rf2.dwMerit = setup.dwMerit;
  rf2.cPins = setup.nPins;
  rf2.rgPins = setup.lpPin;
  return pFm2->RegisterFilter(*setup.clsID, setup.strName, nullptr, nullptr, nullptr, &rf2);
}

// The older mapper takes no structure: the filter, each pin and each media type are separate
// calls, in that order, since each refers to the one before. Two pins with one type each make five
// registration calls. Null class and type pointers are passed as the null GUID.
HRESULT RegisterWithMapper(IFilterMapper* pFm, const AMOVIESETUP_FILTER& setup) {
  pFm->UnregisterFilter(*setup.clsID);
  HRESULT hr = pFm->RegisterFilter(*setup.clsID, setup.strName, setup.dwMerit);
  for (UINT i = 0; SUCCEEDED(hr) && i < setup.nPins; ++i) {
    const AMOVIESETUP_PIN& pin = setup.lpPin[i];
    hr = pFm->RegisterPin(*setup.clsID, pin.strName, pin.bRendered, pin.bOutput, pin.bZero, pin.bMany,
                          pin.clsConnectsToFilter ? *pin.clsConnectsToFilter : CLSID_NULL,
                          pin.strConnectsToPin);
    for (UINT t = 0; SUCCEEDED(hr) && t < pin.nMediaTypes; ++t) {
      const AMOVIESETUP_MEDIATYPE& type = pin.lpMediaType[t];
      hr = pFm->RegisterPinType(*setup.clsID, pin.strName, type.clsMajorType ? *type.clsMajorType : GUID_NULL,
                                type.clsMinorType ? *type.clsMinorType : GUID_NULL);
    }
  }
  return hr;
}

// The mapper step for every template with setup data, stopping at the first
// failure; file-not-found counts as success.
HRESULT UpdateMapper(BOOL bRegister, const CFactoryTemplate* pTemplates, int cTemplates, IFilterMapper2* pFm2,
                     IFilterMapper* pFm) {
  for (int i = 0; i < cTemplates; ++i) {
    const AMOVIESETUP_FILTER* setup = pTemplates[i].m_pAMovieSetup_Filter;
    // A template without setup data is a plain COM class and needs only its registry keys.
    if (!setup) continue;
    HRESULT hr;
    // pFm is used only when pFm2 is null, so the caller must supply at least one of them.
    if (bRegister)
      hr = pFm2 ? RegisterWithMapper2(pFm2, *setup) : RegisterWithMapper(pFm, *setup);
    else
      hr = pFm2 ? pFm2->UnregisterFilter(nullptr, nullptr, *setup->clsID)
                : pFm->UnregisterFilter(*setup->clsID);
    if (hr == kFileNotFound) hr = S_OK;
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

}  // namespace

CClassFactory::CClassFactory(const CFactoryTemplate* pTemplate) : m_pTemplate(pTemplate) {
  // The reference count starts at zero, so whoever creates a factory must take the first
  // reference. Until the factory is destroyed, this count keeps the module loaded.
  InterlockedIncrement(&m_cFactories);
}

CClassFactory::~CClassFactory() { InterlockedDecrement(&m_cFactories); }

STDMETHODIMP CClassFactory::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
  *ppv = static_cast<IClassFactory*>(this);
  AddRef();
  return S_OK;
}

STDMETHODIMP_(ULONG) CClassFactory::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }

STDMETHODIMP_(ULONG) CClassFactory::Release() {
  const LONG n = InterlockedDecrement(&m_cRef);
  // The count is returned from the local n, because the members are gone after the delete.
  if (n == 0) delete this;
  return static_cast<ULONG>(n);
}

STDMETHODIMP CClassFactory::CreateInstance(LPUNKNOWN pUnkOuter, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // An aggregated object can only hand its inner IUnknown to the outer one.
  if (pUnkOuter && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
  HRESULT hr = S_OK;
  // The creation function can fail in two ways, by returning null or by setting hr on an object it
  // did return; both are handled below.
  CUnknown* pObj = m_pTemplate->CreateInstance(pUnkOuter, &hr);
  if (!pObj) return FAILED(hr) ? hr : E_OUTOFMEMORY;
  if (FAILED(hr)) {
    // No reference has been taken yet, so the object is deleted directly instead of released.
    delete pObj;
    return hr;
  }
  // Holds the object during the query. The non-delegating calls reach the object's own count; with
  // an outer object, the ordinary ones would go to the outer's. On success the query adds the
  // caller's reference, and the release below gives back just this one.
  pObj->NonDelegatingAddRef();
  hr = pObj->NonDelegatingQueryInterface(riid, ppv);
  pObj->NonDelegatingRelease();  // frees the object if the interface was refused
  return hr;
}

// An unlock without an outstanding lock is ignored instead of taking the count below zero.
STDMETHODIMP CClassFactory::LockServer(BOOL fLock) {
  if (fLock)
    InterlockedIncrement(&m_cLocked);
  else if (m_cLocked > 0)
    InterlockedDecrement(&m_cLocked);
  return S_OK;
}

STDAPI DllGetClassObject(REFCLSID rClsID, REFIID riid, void** pv) {
  if (!pv) return E_POINTER;
  *pv = nullptr;
  // Only interfaces that the factory implements are accepted, so a wrong riid is refused before
  // the table is searched or anything is allocated.
  if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
  for (int i = 0; i < g_cTemplates; ++i) {
    if (!g_Templates[i].IsClassID(rClsID)) continue;
    auto* pFactory = new (std::nothrow) CClassFactory(&g_Templates[i]);
    if (!pFactory) return E_OUTOFMEMORY;
    // The count runs 0, 1 here, 2 after the query and 1 after the release, which leaves the caller
    // as sole owner. A failed query would end at 0 and free the factory.
    pFactory->AddRef();
    const HRESULT hr = pFactory->QueryInterface(riid, pv);
    pFactory->Release();
    return hr;
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

STDAPI DllCanUnloadNow() {
  if (CClassFactory::IsLocked() || CClassFactory::FactoriesActive() > 0) return S_FALSE;
  // Without a count of live objects the module cannot know that none is left.
  const LONG objects = ObjectsActive<CUnknown>(0);
  // The fallback count of -1 also lands on S_FALSE, so such a module stays loaded.
  return objects == 0 ? S_OK : S_FALSE;
}

STDAPI AMovieDllRegisterServer2(BOOL bRegister) {
  return AMovieRegisterTemplates(bRegister, g_Templates, g_cTemplates);
}

HRESULT AMovieRegisterTemplates(BOOL bRegister, const CFactoryTemplate* pTemplates, int cTemplates) {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(g_hInst, path, MAX_PATH);
  if (n == 0) return LastErrorResult();
  // A path that filled the buffer may have been cut short: never register it.
  if (n >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  const std::string modulePath(path, n);

  // The class keys are written before the mapper is touched, and any failure returns at once.
  if (bRegister) {
    for (int i = 0; i < cTemplates; ++i) {
      const HRESULT hr = WriteClassKeys(pTemplates[i], modulePath);
      if (FAILED(hr)) return hr;
    }
  }

  // S_FALSE, meaning COM was already initialised on this thread, is a success too and has to be
  // balanced. A failure such as a different threading mode must not be, so hrInit is kept for the
  // CoUninitialize test.
  const HRESULT hrInit = CoInitialize(nullptr);
  IFilterMapper2* pFm2 = nullptr;
  IFilterMapper* pFm = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                reinterpret_cast<void**>(&pFm2));
  // Falls back to the older mapper interface when the newer one cannot be created. If both fail,
  // hr carries the second error and UpdateMapper is skipped.
  if (FAILED(hr)) {
    pFm2 = nullptr;
    hr = CoCreateInstance(CLSID_FilterMapper, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper,
                          reinterpret_cast<void**>(&pFm));
    if (FAILED(hr)) pFm = nullptr;
  }
  if (SUCCEEDED(hr)) hr = UpdateMapper(bRegister, pTemplates, cTemplates, pFm2, pFm);
  // The mappers must be released before CoUninitialize, which may unload the code behind them.
  if (pFm2) pFm2->Release();
  if (pFm) pFm->Release();
  CoFreeUnusedLibraries();
  if (SUCCEEDED(hrInit)) CoUninitialize();
  if (FAILED(hr)) return hr;

  // The class keys go last: if the mapper step failed, the function has already returned and they
  // are still in place.
  if (!bRegister) {
    for (int i = 0; i < cTemplates; ++i) {
      const LONG e = DeleteKeyTree(HKEY_CLASSES_ROOT, ClassKeyName(*pTemplates[i].m_ClsID).c_str());
      if (e != ERROR_SUCCESS) return HRESULT_FROM_WIN32(e);
    }
  }
  return S_OK;
}

HRESULT AMovieRegisterCheckBytes(BOOL bRegister, const CheckBytesSetup& setup) {
  // The result has the form Media Type\{majortype}\{subtype}. Creating that path below also
  // creates the major type's key if it is missing.
  const std::string name = "Media Type\\" + GuidText(*setup.majortype) + "\\" + GuidText(*setup.subtype);
  LONG e = DeleteKeyTree(HKEY_CLASSES_ROOT, name.c_str());
  // Unregistering ends here with S_OK if the delete succeeded; registering goes on with an empty
  // place.
  if (e != ERROR_SUCCESS || !bRegister) return HRESULT_FROM_WIN32(e);
  HKEY hType = nullptr;
  e = RegCreateKeyExA(HKEY_CLASSES_ROOT, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                      nullptr, &hType, nullptr);
  if (e != ERROR_SUCCESS) return HRESULT_FROM_WIN32(e);
  for (int i = 0; e == ERROR_SUCCESS && i < setup.nPatterns; ++i)
    e = SetString(hType, std::to_string(i).c_str(), setup.patterns[i]);
  // Written last, and only after all patterns went in, so a failed pattern leaves the key without
  // a source filter.
  if (e == ERROR_SUCCESS) e = SetString(hType, "Source Filter", GuidText(*setup.sourceFilter));
  RegCloseKey(hType);
  return HRESULT_FROM_WIN32(e);
}

BOOL WINAPI DllEntryPoint(HINSTANCE hInstance, ULONG ulReason, LPVOID) {
  switch (ulReason) {
    case DLL_PROCESS_ATTACH:
      // Set before the initialisation routines run, so they can already use the handle.
      g_hInst = hInstance;
      for (int i = 0; i < g_cTemplates; ++i)
        if (g_Templates[i].m_lpfnInit) g_Templates[i].m_lpfnInit(TRUE, g_Templates[i].m_ClsID);
      break;
    case DLL_PROCESS_DETACH:
      // The routines run in table order here as well, not in reverse, so one must not depend on a
      // later template's still being set up.
      for (int i = 0; i < g_cTemplates; ++i)
        if (g_Templates[i].m_lpfnInit) g_Templates[i].m_lpfnInit(FALSE, g_Templates[i].m_ClsID);
      break;
    // Thread attach and detach need no work.
    default:
      break;
  }
  return TRUE;
}

// The C runtime looks for this exact name, so it is kept free of C++ name decoration and passes
// everything on.
extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD ulReason, LPVOID pv) {
  return DllEntryPoint(hInstance, ulReason, pv);
}
