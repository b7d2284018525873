#include "platform/graph/filter_graph.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <new>

#include "platform/graph/system_clock.h"

namespace {

// Holds one reference and releases it at the end of the scope.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : m_p(p) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (m_p) m_p->Release();
  }
  T** operator&() { return &m_p; }
  T* operator->() const { return m_p; }
  T* get() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }

 private:
  T* m_p = nullptr;
};

// Calls fn(pin) for every pin of the filter, each with a reference held
// only for the call.
template <class Fn>
void ForEachPin(IBaseFilter* pFilter, Fn fn) {
  Ref<IEnumPins> pEnum;
  if (FAILED(pFilter->EnumPins(&pEnum)) || !pEnum) return;
  IPin* pPin = nullptr;
  while (pEnum->Next(1, &pPin, nullptr) == S_OK && pPin) {
    Ref<IPin> hold(pPin);
    pPin = nullptr;
    fn(hold.get());
  }
}

// The filter that a pin belongs to, no reference added (the graph holds one).
IBaseFilter* OwnerOf(IPin* pPin) {
  PIN_INFO info = {};
  if (FAILED(pPin->QueryPinInfo(&info))) return nullptr;
  if (info.pFilter) info.pFilter->Release();
  return info.pFilter;
}

// The filters that the filter's output pins are connected to.
std::vector<IBaseFilter*> DownstreamOf(IBaseFilter* pFilter) {
  std::vector<IBaseFilter*> result;
  ForEachPin(pFilter, [&](IPin* pPin) {
    PIN_DIRECTION dir;
    if (FAILED(pPin->QueryDirection(&dir)) || dir != PINDIR_OUTPUT) return;
    Ref<IPin> pPeer;
    if (FAILED(pPin->ConnectedTo(&pPeer)) || !pPeer) return;
    if (IBaseFilter* pNext = OwnerOf(pPeer.get())) result.push_back(pNext);
  });
  return result;
}

bool HasOutputPin(IBaseFilter* pFilter) {
  bool found = false;
  ForEachPin(pFilter, [&](IPin* pPin) {
    PIN_DIRECTION dir;
    if (SUCCEEDED(pPin->QueryDirection(&dir)) && dir == PINDIR_OUTPUT) found = true;
  });
  return found;
}

bool IsMediaTime(const GUID* pFormat) { return !pFormat || *pFormat == TIME_FORMAT_MEDIA_TIME; }

// Applies positioning flags to a position, as the filters do.
void ApplyPosition(REFERENCE_TIME& position, const LONGLONG* pValue, DWORD dwFlags) {
  if (!pValue) return;
  switch (dwFlags & AM_SEEKING_PositioningBitsMask) {
    case AM_SEEKING_AbsolutePositioning:
      position = *pValue;
      break;
    case AM_SEEKING_RelativePositioning:
    case AM_SEEKING_IncrementalPositioning:
      position += *pValue;
      break;
    default:
      break;
  }
}

// An enumerator over a snapshot of the graph's filters.
class CEnumFilters final : public IEnumFilters {
 public:
  explicit CEnumFilters(std::vector<IBaseFilter*> filters, size_t pos = 0)
      : m_filters(std::move(filters)), m_pos(pos) {
    for (IBaseFilter* p : m_filters) p->AddRef();
  }
  CEnumFilters(const CEnumFilters&) = delete;
  CEnumFilters& operator=(const CEnumFilters&) = delete;

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IEnumFilters) {
      *ppv = static_cast<IEnumFilters*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++m_cRef; }
  ULONG Release() override {
    ULONG n = --m_cRef;
    if (n == 0) delete this;
    return n;
  }
  HRESULT Next(ULONG cFilters, IBaseFilter** ppFilter, ULONG* pcFetched) override {
    if (!ppFilter || (cFilters > 1 && !pcFetched)) return E_POINTER;
    ULONG n = 0;
    while (n < cFilters && m_pos < m_filters.size()) {
      ppFilter[n] = m_filters[m_pos++];
      ppFilter[n++]->AddRef();
    }
    if (pcFetched) *pcFetched = n;
    return n == cFilters ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG cFilters) override {
    size_t left = m_filters.size() - m_pos;
    m_pos += std::min<size_t>(cFilters, left);
    return cFilters <= left ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    m_pos = 0;
    return S_OK;
  }
  HRESULT Clone(IEnumFilters** ppEnum) override {
    if (!ppEnum) return E_POINTER;
    *ppEnum = new (std::nothrow) CEnumFilters(m_filters, m_pos);
    return *ppEnum ? S_OK : E_OUTOFMEMORY;
  }

 private:
  ~CEnumFilters() {
    for (IBaseFilter* p : m_filters) p->Release();
  }
  std::atomic<ULONG> m_cRef{1};
  std::vector<IBaseFilter*> m_filters;
  size_t m_pos;
};

}  // namespace

// ---------------------------------------------------------------------------
// Creation and identity

CFilterGraph::CFilterGraph() { m_hEventSignal = CreateEventA(nullptr, TRUE, FALSE, nullptr); }

CFilterGraph::~CFilterGraph() {
  Stop();
  {
    std::lock_guard<std::mutex> lock(m_csRunner);
    m_bRunnerQuit = true;
  }
  m_runnerWake.notify_all();
  if (m_runner.joinable()) m_runner.join();
  while (!m_filters.empty()) RemoveFilter(m_filters.back().pFilter);
  if (m_pClock) m_pClock->Release();
  if (m_hEventSignal) CloseHandle(m_hEventSignal);
}

HRESULT CFilterGraph::Create(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  CFilterGraph* pGraph = new (std::nothrow) CFilterGraph;
  if (!pGraph) return E_OUTOFMEMORY;
  HRESULT hr = pGraph->QueryInterface(riid, ppv);
  pGraph->Release();
  return hr;
}

HRESULT CFilterGraph::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IFilterGraph || riid == IID_IGraphBuilder) {
    *ppv = static_cast<IGraphBuilder*>(this);
  } else if (riid == IID_IMediaControl || riid == IID_IDispatch) {
    *ppv = static_cast<IMediaControl*>(this);
  } else if (riid == IID_IMediaEvent) {
    *ppv = static_cast<IMediaEvent*>(this);
  } else if (riid == IID_IMediaSeeking) {
    *ppv = static_cast<IMediaSeeking*>(this);
  } else if (riid == IID_IMediaFilter || riid == IID_IPersist) {
    *ppv = static_cast<IMediaFilter*>(this);
  } else if (riid == IID_IMediaEventSink) {
    *ppv = static_cast<IMediaEventSink*>(this);
  } else {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG CFilterGraph::AddRef() { return ++m_cRef; }

ULONG CFilterGraph::Release() {
  ULONG n = --m_cRef;
  if (n == 0) delete this;
  return n;
}

HRESULT CFilterGraph::GetClassID(CLSID* pClassID) {
  if (!pClassID) return E_POINTER;
  *pClassID = CLSID_FilterGraph;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Filters and connections

bool CFilterGraph::Contains(IBaseFilter* pFilter) const {
  return std::any_of(m_filters.begin(), m_filters.end(),
                     [&](const Entry& e) { return e.pFilter == pFilter; });
}

HRESULT CFilterGraph::AddFilter(IBaseFilter* pFilter, LPCWSTR pName) {
  if (!pFilter) return E_POINTER;
  std::lock_guard<std::recursive_mutex> lock(m_csGraph);
  if (Contains(pFilter)) return E_INVALIDARG;

  auto taken = [&](const std::wstring& n) {
    return std::any_of(m_filters.begin(), m_filters.end(), [&](const Entry& e) { return e.name == n; });
  };
  HRESULT result = S_OK;
  std::wstring name = pName ? pName : L"";
  if (name.empty() || taken(name)) {
    // A missing or taken name gets a number appended, as the system's graph does.
    if (!name.empty()) result = VFW_S_DUPLICATE_NAME;
    std::wstring base = name.empty() ? std::wstring(L"Filter") : name;
    for (int i = 1; i < 10000; ++i) {
      wchar_t suffix[8];
      std::swprintf(suffix, 8, L" %04d", i);
      name = base + suffix;
      if (!taken(name)) break;
    }
  }
  if (name.size() >= MAX_FILTER_NAME) return E_INVALIDARG;

  HRESULT hr = pFilter->JoinFilterGraph(this, name.c_str());
  if (FAILED(hr)) return hr;
  pFilter->AddRef();
  // The most recently added filter comes first, as in the system's graph.
  m_filters.insert(m_filters.begin(), Entry{pFilter, name});
  if (m_pClock) pFilter->SetSyncSource(m_pClock);
  return result;
}

HRESULT CFilterGraph::RemoveFilter(IBaseFilter* pFilter) {
  if (!pFilter) return E_POINTER;
  std::lock_guard<std::recursive_mutex> lock(m_csGraph);
  auto it =
      std::find_if(m_filters.begin(), m_filters.end(), [&](const Entry& e) { return e.pFilter == pFilter; });
  if (it == m_filters.end()) return VFW_E_NOT_FOUND;
  if (m_state != State_Stopped) pFilter->Stop();
  ForEachPin(pFilter, [](IPin* pPin) {
    Ref<IPin> pPeer;
    if (SUCCEEDED(pPin->ConnectedTo(&pPeer)) && pPeer) {
      pPeer->Disconnect();
      pPin->Disconnect();
    }
  });
  m_filters.erase(it);
  pFilter->JoinFilterGraph(nullptr, nullptr);
  // A clock that the graph took from this filter goes with it.
  if (m_pClock && !m_bClockSetByApp) {
    Ref<IReferenceClock> pOwn;
    if (SUCCEEDED(pFilter->QueryInterface(IID_IReferenceClock, reinterpret_cast<void**>(&pOwn))) &&
        pOwn.get() == m_pClock) {
      for (const Entry& e : m_filters) e.pFilter->SetSyncSource(nullptr);
      m_pClock->Release();
      m_pClock = nullptr;
    }
  }
  pFilter->Release();
  return S_OK;
}

HRESULT CFilterGraph::EnumFilters(IEnumFilters** ppEnum) {
  if (!ppEnum) return E_POINTER;
  std::lock_guard<std::recursive_mutex> lock(m_csGraph);
  std::vector<IBaseFilter*> filters;
  for (const Entry& e : m_filters) filters.push_back(e.pFilter);
  *ppEnum = new (std::nothrow) CEnumFilters(std::move(filters));
  return *ppEnum ? S_OK : E_OUTOFMEMORY;
}

HRESULT CFilterGraph::FindFilterByName(LPCWSTR pName, IBaseFilter** ppFilter) {
  if (!pName || !ppFilter) return E_POINTER;
  *ppFilter = nullptr;
  std::lock_guard<std::recursive_mutex> lock(m_csGraph);
  for (const Entry& e : m_filters) {
    if (e.name == pName) {
      *ppFilter = e.pFilter;
      e.pFilter->AddRef();
      return S_OK;
    }
  }
  return VFW_E_NOT_FOUND;
}

bool CFilterGraph::Reaches(IBaseFilter* pFrom, IBaseFilter* pTo) const {
  std::vector<IBaseFilter*> pending{pFrom}, seen;
  while (!pending.empty()) {
    IBaseFilter* p = pending.back();
    pending.pop_back();
    if (p == pTo) return true;
    if (std::find(seen.begin(), seen.end(), p) != seen.end()) continue;
    seen.push_back(p);
    for (IBaseFilter* pNext : DownstreamOf(p)) pending.push_back(pNext);
  }
  return false;
}

HRESULT CFilterGraph::ConnectDirect(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) {
  if (!ppinOut || !ppinIn) return E_POINTER;
  std::lock_guard<std::recursive_mutex> lock(m_csGraph);
  PIN_DIRECTION dirOut, dirIn;
  HRESULT hr = ppinOut->QueryDirection(&dirOut);
  if (FAILED(hr)) return hr;
  hr = ppinIn->QueryDirection(&dirIn);
  if (FAILED(hr)) return hr;
  if (dirOut != PINDIR_OUTPUT || dirIn != PINDIR_INPUT) return VFW_E_INVALID_DIRECTION;
  IBaseFilter* pUpstream = OwnerOf(ppinOut);
  IBaseFilter* pDownstream = OwnerOf(ppinIn);
  if (!pUpstream || !pDownstream || !Contains(pUpstream) || !Contains(pDownstream)) return VFW_E_NOT_IN_GRAPH;
  if (Reaches(pDownstream, pUpstream)) return VFW_E_CIRCULAR_GRAPH;
  return ppinOut->Connect(ppinIn, pmt);
}

HRESULT CFilterGraph::Reconnect(IPin* ppin) {
  if (!ppin) return E_POINTER;
  std::lock_guard<std::recursive_mutex> lock(m_csGraph);
  Ref<IPin> pPeer;
  if (FAILED(ppin->ConnectedTo(&pPeer)) || !pPeer) return VFW_E_NOT_CONNECTED;
  PIN_DIRECTION dir;
  HRESULT hr = ppin->QueryDirection(&dir);
  if (FAILED(hr)) return hr;
  IPin* pOut = dir == PINDIR_OUTPUT ? ppin : pPeer.get();
  IPin* pIn = dir == PINDIR_OUTPUT ? pPeer.get() : ppin;
  pOut->Disconnect();
  pIn->Disconnect();
  return pOut->Connect(pIn, nullptr);
}

HRESULT CFilterGraph::Disconnect(IPin* ppin) {
  if (!ppin) return E_POINTER;
  return ppin->Disconnect();
}

HRESULT CFilterGraph::Connect(IPin* ppinOut, IPin* ppinIn) { return ConnectDirect(ppinOut, ppinIn, nullptr); }
HRESULT CFilterGraph::Render(IPin*) { return VFW_E_CANNOT_RENDER; }
HRESULT CFilterGraph::RenderFile(LPCWSTR, LPCWSTR) { return E_NOTIMPL; }
HRESULT CFilterGraph::AddSourceFilter(LPCWSTR, LPCWSTR, IBaseFilter** ppFilter) {
  if (ppFilter) *ppFilter = nullptr;
  return E_NOTIMPL;
}
HRESULT CFilterGraph::SetLogFile(DWORD_PTR) { return S_OK; }
HRESULT CFilterGraph::Abort() { return S_OK; }
HRESULT CFilterGraph::ShouldOperationContinue() { return S_OK; }

// The filters ordered so that every filter comes before the filters that
// feed it: renderers first, sources last.
std::vector<IBaseFilter*> CFilterGraph::SortedFilters() const {
  std::vector<IBaseFilter*> order, visiting;
  auto visit = [&](IBaseFilter* p, auto& self) -> void {
    if (std::find(order.begin(), order.end(), p) != order.end()) return;
    if (std::find(visiting.begin(), visiting.end(), p) != visiting.end()) return;
    visiting.push_back(p);
    for (IBaseFilter* pNext : DownstreamOf(p)) {
      if (Contains(pNext)) self(pNext, self);
    }
    order.push_back(p);
  };
  // Oldest first, so that unconnected filters keep the order they were added in.
  for (auto it = m_filters.rbegin(); it != m_filters.rend(); ++it) visit(it->pFilter, visit);
  return order;
}

std::vector<IMediaSeeking*> CFilterGraph::SeekableFilters() const {
  std::vector<IMediaSeeking*> result;
  for (IBaseFilter* pFilter : SortedFilters()) {
    IMediaSeeking* pSeeking = nullptr;
    if (FAILED(pFilter->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&pSeeking))) || !pSeeking)
      continue;
    if (pSeeking->IsFormatSupported(&TIME_FORMAT_MEDIA_TIME) == S_OK) {
      result.push_back(pSeeking);
    } else {
      pSeeking->Release();
    }
  }
  return result;
}

int CFilterGraph::CountRenderers() const {
  int n = 0;
  for (const Entry& e : m_filters) {
    Ref<IAMFilterMiscFlags> pFlags;
    if (SUCCEEDED(e.pFilter->QueryInterface(IID_IAMFilterMiscFlags, reinterpret_cast<void**>(&pFlags))) &&
        pFlags) {
      if (pFlags->GetMiscFlags() & AM_FILTER_MISC_FLAGS_IS_RENDERER) ++n;
      continue;
    }
    Ref<IMediaSeeking> pSeeking;
    Ref<IUnknown> pPosition;
    bool seeks =
        (SUCCEEDED(e.pFilter->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&pSeeking))) &&
         pSeeking->IsFormatSupported(&TIME_FORMAT_MEDIA_TIME) == S_OK) ||
        SUCCEEDED(e.pFilter->QueryInterface(IID_IMediaPosition, reinterpret_cast<void**>(&pPosition)));
    if (seeks && !HasOutputPin(e.pFilter)) ++n;
  }
  return n;
}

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

bool CFilterGraph::AllFiltersPaused() {
  for (IBaseFilter* pFilter : SortedFilters()) {
    FILTER_STATE fs;
    if (pFilter->GetState(0, &fs) != S_OK) return false;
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

// Polls the filters of a waiting run every few milliseconds and runs the
// graph once all have finished pausing.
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
      m_runnerWake.wait_for(lock, std::chrono::milliseconds(5), [&] { return m_bRunnerQuit; });
    }
  }
}

HRESULT CFilterGraph::Run() {
  std::lock_guard<std::recursive_mutex> lock(m_csGraph);
  return StartRunning(nullptr);
}

HRESULT CFilterGraph::Run(REFERENCE_TIME tStart) {
  std::lock_guard<std::recursive_mutex> lock(m_csGraph);
  return StartRunning(&tStart);
}

HRESULT CFilterGraph::Pause() {
  std::lock_guard<std::recursive_mutex> lock(m_csGraph);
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

// ---------------------------------------------------------------------------
// Events

void CFilterGraph::QueueEvent(long code, LONG_PTR param1, LONG_PTR param2) {
  m_events.push_back(Event{code, param1, param2});
  if (m_hEventSignal) SetEvent(m_hEventSignal);
  m_evChanged.notify_all();
}

HRESULT CFilterGraph::Notify(long EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) {
  std::lock_guard<std::mutex> lock(m_csEvents);
  switch (EventCode) {
    case EC_COMPLETE:
      // Counted: the application hears of completion once all renderers have
      // finished.
      if (++m_nCompletes >= m_nRenderers && m_lCompletion == 0) {
        m_lCompletion = EC_COMPLETE;
        QueueEvent(EC_COMPLETE, S_OK, 0);
      }
      break;
    case EC_ERRORABORT:
    case EC_USERABORT:
      if (m_lCompletion == 0) m_lCompletion = EventCode;
      QueueEvent(EventCode, EventParam1, EventParam2);
      break;
    default:
      QueueEvent(EventCode, EventParam1, EventParam2);
      break;
  }
  return S_OK;
}

HRESULT CFilterGraph::GetEventHandle(OAEVENT* hEvent) {
  if (!hEvent) return E_POINTER;
  *hEvent = reinterpret_cast<OAEVENT>(m_hEventSignal);
  return m_hEventSignal ? S_OK : E_FAIL;
}

namespace {
template <class Pred>
bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, long msTimeout, Pred pred) {
  if (msTimeout < 0 || static_cast<unsigned long>(msTimeout) == INFINITE) {
    cv.wait(lock, pred);
    return true;
  }
  return cv.wait_for(lock, std::chrono::milliseconds(msTimeout), pred);
}
}  // namespace

HRESULT CFilterGraph::GetEvent(long* lEventCode, LONG_PTR* lParam1, LONG_PTR* lParam2, long msTimeout) {
  if (!lEventCode || !lParam1 || !lParam2) return E_POINTER;
  std::unique_lock<std::mutex> lock(m_csEvents);
  if (!WaitFor(m_evChanged, lock, msTimeout, [&] { return !m_events.empty(); })) {
    *lEventCode = 0;
    *lParam1 = *lParam2 = 0;
    return E_ABORT;
  }
  const Event e = m_events.front();
  m_events.pop_front();
  if (m_events.empty() && m_hEventSignal) ResetEvent(m_hEventSignal);
  *lEventCode = e.code;
  *lParam1 = e.param1;
  *lParam2 = e.param2;
  return S_OK;
}

HRESULT CFilterGraph::WaitForCompletion(long msTimeout, long* pEvCode) {
  if (!pEvCode) return E_POINTER;
  *pEvCode = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(m_csGraph);
    if (m_state != State_Running) return VFW_E_WRONG_STATE;
  }
  std::unique_lock<std::mutex> lock(m_csEvents);
  if (!WaitFor(m_evChanged, lock, msTimeout, [&] { return m_lCompletion != 0; })) return E_ABORT;
  *pEvCode = m_lCompletion;
  return S_OK;
}

HRESULT CFilterGraph::CancelDefaultHandling(long) { return S_OK; }
HRESULT CFilterGraph::RestoreDefaultHandling(long) { return S_OK; }
HRESULT CFilterGraph::FreeEventParams(long, LONG_PTR, LONG_PTR) { return S_OK; }

// ---------------------------------------------------------------------------
// Seeking

REFERENCE_TIME CFilterGraph::CurrentPosition() {
  REFERENCE_TIME position = m_rtPosition;
  if (m_state == State_Running && !m_bRunWaiting && m_pClock) {
    REFERENCE_TIME elapsed = ClockTime() - m_tPositionClock;
    if (elapsed > 0) position += static_cast<REFERENCE_TIME>(static_cast<double>(elapsed) * m_dRate);
  }
  bool complete;
  {
    std::lock_guard<std::mutex> lock(m_csEvents);
    complete = m_lCompletion == EC_COMPLETE;
  }
  // Past the stop (or the end, once every stream has finished) the position
  // stays at the stop.
  LONGLONG stop = 0;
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
  HRESULT result = E_NOTIMPL;
  bool any = false;
  for (IMediaSeeking* pSeeking : SeekableFilters()) {
    LONGLONG current = pCurrent ? *pCurrent : 0;
    LONGLONG stop = pStop ? *pStop : 0;
    HRESULT hr = pSeeking->SetPositions(pCurrent ? &current : nullptr, currentFlags, pStop ? &stop : nullptr,
                                        stopFlags);
    pSeeking->Release();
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

HRESULT CFilterGraph::SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop,
                                   DWORD dwStopFlags) {
  std::lock_guard<std::recursive_mutex> lock(m_csGraph);
  const bool moves = pCurrent && (dwCurrentFlags & AM_SEEKING_PositioningBitsMask);
  const bool stops = pStop && (dwStopFlags & AM_SEEKING_PositioningBitsMask);
  const FILTER_STATE was = m_state;
  if (was == State_Running) Pause();
  // A new segment: the renderers will report completion again. Reset before
  // the filters flush, so that no report of the new segment is lost.
  if (moves) ResetCompletion();
  HRESULT hr = SeekFilters(pCurrent, dwCurrentFlags, pStop, dwStopFlags);
  if (moves) {
    ApplyPosition(m_rtPosition, pCurrent, dwCurrentFlags);
    if (dwCurrentFlags & AM_SEEKING_ReturnTime) *pCurrent = m_rtPosition;
    // Stream time starts again at the new position.
    m_bRunSincePause = false;
    m_tStreamAtPause = 0;
  }
  if (stops) {
    if (!m_bStopSet) {
      LONGLONG duration = 0;
      if (SUCCEEDED(GetDuration(&duration))) m_rtStop = duration;
    }
    ApplyPosition(m_rtStop, pStop, dwStopFlags);
    m_bStopSet = true;
    if (dwStopFlags & AM_SEEKING_ReturnTime) *pStop = m_rtStop;
  }
  if (was == State_Running) StartRunning(nullptr);
  return hr;
}

HRESULT CFilterGraph::GetCapabilities(DWORD* pCapabilities) {
  if (!pCapabilities) return E_POINTER;
  std::lock_guard<std::recursive_mutex> lock(m_csGraph);
  std::vector<IMediaSeeking*> seekable = SeekableFilters();
  DWORD caps = seekable.empty() ? 0 : ~DWORD(0);
  for (IMediaSeeking* pSeeking : seekable) {
    DWORD c = 0;
    if (FAILED(pSeeking->GetCapabilities(&c))) c = 0;
    caps &= c;
    pSeeking->Release();
  }
  *pCapabilities = caps;
  return seekable.empty() ? E_NOTIMPL : S_OK;
}

HRESULT CFilterGraph::CheckCapabilities(DWORD* pCapabilities) {
  if (!pCapabilities) return E_POINTER;
  DWORD caps = 0;
  HRESULT hr = GetCapabilities(&caps);
  if (FAILED(hr)) return hr;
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

HRESULT CFilterGraph::LargestOverSeekable(HRESULT (IMediaSeeking::*get)(LONGLONG*), LONGLONG* pValue) const {
  HRESULT result = E_NOTIMPL;
  bool found = false;
  LONGLONG largest = 0;
  for (IMediaSeeking* pSeeking : SeekableFilters()) {
    LONGLONG v = 0;
    HRESULT hr = (pSeeking->*get)(&v);
    pSeeking->Release();
    if (SUCCEEDED(hr)) {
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
  if (!IsMediaTime(pTargetFormat) || !IsMediaTime(pSourceFormat)) return E_NOTIMPL;
  *pTarget = Source;
  return S_OK;
}

HRESULT CFilterGraph::GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) {
  std::lock_guard<std::recursive_mutex> lock(m_csGraph);
  HRESULT hr = S_OK;
  if (pCurrent) *pCurrent = CurrentPosition();
  if (pStop) hr = GetStopPosition(pStop);
  return hr;
}

HRESULT CFilterGraph::GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) {
  HRESULT hr = S_OK;
  if (pEarliest) *pEarliest = 0;
  if (pLatest) hr = GetDuration(pLatest);
  return hr;
}

HRESULT CFilterGraph::SetRate(double dRate) {
  if (dRate == 0.0) return E_INVALIDARG;
  std::lock_guard<std::recursive_mutex> lock(m_csGraph);
  HRESULT result = E_NOTIMPL;
  bool any = false;
  for (IMediaSeeking* pSeeking : SeekableFilters()) {
    HRESULT hr = pSeeking->SetRate(dRate);
    pSeeking->Release();
    if (hr == E_NOTIMPL) continue;
    if (FAILED(hr)) {
      if (!any || SUCCEEDED(result)) result = hr;
    } else if (!any) {
      result = S_OK;
    }
    any = true;
  }
  if (FAILED(result)) return result;
  // The position so far was reached at the old rate.
  if (m_state == State_Running) {
    m_rtPosition = CurrentPosition();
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
  LONGLONG longest = 0;
  for (IMediaSeeking* pSeeking : SeekableFilters()) {
    LONGLONG p = 0;
    if (SUCCEEDED(pSeeking->GetPreroll(&p))) longest = std::max(longest, p);
    pSeeking->Release();
  }
  *pllPreroll = longest;
  return S_OK;
}
