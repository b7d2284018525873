// The splitter filter object: identity, pins by stream kind, state changes
// with their debugger texts and resets, and the fan-out of notices.
#include <string>
#include <vector>

#include "demux_harness.h"
#include "filter_fixture.h"
#include "platform/win32/debug_output.h"

namespace filter_test {
namespace {

std::wstring NameOf(CBasePin* pPin) { return pPin ? std::wstring(pPin->Name()) : L"(none)"; }

TEST_F(SplitterTest, FreshFilterShowsOnlyTheInputPin) {
  EXPECT_EQ(m_pFilter->GetPinCount(), 1);
  CBasePin* pIn = m_pFilter->GetPin(0);
  ASSERT_NE(pIn, nullptr);
  EXPECT_EQ(NameOf(pIn), L"Stream In");
  PIN_DIRECTION dir = PINDIR_OUTPUT;
  EXPECT_EQ(pIn->QueryDirection(&dir), S_OK);
  EXPECT_EQ(dir, PINDIR_INPUT);
  EXPECT_EQ(m_pFilter->GetPin(0), pIn) << "the same pin object on every request";
  EXPECT_EQ(m_pFilter->GetPin(3), nullptr);
  EXPECT_EQ(m_pFilter->GetPin(-1), nullptr);
  EXPECT_EQ(m_pFilter->CreatePin(3), E_OUTOFMEMORY);

  EXPECT_EQ(m_pFilter->Demux().Rate(), 1.0);
}

TEST_F(SplitterTest, AnswersOnlyTheBaseFilterInterfaces) {
  CLSID clsid = GUID_NULL;
  EXPECT_EQ(m_pFilter->GetClassID(&clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_FileSplitter);
  for (const GUID* iid : {&IID_IBaseFilter, &IID_IMediaFilter, &IID_IPersist, &IID_IAMovieSetup}) {
    void* pv = nullptr;
    EXPECT_EQ(m_pFilter->NonDelegatingQueryInterface(*iid, &pv), S_OK);
    if (pv) static_cast<IUnknown*>(pv)->Release();
  }
  for (const GUID* iid : {&IID_IMediaSeeking, &IID_IMediaPosition}) {
    void* pv = nullptr;
    EXPECT_EQ(m_pFilter->NonDelegatingQueryInterface(*iid, &pv), E_NOINTERFACE);
  }
  EXPECT_EQ(m_pFilter->Register(), S_FALSE) << "no setup data of its own";
}

struct PinLayout {
  uint16_t kind;
  int nPins;
  const wchar_t* pin1;
  const wchar_t* pin2;
};

class PinLayoutTest : public SplitterTest, public ::testing::WithParamInterface<PinLayout> {};

TEST_P(PinLayoutTest, StreamKindDecidesPinsAndIndices) {
  const PinLayout& c = GetParam();
  ASSERT_EQ(ConnectInput(c.kind), S_OK);
  EXPECT_EQ(m_pFilter->GetPinCount(), c.nPins);
  CSplitterOutputPin* p1 = PinAt(1);
  EXPECT_EQ(NameOf(p1), c.pin1);
  ASSERT_NE(p1, nullptr);
  EXPECT_EQ(p1->m_nPinIndex, std::wstring(c.pin1) == L"Video Out" ? 0 : 1);
  EXPECT_EQ(PinAt(1), p1);
  PIN_DIRECTION dir = PINDIR_INPUT;
  p1->QueryDirection(&dir);
  EXPECT_EQ(dir, PINDIR_OUTPUT);
  if (c.pin2) {
    EXPECT_EQ(NameOf(PinAt(2)), c.pin2);
    EXPECT_EQ(PinAt(2)->m_nPinIndex, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PinLayoutTest,
                         ::testing::Values(PinLayout{STREAM_VIDEO, 2, L"Video Out", nullptr},
                                           PinLayout{STREAM_AUDIO, 2, L"Audio Out", nullptr},
                                           PinLayout{STREAM_MULTIMEDIA, 3, L"Video Out", L"Audio Out"}));

TEST_F(SplitterTest, PinsOutliveAChangeOfStreamKind) {
  ASSERT_EQ(ConnectInput(STREAM_MULTIMEDIA), S_OK);
  CSplitterOutputPin* pVideo = PinAt(1);
  CSplitterOutputPin* pAudio = PinAt(2);
  ASSERT_EQ(Input()->Disconnect(), S_OK);
  ASSERT_EQ(ConnectInput(STREAM_AUDIO), S_OK);
  EXPECT_EQ(m_pFilter->GetPinCount(), 2);
  EXPECT_EQ(PinAt(1), pAudio) << "index 1 now maps to the audio pin made earlier";
  EXPECT_EQ(m_pFilter->m_pVideoPin, pVideo) << "the video pin is not destroyed";
}

// A pin enumerator made before the stream kind was known is told that it is
// out of date, and lists the new pins once reset.
TEST_F(SplitterTest, PinEnumeratorsLearnOfANewStreamKind) {
  IEnumPins* pEnum = nullptr;
  ASSERT_EQ(m_pFilter->EnumPins(&pEnum), S_OK);
  ASSERT_EQ(ConnectInput(STREAM_AUDIO), S_OK);
  IPin* pins[3] = {};
  ULONG n = 0;
  EXPECT_EQ(pEnum->Next(3, pins, &n), VFW_E_ENUM_OUT_OF_SYNC);
  ASSERT_EQ(pEnum->Reset(), S_OK);
  EXPECT_EQ(pEnum->Next(3, pins, &n), S_FALSE);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(pins[1], static_cast<IPin*>(PinAt(1)));
  EXPECT_EQ(NameOf(PinAt(1)), L"Audio Out");
  for (ULONG i = 0; i < n; ++i) pins[i]->Release();

  InputType same(Header(STREAM_AUDIO));
  ASSERT_EQ(Input()->QueryAccept(&same.mt), S_OK);
  EXPECT_EQ(pEnum->Next(1, pins, &n), S_FALSE) << "the same layout again leaves the enumerator valid";
  pEnum->Release();
}

TEST_F(SplitterTest, StateChangesWriteTheirDebuggerTexts) {
  host::DebugOutputCapture out;
  EXPECT_EQ(m_pFilter->Run(0), S_OK);
  EXPECT_EQ(m_pFilter->Pause(), S_OK);
  EXPECT_EQ(m_pFilter->Stop(), S_OK);
  EXPECT_EQ(out.Texts(), (std::vector<std::string>{"Splitter: Run!\n", "Splitter: Pause!\n",
                                                   "Splitter: Pause!\n", "Splitter: Stop!\n"}));
  FILTER_STATE state = State_Running;
  EXPECT_EQ(m_pFilter->GetState(0, &state), S_OK);
  EXPECT_EQ(state, State_Stopped);
}

// Reading cannot start when the upstream's allocator refuses to commit: the
// filter stays stopped, yet Pause reports success, and Run still runs.
TEST_F(SplitterTest, FailedActivationIsNotReportedByPause) {
  FakeAllocator alloc;
  alloc.m_hrCommit = E_OUTOFMEMORY;
  m_upstream.m_pAllocator = &alloc;
  ASSERT_EQ(ConnectInput(STREAM_VIDEO), S_OK);

  EXPECT_EQ(m_pFilter->Pause(), S_OK);
  FILTER_STATE state = State_Running;
  m_pFilter->GetState(0, &state);
  EXPECT_EQ(state, State_Stopped);

  EXPECT_EQ(m_pFilter->Run(0), S_OK);
  m_pFilter->GetState(0, &state);
  EXPECT_EQ(state, State_Running);
  EXPECT_TRUE(m_upstream.RequestedStarts().empty()) << "no worker runs";
  EXPECT_EQ(m_pFilter->Stop(), S_OK);
  EXPECT_EQ(Input()->Disconnect(), S_OK);
  EXPECT_EQ(alloc.References(), 1);
}

using demux_test::Delivered;
using demux_test::DemuxHarness;

// The samples as the sinks got them, bytes, times and flags.
std::vector<std::vector<uint8_t>> Bytes(const std::vector<Delivered>& samples) {
  std::vector<std::vector<uint8_t>> out;
  for (const Delivered& d : samples) out.push_back(d.bytes);
  return out;
}
std::vector<std::pair<REFERENCE_TIME, REFERENCE_TIME>> Times(const std::vector<Delivered>& samples) {
  std::vector<std::pair<REFERENCE_TIME, REFERENCE_TIME>> out;
  for (const Delivered& d : samples) out.emplace_back(d.start, d.stop);
  return out;
}
#define EXPECT_SAME_SAMPLES(a, b)  \
  do {                             \
    EXPECT_EQ(Bytes(a), Bytes(b)); \
    EXPECT_EQ(Times(a), Times(b)); \
  } while (0)

// The stream in chunks of 100 bytes: groups cut across chunks and start
// codes cut at every offset along the way.
void Play(DemuxHarness& h, const std::vector<uint8_t>& stream) { ASSERT_EQ(h.Feed(stream, 100), S_OK); }
// Three quarters of the stream in one chunk: its groups are read in place,
// and the one the chunk cuts is carried over.
void PlayPart(DemuxHarness& h, const std::vector<uint8_t>& stream) {
  ASSERT_EQ(h.Chunk(stream.data(), stream.size() * 3 / 4), S_OK);
}

// Stop takes the stream back to its start, even on a stopped filter, the
// rate included: played again, it gives what a fresh splitter gives, and both
// pins report 1.0, whichever pins the stream has.
TEST(SplitterResetTest, AfterAStopTheStreamPlaysAsOnAFreshSplitter) {
  // The first group's frame rate code gives no duration: it keeps the one in
  // force, which must be the header's, not a previous play's. The 30 fps
  // group overrides the frame rate the video samples carry.
  recording::RecordingBuilder b;
  b.Group({.frame_rate_code = 0x1000}).Audio(160).Video(3000);
  b.Group({.fps = 30}).Audio(160).Video(3000).Video(2000, kBlockVideoDelta);
  b.Group({.type = kGroupDelta, .fps = 24}).Audio(160).Video(4000, kBlockVideoDelta);
  b.Group({.type = kGroupDelta, .frame_rate_code = 0x1000}).Audio(160).Video(1000, kBlockVideoDelta);
  b.Group();
  const std::vector<uint8_t>& stream = b.Bytes();
  for (uint16_t kind : {STREAM_AUDIO, STREAM_MULTIMEDIA}) {
    SCOPED_TRACE(kind);
    DemuxHarness fresh(kind);
    Play(fresh, stream);
    ASSERT_FALSE(fresh.Audio().empty());

    DemuxHarness h(kind);
    h.D().SetRate(2.0);
    PlayPart(h, stream);
    EXPECT_EQ(h.F().Stop(), S_OK);
    for (int i = 1; i < h.F().GetPinCount(); ++i) {
      double dRate = 0;
      EXPECT_EQ(static_cast<CSplitterOutputPin*>(h.F().GetPin(i))->GetRate(&dRate), S_OK);
      EXPECT_EQ(dRate, 1.0);
    }
    h.Forget();
    Play(h, stream);
    EXPECT_SAME_SAMPLES(h.Audio(), fresh.Audio());
    EXPECT_SAME_SAMPLES(h.Video(), fresh.Video());
  }
}

// A flush takes the clocks and the input stage back to the start of a
// stream; the rate and the priming sample already sent stay. Begin-flush
// resets nothing.
TEST(SplitterResetTest, EndFlushRestartsTheClocksAndTheInputStageOnly) {
  // Two audio blocks in the first group, so that the audio clock the part
  // played leaves differs from the one spending the priming sample leaves.
  recording::RecordingBuilder b;
  b.Group().Audio(160).Audio(160).Video(3000);
  b.Group({.type = kGroupDelta}).Audio(160).Audio(160).Video(3000).Video(2000, kBlockVideoDelta);
  b.Group({.type = kGroupDelta}).Audio(160).Video(1000, kBlockVideoDelta);
  b.Group();
  const std::vector<uint8_t>& stream = b.Bytes();
  const size_t nPart = stream.size() * 3 / 4;

  DemuxHarness whole(STREAM_MULTIMEDIA);
  ASSERT_EQ(whole.FeedCuts(stream, {nPart}), S_OK);
  DemuxHarness begun(STREAM_MULTIMEDIA);
  PlayPart(begun, stream);
  EXPECT_EQ(begun.F().BeginFlush(), S_OK);
  ASSERT_EQ(begun.Chunk(stream.data() + nPart, stream.size() - nPart), S_OK);
  EXPECT_SAME_SAMPLES(begun.Audio(), whole.Audio());
  EXPECT_SAME_SAMPLES(begun.Video(), whole.Video());

  // Against a splitter at the same rate whose priming sample went out
  // before, with nothing carried and the clocks at 0.
  DemuxHarness expected(STREAM_MULTIMEDIA);
  expected.D().SetRate(2.0);
  expected.SpendPriming();
  Play(expected, stream);
  DemuxHarness h(STREAM_MULTIMEDIA);
  h.D().SetRate(2.0);
  PlayPart(h, stream);
  EXPECT_EQ(h.F().BeginFlush(), S_OK);
  EXPECT_EQ(h.F().EndFlush(), S_OK);
  EXPECT_EQ(h.D().Rate(), 2.0);
  h.Forget();
  Play(h, stream);
  ASSERT_FALSE(h.Audio().empty());
  EXPECT_EQ(h.Audio()[0].bytes.size(), 16u + 160u) << "no second priming sample";
  EXPECT_SAME_SAMPLES(h.Audio(), expected.Audio());
  EXPECT_SAME_SAMPLES(h.Video(), expected.Video());
}

TEST_F(SplitterTest, NoticesReachAudioBeforeVideo) {
  ASSERT_EQ(ConnectInput(STREAM_MULTIMEDIA), S_OK);
  ConnectSink(PinAt(1), "video");
  ConnectSink(PinAt(2), "audio");
  CSplitterInputPin* pIn = Input();
  EXPECT_EQ(pIn->BeginFlush(), S_OK);
  EXPECT_EQ(pIn->EndFlush(), S_OK);
  EXPECT_EQ(pIn->EndOfStream(), S_OK);
  EXPECT_EQ(m_log.Take(),
            (std::vector<std::string>{"audio BeginFlush", "video BeginFlush", "audio EndFlush",
                                      "video EndFlush", "audio EndOfStream", "video EndOfStream"}));
}

TEST_F(SplitterTest, NoticesSucceedWithUnconnectedOrMissingOutputs) {
  ASSERT_EQ(ConnectInput(STREAM_MULTIMEDIA), S_OK);
  EXPECT_EQ(m_pFilter->EndOfStream(), S_OK);
  PinAt(1);
  PinAt(2);
  EXPECT_EQ(m_pFilter->BeginFlush(), S_OK);
  EXPECT_EQ(m_pFilter->EndFlush(), S_OK);
  EXPECT_EQ(m_pFilter->EndOfStream(), S_OK);
}

// Pausing starts the worker, which reads the whole stream and sends end of
// stream down both outputs; stopping flushes them on the way.
TEST_F(SplitterTest, PauseReadsToTheEndAndStopFlushes) {
  ASSERT_EQ(ConnectInput(STREAM_MULTIMEDIA), S_OK);
  ConnectSink(PinAt(1), "video");
  ConnectSink(PinAt(2), "audio");
  ASSERT_EQ(m_pFilter->Pause(), S_OK);
  // Each pin passes its end of stream on from its own thread, in an open
  // order between the two; the flushes go from the stopping thread, audio
  // first.
  ASSERT_TRUE(m_log.WaitFor("video EndOfStream"));
  ASSERT_TRUE(m_log.WaitFor("audio EndOfStream"));
  ASSERT_EQ(m_pFilter->Stop(), S_OK);
  EXPECT_EQ(m_upstream.RequestedStarts().front(), 0);
  std::vector<std::string> log = m_log.Take();
  ASSERT_EQ(log.size(), 6u);
  std::sort(log.begin(), log.begin() + 2);
  EXPECT_EQ(log, (std::vector<std::string>{"audio EndOfStream", "video EndOfStream", "audio BeginFlush",
                                           "video BeginFlush", "audio EndFlush", "video EndFlush"}));
}

bool Committed(testsupport::CSinkInputPin* pSink) {
  IMemAllocator* pAlloc = nullptr;
  if (FAILED(pSink->GetAllocator(&pAlloc))) return false;
  IMediaSample* pSample = nullptr;
  const bool bCommitted = pAlloc->GetBuffer(&pSample, nullptr, nullptr, AM_GBF_NOWAIT) == S_OK;
  if (pSample) pSample->Release();
  pAlloc->Release();
  return bCommitted;
}

// The worker delivers from its first chunk on: the outputs' allocators are
// committed before it starts (the upstream allocator commits just before).
TEST_F(SplitterTest, OutputsAreReadyBeforeTheWorkerStarts) {
  FakeAllocator alloc;
  m_upstream.m_pAllocator = &alloc;
  ASSERT_EQ(ConnectInput(STREAM_MULTIMEDIA), S_OK);
  testsupport::CSinkInputPin* pVideo = ConnectSink(PinAt(1), "video");
  testsupport::CSinkInputPin* pAudio = ConnectSink(PinAt(2), "audio");
  int nCommits = 0;
  alloc.m_onCommit = [&] {
    ++nCommits;
    EXPECT_TRUE(Committed(pVideo));
    EXPECT_TRUE(Committed(pAudio));
  };
  ASSERT_EQ(m_pFilter->Pause(), S_OK);
  EXPECT_EQ(nCommits, 1);
  ASSERT_EQ(m_pFilter->Stop(), S_OK);
  EXPECT_FALSE(Committed(pVideo));
  EXPECT_FALSE(Committed(pAudio));
  ASSERT_EQ(Input()->Disconnect(), S_OK);
}

// When reading cannot start, the outputs made ready for it are let go again.
TEST_F(SplitterTest, OutputsAreReleasedWhenReadingCannotStart) {
  FakeAllocator alloc;
  alloc.m_hrCommit = E_OUTOFMEMORY;
  m_upstream.m_pAllocator = &alloc;
  ASSERT_EQ(ConnectInput(STREAM_MULTIMEDIA), S_OK);
  testsupport::CSinkInputPin* pVideo = ConnectSink(PinAt(1), "video");
  EXPECT_EQ(m_pFilter->Pause(), S_OK);
  EXPECT_FALSE(Committed(pVideo));
  ASSERT_EQ(Input()->Disconnect(), S_OK);
}

// A graph stops its filters before releasing them. One released while
// running must not free what its worker is still using.
TEST_F(SplitterTest, ReleasingARunningFilterStopsItsWorkerFirst) {
  recording::RecordingBuilder b;
  for (int i = 0; i < 40; ++i) b.Group({}).Audio(160).Video(20000);
  m_upstream.m_stream = b.Bytes();
  m_upstream.m_nRequestDelayMs = 20;
  ASSERT_EQ(ConnectInput(STREAM_MULTIMEDIA), S_OK);
  PinAt(1);
  PinAt(2);
  ASSERT_EQ(m_pFilter->Run(0), S_OK);
  Sleep(30);
  EXPECT_FALSE(m_upstream.WaitUntilRead(0)) << "the worker is still reading";
  m_pFilter->NonDelegatingRelease();
  m_pFilter = nullptr;
}

}  // namespace
}  // namespace filter_test
