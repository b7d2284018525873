// Sample assembly: the audio and video sample layouts byte for byte, their
// times, the priming sample, the rate, and the failure paths.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "demux/timing.h"
#include "demux_harness.h"

using namespace demux_test;

namespace {

using recording::GroupDesc;
using recording::RecordingBuilder;

std::vector<uint8_t> Slice(const std::vector<uint8_t>& v, size_t from, size_t to) {
  return std::vector<uint8_t>(v.begin() + from, v.begin() + to);
}

std::vector<uint8_t> AudioSampleOf(RecordingBuilder& b, const recording::BlockInfo& blk) {
  std::vector<uint8_t> s(16, 0);
  WriteLE32(s.data(), blk.kind);
  const auto payload = Slice(b.Bytes(), blk.payload, blk.end);
  s.insert(s.end(), payload.begin(), payload.end());
  return s;
}

// The worked example: a multimedia stream's first group with two audio
// blocks and one video block at 25 frames per second.
TEST(SampleAssemblyTest, FirstMultimediaGroup) {
  RecordingBuilder b;
  b.Group({.flags = 1,
           .type = 0x1001,
           .fps = 25,
           .pass32 = 0x11111111,
           .pass36 = 0x22222222,
           .pass40 = 0x33333333})
      .Audio(160)
      .Audio(160, 0x1002)
      .Video(5000);
  DemuxHarness h(STREAM_MULTIMEDIA, 0x1001, 25);
  ASSERT_EQ(h.DeliverGroupOf(b), S_OK);

  const auto audio = h.Audio();
  ASSERT_EQ(audio.size(), 3u);
  std::vector<uint8_t> priming(176, 0x0F);
  WriteLE32(priming.data(), 0x1002);
  std::fill(priming.begin() + 4, priming.begin() + 16, 0);
  EXPECT_EQ(audio[0].bytes, priming);
  EXPECT_EQ(audio[0].start, 0);
  EXPECT_EQ(audio[0].stop, 400000);
  const auto& g = b.Groups()[0];
  EXPECT_EQ(audio[1].bytes, AudioSampleOf(b, g.blocks[0]));
  EXPECT_EQ(audio[2].bytes, AudioSampleOf(b, g.blocks[1]));
  EXPECT_EQ(audio[1].start, 400000);
  EXPECT_EQ(audio[1].stop, 800000);
  EXPECT_EQ(audio[2].start, 800000);
  EXPECT_EQ(audio[2].stop, 1200000);

  const auto video = h.Video();
  ASSERT_EQ(video.size(), 1u);
  std::vector<uint8_t> expected(32);
  const uint32_t prefix[8] = {1, 1, 0x1001, 0x11111111, 0x22222222, 0x33333333, 25, 1};
  for (int i = 0; i < 8; ++i) WriteLE32(expected.data() + 4 * i, prefix[i]);
  const auto block = Slice(b.Bytes(), g.blocks[2].offset, g.blocks[2].end);
  expected.insert(expected.end(), block.begin(), block.end());
  EXPECT_EQ(video[0].bytes, expected);
  EXPECT_EQ(video[0].start, 0);
  EXPECT_EQ(video[0].stop, 400000);

  for (const auto& s : audio) EXPECT_TRUE(s.sync && !s.discontinuity && !s.preroll);
  EXPECT_TRUE(video[0].sync && !video[0].discontinuity && !video[0].preroll);
  EXPECT_FALSE(h.debug.Contains("Audio step up Video!"));
  EXPECT_EQ(h.Traces(), (std::vector<std::string>{"Splitter : audio_adpcm block_size = 160\n",
                                                  "Splitter : send a cheat audio sample\n"}));
  // Sent once: the next group has its own samples only.
  ASSERT_EQ(h.DeliverGroupOf(b), S_OK);
  ASSERT_EQ(h.Audio().size(), 5u);
  EXPECT_EQ(h.Audio()[3].bytes, AudioSampleOf(b, g.blocks[0]));
  EXPECT_EQ(h.Audio()[3].start, 1200000);
}

TEST(SampleAssemblyTest, EachVideoSampleCarriesEveryVideoBlock) {
  RecordingBuilder b;
  // Audio between the video blocks: the video blocks are gathered around it.
  b.Group({.fps = 30}).Video(100, 0x1003).Audio(20).Video(200, 0x1004).Video(300, 0x1005);
  DemuxHarness h(STREAM_VIDEO);
  ASSERT_EQ(h.DeliverGroupOf(b), S_OK);
  const auto& g = b.Groups()[0];
  std::vector<uint8_t> blocks = Slice(b.Bytes(), g.blocks[0].offset, g.blocks[0].end);
  const auto rest = Slice(b.Bytes(), g.blocks[2].offset, g.blocks[3].end);
  blocks.insert(blocks.end(), rest.begin(), rest.end());

  const auto video = h.Video();
  ASSERT_EQ(video.size(), 3u);
  for (uint32_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(ReadLE32(video[k].bytes.data()), 3u);
    EXPECT_EQ(ReadLE32(video[k].bytes.data() + 4), k + 1);
    EXPECT_EQ(VideoPayload(video[k]), blocks);
    EXPECT_EQ(video[k].start, 333333 * REFERENCE_TIME{k});
    EXPECT_EQ(video[k].stop, 333333 * REFERENCE_TIME{k + 1});
  }
  EXPECT_TRUE(h.Audio().empty()) << "a video-only stream has no audio pin";
}

TEST(SampleAssemblyTest, AudioClockStepsUpToTheVideoClock) {
  // A multimedia stream whose clocks a first group has set apart: its video
  // blocks take the video clock to `video`, its audio blocks (after the
  // priming sample) the audio clock to `audio`.
  struct Case {
    int videoBlocks, audioBlocks;
    REFERENCE_TIME firstStart;
    bool stepUp;
  };
  const std::vector<Case> cases = {
      {3, 0, 1200000, true},   // audio 400000 (the priming sample), video 1200000
      {3, 2, 1200000, false},  // both at 1200000
      {3, 3, 1600000, false},  // audio ahead
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.audioBlocks);
    RecordingBuilder first;
    first.Group();
    for (int i = 0; i < c.audioBlocks; ++i) first.Audio(80);
    for (int i = 0; i < c.videoBlocks; ++i) first.Video(10, i == 0 ? kBlockVideoKey : kBlockVideoDelta);
    RecordingBuilder b;
    b.Group().Audio(80).Audio(80);
    DemuxHarness h(STREAM_MULTIMEDIA);
    ASSERT_EQ(h.DeliverGroupOf(first), S_OK);
    h.Forget();
    ASSERT_EQ(h.DeliverGroupOf(b), S_OK);
    ASSERT_EQ(h.Audio().size(), 2u);
    EXPECT_EQ(h.Audio()[0].start, c.firstStart);
    EXPECT_EQ(h.Audio()[1].stop, c.firstStart + 800000);
    EXPECT_EQ(h.debug.Count("Audio step up Video!"), c.stepUp ? 1u : 0u);
  }
  // No audio in the group: no step-up; the audio that follows goes on from
  // its own clock, then steps up.
  RecordingBuilder v;
  v.Group().Video(10).Video(10, kBlockVideoDelta).Video(10, kBlockVideoDelta);
  DemuxHarness h(STREAM_MULTIMEDIA);
  h.SpendPriming();
  ASSERT_EQ(h.DeliverGroupOf(v), S_OK);
  EXPECT_FALSE(h.debug.Contains("Audio step up Video!"));
  RecordingBuilder a;
  a.Group().Audio(80);
  ASSERT_EQ(h.DeliverGroupOf(a), S_OK);
  ASSERT_EQ(h.Audio().size(), 1u);
  EXPECT_EQ(h.Audio()[0].start, 1200000);
  EXPECT_TRUE(h.debug.Contains("Audio step up Video!"));
}

TEST(SampleAssemblyTest, PrimingPayloadByCodec) {
  struct Case {
    uint32_t codec;
    size_t length;
    const char* text;
  };
  const std::vector<Case> cases = {
      {0x1001, 176, "Splitter : audio_adpcm block_size = 160\n"},
      {0, 176, "Splitter : audio_adpcm block_size = 160\n"},
      {0x1011, 96, "Splitter : audio_g722_16 block_size = 80\n"},
      {0x1012, 136, "Splitter : audio_g722_24 block_size = 120\n"},
      {0x1003, 136, "Splitter : audio_g722_24 block_size = 120\n"},
      {0x1013, 176, "Splitter : audio_g722_32 block_size = 160\n"},
      {0x7111, 16, "Splitter : unknow Stream Type!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec);
    RecordingBuilder b;
    b.Group().Video(10);
    DemuxHarness h(STREAM_MULTIMEDIA, c.codec);
    ASSERT_EQ(h.DeliverGroupOf(b), S_OK);
    ASSERT_EQ(h.Audio().size(), 1u);
    const Delivered s = h.Audio()[0];
    EXPECT_EQ(s.bytes.size(), c.length);
    EXPECT_EQ(ReadLE32(s.bytes.data()), 0x1002u);
    EXPECT_EQ(AudioPayload(s), std::vector<uint8_t>(c.length - 16, 0x0F));
    EXPECT_EQ(s.stop - s.start, 400000);
    EXPECT_EQ(h.Traces().front(), c.text);
  }
  for (uint16_t kind : {STREAM_VIDEO, STREAM_AUDIO}) {
    RecordingBuilder b;
    b.Group().Audio(10).Video(10);
    DemuxHarness h(kind);
    ASSERT_EQ(h.DeliverGroupOf(b), S_OK);
    for (const auto& s : h.Audio()) EXPECT_NE(s.bytes.size(), 176u) << "no priming sample for " << kind;
  }
}

TEST(SampleAssemblyTest, RateDividesTheDurations) {
  struct Case {
    double rate;
    REFERENCE_TIME audio, video;
  };
  const std::vector<Case> cases = {{2.0, 200000, 200000}, {3.0, 133333, 133333}, {0.5, 800000, 800000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    RecordingBuilder b;
    b.Group().Audio(10).Video(10);
    DemuxHarness h(STREAM_MULTIMEDIA);
    h.SpendPriming();
    h.D().SetRate(c.rate);
    ASSERT_EQ(h.DeliverGroupOf(b), S_OK);
    EXPECT_EQ(h.Audio()[0].stop - h.Audio()[0].start, c.audio);
    EXPECT_EQ(h.Video()[0].stop - h.Video()[0].start, c.video);
    // The base stays: back at 1.0, the durations are the stream's.
    h.D().SetRate(1.0);
    ASSERT_EQ(h.DeliverGroupOf(b), S_OK);
    EXPECT_EQ(h.Audio()[1].stop - h.Audio()[1].start, 400000);
    EXPECT_EQ(h.Video()[1].stop - h.Video()[1].start, 400000);
  }
}

TEST(SampleAssemblyTest, DurationArithmeticIsDefinedEverywhere) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    REFERENCE_TIME base;
    double rate;
    REFERENCE_TIME result;
  };
  const std::vector<Case> cases = {
      {400000, 2.0, 200000},  {400000, 3.0, 133333},
      {400000, 0.0, 400000},  {400000, -1.0, 400000},
      {400000, nan, 400000},  {400000, inf, 0},
      {400000, -inf, 400000}, {400000, 1e-300, kMaxReferenceTime},
      {0, 1e-310, 0},         {333333, 1.0, 333333},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ScaleDuration(c.base, c.rate), c.result) << c.base << " at " << c.rate;

  EXPECT_EQ(GroupFrameDuration(0x1000 + 25, 7), 400000);
  EXPECT_EQ(GroupFrameDuration(0x101E, 7), 333333);
  EXPECT_EQ(GroupFrameDuration(0x1000, 7), 7) << "0 fps keeps the duration in force";
  EXPECT_EQ(GroupFrameDuration(0x0FFF, 7), 0);
  EXPECT_EQ(GroupFrameDuration(0, 7), 0);

  EXPECT_EQ(AdvanceClock(kMaxReferenceTime - 5, 400000), kMaxReferenceTime);
  EXPECT_EQ(AdvanceClock(10, 400000), 400010);
}

TEST(SampleAssemblyTest, HugeDurationsSaturateTheClocks) {
  RecordingBuilder b;
  b.Group().Audio(10).Video(10).Video(10);
  DemuxHarness h(STREAM_MULTIMEDIA);
  h.SpendPriming();
  h.D().SetRate(1e-300);
  ASSERT_EQ(h.DeliverGroupOf(b), S_OK);
  EXPECT_EQ(h.Audio()[0].stop, kMaxReferenceTime);
  EXPECT_EQ(h.Video()[0].stop, kMaxReferenceTime);
  EXPECT_EQ(h.Video()[1].start, kMaxReferenceTime);
  EXPECT_EQ(h.Video()[1].stop, kMaxReferenceTime);
}

TEST(SampleAssemblyTest, FrameRateCodeBelowTheBaseGivesZeroDurations) {
  RecordingBuilder b;
  b.Group({.frame_rate_code = 0x0FFF}).Video(10).Video(10);
  b.Group({.frame_rate_code = 0x1000}).Video(10);
  DemuxHarness h(STREAM_VIDEO);
  ASSERT_EQ(h.Feed(b.Bytes(), b.Bytes().size()), S_OK);
  const auto video = h.Video();
  ASSERT_EQ(video.size(), 3u);
  for (const auto& s : video) EXPECT_EQ(s.start, s.stop);
}

TEST(SampleAssemblyTest, AudioPayloadLargerThanTheBuffer) {
  RecordingBuilder b;
  b.Group().Audio(10).Audio(511985).Audio(10).Video(10);
  DemuxHarness h(STREAM_MULTIMEDIA);
  h.SpendPriming();
  EXPECT_EQ(h.DeliverGroupOf(b), E_FAIL);
  EXPECT_EQ(h.Audio().size(), 1u);
  EXPECT_TRUE(h.Video().empty());
  EXPECT_EQ(h.OutstandingSamples(), 0);

  RecordingBuilder fits;
  fits.Group().Audio(511984);
  DemuxHarness h2(STREAM_AUDIO);
  EXPECT_EQ(h2.DeliverGroupOf(fits), S_OK);
  EXPECT_EQ(h2.Audio().at(0).bytes.size(), 512000u);
}

TEST(SampleAssemblyTest, VideoBlocksLargerThanTheBuffer) {
  RecordingBuilder b;
  b.Group().Video(300000).Video(300000);
  DemuxHarness h(STREAM_VIDEO);
  EXPECT_EQ(h.DeliverGroupOf(b), E_FAIL);
  EXPECT_TRUE(h.Video().empty());
  EXPECT_EQ(h.OutstandingSamples(), 0);
}

TEST(SampleAssemblyTest, AudioBytesFourToFifteenAreCleared) {
  RecordingBuilder b;
  for (int i = 0; i < 6; ++i) b.Group().Video(600).Audio(100);  // buffers are reused
  DemuxHarness h(STREAM_MULTIMEDIA);
  ASSERT_EQ(h.Feed(b.Bytes(), b.Bytes().size()), S_OK);
  for (const auto& s : h.Audio()) EXPECT_EQ(Slice(s.bytes, 4, 16), std::vector<uint8_t>(12, 0));
}

}  // namespace
