// A small filter graph manager for non-Windows builds, in place of the
// system's CLSID_FilterGraph. It holds filters, connects pins directly,
// changes state downstream first, counts end of stream over the renderers,
// queues events and seeks through the filters that answer IMediaSeeking.
//
// Behaviour a filter can observe follows the system's graph manager:
// - AddFilter calls JoinFilterGraph and holds one reference on the filter;
//   the filter gets a plain pointer to the graph and must not hold a reference.
// - ConnectDirect checks the pins' directions, that both filters are in the
//   graph and that no cycle forms, then calls IPin::Connect(out, in, mt).
// - Every state change visits the filters in connection order, downstream
//   first. Run from stopped picks a clock (the first filter offering
//   IReferenceClock, else the system clock), pauses every filter and waits
//   until each has finished pausing (GetState answers S_OK: a renderer that
//   holds its first sample finishes with that sample), then runs every
//   filter with a start time 200 ms ahead of the clock. When some filter has
//   not finished at once, IMediaControl::Run returns S_FALSE and the graph's
//   own thread polls the filters and runs them once all have finished; Stop,
//   Pause or a seek in the meantime calls that off. IMediaFilter::Run runs
//   every filter at once with the given start time. GetState waits up to its
//   time-out, in all, for every filter to finish its state change. Stop from
//   running pauses every filter, stops every filter, then seeks the seekable
//   filters to the position reached.
// - EC_COMPLETE from the filters is counted; once every renderer (a filter
//   whose IAMFilterMiscFlags says IS_RENDERER, or without that interface one
//   that answers IMediaSeeking and has no output pin) has reported it, the
//   graph queues a single EC_COMPLETE and WaitForCompletion returns.
// - Seeking goes to every filter whose IBaseFilter answers IMediaSeeking in
//   media time. SetPositions on a running graph pauses it, forwards with
//   AM_SEEKING_ReturnTime added, and runs it again; SetRate is forwarded as is.
//   GetDuration and GetStopPosition are the maximum over those filters.
//
// Threads: the application thread drives the graph; filters may call Notify
// from any thread, also while the application thread is inside a state change.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/baseclasses/comref.h"
#include "platform/dshow/dshow.h"

class CFilterGraph final : public IGraphBuilder,
                           public IMediaControl,
                           public IMediaEvent,
                           public IMediaSeeking,
                           public IMediaFilter,
                           public IMediaEventSink {
 public:
  // Creates a graph with one reference held by the caller, returned as the
  // interface asked for.
  static HRESULT Create(REFIID riid, void** ppv);

  CFilterGraph(const CFilterGraph&) = delete;
  CFilterGraph& operator=(const CFilterGraph&) = delete;

  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // IFilterGraph
  HRESULT AddFilter(IBaseFilter* pFilter, LPCWSTR pName) override;
  HRESULT RemoveFilter(IBaseFilter* pFilter) override;
  HRESULT EnumFilters(IEnumFilters** ppEnum) override;
  HRESULT FindFilterByName(LPCWSTR pName, IBaseFilter** ppFilter) override;
  HRESULT ConnectDirect(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) override;
  HRESULT Reconnect(IPin* ppin) override;
  HRESULT Disconnect(IPin* ppin) override;
  HRESULT SetDefaultSyncSource() override;

  // IGraphBuilder: no intelligent connection; Connect is ConnectDirect with
  // no media type.
  HRESULT Connect(IPin* ppinOut, IPin* ppinIn) override;
  HRESULT Render(IPin* ppinOut) override;
  HRESULT RenderFile(LPCWSTR lpcwstrFile, LPCWSTR lpcwstrPlayList) override;
  HRESULT AddSourceFilter(LPCWSTR lpcwstrFileName, LPCWSTR lpcwstrFilterName,
                          IBaseFilter** ppFilter) override;
  HRESULT SetLogFile(DWORD_PTR hFile) override;
  HRESULT Abort() override;
  HRESULT ShouldOperationContinue() override;

  // IDispatch (shared by IMediaControl and IMediaEvent): no type information.
  HRESULT GetTypeInfoCount(UINT* pctinfo) override;
  HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) override;
  HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                 VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override;

  // IMediaControl (Pause and Stop also serve IMediaFilter)
  HRESULT Run() override;
  HRESULT Pause() override;
  HRESULT Stop() override;
  HRESULT GetState(LONG msTimeout, OAFilterState* pfs) override;
  HRESULT RenderFile(BSTR strFilename) override;
  HRESULT AddSourceFilter(BSTR strFilename, IDispatch** ppUnk) override;
  HRESULT get_FilterCollection(IDispatch** ppUnk) override;
  HRESULT get_RegFilterCollection(IDispatch** ppUnk) override;
  HRESULT StopWhenReady() override;

  // IMediaEvent
  HRESULT GetEventHandle(OAEVENT* hEvent) override;
  HRESULT GetEvent(long* lEventCode, LONG_PTR* lParam1, LONG_PTR* lParam2, long msTimeout) override;
  HRESULT WaitForCompletion(long msTimeout, long* pEvCode) override;
  HRESULT CancelDefaultHandling(long lEvCode) override;
  HRESULT RestoreDefaultHandling(long lEvCode) override;
  HRESULT FreeEventParams(long lEvCode, LONG_PTR lParam1, LONG_PTR lParam2) override;

  // IMediaSeeking, in media time only.
  HRESULT GetCapabilities(DWORD* pCapabilities) override;
  HRESULT CheckCapabilities(DWORD* pCapabilities) override;
  HRESULT IsFormatSupported(const GUID* pFormat) override;
  HRESULT QueryPreferredFormat(GUID* pFormat) override;
  HRESULT GetTimeFormat(GUID* pFormat) override;
  HRESULT IsUsingTimeFormat(const GUID* pFormat) override;
  HRESULT SetTimeFormat(const GUID* pFormat) override;
  HRESULT GetDuration(LONGLONG* pDuration) override;
  HRESULT GetStopPosition(LONGLONG* pStop) override;
  HRESULT GetCurrentPosition(LONGLONG* pCurrent) override;
  HRESULT ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                            const GUID* pSourceFormat) override;
  HRESULT SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags) override;
  HRESULT GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) override;
  HRESULT GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) override;
  HRESULT SetRate(double dRate) override;
  HRESULT GetRate(double* pdRate) override;
  HRESULT GetPreroll(LONGLONG* pllPreroll) override;

  // IMediaFilter (IPersist, Run with a start time, clock)
  HRESULT GetClassID(CLSID* pClassID) override;
  HRESULT Run(REFERENCE_TIME tStart) override;
  HRESULT GetState(DWORD dwMilliSecsTimeout, FILTER_STATE* State) override;
  HRESULT SetSyncSource(IReferenceClock* pClock) override;
  HRESULT GetSyncSource(IReferenceClock** pClock) override;

  // IMediaEventSink, from any thread.
  HRESULT Notify(long EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) override;

  // The latency added to the clock's time for the start time of a run.
  static constexpr REFERENCE_TIME kStartLatency = 2000000;

 private:
  CFilterGraph();
  ~CFilterGraph();

  struct Entry {
    IBaseFilter* pFilter;  // one reference held
    std::wstring name;
  };
  struct Event {
    long code;
    LONG_PTR param1;
    LONG_PTR param2;
  };

  // All below run with m_csGraph held.
  bool Contains(IBaseFilter* pFilter) const;
  bool Reaches(IBaseFilter* pFrom, IBaseFilter* pTo) const;
  std::vector<IBaseFilter*> SortedFilters() const;  // downstream first, no references added
  // While one lives, SortedFilters gives the order it found on the way in:
  // a state change asks for the order several times over, and the filters
  // stay as they are while it holds the graph's lock. Adding, removing,
  // connecting or disconnecting through the graph ends that for the rest of
  // the scope.
  class OrderScope {
   public:
    explicit OrderScope(const CFilterGraph& graph);
    ~OrderScope();
    OrderScope(const OrderScope&) = delete;
    OrderScope& operator=(const OrderScope&) = delete;

   private:
    const CFilterGraph& m_graph;
    std::vector<IBaseFilter*> m_order;
    bool m_bOuter;  // the scope that found the order
  };
  // The filters that answer IMediaSeeking in media time, each held.
  std::vector<CComRef<IMediaSeeking>> SeekableFilters() const;
  // Calls fn(IMediaSeeking*) on every seekable filter, each call's HRESULT
  // combined: E_NOTIMPL from a filter is passed over, the first other
  // failure is the result, else S_OK; E_NOTIMPL when no filter took part.
  template <class Fn>
  HRESULT FanOutToSeekable(Fn fn) const;
  // The largest value that one of IMediaSeeking's getters gives over the
  // seekable filters; the first failure when none succeeds.
  HRESULT LargestOverSeekable(HRESULT (IMediaSeeking::*get)(LONGLONG*), LONGLONG* pValue) const;
  int CountRenderers() const;
  HRESULT ChooseClock();
  void ResetCompletion();
  HRESULT PauseFilters();
  HRESULT RunFilters(REFERENCE_TIME tStart);
  HRESULT StartRunning(const REFERENCE_TIME* ptStart);
  HRESULT RunNow(const REFERENCE_TIME* ptStart);
  bool AllFiltersPaused();  // GetState(0) of every filter answers S_OK
  // The run that waits for every filter to finish pausing, on m_runner.
  void SchedulePendingRun();
  bool CancelPendingRun();  // true when a run was waiting
  void RunnerLoop();
  HRESULT SeekFilters(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags);
  REFERENCE_TIME ClockTime() const;
  REFERENCE_TIME CurrentPosition();

  void QueueEvent(long code, LONG_PTR param1, LONG_PTR param2);  // m_csEvents held

  std::atomic<ULONG> m_cRef{1};

  mutable std::recursive_mutex m_csGraph;
  std::vector<Entry> m_filters;                                       // in the order added
  mutable const std::vector<IBaseFilter*>* m_pScopedOrder = nullptr;  // see OrderScope
  FILTER_STATE m_state = State_Stopped;
  IReferenceClock* m_pClock = nullptr;  // one reference held
  bool m_bClockSetByApp = false;
  REFERENCE_TIME m_tStart = 0;          // clock time of stream time 0 for this run
  REFERENCE_TIME m_tStreamAtPause = 0;  // stream time reached when a run was paused
  bool m_bRunSincePause = false;        // paused from running: resume keeps stream time
  // Position: m_rtPosition was reached at clock time m_tPositionClock while
  // running; while paused or stopped it is the position itself.
  REFERENCE_TIME m_rtPosition = 0;
  REFERENCE_TIME m_tPositionClock = 0;
  REFERENCE_TIME m_rtStop = 0;
  bool m_bStopSet = false;
  double m_dRate = 1.0;

  // A run waiting for the filters to finish pausing (m_state is already
  // State_Running). m_csRunner is taken after m_csGraph, never before; the
  // runner thread takes m_csGraph with m_csRunner released.
  bool m_bRunWaiting = false;  // m_csGraph
  std::mutex m_csRunner;
  std::condition_variable m_runnerWake;
  bool m_bRunnerKick = false;  // the runner has a waiting run to look at
  bool m_bRunnerQuit = false;
  std::thread m_runner;  // started with the first waiting run

  std::mutex m_csEvents;
  std::condition_variable m_evChanged;
  std::deque<Event> m_events;
  HANDLE m_hEventSignal = nullptr;  // set while m_events is not empty
  int m_nRenderers = 0;
  int m_nCompletes = 0;
  long m_lCompletion = 0;  // EC_COMPLETE, EC_ERRORABORT or EC_USERABORT once reached
};
