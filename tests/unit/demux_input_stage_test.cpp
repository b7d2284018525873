// The input stage over chunk cuts: reassembly across chunks, the first-group
// gate, the 30 fps override, resynchronisation and contained faults, with the
// trace and debugger texts captured.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "demux_harness.h"

using namespace demux_test;

namespace {

using recording::GroupDesc;
using recording::RecordingBuilder;

const std::string kCarryFull = "Splitter : \xC1\xD9\xCA\xB1\xBB\xBA\xB3\xE5\xC2\xFA";

// Group i of the builder's stream as the video sample it gives alone.
std::vector<uint8_t> VideoBlocksOf(RecordingBuilder& b, size_t i) {
  const auto& g = b.Groups()[i];
  std::vector<uint8_t> out;
  for (const auto& blk : g.blocks) {
    if (blk.kind >= 0x1003)
      out.insert(out.end(), b.Bytes().begin() + blk.offset, b.Bytes().begin() + blk.end);
  }
  return out;
}

void ExpectSameSamples(const std::vector<Delivered>& got, const std::vector<Delivered>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].bytes, want[i].bytes) << "sample " << i;
    ASSERT_EQ(got[i].start, want[i].start) << "sample " << i;
    ASSERT_EQ(got[i].stop, want[i].stop) << "sample " << i;
  }
}

TEST(InputStageTest, GroupOverThreeChunks) {
  RecordingBuilder b;
  b.Group().Video(300);
  b.Group().Audio(160).Video(30000);  // from the first chunk into the third
  b.Group().Video(500);
  const auto& g = b.Groups();
  DemuxHarness h(STREAM_VIDEO);
  const size_t cut1 = g[1].offset + 100, cut2 = cut1 + 20000;
  ASSERT_EQ(h.FeedCuts(b.Bytes(), {cut1, cut2}), S_OK);

  const auto video = h.Video();
  ASSERT_EQ(video.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(VideoPayload(video[i]), VideoBlocksOf(b, i)) << i;
  EXPECT_EQ(video[2].start, 2 * 400000);
  // A video-only stream has no audio pin: the audio block finds no buffer,
  // after its clock has stepped up to the video clock.
  EXPECT_EQ(h.debug.Texts(), std::vector<std::string>{"Audio step up Video!"});
  EXPECT_EQ(h.Traces(), std::vector<std::string>{"Cannot get audio delivery buffer!"});
}

// Every cut of a two-chunk stream, around the group starts included: a start
// code that the cut splits, or that sits in the last bytes of the first chunk,
// loses no group once the stream is synchronised.
TEST(InputStageTest, EveryTwoChunkCutDeliversEveryGroup) {
  RecordingBuilder b;
  b.Group().Audio(7).Video(60);
  b.Group({.flags = 0, .type = 0x1002}).Video(40).Audio(9);
  b.Group().Video(30).Audio(5).Video(25);  // video blocks on both sides of an audio block
  b.Group().Video(20);
  const std::vector<uint8_t>& bytes = b.Bytes();
  DemuxHarness whole(STREAM_MULTIMEDIA);
  ASSERT_EQ(whole.Feed(bytes, bytes.size()), S_OK);
  ASSERT_EQ(whole.Video().size(), 5u);
  ASSERT_EQ(whole.Audio().size(), 4u);  // the priming sample and three blocks
  for (size_t cut = 1; cut < bytes.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    DemuxHarness h(STREAM_MULTIMEDIA);
    ASSERT_EQ(h.FeedCuts(bytes, {cut}), S_OK);
    if (cut >= 5) {
      ExpectSameSamples(h.Video(), whole.Video());
      ExpectSameSamples(h.Audio(), whole.Audio());
    } else {
      // Unsynchronised, a first chunk of 4 bytes or fewer is dropped whole,
      // and the first group with it.
      const auto video = h.Video();
      ASSERT_EQ(video.size(), 4u);
      EXPECT_EQ(VideoPayload(video[0]), VideoBlocksOf(b, 1));
      EXPECT_EQ(h.Audio().size(), 3u);
    }
  }
}

// A carried group's payload holds bytes that qualify as a start code, with a
// group header behind them: the group stays whole.
TEST(InputStageTest, StartCodePatternInsideACarriedGroup) {
  RecordingBuilder fake;
  fake.Group().Video(30);
  std::vector<uint8_t> payload(3000, 0x55);
  std::copy(fake.Bytes().begin(), fake.Bytes().end(), payload.begin() + 1500);
  RecordingBuilder b;
  b.Group().Video(100);
  b.Group().Video(payload);
  b.Group().Video(50);
  const auto& g = b.Groups();
  DemuxHarness h(STREAM_VIDEO);
  // The second chunk lies inside the carried group and holds the pattern.
  ASSERT_EQ(h.FeedCuts(b.Bytes(), {g[1].offset + 200, g[1].offset + 2500}), S_OK);
  const auto video = h.Video();
  ASSERT_EQ(video.size(), 3u);
  EXPECT_EQ(VideoPayload(video[1]), VideoBlocksOf(b, 1));
}

TEST(InputStageTest, FirstGroupGate) {
  struct Case {
    uint16_t kind;
    uint8_t flags;
    uint32_t type;
    bool accepted;
    const char* trace;
  };
  const std::vector<Case> cases = {
      {STREAM_VIDEO, 0, 0x1001, true, nullptr},
      {STREAM_VIDEO, 3, 0x1002, true, nullptr},
      {STREAM_VIDEO, 1, 0x1003, false, nullptr},
      {STREAM_AUDIO, 1, 0x7777, true, nullptr},
      {STREAM_AUDIO, 0x10, 0x1001, false, nullptr},  // only the low nibble counts
      {STREAM_MULTIMEDIA, 5, 0x1001, true, nullptr},
      {STREAM_MULTIMEDIA, 5, 0x1002, false, nullptr},
      {STREAM_MULTIMEDIA, 0, 0x1001, true, "Multimedia stream!\n"},
      {STREAM_MULTIMEDIA, 0, 0x1002, true, "Multimedia stream!\n"},
      {STREAM_MULTIMEDIA, 0, 0x1003, false, nullptr},
      {0x1004, 1, 0x1001, false, "Splitter : Unknow Stream Type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << std::hex << c.kind << " nibble " << int(c.flags) << " type " << c.type);
    RecordingBuilder b;
    b.Group({.flags = c.flags, .type = c.type}).Audio(10).Video(10);
    DemuxHarness h(c.kind);
    h.SpendPriming();
    ASSERT_EQ(h.Feed(b.Bytes(), b.Bytes().size()), S_OK);
    std::vector<std::string> gateTexts;
    for (const std::string& t : h.Traces()) {
      if (t == "Multimedia stream!\n" || t == "Splitter : Unknow Stream Type") gateTexts.push_back(t);
    }
    EXPECT_EQ(gateTexts, c.trace ? std::vector<std::string>{c.trace} : std::vector<std::string>{});
    // Delivered or not; for a multimedia start, behind a priming sample.
    EXPECT_EQ(h.Video().size() + h.Audio().size() > 0, c.accepted);
    const bool primed = c.trace && c.kind == STREAM_MULTIMEDIA;
    EXPECT_EQ(!h.Audio().empty() && h.Audio()[0].bytes.size() == 176, primed);
  }
}

TEST(InputStageTest, GateHoldsUntilAnAcceptableGroupThenLetsAllThrough) {
  RecordingBuilder b;
  for (int i = 0; i < 3; ++i) b.Group({.flags = 0}).Audio(10 + i);
  b.Group({.flags = 2}).Audio(20);
  b.Group({.flags = 0}).Audio(30);
  DemuxHarness h(STREAM_AUDIO);
  ASSERT_EQ(h.Feed(b.Bytes(), 4096), S_OK);
  const auto audio = h.Audio();
  ASSERT_EQ(audio.size(), 2u);
  EXPECT_EQ(AudioPayload(audio[0]).size(), 20u);
  EXPECT_EQ(AudioPayload(audio[1]).size(), 30u);
  EXPECT_EQ(audio[0].start, 0) << "refused groups advance no clock";
}

TEST(InputStageTest, MultimediaGateRefusesThenRearmsPriming) {
  RecordingBuilder b;
  b.Group({.flags = 5, .type = 0x1002}).Audio(10).Video(10);  // refused
  b.Group({.flags = 0, .type = 0x1002}).Audio(10).Video(10);  // accepted, arms the priming
  DemuxHarness h(STREAM_MULTIMEDIA);
  h.SpendPriming();
  ASSERT_EQ(h.Feed(b.Bytes(), b.Bytes().size()), S_OK);
  EXPECT_EQ(h.Traces(),
            (std::vector<std::string>{"Multimedia stream!\n", "Splitter : audio_adpcm block_size = 160\n",
                                      "Splitter : send a cheat audio sample\n"}));
  ASSERT_EQ(h.Audio().size(), 2u);
  EXPECT_EQ(h.Audio()[0].bytes.size(), 176u);
  EXPECT_EQ(h.Video().size(), 1u);
}

TEST(InputStageTest, ThirtyFpsOverrideOnlyInThePass) {
  RecordingBuilder b;
  b.Group({.type = 0x1003, .fps = 30}).Video(10);  // refused by the gate, still overrides
  b.Group({.fps = 25}).Video(20000);
  {
    DemuxHarness h(STREAM_VIDEO, 0x1001, 25);
    ASSERT_EQ(h.FeedCuts(b.Bytes(), {b.Groups()[1].offset}), S_OK);
    EXPECT_EQ(h.D().FrameRate(), 30);
    ASSERT_EQ(h.Video().size(), 1u);
    EXPECT_EQ(h.Video()[0].stop - h.Video()[0].start, 400000)
        << "the 25 fps group that followed set its own duration";
    EXPECT_EQ(ReadLE32(h.Video()[0].bytes.data() + 24), 30u) << "the prefix carries the frame rate";
  }
  RecordingBuilder c;
  c.Group({.fps = 30}).Video(20000);
  {
    DemuxHarness h(STREAM_VIDEO, 0x1001, 25);
    ASSERT_EQ(h.FeedCuts(c.Bytes(), {100}), S_OK);
    ASSERT_EQ(h.Video().size(), 1u);
    EXPECT_EQ(h.D().FrameRate(), 25) << "a group completed from the carry-over buffer does not override";
    EXPECT_EQ(h.Video()[0].stop, 333333);
  }
}

TEST(InputStageTest, UnsynchronisedChunksAreSearchedFromTheirFirstByte) {
  RecordingBuilder b;
  b.Raw(std::vector<uint8_t>(100, 0x33));
  b.Group().Video(10);
  const std::vector<uint8_t>& bytes = b.Bytes();
  // Junk only: dropped, still unsynchronised.
  DemuxHarness h(STREAM_VIDEO);
  ASSERT_EQ(h.FeedCuts(bytes, {50, 100}), S_OK);
  EXPECT_EQ(h.Video().size(), 1u);

  // A word 1 just before the group's start code: the last of the run starts
  // the group.
  RecordingBuilder run;
  run.Raw({1, 0, 0, 0});
  run.Group().Video(10);
  DemuxHarness h2(STREAM_VIDEO);
  ASSERT_EQ(h2.Feed(run.Bytes(), run.Bytes().size()), S_OK);
  ASSERT_EQ(h2.Video().size(), 1u);
  EXPECT_EQ(VideoPayload(h2.Video()[0]), VideoBlocksOf(run, 0));

  // A start code in the last four bytes of a chunk, unsynchronised: lost.
  DemuxHarness lost(STREAM_VIDEO);
  ASSERT_EQ(lost.FeedCuts(bytes, {102}), S_OK);
  EXPECT_EQ(lost.Video().size(), 0u);
}

TEST(InputStageTest, GroupLargerThanTheCarryBufferIsDropped) {
  RecordingBuilder b;
  b.Group().Video(100);
  b.Group().Video(600000);
  b.Group().Video(200);
  DemuxHarness h(STREAM_VIDEO);
  ASSERT_EQ(h.Feed(b.Bytes(), 102400), S_OK);
  EXPECT_EQ(h.debug.Count(kCarryFull), 1u);
  const auto video = h.Video();
  ASSERT_EQ(video.size(), 2u);
  EXPECT_EQ(VideoPayload(video[1]), VideoBlocksOf(b, 2));
}

// A length field is checked against the bytes present before any pointer is
// formed from it. A group that can never fit the carry-over buffer is dropped
// as soon as its walk shows it, and the groups after it are found; one that
// could fit swallows what follows until it is complete.
TEST(InputStageTest, LengthFieldBeyondTheData) {
  struct Case {
    uint32_t field;
    size_t video;  // samples delivered
    bool waiting;  // the damaged group is still carried at the end
  };
  const std::vector<Case> cases = {
      {0xFFFFFFFFu, 2, false}, {0x80000000u, 2, false}, {0x7FFFFFFFu, 2, false},
      {600000u, 2, false},     {300000u, 1, true},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {256, 100000}) {
      SCOPED_TRACE(::testing::Message() << "length field " << c.field << ", chunks of " << chunk);
      RecordingBuilder b;
      b.Group().Video(100);
      b.Group().Block({.kind = 0x1003, .length = 40, .length_field = c.field});
      b.Group().Video(100);
      DemuxHarness h(STREAM_VIDEO);
      ASSERT_EQ(h.Feed(b.Bytes(), chunk), S_OK);
      ASSERT_EQ(h.Video().size(), c.video);
      if (c.video == 2) {
        EXPECT_EQ(VideoPayload(h.Video()[1]), VideoBlocksOf(b, 2));
      }
      EXPECT_EQ(h.debug.Count(kCarryFull), c.waiting ? 0u : 1u);
    }
  }
}

// A group whose count code promises more blocks than it has takes the next
// group's start code for a block of an unknown kind. When that start code
// came in an earlier chunk, the group is cut within the carried bytes, and
// the next group still begins there.
TEST(InputStageTest, NextGroupStartingInsideTheCarriedBytes) {
  RecordingBuilder b;
  b.Group().Video(100);
  b.Group({.block_count_code = 0x1003}).Video(3000).Video(50);
  b.Group().Video(70);
  b.Group().Video(80);
  const auto& g = b.Groups();
  for (size_t into : {1, 8, 10, 19, 30, 47}) {
    SCOPED_TRACE(into);
    DemuxHarness h(STREAM_VIDEO);
    ASSERT_EQ(h.FeedCuts(b.Bytes(), {g[1].offset + 500, g[2].offset + into}), S_OK);
    const auto video = h.Video();
    ASSERT_EQ(video.size(), 5u);
    EXPECT_EQ(VideoPayload(video[1]), VideoBlocksOf(b, 1));
    EXPECT_EQ(VideoPayload(video[3]), VideoBlocksOf(b, 2));
    EXPECT_EQ(VideoPayload(video[4]), VideoBlocksOf(b, 3));
    EXPECT_EQ(h.debug.Count("pBlockParser BuildBlock BR_FAIL!\n"), 1u);
  }
}

TEST(InputStageTest, BlockCountBelowTheBaseWalksToAnUnknownBlock) {
  RecordingBuilder b;
  b.Group({.block_count_code = 0x0FFF}).Video(100).Video(50);
  b.Raw({0x00, 0x20});  // a block kind 0x2000 header ends the walk
  b.Raw(std::vector<uint8_t>(18, 0));
  b.Group().Video(70);
  DemuxHarness h(STREAM_VIDEO);
  ASSERT_EQ(h.Feed(b.Bytes(), 90), S_OK);
  // Two samples of the shortened group, one of the next.
  ASSERT_EQ(h.Video().size(), 3u);
  EXPECT_EQ(ReadLE32(h.Video()[0].bytes.data()), 2u);
  EXPECT_EQ(VideoPayload(h.Video()[2]), VideoBlocksOf(b, 1));
  EXPECT_EQ(h.debug.Count("pBlockParser BuildBlock BR_FAIL!\n"), 1u);
}

TEST(InputStageTest, NoCarryBufferLosesSplitGroups) {
  RecordingBuilder b;
  b.Group().Video(100);
  b.Group().Video(100);
  b.Group().Video(100);
  DemuxHarness h(STREAM_VIDEO);
  h.D().SetCarryCapacity(0);
  ASSERT_EQ(h.FeedCuts(b.Bytes(), {b.Groups()[1].offset + 60}), S_OK);
  EXPECT_EQ(h.Video().size(), 2u);
  EXPECT_EQ(h.Traces(), std::vector<std::string>{"Splitter : Buf is over!"});
}

}  // namespace

namespace {

struct Totals {
  uint64_t audioBlocks = 0, videoBlocks = 0, largest = 0;
};

std::vector<uint8_t> CleanStream(uint64_t groups, Totals* totals) {
  recording::GenerateOptions o;
  o.kind = STREAM_MULTIMEDIA;
  o.groups = groups;
  o.seed = 7;
  recording::RecordingGenerator gen(o);
  std::vector<uint8_t> bytes;
  while (gen.Next()) {
    bytes.insert(bytes.end(), gen.Data(), gen.Data() + gen.Size());
    totals->audioBlocks += gen.Summary().audio_blocks;
    totals->videoBlocks += gen.Summary().video_blocks;
    totals->largest = std::max<uint64_t>(totals->largest, gen.Size());
  }
  return bytes;
}

// One clean stream at many chunk sizes, from a few dozen bytes to more than
// the largest group: every group arrives, in order, with the same bytes and
// times as when the whole stream comes in one chunk.
TEST(InputStageTest, CleanStreamSurvivesEveryChunkSize) {
  Totals totals;
  const std::vector<uint8_t> bytes = CleanStream(60, &totals);
  ASSERT_GT(totals.largest, 102400u) << "some groups must be larger than a read";
  ASSERT_LT(totals.largest, 512000u);

  DemuxHarness whole(STREAM_MULTIMEDIA);
  ASSERT_EQ(whole.Feed(bytes, bytes.size()), S_OK);
  const auto video = whole.Video();
  const auto audio = whole.Audio();
  ASSERT_EQ(video.size(), totals.videoBlocks);
  ASSERT_EQ(audio.size(), totals.audioBlocks + 1);  // and the priming sample
  for (size_t i = 1; i < video.size(); ++i) ASSERT_EQ(video[i].start, video[i - 1].stop);

  for (size_t chunk : {37, 64, 100, 999, 4096, 10239, 10240, 65536, 102400, 250000, 700000}) {
    SCOPED_TRACE("chunks of " + std::to_string(chunk));
    DemuxHarness h(STREAM_MULTIMEDIA);
    ASSERT_EQ(h.Feed(bytes, chunk), S_OK);
    ExpectSameSamples(h.Video(), video);
    ExpectSameSamples(h.Audio(), audio);
    EXPECT_TRUE(h.Traces() == whole.Traces());
    EXPECT_TRUE(h.debug.Texts() == whole.debug.Texts());
  }
}

TEST(InputStageTest, FailedDeliveriesAreTracedAndTheReadingGoesOn) {
  RecordingBuilder b;
  b.Group().Audio(10).Audio(10).Video(10);
  b.Group().Audio(10).Video(10).Video(10);
  DemuxHarness h(STREAM_MULTIMEDIA);
  h.SpendPriming();
  h.AudioSink()->m_nFailAt = h.AudioSink()->m_nReceived;  // the first group's first audio sample
  h.VideoSink()->m_nFailAt = 0;                           // the second group's first video sample
  ASSERT_EQ(h.Feed(b.Bytes(), b.Bytes().size()), S_OK);
  EXPECT_EQ(h.Traces(),
            (std::vector<std::string>{"Failed to deliver audio sample!", "Failed to process group!!\n"}));
  // The first group: its audio clock advanced, its second audio block and
  // its video dropped. The second: its audio, then one video sample refused
  // and the other dropped.
  ASSERT_EQ(h.Audio().size(), 1u);
  EXPECT_EQ(h.Audio()[0].start, 400000);
  EXPECT_EQ(h.Video().size(), 0u);
  EXPECT_EQ(h.VideoSink()->m_nReceived, 1);
  EXPECT_EQ(h.OutstandingSamples(), 0);
  RecordingBuilder next;
  next.Group().Video(10);
  ASSERT_EQ(h.Feed(next.Bytes(), next.Bytes().size()), S_OK);
  ASSERT_EQ(h.Video().size(), 1u);
  EXPECT_EQ(h.Video()[0].start, 400000) << "the refused sample advanced the clock";
}

TEST(InputStageTest, FailedPrimingStaysArmed) {
  RecordingBuilder b;
  b.Group().Audio(10).Video(10);
  b.Group().Audio(10).Video(10);
  DemuxHarness h(STREAM_MULTIMEDIA);
  h.AudioSink()->m_nFailAt = 0;
  ASSERT_EQ(h.Feed(b.Bytes(), b.Bytes().size()), S_OK);
  // The first group ends with its priming sample; the second sends it again.
  ASSERT_EQ(h.Audio().size(), 2u);
  EXPECT_EQ(h.Audio()[0].bytes.size(), 176u);
  EXPECT_EQ(h.Audio()[0].start, 400000);
  EXPECT_EQ(h.Video().size(), 1u);
  EXPECT_EQ(h.OutstandingSamples(), 0);
  // Sent: the next group brings none.
  RecordingBuilder next;
  next.Group().Audio(10);
  ASSERT_EQ(h.Feed(next.Bytes(), next.Bytes().size()), S_OK);
  ASSERT_EQ(h.Audio().size(), 3u);
  EXPECT_EQ(h.Audio()[2].bytes.size(), 16u + 10u);
}

TEST(InputStageTest, NoDeliveryBufferDisarmsThePriming) {
  RecordingBuilder b;
  b.Group().Audio(10).Video(10);
  DemuxHarness h(STREAM_MULTIMEDIA);
  static_cast<CBasePin*>(h.F().m_pAudioPin)->Inactive();  // the allocator is decommitted
  ASSERT_EQ(h.Feed(b.Bytes(), b.Bytes().size()), S_OK);
  EXPECT_EQ(h.Traces(), (std::vector<std::string>{"Cannot get audio delivery buffer!",
                                                  "Cannot get audio delivery buffer!"}));
  EXPECT_EQ(h.Video().size(), 1u);
  // Disarmed: with buffers again, the next group brings no priming sample.
  static_cast<CBasePin*>(h.F().m_pAudioPin)->Active();
  RecordingBuilder next;
  next.Group().Audio(10);
  ASSERT_EQ(h.Feed(next.Bytes(), next.Bytes().size()), S_OK);
  ASSERT_EQ(h.Audio().size(), 1u);
  EXPECT_EQ(h.Audio()[0].bytes.size(), 16u + 10u);
}

// A fault inside a group's assembly abandons the rest of that group; the
// input stage goes on with the next.
TEST(InputStageTest, FaultInAGroupIsContained) {
  RecordingBuilder b;
  b.Group().Video(10).Video(10);
  b.Group().Video(30000);
  b.Group().Video(10);
  DemuxHarness h(STREAM_VIDEO);
  h.VideoSink()->m_nThrowAt = 0;
  ASSERT_EQ(h.FeedCuts(b.Bytes(), {b.Groups()[1].offset + 100}), S_OK);
  EXPECT_EQ(h.Video().size(), 2u);
  EXPECT_EQ(VideoPayload(h.Video()[1]), VideoBlocksOf(b, 2));
  EXPECT_EQ(h.OutstandingSamples(), 0) << "the abandoned sample was released";
}

// A fault in the input stage itself empties the carry-over buffer and ends
// the reading; the sync and gate flags stay.
TEST(InputStageTest, FaultInTheInputStageEmptiesTheCarryOver) {
  RecordingBuilder b;
  b.Group({.flags = 0}).Video(10);
  b.Group().Video(30000);
  DemuxHarness h(STREAM_MULTIMEDIA);
  SetTraceObserver([](const char* text) {
    if (std::string(text) == "Multimedia stream!\n") throw std::runtime_error("trace fault");
  });
  EXPECT_EQ(h.FeedCuts(b.Bytes(), {b.Groups()[1].offset + 100}), E_FAIL);
  EXPECT_TRUE(h.Video().empty());
  // The stream again: nothing of the first pass is carried into it, and the
  // gate judges its first group afresh, priming the audio once more.
  SetTraceObserver([](const char* text) { TraceLog().push_back(text); });
  ASSERT_EQ(h.FeedCuts(b.Bytes(), {b.Groups()[1].offset + 100}), S_OK);
  ASSERT_EQ(h.Video().size(), 2u);
  EXPECT_EQ(VideoPayload(h.Video()[0]), VideoBlocksOf(b, 0));
  EXPECT_EQ(VideoPayload(h.Video()[1]), VideoBlocksOf(b, 1));
  ASSERT_FALSE(h.Traces().empty());
  EXPECT_EQ(h.Traces()[0], "Multimedia stream!\n");
  ASSERT_FALSE(h.Audio().empty());
  EXPECT_EQ(h.Audio()[0].bytes.size(), 176u) << "the priming sample";
}

class FailingSample : public IMediaSample {
 public:
  STDMETHODIMP QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP GetPointer(BYTE** pp) override {
    *pp = nullptr;
    return E_POINTER;
  }
  STDMETHODIMP_(long) GetSize() override { return 100; }
  STDMETHODIMP GetTime(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
  STDMETHODIMP SetTime(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
  STDMETHODIMP IsSyncPoint() override { return S_FALSE; }
  STDMETHODIMP SetSyncPoint(BOOL) override { return S_OK; }
  STDMETHODIMP IsPreroll() override { return S_FALSE; }
  STDMETHODIMP SetPreroll(BOOL) override { return S_OK; }
  STDMETHODIMP_(long) GetActualDataLength() override { return 100; }
  STDMETHODIMP SetActualDataLength(long) override { return S_OK; }
  STDMETHODIMP GetMediaType(AM_MEDIA_TYPE**) override { return S_FALSE; }
  STDMETHODIMP SetMediaType(AM_MEDIA_TYPE*) override { return S_OK; }
  STDMETHODIMP IsDiscontinuity() override { return S_FALSE; }
  STDMETHODIMP SetDiscontinuity(BOOL) override { return S_OK; }
  STDMETHODIMP GetMediaTime(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }
  STDMETHODIMP SetMediaTime(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }
};

TEST(InputStageTest, SampleWithoutADataPointer) {
  DemuxHarness h(STREAM_VIDEO);
  FailingSample sample;
  EXPECT_EQ(h.D().ReceiveSample(&sample), E_POINTER);
  EXPECT_EQ(h.D().ReceiveSample(nullptr), E_POINTER);
}

}  // namespace

namespace {

// Damaged streams at random chunk cuts: whatever the bytes, every sample that
// goes out is well formed, the clocks never run back, and the carry-over
// buffer stays within its bounds. Reads past a chunk are AddressSanitizer's.
TEST(InputStageTest, DamagedStreamsAtRandomCuts) {
  std::mt19937_64 rng(2024);
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    recording::GenerateOptions o;
    o.kind = STREAM_MULTIMEDIA;
    o.groups = 30;
    o.seed = 100 + round;
    const std::vector<uint8_t> clean = recording::GenerateRecording(o);
    std::vector<uint8_t> stream(clean.begin() + 40, clean.end());
    std::vector<recording::Damage> ops;
    for (int i = 0; i < 6; ++i) {
      recording::Damage d;
      d.kind = static_cast<recording::Damage::Kind>(rng() % 3);
      d.offset = rng() % stream.size();
      d.length = 1 + rng() % 3000;
      d.mask = static_cast<uint8_t>(1 + rng() % 255);
      d.seed = rng();
      ops.push_back(d);
    }
    stream = recording::ApplyDamage(stream, ops);

    DemuxHarness h(STREAM_MULTIMEDIA);
    for (size_t at = 0; at < stream.size();) {
      const size_t n = std::min<size_t>(stream.size() - at, 1 + rng() % 150000);
      ASSERT_EQ(h.Chunk(stream.data() + at, n), S_OK);
      at += n;
    }
    REFERENCE_TIME last = 0;
    for (const Delivered& s : h.Video()) {
      ASSERT_GE(s.bytes.size(), 32u);
      const uint32_t nBlocks = ReadLE32(s.bytes.data()), k = ReadLE32(s.bytes.data() + 4);
      ASSERT_GE(k, 1u);
      ASSERT_LE(k, nBlocks);
      size_t off = 32;
      for (uint32_t j = 0; j < nBlocks; ++j) {
        ASSERT_LE(off + 20, s.bytes.size());
        const uint16_t kind = ReadLE16(s.bytes.data() + off);
        ASSERT_TRUE(kind >= 0x1003 && kind <= 0x1005);
        off += 20 + ReadLE32(s.bytes.data() + off + 16);
      }
      ASSERT_EQ(off, s.bytes.size());
      ASSERT_GE(s.start, last);
      ASSERT_GE(s.stop, s.start);
      last = s.start;
    }
    last = 0;
    for (const Delivered& s : h.Audio()) {
      ASSERT_GE(s.bytes.size(), 16u);
      const uint32_t kind = ReadLE32(s.bytes.data());
      ASSERT_TRUE(kind == 0x1001 || kind == 0x1002);
      ASSERT_GE(s.start, last);
      last = s.start;
    }
    EXPECT_EQ(h.OutstandingSamples(), 0);
  }
}

}  // namespace
