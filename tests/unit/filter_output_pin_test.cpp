// "Video Out" and "Audio Out": the offered types byte for byte, the types
// accepted, and the allocator they insist on.
#include <cstring>

#include "filter_fixture.h"

namespace filter_test {
namespace {

using recording::FourCC;
using recording::Put16;
using recording::Put32;

std::vector<uint8_t> Bytes(const CMediaType& mt) { return {mt.pbFormat, mt.pbFormat + mt.cbFormat}; }

TEST_F(SplitterTest, VideoTypeOf4MXQ704x576At25) {
  recording::StreamHeaderFields h = Header(STREAM_MULTIMEDIA);
  h.codec_tag = FourCC("4MXQ");
  h.width = 704;
  h.height = 576;
  ASSERT_EQ(ConnectInput(InputType(h, 25)), S_OK);

  CMediaType mt;
  ASSERT_EQ(PinAt(1)->GetMediaType(0, &mt), S_OK);
  EXPECT_EQ(mt.majortype, MEDIATYPE_RecorderStream);
  EXPECT_EQ(mt.subtype, MEDIASUBTYPE_RecorderVideoB);
  EXPECT_EQ(mt.formattype, FORMAT_VideoInfo);
  EXPECT_FALSE(mt.bFixedSizeSamples);
  EXPECT_TRUE(mt.bTemporalCompression);
  EXPECT_EQ(mt.lSampleSize, 0u);
  EXPECT_EQ(mt.pUnk, nullptr);

  std::vector<uint8_t> want(128, 0);
  const auto header = recording::BuildStreamHeader(h);
  std::memcpy(want.data(), header.data(), 40);
  for (size_t rect : {40u, 56u}) {  // rcSource, rcTarget
    Put32(&want[rect + 8], 704);
    Put32(&want[rect + 12], 576);
  }
  Put32(&want[80], 400000);  // AvgTimePerFrame, 64 bits
  Put32(&want[88], 40);      // biSize
  Put32(&want[92], 704);
  Put32(&want[96], 576);
  Put16(&want[100], 1);  // biPlanes
  EXPECT_EQ(Bytes(mt), want);
}

// AvgTimePerFrame is 10^7 / frame rate, truncated; a zero rate has no frame
// time and gives 0.
TEST_F(SplitterTest, FrameTimeFollowsTheFrameRate) {
  ASSERT_EQ(ConnectInput(STREAM_VIDEO), S_OK);
  for (const auto& c :
       {std::pair<uint32_t, int64_t>{25, 400000}, {30, 333333}, {12, 833333}, {1, 10000000}, {0, 0}}) {
    SCOPED_TRACE(c.first);
    InputType t(Header(STREAM_VIDEO), c.first);
    ASSERT_EQ(Input()->QueryAccept(&t.mt), S_OK);
    CMediaType mt;
    ASSERT_EQ(PinAt(1)->GetMediaType(0, &mt), S_OK);
    int64_t avg = 0;
    std::memcpy(&avg, mt.pbFormat + 80, 8);
    EXPECT_EQ(avg, c.second);
  }
}

TEST_F(SplitterTest, AudioTypeOfG711) {
  recording::StreamHeaderFields h = Header(STREAM_MULTIMEDIA);
  h.channels = 1;
  h.bits_per_sample = 16;
  h.sample_rate = 8000;
  h.audio_codec = 0x7111;
  ASSERT_EQ(ConnectInput(InputType(h, 25)), S_OK);

  CMediaType mt;
  ASSERT_EQ(PinAt(2)->GetMediaType(0, &mt), S_OK);
  EXPECT_EQ(mt.majortype, MEDIATYPE_RecorderStream);
  EXPECT_EQ(mt.subtype, MEDIASUBTYPE_RecorderAudioG711);
  EXPECT_EQ(mt.formattype, FORMAT_WaveFormatEx);
  EXPECT_FALSE(mt.bFixedSizeSamples);
  EXPECT_TRUE(mt.bTemporalCompression);
  EXPECT_EQ(mt.lSampleSize, 0u);

  std::vector<uint8_t> want(60, 0);
  const auto header = recording::BuildStreamHeader(h);
  std::memcpy(want.data(), header.data(), 40);
  Put16(&want[40], 0x4061);    // wFormatTag
  Put16(&want[42], 1);         // nChannels
  Put32(&want[44], 8000);      // nSamplesPerSec
  Put32(&want[48], 2 * 8000);  // nAvgBytesPerSec
  Put16(&want[52], 2);         // nBlockAlign
  Put16(&want[54], 16);        // wBitsPerSample
  EXPECT_EQ(Bytes(mt), want);
}

TEST_F(SplitterTest, SubtypesFollowTagAndCodec) {
  struct Video {
    uint32_t tag;
    const GUID* sub;
  };
  for (const Video& c :
       {Video{FourCC("4HZQ"), &MEDIASUBTYPE_RecorderVideoA},
        Video{FourCC("4MZQ"), &MEDIASUBTYPE_RecorderVideoA},
        Video{FourCC("4MXQ"), &MEDIASUBTYPE_RecorderVideoB}, Video{FourCC("QZH4"), &GUID_NULL}}) {
    SCOPED_TRACE(c.tag);
    recording::StreamHeaderFields h = Header(STREAM_MULTIMEDIA);
    h.codec_tag = c.tag;
    InputType t(h);
    ASSERT_EQ(Input()->QueryAccept(&t.mt), S_OK);
    if (!Input()->IsConnected()) {
      ASSERT_EQ(ConnectInput(t), S_OK);
    }
    CMediaType mt;
    ASSERT_EQ(PinAt(1)->GetMediaType(0, &mt), S_OK);
    EXPECT_EQ(mt.subtype, *c.sub);
  }
  struct Audio {
    uint32_t codec;
    const GUID* sub;
  };
  for (const Audio& c :
       {Audio{0x1011, &MEDIASUBTYPE_RecorderAudioG722}, Audio{0x1012, &MEDIASUBTYPE_RecorderAudioG722},
        Audio{0x1013, &MEDIASUBTYPE_RecorderAudioG722}, Audio{0x7221, &MEDIASUBTYPE_RecorderAudioG722},
        Audio{0x7110, &MEDIASUBTYPE_RecorderAudioG711}, Audio{0x7111, &MEDIASUBTYPE_RecorderAudioG711},
        Audio{0x1001, &GUID_NULL}, Audio{0, &GUID_NULL}, Audio{0x1003, &GUID_NULL}}) {
    SCOPED_TRACE(c.codec);
    recording::StreamHeaderFields h = Header(STREAM_MULTIMEDIA);
    h.audio_codec = c.codec;
    InputType t(h);
    ASSERT_EQ(Input()->QueryAccept(&t.mt), S_OK);
    CMediaType mt;
    ASSERT_EQ(PinAt(2)->GetMediaType(0, &mt), S_OK);
    EXPECT_EQ(mt.subtype, *c.sub);
    EXPECT_EQ(PinAt(2)->CheckMediaType(&mt), *c.sub == GUID_NULL ? E_FAIL : S_OK)
        << "a type without subtype is not accepted";
  }
}

// A video-only stream offers the alternative audio type on an audio pin made
// for an earlier stream; it is set on the caller's type as that stands.
TEST_F(SplitterTest, AudioPinOfAVideoStreamOffersTheAlternativeType) {
  ASSERT_EQ(ConnectInput(STREAM_MULTIMEDIA), S_OK);
  CSplitterOutputPin* pAudio = PinAt(2);
  InputType video(Header(STREAM_VIDEO));
  ASSERT_EQ(Input()->QueryAccept(&video.mt), S_OK);

  CMediaType mt;  // as the pin's type enumeration hands it in
  ASSERT_EQ(pAudio->GetMediaType(0, &mt), S_OK);
  EXPECT_EQ(mt.majortype, MEDIATYPE_RecorderAudioAlt);
  EXPECT_EQ(mt.subtype, MEDIASUBTYPE_RecorderAudioAlt);
  EXPECT_EQ(mt.formattype, FORMAT_WaveFormatEx);
  EXPECT_TRUE(mt.bFixedSizeSamples);
  EXPECT_EQ(mt.lSampleSize, 1u);
  EXPECT_FALSE(mt.bTemporalCompression);
  EXPECT_EQ(mt.cbFormat, 0u);
  EXPECT_EQ(pAudio->CheckMediaType(&mt), S_OK);

  CMediaType held;
  held.lSampleSize = 99;
  held.AllocFormatBuffer(8);
  ASSERT_EQ(pAudio->GetMediaType(0, &held), S_OK);
  EXPECT_EQ(held.lSampleSize, 99u) << "other fields are left as the caller had them";
  EXPECT_EQ(held.cbFormat, 8u);
}

TEST_F(SplitterTest, OfferedTypesByConnectionAndPosition) {
  ASSERT_EQ(Input()->QueryAccept(&m_inputType.mt), S_OK);  // a description, but no connection
  CSplitterOutputPin* pVideo = PinAt(1);
  CSplitterOutputPin* pAudio = PinAt(2);
  CMediaType mt;
  EXPECT_EQ(pVideo->GetMediaType(0, &mt), E_FAIL);
  EXPECT_EQ(pVideo->GetMediaType(1, &mt), E_FAIL) << "video tests the connection first";
  EXPECT_EQ(pAudio->GetMediaType(0, &mt), E_FAIL);
  EXPECT_EQ(pAudio->GetMediaType(1, &mt), VFW_S_NO_MORE_ITEMS) << "audio tests the position first";
  EXPECT_EQ(pVideo->GetMediaType(0, nullptr), E_FAIL);
  EXPECT_EQ(m_pFilter->GetOutputMediaType(2, 0, &mt), VFW_S_NO_MORE_ITEMS);

  IEnumMediaTypes* pEnum = nullptr;
  ASSERT_EQ(pVideo->EnumMediaTypes(&pEnum), S_OK);
  AM_MEDIA_TYPE* pmt = nullptr;
  ULONG n = 0;
  EXPECT_NE(pEnum->Next(1, &pmt, &n), S_OK);
  EXPECT_EQ(n, 0u) << "nothing is offered while the input is unconnected";
  pEnum->Release();

  ASSERT_EQ(ConnectInput(STREAM_MULTIMEDIA), S_OK);
  EXPECT_EQ(pVideo->GetMediaType(1, &mt), VFW_S_NO_MORE_ITEMS);
  EXPECT_EQ(pAudio->GetMediaType(1, &mt), VFW_S_NO_MORE_ITEMS);
  EXPECT_EQ(pVideo->GetMediaType(0, &mt), S_OK);
}

TEST_F(SplitterTest, AcceptedTypesByPin) {
  struct Case {
    int pin;
    const GUID* major;
    const GUID* sub;
    HRESULT hr;
  };
  const Case cases[] = {
      {0, &MEDIATYPE_RecorderStream, &MEDIASUBTYPE_RecorderVideoA, S_OK},
      {0, &MEDIATYPE_RecorderStream, &MEDIASUBTYPE_RecorderVideoB, S_OK},
      {0, &MEDIATYPE_Video, &MEDIASUBTYPE_RecorderVideoA, E_FAIL},
      {0, &MEDIATYPE_RecorderStream, &MEDIASUBTYPE_RecorderAudioG711, E_FAIL},
      {1, &MEDIATYPE_RecorderStream, &MEDIASUBTYPE_RecorderAudioG722, S_OK},
      {1, &MEDIATYPE_RecorderStream, &MEDIASUBTYPE_RecorderAudioG711, S_OK},
      {1, &MEDIATYPE_RecorderStream, &MEDIASUBTYPE_RecorderAudioAlt, E_FAIL},
      {1, &MEDIATYPE_RecorderAudioAlt, &MEDIASUBTYPE_RecorderAudioAlt, S_OK},
      {1, &MEDIATYPE_RecorderAudioAlt, &MEDIASUBTYPE_RecorderAudioG711, E_FAIL},
      {1, &MEDIATYPE_Audio, &MEDIASUBTYPE_RecorderAudioG711, E_FAIL},
      {1, &MEDIATYPE_RecorderStream, &MEDIASUBTYPE_RecorderVideoB, E_FAIL},
  };
  recording::StreamHeaderFields h = Header(STREAM_MULTIMEDIA);
  h.codec_tag = FourCC("4MXQ");
  ASSERT_EQ(ConnectInput(InputType(h)), S_OK);
  for (const Case& c : cases) {
    CMediaType mt;
    mt.majortype = *c.major;
    mt.subtype = *c.sub;
    mt.formattype = GUID_NULL;  // any format is accepted
    EXPECT_EQ(PinAt(c.pin + 1)->CheckMediaType(&mt), c.hr) << "pin " << c.pin << " case " << (&c - cases);
  }
  EXPECT_EQ(PinAt(1)->CheckMediaType(nullptr), E_FAIL);
}

TEST_F(SplitterTest, DecideBufferSizeInsistsOnFourBuffersOf512000) {
  CSplitterOutputPin* pVideo = nullptr;
  {
    ASSERT_EQ(Input()->QueryAccept(&m_inputType.mt), S_OK);
    pVideo = PinAt(1);
    FakeAllocator alloc;
    ALLOCATOR_PROPERTIES props = {};
    EXPECT_EQ(pVideo->DecideBufferSize(&alloc, &props), E_UNEXPECTED) << "the input is not connected";
  }
  ASSERT_EQ(ConnectInput(STREAM_MULTIMEDIA), S_OK);

  struct Case {
    const char* what;
    ALLOCATOR_PROPERTIES granted;
    HRESULT hr;
  };
  const Case cases[] = {
      {"as asked", {4, 512000, 1, 0}, S_OK},       {"more and larger", {8, 1 << 20, 16, 8}, S_OK},
      {"3 buffers", {3, 512000, 1, 0}, E_FAIL},    {"one byte short", {4, 511999, 1, 0}, E_FAIL},
      {"no alignment", {4, 512000, 0, 0}, E_FAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeAllocator alloc;
    alloc.m_bGrantRequest = false;
    alloc.m_granted = c.granted;
    ALLOCATOR_PROPERTIES props = {1, 100, 64, 32};  // what downstream asked for does not count
    EXPECT_EQ(pVideo->DecideBufferSize(&alloc, &props), c.hr);
    EXPECT_EQ(alloc.m_requested.cBuffers, 4);
    EXPECT_EQ(alloc.m_requested.cbBuffer, 512000);
    EXPECT_EQ(alloc.m_requested.cbAlign, 1);
    EXPECT_EQ(alloc.m_requested.cbPrefix, 0);
  }
  FakeAllocator refusing;
  refusing.m_hrSetProperties = VFW_E_ALREADY_COMMITTED;
  ALLOCATOR_PROPERTIES props = {};
  EXPECT_EQ(pVideo->DecideBufferSize(&refusing, &props), VFW_E_ALREADY_COMMITTED);
}

// A whole connection downstream: the offered type is agreed and the sink's
// allocator sized by the pin.
TEST_F(SplitterTest, OutputConnectsWithItsOwnType) {
  ASSERT_EQ(ConnectInput(STREAM_MULTIMEDIA), S_OK);
  testsupport::CSinkInputPin* pSink = ConnectSink(PinAt(2), "audio");
  CMediaType agreed;
  ASSERT_EQ(PinAt(2)->ConnectionMediaType(&agreed), S_OK);
  EXPECT_EQ(agreed.subtype, MEDIASUBTYPE_RecorderAudioG722);
  EXPECT_EQ(agreed.cbFormat, 60u);
  IMemAllocator* pAlloc = nullptr;
  ASSERT_EQ(pSink->GetAllocator(&pAlloc), S_OK);
  ALLOCATOR_PROPERTIES props = {};
  pAlloc->GetProperties(&props);
  pAlloc->Release();
  EXPECT_GE(props.cBuffers, 4);
  EXPECT_GE(props.cbBuffer, 512000);
}

}  // namespace
}  // namespace filter_test
