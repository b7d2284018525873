// A recording without video has a duration, its audio blocks of 40 ms each,
// and seeking it moves the reading to the same share of its stream.
#include <gtest/gtest.h>

#include <vector>

#include "recording/recording.h"
#include "storm_rig.h"

namespace {

TEST(AudioOnlyRecording, HasADurationAndSeeksToTheSameShareOfItsStream) {
  recording::GenerateOptions options;
  options.kind = recording::kStreamAudio;
  options.groups = 400;  // five audio blocks each
  const std::vector<uint8_t> file = recording::GenerateRecording(options);

  storm::SplitterGraph g;
  ASSERT_EQ(g.Load(file), S_OK);
  ASSERT_EQ(g.ConnectInput(), S_OK);
  ASSERT_EQ(g.ConnectOutputs(), S_OK);
  IMediaSeeking* pSeeking = g.Seeking(1);
  ASSERT_NE(pSeeking, nullptr);
  LONGLONG rtDuration = 0;
  ASSERT_EQ(pSeeking->GetDuration(&rtDuration), S_OK);
  EXPECT_EQ(rtDuration, 400 * 5 * 400000LL);

  ASSERT_EQ(g.Run(), S_OK);
  ASSERT_TRUE(g.WaitForCompletion(20000));
  const size_t nWhole = g.Captured(1).samples.size();
  ASSERT_EQ(nWhole, 2000u);
  ASSERT_EQ(g.Stop(), S_OK);
  g.Recorder()->Clear();

  // Three quarters in: about a quarter of the blocks are left to play.
  LONGLONG rtPos = rtDuration / 4 * 3;
  ASSERT_EQ(pSeeking->SetPositions(&rtPos, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning),
            S_OK);
  ASSERT_EQ(g.Run(), S_OK);
  ASSERT_TRUE(g.WaitForCompletion(20000));
  const size_t nAfterSeek = g.Captured(1).samples.size();
  EXPECT_GT(nAfterSeek, nWhole / 4 - nWhole / 20);
  EXPECT_LT(nAfterSeek, nWhole / 4 + nWhole / 20);
  ASSERT_EQ(g.Stop(), S_OK);
}

}  // namespace
