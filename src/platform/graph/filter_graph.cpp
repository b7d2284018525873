// The graph object: creation, identity and its COM interfaces. What it does
// is in graph_building.cpp (filters and connections), graph_state.cpp (clock
// and state changes), graph_events.cpp and graph_seeking.cpp.
#include "platform/graph/filter_graph.h"

#include <new>

// ---------------------------------------------------------------------------
// Creation and identity

CFilterGraph::CFilterGraph() { m_hEventSignal = CreateEventA(nullptr, TRUE, FALSE, nullptr); }

// Teardown runs in a fixed order: the filters are stopped, then the runner thread is joined, so
// nothing on that thread can still use the graph while RemoveFilter takes the filters out.
CFilterGraph::~CFilterGraph() {
  Stop();
  {
    // Setting the flag under the lock keeps a thread that is just going to sleep on m_runnerWake
    // from missing it. The lock must be released before the join, or a runner waiting for it could
    // never end.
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
  // The new object starts with one reference. On success the count goes 1, 2, 1 and the caller
  // owns the last one; on E_NOINTERFACE it goes 1, 0 and Release deletes the graph.
  HRESULT hr = pGraph->QueryInterface(riid, ppv);
  pGraph->Release();
  return hr;
}

HRESULT CFilterGraph::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  // COM identity needs the same IUnknown pointer on every query, so one of the several bases is
  // fixed for it.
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
