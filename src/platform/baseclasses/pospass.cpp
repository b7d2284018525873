/*
 * Answers seeking calls on a filter by handing them to whatever is connected to its input pin.
 * CPosPassThru looks up the upstream IMediaSeeking afresh for each call, so it keeps no interface
 * that a reconnection could make stale. CRendererPosPassThru adds the times of the last registered
 * sample, guarded by m_PositionLock, and GetCurrentPosition prefers these to the upstream answer.
 * CSeekingPassThru wraps one of the two as an aggregated object, and its Init must succeed before
 * it offers IMediaSeeking through them.
 */
#include "platform/dshow.h"

// ---------------------------------------------------------------------------
// CPosPassThru

CPosPassThru::CPosPassThru(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr, IPin* pPin)
    : CUnknown(pName, pUnk), m_pPin(pPin) {
  // The object still exists after this error. With a null m_pPin, GetPeerSeeking answers E_NOTIMPL
  // to each forwarded call.
  if (!pPin && phr) *phr = E_POINTER;
}

STDMETHODIMP CPosPassThru::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// Failures of whatever kind become E_NOTIMPL, so an unconnected pin looks like a peer that cannot
// seek. On success the caller must release *ppMS.
HRESULT CPosPassThru::GetPeerSeeking(IMediaSeeking** ppMS) {
  *ppMS = nullptr;
  if (!m_pPin) return E_NOTIMPL;
  IPin* pConnected = nullptr;
  if (FAILED(m_pPin->ConnectedTo(&pConnected)) || !pConnected) return E_NOTIMPL;
  HRESULT hr = pConnected->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(ppMS));
  // The seeking interface carries its own reference, so the pin itself is no longer needed.
  pConnected->Release();
  if (FAILED(hr) || !*ppMS) {
    *ppMS = nullptr;
    return E_NOTIMPL;
  }
  return S_OK;
}

// Having no position to offer, this fails and so sends GetCurrentPosition upstream.
// CRendererPosPassThru supplies the real one.
HRESULT CPosPassThru::GetMediaTime(LONGLONG*, LONGLONG*) { return E_FAIL; }

// Runs one call on the upstream IMediaSeeking and lets it go again.
#define VELKARO_PASS_UP(call)              \
  do {                                     \
    IMediaSeeking* pMS = nullptr;          \
    HRESULT hrPeer = GetPeerSeeking(&pMS); \
    if (FAILED(hrPeer)) return hrPeer;     \
    HRESULT hrCall = pMS->call;            \
    pMS->Release();                        \
    return hrCall;                         \
  } while (0)

STDMETHODIMP CPosPassThru::GetCapabilities(DWORD* pCapabilities) {
  // The macro returns from the method on both of its paths, so nothing placed after it would run.
  // The upstream result comes back unchanged.
  VELKARO_PASS_UP(GetCapabilities(pCapabilities));
}

STDMETHODIMP CPosPassThru::CheckCapabilities(DWORD* pCapabilities) {
  VELKARO_PASS_UP(CheckCapabilities(pCapabilities));
}

STDMETHODIMP CPosPassThru::IsFormatSupported(const GUID* pFormat) {
  VELKARO_PASS_UP(IsFormatSupported(pFormat));
}

STDMETHODIMP CPosPassThru::QueryPreferredFormat(GUID* pFormat) {
  VELKARO_PASS_UP(QueryPreferredFormat(pFormat));
}

STDMETHODIMP CPosPassThru::GetTimeFormat(GUID* pFormat) { VELKARO_PASS_UP(GetTimeFormat(pFormat)); }

STDMETHODIMP CPosPassThru::IsUsingTimeFormat(const GUID* pFormat) {
  VELKARO_PASS_UP(IsUsingTimeFormat(pFormat));
}

STDMETHODIMP CPosPassThru::SetTimeFormat(const GUID* pFormat) { VELKARO_PASS_UP(SetTimeFormat(pFormat)); }

STDMETHODIMP CPosPassThru::GetDuration(LONGLONG* pDuration) { VELKARO_PASS_UP(GetDuration(pDuration)); }

STDMETHODIMP CPosPassThru::GetStopPosition(LONGLONG* pStop) { VELKARO_PASS_UP(GetStopPosition(pStop)); }

STDMETHODIMP CPosPassThru::GetCurrentPosition(LONGLONG* pCurrent) {
  if (!pCurrent) return E_POINTER;
  // A renderer knows what it is showing; otherwise ask upstream.
  LONGLONG stop;
  // Only the start time is reported. stop is there because GetMediaTime fills in both, and it is
  // dropped.
  if (SUCCEEDED(GetMediaTime(pCurrent, &stop))) return S_OK;
  VELKARO_PASS_UP(GetCurrentPosition(pCurrent));
}

STDMETHODIMP CPosPassThru::ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                             const GUID* pSourceFormat) {
  VELKARO_PASS_UP(ConvertTimeFormat(pTarget, pTargetFormat, Source, pSourceFormat));
}

STDMETHODIMP CPosPassThru::SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop,
                                        DWORD dwStopFlags) {
  // Written out instead of using VELKARO_PASS_UP because ForceRefresh has to run between the
  // upstream call and the return, and only after a successful seek.
  IMediaSeeking* pMS = nullptr;
  HRESULT hr = GetPeerSeeking(&pMS);
  if (FAILED(hr)) return hr;
  hr = pMS->SetPositions(pCurrent, dwCurrentFlags, pStop, dwStopFlags);
  pMS->Release();
  if (SUCCEEDED(hr)) ForceRefresh();
  return hr;
}

STDMETHODIMP CPosPassThru::GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) {
  VELKARO_PASS_UP(GetPositions(pCurrent, pStop));
}

STDMETHODIMP CPosPassThru::GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) {
  VELKARO_PASS_UP(GetAvailable(pEarliest, pLatest));
}

STDMETHODIMP CPosPassThru::SetRate(double dRate) { VELKARO_PASS_UP(SetRate(dRate)); }

STDMETHODIMP CPosPassThru::GetRate(double* pdRate) { VELKARO_PASS_UP(GetRate(pdRate)); }

STDMETHODIMP CPosPassThru::GetPreroll(LONGLONG* pllPreroll) { VELKARO_PASS_UP(GetPreroll(pllPreroll)); }

#undef VELKARO_PASS_UP

// ---------------------------------------------------------------------------
// CRendererPosPassThru

CRendererPosPassThru::CRendererPosPassThru(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr, IPin* pPin)
    : CPosPassThru(pName, pUnk, phr, pPin) {}

HRESULT CRendererPosPassThru::RegisterMediaTime(IMediaSample* pMediaSample) {
  if (!pMediaSample) return E_POINTER;
  LONGLONG start, end;
  if (pMediaSample->GetMediaTime(&start, &end) != S_OK) {
    // Without media times the stream time stamps stand in for them.
    REFERENCE_TIME tStart, tEnd;
    // Any success code will do, so a sample with a start time but no stop time is registered too.
    if (FAILED(pMediaSample->GetTime(&tStart, &tEnd))) return E_FAIL;
    start = tStart;
    end = tEnd;
  }
  return RegisterMediaTime(start, end);
}

HRESULT CRendererPosPassThru::RegisterMediaTime(LONGLONG startTime, LONGLONG endTime) {
  // Both times and m_bReset change under one lock, so GetMediaTime on another thread cannot pair a
  // new start with an old end.
  CAutoLock lock(&m_PositionLock);
  m_StartMedia = startTime;
  m_EndMedia = endTime;
  m_bReset = FALSE;
  return S_OK;
}

HRESULT CRendererPosPassThru::ResetMediaTime() {
  CAutoLock lock(&m_PositionLock);
  m_StartMedia = m_EndMedia = 0;
  // Until the next RegisterMediaTime or a successful EOS, GetMediaTime fails and
  // GetCurrentPosition asks upstream instead.
  m_bReset = TRUE;
  return S_OK;
}

HRESULT CRendererPosPassThru::EOS() {
  // At the end, the position is the stop position.
  LONGLONG stop = 0;
  // Asked before the lock is taken: the call runs code of other filters, and holding
  // m_PositionLock meanwhile would stall threads that register or read a position.
  HRESULT hr = GetStopPosition(&stop);
  CAutoLock lock(&m_PositionLock);
  if (SUCCEEDED(hr)) {
    // With a stop position of 50000 both times become 50000, and GetCurrentPosition reports that
    // value even if the last sample started earlier.
    m_StartMedia = m_EndMedia = stop;
    m_bReset = FALSE;
  } else {
    // Without a stop position the last sample's times are given up too, rather than shown as the
    // end.
    m_bReset = TRUE;
  }
  return hr;
}

HRESULT CRendererPosPassThru::GetMediaTime(LONGLONG* pStartTime, LONGLONG* pEndTime) {
  // The start time is required, while pEndTime may be null.
  if (!pStartTime) return E_POINTER;
  CAutoLock lock(&m_PositionLock);
  if (m_bReset) return E_FAIL;
  *pStartTime = m_StartMedia;
  if (pEndTime) *pEndTime = m_EndMedia;
  return S_OK;
}

// ---------------------------------------------------------------------------
// CSeekingPassThru

CUnknown* WINAPI CSeekingPassThru::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  CSeekingPassThru* p = new (std::nothrow) CSeekingPassThru(NAME("Seeking Pass Thru"), pUnk, phr);
  if (!p && phr) *phr = E_OUTOFMEMORY;
  return p;
}

CSeekingPassThru::CSeekingPassThru(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr)
    : CUnknown(pName, pUnk, phr) {}

// Deleted rather than released, since its delegating references count on the owner. If Init never
// succeeded, the pointer is null and delete does nothing.
CSeekingPassThru::~CSeekingPassThru() { delete m_pPosPassThru; }

STDMETHODIMP CSeekingPassThru::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid == IID_ISeekingPassThru) return GetInterface(static_cast<ISeekingPassThru*>(this), ppv);
  // The non-delegating query is needed here: the ordinary one would go to the owner, which would
  // ask this method again without end. Before Init, the request falls through to CUnknown.
  if (m_pPosPassThru && riid == IID_IMediaSeeking)
    return m_pPosPassThru->NonDelegatingQueryInterface(riid, ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CSeekingPassThru::Init(BOOL bSupportRendering, IPin* pPin) {
  // One object serves one pin: once Init has succeeded, a further call fails and leaves the first
  // pass-through in place.
  if (m_pPosPassThru) return E_FAIL;
  if (!pPin) return E_POINTER;
  HRESULT hr = S_OK;
  // Aggregated in this object: its interface counts on us, and we delete it.
  CPosPassThru* p = bSupportRendering
                        ? new (std::nothrow)
                              CRendererPosPassThru(NAME("Seeking Pass Thru"), GetOwner(), &hr, pPin)
                        : new (std::nothrow) CPosPassThru(NAME("Seeking Pass Thru"), GetOwner(), &hr, pPin);
  if (!p) return E_OUTOFMEMORY;
  if (FAILED(hr)) {
    // m_pPosPassThru is set only after success, so a failed Init leaves the object as it was and
    // may be tried again.
    delete p;
    return hr;
  }
  m_pPosPassThru = p;
  return S_OK;
}
