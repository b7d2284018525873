// The test capture sink: what it records, its commands, and its renderer
// behaviour towards the graph.
#include <gtest/gtest.h>

#include <thread>

#include "support/capture_sink.h"
#include "platform_test_pins.h"

namespace platformtest {
namespace {

using testsupport::CaptureEvent;
using testsupport::CaptureRecorder;
using testsupport::CCaptureSink;
using Kind = CaptureEvent::Kind;

// An upstream test filter with one output pin and a capture sink, joined to
// a fake graph.
class CaptureSinkTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so the recorder exists before the sink that shares it.
  // A new filter starts with a reference count of zero, so Retain takes the first reference
  // instead of adopting one.
  CaptureSinkTest()
      : recorder(std::make_shared<CaptureRecorder>()),
        upstream(CComRef<CLoggingFilter>::Retain(new CLoggingFilter(&log, "up"))),
        sink(CCaptureSink::Create("video", recorder)) {
    out = upstream->AddOutput("out");
    out->behaviour.offered.push_back(MakeType(SUBTYPE_One));
    sink->JoinFilterGraph(&graph, L"sink");
  }
  // Both filters stop first, because a pin refuses to disconnect while its filter is not stopped.
  // Stopping the sink also frees a Receive that is still blocked. Disconnect clears one end of a
  // connection, so it is called on both; a pin that is already free answers S_FALSE.
  ~CaptureSinkTest() override {
    sink->Stop();
    upstream->Stop();
    out->Disconnect();
    sink->InputPin()->Disconnect();
    sink->JoinFilterGraph(nullptr, nullptr);
  }

  HRESULT Connect() {
    CMediaType mt = MakeType(SUBTYPE_One);
    return out->Connect(sink->InputPin(), &mt);
  }
  // Connecting comes first because a pin refuses it once its filter has left the stopped state.
  // The sink runs before the upstream filter, so the receiver is ready before anything can be
  // sent.
  void Start() {
    ASSERT_EQ(S_OK, Connect());
    ASSERT_EQ(S_OK, sink->Run(0));
    ASSERT_EQ(S_OK, upstream->Run(0));
  }
  // Sends a sample of `length` bytes valued `fill`; times when start >= 0.
  HRESULT Send(long length, BYTE fill, REFERENCE_TIME start = -1, REFERENCE_TIME stop = -1,
               bool sync = false) {
    IMediaSample* s = nullptr;
    // The upstream filter must be paused or running here: activating its pin commits the
    // allocator, and without that this call fails.
    HRESULT hr = out->GetDeliveryBuffer(&s, nullptr, nullptr, 0);
    if (FAILED(hr)) return hr;
    BYTE* p = nullptr;
    s->GetPointer(&p);
    std::memset(p, fill, static_cast<size_t>(length));
    s->SetActualDataLength(length);
    // A negative start leaves the sample untimed and a negative stop sets the start alone, so
    // Send(5, 0x22, 400000) records a start but no stop.
    if (start >= 0) s->SetTime(&start, stop >= 0 ? &stop : nullptr);
    s->SetSyncPoint(sync);
    hr = out->Deliver(s);
    s->Release();
    return hr;
  }

  CallLog log;
  FakeGraph graph;
  std::shared_ptr<CaptureRecorder> recorder;
  CComRef<CLoggingFilter> upstream;
  CComRef<CCaptureSink> sink;
  // Holds no reference of its own; the pin shares its filter's count, so it lives as long as
  // upstream.
  CLoggingOutputPin* out = nullptr;
};

TEST_F(CaptureSinkTest, RecordsSamplesAndNoticesInOrder) {
  Start();
  ASSERT_EQ(S_OK, out->DeliverNewSegment(0, 1000, 1.0));
  ASSERT_EQ(S_OK, Send(3, 0x11, 0, 400000, true));
  ASSERT_EQ(S_OK, Send(5, 0x22, 400000));
  ASSERT_EQ(S_OK, Send(1, 0x33));
  ASSERT_EQ(S_OK, out->DeliverEndOfStream());

  std::vector<CaptureEvent> events = recorder->Events();
  ASSERT_EQ(5u, events.size());
  std::vector<Kind> kinds;
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(i, events[i].sequence);
    EXPECT_EQ("video", events[i].sink);
    kinds.push_back(events[i].kind);
  }
  EXPECT_EQ(
      (std::vector<Kind>{Kind::NewSegment, Kind::Sample, Kind::Sample, Kind::Sample, Kind::EndOfStream}),
      kinds);
  EXPECT_EQ(1000, events[0].segmentStop);

  auto samples = recorder->Samples("video");
  ASSERT_EQ(3u, samples.size());
  EXPECT_EQ((std::vector<BYTE>{0x11, 0x11, 0x11}), samples[0].bytes);
  EXPECT_TRUE(samples[0].hasStart && samples[0].hasStop && samples[0].syncPoint);
  EXPECT_EQ(400000, samples[0].stop);
  EXPECT_EQ(5, samples[1].length);
  EXPECT_TRUE(samples[1].hasStart);
  EXPECT_FALSE(samples[1].hasStop);
  EXPECT_FALSE(samples[1].syncPoint);
  EXPECT_FALSE(samples[2].hasStart);
}

TEST_F(CaptureSinkTest, SinksSharingARecorderShareOneSequence) {
  CLoggingOutputPin* out2 = upstream->AddOutput("out2");
  out2->behaviour.offered.push_back(MakeType(SUBTYPE_One));
  CComRef<CCaptureSink> audio(CCaptureSink::Create("audio", recorder));
  CMediaType mt = MakeType(SUBTYPE_One);
  // This must precede Start, which runs the upstream filter and so closes its pins to new
  // connections.
  ASSERT_EQ(S_OK, out2->Connect(audio->InputPin(), &mt));
  Start();
  ASSERT_EQ(S_OK, audio->Run(0));
  ASSERT_EQ(S_OK, Send(1, 1));
  ASSERT_EQ(S_OK, out2->DeliverEndOfStream());
  ASSERT_EQ(S_OK, out->DeliverEndOfStream());
  auto events = recorder->Events();
  ASSERT_EQ(3u, events.size());
  EXPECT_EQ("video", events[0].sink);
  EXPECT_EQ("audio", events[1].sink);
  EXPECT_EQ(Kind::EndOfStream, events[1].kind);
  // The sequence runs across both sinks: video sample 0, audio end of stream 1, video end of
  // stream 2.
  EXPECT_EQ(2u, events[2].sequence);
  EXPECT_EQ(1u, recorder->Count(Kind::EndOfStream, "audio"));
  EXPECT_EQ(2u, recorder->Count(Kind::EndOfStream));
  // The fixture's destructor does not know this second pair, so it is taken down here, with both
  // filters stopped before their pins disconnect.
  audio->Stop();
  upstream->Stop();
  EXPECT_EQ(S_OK, out2->Disconnect());
  EXPECT_EQ(S_OK, audio->InputPin()->Disconnect());
}

TEST_F(CaptureSinkTest, CompleteIsSentOncePerRunAndWaitsForRun) {
  ASSERT_EQ(S_OK, Connect());
  ASSERT_EQ(S_OK, sink->Pause());
  ASSERT_EQ(S_OK, out->DeliverEndOfStream());
  EXPECT_EQ(0u, graph.Count(EC_COMPLETE));  // paused: held back
  ASSERT_EQ(S_OK, sink->Run(0));
  EXPECT_EQ(1u, graph.Count(EC_COMPLETE));
  ASSERT_EQ(S_OK, out->DeliverEndOfStream());
  EXPECT_EQ(1u, graph.Count(EC_COMPLETE));
  // A flush (a seek) starts over.
  ASSERT_EQ(S_OK, out->DeliverBeginFlush());
  ASSERT_EQ(S_OK, out->DeliverEndFlush());
  ASSERT_EQ(S_OK, out->DeliverEndOfStream());
  EXPECT_EQ(2u, graph.Count(EC_COMPLETE));
  ASSERT_EQ(S_OK, sink->Stop());
  // The count stays at 2, since no end of stream has arrived after the Stop.
  ASSERT_EQ(S_OK, sink->Run(0));
  EXPECT_EQ(2u, graph.Count(EC_COMPLETE));
  EXPECT_EQ(2, sink->CompleteNotices());
  // The cast goes through IBaseFilter because another base of the same object may have a different
  // address.
  EXPECT_EQ(reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(sink.get())), graph.events[0].p2);

  IAMFilterMiscFlags* pFlags = nullptr;
  ASSERT_EQ(S_OK, sink->QueryInterface(IID_IAMFilterMiscFlags, reinterpret_cast<void**>(&pFlags)));
  EXPECT_EQ(static_cast<ULONG>(AM_FILTER_MISC_FLAGS_IS_RENDERER), pFlags->GetMiscFlags());
  pFlags->Release();
}

TEST_F(CaptureSinkTest, RefusesTypesOnCommand) {
  sink->SetAcceptType([](const AM_MEDIA_TYPE& mt) { return mt.subtype == SUBTYPE_Two; });
  EXPECT_EQ(VFW_E_TYPE_NOT_ACCEPTED, Connect());
  EXPECT_FALSE(sink->InputPin()->IsConnected());
  sink->SetAcceptType(nullptr);
  ASSERT_EQ(S_OK, Connect());
  CMediaType mt;
  ASSERT_TRUE(sink->ConnectionType(&mt));
  EXPECT_EQ(SUBTYPE_One, mt.subtype);
}

TEST_F(CaptureSinkTest, FailsAndStopsReceiveOnCommand) {
  Start();
  // Receive calls count from 0: call 0 passes, call 1 returns S_FALSE, and from call 2 on the
  // failure wins over the S_FALSE rule.
  sink->ReturnFalseFrom(1);
  sink->FailReceiveFrom(2, E_ABORT);
  EXPECT_EQ(S_OK, Send(1, 1));
  EXPECT_EQ(S_FALSE, Send(1, 2));
  EXPECT_EQ(E_ABORT, Send(1, 3));
  EXPECT_EQ(E_ABORT, Send(1, 4));
  EXPECT_EQ(4u, sink->ReceiveCalls());
  auto samples = recorder->Samples("video");
  ASSERT_EQ(2u, samples.size());  // failed samples are not recorded
  // The sample answered with S_FALSE was still recorded; its value 2 comes from call 1.
  EXPECT_EQ(2, samples[1].bytes[0]);
}

TEST_F(CaptureSinkTest, BlockedReceiveIsReleasedByUnblockOrFlush) {
  Start();
  sink->BlockReceiveFrom(0);
  HRESULT first = E_FAIL;
  std::thread sender([&] { first = Send(2, 7); });
  // Delivery blocks on the sender's thread; waiting here makes sure it is inside Receive before
  // the checks and the release.
  ASSERT_TRUE(sink->WaitUntilBlocked(2000));
  EXPECT_EQ(0u, recorder->Count(Kind::Sample));
  sink->Unblock();
  sender.join();
  EXPECT_EQ(S_OK, first);
  EXPECT_EQ(1u, recorder->Count(Kind::Sample));

  sink->BlockReceiveFrom(1);
  HRESULT second = E_FAIL;
  sender = std::thread([&] { second = Send(2, 8); });
  ASSERT_TRUE(sink->WaitUntilBlocked(2000));
  ASSERT_EQ(S_OK, out->DeliverBeginFlush());  // as a renderer, the flush lets it go
  sender.join();
  // The flush drops the held sample and answers S_FALSE, whereas Unblock let the first one be
  // recorded with S_OK.
  EXPECT_EQ(S_FALSE, second);
  EXPECT_EQ(1u, recorder->Count(Kind::Sample));
  ASSERT_EQ(S_OK, out->DeliverEndFlush());
  // While flushing nothing was received; afterwards the block holds again.
  EXPECT_FALSE(sink->IsBlocked());
}

TEST_F(CaptureSinkTest, StopReleasesABlockedReceive) {
  Start();
  sink->BlockReceiveFrom(0);
  // Starts as S_OK, so the expected error can come only from the sender's thread.
  HRESULT hr = S_OK;
  std::thread sender([&] { hr = Send(1, 1); });
  ASSERT_TRUE(sink->WaitUntilBlocked(2000));
  ASSERT_EQ(S_OK, sink->Stop());
  sender.join();
  EXPECT_EQ(VFW_E_WRONG_STATE, hr);
}

TEST_F(CaptureSinkTest, AllocatorOffersAndRequirements) {
  // Its own allocator is used when offered.
  HRESULT hr = S_OK;
  IMemAllocator* offered = nullptr;
  CMemAllocator::CreateInstance(nullptr, &hr)
      ->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(&offered));
  sink->OfferAllocator(offered);
  ASSERT_EQ(S_OK, Connect());
  EXPECT_EQ(offered, out->Allocator());
  EXPECT_EQ(offered, sink->AgreedAllocator());
  ALLOCATOR_PROPERTIES props{};
  ASSERT_EQ(S_OK, sink->AgreedProperties(&props));
  EXPECT_EQ(out->behaviour.wanted.cbBuffer, props.cbBuffer);
  out->Disconnect();
  sink->InputPin()->Disconnect();

  // Refused: the output pin falls back to an allocator of its own and says so.
  sink->FailGetAllocator(E_NOTIMPL);
  ASSERT_EQ(S_OK, Connect());
  // The test still holds its reference on the offered allocator, so a new one cannot reuse that
  // address and blur this comparison.
  EXPECT_NE(offered, out->Allocator());
  EXPECT_EQ(out->Allocator(), sink->AgreedAllocator());
  offered->Release();
  out->Disconnect();
  sink->InputPin()->Disconnect();

  // Requirements reach DecideBufferSize's caller.
  ALLOCATOR_PROPERTIES need{7, 100, 32, 0}, got{};
  sink->SetAllocatorRequirements(need);
  ASSERT_EQ(S_OK, sink->InputPin()->GetAllocatorRequirements(&got));
  EXPECT_EQ(7, got.cBuffers);
  EXPECT_EQ(32, got.cbAlign);
}

}  // namespace
}  // namespace platformtest
