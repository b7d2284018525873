// The renderer base, through a holding capture sink: it holds its first
// sample while paused and finishes pausing with it, waits for each sample's
// time on the clock while running, and lets a waiting sample go on Run,
// Stop, a flush or a pause.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>

#include "platform_test_pins.h"
#include "support/capture_sink.h"

namespace platformtest {
namespace {

using testsupport::CaptureEvent;
using testsupport::CaptureRecorder;
using testsupport::CCaptureSink;
using testsupport::SinkMode;
using Kind = CaptureEvent::Kind;

// A clock whose time the test sets; an advise fires when the time reaches it.
class CManualClock : public IReferenceClock {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IReferenceClock) {
      *ppv = static_cast<IReferenceClock*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP GetTime(REFERENCE_TIME* pTime) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    *pTime = m_now;
    return S_OK;
  }
  STDMETHODIMP AdviseTime(REFERENCE_TIME base, REFERENCE_TIME stream, HEVENT hEvent,
                          DWORD_PTR* pCookie) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    *pCookie = ++m_next;
    m_advises[*pCookie] = {base + stream, hEvent};
    ++m_advised;
    Fire();
    return S_OK;
  }
  STDMETHODIMP AdvisePeriodic(REFERENCE_TIME, REFERENCE_TIME, HSEMAPHORE, DWORD_PTR*) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP Unadvise(DWORD_PTR cookie) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_advises.erase(cookie) ? S_OK : S_FALSE;
  }
  void Set(REFERENCE_TIME now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_now = now;
    Fire();
  }
  int Advised() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_advised;
  }

 private:
  void Fire() {
    for (auto it = m_advises.begin(); it != m_advises.end();) {
      if (it->second.first <= m_now) {
        SetEvent(reinterpret_cast<HANDLE>(it->second.second));
        it = m_advises.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::mutex m_mutex;
  REFERENCE_TIME m_now = 0;
  std::map<DWORD_PTR, std::pair<REFERENCE_TIME, HEVENT>> m_advises;
  DWORD_PTR m_next = 0;
  int m_advised = 0;
};

class RendererTest : public ::testing::Test {
 public:
  RendererTest()
      : recorder(std::make_shared<CaptureRecorder>()),
        upstream(CComRef<CLoggingFilter>::Retain(new CLoggingFilter(&log, "up"))),
        sink(CCaptureSink::Create("video", recorder, SinkMode::Holding)) {
    out = upstream->AddOutput("out");
    out->behaviour.offered.push_back(MakeType(SUBTYPE_One));
    sink->JoinFilterGraph(&graph, L"sink");
  }
  ~RendererTest() override {
    sink->Stop();
    upstream->Stop();
    if (sender.valid()) sender.wait();
    out->Disconnect();
    sink->InputPin()->Disconnect();
    sink->JoinFilterGraph(nullptr, nullptr);
  }

  // Connected, the sink paused, the upstream running (it may deliver).
  // Pause answers S_FALSE while pausing has not finished.
  void Paused(HRESULT pauseResult = S_FALSE) {
    CMediaType mt = MakeType(SUBTYPE_One);
    ASSERT_EQ(S_OK, out->Connect(sink->InputPin(), &mt));
    ASSERT_EQ(pauseResult, sink->Pause());
    ASSERT_EQ(S_OK, upstream->Run(0));
  }
  HRESULT Send(BYTE fill, REFERENCE_TIME start = -1) {
    IMediaSample* s = nullptr;
    HRESULT hr = out->GetDeliveryBuffer(&s, nullptr, nullptr, 0);
    if (FAILED(hr)) return hr;
    BYTE* p = nullptr;
    s->GetPointer(&p);
    p[0] = fill;
    s->SetActualDataLength(1);
    REFERENCE_TIME stop = start + 1;
    if (start >= 0) s->SetTime(&start, &stop);
    hr = out->Deliver(s);
    s->Release();
    return hr;
  }
  // Sends on a thread of its own; the result comes in `sender`.
  void SendAsync(BYTE fill, REFERENCE_TIME start = -1) {
    sender = std::async(std::launch::async, [this, fill, start] { return Send(fill, start); });
  }
  bool SenderDone(int ms = 0) {
    return sender.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
  }
  HRESULT State(DWORD ms) {
    FILTER_STATE fs;
    return sink->GetState(ms, &fs);
  }

  CallLog log;
  FakeGraph graph;
  std::shared_ptr<CaptureRecorder> recorder;
  CComRef<CLoggingFilter> upstream;
  CComRef<CCaptureSink> sink;
  CLoggingOutputPin* out = nullptr;
  std::future<HRESULT> sender;
};

TEST_F(RendererTest, PausedHoldsTheFirstSampleAndFinishesPausingWithIt) {
  Paused();
  EXPECT_EQ(VFW_S_STATE_INTERMEDIATE, State(0));
  SendAsync(1);
  ASSERT_TRUE(sink->WaitForHeldSample(2000));
  EXPECT_EQ(S_OK, State(0));
  EXPECT_TRUE(sink->HoldsSample());
  EXPECT_FALSE(SenderDone(50));
  EXPECT_EQ(0u, recorder->Count(Kind::Sample));  // held, not yet presented

  ASSERT_EQ(S_OK, sink->Run(0));  // no clock: presented at once
  ASSERT_TRUE(SenderDone(2000));
  EXPECT_EQ(S_OK, sender.get());
  EXPECT_EQ(1u, recorder->Count(Kind::Sample));
  EXPECT_FALSE(sink->HoldsSample());
}

// Whatever lets the held sample go, the sample is not presented.
TEST_F(RendererTest, StopOrAFlushLetsTheHeldSampleGo) {
  struct Case {
    const char* name;
    std::function<void(RendererTest&)> release;
    HRESULT expected;
  };
  const Case cases[] = {
      {"stop", [](RendererTest& t) { t.sink->Stop(); }, VFW_E_WRONG_STATE},
      {"flush", [](RendererTest& t) { t.out->DeliverBeginFlush(); }, S_FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!out->IsConnected()) {
      Paused();
    } else {
      ASSERT_EQ(S_FALSE, sink->Pause());
      ASSERT_EQ(S_OK, upstream->Run(0));
    }
    SendAsync(1);
    ASSERT_TRUE(sink->WaitForHeldSample(2000));
    const auto start = std::chrono::steady_clock::now();
    c.release(*this);
    ASSERT_TRUE(SenderDone(1000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_EQ(c.expected, sender.get());
    EXPECT_EQ(0u, recorder->Count(Kind::Sample));
    out->DeliverEndFlush();
    sink->Stop();
    upstream->Stop();
  }
}

TEST_F(RendererTest, AFlushWhilePausedWaitsForANewFirstSample) {
  Paused();
  SendAsync(1);
  ASSERT_TRUE(sink->WaitForHeldSample(2000));
  ASSERT_EQ(S_OK, out->DeliverBeginFlush());
  ASSERT_TRUE(SenderDone(1000));
  ASSERT_EQ(S_OK, out->DeliverEndFlush());
  EXPECT_EQ(VFW_S_STATE_INTERMEDIATE, State(0));
  SendAsync(2);
  ASSERT_TRUE(sink->WaitForHeldSample(2000));
  EXPECT_EQ(S_OK, State(0));
  ASSERT_EQ(S_OK, sink->Run(0));
  ASSERT_TRUE(SenderDone(1000));
  auto samples = recorder->Samples("video");
  ASSERT_EQ(1u, samples.size());
  EXPECT_EQ(2, samples[0].bytes[0]);
}

TEST_F(RendererTest, EndOfStreamFinishesPausingAndCompletesAtRun) {
  Paused();
  EXPECT_EQ(VFW_S_STATE_INTERMEDIATE, State(0));
  ASSERT_EQ(S_OK, out->DeliverEndOfStream());
  EXPECT_EQ(S_OK, State(0));
  EXPECT_EQ(0u, graph.Count(EC_COMPLETE));
  ASSERT_EQ(S_OK, sink->Run(0));
  EXPECT_EQ(1u, graph.Count(EC_COMPLETE));
  EXPECT_EQ(VFW_E_SAMPLE_REJECTED_EOS, Send(1));
}

// GetState waits up to its time-out for the first sample: the whole time-out
// when none comes, and no longer than it takes the sample to arrive.
TEST_F(RendererTest, GetStateWaitsForPausingToFinish) {
  Paused();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(VFW_S_STATE_INTERMEDIATE, State(150));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(140));

  auto state = std::async(std::launch::async, [this] { return State(10000); });
  EXPECT_EQ(std::future_status::timeout, state.wait_for(std::chrono::milliseconds(50)));
  start = std::chrono::steady_clock::now();
  SendAsync(1);
  ASSERT_EQ(std::future_status::ready, state.wait_for(std::chrono::milliseconds(5000)));
  EXPECT_EQ(S_OK, state.get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5000));
}

// Stream time is the clock's time less the start time given to Run: a sample
// is presented once the clock reaches start time + its own start.
TEST_F(RendererTest, RunningOnAClockEachSampleWaitsForItsTime) {
  CManualClock clock;
  clock.Set(1000);
  ASSERT_EQ(S_OK, sink->SetSyncSource(&clock));
  Paused();
  ASSERT_EQ(S_OK, sink->Run(5000));
  SendAsync(1, 0);  // due at 5000
  EXPECT_FALSE(SenderDone(50));
  clock.Set(4999);
  EXPECT_FALSE(SenderDone(50));
  EXPECT_EQ(0u, recorder->Count(Kind::Sample));
  clock.Set(5000);
  ASSERT_TRUE(SenderDone(2000));
  EXPECT_EQ(S_OK, sender.get());
  EXPECT_EQ(1u, recorder->Count(Kind::Sample));

  // A late sample, and one without a time, are presented at once.
  EXPECT_EQ(S_OK, Send(2, 0));
  EXPECT_EQ(S_OK, Send(3));
  EXPECT_EQ(3u, recorder->Count(Kind::Sample));

  // Waiting for its time, a sample is let go by Stop.
  SendAsync(4, 10000);
  EXPECT_FALSE(SenderDone(50));
  EXPECT_GE(clock.Advised(), 1);
  ASSERT_EQ(S_OK, sink->Stop());
  ASSERT_TRUE(SenderDone(1000));
  EXPECT_EQ(VFW_E_WRONG_STATE, sender.get());
  EXPECT_EQ(3u, recorder->Count(Kind::Sample));
  sink->SetSyncSource(nullptr);
}

// Paused from running, a sample waiting for its time is held instead, and
// the run that follows schedules it on the new start time.
TEST_F(RendererTest, PauseWhileASampleWaitsForItsTimeHoldsIt) {
  CManualClock clock;
  ASSERT_EQ(S_OK, sink->SetSyncSource(&clock));
  Paused();
  ASSERT_EQ(S_OK, sink->Run(0));
  SendAsync(1, 1000);
  EXPECT_FALSE(SenderDone(50));
  ASSERT_EQ(S_OK, sink->Pause());
  ASSERT_TRUE(sink->WaitForHeldSample(2000));
  EXPECT_EQ(S_OK, State(0));
  clock.Set(2000);  // past its first due time, but paused
  EXPECT_FALSE(SenderDone(50));
  ASSERT_EQ(S_OK, sink->Run(1500));  // due at 2500 now
  EXPECT_FALSE(SenderDone(50));
  clock.Set(2500);
  ASSERT_TRUE(SenderDone(2000));
  EXPECT_EQ(S_OK, sender.get());
  sink->Stop();
  sink->SetSyncSource(nullptr);
}

TEST_F(RendererTest, PresentingAtOnceNeitherHoldsNorWaits) {
  CManualClock clock;
  sink->SetHolding(false);
  ASSERT_EQ(S_OK, sink->SetSyncSource(&clock));
  Paused(S_OK);
  EXPECT_EQ(S_OK, State(0));
  EXPECT_EQ(S_OK, Send(1, 0));
  ASSERT_EQ(S_OK, sink->Run(1000000));
  EXPECT_EQ(S_OK, Send(2, 0));
  EXPECT_EQ(2u, recorder->Count(Kind::Sample));
  EXPECT_EQ(0, clock.Advised());
  sink->Stop();
  sink->SetSyncSource(nullptr);
}

TEST_F(RendererTest, UnconnectedFinishesPausingAtOnce) {
  ASSERT_EQ(S_OK, sink->Pause());
  EXPECT_EQ(S_OK, State(0));
}

}  // namespace
}  // namespace platformtest
