// Seeking and rate through the graph: every call goes out to the filters
// that answer IMediaSeeking in media time, and their answers are combined.
#include "platform/graph/filter_graph.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace {

// A null format counts as media time, the one format SetTimeFormat accepts.
bool IsMediaTime(const GUID* pFormat) { return !pFormat || *pFormat == TIME_FORMAT_MEDIA_TIME; }

// Applies positioning flags to a position, as the filters do.
void ApplyPosition(REFERENCE_TIME& position, const LONGLONG* pValue, DWORD dwFlags) {
  if (!pValue) return;
  switch (dwFlags & AM_SEEKING_PositioningBitsMask) {
    case AM_SEEKING_AbsolutePositioning:
      position = *pValue;
      break;
    // The value is an offset here: a position of 50,000,000 and a value of -10,000,000 give
    // 40,000,000. The sum is not clamped.
    case AM_SEEKING_RelativePositioning:
    case AM_SEEKING_IncrementalPositioning:
      position += *pValue;
      break;
    default:
      break;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Seeking

std::vector<CComRef<IMediaSeeking>> CFilterGraph::SeekableFilters() const {
  std::vector<CComRef<IMediaSeeking>> result;
  for (IBaseFilter* pFilter : SortedFilters()) {
    CComRef<IMediaSeeking> pSeeking;
    if (FAILED(pFilter->QueryInterface(IID_IMediaSeeking, pSeeking.OutVoid())) || !pSeeking) continue;
    // The test is for S_OK exactly, because S_FALSE, the answer for an unsupported format, is also
    // a success code.
    if (pSeeking->IsFormatSupported(&TIME_FORMAT_MEDIA_TIME) == S_OK) result.push_back(std::move(pSeeking));
  }
  return result;
}

template <class Fn>
HRESULT CFilterGraph::FanOutToSeekable(Fn fn) const {
  // Stays E_NOTIMPL when no filter is seekable or none implements the call. Otherwise the first
  // real failure wins, wherever it comes: S_OK, E_FAIL, S_OK gives E_FAIL. A failure does not end
  // the loop, so the remaining filters are still called.
  HRESULT result = E_NOTIMPL;
  bool any = false;
  for (const CComRef<IMediaSeeking>& pSeeking : SeekableFilters()) {
    const HRESULT hr = fn(pSeeking.get());
    if (hr == E_NOTIMPL) continue;
    if (FAILED(hr)) {
      if (!any || SUCCEEDED(result)) result = hr;
    } else if (!any) {
      result = S_OK;
    }
    any = true;
  }
  return result;
}

REFERENCE_TIME CFilterGraph::CurrentPosition() {
  // m_rtPosition is the position at clock time m_tPositionClock; a running graph adds the time
  // since then, scaled by the rate. From 20,000,000, with 5,000,000 elapsed at rate 2, the result
  // is 30,000,000. A run still waiting for its filters has no start time yet and adds nothing.
  REFERENCE_TIME position = m_rtPosition;
  if (m_state == State_Running && !m_bRunWaiting && m_pClock) {
    REFERENCE_TIME elapsed = ClockTime() - m_tPositionClock;
    // RunNow can place the start ahead of the clock; until then elapsed is negative and the
    // position holds still.
    if (elapsed > 0) position += static_cast<REFERENCE_TIME>(static_cast<double>(elapsed) * m_dRate);
  }
  bool complete;
  {
    // The lock ends with this block because GetStopPosition may call into the filters, and a
    // filter calling Notify needs the same mutex.
    std::lock_guard<std::mutex> lock(m_csEvents);
    complete = m_lCompletion == EC_COMPLETE;
  }
  // Past the stop (or the end, once every stream has finished) the position
  // stays at the stop.
  LONGLONG stop = 0;
  // When no stop is known the position is left uncapped.
  if (GetStopPosition(&stop) == S_OK) {
    if (complete || position > stop) position = stop;
  }
  return position;
}

// Calls SetPositions on every seekable filter, each with its own copy of the
// positions and with AM_SEEKING_ReturnTime added. E_NOTIMPL from a filter is
// passed over; the first other failure is the result.
HRESULT CFilterGraph::SeekFilters(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop,
                                  DWORD dwStopFlags) {
  DWORD currentFlags = dwCurrentFlags;
  DWORD stopFlags = dwStopFlags;
  if (currentFlags & AM_SEEKING_PositioningBitsMask) currentFlags |= AM_SEEKING_ReturnTime;
  if (stopFlags & AM_SEEKING_PositioningBitsMask) stopFlags |= AM_SEEKING_ReturnTime;
  return FanOutToSeekable([&](IMediaSeeking* pSeeking) {
    // Filters write their resulting position back. With a shared variable, a relative offset would
    // reach the second filter as the first one's absolute position.
    LONGLONG current = pCurrent ? *pCurrent : 0;
    LONGLONG stop = pStop ? *pStop : 0;
    return pSeeking->SetPositions(pCurrent ? &current : nullptr, currentFlags, pStop ? &stop : nullptr,
                                  stopFlags);
  });
}

HRESULT CFilterGraph::SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop,
                                   DWORD dwStopFlags) {
  std::lock_guard<std::recursive_mutex> lock(m_csGraph);
  OrderScope order(*this);
  const bool moves = pCurrent && (dwCurrentFlags & AM_SEEKING_PositioningBitsMask);
  const bool stops = pStop && (dwStopFlags & AM_SEEKING_PositioningBitsMask);
  const FILTER_STATE was = m_state;
  // Pausing also brings m_rtPosition up to the present, which a relative move below starts from.
  // It cancels a run still waiting, too, so the earlier state is kept in was for the restart.
  if (was == State_Running) Pause();
  // A new segment: the renderers will report completion again. Reset before
  // the filters flush, so that no report of the new segment is lost.
  if (moves) ResetCompletion();
  // A failure is only remembered: the steps below still run, so a graph that was running is
  // started again.
  HRESULT hr = SeekFilters(pCurrent, dwCurrentFlags, pStop, dwStopFlags);
  if (moves) {
    ApplyPosition(m_rtPosition, pCurrent, dwCurrentFlags);
    // Written only if the caller asked for it, as SeekFilters adds the flag to its own copies. It
    // must follow both SeekFilters and ApplyPosition, which read the caller's value as input.
    if (dwCurrentFlags & AM_SEEKING_ReturnTime) *pCurrent = m_rtPosition;
    // Stream time starts again at the new position.
    m_bRunSincePause = false;
    m_tStreamAtPause = 0;
  }
  if (stops) {
    // Without an explicit stop, a relative change counts from the duration: 600,000,000 with an
    // offset of -100,000,000 gives 500,000,000.
    if (!m_bStopSet) {
      LONGLONG duration = 0;
      if (SUCCEEDED(GetDuration(&duration))) m_rtStop = duration;
    }
    ApplyPosition(m_rtStop, pStop, dwStopFlags);
    // From here on GetStopPosition answers with m_rtStop instead of asking the filters.
    m_bStopSet = true;
    if (dwStopFlags & AM_SEEKING_ReturnTime) *pStop = m_rtStop;
  }
  // If the filters have not finished pausing after the seek, StartRunning leaves the run to the
  // runner thread.
  if (was == State_Running) StartRunning(nullptr);
  return hr;
}

HRESULT CFilterGraph::GetCapabilities(DWORD* pCapabilities) {
  if (!pCapabilities) return E_POINTER;
  std::lock_guard<std::recursive_mutex> lock(m_csGraph);
  const std::vector<CComRef<IMediaSeeking>> seekable = SeekableFilters();
  // Starts with all bits set so that the AND keeps just what every seekable filter offers: 0x7 and
  // 0x5 give 0x5. A filter that fails to answer counts as offering nothing.
  DWORD caps = seekable.empty() ? 0 : ~DWORD(0);
  for (const CComRef<IMediaSeeking>& pSeeking : seekable) {
    DWORD c = 0;
    if (FAILED(pSeeking->GetCapabilities(&c))) c = 0;
    caps &= c;
  }
  *pCapabilities = caps;
  return seekable.empty() ? E_NOTIMPL : S_OK;
}

HRESULT CFilterGraph::CheckCapabilities(DWORD* pCapabilities) {
  if (!pCapabilities) return E_POINTER;
  DWORD caps = 0;
  HRESULT hr = GetCapabilities(&caps);
  if (FAILED(hr)) return hr;
  // Read before the caller's variable is overwritten. Asking for 0x3 when 0x1 is available writes
  // 0x1 and returns S_FALSE; no match at all gives E_FAIL, while asking for 0 succeeds.
  DWORD wanted = *pCapabilities;
  *pCapabilities = wanted & caps;
  if (*pCapabilities == wanted) return S_OK;
  return *pCapabilities ? S_FALSE : E_FAIL;
}

HRESULT CFilterGraph::IsFormatSupported(const GUID* pFormat) {
  if (!pFormat) return E_POINTER;
  return *pFormat == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE;
}

HRESULT CFilterGraph::QueryPreferredFormat(GUID* pFormat) {
  if (!pFormat) return E_POINTER;
  *pFormat = TIME_FORMAT_MEDIA_TIME;
  return S_OK;
}

HRESULT CFilterGraph::GetTimeFormat(GUID* pFormat) { return QueryPreferredFormat(pFormat); }

HRESULT CFilterGraph::IsUsingTimeFormat(const GUID* pFormat) {
  if (!pFormat) return E_POINTER;
  return *pFormat == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE;
}

HRESULT CFilterGraph::SetTimeFormat(const GUID* pFormat) {
  if (!pFormat) return E_POINTER;
  return *pFormat == TIME_FORMAT_MEDIA_TIME ? S_OK : E_NOTIMPL;
}

// Calls the given getter on each seekable filter and keeps the largest answer, so the longest
// stream decides. One success hides the failures of other filters; if none succeeds, the first
// failure other than E_NOTIMPL is returned and pValue is left untouched.
HRESULT CFilterGraph::LargestOverSeekable(HRESULT (IMediaSeeking::*get)(LONGLONG*), LONGLONG* pValue) const {
  HRESULT result = E_NOTIMPL;
  bool found = false;
  LONGLONG largest = 0;
  for (const CComRef<IMediaSeeking>& pSeeking : SeekableFilters()) {
    LONGLONG v = 0;
    HRESULT hr = (pSeeking.get()->*get)(&v);
    if (SUCCEEDED(hr)) {
      // The first answer is taken as it is, so the initial zero never competes with real values.
      largest = found ? std::max(largest, v) : v;
      found = true;
    } else if (!found && result == E_NOTIMPL) {
      result = hr;
    }
  }
  if (!found) return result;
  *pValue = largest;
  return S_OK;
}

HRESULT CFilterGraph::GetDuration(LONGLONG* pDuration) {
  if (!pDuration) return E_POINTER;
  std::lock_guard<std::recursive_mutex> lock(m_csGraph);
  return LargestOverSeekable(&IMediaSeeking::GetDuration, pDuration);
}

HRESULT CFilterGraph::GetStopPosition(LONGLONG* pStop) {
  if (!pStop) return E_POINTER;
  std::lock_guard<std::recursive_mutex> lock(m_csGraph);
  if (m_bStopSet) {
    *pStop = m_rtStop;
    return S_OK;
  }
  return LargestOverSeekable(&IMediaSeeking::GetStopPosition, pStop);
}

HRESULT CFilterGraph::GetCurrentPosition(LONGLONG* pCurrent) {
  if (!pCurrent) return E_POINTER;
  std::lock_guard<std::recursive_mutex> lock(m_csGraph);
  *pCurrent = CurrentPosition();
  return S_OK;
}

HRESULT CFilterGraph::ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                        const GUID* pSourceFormat) {
  if (!pTarget) return E_POINTER;
  // Both sides are then media time, so the value is copied unchanged.
  if (!IsMediaTime(pTargetFormat) || !IsMediaTime(pSourceFormat)) return E_NOTIMPL;
  *pTarget = Source;
  return S_OK;
}

HRESULT CFilterGraph::GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) {
  // Held across both queries, so that the two values describe the same graph state; the mutex is
  // recursive, and GetStopPosition locks it again.
  std::lock_guard<std::recursive_mutex> lock(m_csGraph);
  HRESULT hr = S_OK;
  if (pCurrent) *pCurrent = CurrentPosition();
  if (pStop) hr = GetStopPosition(pStop);
  return hr;
}

HRESULT CFilterGraph::GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) {
  HRESULT hr = S_OK;
  // The range is taken to begin at zero and to end at the duration.
  if (pEarliest) *pEarliest = 0;
  if (pLatest) hr = GetDuration(pLatest);
  return hr;
}

HRESULT CFilterGraph::SetRate(double dRate) {
  if (dRate == 0.0) return E_INVALIDARG;
  std::lock_guard<std::recursive_mutex> lock(m_csGraph);
  const HRESULT result = FanOutToSeekable([&](IMediaSeeking* pSeeking) { return pSeeking->SetRate(dRate); });
  // Also leaves here with E_NOTIMPL when no filter takes a rate, keeping m_dRate as it was.
  if (FAILED(result)) return result;
  // The position so far was reached at the old rate.
  if (m_state == State_Running) {
    // Must come before m_dRate changes, since CurrentPosition applies one rate to the whole
    // elapsed time: 10 seconds played at rate 1 would otherwise turn into 20 on a switch to rate
    // 2.
    m_rtPosition = CurrentPosition();
    // A start still ahead of the clock is kept; moving it back to now would count time before
    // playback begins.
    m_tPositionClock = std::max(ClockTime(), m_tPositionClock);
  }
  m_dRate = dRate;
  return S_OK;
}

HRESULT CFilterGraph::GetRate(double* pdRate) {
  if (!pdRate) return E_POINTER;
  std::lock_guard<std::recursive_mutex> lock(m_csGraph);
  *pdRate = m_dRate;
  return S_OK;
}

HRESULT CFilterGraph::GetPreroll(LONGLONG* pllPreroll) {
  if (!pllPreroll) return E_POINTER;
  std::lock_guard<std::recursive_mutex> lock(m_csGraph);
  // Filters that fail to answer are passed over, and with no answer at all the preroll is zero and
  // the call still succeeds.
  LONGLONG longest = 0;
  for (const CComRef<IMediaSeeking>& pSeeking : SeekableFilters()) {
    LONGLONG p = 0;
    if (SUCCEEDED(pSeeking->GetPreroll(&p))) longest = std::max(longest, p);
  }
  *pllPreroll = longest;
  return S_OK;
}
