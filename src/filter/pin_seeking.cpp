// The output pins' IMediaSeeking. Calls go on to the upstream pin through the
// base classes' seeking pass-through, which finds the pin connected to
// "Stream In" at every call. Positions, the stop position and the rate are
// the splitter's own: a seek moves the pull reader to the group that covers
// the time, and the rate reaches sample assembly through the filter.
#include <cmath>
#include <cstdint>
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

// The stop position set, or without one the end of the stream: its duration.
STDMETHODIMP CPinSeeking::GetStopPosition(LONGLONG* pStop) {
  if (!pStop) return E_POINTER;
  const REFERENCE_TIME rtStop = m_pSplitter->Demux().StopPosition();
  if (rtStop != CDemultiplexer::kNoStopPosition) {
    *pStop = rtStop;
    return S_OK;
  }
  if (m_pSeekPassThru) m_pSeekPassThru->GetDuration(pStop);
  return S_OK;
}

// The content time of the last sample this pin delivered, or the position
// played from when it has delivered none since.
STDMETHODIMP CPinSeeking::GetCurrentPosition(LONGLONG* pCurrent) {
  if (!pCurrent) return E_POINTER;
  *pCurrent = m_pSplitter->Demux().Position(m_nOutput);
  return S_OK;
}

STDMETHODIMP CPinSeeking::ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                            const GUID* pSourceFormat) {
  FORWARD(ConvertTimeFormat(pTarget, pTargetFormat, Source, pSourceFormat));
}

namespace {

// A position as SetPositions gives it: absolute, relative to the position in
// force, or (a stop position only) incremental, relative to the new current
// position.
// a + b, held to the range of a position rather than overflowing.
REFERENCE_TIME SaturatingAdd(REFERENCE_TIME a, REFERENCE_TIME b) {
  if (b > 0 && a > INT64_MAX - b) return INT64_MAX;
  if (b < 0 && a < INT64_MIN - b) return INT64_MIN;
  return a + b;
}

HRESULT ApplyPosition(REFERENCE_TIME* pValue, const LONGLONG* pGiven, DWORD dwFlags, REFERENCE_TIME rtBase) {
  switch (dwFlags & AM_SEEKING_PositioningBitsMask) {
    case AM_SEEKING_NoPositioning:
      return S_OK;
    case AM_SEEKING_AbsolutePositioning:
      *pValue = *pGiven;
      return S_OK;
    case AM_SEEKING_RelativePositioning:
      *pValue = SaturatingAdd(*pValue, *pGiven);
      return S_OK;
    default:  // incremental
      *pValue = SaturatingAdd(rtBase, *pGiven);
      return S_OK;
  }
}

}  // namespace

// SetPositions as IMediaSeeking documents it. A current position moves
// delivery: the pull reader restarts at the group that covers it, and the
// samples are stamped from it. A stop position ends delivery before the first
// sample at or past it. No-positioning leaves a position as it is; relative
// positions add to the one in force (the current position is the last sample
// delivered on this pin). The upstream is told with both flags 0, so that it
// moves nothing itself.
STDMETHODIMP CPinSeeking::SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop,
                                       DWORD dwStopFlags) {
  const DWORD dwCurrentMode = dwCurrentFlags & AM_SEEKING_PositioningBitsMask;
  const DWORD dwStopMode = dwStopFlags & AM_SEEKING_PositioningBitsMask;
  if ((dwCurrentMode != AM_SEEKING_NoPositioning && !pCurrent) ||
      (dwStopMode != AM_SEEKING_NoPositioning && !pStop))
    return E_POINTER;
  // Incremental is for the stop position only.
  if (dwCurrentMode == AM_SEEKING_IncrementalPositioning) return E_INVALIDARG;

  LONGLONG llDuration = 0;
  HRESULT hr = GetDuration(&llDuration);
  if (FAILED(hr)) return hr;

  REFERENCE_TIME rtCurrent = 0;
  GetCurrentPosition(&rtCurrent);
  hr = ApplyPosition(&rtCurrent, pCurrent, dwCurrentFlags, 0);
  if (FAILED(hr)) return hr;
  if (rtCurrent < 0) rtCurrent = 0;
  REFERENCE_TIME rtStop = 0;
  GetStopPosition(&rtStop);
  hr = ApplyPosition(&rtStop, pStop, dwStopFlags, rtCurrent);
  if (FAILED(hr)) return hr;

  // The stop first, so that a run restarted below already ends there.
  if (dwStopMode != AM_SEEKING_NoPositioning) {
    m_pSplitter->Demux().SetStopPosition(rtStop);
  }
  CSplitterInputPin* pInput = m_pSplitter->m_pInputPin;
  if (dwCurrentMode != AM_SEEKING_NoPositioning && pInput) pInput->SeekTo(rtCurrent);
  if (pCurrent && (dwCurrentFlags & AM_SEEKING_ReturnTime)) *pCurrent = rtCurrent;
  if (pStop && (dwStopFlags & AM_SEEKING_ReturnTime)) *pStop = rtStop;

  LONGLONG llCurrent = rtCurrent;
  return m_pSeekPassThru ? m_pSeekPassThru->SetPositions(&llCurrent, AM_SEEKING_NoPositioning, &llDuration,
                                                         AM_SEEKING_NoPositioning)
                         : E_FAIL;
}

STDMETHODIMP CPinSeeking::GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) {
  if (pCurrent) GetCurrentPosition(pCurrent);
  if (pStop) GetStopPosition(pStop);
  return S_OK;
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

// The rate applies to the samples assembled from here on, on both pins; the
// upstream's answer does not matter.
STDMETHODIMP CPinSeeking::SetRate(double dRate) {
  if (!m_pSeekPassThru) return E_FAIL;
  if (!(dRate >= kMinRate) || !std::isfinite(dRate)) return E_INVALIDARG;
  m_pSeekPassThru->SetRate(dRate);
  m_pSplitter->Demux().SetRate(dRate);
  return S_OK;
}

// The rate in effect, the same on both pins.
STDMETHODIMP CPinSeeking::GetRate(double* pdRate) {
  if (!pdRate) return E_POINTER;
  *pdRate = m_pSplitter->Demux().Rate();
  return S_OK;
}

STDMETHODIMP CPinSeeking::GetPreroll(LONGLONG* pllPreroll) { FORWARD(GetPreroll(pllPreroll)); }
