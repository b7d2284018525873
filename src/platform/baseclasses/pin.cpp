// CBasePin: identity, the connection protocol, and the media type
// enumerator.
#include <cwchar>

#include "platform/dshow.h"

namespace {

// Gives the same defaults as CMediaType::InitMediaType. Nothing is freed first, since the caller's
// struct may be uninitialised.
void ClearMediaType(AM_MEDIA_TYPE* pmt) {
  std::memset(pmt, 0, sizeof(AM_MEDIA_TYPE));
  pmt->lSampleSize = 1;
  pmt->bFixedSizeSamples = TRUE;
}

// Takes over the contents of a media type handed out by an enumerator,
// without copying its format block, and frees the shell.
void AdoptMediaType(CMediaType& target, AM_MEDIA_TYPE* pmt) {
  // The old contents must go first, because the assignment overwrites their pointers. The
  // reference on pUnk moves along with the format block.
  FreeMediaType(target);
  static_cast<AM_MEDIA_TYPE&>(target) = *pmt;
  CoTaskMemFree(pmt);
}

}  // namespace

CBasePin::CBasePin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT*, LPCWSTR pName,
                   PIN_DIRECTION dir)
    : CUnknown(pObjectName, nullptr), m_dir(dir), m_pLock(pLock), m_pFilter(pFilter) {
  if (pName) {
    // The count includes the terminator: for a two-letter name n is 3, and the copy brings the
    // closing zero along.
    size_t n = std::wcslen(pName) + 1;
    m_pName = new (std::nothrow) WCHAR[n];
    // If the allocation failed, m_pName is null, which QueryPinInfo and QueryId turn into an empty
    // name.
    if (m_pName) std::memcpy(m_pName, pName, n * sizeof(WCHAR));
  }
}

CBasePin::~CBasePin() {
  // The derived part is already gone here, so a call to BreakConnect would reach only the empty
  // one of CBasePin. CBaseInputPin and CBaseOutputPin release their own objects in their
  // destructors.
  if (m_Connected) m_Connected->Release();
  delete[] m_pName;
}

STDMETHODIMP CBasePin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IPin) return GetInterface(static_cast<IPin*>(this), ppv);
  if (riid == IID_IQualityControl) return GetInterface(static_cast<IQualityControl*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// The pin has no lifetime of its own: references on it count on the filter, so whoever holds a pin
// keeps its filter alive.
STDMETHODIMP_(ULONG) CBasePin::NonDelegatingAddRef() { return m_pFilter->AddRef(); }

STDMETHODIMP_(ULONG) CBasePin::NonDelegatingRelease() { return m_pFilter->Release(); }

STDMETHODIMP CBasePin::Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) {
  if (!pReceivePin) return E_POINTER;
  CAutoLock lock(m_pLock);
  if (m_Connected) return VFW_E_ALREADY_CONNECTED;
  if (!IsStopped() && !m_bCanReconnectWhenActive) return VFW_E_NOT_STOPPED;
  // Without a type, whatever either pin enumerates may be tried. A given type may be partial and
  // then acts as a filter on those lists.
  if (!pmt) return AgreeMediaType(pReceivePin, nullptr);
  CMediaType mt(*pmt);
  return AgreeMediaType(pReceivePin, &mt);
}

HRESULT CBasePin::AgreeMediaType(IPin* pReceivePin, const CMediaType* pmt) {
  // A complete type gets a single attempt, and neither pin's list is consulted.
  if (pmt && !pmt->IsPartiallySpecified()) return AttemptConnection(pReceivePin, pmt);

  // The receiving pin's types first (unless this pin prefers its own), then
  // the other side's. A specific error is worth more than a plain refusal.
  HRESULT hrFailure = VFW_E_NO_ACCEPTABLE_TYPES;
  for (int pass = 0; pass < 2; ++pass) {
    // With m_bTryMyTypesFirst false, pass 0 yields true and reads the receiver's list, and pass 1
    // reads this pin's own. With it true, the two passes swap.
    const bool receiverTypes = (pass == 0) != m_bTryMyTypesFirst;
    IEnumMediaTypes* pEnum = nullptr;
    HRESULT hr = receiverTypes ? pReceivePin->EnumMediaTypes(&pEnum) : EnumMediaTypes(&pEnum);
    if (SUCCEEDED(hr) && pEnum) {
      hr = TryMediaTypes(pReceivePin, pmt, pEnum);
      pEnum->Release();
      if (SUCCEEDED(hr)) return S_OK;
      if (hr != E_FAIL && hr != E_INVALIDARG && hr != VFW_E_TYPE_NOT_ACCEPTED) hrFailure = hr;
    }
  }
  return hrFailure;
}

// Tries the enumerated types in order and returns at the first one that connects. At the end of
// the list it returns the first specific error, or VFW_E_NO_ACCEPTABLE_TYPES if there was none.
HRESULT CBasePin::TryMediaTypes(IPin* pReceivePin, const CMediaType* pmt, IEnumMediaTypes* pEnum) {
  // Besides rewinding, Reset brings a CEnumMediaTypes up to the pin's current type version,
  // without which Next could report that it is out of sync.
  if (FAILED(pEnum->Reset())) return VFW_E_NO_ACCEPTABLE_TYPES;
  HRESULT hrFailure = S_OK;
  for (;;) {
    AM_MEDIA_TYPE* pMediaType = nullptr;
    ULONG fetched = 0;
    HRESULT hr = pEnum->Next(1, &pMediaType, &fetched);
    if (hr != S_OK || fetched != 1 || !pMediaType) {
      if (pMediaType) DeleteMediaType(pMediaType);
      return hrFailure == S_OK ? VFW_E_NO_ACCEPTABLE_TYPES : hrFailure;
    }
    // Declared inside the loop so that its destructor frees the format block on each turn,
    // including those that end in continue.
    CMediaType candidate;
    AdoptMediaType(candidate, pMediaType);
    if (pmt && !candidate.MatchesPartial(pmt)) continue;
    hr = AttemptConnection(pReceivePin, &candidate);
    if (SUCCEEDED(hr)) return hr;
    if (SUCCEEDED(hrFailure) && hr != E_FAIL && hr != E_INVALIDARG && hr != VFW_E_TYPE_NOT_ACCEPTED)
      hrFailure = hr;
  }
}

// Makes one complete attempt with one type: direction and transport, the type on this side, the
// other pin's consent, then CompleteConnect. A failure at any step undoes the earlier ones, so
// that TryMediaTypes can go on with the next type.
HRESULT CBasePin::AttemptConnection(IPin* pReceivePin, const CMediaType* pmt) {
  HRESULT hr = CheckConnect(pReceivePin);
  if (FAILED(hr)) {
    // An override of CheckConnect may already hold something, as CBaseOutputPin does with
    // m_pInputPin.
    BreakConnect();
    return hr;
  }
  hr = CheckMediaType(pmt);
  if (hr == S_OK) {
    // Look connected already: the other pin may call back during
    // ReceiveConnection and expect it.
    m_Connected = pReceivePin;
    m_Connected->AddRef();
    hr = SetMediaType(pmt);
    if (SUCCEEDED(hr)) {
      hr = pReceivePin->ReceiveConnection(static_cast<IPin*>(this), pmt);
      if (SUCCEEDED(hr)) {
        hr = CompleteConnect(pReceivePin);
        if (SUCCEEDED(hr)) return hr;
        // The other pin has accepted and holds a reference on this one. It cannot know that
        // CompleteConnect failed here, so it has to be told.
        pReceivePin->Disconnect();
      }
    }
  } else if (SUCCEEDED(hr) || hr == E_FAIL || hr == E_INVALIDARG) {
    // A plain refusal (including S_FALSE) becomes the specific one.
    hr = VFW_E_TYPE_NOT_ACCEPTED;
  }
  BreakConnect();
  // Null if CheckMediaType refused the type, since the pointer is set only after that check.
  if (m_Connected) {
    m_Connected->Release();
    m_Connected = nullptr;
  }
  return hr;
}

// The passive half of AttemptConnection, run on the pin that was asked. It repeats the checks from
// its own side and either ends connected or drops the reference it took on the connector.
STDMETHODIMP CBasePin::ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) {
  if (!pConnector || !pmt) return E_POINTER;
  CAutoLock lock(m_pLock);
  if (m_Connected) return VFW_E_ALREADY_CONNECTED;
  if (!IsStopped() && !m_bCanReconnectWhenActive) return VFW_E_NOT_STOPPED;

  HRESULT hr = CheckConnect(pConnector);
  if (FAILED(hr)) {
    BreakConnect();
    return hr;
  }
  CMediaType mt(*pmt);
  hr = CheckMediaType(&mt);
  if (hr != S_OK) {
    BreakConnect();
    // S_FALSE must not get out as it is: AttemptConnection tests the result with SUCCEEDED and
    // would take the refusal for consent.
    if (SUCCEEDED(hr) || hr == E_FAIL || hr == E_INVALIDARG) hr = VFW_E_TYPE_NOT_ACCEPTED;
    return hr;
  }
  // Set before the next two calls, so that overrides of SetMediaType and CompleteConnect find the
  // other pin in m_Connected.
  m_Connected = pConnector;
  m_Connected->AddRef();
  hr = SetMediaType(&mt);
  if (SUCCEEDED(hr)) {
    hr = CompleteConnect(pConnector);
    if (SUCCEEDED(hr)) return S_OK;
  }
  m_Connected->Release();
  m_Connected = nullptr;
  BreakConnect();
  return hr;
}

STDMETHODIMP CBasePin::Disconnect() {
  CAutoLock lock(m_pLock);
  // m_bCanReconnectWhenActive makes no difference here: it eases Connect and ReceiveConnection,
  // but a disconnect still needs a stopped pin.
  if (!IsStopped()) return VFW_E_NOT_STOPPED;
  return DisconnectInternal();
}

// Neither locks nor checks the state, which Disconnect does beforehand. Only this side is undone;
// the other pin needs its own Disconnect. When BreakConnect fails, m_Connected stays set and the
// pin counts as connected.
HRESULT CBasePin::DisconnectInternal() {
  if (!m_Connected) return S_FALSE;
  HRESULT hr = BreakConnect();
  if (FAILED(hr)) return hr;
  m_Connected->Release();
  m_Connected = nullptr;
  return S_OK;
}

STDMETHODIMP CBasePin::ConnectedTo(IPin** pPin) {
  if (!pPin) return E_POINTER;
  IPin* pConnected = m_Connected;
  *pPin = pConnected;
  if (!pConnected) return VFW_E_NOT_CONNECTED;
  // The caller must release this reference, as ReceiveCanBlock and GetPeerSeeking do.
  pConnected->AddRef();
  return S_OK;
}

STDMETHODIMP CBasePin::ConnectionMediaType(AM_MEDIA_TYPE* pmt) {
  if (!pmt) return E_POINTER;
  CAutoLock lock(m_pLock);
  if (!IsConnected()) {
    // Even on failure the struct is filled in, so a caller that frees it regardless finds null
    // pointers.
    ClearMediaType(pmt);
    return VFW_E_NOT_CONNECTED;
  }
  return CopyMediaType(pmt, &m_mt);
}

STDMETHODIMP CBasePin::QueryPinInfo(PIN_INFO* pInfo) {
  if (!pInfo) return E_POINTER;
  pInfo->pFilter = m_pFilter;
  // The caller of QueryPinInfo must release pFilter.
  m_pFilter->AddRef();
  pInfo->achName[0] = L'\0';
  if (m_pName) {
    std::wcsncpy(pInfo->achName, m_pName, MAX_PIN_NAME - 1);
    // wcsncpy writes no terminator when the name fills the space, so a name of MAX_PIN_NAME or
    // more characters is cut to MAX_PIN_NAME - 1 and closed here.
    pInfo->achName[MAX_PIN_NAME - 1] = L'\0';
  }
  pInfo->dir = m_dir;
  return S_OK;
}

STDMETHODIMP CBasePin::QueryDirection(PIN_DIRECTION* pPinDir) {
  if (!pPinDir) return E_POINTER;
  *pPinDir = m_dir;
  return S_OK;
}

STDMETHODIMP CBasePin::QueryId(LPWSTR* Id) {
  if (!Id) return E_POINTER;
  // A pin without a name yields an empty string instead of an error. The caller frees the result
  // with CoTaskMemFree.
  const WCHAR* name = m_pName ? m_pName : L"";
  size_t bytes = (std::wcslen(name) + 1) * sizeof(WCHAR);
  *Id = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (!*Id) return E_OUTOFMEMORY;
  std::memcpy(*Id, name, bytes);
  return S_OK;
}

// Any failure of CheckMediaType is a plain no.
STDMETHODIMP CBasePin::QueryAccept(const AM_MEDIA_TYPE* pmt) {
  if (!pmt) return E_POINTER;
  CMediaType mt(*pmt);
  HRESULT hr = CheckMediaType(&mt);
  return FAILED(hr) ? S_FALSE : hr;
}

STDMETHODIMP CBasePin::EnumMediaTypes(IEnumMediaTypes** ppEnum) {
  if (!ppEnum) return E_POINTER;
  *ppEnum = new (std::nothrow) CEnumMediaTypes(this, nullptr);
  return *ppEnum ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CBasePin::QueryInternalConnections(IPin**, ULONG*) { return E_NOTIMPL; }

STDMETHODIMP CBasePin::EndOfStream() { return S_OK; }

// Only records the segment; nothing is sent on to other pins from here.
STDMETHODIMP CBasePin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  m_tStart = tStart;
  m_tStop = tStop;
  m_dRate = dRate;
  return S_OK;
}

STDMETHODIMP CBasePin::Notify(IBaseFilter*, Quality) { return E_NOTIMPL; }

STDMETHODIMP CBasePin::SetSink(IQualityControl* piqc) {
  CAutoLock lock(m_pLock);
  m_pQSink = piqc;  // not referenced: the sink outlives the pin's use of it
  return S_OK;
}

// Stores a deep copy, so pmt need not outlive the call. Running out of memory here makes the
// connection attempt fail.
HRESULT CBasePin::SetMediaType(const CMediaType* pmt) { return m_mt.Set(*pmt); }

HRESULT CBasePin::CheckConnect(IPin* pPin) {
  PIN_DIRECTION dir;
  HRESULT hr = pPin->QueryDirection(&dir);
  if (FAILED(hr)) return hr;
  return dir == m_dir ? VFW_E_INVALID_DIRECTION : S_OK;
}

HRESULT CBasePin::BreakConnect() { return S_OK; }

HRESULT CBasePin::CompleteConnect(IPin*) { return S_OK; }

// Any result but S_OK ends an enumeration, so a pin that does not override this offers an empty
// list.
HRESULT CBasePin::GetMediaType(int, CMediaType*) { return E_UNEXPECTED; }

LONG CBasePin::GetMediaTypeVersion() { return __atomic_load_n(&m_TypeVersion, __ATOMIC_SEQ_CST); }

// For pins whose list of types changes: enumerators note the version when they are made or reset,
// so older ones can be told apart.
void CBasePin::IncrementTypeVersion() { InterlockedIncrement(&m_TypeVersion); }

HRESULT CBasePin::Active() { return S_OK; }

HRESULT CBasePin::Inactive() {
  m_bRunTimeError = false;
  return S_OK;
}

HRESULT CBasePin::Run(REFERENCE_TIME) { return S_OK; }

// --- CEnumMediaTypes ------------------------------------------------------

CEnumMediaTypes::CEnumMediaTypes(CBasePin* pPin, CEnumMediaTypes* pEnumMediaTypes) : m_pPin(pPin) {
  // Through the shared count this keeps the whole filter alive as long as the enumerator exists.
  m_pPin->AddRef();
  if (pEnumMediaTypes) {
    // A clone takes the version of its model, not the pin's current one, because the copied
    // position belongs to that list.
    m_Position = pEnumMediaTypes->m_Position;
    m_Version = pEnumMediaTypes->m_Version;
  } else {
    m_Version = m_pPin->GetMediaTypeVersion();
  }
}

CEnumMediaTypes::~CEnumMediaTypes() { m_pPin->Release(); }

STDMETHODIMP CEnumMediaTypes::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IEnumMediaTypes || riid == IID_IUnknown)
    return GetInterface(static_cast<IEnumMediaTypes*>(this), ppv);
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CEnumMediaTypes::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }

STDMETHODIMP_(ULONG) CEnumMediaTypes::Release() {
  LONG count = InterlockedDecrement(&m_cRef);
  if (count == 0) delete this;
  return static_cast<ULONG>(count);
}

STDMETHODIMP CEnumMediaTypes::Next(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched) {
  if (!ppMediaTypes) return E_POINTER;
  // Without pcFetched the caller could not learn of a partial result, so only requests for a
  // single type may leave it out.
  if (!pcFetched && cMediaTypes != 1) return E_INVALIDARG;
  if (pcFetched) *pcFetched = 0;
  if (AreWeOutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
  ULONG fetched = 0;
  while (fetched < cMediaTypes) {
    CMediaType mt;
    // An error from GetMediaType looks the same as the end of the list: the caller gets S_FALSE
    // and the types fetched so far.
    if (m_pPin->GetMediaType(m_Position, &mt) != S_OK) break;
    auto* pmt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (!pmt) break;
    // Advances only once the shell exists, so a type lost to a failed allocation comes up again in
    // the next call.
    ++m_Position;
    // Hand the format block over rather than copy it.
    *pmt = mt;
    // The destructor of mt runs at the end of this turn and would otherwise free what the caller
    // now owns.
    mt.cbFormat = 0;
    mt.pbFormat = nullptr;
    mt.pUnk = nullptr;
    ppMediaTypes[fetched++] = pmt;
  }
  if (pcFetched) *pcFetched = fetched;
  // Asking for 5 types when 3 are left gives a count of 3 and S_FALSE.
  return fetched == cMediaTypes ? S_OK : S_FALSE;
}

STDMETHODIMP CEnumMediaTypes::Skip(ULONG cMediaTypes) {
  if (AreWeOutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
  for (ULONG i = 0; i < cMediaTypes; ++i) {
    CMediaType mt;
    // The pin does not tell how many types it has, so each one is fetched and dropped. Going past
    // the end leaves the position at the end.
    if (m_pPin->GetMediaType(m_Position, &mt) != S_OK) return S_FALSE;
    ++m_Position;
  }
  return S_OK;
}

STDMETHODIMP CEnumMediaTypes::Reset() {
  m_Position = 0;
  // Taking the current version is what makes an enumerator usable again after
  // VFW_E_ENUM_OUT_OF_SYNC.
  m_Version = m_pPin->GetMediaTypeVersion();
  return S_OK;
}

STDMETHODIMP CEnumMediaTypes::Clone(IEnumMediaTypes** ppEnum) {
  if (!ppEnum) return E_POINTER;
  *ppEnum = nullptr;
  if (AreWeOutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
  *ppEnum = new (std::nothrow) CEnumMediaTypes(m_pPin, this);
  return *ppEnum ? S_OK : E_OUTOFMEMORY;
}
