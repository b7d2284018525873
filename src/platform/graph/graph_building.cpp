// Building the graph: adding and removing filters, connecting their pins,
// and the orders in which the graph visits them.
#include "platform/graph/filter_graph.h"

#include <algorithm>
#include <atomic>
#include <new>

namespace {

// Calls fn(pin) for every pin of the filter, each with a reference held
// only for the call.
template <class Fn>
void ForEachPin(IBaseFilter* pFilter, Fn fn) {
  CComRef<IEnumPins> pEnum;
  if (FAILED(pFilter->EnumPins(pEnum.Out())) || !pEnum) return;
  IPin* pPin = nullptr;
  while (pEnum->Next(1, &pPin, nullptr) == S_OK && pPin) {
    CComRef<IPin> hold(pPin);
    // Cleared so that the loop condition can't mistake this pin for a new one if Next reports S_OK
    // without writing a pointer.
    pPin = nullptr;
    fn(hold.get());
  }
}

// The filter that a pin belongs to, no reference added (the graph holds one).
IBaseFilter* OwnerOf(IPin* pPin) {
  PIN_INFO info = {};
  if (FAILED(pPin->QueryPinInfo(&info))) return nullptr;
  // QueryPinInfo adds a reference to the filter, dropped here at once. The pointer is therefore
  // only borrowed: ConnectDirect and SortedFilters check it with Contains before they go on with
  // it.
  if (info.pFilter) info.pFilter->Release();
  return info.pFilter;
}

// The filters that the filter's output pins are connected to.
std::vector<IBaseFilter*> DownstreamOf(IBaseFilter* pFilter) {
  std::vector<IBaseFilter*> result;
  ForEachPin(pFilter, [&](IPin* pPin) {
    PIN_DIRECTION dir;
    if (FAILED(pPin->QueryDirection(&dir)) || dir != PINDIR_OUTPUT) return;
    CComRef<IPin> pPeer;
    if (FAILED(pPin->ConnectedTo(pPeer.Out())) || !pPeer) return;
    // Two output pins leading into the same filter list it twice. Reaches and SortedFilters drop
    // the repeat through their own lists of filters already met.
    if (IBaseFilter* pNext = OwnerOf(pPeer.get())) result.push_back(pNext);
  });
  return result;
}

// Unconnected output pins count too, so for CountRenderers a filter with a free output is still
// not an end point.
bool HasOutputPin(IBaseFilter* pFilter) {
  bool found = false;
  ForEachPin(pFilter, [&](IPin* pPin) {
    PIN_DIRECTION dir;
    if (SUCCEEDED(pPin->QueryDirection(&dir)) && dir == PINDIR_OUTPUT) found = true;
  });
  return found;
}

// An enumerator over a snapshot of the graph's filters.
class CEnumFilters final : public IEnumFilters {
 public:
  explicit CEnumFilters(std::vector<IBaseFilter*> filters, size_t pos = 0)
      : m_filters(std::move(filters)), m_pos(pos) {
    // A reference on each filter keeps the snapshot valid when filters leave the graph during the
    // enumeration. Clone comes through here as well, so a copy owns its own references and starts
    // at the same position.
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
    // With one filter asked for, the return code alone tells whether it was delivered; with more,
    // the caller needs the count to know which slots were filled.
    if (!ppFilter || (cFilters > 1 && !pcFetched)) return E_POINTER;
    ULONG n = 0;
    while (n < cFilters && m_pos < m_filters.size()) {
      ppFilter[n] = m_filters[m_pos++];
      ppFilter[n++]->AddRef();
    }
    if (pcFetched) *pcFetched = n;
    // With three filters and two asked for each time, the first call gives two and S_OK, the
    // second gives one and S_FALSE.
    return n == cFilters ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG cFilters) override {
    size_t left = m_filters.size() - m_pos;
    // The step is cut to what is left, so m_pos never passes the end and the subtraction above
    // can't wrap. From position 2 of 3, Skip(5) stops at 3 and returns S_FALSE.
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
// Filters and connections

bool CFilterGraph::Contains(IBaseFilter* pFilter) const {
  return std::any_of(m_filters.begin(), m_filters.end(),
                     [&](const Entry& e) { return e.pFilter == pFilter; });
}

HRESULT CFilterGraph::AddFilter(IBaseFilter* pFilter, LPCWSTR pName) {
  if (!pFilter) return E_POINTER;
  std::lock_guard<std::recursive_mutex> lock(m_csGraph);
  m_pScopedOrder = nullptr;  // the order may change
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
    // If "Audio" is taken, "Audio 0001" is tried, then "Audio 0002", and the result is
    // VFW_S_DUPLICATE_NAME, which is a success code. A null or empty name becomes "Filter 0001"
    // with S_OK.
    for (int i = 1; i < 10000; ++i) {
      wchar_t suffix[8];
      std::swprintf(suffix, 8, L" %04d", i);
      name = base + suffix;
      if (!taken(name)) break;
    }
  }
  // Tested after numbering, because the suffix adds five characters, and with >= because
  // MAX_FILTER_NAME includes the terminator. The filter has not joined yet, so nothing needs
  // undoing.
  if (name.size() >= MAX_FILTER_NAME) return E_INVALIDARG;

  // The filter is asked before the graph takes its reference or lists it, so a refusal leaves the
  // graph's list unchanged.
  HRESULT hr = pFilter->JoinFilterGraph(this, name.c_str());
  if (FAILED(hr)) return hr;
  pFilter->AddRef();
  // The most recently added filter comes first, as in the system's graph.
  m_filters.insert(m_filters.begin(), Entry{pFilter, name});
  // A filter that arrives when a clock is already in place is given it here.
  if (m_pClock) pFilter->SetSyncSource(m_pClock);
  return result;
}

HRESULT CFilterGraph::RemoveFilter(IBaseFilter* pFilter) {
  if (!pFilter) return E_POINTER;
  std::lock_guard<std::recursive_mutex> lock(m_csGraph);
  m_pScopedOrder = nullptr;  // the order may change
  auto it =
      std::find_if(m_filters.begin(), m_filters.end(), [&](const Entry& e) { return e.pFilter == pFilter; });
  if (it == m_filters.end()) return VFW_E_NOT_FOUND;
  // Only the departing filter is stopped; m_state and the other filters stay as they are.
  if (m_state != State_Stopped) pFilter->Stop();
  ForEachPin(pFilter, [](IPin* pPin) {
    CComRef<IPin> pPeer;
    if (SUCCEEDED(pPin->ConnectedTo(pPeer.Out())) && pPeer) {
      // IPin::Disconnect breaks only its own side, so both ends are called. pPeer keeps the other
      // pin alive until both calls are done.
      pPeer->Disconnect();
      pPin->Disconnect();
    }
  });
  m_filters.erase(it);
  // The null graph tells the filter to forget its plain pointer to the graph, which it must do
  // while the graph's reference still keeps it alive.
  pFilter->JoinFilterGraph(nullptr, nullptr);
  // A clock that the graph took from this filter goes with it.
  if (m_pClock && !m_bClockSetByApp) {
    CComRef<IReferenceClock> pOwn;
    if (SUCCEEDED(pFilter->QueryInterface(IID_IReferenceClock, pOwn.OutVoid())) && pOwn.get() == m_pClock) {
      // The remaining filters let go of the clock before the graph drops its own reference. A
      // clock set by the application never gets here, even if this filter provides it.
      for (const Entry& e : m_filters) e.pFilter->SetSyncSource(nullptr);
      m_pClock->Release();
      m_pClock = nullptr;
    }
  }
  // This may destroy the filter, so it comes after the last use of pFilter.
  pFilter->Release();
  return S_OK;
}

HRESULT CFilterGraph::EnumFilters(IEnumFilters** ppEnum) {
  if (!ppEnum) return E_POINTER;
  std::lock_guard<std::recursive_mutex> lock(m_csGraph);
  std::vector<IBaseFilter*> filters;
  // The pointers are copied in list order, newest first, and the enumerator adds its references
  // while the lock still keeps the filters in the graph.
  for (const Entry& e : m_filters) filters.push_back(e.pFilter);
  *ppEnum = new (std::nothrow) CEnumFilters(std::move(filters));
  return *ppEnum ? S_OK : E_OUTOFMEMORY;
}

HRESULT CFilterGraph::FindFilterByName(LPCWSTR pName, IBaseFilter** ppFilter) {
  if (!pName || !ppFilter) return E_POINTER;
  *ppFilter = nullptr;
  std::lock_guard<std::recursive_mutex> lock(m_csGraph);
  for (const Entry& e : m_filters) {
    // The match is exact, including case, and the caller gets a reference of its own.
    if (e.name == pName) {
      *ppFilter = e.pFilter;
      e.pFilter->AddRef();
      return S_OK;
    }
  }
  return VFW_E_NOT_FOUND;
}

// Walks downstream with a stack instead of recursion. The seen list makes a filter reached by two
// branches expand only once and ends the walk even on a loop. A filter reaches itself, as the
// start is compared first.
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
  m_pScopedOrder = nullptr;  // the order may change
  PIN_DIRECTION dirOut, dirIn;
  HRESULT hr = ppinOut->QueryDirection(&dirOut);
  if (FAILED(hr)) return hr;
  hr = ppinIn->QueryDirection(&dirIn);
  if (FAILED(hr)) return hr;
  if (dirOut != PINDIR_OUTPUT || dirIn != PINDIR_INPUT) return VFW_E_INVALID_DIRECTION;
  IBaseFilter* pUpstream = OwnerOf(ppinOut);
  IBaseFilter* pDownstream = OwnerOf(ppinIn);
  if (!pUpstream || !pDownstream || !Contains(pUpstream) || !Contains(pDownstream)) return VFW_E_NOT_IN_GRAPH;
  // The new link closes a loop if the downstream filter already leads to the upstream one. With A
  // feeding B and B feeding C, joining C to A is refused because A reaches C; joining a filter to
  // itself is refused too.
  if (Reaches(pDownstream, pUpstream)) return VFW_E_CIRCULAR_GRAPH;
  return ppinOut->Connect(ppinIn, pmt);
}

HRESULT CFilterGraph::Reconnect(IPin* ppin) {
  if (!ppin) return E_POINTER;
  std::lock_guard<std::recursive_mutex> lock(m_csGraph);
  m_pScopedOrder = nullptr;  // the order may change
  // Holding the peer here keeps it valid after the disconnects below, when the pins may drop their
  // references to each other.
  CComRef<IPin> pPeer;
  if (FAILED(ppin->ConnectedTo(pPeer.Out())) || !pPeer) return VFW_E_NOT_CONNECTED;
  PIN_DIRECTION dir;
  HRESULT hr = ppin->QueryDirection(&dir);
  if (FAILED(hr)) return hr;
  // Either end of the connection may be passed in; the roles are sorted out here because Connect
  // has to be called on the output pin.
  IPin* pOut = dir == PINDIR_OUTPUT ? ppin : pPeer.get();
  IPin* pIn = dir == PINDIR_OUTPUT ? pPeer.get() : ppin;
  pOut->Disconnect();
  pIn->Disconnect();
  // No media type is given, so the pins negotiate afresh. If they can't agree, both stay
  // disconnected and the caller gets the error.
  return pOut->Connect(pIn, nullptr);
}

HRESULT CFilterGraph::Disconnect(IPin* ppin) {
  if (!ppin) return E_POINTER;
  std::lock_guard<std::recursive_mutex> lock(m_csGraph);
  m_pScopedOrder = nullptr;  // the order may change
  // Only this pin is told; the caller has to disconnect the other end with a call of its own.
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
  if (m_pScopedOrder) return *m_pScopedOrder;
  // A filter enters order only after everything it feeds. For source S, decoder D and renderer R,
  // visiting S goes into D and then R, which gives R, D, S. The visiting list stops the recursion
  // if the pins form a loop.
  std::vector<IBaseFilter*> order, visiting;
  auto visit = [&](IBaseFilter* p, auto& self) -> void {
    if (std::find(order.begin(), order.end(), p) != order.end()) return;
    if (std::find(visiting.begin(), visiting.end(), p) != visiting.end()) return;
    visiting.push_back(p);
    for (IBaseFilter* pNext : DownstreamOf(p)) {
      // Neighbours outside the graph are not followed, so the result holds only filters that the
      // graph has a reference on.
      if (Contains(pNext)) self(pNext, self);
    }
    order.push_back(p);
  };
  // Oldest first, so that unconnected filters keep the order they were added in.
  for (auto it = m_filters.rbegin(); it != m_filters.rend(); ++it) visit(it->pFilter, visit);
  return order;
}

CFilterGraph::OrderScope::OrderScope(const CFilterGraph& graph)
    : m_graph(graph), m_bOuter(!graph.m_pScopedOrder) {
  // A nested scope leaves the outer order in place and, with m_bOuter false, doesn't clear it on
  // the way out.
  if (!m_bOuter) return;
  // The order must be found before the pointer is set, since SortedFilters would otherwise return
  // the still empty m_order. The pointer refers into this object, so the destructor has to clear
  // it.
  m_order = graph.SortedFilters();
  graph.m_pScopedOrder = &m_order;
}

CFilterGraph::OrderScope::~OrderScope() {
  if (m_bOuter) m_graph.m_pScopedOrder = nullptr;
}

int CFilterGraph::CountRenderers() const {
  int n = 0;
  for (const Entry& e : m_filters) {
    CComRef<IAMFilterMiscFlags> pFlags;
    if (SUCCEEDED(e.pFilter->QueryInterface(IID_IAMFilterMiscFlags, pFlags.OutVoid())) && pFlags) {
      if (pFlags->GetMiscFlags() & AM_FILTER_MISC_FLAGS_IS_RENDERER) ++n;
      // Once a filter offers IAMFilterMiscFlags, its answer is final: without the renderer flag it
      // isn't counted, whatever its pins or seeking look like.
      continue;
    }
    CComRef<IMediaSeeking> pSeeking;
    CComRef<IUnknown> pPosition;
    // IsFormatSupported is compared with S_OK because its "no" is S_FALSE, which SUCCEEDED would
    // accept. IMediaPosition is asked for only when media time seeking is not available.
    bool seeks = (SUCCEEDED(e.pFilter->QueryInterface(IID_IMediaSeeking, pSeeking.OutVoid())) &&
                  pSeeking->IsFormatSupported(&TIME_FORMAT_MEDIA_TIME) == S_OK) ||
                 SUCCEEDED(e.pFilter->QueryInterface(IID_IMediaPosition, pPosition.OutVoid()));
    // Filters in the middle of a chain often answer seeking calls by passing them upstream, so
    // having no output pin is what marks the end of a stream.
    if (seeks && !HasOutputPin(e.pFilter)) ++n;
  }
  return n;
}
