// The input stage and sample assembly over an in-memory multimedia recording
// of 256 MiB, read in 102400-byte chunks as the pull reader reads them, with
// output pins whose samples the downstream discards: BM_ProcessData with
// sinks that say their Receive never blocks (served on the caller's thread),
// BM_ProcessDataQueued with sinks that may block (each pin delivers from its
// own queue and thread). Beside them, two copies of the same bytes: chunk by
// chunk into one reused chunk-sized buffer (every byte read from memory once
// and written to cache, as the splitter writes its reused delivery buffers:
// the strict baseline), and the whole stream into a second buffer of its
// size. Every rate is by wall time: the queued run's pin threads do part of
// its work. The ratios are printed at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "filter/output_pin.h"
#include "filter/splitter.h"
#include "ids/ids.h"
#include "recording/recording.h"
#include "source/recording_source.h"
#include "support/one_pin_sink.h"

namespace {

constexpr size_t kStreamBytes = size_t{256} << 20;
constexpr size_t kChunk = 102400;

struct Recording {
  std::vector<uint8_t> file;  // header and one group, for the connection
  std::vector<uint8_t> stream;
  uint64_t groups = 0, audioBlocks = 0, videoBlocks = 0;
};

const Recording& TheRecording() {
  static const Recording r = [] {
    Recording rec;
    recording::GenerateOptions o;
    o.kind = recording::kStreamMultimedia;
    o.target_bytes = kStreamBytes;
    o.groups = 0;
    recording::RecordingGenerator gen(o);
    rec.stream.reserve(kStreamBytes + 600000);
    while (gen.Next()) {
      rec.stream.insert(rec.stream.end(), gen.Data(), gen.Data() + gen.Size());
      ++rec.groups;
      rec.audioBlocks += gen.Summary().audio_blocks;
      rec.videoBlocks += gen.Summary().video_blocks;
    }
    const auto header = gen.Header();
    rec.file.assign(header.begin(), header.end());
    return rec;
  }();
  return r;
}

// A splitter with its input connected to a recording source and both
// outputs to discarding sinks, the output allocators committed. The source
// never runs: the benchmark feeds the input stage itself.
class Rig {
 public:
  explicit Rig(bool bQueued) {
    HRESULT hr = S_OK;
    m_pSource = static_cast<CRecordingSource*>(CRecordingSource::CreateInstance(nullptr, &hr));
    m_pSource->NonDelegatingAddRef();
    m_pSource->OpenMemory(TheRecording().file);
    m_pSplitter = static_cast<CFileSplitter*>(CFileSplitter::CreateInstance(nullptr, &hr));
    m_pSplitter->NonDelegatingAddRef();
    Check(m_pSource->GetPin(0)->Connect(m_pSplitter->GetPin(0), nullptr), "input connection");
    for (int i = 1; i < m_pSplitter->GetPinCount(); ++i) {
      auto* pPin = static_cast<CSplitterOutputPin*>(m_pSplitter->GetPin(i));
      testsupport::COnePinSink*& pSink = i == 1 ? m_pVideoSink : m_pAudioSink;
      pSink = new testsupport::COnePinSink();
      pSink->NonDelegatingAddRef();
      pSink->Pin()->m_bNeverBlocks = !bQueued;
      AM_MEDIA_TYPE mt = {};
      mt.majortype = MEDIATYPE_RecorderStream;
      mt.subtype = pPin->m_nPinIndex == 0 ? MEDIASUBTYPE_RecorderVideoA : MEDIASUBTYPE_RecorderAudioG722;
      mt.formattype = FORMAT_None;
      Check(pPin->Connect(pSink->Pin(), &mt), "output connection");
      Check(pPin->Active(), "output allocator");
      if (pPin->Queue().IsQueued() != bQueued) Check(E_FAIL, "delivery through the pin's queue as asked");
    }
  }
  ~Rig() {
    for (int i = 1; i < m_pSplitter->GetPinCount(); ++i) {
      CBasePin* pPin = m_pSplitter->GetPin(i);
      pPin->Inactive();
      pPin->Disconnect();
    }
    for (testsupport::COnePinSink* s : {m_pVideoSink, m_pAudioSink}) {
      s->Pin()->Disconnect();
      s->NonDelegatingRelease();
    }
    m_pSplitter->GetPin(0)->Disconnect();
    m_pSource->GetPin(0)->Disconnect();
    m_pSplitter->NonDelegatingRelease();
    m_pSource->NonDelegatingRelease();
  }

  // The start-of-stream state that stopping the filter restores.
  void Restart() { m_pSplitter->Demux().ResetForStop(); }
  CFileSplitter* Splitter() { return m_pSplitter; }
  // Everything queued has gone downstream.
  void WaitIdle() {
    for (int i = 1; i < m_pSplitter->GetPinCount(); ++i)
      static_cast<CSplitterOutputPin*>(m_pSplitter->GetPin(i))->Queue().WaitIdle();
  }
  int Received() const { return m_pVideoSink->Pin()->m_nReceived + m_pAudioSink->Pin()->m_nReceived; }

 private:
  static void Check(HRESULT hr, const char* what) {
    if (FAILED(hr)) {
      std::fprintf(stderr, "%s failed: 0x%08x\n", what, static_cast<unsigned>(hr));
      std::abort();
    }
  }

  CRecordingSource* m_pSource = nullptr;
  CFileSplitter* m_pSplitter = nullptr;
  testsupport::COnePinSink* m_pVideoSink = nullptr;
  testsupport::COnePinSink* m_pAudioSink = nullptr;
};

void ProcessDataIn(benchmark::State& state, size_t nChunk, bool bQueued) {
  const Recording& rec = TheRecording();
  Rig rig(bQueued);
  CFileSplitter* f = rig.Splitter();
  BYTE* const data = const_cast<BYTE*>(rec.stream.data());
  const size_t n = rec.stream.size();
  for (auto _ : state) {
    rig.Restart();
    for (size_t at = 0; at < n; at += nChunk) {
      const int32_t len = static_cast<int32_t>(std::min(nChunk, n - at));
      if (FAILED(f->Demux().ProcessData(data + at, len))) state.SkipWithError("ProcessData failed");
    }
    rig.WaitIdle();
    benchmark::DoNotOptimize(f->Demux().Position(CDemuxOutputs::kVideoOutput));
  }
  // Every group delivered: the position of the last video sample tells how
  // many were made, the sinks how many arrived (a video and an audio sample
  // per block, and the priming sample).
  const REFERENCE_TIME expectedVideo = static_cast<REFERENCE_TIME>(rec.videoBlocks - 1) * 400000;
  if (f->Demux().Position(CDemuxOutputs::kVideoOutput) != expectedVideo)
    state.SkipWithError("not every video block was delivered");
  const uint64_t perRun = rec.videoBlocks + rec.audioBlocks + 1;
  if (static_cast<uint64_t>(rig.Received()) != perRun * state.iterations())
    state.SkipWithError("not every sample reached its sink");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  state.counters["groups"] = static_cast<double>(rec.groups);
  state.counters["samples"] = static_cast<double>(perRun);
  state.counters["MiB"] = static_cast<double>(n) / (1 << 20);
}

void BM_ProcessData(benchmark::State& state) { ProcessDataIn(state, kChunk, false); }
void BM_ProcessDataQueued(benchmark::State& state) { ProcessDataIn(state, kChunk, true); }
// The same stream in one chunk: no group goes through the carry-over buffer.
void BM_ProcessDataOneChunk(benchmark::State& state) { ProcessDataIn(state, kStreamBytes + 600000, false); }

void BM_Memcpy(benchmark::State& state) {
  const Recording& rec = TheRecording();
  std::vector<uint8_t> chunk(kChunk);
  const size_t n = rec.stream.size();
  for (auto _ : state) {
    for (size_t at = 0; at < n; at += kChunk) {
      std::memcpy(chunk.data(), rec.stream.data() + at, std::min(kChunk, n - at));
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// The whole stream into a second buffer of its size, in one memcpy.
void BM_MemcpyWhole(benchmark::State& state) {
  const Recording& rec = TheRecording();
  std::vector<uint8_t> copy(rec.stream.size(), 1);  // touched, so no page is faulted in while timed
  for (auto _ : state) {
    std::memcpy(copy.data(), rec.stream.data(), rec.stream.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rec.stream.size()));
}

// Repetitions in random order, so that a busy moment of the machine does not
// fall on one side of the comparison only; the ratios take each side's
// median, and its best.
BENCHMARK(BM_MemcpyWhole)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(8)->UseRealTime();
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(8)->UseRealTime();
BENCHMARK(BM_ProcessData)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(8)->UseRealTime();
BENCHMARK(BM_ProcessDataQueued)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(8)->UseRealTime();
BENCHMARK(BM_ProcessDataOneChunk)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(8)->UseRealTime();

// Keeps each repetition's bytes per second for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      rates[r.run_name.function_name].push_back(static_cast<double>(it->second));
    }
  }
  double Median(const std::string& name) {
    std::vector<double> v = rates[name];
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  double Best(const std::string& name) {
    const std::vector<double>& v = rates[name];
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
  }
  std::map<std::string, std::vector<double>> rates;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TheRecording();  // generated before any timing
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* name, const char* baseline) {
    const double a = reporter.Median(name), b = reporter.Median(baseline);
    const double aBest = reporter.Best(name), bBest = reporter.Best(baseline);
    if (a > 0 && b > 0)
      std::printf("%s median %.2f GB/s, %s median %.2f GB/s: %.3f of it (bests %.2f and %.2f GB/s: %.3f)\n",
                  name, a / 1e9, baseline, b / 1e9, a / b, aBest / 1e9, bBest / 1e9, aBest / bBest);
  };
  ratio("BM_ProcessDataQueued", "BM_ProcessData");
  for (const char* baseline : {"BM_Memcpy", "BM_MemcpyWhole"}) {
    for (const char* name : {"BM_ProcessData", "BM_ProcessDataQueued", "BM_ProcessDataOneChunk"})
      ratio(name, baseline);
  }
  benchmark::Shutdown();
  return 0;
}
