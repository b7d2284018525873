// The output pins' IMediaSeeking. Calls go on to the upstream pin through the
// base classes' seeking pass-through, which finds the pin connected to
// "Stream In" at every call. A seek also moves the pull reader; a rate is
// recorded in the pin and reaches sample assembly through the filter.
#include <cmath>
#include <new>

#include "filter/input_pin.h"
#include "filter/output_pin.h"
#include "filter/splitter.h"

CPinSeeking::~CPinSeeking() {
  if (m_pSeekPassThru) m_pSeekPassThru->Release();
  m_pSeekPassThru = nullptr;
}

HRESULT CPinSeeking::CreateSeekPassThru() {
  CAutoLock lock(&m_csPassThru);
  if (m_pSeekPassThru) return S_OK;

  HRESULT hr = S_OK;
  CSeekingPassThru* pPassThru = new (std::nothrow) CSeekingPassThru(NAME("Seeking Pass Thru"), nullptr, &hr);
  if (!pPassThru) return E_OUTOFMEMORY;
  // A reference of our own while it is set up, so that a failure frees it.
  pPassThru->NonDelegatingAddRef();
  if (SUCCEEDED(hr)) hr = pPassThru->Init(FALSE, static_cast<IPin*>(m_pSplitter->m_pInputPin));
  IMediaSeeking* pSeeking = nullptr;
  if (SUCCEEDED(hr))
    hr = pPassThru->NonDelegatingQueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&pSeeking));
  if (SUCCEEDED(hr)) m_pSeekPassThru = pSeeking;
  pPassThru->NonDelegatingRelease();
  return hr;
}

#define FORWARD(call) return m_pSeekPassThru ? m_pSeekPassThru->call : E_FAIL

STDMETHODIMP CPinSeeking::GetCapabilities(DWORD* pCapabilities) { FORWARD(GetCapabilities(pCapabilities)); }

STDMETHODIMP CPinSeeking::CheckCapabilities(DWORD* pCapabilities) {
  FORWARD(CheckCapabilities(pCapabilities));
}

STDMETHODIMP CPinSeeking::IsFormatSupported(const GUID* pFormat) {
  return m_pSeekPassThru ? m_pSeekPassThru->IsFormatSupported(pFormat) : S_FALSE;
}

STDMETHODIMP CPinSeeking::QueryPreferredFormat(GUID* pFormat) { FORWARD(QueryPreferredFormat(pFormat)); }

STDMETHODIMP CPinSeeking::GetTimeFormat(GUID* pFormat) { FORWARD(GetTimeFormat(pFormat)); }

STDMETHODIMP CPinSeeking::IsUsingTimeFormat(const GUID* pFormat) { FORWARD(IsUsingTimeFormat(pFormat)); }

STDMETHODIMP CPinSeeking::SetTimeFormat(const GUID* pFormat) { FORWARD(SetTimeFormat(pFormat)); }

STDMETHODIMP CPinSeeking::GetDuration(LONGLONG* pDuration) {
  if (!m_pSeekPassThru) return E_FAIL;
  if (!pDuration) return E_POINTER;
  LONGLONG llDuration = 0;
  HRESULT hr = m_pSeekPassThru->GetDuration(&llDuration);
  if (SUCCEEDED(hr)) *pDuration = llDuration;
  return hr;
}

// The stop position is always the end of the stream: its duration.
STDMETHODIMP CPinSeeking::GetStopPosition(LONGLONG* pStop) {
  if (!pStop) return E_POINTER;
  if (m_pSeekPassThru) m_pSeekPassThru->GetDuration(pStop);
  return S_OK;
}

STDMETHODIMP CPinSeeking::GetCurrentPosition(LONGLONG* pCurrent) { FORWARD(GetCurrentPosition(pCurrent)); }

STDMETHODIMP CPinSeeking::ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                            const GUID* pSourceFormat) {
  FORWARD(ConvertTimeFormat(pTarget, pTargetFormat, Source, pSourceFormat));
}

// Any request with a current position restarts reading at the same whole
// percentage of the stream as the position is of the duration; the upstream
// is told of it with both flags 0, so that it moves nothing itself.
STDMETHODIMP CPinSeeking::SetPositions(LONGLONG* pCurrent, DWORD, LONGLONG*, DWORD) {
  double dRate;
  GetRate(&dRate);
  LONGLONG llDuration = 0;
  HRESULT hr = GetDuration(&llDuration);
  CSplitterInputPin* pInput = m_pSplitter->m_pInputPin;
  if (hr == S_OK && pCurrent && pInput) pInput->Seek(*pCurrent, llDuration);
  return m_pSeekPassThru ? m_pSeekPassThru->SetPositions(pCurrent, AM_SEEKING_NoPositioning, &llDuration,
                                                         AM_SEEKING_NoPositioning)
                         : E_FAIL;
}

STDMETHODIMP CPinSeeking::GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) {
  FORWARD(GetPositions(pCurrent, pStop));
}

STDMETHODIMP CPinSeeking::GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) {
  FORWARD(GetAvailable(pEarliest, pLatest));
}

namespace {

// Sample durations are the rate-1.0 durations (up to a second a frame) times
// 1 / rate, truncated to 64 bits. Below a millionth of normal speed a single
// frame would last over eleven days and the running clocks would near the
// end of their range; zero, negative, infinite and not-a-number rates have no
// duration at all.
constexpr double kMinRate = 1e-6;

}  // namespace

// The upstream's answer does not matter: the rate applies here.
STDMETHODIMP CPinSeeking::SetRate(double dRate) {
  if (!m_pSeekPassThru) return E_FAIL;
  if (!(dRate >= kMinRate) || !std::isfinite(dRate)) return E_INVALIDARG;
  m_pSeekPassThru->SetRate(dRate);
  m_dPinRate.store(dRate, std::memory_order_relaxed);
  m_pSplitter->m_bRateChanged.store(dRate != 1.0 ? 1 : 0, std::memory_order_relaxed);
  return S_OK;
}

// Reading the rate hands it to the filter, whose sample assembly applies it
// from the next sample on.
STDMETHODIMP CPinSeeking::GetRate(double* pdRate) {
  if (!pdRate) return E_POINTER;
  const double dRate = m_dPinRate.load(std::memory_order_relaxed);
  *pdRate = dRate;
  m_pSplitter->m_dRate.store(dRate, std::memory_order_relaxed);
  return S_OK;
}

STDMETHODIMP CPinSeeking::GetPreroll(LONGLONG* pllPreroll) { FORWARD(GetPreroll(pllPreroll)); }
