// The stream header parse and the filter's stream header check.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "demux/stream_header.h"
#include "demux_harness.h"
#include "filter/splitter.h"
#include "ids/ids.h"

namespace {

struct HeaderDesc {
  uint32_t date = 0x20060315;
  uint16_t kind = STREAM_MULTIMEDIA;
  uint16_t standard = 0x1001;
  uint32_t size = 0;  // bytes 28..31: size code, or width | height << 16
  uint32_t codec = 0x1001;
  uint32_t fps = 25;
};

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v));
  Put16(p + 2, static_cast<uint16_t>(v >> 16));
}

std::array<uint8_t, 44> Format(const HeaderDesc& s) {
  std::array<uint8_t, 44> f;
  for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>(0xA0 + i);  // uninterpreted bytes
  std::memcpy(f.data(), "4HZQ", 4);
  Put32(&f[8], s.date);
  Put16(&f[16], s.kind);
  Put16(&f[18], s.standard);
  Put32(&f[28], s.size);
  Put32(&f[32], s.codec);
  Put32(&f[40], s.fps);
  return f;
}

constexpr uint32_t kOld = 0x20040307;  // the last date of the older layout
constexpr uint32_t kNew = 0x20040308;

TEST(StreamHeaderTest, PictureSize) {
  struct Case {
    uint32_t date;
    uint16_t standard;
    uint32_t size;
    int32_t width, height;
  };
  const std::vector<Case> cases = {
      {kOld, 0x1001, 0x1002, 176, 144},
      {kOld, 0x1002, 0x1002, 176, 128},
      {kOld, 0x1001, 0x1003, 704, 576},
      {kOld, 0x0000, 0x1003, 704, 480},
      {kOld, 0x1001, 0x1004, 704, 576},
      {kOld, 0x1234, 0x1004, 704, 480},
      {kOld, 0x1001, 0x1005, 96, 80},
      {kOld, 0x1002, 0x1005, 96, 64},
      {kOld, 0x1001, 0x1006, 320, 288},
      {kOld, 0x1002, 0x1006, 320, 240},
      {kOld, 0x1001, 0x1007, 160, 128},
      {kOld, 0x1002, 0x1007, 160, 128},
      {kOld, 0x1001, 0x1008, 528, 384},
      {kOld, 0x1002, 0x1008, 528, 320},
      {kOld, 0x1001, 0x1001, 352, 288},
      {kOld, 0x1002, 0x1001, 352, 240},
      {kOld, 0x1001, 0x1009, 352, 288},
      {kOld, 0x1002, 0x0FFF, 352, 240},
      {kOld, 0x1001, 0xFFFFF002u, 352, 288},  // negative codes are outside the table
      {0, 0x1002, 0x1006, 320, 240},
      // The newer layout: width and height as written, the standard ignored.
      {kNew, 0x1002, 0x1002u | 0x0120u << 16, 0x1002, 0x120},
      {kNew, 0x1001, 640u | 480u << 16, 640, 480},
      {0xFFFFFFFFu, 0x1001, 0xFFFFu | 0xFFFFu << 16, 65535, 65535},
  };
  for (const Case& c : cases) {
    HeaderDesc s;
    s.date = c.date;
    s.standard = c.standard;
    s.size = c.size;
    const StreamDescription d = ReadStreamDescription(Format(s).data());
    EXPECT_EQ(d.nWidth, c.width) << std::hex << c.date << " " << c.standard << " " << c.size;
    EXPECT_EQ(d.nHeight, c.height) << std::hex << c.date << " " << c.standard << " " << c.size;
  }
}

TEST(StreamHeaderTest, PrimingCodecAndPins) {
  const std::vector<std::pair<uint32_t, int32_t>> codecs = {
      {0, 0x1001},      {0x1001, 0x1001}, {0x1003, 0x1012}, {0x1011, 0x1011}, {0x1012, 0x1012},
      {0x1013, 0x1013}, {0x7110, 0x7110}, {0x7111, 0x7111}, {0x7221, 0x7221}, {0x4242, 0x4242},
  };
  for (const auto& [code, priming] : codecs) {
    HeaderDesc s;
    s.codec = code;
    const auto f = Format(s);
    const StreamDescription d = ReadStreamDescription(f.data());
    EXPECT_EQ(d.nPrimingCodec, priming) << std::hex << code;
    EXPECT_EQ(std::memcmp(d.header.bytes, f.data(), 40), 0) << "the header is kept verbatim";
  }
  const std::vector<std::pair<uint16_t, int32_t>> kinds = {
      {STREAM_VIDEO, 1}, {STREAM_AUDIO, 1}, {STREAM_MULTIMEDIA, 2}, {0x1004, 0}, {0, 0}};
  for (const auto& [kind, pins] : kinds) {
    HeaderDesc s;
    s.kind = kind;
    EXPECT_EQ(ReadStreamDescription(Format(s).data()).nOutputPins, pins) << std::hex << kind;
  }
}

TEST(StreamHeaderTest, FrameDurations) {
  const std::vector<std::pair<uint32_t, REFERENCE_TIME>> rates = {
      {25, 400000},
      {30, 333333},
      {12, 833333},
      {1, 10000000},
      {0xFFFFFFFFu, 0},
      // No frame time for a rate of 0: a duration of 0 ("unknown"), never a
      // conversion of an infinite quotient.
      {0, 0}};
  for (const auto& [fps, duration] : rates) {
    HeaderDesc s;
    s.fps = fps;
    const StreamDescription d = ReadStreamDescription(Format(s).data());
    EXPECT_EQ(d.rtVideoFrameDur, duration) << fps;
    EXPECT_EQ(d.nFrameRate, static_cast<int32_t>(fps));
    EXPECT_EQ(d.rtAudioFrameDur, 400000);
  }
}

// The check on a connected splitter: what it records shows in the pin count,
// the description the output types are built from, and the samples that the
// next group gives.
class CheckStreamHeaderTest : public ::testing::Test {
 protected:
  HRESULT Check(const std::array<uint8_t, 44>& f, const GUID& formattype = FORMAT_RecorderHeader,
                ULONG cb = 44) {
    m_format.assign(f.begin(), f.begin() + std::min<size_t>(cb, 44));
    AM_MEDIA_TYPE mt = {};
    mt.majortype = MEDIATYPE_RecorderStream;
    mt.subtype = MEDIASUBTYPE_RecorderSystem;
    mt.formattype = formattype;
    mt.cbFormat = cb;
    mt.pbFormat = m_format.data();
    return h.F().CheckStreamHeader(&mt);
  }
  // A group whose frame rate code gives no duration, so that the video
  // samples last what the header says: the priming sample (its size chosen by
  // the audio codec), one audio and one video sample.
  void Play() {
    h.Forget();
    recording::RecordingBuilder b;
    b.Group({.frame_rate_code = 0x1000}).Audio(10).Video(10);
    ASSERT_EQ(h.DeliverGroupOf(b), S_OK);
  }

  demux_test::DemuxHarness h{STREAM_MULTIMEDIA};
  std::vector<uint8_t> m_format;
};

TEST_F(CheckStreamHeaderTest, AcceptedHeaderSetsTheDescription) {
  HeaderDesc s;
  s.date = kNew;
  s.size = 640u | 360u << 16;
  s.codec = 0x1011;
  s.fps = 30;
  ASSERT_EQ(Check(Format(s)), S_OK);
  const CDemultiplexer& d = h.D();
  EXPECT_EQ(h.F().GetPinCount(), 3);
  EXPECT_EQ(d.Width(), 640);
  EXPECT_EQ(d.Height(), 360);
  EXPECT_EQ(d.FrameRate(), 30);
  EXPECT_EQ(std::memcmp(d.Header().bytes, Format(s).data(), 40), 0);
  Play();
  ASSERT_EQ(h.Audio().size(), 2u);
  EXPECT_EQ(h.Audio()[0].bytes.size(), 96u) << "the g722_16 priming sample";
  EXPECT_EQ(h.Audio()[1].stop - h.Audio()[1].start, 400000);
  ASSERT_EQ(h.Video().size(), 1u);
  EXPECT_EQ(h.Video()[0].stop - h.Video()[0].start, 333333);
  EXPECT_EQ(ReadLE32(h.Video()[0].bytes.data() + 24), 30u);
}

TEST_F(CheckStreamHeaderTest, RefusedTypesLeaveTheStateAlone) {
  HeaderDesc s;
  ASSERT_EQ(Check(Format(s)), S_OK);
  const int32_t width = h.D().Width();

  HeaderDesc other;
  other.kind = STREAM_VIDEO;
  other.fps = 12;
  other.date = kOld;
  other.size = 0x1002;
  EXPECT_EQ(h.F().CheckStreamHeader(nullptr), E_UNEXPECTED);
  EXPECT_EQ(Check(Format(other), FORMAT_VideoInfo), E_UNEXPECTED);
  EXPECT_EQ(Check(Format(other), GUID_NULL), E_UNEXPECTED);
  EXPECT_EQ(Check(Format(other), FORMAT_RecorderHeader, 43), E_UNEXPECTED);
  EXPECT_EQ(Check(Format(other), FORMAT_RecorderHeader, 0), E_UNEXPECTED);
  AM_MEDIA_TYPE noBlock = {};
  noBlock.formattype = FORMAT_RecorderHeader;
  noBlock.cbFormat = 44;
  EXPECT_EQ(h.F().CheckStreamHeader(&noBlock), E_UNEXPECTED);

  EXPECT_EQ(h.F().GetPinCount(), 3);
  EXPECT_EQ(h.D().Width(), width);
  EXPECT_EQ(ReadLE16(h.D().Header().bytes + 16), STREAM_MULTIMEDIA);
  Play();
  ASSERT_EQ(h.Video().size(), 1u);
  EXPECT_EQ(h.Video()[0].stop - h.Video()[0].start, 400000) << "still 25 frames per second";
}

TEST_F(CheckStreamHeaderTest, UnknownKindIsRefusedAfterTheDescriptionIsReplaced) {
  HeaderDesc s;
  ASSERT_EQ(Check(Format(s)), S_OK);
  HeaderDesc bad;
  bad.kind = 0x1004;
  bad.date = kOld;
  bad.size = 0x1005;
  bad.standard = 0x1002;
  bad.codec = 0x1003;
  bad.fps = 12;
  EXPECT_EQ(Check(Format(bad)), E_UNEXPECTED);
  EXPECT_EQ(h.F().GetPinCount(), 3) << "the pin count stays";
  EXPECT_EQ(ReadLE16(h.D().Header().bytes + 16), 0x1004);
  EXPECT_EQ(h.D().Width(), 96);
  EXPECT_EQ(h.D().Height(), 64);
  EXPECT_EQ(h.D().FrameRate(), 12);
  // The stream kind is unknown, so no priming sample; the video lasts 1/12 s.
  Play();
  ASSERT_EQ(h.Audio().size(), 1u);
  EXPECT_EQ(h.Audio()[0].bytes.size(), 26u);
  ASSERT_EQ(h.Video().size(), 1u);
  EXPECT_EQ(h.Video()[0].stop - h.Video()[0].start, 833333);
}

}  // namespace
