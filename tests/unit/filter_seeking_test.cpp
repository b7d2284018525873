// The output pins' IMediaSeeking: the pass-through made on the first query,
// seeks that move the pull reader, and rates that reach the filter.
#include <cmath>
#include <limits>

#include "filter_fixture.h"

namespace filter_test {
namespace {

// Drives the video pin's IMediaSeeking and checks the effect where it lands: the pull reader's
// seek time, the byte offsets asked of the fake upstream, the demuxer's rate and the sinks' log.
// SetUp connects a multimedia stream, so both output pins exist, and makes the first seeking query
// on the video pin before a test body runs. Tests that stream connect their own sinks first, then
// start the filter, wait for reads or logged notices, and stop it before they look at the results.
class SeekingTest : public SplitterTest {
 protected:
  void SetUp() override {
    // The size is neither a multiple of 4 nor a round number, so rounding of a computed start
    // offset shows in the tests that look at requests.
    m_upstream.m_stream.assign(1000003, 0);
    ASSERT_EQ(ConnectInput(STREAM_MULTIMEDIA), S_OK);
    m_pVideo = PinAt(1);
    m_pAudio = PinAt(2);
    ASSERT_EQ(m_pVideo->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&m_pSeek)), S_OK);
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, when m_pSeek may still be null. This
    // gives back the reference the query in SetUp took; the two pin pointers are not released
    // here.
    if (m_pSeek) m_pSeek->Release();
  }

  CSplitterOutputPin* m_pVideo = nullptr;
  CSplitterOutputPin* m_pAudio = nullptr;
  IMediaSeeking* m_pSeek = nullptr;
};

TEST_F(SeekingTest, PassThroughIsMadeOnceOnTheFirstQuery) {
  EXPECT_EQ(m_pAudio->m_pSeekPassThru, nullptr) << "nothing before the first query";
  // The query in SetUp has already made this one, while the audio pin, not yet queried, has none:
  // each pin makes its own.
  IMediaSeeking* pPassThru = m_pVideo->m_pSeekPassThru;
  ASSERT_NE(pPassThru, nullptr);
  EXPECT_EQ(m_pSeek, static_cast<IMediaSeeking*>(m_pVideo)) << "the pin's own facet is handed out";

  IMediaSeeking* pAgain = nullptr;
  ASSERT_EQ(m_pVideo->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&pAgain)), S_OK);
  EXPECT_EQ(pAgain, m_pSeek);
  EXPECT_EQ(m_pVideo->m_pSeekPassThru, pPassThru);
  pAgain->Release();

  void* pv = nullptr;
  EXPECT_EQ(m_pVideo->QueryInterface(IID_IMediaPosition, &pv), E_NOINTERFACE);
  EXPECT_EQ(m_pVideo->QueryInterface(IID_IMediaSeeking, nullptr), E_POINTER);
  IPin* pPin = nullptr;
  // The way back from the seeking facet to IPin must end at the same pin object.
  ASSERT_EQ(m_pSeek->QueryInterface(IID_IPin, reinterpret_cast<void**>(&pPin)), S_OK);
  EXPECT_EQ(pPin, static_cast<IPin*>(m_pVideo));
  pPin->Release();
}

TEST_F(SeekingTest, DurationComesFromUpstreamPositionsAreTheSplitters) {
  LONGLONG llDuration = 0;
  LONGLONG llStop = 0;
  EXPECT_EQ(m_pSeek->GetDuration(&llDuration), S_OK);
  // UNITS is the number of 100 ns steps in a second, 10,000,000, so this is 100 s.
  EXPECT_EQ(llDuration, 100 * UNITS);
  EXPECT_EQ(m_pSeek->GetStopPosition(&llStop), S_OK);
  EXPECT_EQ(llStop, llDuration) << "no stop set: the duration; the upstream's own is not asked for";
  LONGLONG llCurrent = -1;
  EXPECT_EQ(m_pSeek->GetCurrentPosition(&llCurrent), S_OK);
  EXPECT_EQ(llCurrent, 0) << "nothing delivered yet: the start, not the upstream's answer";
  GUID format = GUID_NULL;
  EXPECT_EQ(m_pSeek->GetTimeFormat(&format), S_OK);
  EXPECT_EQ(format, TIME_FORMAT_MEDIA_TIME);
  EXPECT_EQ(m_pSeek->IsFormatSupported(&TIME_FORMAT_BYTE), S_FALSE);
}

TEST_F(SeekingTest, WithoutUpstreamSeekingOnlyStopPositionAndRateSucceed) {
  // Turned off only now, after SetUp has made the pass-through, so the calls below go through an
  // existing one.
  m_upstream.m_bSeeking = false;
  // A marker value: GetStopPosition reports success without writing, so only an untouched 42 shows
  // that neither call stored anything.
  LONGLONG llValue = 42;
  EXPECT_EQ(m_pSeek->GetDuration(&llValue), E_NOTIMPL);
  EXPECT_EQ(m_pSeek->GetStopPosition(&llValue), S_OK);
  EXPECT_EQ(llValue, 42) << "left as it was";
  LONGLONG llPos = 50 * UNITS;
  EXPECT_EQ(m_pSeek->SetPositions(&llPos, AM_SEEKING_AbsolutePositioning, nullptr, 0), E_NOTIMPL);
  REFERENCE_TIME rtSeek = 0;
  EXPECT_FALSE(Input()->PullReader()->GetSeekTime(&rtSeek)) << "no seek without a duration";
  EXPECT_EQ(m_pSeek->SetRate(2.0), S_OK);
  EXPECT_EQ(m_pFilter->Demux().Rate(), 2.0);
}

// SetPositions as IMediaSeeking documents it, from a current position of
// 30 s and a stop position of 100 s (the duration).
TEST_F(SeekingTest, SetPositionsHonoursItsFlags) {
  constexpr DWORD kAbs = AM_SEEKING_AbsolutePositioning;
  constexpr DWORD kRel = AM_SEEKING_RelativePositioning;
  constexpr DWORD kInc = AM_SEEKING_IncrementalPositioning;
  constexpr DWORD kNo = AM_SEEKING_NoPositioning;
  constexpr DWORD kRet = AM_SEEKING_ReturnTime;
  // Stands for a null pointer in the table. It must be tested for before the conversion to 100 ns
  // units, as multiplying it would overflow.
  constexpr LONGLONG kNone = std::numeric_limits<LONGLONG>::min();
  struct Case {
    const char* name;
    LONGLONG current;  // in seconds; kNone for no pointer
    DWORD currentFlags;
    LONGLONG stop;
    DWORD stopFlags;
    HRESULT hr;
    LONGLONG seekAfter;  // seconds: where every run plays from afterwards
    LONGLONG stopAfter;
  };
  // Each row starts from 30 s and 100 s. Going back 40 s would give -10 s, which is held at 0; a
  // stop of -10 relative gives 100 - 10 = 90; an incremental stop counts from the new current
  // position, 40 + 15 = 55. The refused rows must leave 30 and 100 in place.
  const Case cases[] = {
      {"nothing moves", 0, kNo, 0, kNo, S_OK, 30, 100},
      {"absolute", 10, kAbs, 0, kNo, S_OK, 10, 100},
      {"relative", 5, kRel, 0, kNo, S_OK, 35, 100},
      {"relative before the start", -40, kRel, 0, kNo, S_OK, 0, 100},
      {"stop only, as put_StopTime sends it", 0, kNo, 50, kAbs, S_OK, 30, 50},
      {"current and stop together", 20, kAbs, 60, kAbs, S_OK, 20, 60},
      {"stop relative", 0, kNo, -10, kRel, S_OK, 30, 90},
      {"stop incremental from the new current", 40, kAbs, 15, kInc, S_OK, 40, 55},
      {"current incremental is refused", 5, kInc, 0, kNo, E_INVALIDARG, 30, 100},
      {"a position without a pointer", kNone, kAbs, 0, kNo, E_POINTER, 30, 100},
      {"return time", 12, kAbs | kRet, 0, kRel | kRet, S_OK, 12, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LONGLONG llBase = 30 * UNITS;
    LONGLONG llEnd = 100 * UNITS;
    // Puts both positions back before each row, so that no row depends on the one before it. The
    // recorded upstream calls are cleared afterwards, leaving only the call under test to be
    // counted.
    ASSERT_EQ(m_pSeek->SetPositions(&llBase, kAbs, &llEnd, kAbs), S_OK);
    m_upstream.m_setPositions.clear();

    LONGLONG llCurrent = c.current == kNone ? 0 : c.current * UNITS;
    LONGLONG llStop = c.stop * UNITS;
    EXPECT_EQ(m_pSeek->SetPositions(c.current == kNone ? nullptr : &llCurrent, c.currentFlags, &llStop,
                                    c.stopFlags),
              c.hr);
    REFERENCE_TIME rtSeek = -1;
    EXPECT_TRUE(Input()->PullReader()->GetSeekTime(&rtSeek));
    EXPECT_EQ(rtSeek, c.seekAfter * UNITS);
    LONGLONG llPos = -1, llStopPos = -1;
    EXPECT_EQ(m_pSeek->GetPositions(&llPos, &llStopPos), S_OK);
    EXPECT_EQ(llPos, c.seekAfter * UNITS) << "nothing delivered since: the position played from";
    EXPECT_EQ(llStopPos, c.stopAfter * UNITS);
    LONGLONG llStopRead = -1;
    EXPECT_EQ(m_pSeek->GetStopPosition(&llStopRead), S_OK);
    EXPECT_EQ(llStopRead, c.stopAfter * UNITS);
    // With the return flag the caller's variable is overwritten with the resulting absolute time:
    // in the last row the stop goes in as a relative 0 and comes back as 100 s.
    if (c.currentFlags & kRet) {
      EXPECT_EQ(llCurrent, c.seekAfter * UNITS);
    }
    if (c.stopFlags & kRet) {
      EXPECT_EQ(llStop, c.stopAfter * UNITS);
    }
    if (SUCCEEDED(c.hr)) {
      // Must be an assertion that ends the test, since the next lines index the first element.
      ASSERT_EQ(m_upstream.m_setPositions.size(), 1u);
      EXPECT_EQ(m_upstream.m_setPositions[0].currentFlags, 0u) << "the upstream moves nothing";
      EXPECT_EQ(m_upstream.m_setPositions[0].stopFlags, 0u);
    }
  }
}

// An upstream that cannot say where a time lies: reading starts in
// proportion to its duration, at full precision.
TEST_F(SeekingTest, WithoutConversionTheStartIsProportional) {
  m_pFilter->Stop();
  ConnectSink(m_pVideo, "video");
  ConnectSink(m_pAudio, "audio");
  struct Case {
    LONGLONG current;  // 100 ns, of a duration of 100 s over 1000003 bytes
    // Time times stream size over duration, rounded down, then down to a multiple of 4: the last
    // case gives 123457, which is 4 * 30864 + 1, so reading starts at 123456.
    LONGLONG startByte;
  };
  const Case cases[] = {
      {25 * UNITS, 250000},                                 // 250000.75 rounded down
      {50 * UNITS, 500000},                                 // 500001.5, to a multiple of 4
      {static_cast<LONGLONG>(99.9 * UNITS), 999000},        // 999002.997: no longer whole percent
      {static_cast<LONGLONG>(12.3456789 * UNITS), 123456},  // 123457.159...
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current);
    LONGLONG llCurrent = c.current;
    // The filter is stopped here, so the seek is only remembered; the Pause that follows starts
    // reading from it.
    ASSERT_EQ(m_pSeek->SetPositions(&llCurrent, AM_SEEKING_AbsolutePositioning, nullptr, 0), S_OK);
    ASSERT_EQ(m_pFilter->Pause(), S_OK);
    ASSERT_TRUE(m_upstream.WaitUntilRead());
    ASSERT_EQ(m_pFilter->Stop(), S_OK);
    const auto starts = m_upstream.RequestedStarts();
    ASSERT_FALSE(starts.empty());
    EXPECT_EQ(starts.front(), c.startByte);
    // The pull reader keeps its positions as bytes times UNITS, not as times.
    EXPECT_EQ(Input()->PullReader()->GetStart(), c.startByte * UNITS);
    // Without this, front() would still give the first case's start in the next round.
    m_upstream.ClearRequests();
  }
}

// A seek while reading stops the worker (flushing both outputs), moves it and
// starts it again.
TEST_F(SeekingTest, SeekWhileRunningFlushesAndRestarts) {
  m_pFilter->Stop();
  ConnectSink(m_pVideo, "video");
  ConnectSink(m_pAudio, "audio");
  m_upstream.m_nRequestDelayMs = 20;  // the first run is still reading when the seek comes
  ASSERT_EQ(m_pFilter->Run(0), S_OK);
  LONGLONG llCurrent = 90 * UNITS;
  ASSERT_EQ(m_pSeek->SetPositions(&llCurrent, AM_SEEKING_AbsolutePositioning, nullptr, 0), S_OK);
  // The pins pass their ends of stream on from threads of their own, in an
  // open order between the two.
  ASSERT_TRUE(m_log.WaitFor("video EndOfStream"));
  ASSERT_TRUE(m_log.WaitFor("audio EndOfStream"));
  ASSERT_EQ(m_pFilter->Stop(), S_OK);
  const std::vector<std::string> flush = {"audio BeginFlush", "video BeginFlush", "audio EndFlush",
                                          "video EndFlush"};
  // Ten entries in all: four from the seek's flush, two ends of stream and four from the stop's
  // flush. The interrupted first run must add no end of stream of its own.
  std::vector<std::string> want = flush;  // the seek's
  want.insert(want.end(), {"audio EndOfStream", "video EndOfStream"});
  want.insert(want.end(), flush.begin(), flush.end());  // the stop's
  std::vector<std::string> log = m_log.Take();
  ASSERT_EQ(log.size(), want.size());
  // Entries 4 and 5 are the two ends of stream; sorting just those allows either order while the
  // flushes are still compared in their exact order.
  std::sort(log.begin() + 4, log.begin() + 6);
  EXPECT_EQ(log, want);
  const auto starts = m_upstream.RequestedStarts();
  // 90 s of 100 s lies at byte 900002.7, which rounds down to 900000.
  EXPECT_EQ(std::count(starts.begin(), starts.end(), 900000), 1) << "read again from 90 percent";
}

// The rate takes effect when it is set, with no GetRate needed, and both
// pins report the rate in effect, also after a stop (which ends it).
TEST_F(SeekingTest, RateTakesEffectAtOnceAndBothPinsReportIt) {
  IMediaSeeking* pAudioSeek = nullptr;
  ASSERT_EQ(m_pAudio->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&pAudioSeek)), S_OK);
  auto rates = [&] {
    double dVideo = 0, dAudio = 0;
    EXPECT_EQ(m_pSeek->GetRate(&dVideo), S_OK);
    EXPECT_EQ(pAudioSeek->GetRate(&dAudio), S_OK);
    return std::make_pair(dVideo, dAudio);
  };
  EXPECT_EQ(m_pSeek->SetRate(2.0), S_OK);
  EXPECT_EQ(m_upstream.m_setRates, std::vector<double>{2.0});
  EXPECT_EQ(m_pFilter->Demux().Rate(), 2.0) << "in effect without GetRate";
  EXPECT_EQ(rates(), std::make_pair(2.0, 2.0));

  EXPECT_EQ(pAudioSeek->SetRate(0.5), S_OK);
  EXPECT_EQ(rates(), std::make_pair(0.5, 0.5)) << "one rate for the filter";
  EXPECT_EQ(m_pSeek->SetRate(1.0), S_OK);
  EXPECT_EQ(m_pFilter->Demux().Rate(), 1.0);
  EXPECT_EQ(rates(), std::make_pair(1.0, 1.0));

  m_upstream.m_hrSetRate = E_NOTIMPL;
  EXPECT_EQ(pAudioSeek->SetRate(3.0), S_OK) << "the upstream's refusal does not matter";
  // A proportion of 1000 means normal flow, so 500 asks for half as much data.
  Quality q = {Famine, 500, 0, 0};
  EXPECT_EQ(m_pVideo->Notify(nullptr, q), S_OK);
  EXPECT_EQ(rates(), std::make_pair(3.0, 3.0)) << "a quality notice changes nothing";
  ASSERT_EQ(m_pFilter->Stop(), S_OK);
  EXPECT_EQ(rates(), std::make_pair(1.0, 1.0)) << "after a stop, on both pins";
  EXPECT_EQ(m_pSeek->GetRate(nullptr), E_POINTER);
  pAudioSeek->Release();
}

// A rate that gives no finite sample duration is refused and recorded nowhere.
TEST_F(SeekingTest, RatesWithoutAFiniteDurationAreRefused) {
  // A rate other than the default 1.0, so that a refused call that resets the rate would show as
  // well as one that stores it.
  ASSERT_EQ(m_pSeek->SetRate(2.0), S_OK);
  m_upstream.m_setRates.clear();
  // The tiny positive values matter as much as zero: one 100 ns step divided by 1e-300 is 1e300,
  // far beyond a 64-bit time. NaN compares false with everything, so a plain test for "zero or
  // less" would let it through.
  for (double dRate : {0.0, -0.0, -1.0, 1e-300, std::numeric_limits<double>::denorm_min(),
                       std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                       std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(dRate);
    EXPECT_EQ(m_pSeek->SetRate(dRate), E_INVALIDARG);
    EXPECT_EQ(m_pFilter->Demux().Rate(), 2.0);
  }
  // The refusal must come before the upstream is told.
  EXPECT_TRUE(m_upstream.m_setRates.empty());
  EXPECT_EQ(m_pSeek->SetRate(1e-6), S_OK) << "slow, but finite";
  EXPECT_EQ(m_pSeek->SetRate(1e6), S_OK);
}

// Rates change while the worker assembles samples from them: the tsan build
// checks that this is free of data races.
TEST_F(SeekingTest, RateChangesWhileStreaming) {
  m_pFilter->Stop();
  recording::RecordingBuilder b;
  for (int i = 0; i < 200; ++i) b.Group({}).Audio(160).Video(3000);
  // Real groups replace the zeros from SetUp, giving the worker samples to assemble while the rate
  // changes.
  m_upstream.m_stream = b.Bytes();
  testsupport::CSinkInputPin* pVideoSink = ConnectSink(m_pVideo, "video");
  ASSERT_EQ(m_pFilter->Run(0), S_OK);
  for (int i = 0; i < 200; ++i) {
    // Results are not checked in this loop; what counts is that rate, quality and type calls run
    // on this thread while the worker streams.
    m_pSeek->SetRate(i % 2 ? 2.0 : 1.0);
    Quality q = {Flood, 1000, 0, 0};
    m_pVideo->Notify(nullptr, q);
    InputType other(Header(STREAM_VIDEO), 30);
    Input()->QueryAccept(&other.mt);
  }
  ASSERT_TRUE(m_upstream.WaitUntilRead());
  ASSERT_EQ(m_pFilter->Stop(), S_OK);
  // Shows that samples really were delivered; a run without them would have exercised nothing.
  EXPECT_GT(pVideoSink->m_nReceived.load(), 0);
}

}  // namespace
}  // namespace filter_test
