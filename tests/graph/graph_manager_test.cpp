// The host filter graph against small recording filters: the order of state
// changes, the start time of a run, connection checks, filter membership,
// completion counting and seeking, as the system's graph manager does them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "graph/test_filters.h"
#include "platform/graph/filter_graph.h"
#include "platform/graph/system_clock.h"

using namespace graphtest;

namespace {

// Each test works on one graph object through four interface pointers. The test filters live in
// m_filters with a reference of their own, so a test can still look at a filter after the graph
// has let it go.
class GraphManagerTest : public ::testing::Test {
 protected:
  // Create and the three QueryInterface calls each hand back a reference, so the graph is held
  // four times. A failed ASSERT leaves the later pointers null, which ReleaseGraph allows for.
  void SetUp() override {
    ASSERT_EQ(S_OK, CFilterGraph::Create(IID_IGraphBuilder, reinterpret_cast<void**>(&m_pGraph)));
    ASSERT_EQ(S_OK, m_pGraph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&m_pControl)));
    ASSERT_EQ(S_OK, m_pGraph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&m_pEvent)));
    ASSERT_EQ(S_OK, m_pGraph->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&m_pSeeking)));
  }
  void TearDown() override {
    // The graph goes first, while the fixture's references still keep the filters alive for
    // whatever the graph does to them as it is destroyed.
    ReleaseGraph();
    for (CTestFilter* p : m_filters) p->Release();
  }
  // Clearing the pointers lets a test call this in its middle and TearDown call it again. Only
  // after all four releases can the graph's last reference be gone.
  void ReleaseGraph() {
    if (m_pSeeking) m_pSeeking->Release();
    if (m_pEvent) m_pEvent->Release();
    if (m_pControl) m_pControl->Release();
    if (m_pGraph) m_pGraph->Release();
    m_pSeeking = nullptr;
    m_pEvent = nullptr;
    m_pControl = nullptr;
    m_pGraph = nullptr;
  }

  // The reference that comes with Create goes to m_filters and is released in TearDown, so the
  // returned pointer is borrowed and must not be released by the test.
  CTestFilter* Add(const std::string& name, const FilterOptions& options) {
    CTestFilter* p = CTestFilter::Create(name, &m_log, options);
    m_filters.push_back(p);
    // Widening character by character is right for plain ASCII names, which the tests use.
    std::wstring wname(name.begin(), name.end());
    // Exactly S_OK is expected. A name already taken gives VFW_S_DUPLICATE_NAME, so filters added
    // through this helper need different names within a test.
    EXPECT_EQ(S_OK, m_pGraph->AddFilter(p, wname.c_str()));
    return p;
  }
  // A failed ASSERT returns from this helper only; the test that called it carries on with the
  // pins unconnected.
  void Connect(IPin* pOut, IPin* pIn) { ASSERT_EQ(S_OK, m_pGraph->ConnectDirect(pOut, pIn, nullptr)); }

  // Reads the clock the graph uses at the moment, in units of 100 ns. Without a clock the result
  // is 0, so a test that wants real times must first pause or run the graph.
  REFERENCE_TIME ClockNow() {
    IMediaFilter* pFilter = nullptr;
    EXPECT_EQ(S_OK, m_pGraph->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&pFilter)));
    IReferenceClock* pClock = nullptr;
    pFilter->GetSyncSource(&pClock);
    pFilter->Release();
    REFERENCE_TIME t = 0;
    if (pClock) {
      pClock->GetTime(&t);
      pClock->Release();
    }
    return t;
  }

  // One log is shared by the filters of a test, which is what makes the order of calls between
  // different filters visible.
  CallLog m_log;
  std::vector<CTestFilter*> m_filters;
  IGraphBuilder* m_pGraph = nullptr;
  IMediaControl* m_pControl = nullptr;
  IMediaEvent* m_pEvent = nullptr;
  IMediaSeeking* m_pSeeking = nullptr;
};

// A call that is absent gives calls.size(), so a result below the size means it was found, and a
// missing call counts as later than any that is present.
size_t IndexOf(const std::vector<std::string>& calls, const std::string& call) {
  return static_cast<size_t>(std::find(calls.begin(), calls.end(), call) - calls.begin());
}

// Checks that calls are the given phases one after the other, every filter
// once per phase, and that within each phase a filter comes before the
// filters upstream of it (pairs of downstream, upstream).
void ExpectPhases(const std::vector<std::string>& calls, const std::vector<std::string>& phases,
                  const std::vector<std::string>& filters,
                  const std::vector<std::pair<std::string, std::string>>& downstreamFirst) {
  // The total must be right before the slices below are taken, or they would run past the end. Two
  // phases of four filters make eight calls: phase 0 is calls 0 to 3, phase 1 is calls 4 to 7.
  ASSERT_EQ(phases.size() * filters.size(), calls.size()) << ::testing::PrintToString(calls);
  for (size_t k = 0; k < phases.size(); ++k) {
    std::vector<std::string> phase(calls.begin() + static_cast<long>(k * filters.size()),
                                   calls.begin() + static_cast<long>((k + 1) * filters.size()));
    // The slice has exactly as many entries as there are filters, so once each name is found in it
    // there is no room for a second call or a foreign one.
    for (const std::string& f : filters)
      EXPECT_LT(IndexOf(phase, f + phases[k]), phase.size()) << f + phases[k];
    for (const auto& [down, up] : downstreamFirst)
      EXPECT_LT(IndexOf(phase, down + phases[k]), IndexOf(phase, up + phases[k]))
          << down << " before " << up << " in " << ::testing::PrintToString(phase);
  }
}

TEST_F(GraphManagerTest, StateChangesVisitDownstreamFiltersFirst) {
  // Added in an order unrelated to the connections.
  CTestFilter* a = Add("a", {1, 0, true});
  // The first two options are the numbers of input and output pins. With one input and two outputs
  // this filter makes the graph fork, so the order cannot be a plain chain.
  CTestFilter* split = Add("split", {1, 2});
  CTestFilter* src = Add("src", {0, 1});
  CTestFilter* b = Add("b", {1, 0, true});
  Connect(src->Output(0), split->Input(0));
  Connect(split->Output(0), a->Input(0));
  Connect(split->Output(1), b->Input(0));
  // Throws away what adding and connecting may have logged, since ExpectPhases counts from the
  // first entry.
  m_log.Take();
  const std::vector<std::string> filters{"a", "b", "split", "src"};
  // There is no pair for a and b: neither is upstream of the other, so either may be called first.
  const std::vector<std::pair<std::string, std::string>> order{
      {"a", "split"}, {"b", "split"}, {"split", "src"}};

  ASSERT_EQ(S_OK, m_pControl->Run());
  // Running a stopped graph passes through the paused state: all four filters are paused before
  // the first one runs, eight calls in all.
  ExpectPhases(m_log.Take(), {".Pause", ".Run"}, filters, order);
  ASSERT_EQ(S_OK, m_pControl->Pause());
  ExpectPhases(m_log.Take(), {".Pause"}, filters, order);
  ASSERT_EQ(S_OK, m_pControl->Run());
  // From the paused state there is no second Pause, so four calls are enough.
  ExpectPhases(m_log.Take(), {".Run"}, filters, order);
  ASSERT_EQ(S_OK, m_pControl->Stop());
  // Stopping a running graph also goes by way of Pause, filter by filter, before any filter is
  // stopped.
  ExpectPhases(m_log.Take(), {".Pause", ".Stop"}, filters, order);
  // A stopped graph does nothing on Stop.
  ASSERT_EQ(S_OK, m_pControl->Stop());
  EXPECT_TRUE(m_log.Take().empty());
}

TEST_F(GraphManagerTest, RunStartsEveryFilterAheadOfTheGraphClock) {
  CTestFilter* src = Add("src", {0, 1});
  CTestFilter* sink = Add("sink", {1, 0, true});
  Connect(src->Output(0), sink->Input(0));

  ASSERT_EQ(S_OK, m_pControl->Pause());  // picks the clock
  // The start time is read from a moving clock inside Run, so it cannot be compared exactly. The
  // readings before and after Run enclose it: it must lie between before and after, each plus the
  // latency.
  const REFERENCE_TIME before = ClockNow();
  ASSERT_EQ(S_OK, m_pControl->Run());
  const REFERENCE_TIME after = ClockNow();
  // Checked before the comparison below, because two filters without a clock would also compare
  // equal.
  ASSERT_NE(nullptr, src->Clock());
  EXPECT_EQ(src->Clock(), sink->Clock());
  // An ASSERT, since the lines below read element 0, which does not exist if Run never reached the
  // filter.
  ASSERT_EQ(1u, src->m_runStarts.size());
  ASSERT_EQ(1u, sink->m_runStarts.size());
  EXPECT_EQ(src->m_runStarts[0], sink->m_runStarts[0]);
  EXPECT_GE(src->m_runStarts[0], before + CFilterGraph::kStartLatency);
  EXPECT_LE(src->m_runStarts[0], after + CFilterGraph::kStartLatency);

  // Paused and run again, the stream time goes on from where it was: the
  // start moves later by at least the time spent paused.
  ASSERT_EQ(S_OK, m_pControl->Pause());
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_EQ(S_OK, m_pControl->Run());
  ASSERT_EQ(2u, sink->m_runStarts.size());
  // 30 ms are 300,000 units of 100 ns. Only the lower bound is checked, because a sleep may last
  // longer than asked.
  EXPECT_GE(sink->m_runStarts[1] - sink->m_runStarts[0], 300000);
}

TEST_F(GraphManagerTest, ApplicationClockOrNoClockIsKept) {
  CTestFilter* sink = Add("sink", {1, 0, true});
  IMediaFilter* pMediaFilter = nullptr;
  ASSERT_EQ(S_OK, m_pGraph->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&pMediaFilter)));
  // Setting no clock is a choice the graph has to remember: Run must not pick one by itself, as it
  // does when nothing was set.
  ASSERT_EQ(S_OK, pMediaFilter->SetSyncSource(nullptr));
  ASSERT_EQ(S_OK, m_pControl->Run());
  EXPECT_EQ(nullptr, sink->Clock());
  // Without a clock the start time is 0 plus the latency.
  ASSERT_EQ(1u, sink->m_runStarts.size());
  // With no moving clock the start time can be compared exactly.
  EXPECT_EQ(CFilterGraph::kStartLatency, sink->m_runStarts[0]);
  // The clock cannot be changed while the graph runs, not even to the value it already has.
  EXPECT_EQ(VFW_E_NOT_STOPPED, pMediaFilter->SetSyncSource(nullptr));
  pMediaFilter->Release();
}

TEST_F(GraphManagerTest, StopSeeksTheSeekableFiltersOnce) {
  CTestFilter* src = Add("src", {0, 1});
  // The fourth option makes the filter answer seeking calls. The source lacks it, so the sink
  // alone should receive the seek.
  CTestFilter* sink = Add("sink", {1, 0, true, true});
  // 100,000,000 units of 100 ns, which is 10 seconds.
  sink->m_duration = 100000000;
  Connect(src->Output(0), sink->Input(0));
  ASSERT_EQ(S_OK, m_pControl->Run());
  ASSERT_EQ(S_OK, m_pControl->Stop());
  ASSERT_EQ(1u, sink->m_setPositions.size());
  const SetPositionsCall& call = sink->m_setPositions[0];
  EXPECT_TRUE(call.hasCurrent);
  EXPECT_EQ(DWORD(AM_SEEKING_AbsolutePositioning | AM_SEEKING_ReturnTime), call.currentFlags);
  // Only the positioning bits are compared, so other flags in the stop word would not fail the
  // test.
  EXPECT_EQ(DWORD(AM_SEEKING_NoPositioning), call.stopFlags & AM_SEEKING_PositioningBitsMask);
  // How far the run got depends on timing, so the position is only required to lie within the
  // stream.
  EXPECT_GE(call.current, 0);
  EXPECT_LE(call.current, sink->m_duration);
  // The seek comes after every filter has stopped.
  std::vector<std::string> calls = m_log.Take();
  EXPECT_EQ("sink.SetPositions", calls.back());
  // A missing src.Stop would give calls.size() and fail too, so this shows both that the source
  // was stopped and that it happened before the last call.
  EXPECT_LT(IndexOf(calls, "src.Stop"), calls.size() - 1);
  ASSERT_EQ(S_OK, m_pControl->Stop());
  // The second Stop finds the graph already stopped and must not seek again.
  EXPECT_EQ(1u, sink->m_setPositions.size());
}

TEST_F(GraphManagerTest, ConnectDirectRefusesBadConnectionsAndHoldsNothing) {
  CTestFilter* a = Add("a", {1, 1});
  CTestFilter* b = Add("b", {1, 1});
  // Created but not added to the graph, which the third case needs. It goes into m_filters by hand
  // so that TearDown releases it.
  CTestFilter* outsider = CTestFilter::Create("outsider", &m_log, {1, 1});
  m_filters.push_back(outsider);
  // The one good connection. It puts b downstream of a, which is what turns b's output to a's
  // input into a circle.
  Connect(a->Output(0), b->Input(0));

  struct Case {
    const char* what;
    IPin* out;
    IPin* in;
    HRESULT expected;
  } cases[] = {
      {"input as output", b->Input(0), a->Output(0), VFW_E_INVALID_DIRECTION},
      {"two outputs", b->Output(0), a->Output(0), VFW_E_INVALID_DIRECTION},
      {"filter not in the graph", outsider->Output(0), a->Input(0), VFW_E_NOT_IN_GRAPH},
      {"back to an upstream filter", b->Output(0), a->Input(0), VFW_E_CIRCULAR_GRAPH},
      {"to itself", a->Output(0), a->Input(0), VFW_E_CIRCULAR_GRAPH},
  };
  // Some cases use pins that are already joined, such as b's input with a's output. The expected
  // codes show that direction and circles are reported rather than the existing connection.
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, m_pGraph->ConnectDirect(c.out, c.in, nullptr)) << c.what;
  }
  // These pins took part in refused calls or belong to the outsider, and must still be free. The
  // output of a and the input of b are left out because they are connected to each other.
  for (IPin* pin :
       std::initializer_list<IPin*>{a->Input(0), b->Output(0), outsider->Input(0), outsider->Output(0)}) {
    IPin* peer = nullptr;
    EXPECT_EQ(VFW_E_NOT_CONNECTED, pin->ConnectedTo(&peer));
    EXPECT_EQ(nullptr, peer);
  }
  EXPECT_EQ(E_POINTER, m_pGraph->ConnectDirect(nullptr, a->Input(0), nullptr));
}

TEST_F(GraphManagerTest, FiltersJoinWithTheirNamesAndTheGraphHoldsOneReference) {
  CTestFilter* first = Add("same", {0, 1});
  ASSERT_EQ(2u, RefCount(first));  // ours and the graph's
  EXPECT_EQ(L"same", first->m_joinedAs);
  EXPECT_EQ(static_cast<IFilterGraph*>(m_pGraph), first->Graph());

  // Made without Add, which would fail on the success code for a duplicate name.
  CTestFilter* second = CTestFilter::Create("second", &m_log, {1, 0});
  m_filters.push_back(second);
  // A duplicate name is no failure: the filter is in the graph, but under another name that the
  // graph made up.
  EXPECT_EQ(VFW_S_DUPLICATE_NAME, m_pGraph->AddFilter(second, L"same"));
  EXPECT_NE(L"same", second->m_joinedAs);
  // The same filter cannot join twice, whatever name is given.
  EXPECT_EQ(E_INVALIDARG, m_pGraph->AddFilter(second, L"again"));

  IBaseFilter* found = nullptr;
  ASSERT_EQ(S_OK, m_pGraph->FindFilterByName(second->m_joinedAs.c_str(), &found));
  EXPECT_EQ(static_cast<IBaseFilter*>(second), found);
  // FindFilterByName returned a reference of its own; keeping it would spoil the counts checked
  // further down.
  found->Release();

  IEnumFilters* pEnum = nullptr;
  ASSERT_EQ(S_OK, m_pGraph->EnumFilters(&pEnum));
  std::vector<IBaseFilter*> listed;
  IBaseFilter* f = nullptr;
  while (pEnum->Next(1, &f, nullptr) == S_OK) {
    // The reference from the enumerator is dropped at once. The pointers are only counted
    // afterwards.
    listed.push_back(f);
    f->Release();
  }
  pEnum->Release();
  // The refused second attempt to add the filter must not have left an entry.
  EXPECT_EQ(2u, listed.size());

  // Removing a filter disconnects its pins on both sides and lets it go.
  Connect(first->Output(0), second->Input(0));
  ASSERT_EQ(S_OK, m_pGraph->RemoveFilter(second));
  EXPECT_EQ(L"", second->m_joinedAs);
  // The one reference left is the fixture's, so neither the graph nor the former connection still
  // holds the filter.
  EXPECT_EQ(1u, RefCount(second));
  IPin* peer = nullptr;
  EXPECT_EQ(VFW_E_NOT_CONNECTED, first->Output(0)->ConnectedTo(&peer));
  EXPECT_EQ(VFW_E_NOT_FOUND, m_pGraph->RemoveFilter(second));

  // The last reference to the graph lets the others go.
  ReleaseGraph();
  EXPECT_EQ(1u, RefCount(first));
  // The filter outlives the graph here, so a pointer to it left behind would dangle.
  EXPECT_EQ(nullptr, first->Graph());
}

TEST_F(GraphManagerTest, CompletionWaitsForEveryRenderer) {
  CTestFilter* src = Add("src", {0, 1});
  CTestFilter* flagged1 = Add("flagged1", {1, 0, true});
  CTestFilter* flagged2 = Add("flagged2", {1, 0, true});
  // No IAMFilterMiscFlags, but seeks and has no output: also a renderer.
  CTestFilter* seeker = Add("seeker", {1, 0, false, true});
  // Three filters count as renderers, and two of them stay unconnected, so a missing connection
  // does not excuse a filter from completing. The source has an output and is not waited for.
  Connect(src->Output(0), flagged1->Input(0));
  long code = -1;
  // A stopped graph has nothing to complete, and says so rather than timing out.
  EXPECT_EQ(VFW_E_WRONG_STATE, m_pEvent->WaitForCompletion(0, &code));

  ASSERT_EQ(S_OK, m_pControl->Run());
  flagged1->NotifyEvent(EC_COMPLETE, S_OK, 0);
  // A timeout of 0 only polls, and E_ABORT means not complete yet: one of three renderers has
  // reported.
  EXPECT_EQ(E_ABORT, m_pEvent->WaitForCompletion(0, &code));
  flagged2->NotifyEvent(EC_COMPLETE, S_OK, 0);
  EXPECT_EQ(E_ABORT, m_pEvent->WaitForCompletion(10, &code));
  // The last one comes from another thread while the application waits.
  std::thread last([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    seeker->NotifyEvent(EC_COMPLETE, S_OK, 0);
  });
  // The limit of 5 seconds keeps a lost wake-up from hanging the test. EXPECT is used because
  // leaving the test before join would destroy a running thread object and end the program.
  EXPECT_EQ(S_OK, m_pEvent->WaitForCompletion(5000, &code));
  last.join();
  EXPECT_EQ(EC_COMPLETE, code);

  // The application sees one EC_COMPLETE for the graph, not one per renderer.
  long ev = 0;
  LONG_PTR p1 = -1, p2 = -1;
  // Waiting for completion does not use the event up; it is still there for the application to
  // fetch.
  ASSERT_EQ(S_OK, m_pEvent->GetEvent(&ev, &p1, &p2, 0));
  EXPECT_EQ(EC_COMPLETE, ev);
  EXPECT_EQ(S_OK, p1);
  EXPECT_EQ(E_ABORT, m_pEvent->GetEvent(&ev, &p1, &p2, 0));

  // Other events pass through in order.
  src->NotifyEvent(EC_ERRORABORT, E_FAIL, 0);
  ASSERT_EQ(S_OK, m_pEvent->GetEvent(&ev, &p1, &p2, 0));
  EXPECT_EQ(EC_ERRORABORT, ev);
  EXPECT_EQ(E_FAIL, p1);

  // A new run waits again.
  ASSERT_EQ(S_OK, m_pControl->Stop());
  ASSERT_EQ(S_OK, m_pControl->Run());
  // The completions counted in the first run must not carry over, or this wait would succeed at
  // once.
  EXPECT_EQ(E_ABORT, m_pEvent->WaitForCompletion(0, &code));
}

TEST_F(GraphManagerTest, SetPositionsPausesForwardsToSeekableFiltersAndRunsAgain) {
  CTestFilter* src = Add("src", {0, 2});
  CTestFilter* shorter = Add("shorter", {1, 0, true, true});
  CTestFilter* longer = Add("longer", {1, 0, true, true});
  CTestFilter* bytes = Add("bytes", {0, 0, false, true});  // seeks, but not in media time
  Connect(src->Output(0), shorter->Input(0));
  Connect(src->Output(1), longer->Input(0));
  shorter->m_duration = 100000000;
  longer->m_duration = 200000000;
  // The largest duration of all, so the graph would report 900000000 if it wrongly counted this
  // filter.
  bytes->m_duration = 900000000;
  bytes->m_bMediaTime = false;

  LONGLONG duration = 0;
  ASSERT_EQ(S_OK, m_pSeeking->GetDuration(&duration));
  // The graph's duration is the longest among the filters that seek in media time: 20 seconds
  // here, not 10.
  EXPECT_EQ(200000000, duration);
  LONGLONG stop = 0;
  ASSERT_EQ(S_OK, m_pSeeking->GetStopPosition(&stop));
  EXPECT_EQ(200000000, stop);

  ASSERT_EQ(S_OK, m_pControl->Run());
  m_log.Take();
  LONGLONG position = 50000000;
  const REFERENCE_TIME beforeSeek = ClockNow();
  ASSERT_EQ(S_OK, m_pSeeking->SetPositions(&position, AM_SEEKING_AbsolutePositioning, nullptr,
                                           AM_SEEKING_NoPositioning));
  // The new segment's stream time starts afresh, ahead of the clock.
  ASSERT_EQ(2u, src->m_runStarts.size());
  // An ordinary pause and run would carry the stream time on from the first start. After a seek,
  // the start must be the clock's time plus the latency again.
  EXPECT_GE(src->m_runStarts[1], beforeSeek + CFilterGraph::kStartLatency);
  std::vector<std::string> calls = m_log.Take();
  // Only the length of this list is compared. The order is checked just where it matters: paused
  // before seeking, and seeking finished before running.
  const std::vector<std::string> expected{
      "shorter.Pause",       "longer.Pause", "bytes.Pause", "src.Pause", "shorter.SetPositions",
      "longer.SetPositions", "shorter.Run",  "longer.Run",  "bytes.Run", "src.Run"};
  ASSERT_EQ(expected.size(), calls.size()) << ::testing::PrintToString(calls);
  EXPECT_LT(IndexOf(calls, "src.Pause"), IndexOf(calls, "shorter.SetPositions"));
  EXPECT_LT(IndexOf(calls, "longer.SetPositions"), IndexOf(calls, "shorter.Run"));
  for (CTestFilter* f : {shorter, longer}) {
    ASSERT_EQ(1u, f->m_setPositions.size());
    EXPECT_EQ(50000000, f->m_setPositions[0].current);
    // The caller passed absolute positioning alone; the graph added the flag that asks for the
    // time back.
    EXPECT_EQ(DWORD(AM_SEEKING_AbsolutePositioning | AM_SEEKING_ReturnTime),
              f->m_setPositions[0].currentFlags);
    EXPECT_EQ(DWORD(AM_SEEKING_NoPositioning), f->m_setPositions[0].stopFlags);
  }
  EXPECT_TRUE(bytes->m_setPositions.empty());
  LONGLONG current = 0;
  ASSERT_EQ(S_OK, m_pSeeking->GetCurrentPosition(&current));
  // The graph is running again, so the position may already have moved on from the 5 seconds asked
  // for.
  EXPECT_GE(current, 50000000);

  // A failure of one filter is the graph's result.
  longer->m_hrSetPositions = E_FAIL;
  EXPECT_EQ(E_FAIL, m_pSeeking->SetPositions(&position, AM_SEEKING_AbsolutePositioning, nullptr,
                                             AM_SEEKING_NoPositioning));
}

TEST_F(GraphManagerTest, SetRateGoesToEverySeekableFilter) {
  CTestFilter* one = Add("one", {1, 0, true, true});
  CTestFilter* two = Add("two", {1, 0, true, true});
  EXPECT_EQ(E_INVALIDARG, m_pSeeking->SetRate(0.0));
  ASSERT_EQ(S_OK, m_pSeeking->SetRate(2.0));
  // One entry also shows that the refused rate of 0 did not reach the filter.
  EXPECT_EQ(std::vector<double>{2.0}, one->m_rates);
  EXPECT_EQ(std::vector<double>{2.0}, two->m_rates);
  double rate = 0;
  ASSERT_EQ(S_OK, m_pSeeking->GetRate(&rate));
  EXPECT_EQ(2.0, rate);
  two->m_hrSetRate = E_INVALIDARG;
  EXPECT_EQ(E_INVALIDARG, m_pSeeking->SetRate(0.5));
  ASSERT_EQ(S_OK, m_pSeeking->GetRate(&rate));
  // A rate that one filter refuses does not become the graph's rate.
  EXPECT_EQ(2.0, rate);
}

}  // namespace

namespace {

TEST(SystemClockTest, AdvisesSetTheirEventWhenTheTimeComes) {
  IReferenceClock* pClock = nullptr;
  ASSERT_EQ(S_OK, CSystemClock::Create(&pClock));
  REFERENCE_TIME t0 = 0, t1 = 0;
  ASSERT_EQ(S_OK, pClock->GetTime(&t0));
  ASSERT_EQ(S_OK, pClock->GetTime(&t1));
  EXPECT_LE(t0, t1);

  // Auto-reset events, not set at first, so a wait that succeeds means the clock has set the
  // event.
  HANDLE soon = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE late = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE past = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  DWORD_PTR cookie = 0, lateCookie = 0, pastCookie = 0;
  // The advises are due at the base time plus the offset: this one after 30 ms, the next after 10
  // seconds, and the third at a time long gone, which must fire without delay.
  ASSERT_EQ(S_OK, pClock->AdviseTime(t1, 300000, reinterpret_cast<HEVENT>(soon), &cookie));
  ASSERT_EQ(S_OK, pClock->AdviseTime(t1, 100000000, reinterpret_cast<HEVENT>(late), &lateCookie));
  ASSERT_EQ(S_OK, pClock->AdviseTime(1, 0, reinterpret_cast<HEVENT>(past), &pastCookie));
  EXPECT_NE(cookie, lateCookie);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(past, 1000));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(soon, 2000));
  REFERENCE_TIME fired = 0;
  pClock->GetTime(&fired);
  // An advise may fire late but not early.
  EXPECT_GE(fired, t1 + 300000);
  // Taken back before its time, an advise never fires.
  EXPECT_EQ(S_OK, pClock->Unadvise(lateCookie));
  // The cookie was used up by the first call, so a second one finds nothing to take back.
  EXPECT_EQ(S_FALSE, pClock->Unadvise(lateCookie));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(late, 50));
  EXPECT_EQ(E_INVALIDARG, pClock->AdviseTime(t1, 10, 0, &cookie));
  EXPECT_EQ(E_INVALIDARG, pClock->AdviseTime(t1, -1, reinterpret_cast<HEVENT>(late), &cookie));
  for (HANDLE h : {soon, late, past}) CloseHandle(h);
  pClock->Release();
}

}  // namespace

// As on Windows, the graph manager is created through COM by its class id.
TEST(GraphManagerClass, CoCreateInstanceMakesOne) {
  // COM has to be initialised on this thread before the class can be created. The matching
  // CoUninitialize comes after the graph's last release.
  ASSERT_EQ(S_OK, CoInitialize(nullptr));
  IGraphBuilder* graph = nullptr;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                   reinterpret_cast<void**>(&graph)));
  IMediaControl* control = nullptr;
  EXPECT_EQ(S_OK, graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control)));
  if (control) control->Release();
  graph->Release();
  IUnknown* outer = reinterpret_cast<IUnknown*>(&graph);  // never called: refused first
  IUnknown* aggregated = nullptr;
  // An outer object is refused, so the graph cannot be made part of another object.
  EXPECT_EQ(CLASS_E_NOAGGREGATION, CoCreateInstance(CLSID_FilterGraph, outer, CLSCTX_INPROC_SERVER,
                                                    IID_IUnknown, reinterpret_cast<void**>(&aggregated)));
  CoUninitialize();
}
