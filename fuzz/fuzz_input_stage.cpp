// The input stage: bytes cut into chunks by a plan from the input, fed
// through ProcessData of a splitter whose input type (stream header and
// frame rate) the input also chooses, its output pins connected to capture
// sinks that may fail deliveries or refuse buffers.
//
// Input layout:
//   byte 0, 1   video and audio sink behaviour (SinkMode below)
//   byte 2, 3   the call from which the video and audio sinks misbehave
//   byte 4      number of chunk lengths in the plan (low 3 bits; 0: reads of
//               102400 bytes, as the pull reader makes them); bit 7: a
//               filter whose carry-over buffer could not be allocated
//   2 bytes     per chunk length: bits 0-14 the length, times 16 when bit 15
//               is set; the plan repeats until the stream is used up
//   44 bytes    the input format block: stream header and frame rate
//   the rest    the stream
// Each chunk is copied to a heap block of exactly its size, so that a read
// past a chunk is an AddressSanitizer report.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "filter/output_pin.h"
#include "fuzz_support.h"
#include "storm_rig.h"

namespace {

// What a sink does from its chosen call on.
enum SinkMode : uint8_t {
  kAccept = 0,
  kFailReceive = 1,   // Receive fails with E_FAIL, recording nothing
  kReturnFalse = 2,   // Receive records and returns S_FALSE
  kRefuseBuffers = 3  // the sink's allocator refuses GetBuffer
};

// An allocator whose GetBuffer fails from a given call on: a downstream
// that has run out of buffers, or one that has been decommitted under us.
class CRefusingAllocator : public CMemAllocator {
 public:
  CRefusingAllocator(size_t nRefuseFrom, HRESULT* phr)
      : CMemAllocator(NAME("Refusing allocator"), nullptr, phr), m_nRefuseFrom(nRefuseFrom) {}
  void Restart() { m_nCalls = 0; }
  STDMETHODIMP GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime,
                         DWORD dwFlags) override {
    if (m_nCalls++ >= m_nRefuseFrom) {
      if (ppBuffer) *ppBuffer = nullptr;
      return VFW_E_NOT_COMMITTED;
    }
    return CMemAllocator::GetBuffer(ppBuffer, pStartTime, pEndTime, dwFlags);
  }

 private:
  const size_t m_nRefuseFrom;
  size_t m_nCalls = 0;
};

// A graph ready for one input: the splitter connected with the input's
// format block, its outputs to sinks that misbehave as the input says.
// Building one costs far more than most inputs, and the fuzzer mutates the
// stream far more often than the control bytes, so the last one is kept and
// taken back to the start of a stream for the next input with the same
// control bytes: stopped, paused again (the reader finds no bytes and ends
// at once), flushed, with the sinks' call counts and the allocators'
// refusals started over.
struct Prepared {
  uint8_t key[48] = {};
  std::unique_ptr<storm::SplitterGraph> graph;
  CRefusingAllocator* allocators[2] = {};  // owned by the sinks
  uint8_t modes[2] = {};
  size_t from[2] = {};
  bool usable = false;
};

void ArmSink(Prepared& p, int n) {
  testsupport::CCaptureSink* pSink = p.graph->Sink(n);
  const size_t from = pSink->ReceiveCalls() + p.from[n];
  switch (p.modes[n] & 3) {
    case kFailReceive:
      pSink->FailReceiveFrom(from, E_FAIL);
      break;
    case kReturnFalse:
      pSink->ReturnFalseFrom(from);
      break;
    case kRefuseBuffers:
      if (!p.allocators[n]) {
        HRESULT hr = S_OK;
        p.allocators[n] = new CRefusingAllocator(p.from[n], &hr);
        p.allocators[n]->NonDelegatingAddRef();
        pSink->OfferAllocator(p.allocators[n]);  // the sink takes its own reference
        p.allocators[n]->NonDelegatingRelease();
      }
      p.allocators[n]->Restart();
      break;
    default:
      break;
  }
}

// Connects a new graph for the key; usable stays false when the splitter
// refuses the format block or no output connects.
void Build(Prepared& p, const uint8_t* format) {
  p = Prepared();
  p.graph = std::make_unique<storm::SplitterGraph>();
  storm::SplitterGraph& g = *p.graph;
  // The source only lends its pin: its stream is the header alone, and the
  // splitter is fed by the harness instead.
  FUZZ_CHECK(g.Load(std::vector<uint8_t>(format, format + 40), 25) == S_OK);
  const HRESULT hrConnect = g.ConnectInputWith([&](CMediaType& mt) {
    if (BYTE* pb = mt.ReallocFormatBuffer(44)) std::memcpy(pb, format, 44);
  });
  if (FAILED(hrConnect)) {
    FUZZ_CHECK(hrConnect == E_UNEXPECTED);
    return;
  }
  p.usable = true;
}

// Samples as the decoders get them: a video sample holds its prefix and at
// least one whole block, an audio sample its prefix; nothing exceeds the
// buffers; times run forward.
void CheckSamples(const testsupport::CaptureRecorder& recorder, bool bFlushed) {
  for (int n = 0; n < 2; ++n) {
    REFERENCE_TIME last = INT64_MIN;
    for (const auto& s : recorder.Samples(n == 0 ? "video" : "audio")) {
      FUZZ_CHECK(s.length >= 0 && s.length <= CSplitterOutputPin::kBufferSize);
      FUZZ_CHECK(s.bytes.size() == static_cast<size_t>(s.length));
      if (n == 0) {
        FUZZ_CHECK(s.length >= 32 + 20);
        int32_t nBlocks, nSeq;
        std::memcpy(&nBlocks, s.bytes.data(), 4);
        std::memcpy(&nSeq, s.bytes.data() + 4, 4);
        FUZZ_CHECK(nBlocks >= 1 && nSeq >= 1 && nSeq <= nBlocks);
      } else {
        FUZZ_CHECK(s.length >= 16);
      }
      FUZZ_CHECK(s.hasStart && s.hasStop && s.stop >= s.start);
      // The feed below flushes nothing, so each pin's clock only runs forward.
      if (!bFlushed) FUZZ_CHECK(s.start >= last);
      last = s.start;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ControlBytes in(data, size);
  const uint8_t modes[2] = {in.U8(), in.U8()};
  const size_t from[2] = {in.U8(), in.U8()};
  const uint8_t planByte = in.U8();
  const bool bNoCarryBuffer = (planByte & 0x80) != 0;
  std::vector<int32_t> plan(planByte & 7);
  for (auto& len : plan) {
    const uint16_t e = in.U16();
    len = (e & 0x7FFF) * ((e & 0x8000) ? 16 : 1);
  }
  if (std::all_of(plan.begin(), plan.end(), [](int32_t len) { return len == 0; })) plan.assign(1, 102400);
  uint8_t format[44] = {};
  for (auto& b : format) b = in.U8();
  const uint8_t* const stream = in.Rest();
  const size_t nStream = in.RestSize();

  static Prepared p;
  uint8_t key[48];
  std::memcpy(key, modes, 2);
  key[2] = static_cast<uint8_t>(from[0]);
  key[3] = static_cast<uint8_t>(from[1]);
  std::memcpy(key + 4, format, 44);
  if (!p.graph || std::memcmp(key, p.key, sizeof(key)) != 0) {
    Build(p, format);
    std::memcpy(p.key, key, sizeof(key));
    std::memcpy(p.modes, modes, 2);
    p.from[0] = from[0];
    p.from[1] = from[1];
    if (p.usable) {
      for (int n = 0; n < 2; ++n) ArmSink(p, n);
      p.usable = SUCCEEDED(p.graph->ConnectOutputs()) &&
                 (p.graph->OutputConnected(0) || p.graph->OutputConnected(1));
    }
  } else if (p.usable) {
    FUZZ_CHECK(p.graph->Stop() == S_OK);
    for (int n = 0; n < 2; ++n) ArmSink(p, n);
  }
  if (!p.usable) return 0;
  storm::SplitterGraph& g = *p.graph;

  // Pausing commits the allocators and starts the reader, which finds no
  // bytes and ends at once with end of stream; a flush then takes the sinks
  // and the splitter back to the start of a stream.
  g.Recorder()->Clear();
  FUZZ_CHECK(g.Pause() == S_OK);
  FUZZ_CHECK(g.WaitForCompletion(5000));
  CFileSplitter* f = g.Splitter();
  f->BeginFlush();
  f->EndFlush();
  // As the constructor leaves a filter whose carry-over buffer allocation
  // failed (and back).
  if (bNoCarryBuffer && f->m_pCarryBuf) {
    delete[] f->m_pCarryBuf;
    f->m_pCarryBuf = nullptr;
    f->m_nCarryCap = 0;
  } else if (!bNoCarryBuffer && !f->m_pCarryBuf) {
    f->m_pCarryBuf = new BYTE[kCarryBufferSize];
    f->m_nCarryCap = kCarryBufferSize;
  }
  g.Recorder()->Clear();

  size_t pos = 0;
  for (size_t i = 0; pos < nStream; ++i) {
    const size_t len = std::min(nStream - pos, static_cast<size_t>(plan[i % plan.size()]));
    // As a media sample's buffer: an empty chunk still has a data pointer.
    std::vector<BYTE> chunk(stream + pos, stream + pos + len);
    BYTE none = 0;
    f->ProcessData(chunk.empty() ? &none : chunk.data(), static_cast<int32_t>(len));
    pos += len;
    FUZZ_CHECK(f->m_nCarryLen >= 0 && f->m_nCarryLen <= f->m_nCarryCap);
    if (f->m_nCarryLen >= 4) {
      FUZZ_CHECK(f->m_pCarryBuf[0] == 1 && f->m_pCarryBuf[1] == 0 && f->m_pCarryBuf[2] == 0 &&
                 f->m_pCarryBuf[3] == 0);
    }
  }
  // Each pin delivers from a thread of its own: all that was fed has gone
  // downstream before it is checked, and no pin's thread still records into
  // the sinks once this input is over.
  for (CSplitterOutputPin* pPin : {f->m_pVideoPin, f->m_pAudioPin}) {
    if (pPin) pPin->Queue().WaitIdle();
  }
  CheckSamples(*g.Recorder(), false);
  g.Recorder()->Clear();
  return 0;
}
