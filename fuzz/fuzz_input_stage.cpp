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
//               is set; the plan repeats for the first kPlannedChunks
//               chunks, and the rest of the stream goes in reads of 102400
//               bytes
//   44 bytes    the input format block: stream header and frame rate
//   the rest    the stream
// Each chunk is copied into a buffer of which only the chunk's bytes are
// addressable for AddressSanitizer, so that a read before or past a chunk
// is a report.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "filter/output_pin.h"
#include "fuzz_support.h"
#include "restart_probe.h"
#include "storm_rig.h"

namespace {

// Reads the plan makes, at most; the rest of the stream goes in the pull
// reader's own reads. What the input stage keeps from one read to the next
// is bounded (one carried group and a few held bytes), and a plan's lengths
// reach 512 KB, so 256 reads can build any of it, and reads of a byte each
// still cut a group's header and its first blocks at every offset. Without
// the bound, an input of 100 KB in reads of a byte or two took tens of
// milliseconds, and the run slowed down to its longest inputs.
constexpr size_t kPlannedChunks = 256;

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
  explicit CRefusingAllocator(HRESULT* phr) : CMemAllocator(NAME("Refusing allocator"), nullptr, phr) {}
  void Restart(size_t nRefuseFrom) {
    m_nRefuseFrom = nRefuseFrom;
    m_nCalls = 0;
  }
  STDMETHODIMP GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime,
                         DWORD dwFlags) override {
    if (m_nCalls++ >= m_nRefuseFrom) {
      if (ppBuffer) *ppBuffer = nullptr;
      return VFW_E_NOT_COMMITTED;
    }
    return CMemAllocator::GetBuffer(ppBuffer, pStartTime, pEndTime, dwFlags);
  }

 private:
  size_t m_nRefuseFrom = SIZE_MAX;
  size_t m_nCalls = 0;
};

// The sinks' allocators, one per output, offered to every graph's sinks in
// turn: the output pins ask each graph for the same properties, so the
// buffers (4 of 512000 bytes each) are made once, not for every graph.
CRefusingAllocator* SinkAllocator(int n) {
  static CRefusingAllocator* allocators[2] = {};
  if (!allocators[n]) {
    HRESULT hr = S_OK;
    allocators[n] = new CRefusingAllocator(&hr);
    allocators[n]->NonDelegatingAddRef();  // held for the whole run
  }
  return allocators[n];
}

// A graph ready for inputs with one format block: the splitter connected
// with it, its outputs to capture sinks. Building one costs far more than
// most inputs, so graphs are kept, one per format block, for the next inputs
// with the same block; what the sinks do wrong is set for each input. The
// splitter itself stays stopped, as the harness feeds it and no reader
// thread is wanted: while a graph is in use its output pins' allocators are
// committed and its sinks paused, and each input takes the splitter back to
// the start of a stream as Stop and a flush do, which must leave it as it
// was when freshly connected (checked with a probe stream: any state that
// outlives them would make one input's result depend on the inputs before
// it).
struct Prepared {
  uint8_t format[44] = {};
  uint64_t formatHash = 0;
  std::unique_ptr<storm::SplitterGraph> graph;
  bool usable = false;
  bool active = false;  // the output pins committed, the sinks paused
  uint64_t lastUse = 0;
  RestartProbe fresh;  // what the probe gave the splitter freshly connected
  bool probed = false;

  ~Prepared() { Deactivate(); }
  void Activate() {
    if (active || !usable) return;
    CFileSplitter* f = graph->Splitter();
    for (int n = 0; n < 2; ++n) {
      if (!graph->OutputConnected(n)) continue;
      FUZZ_CHECK(graph->Sink(n)->Pause() == S_OK);
      CSplitterOutputPin* pPin = n == 0 ? f->m_pVideoPin : f->m_pAudioPin;
      FUZZ_CHECK(pPin->Active() == S_OK);
    }
    active = true;
    if (!probed) {
      fresh = RestartProbe::Of(*graph);
      probed = true;
    }
  }
  // The sinks' allocators are shared by every kept graph, so only the graph
  // in use keeps them committed.
  void Deactivate() {
    if (!active) return;
    for (int n = 0; n < 2; ++n) {
      if (!graph->OutputConnected(n)) continue;
      graph->Sink(n)->Stop();
      CSplitterOutputPin* pPin = n == 0 ? graph->Splitter()->m_pVideoPin : graph->Splitter()->m_pAudioPin;
      pPin->Inactive();
    }
    active = false;
  }
};

// Graphs kept, at most: more than the distinct format blocks of a grown
// corpus (about a hundred in four hundred inputs).
constexpr size_t kKeptGraphs = 128;

// From call `from` of this input on, the sink fails, answers S_FALSE or has
// its buffers refused, as `mode` says; before and otherwise it accepts.
void ArmSink(storm::SplitterGraph& g, int n, uint8_t mode, size_t from) {
  testsupport::CCaptureSink* pSink = g.Sink(n);
  const size_t at = pSink->ReceiveCalls() + from;
  pSink->FailReceiveFrom((mode & 3) == kFailReceive ? at : SIZE_MAX, E_FAIL);
  pSink->ReturnFalseFrom((mode & 3) == kReturnFalse ? at : SIZE_MAX);
  SinkAllocator(n)->Restart((mode & 3) == kRefuseBuffers ? from : SIZE_MAX);
}

// Connects a new graph for the format block; usable stays false when the
// splitter refuses it or no output connects.
void Build(Prepared& p, const uint8_t* format, uint64_t hash) {
  std::memcpy(p.format, format, sizeof(p.format));
  p.formatHash = hash;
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
  for (int n = 0; n < 2; ++n) {
    g.Sink(n)->OfferAllocator(SinkAllocator(n));  // the sink takes its own reference
    // The sinks here never block, and say so: each pin then delivers on the
    // feeding thread itself, as it does to the tool's own sinks, instead of
    // handing every sample to a thread of its own. The queued path is fuzzed
    // by fuzz_graph, whose sinks hold and block.
    g.Sink(n)->NeverBlock();
  }
  p.usable = SUCCEEDED(g.ConnectOutputs()) && (g.OutputConnected(0) || g.OutputConnected(1));
}

// The kept graph for the format block, built when there is none; the graph
// in use before is set aside first.
Prepared& GraphFor(const uint8_t* format) {
  static std::vector<std::unique_ptr<Prepared>> kept;
  static Prepared* inUse = nullptr;
  static uint64_t uses = 0;
  // Compared by hash first: a memcmp with every kept block is itself
  // traced by the fuzzer, input after input.
  uint64_t hash = 14695981039346656037u;
  for (size_t i = 0; i < sizeof(Prepared::format); ++i) hash = (hash ^ format[i]) * 1099511628211u;
  Prepared* p = nullptr;
  for (auto& k : kept) {
    if (k->formatHash == hash && std::memcmp(k->format, format, sizeof(k->format)) == 0) p = k.get();
  }
  if (p != inUse && inUse) inUse->Deactivate();
  if (!p) {
    if (kept.size() == kKeptGraphs) {
      auto oldest = std::min_element(kept.begin(), kept.end(),
                                     [](const auto& a, const auto& b) { return a->lastUse < b->lastUse; });
      kept.erase(oldest);
    }
    kept.push_back(std::make_unique<Prepared>());
    p = kept.back().get();
    Build(*p, format, hash);
  }
  p->lastUse = ++uses;
  p->Activate();
  inUse = p;
  return *p;
}

// Samples as the decoders get them: a video sample holds its prefix and at
// least one whole block, an audio sample its prefix; nothing exceeds the
// buffers; times run forward.
void CheckSamples(const testsupport::CaptureRecorder& recorder, bool bFlushed) {
  REFERENCE_TIME last[2] = {INT64_MIN, INT64_MIN};
  recorder.Visit([&](const testsupport::CaptureEvent& e) {
    if (e.kind != testsupport::CaptureEvent::Kind::Sample) return;
    const testsupport::CapturedSample& s = e.sample;
    const int n = e.sink == "video" ? 0 : 1;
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
    if (!bFlushed) FUZZ_CHECK(s.start >= last[n]);
    last[n] = s.start;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ControlBytes in(data, size);
  const uint8_t modes[2] = {in.U8(), in.U8()};
  const size_t from[2] = {in.U8(), in.U8()};
  const uint8_t planByte = in.U8();
  const bool bNoCarryBuffer = (planByte & 0x80) != 0;
  int32_t plan[7];
  size_t nPlan = planByte & 7;
  for (size_t i = 0; i < nPlan; ++i) {
    const uint16_t e = in.U16();
    plan[i] = (e & 0x7FFF) * ((e & 0x8000) ? 16 : 1);
  }
  if (std::all_of(plan, plan + nPlan, [](int32_t len) { return len == 0; })) {
    plan[0] = kReadRequestSize;
    nPlan = 1;
  }
  uint8_t format[44] = {};
  for (auto& b : format) b = in.U8();
  const uint8_t* const stream = in.Rest();
  const size_t nStream = in.RestSize();

  Prepared& p = GraphFor(format);
  if (!p.usable) return 0;
  storm::SplitterGraph& g = *p.graph;
  for (int n = 0; n < 2; ++n) ArmSink(g, n, modes[n], from[n]);

  // The splitter is as freshly connected: just built, or taken back to the
  // start of a stream after the input before.
  CFileSplitter* f = g.Splitter();
  CDemultiplexer& demux = f->Demux();
  // As the constructor leaves a filter whose carry-over buffer allocation
  // failed, for this input.
  if (bNoCarryBuffer) demux.SetCarryCapacity(0);
  g.Recorder()->Clear();

  size_t pos = 0;
  for (size_t i = 0; pos < nStream; ++i) {
    const int32_t planned = i < kPlannedChunks ? plan[i % nPlan] : kReadRequestSize;
    const size_t len = std::min(nStream - pos, static_cast<size_t>(planned));
    static CChunkBuffer chunks;
    demux.ProcessData(chunks.Hold(stream + pos, len), static_cast<int32_t>(len));
    chunks.Release();
    pos += len;
  }
  // Delivery is direct: all that was fed has gone downstream already, and
  // no thread but this one records into the sinks.
  for (CSplitterOutputPin* pPin : {f->m_pVideoPin, f->m_pAudioPin}) {
    if (pPin) FUZZ_CHECK(!pPin->Queue().IsQueued());
  }
  CheckSamples(*g.Recorder(), false);

  // Back to the start of a stream for the next input: Stop on the stopped
  // splitter makes its resets alone, the flush takes the sinks and the clocks
  // back too. Checked here, with the sinks accepting again and the carry-over
  // buffer back, so that an input that leaves state behind is the one
  // reported, and fails alone as well.
  FUZZ_CHECK(f->Stop() == S_OK);
  f->BeginFlush();
  f->EndFlush();
  if (bNoCarryBuffer) demux.SetCarryCapacity(kCarryBufferSize);
  for (int n = 0; n < 2; ++n) ArmSink(g, n, kAccept, 0);
  FUZZ_CHECK(RestartProbe::Of(g) == p.fresh);
  return 0;
}
