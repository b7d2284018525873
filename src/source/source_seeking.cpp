// IMediaSeeking on the recording source's pin, in media time. The duration
// is the recording's video frame count times its frame duration, walked from
// the headers the first time anyone asks, so that opening and playing a
// recording reads it once. Positions and rate are recorded as given: the
// splitter downstream does the seeking.
#include "source/recording_data.h"
#include "source/recording_scan.h"
#include "source/recording_source.h"

namespace {

constexpr DWORD kCapabilities = AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanSeekForwards |
                                AM_SEEKING_CanSeekBackwards | AM_SEEKING_CanGetCurrentPos |
                                AM_SEEKING_CanGetStopPos | AM_SEEKING_CanGetDuration;

bool IsMediaTime(const GUID* pFormat) { return *pFormat == TIME_FORMAT_MEDIA_TIME; }

// Applies one position of SetPositions. bStop allows incremental positioning
// (relative to the new current position).
HRESULT ApplyPosition(REFERENCE_TIME* pValue, const LONGLONG* pGiven, DWORD dwFlags, REFERENCE_TIME rtCurrent,
                      bool bStop) {
  const DWORD dwMode = dwFlags & AM_SEEKING_PositioningBitsMask;
  if (dwMode == AM_SEEKING_NoPositioning) return S_OK;
  if (!pGiven) return E_POINTER;
  switch (dwMode) {
    case AM_SEEKING_AbsolutePositioning:
      *pValue = *pGiven;
      return S_OK;
    case AM_SEEKING_RelativePositioning:
      *pValue += *pGiven;
      return S_OK;
    default:  // AM_SEEKING_IncrementalPositioning
      if (!bStop) return E_INVALIDARG;
      *pValue = rtCurrent + *pGiven;
      return S_OK;
  }
}

}  // namespace

HRESULT CRecordingSourcePin::DurationLocked(REFERENCE_TIME* pDuration) {
  if (!m_pData) return E_UNEXPECTED;
  if (!m_bScanKnown) {
    bool bScanned = false;
    {
      // The stream read to its end on the way; otherwise walk it now, and
      // the streaming scan has nothing more to do. A finished scan stays,
      // with its damaged ranges.
      std::lock_guard<std::mutex> lock(m_mutexScanner);
      if (m_pScanner) {
        bScanned = m_pScanner->Result(&m_scan);
        if (!bScanned) m_pScanner->Abandon();
      }
    }
    if (!bScanned) {
      const HRESULT hr =
          ScanRecording(*m_pData, kHeaderSize, ReadLE16(m_Header + kStreamHeaderKindOffset), &m_scan);
      if (FAILED(hr)) return hr;
    }
    m_bScanKnown = true;
  }
  // An audio stream plays its audio blocks, whatever else its groups hold.
  const bool bAudio =
      ReadLE16(m_Header + kStreamHeaderKindOffset) == STREAM_AUDIO || m_scan.nVideoBlocks == 0;
  *pDuration = bAudio ? m_scan.nAudioBlocks * kAudioBlockDuration
                      : m_scan.nVideoBlocks * (UNITS / static_cast<LONGLONG>(m_nFrameRate));
  return S_OK;
}

STDMETHODIMP CRecordingSourcePin::GetCapabilities(DWORD* pCapabilities) {
  if (!pCapabilities) return E_POINTER;
  *pCapabilities = kCapabilities;
  return S_OK;
}

STDMETHODIMP CRecordingSourcePin::CheckCapabilities(DWORD* pCapabilities) {
  if (!pCapabilities) return E_POINTER;
  const DWORD dwAsked = *pCapabilities;
  *pCapabilities = dwAsked & kCapabilities;
  if (*pCapabilities == dwAsked) return S_OK;
  return *pCapabilities ? S_FALSE : E_FAIL;
}

STDMETHODIMP CRecordingSourcePin::IsFormatSupported(const GUID* pFormat) {
  if (!pFormat) return E_POINTER;
  return IsMediaTime(pFormat) ? S_OK : S_FALSE;
}

STDMETHODIMP CRecordingSourcePin::QueryPreferredFormat(GUID* pFormat) {
  if (!pFormat) return E_POINTER;
  *pFormat = TIME_FORMAT_MEDIA_TIME;
  return S_OK;
}

STDMETHODIMP CRecordingSourcePin::GetTimeFormat(GUID* pFormat) { return QueryPreferredFormat(pFormat); }

STDMETHODIMP CRecordingSourcePin::IsUsingTimeFormat(const GUID* pFormat) {
  return IsFormatSupported(pFormat);
}

STDMETHODIMP CRecordingSourcePin::SetTimeFormat(const GUID* pFormat) {
  if (!pFormat) return E_POINTER;
  return IsMediaTime(pFormat) ? S_OK : E_INVALIDARG;
}

STDMETHODIMP CRecordingSourcePin::GetDuration(LONGLONG* pDuration) {
  if (!pDuration) return E_POINTER;
  CAutoLock lock(&m_csSeeking);
  return DurationLocked(pDuration);
}

STDMETHODIMP CRecordingSourcePin::GetStopPosition(LONGLONG* pStop) {
  if (!pStop) return E_POINTER;
  CAutoLock lock(&m_csSeeking);
  if (m_bStopSet) {
    *pStop = m_rtStop;
    return S_OK;
  }
  return DurationLocked(pStop);
}

STDMETHODIMP CRecordingSourcePin::GetCurrentPosition(LONGLONG* pCurrent) {
  if (!pCurrent) return E_POINTER;
  CAutoLock lock(&m_csSeeking);
  *pCurrent = m_rtCurrent;
  return S_OK;
}

STDMETHODIMP CRecordingSourcePin::ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat,
                                                    LONGLONG Source, const GUID* pSourceFormat) {
  if (!pTarget) return E_POINTER;
  // A null format is the one in use: media time.
  if ((pTargetFormat && !IsMediaTime(pTargetFormat)) || (pSourceFormat && !IsMediaTime(pSourceFormat))) {
    return E_INVALIDARG;
  }
  *pTarget = Source;
  return S_OK;
}

STDMETHODIMP CRecordingSourcePin::SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop,
                                               DWORD dwStopFlags) {
  CAutoLock lock(&m_csSeeking);
  REFERENCE_TIME rtCurrent = m_rtCurrent;
  REFERENCE_TIME rtStop = m_rtStop;
  if (!m_bStopSet && (dwStopFlags & AM_SEEKING_PositioningBitsMask) == AM_SEEKING_RelativePositioning) {
    // Relative to the stop in effect: the end.
    HRESULT hr = DurationLocked(&rtStop);
    if (FAILED(hr)) return hr;
  }
  HRESULT hr = ApplyPosition(&rtCurrent, pCurrent, dwCurrentFlags, rtCurrent, false);
  if (FAILED(hr)) return hr;
  hr = ApplyPosition(&rtStop, pStop, dwStopFlags, rtCurrent, true);
  if (FAILED(hr)) return hr;

  m_rtCurrent = rtCurrent;
  if ((dwStopFlags & AM_SEEKING_PositioningBitsMask) != AM_SEEKING_NoPositioning) {
    m_rtStop = rtStop;
    m_bStopSet = true;
  }
  if (pCurrent && (dwCurrentFlags & AM_SEEKING_ReturnTime)) *pCurrent = m_rtCurrent;
  if (pStop && (dwStopFlags & AM_SEEKING_ReturnTime)) {
    if (m_bStopSet) {
      *pStop = m_rtStop;
    } else {
      hr = DurationLocked(pStop);
      if (FAILED(hr)) return hr;
    }
  }
  return S_OK;
}

STDMETHODIMP CRecordingSourcePin::GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) {
  if (pCurrent) {
    HRESULT hr = GetCurrentPosition(pCurrent);
    if (FAILED(hr)) return hr;
  }
  if (pStop) return GetStopPosition(pStop);
  return S_OK;
}

STDMETHODIMP CRecordingSourcePin::GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) {
  if (pEarliest) *pEarliest = 0;
  if (pLatest) {
    CAutoLock lock(&m_csSeeking);
    return DurationLocked(pLatest);
  }
  return S_OK;
}

STDMETHODIMP CRecordingSourcePin::SetRate(double dRate) {
  // Only forward play; a rate of 0 or below is no rate.
  if (!(dRate > 0.0)) return E_INVALIDARG;
  CAutoLock lock(&m_csSeeking);
  m_dRate = dRate;
  return S_OK;
}

STDMETHODIMP CRecordingSourcePin::GetRate(double* pdRate) {
  if (!pdRate) return E_POINTER;
  CAutoLock lock(&m_csSeeking);
  *pdRate = m_dRate;
  return S_OK;
}

STDMETHODIMP CRecordingSourcePin::GetPreroll(LONGLONG* pllPreroll) {
  if (!pllPreroll) return E_POINTER;
  *pllPreroll = 0;
  return S_OK;
}
