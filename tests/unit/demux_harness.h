// A splitter wired for the demultiplexer's tests: its input connected to an
// in-memory upstream (never started, so no reader thread runs), its output
// pins connected to recording sinks and active, and the chunks fed straight
// to the demultiplexer's ProcessData from exact-size heap copies, so that a
// read past a chunk is an AddressSanitizer report.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "demux/group_parser.h"
#include "demux/trace.h"
#include "filter_fixture.h"
#include "platform/win32/debug_output.h"
#include "recording/recording.h"
#include "support/one_pin_sink.h"

namespace demux_test {

using Delivered = testsupport::ReceivedSample;

inline std::vector<uint8_t> AudioPayload(const Delivered& s) {
  return std::vector<uint8_t>(s.bytes.begin() + 16, s.bytes.end());
}
inline std::vector<uint8_t> VideoPayload(const Delivered& s) {
  return std::vector<uint8_t>(s.bytes.begin() + 32, s.bytes.end());
}

// The texts handed to TraceMessage while a harness lives.
inline std::vector<std::string>& TraceLog() {
  static std::vector<std::string> log;
  return log;
}

class DemuxHarness {
 public:
  explicit DemuxHarness(uint16_t kind = STREAM_MULTIMEDIA, uint32_t audioCodec = 0x1001, uint32_t fps = 25) {
    TraceLog().clear();
    SetTraceObserver([](const char* text) { TraceLog().push_back(text); });
    HRESULT hr = S_OK;
    m_pFilter = static_cast<CFileSplitter*>(CFileSplitter::CreateInstance(nullptr, &hr));
    m_pFilter->NonDelegatingAddRef();

    // A known kind connects; an unknown one is put in place afterwards.
    recording::StreamHeaderFields h;
    const bool known = kind == STREAM_VIDEO || kind == STREAM_AUDIO || kind == STREAM_MULTIMEDIA;
    h.stream_kind = known ? kind : STREAM_MULTIMEDIA;
    h.audio_codec = audioCodec;
    h.codec_tag = recording::FourCC("4HZQ");
    m_type = filter_test::InputType(h, fps);
    CBasePin* pInput = m_pFilter->GetPin(0);
    EXPECT_EQ(pInput->ReceiveConnection(&m_upstream, &m_type.mt), S_OK);
    for (int i = 1; i < m_pFilter->GetPinCount(); ++i) {
      auto* pPin = static_cast<CSplitterOutputPin*>(m_pFilter->GetPin(i));
      // Records every sample; never blocks, so the splitter delivers to it
      // on the caller's thread.
      auto* pSink = new testsupport::COnePinSink();
      pSink->NonDelegatingAddRef();
      pSink->Pin()->m_bRecord = true;
      pSink->Pin()->m_bNeverBlocks = true;
      // An explicit type: the audio pin's own offer has no subtype for some
      // codecs, and the demultiplexer does not care which it is.
      AM_MEDIA_TYPE mt = {};
      mt.majortype = MEDIATYPE_RecorderStream;
      mt.subtype = pPin->m_nPinIndex == 0 ? MEDIASUBTYPE_RecorderVideoA : MEDIASUBTYPE_RecorderAudioG722;
      mt.formattype = FORMAT_None;
      EXPECT_EQ(pPin->Connect(pSink->Pin(), &mt), S_OK);
      EXPECT_EQ(pPin->Active(), S_OK);
      (pPin->m_nPinIndex == 0 ? m_pVideoSink : m_pAudioSink) = pSink;
    }
    if (!known) {
      // The check refuses the kind but takes the description: the pins stay.
      filter_test::InputType unknown(h, fps);
      Put16(unknown.mt.pbFormat + kStreamHeaderKindOffset, kind);
      EXPECT_EQ(D().CheckStreamHeader(&unknown.mt), E_UNEXPECTED);
    }
  }
  ~DemuxHarness() {
    for (testsupport::COnePinSink* pSink : {m_pVideoSink, m_pAudioSink}) {
      if (!pSink) continue;
      CBasePin* pOut =
          static_cast<CBasePin*>(pSink == m_pVideoSink ? m_pFilter->m_pVideoPin : m_pFilter->m_pAudioPin);
      pOut->Inactive();
      pOut->Disconnect();
      pSink->Pin()->Disconnect();
      pSink->NonDelegatingRelease();
    }
    m_pFilter->GetPin(0)->Disconnect();
    m_pFilter->NonDelegatingRelease();
    SetTraceObserver(nullptr);
  }
  DemuxHarness(const DemuxHarness&) = delete;
  DemuxHarness& operator=(const DemuxHarness&) = delete;

  CFileSplitter& F() { return *m_pFilter; }
  CDemultiplexer& D() { return m_pFilter->Demux(); }
  testsupport::CSinkInputPin* VideoSink() { return m_pVideoSink ? m_pVideoSink->Pin() : nullptr; }
  testsupport::CSinkInputPin* AudioSink() { return m_pAudioSink ? m_pAudioSink->Pin() : nullptr; }
  std::vector<Delivered> Video() {
    return m_pVideoSink ? m_pVideoSink->Pin()->m_samples : std::vector<Delivered>();
  }
  std::vector<Delivered> Audio() {
    return m_pAudioSink ? m_pAudioSink->Pin()->m_samples : std::vector<Delivered>();
  }
  std::vector<std::string> Traces() const { return TraceLog(); }
  // Samples still held by someone, over both pins.
  int OutstandingSamples() {
    int n = 0;
    for (testsupport::COnePinSink* s : {m_pVideoSink, m_pAudioSink}) {
      if (s) n += CSplitterOutputPin::kBufferCount - s->Pin()->FreeBuffers();
    }
    return n;
  }

  // One chunk, from an exact-size copy.
  HRESULT Chunk(const uint8_t* p, size_t n) {
    std::unique_ptr<BYTE[]> copy(new BYTE[n ? n : 1]);
    if (n) std::memcpy(copy.get(), p, n);
    return D().ProcessData(copy.get(), static_cast<int32_t>(n));
  }
  // The stream cut at the given offsets; the first failure, or S_OK.
  HRESULT FeedCuts(const std::vector<uint8_t>& bytes, std::vector<size_t> cuts) {
    cuts.push_back(bytes.size());
    HRESULT result = S_OK;
    size_t at = 0;
    for (size_t cut : cuts) {
      const HRESULT hr = Chunk(bytes.data() + at, cut - at);
      if (FAILED(hr) && result == S_OK) result = hr;
      at = cut;
    }
    return result;
  }
  // The stream in chunks of the given size.
  HRESULT Feed(const std::vector<uint8_t>& bytes, size_t chunk) {
    std::vector<size_t> cuts;
    for (size_t at = chunk; at < bytes.size(); at += chunk) cuts.push_back(at);
    return FeedCuts(bytes, cuts);
  }
  // The builder's first group, handed to sample assembly as it stands.
  HRESULT DeliverGroupOf(recording::RecordingBuilder& b) {
    const auto& g = b.Groups().at(0);
    m_group.assign(b.Bytes().begin() + g.offset, b.Bytes().begin() + g.end);
    GroupBytes bytes;
    bytes.pFirst = m_group.data();
    bytes.nFirst = bytes.nSize = m_group.size();
    GroupWalk walk;
    EXPECT_EQ(WalkGroup(bytes, walk), BR_OK);
    bytes.nFirst = bytes.nSize = walk.nCursor;
    return D().DeliverGroupBytes(bytes);
  }
  // The priming sample sent and forgotten, as after a stream's first group,
  // with the clocks back at 0: a flush keeps the priming sample sent.
  void SpendPriming() {
    recording::RecordingBuilder b;
    b.Group().Audio(16);  // no video: the video duration stays the header's
    EXPECT_EQ(DeliverGroupOf(b), S_OK);
    D().ResetForFlush();
    Forget();
  }
  // Forgets the samples, traces and debugger texts so far.
  void Forget() {
    for (testsupport::COnePinSink* pSink : {m_pVideoSink, m_pAudioSink}) {
      if (pSink) pSink->Pin()->m_samples.clear();
    }
    TraceLog().clear();
    debug.Clear();
  }

  host::DebugOutputCapture debug;

 private:
  static void Put16(BYTE* p, uint16_t v) {
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
  }

  filter_test::FakeUpstream m_upstream{4096};
  filter_test::InputType m_type;
  CFileSplitter* m_pFilter = nullptr;
  testsupport::COnePinSink* m_pVideoSink = nullptr;
  testsupport::COnePinSink* m_pAudioSink = nullptr;
  std::vector<uint8_t> m_group;
};

}  // namespace demux_test
