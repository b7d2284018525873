// The output pins' IMediaSeeking: the pass-through made on the first query,
// seeks that move the pull reader, and rates that reach the filter.
#include <cmath>
#include <limits>

#include "filter_fixture.h"

namespace filter_test {
namespace {

// Drives the seeking interface of the video output pin and checks where its calls end up: in the
// upstream's record of calls, in the start of the pull reader and in the rate fields of the
// filter. Setup connects a multimedia stream, makes both output pins and queries only the video
// pin. A seek turns a share of the duration into a byte offset for the reader. A rate first rests
// in the pin and raises a flag on the filter; the filter's own rate follows later, on a rate read,
// a quality notice or a seek.
class SeekingTest : public SplitterTest {
 protected:
  void SetUp() override {
    // The length is no multiple of 4 or 100, so byte offsets worked out from percentages leave
    // remainders that the seek must round.
    m_upstream.m_stream.assign(1000003, 0);
    ASSERT_EQ(ConnectInput(STREAM_MULTIMEDIA), S_OK);
    m_pVideo = PinAt(1);
    m_pAudio = PinAt(2);
    // This query makes the video pin's pass-through. The audio pin is left unqueried because the
    // first test relies on it having none.
    ASSERT_EQ(m_pVideo->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&m_pSeek)), S_OK);
  }
  void TearDown() override {
    // Null when an assertion in SetUp failed before the query; gtest still runs TearDown then.
    if (m_pSeek) m_pSeek->Release();
  }

  CSplitterOutputPin* m_pVideo = nullptr;
  CSplitterOutputPin* m_pAudio = nullptr;
  IMediaSeeking* m_pSeek = nullptr;
};

TEST_F(SeekingTest, PassThroughIsMadeOnceOnTheFirstQuery) {
  EXPECT_EQ(m_pAudio->m_pSeekPassThru, nullptr) << "nothing before the first query";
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
  // Goes back from the seeking facet to the pin, which must give the same IPin as the pin itself.
  ASSERT_EQ(m_pSeek->QueryInterface(IID_IPin, reinterpret_cast<void**>(&pPin)), S_OK);
  EXPECT_EQ(pPin, static_cast<IPin*>(m_pVideo));
  pPin->Release();
}

TEST_F(SeekingTest, DurationAndStopPositionComeFromUpstreamDuration) {
  LONGLONG llDuration = 0;
  LONGLONG llStop = 0;
  EXPECT_EQ(m_pSeek->GetDuration(&llDuration), S_OK);
  EXPECT_EQ(llDuration, 100 * UNITS);
  EXPECT_EQ(m_pSeek->GetStopPosition(&llStop), S_OK);
  EXPECT_EQ(llStop, llDuration) << "the upstream's own stop position is not asked for";
  LONGLONG llCurrent = 0;
  EXPECT_EQ(m_pSeek->GetCurrentPosition(&llCurrent), S_OK);
  EXPECT_EQ(llCurrent, 12345);
  GUID format = GUID_NULL;
  EXPECT_EQ(m_pSeek->GetTimeFormat(&format), S_OK);
  EXPECT_EQ(format, TIME_FORMAT_MEDIA_TIME);
  EXPECT_EQ(m_pSeek->IsFormatSupported(&TIME_FORMAT_BYTE), S_FALSE);
}

TEST_F(SeekingTest, WithoutUpstreamSeekingOnlyStopPositionAndRateSucceed) {
  // Turned off only after SetUp has made the pass-through, so the later calls fail here and not
  // the query.
  m_upstream.m_bSeeking = false;
  // A marker value: GetStopPosition succeeds below without writing, so S_OK alone does not mean
  // that the value was filled in.
  LONGLONG llValue = 42;
  EXPECT_EQ(m_pSeek->GetDuration(&llValue), E_NOTIMPL);
  EXPECT_EQ(m_pSeek->GetStopPosition(&llValue), S_OK);
  EXPECT_EQ(llValue, 42) << "left as it was";
  LONGLONG llPos = 50 * UNITS;
  EXPECT_EQ(m_pSeek->SetPositions(&llPos, AM_SEEKING_AbsolutePositioning, nullptr, 0), E_NOTIMPL);
  EXPECT_EQ(Input()->PullReader()->GetStart(), 0) << "no seek without a duration";
  EXPECT_EQ(m_pSeek->SetRate(2.0), S_OK);
  EXPECT_EQ(m_pFilter->m_bRateChanged.load(), 1);
}

TEST_F(SeekingTest, SetPositionsMovesThePullReaderAndTellsUpstreamToStay) {
  struct Case {
    LONGLONG current;
    DWORD flags;
    // Worked through for 99.9 seconds of 100: cut to 99 percent, 99 percent of 1000003 is
    // 990002.97, cut to 990002, and the multiple of 4 below it is 990000.
    LONGLONG startByte;
  };
  const Case cases[] = {
      {25 * UNITS, AM_SEEKING_AbsolutePositioning, 250000},  // 250000.75 rounded down
      {50 * UNITS, AM_SEEKING_AbsolutePositioning, 500000},  // 500001.5, to a multiple of 4
      {static_cast<LONGLONG>(99.9 * UNITS), AM_SEEKING_RelativePositioning, 990000},  // whole percent
      {0, AM_SEEKING_NoPositioning, 0},
  };
  // The cases share one reader, so each starts from the offset the one before left. The last must
  // bring it back from 990000 to 0 although its flag is AM_SEEKING_NoPositioning.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current);
    LONGLONG llCurrent = c.current;
    // A stop no upstream should see: the duration must be handed up in its place.
    LONGLONG llStop = 7;
    m_upstream.m_setPositions.clear();
    EXPECT_EQ(m_pSeek->SetPositions(&llCurrent, c.flags, &llStop, AM_SEEKING_AbsolutePositioning), S_OK);
    // The reader counts in media time, with one byte as one second, hence the factor UNITS.
    EXPECT_EQ(Input()->PullReader()->GetStart(), c.startByte * UNITS);
    ASSERT_EQ(m_upstream.m_setPositions.size(), 1u);
    const auto& p = m_upstream.m_setPositions[0];
    EXPECT_EQ(p.current, c.current);
    // Zero is AM_SEEKING_NoPositioning: the upstream gets the position but is told not to move to
    // it.
    EXPECT_EQ(p.currentFlags, 0u);
    EXPECT_EQ(p.stop, 100 * UNITS) << "the stop handed up is the duration";
    EXPECT_EQ(p.stopFlags, 0u);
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
  std::vector<std::string> want = flush;  // the seek's
  want.insert(want.end(), {"audio EndOfStream", "video EndOfStream"});
  want.insert(want.end(), flush.begin(), flush.end());  // the stop's
  std::vector<std::string> log = m_log.Take();
  // Must stop the test on a mismatch, since the sort below reaches into entries 4 and 5.
  ASSERT_EQ(log.size(), want.size());
  // Entries 0 to 3 are the seek's flush and 6 to 9 the stop's, both in fixed order. Only the two
  // ends of stream between them may swap, so only they are sorted.
  std::sort(log.begin() + 4, log.begin() + 6);
  EXPECT_EQ(log, want);
  const auto starts = m_upstream.RequestedStarts();
  // 90 percent of 1000003 is 900002.7, cut to 900002 and then down to a multiple of 4.
  EXPECT_EQ(std::count(starts.begin(), starts.end(), 900000), 1) << "read again from 90 percent";
}

TEST_F(SeekingTest, RateIsRecordedAtOnceAndPublishedByGetRate) {
  EXPECT_EQ(m_pSeek->SetRate(2.0), S_OK);
  EXPECT_EQ(m_upstream.m_setRates, std::vector<double>{2.0});
  EXPECT_EQ(m_pFilter->m_bRateChanged.load(), 1);
  EXPECT_EQ(m_pFilter->m_dRate.load(), 1.0) << "not yet handed to the filter";
  double dRate = 0;
  EXPECT_EQ(m_pSeek->GetRate(&dRate), S_OK);
  EXPECT_EQ(dRate, 2.0);
  EXPECT_EQ(m_pFilter->m_dRate.load(), 2.0);
  EXPECT_EQ(m_pSeek->GetRate(nullptr), E_POINTER);

  EXPECT_EQ(m_pSeek->SetRate(1.0), S_OK);
  EXPECT_EQ(m_pFilter->m_bRateChanged.load(), 0) << "cleared at once";
  // Going back to 1.0 lowers the flag but does not publish: the filter keeps 2.0 until something
  // reads the pin's rate.
  EXPECT_EQ(m_pFilter->m_dRate.load(), 2.0);

  m_upstream.m_hrSetRate = E_NOTIMPL;
  EXPECT_EQ(m_pSeek->SetRate(0.5), S_OK) << "the upstream's refusal does not matter";
  EXPECT_EQ(m_pVideo->m_dPinRate.load(), 0.5);
}

TEST_F(SeekingTest, QualityNoticesAndSeeksPublishThePinRate) {
  ASSERT_EQ(m_pSeek->SetRate(4.0), S_OK);
  // The proportion of 500 plays no part; the rate published is the pin's 4.0, unscaled.
  Quality q = {Famine, 500, 0, 0};
  EXPECT_EQ(m_pVideo->Notify(nullptr, q), S_OK);
  EXPECT_EQ(m_pFilter->m_dRate.load(), 4.0);

  ASSERT_EQ(m_pSeek->SetRate(3.0), S_OK);
  LONGLONG llCurrent = 0;
  ASSERT_EQ(m_pSeek->SetPositions(&llCurrent, AM_SEEKING_AbsolutePositioning, nullptr, 0), S_OK);
  EXPECT_EQ(m_pFilter->m_dRate.load(), 3.0);

  // The pin whose rate was read last decides.
  IMediaSeeking* pAudioSeek = nullptr;
  ASSERT_EQ(m_pAudio->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&pAudioSeek)), S_OK);
  double dRate = 0;
  pAudioSeek->GetRate(&dRate);
  pAudioSeek->Release();
  // SetRate was called on the video pin only, so the audio pin still holds 1.0, and reading it
  // replaces the 3.0 in the filter.
  EXPECT_EQ(m_pFilter->m_dRate.load(), 1.0);
}

// A rate that gives no finite sample duration is refused and recorded nowhere.
TEST_F(SeekingTest, RatesWithoutAFiniteDurationAreRefused) {
  // A valid rate first, so that a refused one leaking into the pin or the flag would show.
  ASSERT_EQ(m_pSeek->SetRate(2.0), S_OK);
  m_upstream.m_setRates.clear();
  // NaN fails every ordered comparison, so a test for zero or less does not catch it. The tiny
  // positive rates matter too: a duration of 400000 divided by 1e-300 is 4e305, far beyond 64
  // bits, while 1e-6 below gives 4e11, which fits.
  for (double dRate : {0.0, -0.0, -1.0, 1e-300, std::numeric_limits<double>::denorm_min(),
                       std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                       std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(dRate);
    EXPECT_EQ(m_pSeek->SetRate(dRate), E_INVALIDARG);
    EXPECT_EQ(m_pVideo->m_dPinRate.load(), 2.0);
    EXPECT_EQ(m_pFilter->m_bRateChanged.load(), 1);
  }
  // Empty since the clear above: a refused rate is not passed upstream either.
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
  // Replaced before Run, while no worker reads the stream.
  m_upstream.m_stream = b.Bytes();
  testsupport::CSinkInputPin* pVideoSink = ConnectSink(m_pVideo, "video");
  ASSERT_EQ(m_pFilter->Run(0), S_OK);
  for (int i = 0; i < 200; ++i) {
    // Alternating the rate lowers and raises the flag in turn, and the notice after it writes the
    // filter's rate, all while the worker runs.
    m_pSeek->SetRate(i % 2 ? 2.0 : 1.0);
    Quality q = {Flood, 1000, 0, 0};
    m_pVideo->Notify(nullptr, q);
    // Offers the connected input another type from this thread, so that type checking runs against
    // the worker too.
    InputType other(Header(STREAM_VIDEO), 30);
    Input()->QueryAccept(&other.mt);
  }
  // Lets the worker read to the end first, so that Stop does not cut the deliveries short.
  ASSERT_TRUE(m_upstream.WaitUntilRead());
  ASSERT_EQ(m_pFilter->Stop(), S_OK);
  EXPECT_GT(pVideoSink->m_nReceived.load(), 0);
}

}  // namespace
}  // namespace filter_test
