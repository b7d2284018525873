// The graph's clock and state changes: pause, run (at once or once every
// filter has finished pausing), stop, and the state queries.
#include "platform/graph/filter_graph.h"

#include <algorithm>
#include <chrono>
#include <climits>

#include "platform/graph/system_clock.h"

// ---------------------------------------------------------------------------
// Clock

REFERENCE_TIME CFilterGraph::ClockTime() const {
  REFERENCE_TIME t = 0;
  if (m_pClock) m_pClock->GetTime(&t);
  return t;
}

HRESULT CFilterGraph::SetDefaultSyncSource() {
  std::lock_guard<std::recursive_mutex> lock(m_csGraph);
  if (m_state != State_Stopped) return VFW_E_NOT_STOPPED;
  IReferenceClock* pClock = nullptr;
  for (IBaseFilter* pFilter : SortedFilters()) {
    if (SUCCEEDED(pFilter->QueryInterface(IID_IReferenceClock, reinterpret_cast<void**>(&pClock))) && pClock)
      break;
    pClock = nullptr;
  }
  if (!pClock) {
    HRESULT hr = CSystemClock::Create(&pClock);
    if (FAILED(hr)) return hr;
  }
  HRESULT hr = SetSyncSource(pClock);
  pClock->Release();
  m_bClockSetByApp = false;
  return hr;
}

HRESULT CFilterGraph::SetSyncSource(IReferenceClock* pClock) {
  std::lock_guard<std::recursive_mutex> lock(m_csGraph);
  if (m_state != State_Stopped) return VFW_E_NOT_STOPPED;
  if (pClock) pClock->AddRef();
  if (m_pClock) m_pClock->Release();
  m_pClock = pClock;
  m_bClockSetByApp = true;
  HRESULT result = S_OK;
  for (const Entry& e : m_filters) {
    HRESULT hr = e.pFilter->SetSyncSource(pClock);
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  return result;
}

HRESULT CFilterGraph::GetSyncSource(IReferenceClock** pClock) {
  if (!pClock) return E_POINTER;
  std::lock_guard<std::recursive_mutex> lock(m_csGraph);
  *pClock = m_pClock;
  if (m_pClock) m_pClock->AddRef();
  return S_OK;
}

HRESULT CFilterGraph::ChooseClock() {
  // A clock chosen by the application, none included, stays.
  if (m_bClockSetByApp || m_pClock) return S_OK;
  return SetDefaultSyncSource();
}

// ---------------------------------------------------------------------------
// State

void CFilterGraph::ResetCompletion() {
  int renderers = CountRenderers();
  std::lock_guard<std::mutex> lock(m_csEvents);
  m_nRenderers = renderers;
  m_nCompletes = 0;
  m_lCompletion = 0;
}

HRESULT CFilterGraph::PauseFilters() {
  HRESULT result = S_OK;
  for (IBaseFilter* pFilter : SortedFilters()) {
    HRESULT hr = pFilter->Pause();
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    FILTER_STATE fs;
    hr = pFilter->GetState(0, &fs);
    if (hr == VFW_S_STATE_INTERMEDIATE && result == S_OK) result = S_FALSE;
  }
  return result;
}

HRESULT CFilterGraph::RunFilters(REFERENCE_TIME tStart) {
  HRESULT result = S_OK;
  for (IBaseFilter* pFilter : SortedFilters()) {
    HRESULT hr = pFilter->Run(tStart);
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  return result;
}

// In any order: the runner asks this every millisecond of a waiting run.
bool CFilterGraph::AllFiltersPaused() {
  for (const Entry& e : m_filters) {
    FILTER_STATE fs;
    if (e.pFilter->GetState(0, &fs) != S_OK) return false;
  }
  return true;
}

// From stopped or paused to running. The filters are paused first; a run
// without a start time of the caller's then waits until every filter has
// finished pausing, on the runner thread when that does not hold at once.
HRESULT CFilterGraph::StartRunning(const REFERENCE_TIME* ptStart) {
  if (m_state == State_Running) return S_OK;
  if (m_state == State_Stopped) {
    HRESULT hr = ChooseClock();
    if (FAILED(hr)) return hr;
    ResetCompletion();
    m_bRunSincePause = false;
    hr = PauseFilters();
    if (FAILED(hr)) {
      m_state = State_Paused;
      return hr;
    }
  }
  if (!ptStart && !AllFiltersPaused()) {
    m_state = State_Running;
    SchedulePendingRun();
    return S_FALSE;
  }
  return RunNow(ptStart);
}

// The start time is the caller's, or the clock's time plus the latency, less
// the stream time already played.
HRESULT CFilterGraph::RunNow(const REFERENCE_TIME* ptStart) {
  m_bRunWaiting = false;
  REFERENCE_TIME now = ClockTime();
  REFERENCE_TIME streamDone = m_bRunSincePause ? m_tStreamAtPause : 0;
  m_tStart = ptStart ? *ptStart : now + kStartLatency - streamDone;
  m_tPositionClock = m_tStart + streamDone;
  HRESULT hr = RunFilters(m_tStart);
  m_state = State_Running;
  return FAILED(hr) ? hr : S_OK;
}

void CFilterGraph::SchedulePendingRun() {
  m_bRunWaiting = true;
  {
    std::lock_guard<std::mutex> lock(m_csRunner);
    m_bRunnerKick = true;
    if (!m_runner.joinable()) m_runner = std::thread(&CFilterGraph::RunnerLoop, this);
  }
  m_runnerWake.notify_all();
}

bool CFilterGraph::CancelPendingRun() {
  const bool waiting = m_bRunWaiting;
  m_bRunWaiting = false;
  return waiting;
}

// Polls the filters of a waiting run every millisecond, under the graph's
// lock as every state change is, and runs the graph once all have finished
// pausing: a renderer that holds its first sample a moment after Run starts
// running a moment later, not a whole poll later.
void CFilterGraph::RunnerLoop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(m_csRunner);
      m_runnerWake.wait(lock, [&] { return m_bRunnerQuit || m_bRunnerKick; });
      if (m_bRunnerQuit) return;
    }
    bool waiting;
    {
      std::lock_guard<std::recursive_mutex> lock(m_csGraph);
      if (m_bRunWaiting && AllFiltersPaused()) RunNow(nullptr);
      waiting = m_bRunWaiting;
      if (!waiting) {
        std::lock_guard<std::mutex> runner(m_csRunner);
        m_bRunnerKick = false;
      }
    }
    if (waiting) {
      std::unique_lock<std::mutex> lock(m_csRunner);
      m_runnerWake.wait_for(lock, std::chrono::milliseconds(1), [&] { return m_bRunnerQuit; });
    }
  }
}

HRESULT CFilterGraph::Run() {
  std::lock_guard<std::recursive_mutex> lock(m_csGraph);
  OrderScope order(*this);
  return StartRunning(nullptr);
}

HRESULT CFilterGraph::Run(REFERENCE_TIME tStart) {
  std::lock_guard<std::recursive_mutex> lock(m_csGraph);
  OrderScope order(*this);
  return StartRunning(&tStart);
}

HRESULT CFilterGraph::Pause() {
  std::lock_guard<std::recursive_mutex> lock(m_csGraph);
  OrderScope order(*this);
  // A run still waiting for the filters leaves them paused as they were.
  if (CancelPendingRun()) m_state = State_Paused;
  if (m_state == State_Paused) return AllFiltersPaused() ? S_OK : S_FALSE;
  if (m_state == State_Stopped) {
    HRESULT hr = ChooseClock();
    if (FAILED(hr)) return hr;
    ResetCompletion();
    m_bRunSincePause = false;
  } else {
    m_rtPosition = CurrentPosition();
    m_tStreamAtPause = std::max<REFERENCE_TIME>(0, ClockTime() - m_tStart);
    m_bRunSincePause = true;
  }
  HRESULT hr = PauseFilters();
  m_state = State_Paused;
  return hr;
}

HRESULT CFilterGraph::Stop() {
  std::lock_guard<std::recursive_mutex> lock(m_csGraph);
  OrderScope order(*this);
  if (m_state == State_Stopped) return S_OK;
  REFERENCE_TIME position = CurrentPosition();
  HRESULT result = S_OK;
  if (CancelPendingRun()) m_state = State_Paused;
  if (m_state == State_Running) result = PauseFilters();
  if (result == S_FALSE) result = S_OK;
  for (IBaseFilter* pFilter : SortedFilters()) {
    HRESULT hr = pFilter->Stop();
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  m_state = State_Stopped;
  m_bRunSincePause = false;
  // Seek the stopped filters to where the graph stopped, so that the next run
  // goes on from there.
  m_rtPosition = position;
  LONGLONG current = position;
  SeekFilters(&current, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
  return result;
}

HRESULT CFilterGraph::StopWhenReady() {
  std::lock_guard<std::recursive_mutex> lock(m_csGraph);
  HRESULT hr = Pause();
  if (FAILED(hr)) return hr;
  OAFilterState fs;
  GetState(INFINITE, &fs);
  return Stop();
}

// The time-out is for the whole graph: each filter gets what is left of it.
HRESULT CFilterGraph::GetState(DWORD dwMilliSecsTimeout, FILTER_STATE* State) {
  if (!State) return E_POINTER;
  std::lock_guard<std::recursive_mutex> lock(m_csGraph);
  *State = m_state;
  HRESULT result = S_OK;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwMilliSecsTimeout);
  for (IBaseFilter* pFilter : SortedFilters()) {
    DWORD left = dwMilliSecsTimeout;
    if (dwMilliSecsTimeout != INFINITE) {
      const auto rest =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      left = static_cast<DWORD>(std::max<long long>(0, rest.count()));
    }
    FILTER_STATE fs;
    HRESULT hr = pFilter->GetState(left, &fs);
    if (FAILED(hr)) return hr;
    if (hr != S_OK && result == S_OK) result = hr;
  }
  return result;
}

HRESULT CFilterGraph::GetState(LONG msTimeout, OAFilterState* pfs) {
  if (!pfs) return E_POINTER;
  FILTER_STATE fs;
  HRESULT hr = GetState(static_cast<DWORD>(msTimeout), &fs);
  *pfs = fs;
  return hr;
}

HRESULT CFilterGraph::RenderFile(BSTR) { return E_NOTIMPL; }
HRESULT CFilterGraph::AddSourceFilter(BSTR, IDispatch** ppUnk) {
  if (ppUnk) *ppUnk = nullptr;
  return E_NOTIMPL;
}
HRESULT CFilterGraph::get_FilterCollection(IDispatch** ppUnk) {
  if (ppUnk) *ppUnk = nullptr;
  return E_NOTIMPL;
}
HRESULT CFilterGraph::get_RegFilterCollection(IDispatch** ppUnk) {
  if (ppUnk) *ppUnk = nullptr;
  return E_NOTIMPL;
}

HRESULT CFilterGraph::GetTypeInfoCount(UINT* pctinfo) {
  if (!pctinfo) return E_POINTER;
  *pctinfo = 0;
  return S_OK;
}
HRESULT CFilterGraph::GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) {
  if (ppTInfo) *ppTInfo = nullptr;
  return E_NOTIMPL;
}
HRESULT CFilterGraph::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) { return E_NOTIMPL; }
HRESULT CFilterGraph::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) {
  return E_NOTIMPL;
}
