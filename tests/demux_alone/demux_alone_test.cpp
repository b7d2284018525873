// The demultiplexer on its own: a CDemultiplexer whose outputs are two
// allocators of the host layer, fed a recording in chunks cut anywhere, and
// fed it again after a reset. This
// program links only the demux library (and the recording builder), so a
// call from demux/ into the reader or the filter would fail its link.
#include <gtest/gtest.h>

#include <algorithm>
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
  std::vector<BYTE> prefix;  // the sample's header: 16 bytes of audio, 32 of video
};

bool operator==(const Sample& a, const Sample& b) {
  return a.kind == b.kind && a.length == b.length && a.start == b.start && a.stop == b.stop &&
         a.prefix == b.prefix;
}

// The outputs record what they are handed.
class CTestOutputs final : public CDemuxOutputs {
 public:
  CTestOutputs() {
    for (auto*& pAlloc : m_apAlloc) {
      HRESULT hr = S_OK;
      pAlloc = new CMemAllocator(NAME("test output"), nullptr, &hr);
      pAlloc->AddRef();
      ALLOCATOR_PROPERTIES want = {4, 512000, 1, 0}, got = {};
      EXPECT_EQ(pAlloc->SetProperties(&want, &got), S_OK);
      EXPECT_EQ(pAlloc->Commit(), S_OK);
    }
  }
  ~CTestOutputs() {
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
    Sample s = {ReadLE32(p), pSample->GetActualDataLength(), 0, 0, {}};
    pSample->GetTime(&s.start, &s.stop);
    s.prefix.assign(p, p + std::min<long>(s.length, nOutput == kVideoOutput ? 32 : 16));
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

// A demultiplexer and the outputs it delivers to.
struct CTestDemux {
  CTestOutputs outputs;
  CDemultiplexer demux{outputs};
  std::vector<Sample>* m_samples = outputs.m_samples;
  HRESULT ProcessData(BYTE* p, int32_t n) { return demux.ProcessData(p, n); }
  HRESULT CheckStreamHeader(const AM_MEDIA_TYPE* pmt) { return demux.CheckStreamHeader(pmt); }
  int FreeBuffers(int nOutput) { return outputs.FreeBuffers(nOutput); }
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

// A multimedia stream whose groups change the frame rate: a 30 fps group
// overrides the header's rate, a 24 fps group sets its own duration. The
// first group primes the audio when its flag nibble is 0.
std::vector<uint8_t> ChangingStream(uint8_t firstFlags) {
  recording::RecordingBuilder b;
  b.Group({.flags = firstFlags}).Audio(160).Audio(160).Video(5000);
  b.Group({.fps = 30}).Audio(160).Video(3000).Video(2000);
  b.Group({.flags = 1, .type = kGroupDelta, .fps = 24}).Audio(160).Video(4000);
  b.Group({}).Audio(160).Video(1000);
  b.Group({});
  return b.Bytes();
}

struct Played {
  std::vector<Sample> samples[2];
  bool operator==(const Played& o) const { return samples[0] == o.samples[0] && samples[1] == o.samples[1]; }
};

// What the demultiplexer delivers for the stream fed in chunks of 100 bytes
// (groups cut, so that some complete from the carry-over buffer, and start
// codes cut), after `before` has been done to it.
template <typename Before>
Played PlayAfter(const std::vector<uint8_t>& stream, Before before) {
  recording::StreamHeaderFields h;
  h.stream_kind = STREAM_MULTIMEDIA;
  h.audio_codec = 0x1001;
  auto format = recording::BuildInputFormat(h, 25);
  AM_MEDIA_TYPE mt = {};
  mt.formattype = FORMAT_RecorderHeader;
  mt.cbFormat = static_cast<ULONG>(format.size());
  mt.pbFormat = format.data();
  CTestDemux d;
  EXPECT_EQ(d.CheckStreamHeader(&mt), S_OK);
  before(d);
  for (auto& s : d.outputs.m_samples) s.clear();
  Feed(d, stream, 100);
  Played played;
  for (int n = 0; n < 2; ++n) played.samples[n] = d.m_samples[n];
  return played;
}

// Three quarters of the stream in one chunk: its groups are read in place
// (the 30 fps group overrides the frame rate), and the one the chunk cuts is
// carried over.
void FeedPart(CTestDemux& d, const std::vector<uint8_t>& stream) {
  const std::vector<uint8_t> part(stream.begin(),
                                  stream.begin() + static_cast<ptrdiff_t>(stream.size() * 3 / 4));
  Feed(d, part, part.size());
}

TEST(DemuxAlone, AfterAStopTheStreamPlaysAsOnAFreshDemultiplexer) {
  for (uint8_t flags : {uint8_t{0x10}, uint8_t{0x11}}) {
    SCOPED_TRACE(int{flags});
    const std::vector<uint8_t> stream = ChangingStream(flags);
    const Played fresh = PlayAfter(stream, [](CTestDemux&) {});
    ASSERT_EQ(fresh.samples[CDemuxOutputs::kAudioOutput].at(0).kind, 0x1002u) << "the priming sample";
    ASSERT_EQ(fresh.samples[CDemuxOutputs::kVideoOutput].size(), 5u);
    // Played part way at twice the speed, then stopped: the rate, the
    // clocks, the frame rate and durations the groups set, the priming
    // sample and the carried bytes all start again.
    EXPECT_EQ(PlayAfter(stream,
                        [&](CTestDemux& d) {
                          d.demux.SetRate(2.0);
                          FeedPart(d, stream);
                          d.demux.ResetForStop();
                          EXPECT_EQ(d.demux.Rate(), 1.0);
                        }),
              fresh);
  }
}

TEST(DemuxAlone, AfterAFlushTheStreamPlaysAgainWithTheRateAndPrimingKept) {
  // Without the frame rate changes, which a flush keeps.
  recording::RecordingBuilder b;
  b.Group({.flags = 0x10}).Audio(160).Audio(160).Video(5000);
  b.Group({.flags = 1, .type = kGroupDelta}).Audio(160).Video(3000).Video(2000);
  b.Group({}).Audio(160).Video(1000);
  b.Group({});
  const std::vector<uint8_t> stream = b.Bytes();
  for (double rate : {1.0, 2.0}) {
    SCOPED_TRACE(rate);
    const Played fresh = PlayAfter(stream, [&](CTestDemux& d) { d.demux.SetRate(rate); });
    EXPECT_EQ(PlayAfter(stream,
                        [&](CTestDemux& d) {
                          d.demux.SetRate(rate);
                          FeedPart(d, stream);
                          d.demux.ResetForFlush();
                          EXPECT_EQ(d.demux.Rate(), rate);
                        }),
              fresh);
  }
  // A first group with a flag nibble does not prime again after a flush: the
  // sample was sent before it. The video is as fresh.
  recording::RecordingBuilder n;
  n.Group({.flags = 1}).Audio(160).Video(5000);
  n.Group({}).Audio(160).Video(1000);
  n.Group({});
  const Played fresh = PlayAfter(n.Bytes(), [](CTestDemux&) {});
  const Played flushed = PlayAfter(n.Bytes(), [&](CTestDemux& d) {
    Feed(d, n.Bytes(), 100);
    d.demux.ResetForFlush();
  });
  ASSERT_EQ(fresh.samples[CDemuxOutputs::kAudioOutput].size(), 3u);
  ASSERT_EQ(flushed.samples[CDemuxOutputs::kAudioOutput].size(), 2u);
  EXPECT_EQ(flushed.samples[CDemuxOutputs::kAudioOutput][0].kind, kBlockAudio);
  EXPECT_EQ(flushed.samples[CDemuxOutputs::kVideoOutput], fresh.samples[CDemuxOutputs::kVideoOutput]);
}

}  // namespace
