// The COM server side of a filter module: the factory template that a module
// lists its classes in, the class factory serving them, and registration.
//
// A module defines the table and its size:
//   CFactoryTemplate g_Templates[] = {{L"Name", &CLSID_X, CX::CreateInstance, nullptr, &sudX}};
//   int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);
// and its DllRegisterServer / DllUnregisterServer call AMovieDllRegisterServer2
// with TRUE / FALSE. DllGetClassObject, DllCanUnloadNow and the DLL entry point
// come from here.
#pragma once

// Creates an object of the class, aggregated in pUnkOuter when not null; may
// report a failure through phr.
typedef CUnknown*(CALLBACK* LPFNNewCOMObject)(LPUNKNOWN pUnkOuter, HRESULT* phr);
// Called with TRUE when the module loads and FALSE when it unloads.
typedef void(CALLBACK* LPFNInitRoutine)(BOOL bLoading, const CLSID* rclsid);

class CFactoryTemplate {
 public:
  const WCHAR* m_Name;
  const CLSID* m_ClsID;
  LPFNNewCOMObject m_lpfnNew;
  LPFNInitRoutine m_lpfnInit;
  const AMOVIESETUP_FILTER* m_pAMovieSetup_Filter;

  BOOL IsClassID(REFCLSID rclsid) const { return IsEqualCLSID(*m_ClsID, rclsid); }
  CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) const { return m_lpfnNew(pUnk, phr); }
};

extern CFactoryTemplate g_Templates[];
extern int g_cTemplates;
// The module's instance handle, recorded by the entry point on load.
extern HINSTANCE g_hInst;

// The class factory for one template. Its objects and LockServer count
// towards DllCanUnloadNow.
class CClassFactory : public IClassFactory {
 public:
  explicit CClassFactory(const CFactoryTemplate* pTemplate);
  virtual ~CClassFactory();
  CClassFactory(const CClassFactory&) = delete;
  CClassFactory& operator=(const CClassFactory&) = delete;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  STDMETHODIMP CreateInstance(LPUNKNOWN pUnkOuter, REFIID riid, void** ppv) override;
  STDMETHODIMP LockServer(BOOL fLock) override;

  static BOOL IsLocked() { return m_cLocked > 0; }
  // Class factories alive in the module.
  static LONG FactoriesActive() { return m_cFactories; }

 private:
  volatile LONG m_cRef = 0;
  const CFactoryTemplate* const m_pTemplate;
  static volatile LONG m_cLocked;
  static volatile LONG m_cFactories;
};

// Registers (TRUE) or unregisters (FALSE) every class of g_Templates: the
// registry's CLSID\{clsid} and InprocServer32 keys, and, for the templates with
// setup data, the filter mapper's entry.
STDAPI AMovieDllRegisterServer2(BOOL bRegister);
// The same for a table of the caller's: AMovieDllRegisterServer2 passes
// g_Templates.
HRESULT AMovieRegisterTemplates(BOOL bRegister, const CFactoryTemplate* pTemplates, int cTemplates);

// Check bytes: how a filter graph picks the source filter for a file it is
// asked to open by name (AddSourceFilter, RenderFile). The key
// Media Type\{majortype}\{subtype} under the classes root holds one value per
// pattern, named "0", "1", ..., each "offset,length,mask,bytes" with the mask
// and bytes in hex (an empty mask compares every bit); a file matching any
// of them is opened with the class named by the "Source Filter" value.
struct CheckBytesSetup {
  const GUID* majortype;
  const GUID* subtype;
  const CLSID* sourceFilter;
  const char* const* patterns;
  int nPatterns;
};
// Registering replaces whatever the key held, so a registration never keeps
// patterns it no longer lists; unregistering deletes the key, and a key that
// is not there counts as deleted. The key of the major type is left in place.
HRESULT AMovieRegisterCheckBytes(BOOL bRegister, const CheckBytesSetup& setup);

// The entry point's work: records the instance and runs the templates'
// initialisation routines on process attach and detach.
BOOL WINAPI DllEntryPoint(HINSTANCE hInstance, ULONG ulReason, LPVOID pv);

STDAPI DllGetClassObject(REFCLSID rClsID, REFIID riid, void** pv);
STDAPI DllCanUnloadNow();
