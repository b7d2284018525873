// CBaseFilter and the pin enumerator.
#include <cwchar>

#include "platform/dshow.h"

namespace {

// Implements a filter's state changes, clock, graph membership and registration, and the
// enumerator that walks its pins. Stop, Pause and Run take the filter's lock, pass the change to
// the connected pins through GetPinCount and GetPin, and then record the new state.
// JoinFilterGraph stores the graph and event sink that NotifyEvent and ReconnectPin later use.
// Enumerators hold a reference on the filter and remember its pin version, so a changed pin set is
// noticed until Reset takes the new one.
WCHAR* CopyWide(LPCWSTR text) {
  if (!text) return nullptr;
  size_t n = std::wcslen(text) + 1;
  auto* copy = new (std::nothrow) WCHAR[n];
  if (copy) std::memcpy(copy, text, n * sizeof(WCHAR));
  return copy;
}

}  // namespace

CBaseFilter::CBaseFilter(LPCTSTR pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid)
    : CUnknown(pName, pUnk), m_clsid(clsid), m_pLock(pLock) {}

// The result pointer is accepted but never written, so a caller must set its own value before
// passing it.
CBaseFilter::CBaseFilter(LPCTSTR pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid, HRESULT*)
    : CBaseFilter(pName, pUnk, pLock, clsid) {}

// Only the name and the clock are owned. The graph and sink pointers carry no reference, so they
// are not released here.
CBaseFilter::~CBaseFilter() {
  delete[] m_pName;
  if (m_pClock) m_pClock->Release();
}

STDMETHODIMP CBaseFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  // IBaseFilter derives from IMediaFilter and that from IPersist, so one pointer serves all three.
  // IAMovieSetup is a separate base and needs its own cast.
  if (riid == IID_IBaseFilter || riid == IID_IMediaFilter || riid == IID_IPersist)
    return GetInterface(static_cast<IBaseFilter*>(this), ppv);
  if (riid == IID_IAMovieSetup) return GetInterface(static_cast<IAMovieSetup*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBaseFilter::GetClassID(CLSID* pClsID) {
  if (!pClsID) return E_POINTER;
  *pClsID = m_clsid;
  return S_OK;
}

// The timeout is ignored: the call does not wait and reports m_State as it stands.
STDMETHODIMP CBaseFilter::GetState(DWORD, FILTER_STATE* State) {
  if (!State) return E_POINTER;
  *State = m_State;
  return S_OK;
}

STDMETHODIMP CBaseFilter::SetSyncSource(IReferenceClock* pClock) {
  CAutoLock lock(m_pLock);
  // The new clock is referenced before the old one is released, so setting the same clock again
  // cannot free it in between.
  if (pClock) pClock->AddRef();
  if (m_pClock) m_pClock->Release();
  m_pClock = pClock;
  return S_OK;
}

STDMETHODIMP CBaseFilter::GetSyncSource(IReferenceClock** pClock) {
  if (!pClock) return E_POINTER;
  CAutoLock lock(m_pLock);
  *pClock = m_pClock;
  // The caller gets its own reference and must release it. With no clock set, the result is S_OK
  // and a null pointer.
  if (m_pClock) m_pClock->AddRef();
  return S_OK;
}

// Every connected pin is deactivated, in pin order, even past a failure;
// the first failure is the result. Unconnected pins were never activated.
STDMETHODIMP CBaseFilter::Stop() {
  CAutoLock lock(m_pLock);
  HRESULT hr = S_OK;
  if (m_State != State_Stopped) {
    const int count = GetPinCount();
    for (int i = 0; i < count; ++i) {
      CBasePin* pPin = GetPin(i);
      if (pPin && pPin->IsConnected()) {
        HRESULT hrPin = pPin->Inactive();
        if (FAILED(hrPin) && SUCCEEDED(hr)) hr = hrPin;
      }
    }
  }
  // Set even when a pin failed, so a second Stop does not deactivate the pins again and returns
  // S_OK.
  m_State = State_Stopped;
  return hr;
}

// From stopped, the connected pins are activated in pin order; the first
// failure leaves the filter stopped and is the result.
STDMETHODIMP CBaseFilter::Pause() {
  CAutoLock lock(m_pLock);
  if (m_State == State_Stopped) {
    const int count = GetPinCount();
    for (int i = 0; i < count; ++i) {
      CBasePin* pPin = GetPin(i);
      if (pPin && pPin->IsConnected()) {
        HRESULT hr = pPin->Active();
        if (FAILED(hr)) return hr;
      }
    }
  }
  // Coming from running, no pin is called; only the state changes.
  m_State = State_Paused;
  return S_OK;
}

STDMETHODIMP CBaseFilter::Run(REFERENCE_TIME tStart) {
  CAutoLock lock(m_pLock);
  // Stored before any pin runs, so StreamTime already uses the new start. On a filter that is
  // already running, this is all that changes.
  m_tStart = tStart;
  if (m_State == State_Stopped) {
    // Pause takes the same lock while it is held here, so the lock must allow the same thread to
    // enter twice.
    HRESULT hr = Pause();  // virtual: a derived Pause does its own work
    if (FAILED(hr)) return hr;
  }
  if (m_State != State_Running) {
    const int count = GetPinCount();
    for (int i = 0; i < count; ++i) {
      CBasePin* pPin = GetPin(i);
      if (pPin && pPin->IsConnected()) {
        HRESULT hr = pPin->Run(tStart);
        // Returns before m_State is changed, so the filter does not count as running, though pins
        // earlier in the order have already been told to run.
        if (FAILED(hr)) return hr;
      }
    }
  }
  m_State = State_Running;
  return S_OK;
}

HRESULT CBaseFilter::StreamTime(CRefTime& rtStream) {
  CAutoLock lock(m_pLock);
  if (!m_pClock) return VFW_E_NO_CLOCK;
  HRESULT hr = m_pClock->GetTime(&rtStream.m_time);
  if (FAILED(hr)) return hr;
  // Stream time is the clock's time since the start: a clock at 50,000,000 and a start of
  // 30,000,000 give 20,000,000 units of 100 ns, or 2 seconds.
  rtStream -= m_tStart;
  return S_OK;
}

STDMETHODIMP CBaseFilter::EnumPins(IEnumPins** ppEnum) {
  if (!ppEnum) return E_POINTER;
  *ppEnum = new (std::nothrow) CEnumPins(this, nullptr);
  return *ppEnum ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CBaseFilter::FindPin(LPCWSTR Id, IPin** ppPin) {
  if (!ppPin) return E_POINTER;
  *ppPin = nullptr;
  if (!Id) return E_POINTER;
  CAutoLock lock(m_pLock);
  const int count = GetPinCount();
  for (int i = 0; i < count; ++i) {
    CBasePin* pPin = GetPin(i);
    // A pin's id is its name, compared with case. If two pins share a name, the lower index wins.
    if (pPin && pPin->Name() && std::wcscmp(pPin->Name(), Id) == 0) {
      *ppPin = pPin;
      pPin->AddRef();
      return S_OK;
    }
  }
  return VFW_E_NOT_FOUND;
}

STDMETHODIMP CBaseFilter::QueryFilterInfo(FILTER_INFO* pInfo) {
  if (!pInfo) return E_POINTER;
  pInfo->achName[0] = L'\0';
  if (m_pName) {
    // wcsncpy writes no terminator when the name fills the space, so the last element is set by
    // hand and longer names are cut.
    std::wcsncpy(pInfo->achName, m_pName, MAX_FILTER_NAME - 1);
    pInfo->achName[MAX_FILTER_NAME - 1] = L'\0';
  }
  pInfo->pGraph = m_pGraph;
  // The caller receives a reference on the graph and must release it.
  if (m_pGraph) m_pGraph->AddRef();
  return S_OK;
}

// The graph holds the filter, so the filter holds no reference back: not on
// the graph, and not on its event sink.
STDMETHODIMP CBaseFilter::JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) {
  CAutoLock lock(m_pLock);
  m_pGraph = pGraph;
  m_pSink = nullptr;
  if (pGraph) {
    IMediaEventSink* pSink = nullptr;
    if (SUCCEEDED(pGraph->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void**>(&pSink))) && pSink) {
      m_pSink = pSink;
      // The sink is part of the graph and lives as long as it does, so the pointer stays usable
      // until the filter leaves the graph with a null pGraph, which clears it above.
      pSink->Release();
    }
  }
  delete[] m_pName;
  // A null name, or a failed allocation, leaves the filter unnamed; joining still succeeds.
  m_pName = CopyWide(pName);
  return S_OK;
}

STDMETHODIMP CBaseFilter::QueryVendorInfo(LPWSTR*) { return E_NOTIMPL; }

HRESULT CBaseFilter::NotifyEvent(long EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) {
  IMediaEventSink* pSink = m_pSink;
  if (!pSink) return E_NOTIMPL;
  // The graph expects the completing filter as the second parameter of EC_COMPLETE, so whatever
  // the caller passed is replaced.
  if (EventCode == EC_COMPLETE) EventParam2 = reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this));
  return pSink->Notify(EventCode, EventParam1, EventParam2);
}

HRESULT CBaseFilter::ReconnectPin(IPin* pPin, const AM_MEDIA_TYPE* pmt) {
  if (!m_pGraph) return E_NOINTERFACE;
  if (pmt) return E_NOTIMPL;  // reconnecting with a given type needs IFilterGraph2
  return m_pGraph->Reconnect(pPin);
}

// An atomic read to match the interlocked increment, since the version may be raised on another
// thread.
LONG CBaseFilter::GetPinVersion() { return __atomic_load_n(&m_PinVersion, __ATOMIC_SEQ_CST); }

// Must be called whenever the set of pins changes; otherwise existing enumerators carry on with an
// outdated count.
void CBaseFilter::IncrementPinVersion() { InterlockedIncrement(&m_PinVersion); }

// Registration through the filter mapper, in the filter category, from the
// filter's setup data.
STDMETHODIMP CBaseFilter::Register() {
  LPAMOVIESETUP_FILTER pSetup = GetSetupData();
  // A filter without setup data has nothing to register, which is not an error.
  if (!pSetup) return S_FALSE;
  HRESULT hrInit = CoInitialize(nullptr);
  IFilterMapper2* pMapper = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                reinterpret_cast<void**>(&pMapper));
  if (SUCCEEDED(hr)) {
    REGFILTER2 rf2;
    std::memset(&rf2, 0, sizeof rf2);
    rf2.dwVersion = 1;
    rf2.dwMerit = pSetup->dwMerit;
    rf2.cPins = pSetup->nPins;
    rf2.rgPins = pSetup->lpPin;
    hr = pMapper->RegisterFilter(*pSetup->clsID, pSetup->strName, nullptr, &CLSID_LegacyAmFilterCategory,
                                 nullptr, &rf2);
    pMapper->Release();
  }
  CoFreeUnusedLibraries();
  // Balances only a CoInitialize that succeeded, and comes after the mapper has been released.
  if (SUCCEEDED(hrInit)) CoUninitialize();
  return hr;
}

STDMETHODIMP CBaseFilter::Unregister() {
  LPAMOVIESETUP_FILTER pSetup = GetSetupData();
  if (!pSetup) return S_FALSE;
  HRESULT hrInit = CoInitialize(nullptr);
  IFilterMapper2* pMapper = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                reinterpret_cast<void**>(&pMapper));
  if (SUCCEEDED(hr)) {
    // Names the same category as Register; another one would miss the entry made there.
    hr = pMapper->UnregisterFilter(&CLSID_LegacyAmFilterCategory, nullptr, *pSetup->clsID);
    pMapper->Release();
  }
  CoFreeUnusedLibraries();
  if (SUCCEEDED(hrInit)) CoUninitialize();
  return hr;
}

// --- CEnumPins ------------------------------------------------------------

CEnumPins::CEnumPins(CBaseFilter* pFilter, CEnumPins* pEnumPins) : m_pFilter(pFilter) {
  // Keeps the filter alive for as long as the enumerator, which asks it for pins at each step.
  m_pFilter->AddRef();
  // A clone copies the position, count and version together, so it continues at the same pin and
  // goes out of date when its source does.
  if (pEnumPins) {
    m_Position = pEnumPins->m_Position;
    m_PinCount = pEnumPins->m_PinCount;
    m_Version = pEnumPins->m_Version;
  } else {
    m_Version = m_pFilter->GetPinVersion();
    m_PinCount = m_pFilter->GetPinCount();
  }
}

CEnumPins::~CEnumPins() { m_pFilter->Release(); }

STDMETHODIMP CEnumPins::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IEnumPins || riid == IID_IUnknown) return GetInterface(static_cast<IEnumPins*>(this), ppv);
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CEnumPins::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }

STDMETHODIMP_(ULONG) CEnumPins::Release() {
  LONG count = InterlockedDecrement(&m_cRef);
  if (count == 0) delete this;
  return static_cast<ULONG>(count);
}

STDMETHODIMP CEnumPins::Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) {
  if (!ppPins) return E_POINTER;
  // Without pcFetched a partial result could not be reported, so it may be null only for a single
  // pin, where S_OK or S_FALSE says it all.
  if (!pcFetched && cPins != 1) return E_INVALIDARG;
  if (pcFetched) *pcFetched = 0;
  if (AreWeOutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
  ULONG fetched = 0;
  while (fetched < cPins && m_Position < m_PinCount) {
    CBasePin* pPin = m_pFilter->GetPin(m_Position);
    if (!pPin) break;
    ++m_Position;
    // Each pin handed out carries a reference that the caller must release.
    pPin->AddRef();
    ppPins[fetched++] = pPin;
  }
  if (pcFetched) *pcFetched = fetched;
  // With 2 pins and the position at 1, asking for 3 returns one pin, sets the fetched count to 1
  // and gives S_FALSE.
  return fetched == cPins ? S_OK : S_FALSE;
}

STDMETHODIMP CEnumPins::Skip(ULONG cPins) {
  if (AreWeOutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
  const ULONG left = static_cast<ULONG>(m_PinCount - m_Position);
  // Skipping past the end stops at the end: with 3 pins and the position at 1, a skip of 3 exceeds
  // the 2 left, so the position becomes 3.
  if (cPins > left) {
    m_Position = m_PinCount;
    return S_FALSE;
  }
  m_Position += static_cast<int>(cPins);
  return S_OK;
}

STDMETHODIMP CEnumPins::Reset() {
  // Takes the current version and count, which makes an out-of-date enumerator usable again from
  // the first pin.
  m_Version = m_pFilter->GetPinVersion();
  m_PinCount = m_pFilter->GetPinCount();
  m_Position = 0;
  return S_OK;
}

STDMETHODIMP CEnumPins::Clone(IEnumPins** ppEnum) {
  if (!ppEnum) return E_POINTER;
  *ppEnum = nullptr;
  // An out-of-date enumerator is not cloned, because the copy would carry the old version and be
  // just as unusable.
  if (AreWeOutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
  *ppEnum = new (std::nothrow) CEnumPins(m_pFilter, this);
  return *ppEnum ? S_OK : E_OUTOFMEMORY;
}
