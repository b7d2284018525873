// The COM plumbing of the base classes: critical sections and scoped locks,
// the non-delegating IUnknown that makes aggregation possible, CUnknown, and
// CRefTime for media times.
#pragma once

#include <atomic>

#include <cstring>
#include <new>

// Names of objects, for debugging only.
#ifndef NAME
#define NAME(x) TEXT(x)
#endif

// A recursive critical section. CritCheckIn tells whether the calling thread
// holds it, so that code which must run under a lock can assert that it does.
class CCritSec {
 public:
  CCritSec() { InitializeCriticalSection(&m_CritSec); }
  ~CCritSec() { DeleteCriticalSection(&m_CritSec); }
  CCritSec(const CCritSec&) = delete;
  CCritSec& operator=(const CCritSec&) = delete;

  void Lock() {
    EnterCriticalSection(&m_CritSec);
    __atomic_store_n(&m_currentOwner, GetCurrentThreadId(), __ATOMIC_RELAXED);
    ++m_lockCount;
  }
  void Unlock() {
    if (--m_lockCount == 0) __atomic_store_n(&m_currentOwner, DWORD{0}, __ATOMIC_RELAXED);
    LeaveCriticalSection(&m_CritSec);
  }

 private:
  friend BOOL CritCheckIn(const CCritSec* pcCrit);
  friend BOOL CritCheckOut(const CCritSec* pcCrit);
  CRITICAL_SECTION m_CritSec;
  // Written only by the owner while it holds the section; read without the
  // section by CritCheckIn/CritCheckOut, which compare with their own id.
  DWORD m_currentOwner = 0;
  DWORD m_lockCount = 0;
};

inline BOOL CritCheckIn(const CCritSec* pcCrit) {
  return __atomic_load_n(&pcCrit->m_currentOwner, __ATOMIC_RELAXED) == GetCurrentThreadId();
}
inline BOOL CritCheckOut(const CCritSec* pcCrit) { return !CritCheckIn(pcCrit); }

// Holds a critical section for the lifetime of the object.
class CAutoLock {
 public:
  explicit CAutoLock(CCritSec* plock) : m_pLock(plock) { m_pLock->Lock(); }
  ~CAutoLock() { m_pLock->Unlock(); }
  CAutoLock(const CAutoLock&) = delete;
  CAutoLock& operator=(const CAutoLock&) = delete;

 protected:
  CCritSec* m_pLock;
};

// The object's own IUnknown. When the object is aggregated, its public
// IUnknown methods go to the outer object and these stay private to it.
struct INonDelegatingUnknown {
  virtual HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, LPVOID* ppv) = 0;
  virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() = 0;

 protected:
  ~INonDelegatingUnknown() = default;
};
using PNDUNKNOWN = INonDelegatingUnknown*;

// Hands out an interface pointer with a reference added.
inline HRESULT GetInterface(LPUNKNOWN pUnk, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = pUnk;
  pUnk->AddRef();
  return S_OK;
}

// Reference counting and interface lookup for every object of the base
// classes. Derived classes that expose interfaces put DECLARE_IUNKNOWN in
// their body and extend NonDelegatingQueryInterface.
class CUnknown : public INonDelegatingUnknown {
 public:
  CUnknown(LPCTSTR pName, LPUNKNOWN pUnk);
  CUnknown(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr);
  virtual ~CUnknown();
  CUnknown(const CUnknown&) = delete;
  CUnknown& operator=(const CUnknown&) = delete;

  // The IUnknown that the public methods go to: the outer object when
  // aggregated, otherwise this object's own non-delegating one.
  LPUNKNOWN GetOwner() const { return m_pUnknown; }

  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, LPVOID* ppv) override;
  STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;
  STDMETHODIMP_(ULONG) NonDelegatingRelease() override;

  // Objects of the base classes alive in this module: a module can unload
  // only when none is left.
  static LONG ObjectsActive() { return s_cObjects.load(); }

 protected:
  volatile LONG m_cRef = 0;

 private:
  // Presents the non-delegating methods as an IUnknown, so that the object
  // has a real IUnknown to hand out as its identity when not aggregated.
  static std::atomic<LONG> s_cObjects;

  struct NonDelegatingAdapter final : IUnknown {
    explicit NonDelegatingAdapter(CUnknown* owner) : m_pOwner(owner) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
      return m_pOwner->NonDelegatingQueryInterface(riid, ppv);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return m_pOwner->NonDelegatingAddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return m_pOwner->NonDelegatingRelease(); }
    CUnknown* m_pOwner;
  };
  NonDelegatingAdapter m_ndUnknown{this};
  LPUNKNOWN const m_pUnknown;
};

// The public IUnknown methods of a class derived from CUnknown.
#define DECLARE_IUNKNOWN                                                  \
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {         \
    return GetOwner()->QueryInterface(riid, ppv);                         \
  }                                                                       \
  STDMETHODIMP_(ULONG) AddRef() override { return GetOwner()->AddRef(); } \
  STDMETHODIMP_(ULONG) Release() override { return GetOwner()->Release(); }

// Media time in 100 ns units, with conversions to and from milliseconds.
#define MILLISECONDS_TO_100NS_UNITS(lMs) (static_cast<LONGLONG>(lMs) * 10000)
const LONGLONG MILLISECONDS = 1000;
const LONGLONG NANOSECONDS = 1000000000;
const LONGLONG UNITS = NANOSECONDS / 100;

class CRefTime {
 public:
  REFERENCE_TIME m_time = 0;

  CRefTime() = default;
  CRefTime(LONG msecs) : m_time(MILLISECONDS_TO_100NS_UNITS(msecs)) {}
  CRefTime(REFERENCE_TIME rt) : m_time(rt) {}
  operator REFERENCE_TIME() const { return m_time; }
  CRefTime& operator=(const REFERENCE_TIME& rt) {
    m_time = rt;
    return *this;
  }
  CRefTime& operator+=(const CRefTime& rt) {
    m_time += rt.m_time;
    return *this;
  }
  CRefTime& operator-=(const CRefTime& rt) {
    m_time -= rt.m_time;
    return *this;
  }
  LONG Millisecs() const { return static_cast<LONG>(m_time / (UNITS / MILLISECONDS)); }
  LONGLONG GetUnits() const { return m_time; }
};
