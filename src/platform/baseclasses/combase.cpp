/*
 * Counts references and live objects for CUnknown, deleting an object when its own count falls to
 * zero.
 */
#include "platform/dshow.h"

std::atomic<LONG> CUnknown::s_cObjects{0};

// m_cRef starts at zero, so a new object needs an AddRef before any Release.
CUnknown::CUnknown(LPCTSTR, LPUNKNOWN pUnk) : m_pUnknown(pUnk ? pUnk : &m_ndUnknown) { ++s_cObjects; }

CUnknown::~CUnknown() { --s_cObjects; }

CUnknown::CUnknown(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT*) : CUnknown(pName, pUnk) {}

STDMETHODIMP CUnknown::NonDelegatingQueryInterface(REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  // The adapter keeps this reference on the object's own count even when aggregated.
  if (riid == IID_IUnknown) return GetInterface(&m_ndUnknown, ppv);
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingAddRef() {
  return static_cast<ULONG>(InterlockedIncrement(&m_cRef));
}

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingRelease() {
  LONG count = InterlockedDecrement(&m_cRef);
  if (count == 0) {
    // Guards against the destructor's own AddRef/Release pairs deleting twice.
    m_cRef = 1;
    delete this;
    return 0;
  }
  // Returns the local copy, since another thread may already have deleted the object.
  return static_cast<ULONG>(count);
}
