// Chunks that no pull reader makes but that the input stage takes all the
// same: empty ones, with and without a data pointer, at every point of the
// input stage's state. Found by the input stage fuzzer; each case must end
// with a defined outcome and no undefined behaviour (the asan preset runs
// UndefinedBehaviorSanitizer).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "filter/splitter.h"
#include "ids/ids.h"
#include "recording/recording.h"

namespace {

class EmptyChunk : public ::testing::Test {
 protected:
  void SetUp() override {
    HRESULT hr = S_OK;
    m_pFilter = static_cast<CFileSplitter*>(CFileSplitter::CreateInstance(nullptr, &hr));
    ASSERT_NE(m_pFilter, nullptr);
    m_pFilter->NonDelegatingAddRef();
    recording::StreamHeaderFields h;
    h.stream_kind = recording::kStreamVideo;
    const auto format = recording::BuildInputFormat(h, 25);
    CMediaType mt;
    mt.majortype = MEDIATYPE_RecorderStream;
    mt.subtype = MEDIASUBTYPE_RecorderSystem;
    mt.formattype = FORMAT_RecorderHeader;
    std::memcpy(mt.AllocFormatBuffer(static_cast<ULONG>(format.size())), format.data(), format.size());
    ASSERT_EQ(m_pFilter->CheckStreamHeader(&mt), S_OK);
  }
  void TearDown() override {
    if (m_pFilter) m_pFilter->NonDelegatingRelease();
  }

  // A group of no blocks, so that nothing is delivered, then `tail`.
  static std::vector<BYTE> GroupThen(std::vector<BYTE> tail) {
    recording::RecordingBuilder b;
    b.Group({});
    std::vector<BYTE> bytes = b.Bytes();
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
  }

  void Feed(std::vector<BYTE> chunk) {
    EXPECT_EQ(m_pFilter->Demux().ProcessData(chunk.data(), static_cast<int32_t>(chunk.size())), S_OK);
  }

  CFileSplitter* m_pFilter = nullptr;
};

// The first bytes of a start code end the chunk: the stage holds them and
// must decide them with the next chunk, however short.
TEST_F(EmptyChunk, WithoutDataWhileAStartCodeIsHeld) {
  Feed(GroupThen({0x01, 0x00}));
  EXPECT_EQ(m_pFilter->Demux().ProcessData(nullptr, 0), S_OK);
  Feed(GroupThen({}));  // the held bytes and what follows still make sense
}

TEST_F(EmptyChunk, WithDataWhileAStartCodeIsHeld) {
  Feed(GroupThen({0x01, 0x00, 0x00}));
  BYTE none[1] = {};
  EXPECT_EQ(m_pFilter->Demux().ProcessData(none, 0), S_OK);
  Feed(GroupThen({}));
}

TEST_F(EmptyChunk, WithoutDataWhileAGroupIsCarried) {
  Feed(GroupThen({0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(m_pFilter->Demux().ProcessData(nullptr, 0), S_OK);
}

TEST_F(EmptyChunk, WithoutDataBeforeAnySync) {
  EXPECT_EQ(m_pFilter->Demux().ProcessData(nullptr, 0), S_OK);
}

}  // namespace
