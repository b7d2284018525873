// The demultiplexer on its own: a CDemultiplexer whose outputs are two
// allocators of the host layer, fed a recording in chunks cut anywhere. This
// program links only the demux library (and the recording builder), so a
// call from demux/ into the reader or the filter would fail its link.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "demux/demultiplexer.h"
#include "ids/ids.h"
#include "recording/recording.h"

namespace {

struct Sample {
  uint32_t kind;  // the first word: the block kind, or the video block count
  long length;
  REFERENCE_TIME start, stop;
};

class CTestDemux final : public CDemultiplexer {
 public:
  CTestDemux() {
    for (auto*& pAlloc : m_apAlloc) {
      HRESULT hr = S_OK;
      pAlloc = new CMemAllocator(NAME("test output"), nullptr, &hr);
      pAlloc->AddRef();
      ALLOCATOR_PROPERTIES want = {4, 512000, 1, 0}, got = {};
      EXPECT_EQ(pAlloc->SetProperties(&want, &got), S_OK);
      EXPECT_EQ(pAlloc->Commit(), S_OK);
    }
  }
  ~CTestDemux() {
    for (auto* pAlloc : m_apAlloc) {
      pAlloc->Decommit();
      pAlloc->Release();
    }
  }

  HRESULT GetOutputBuffer(int nOutput, IMediaSample** ppSample) override {
    return m_apAlloc[nOutput]->GetBuffer(ppSample, nullptr, nullptr, 0);
  }
  HRESULT DeliverOutput(int nOutput, IMediaSample* pSample) override {
    BYTE* p = nullptr;
    pSample->GetPointer(&p);
    Sample s = {ReadLE32(p), pSample->GetActualDataLength(), 0, 0};
    pSample->GetTime(&s.start, &s.stop);
    m_samples[nOutput].push_back(s);
    return S_OK;
  }

  // Buffers nobody holds: all four once every sample was released.
  int FreeBuffers(int nOutput) {
    std::vector<IMediaSample*> taken;
    IMediaSample* p = nullptr;
    while (m_apAlloc[nOutput]->GetBuffer(&p, nullptr, nullptr, AM_GBF_NOWAIT) == S_OK) taken.push_back(p);
    for (IMediaSample* t : taken) t->Release();
    return static_cast<int>(taken.size());
  }

  std::vector<Sample> m_samples[2];

 private:
  CMemAllocator* m_apAlloc[2] = {};
};

// Each chunk from an exact-size copy, so that a read past it is a sanitizer
// report.
void Feed(CTestDemux& demux, const std::vector<uint8_t>& stream, size_t chunk) {
  for (size_t at = 0; at < stream.size(); at += chunk) {
    const size_t n = std::min(chunk, stream.size() - at);
    std::vector<BYTE> copy(stream.begin() + at, stream.begin() + at + n);
    ASSERT_EQ(demux.ProcessData(copy.data(), static_cast<int32_t>(n)), S_OK);
  }
}

TEST(DemuxAlone, DeliversEveryGroupThroughItsOutputsWhereverTheChunksAreCut) {
  recording::RecordingBuilder b;
  b.Group({}).Audio(160).Audio(160).Video(5000);
  b.Group({}).Audio(160).Video(3000).Video(2000);
  b.Group({}).Video(4000);
  b.Group({});  // ends the last group above for the input stage
  recording::StreamHeaderFields h;
  h.stream_kind = STREAM_MULTIMEDIA;
  h.audio_codec = 0x1001;
  auto format = recording::BuildInputFormat(h, 25);

  // Unsynchronised, the input stage looks for a start code and the word
  // after it within one chunk, so the chunks are at least 8 bytes long.
  for (size_t chunk : {size_t{8}, size_t{13}, size_t{100}, size_t{4099}, size_t{102400}}) {
    SCOPED_TRACE(chunk);
    CTestDemux demux;
    AM_MEDIA_TYPE mt = {};
    mt.formattype = FORMAT_RecorderHeader;
    mt.cbFormat = static_cast<ULONG>(format.size());
    mt.pbFormat = format.data();
    ASSERT_EQ(demux.CheckStreamHeader(&mt), S_OK);
    Feed(demux, b.Bytes(), chunk);

    // The priming sample, then one sample per audio block.
    const auto& audio = demux.m_samples[CDemuxOutputs::kAudioOutput];
    ASSERT_EQ(audio.size(), 4u);
    EXPECT_EQ(audio[0].kind, 0x1002u);
    EXPECT_EQ(audio[0].length, 176);
    for (size_t i = 1; i < audio.size(); ++i) {
      EXPECT_EQ(audio[i].kind, kBlockAudio);
      EXPECT_EQ(audio[i].length, 16 + 160);
    }
    // One video sample per video block, each carrying all of its group's.
    const auto& video = demux.m_samples[CDemuxOutputs::kVideoOutput];
    ASSERT_EQ(video.size(), 4u);
    const long kLengths[4] = {32 + 20 + 5000, 32 + 20 + 3000 + 20 + 2000, 32 + 20 + 3000 + 20 + 2000,
                              32 + 20 + 4000};
    const uint32_t kCounts[4] = {1, 2, 2, 1};
    for (size_t i = 0; i < video.size(); ++i) {
      EXPECT_EQ(video[i].length, kLengths[i]) << i;
      EXPECT_EQ(video[i].kind, kCounts[i]) << i;
      EXPECT_EQ(video[i].start, REFERENCE_TIME(400000) * REFERENCE_TIME(i));
      EXPECT_EQ(video[i].stop, video[i].start + 400000);
    }
    EXPECT_EQ(demux.FreeBuffers(CDemuxOutputs::kAudioOutput), 4);
    EXPECT_EQ(demux.FreeBuffers(CDemuxOutputs::kVideoOutput), 4);
  }
}

}  // namespace
