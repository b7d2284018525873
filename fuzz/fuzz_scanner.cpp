// The scanner against the splitter: the splitter is fed the stream of a
// recording from the input through ProcessData in chunks of a size the input
// chooses, cut as the pull reader cuts them, its output pins connected to
// capture sinks; the scanner reads the same stream in one piece and fed in
// pieces cut where the input says. The scans report the same and hold
// together (fuzz_group_scanner checks this on its own, faster); the samples
// the sinks receive are exactly those the scanner's groups make; and every
// byte that no group passed on holds lies in a damaged range the scanner
// reports.
//
// Input layout:
//   byte 0      bit 7 set: chunks of the pull reader's 102400 bytes;
//               otherwise 16 + the next two bytes
//   bytes 1-2   (the chunk size, see byte 0)
//   bytes 3-6   the seed of the pieces the scanner is fed in
//   the rest    the recording file: the stream header, then the stream. Its
//               codec tag and audio codec are set to ones whose output types
//               the sinks take; the group stream is used as it comes.
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "filter/output_pin.h"
#include "fuzz_support.h"
#include "restart_probe.h"
#include "scanner_agreement.h"
#include "storm_rig.h"

namespace {

// The splitter connected for one stream header, its output pins active and
// their sinks paused, kept for the next input with the same header (the
// fuzzer changes the stream far more often): the splitter stays stopped and
// is fed on this thread, and after each input is taken back to the start of
// a stream by Stop and a flush, which must leave it as it was when freshly
// connected: a probe stream gives what it gave then.
struct Prepared {
  uint8_t header[recording::kStreamHeaderSize] = {};
  std::unique_ptr<storm::SplitterGraph> graph;
  RestartProbe fresh;

  ~Prepared() { Reset(); }
  void Reset() {
    if (!graph) return;
    for (int n = 0; n < 2; ++n) {
      if (!graph->OutputConnected(n)) continue;
      graph->Sink(n)->Stop();
      (n == 0 ? graph->Splitter()->m_pVideoPin : graph->Splitter()->m_pAudioPin)->Inactive();
    }
    graph.reset();
  }
  void Build(const agreement::Bytes& file) {
    Reset();
    std::memcpy(header, file.data(), sizeof(header));
    graph = std::make_unique<storm::SplitterGraph>();
    storm::SplitterGraph& g = *graph;
    // The source only lends its pin: its stream is the header alone, and the
    // splitter is fed here instead.
    FUZZ_CHECK(g.Load(agreement::Bytes(file.begin(), file.begin() + sizeof(header)), 25) == S_OK);
    const auto format = recording::BuildInputFormat(recording::ParseStreamHeader(file.data()), 25);
    FUZZ_CHECK(g.ConnectInputWith([&](CMediaType& mt) {
      if (BYTE* pb = mt.ReallocFormatBuffer(static_cast<ULONG>(format.size())))
        std::memcpy(pb, format.data(), format.size());
    }) == S_OK);
    // The sinks never block, and say so: the pins deliver on the feeding
    // thread.
    for (int n = 0; n < 2; ++n) g.Sink(n)->NeverBlock();
    FUZZ_CHECK(g.ConnectOutputs() == S_OK);
    CFileSplitter* f = g.Splitter();
    for (int n = 0; n < 2; ++n) {
      if (!g.OutputConnected(n)) continue;
      FUZZ_CHECK(g.Sink(n)->Pause() == S_OK);
      FUZZ_CHECK((n == 0 ? f->m_pVideoPin : f->m_pAudioPin)->Active() == S_OK);
    }
    fresh = RestartProbe::Of(g);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ControlBytes in(data, size);
  const uint8_t mode = in.U8();
  const uint16_t chunk = in.U16();
  const uint32_t seed = in.U32();
  if (in.RestSize() <= recording::kStreamHeaderSize) return 0;
  agreement::Bytes file(in.Rest(), in.Rest() + in.RestSize());
  if (!IsKnownStreamKind(ReadLE16(file.data() + kStreamHeaderKindOffset))) return 0;
  WriteLE32(file.data(), recording::FourCC("4HZQ"));
  WriteLE32(file.data() + 32, 0x1013);
  const size_t cbChunk = (mode & 0x80) ? kReadRequestSize : 16 + size_t{chunk};
  const uint8_t* const stream = file.data() + recording::kStreamHeaderSize;
  const size_t nStream = file.size() - recording::kStreamHeaderSize;

  static std::vector<size_t> cuts;
  agreement::CutsFromSeed(seed, nStream, &cuts);
  static agreement::Scans scans;
  std::string error = agreement::CheckScans(
      stream, nStream, agreement::OptionsFor(file, static_cast<LONG>(cbChunk)), cuts, 0, &scans);
  if (!error.empty()) std::fprintf(stderr, "the scans: %s\n", error.c_str());
  FUZZ_CHECK(error.empty());

  static Prepared p;
  if (!p.graph || std::memcmp(p.header, file.data(), sizeof(p.header)) != 0) p.Build(file);
  storm::SplitterGraph& g = *p.graph;
  CFileSplitter* f = g.Splitter();
  g.Recorder()->Clear();
  // The chunks the pull reader reads, each with only its own bytes
  // addressable, so that a read past it is an AddressSanitizer report.
  static CChunkBuffer chunks;
  for (size_t pos = 0; pos < nStream; pos += cbChunk) {
    const size_t len = std::min(cbChunk, nStream - pos);
    f->Demux().ProcessData(chunks.Hold(stream + pos, len), static_cast<int32_t>(len));
    chunks.Release();
  }
  agreement::Played played;
  played.bVideoPin = g.OutputConnected(0);
  played.bAudioPin = g.OutputConnected(1);
  for (CSplitterOutputPin* pPin : {f->m_pVideoPin, f->m_pAudioPin}) {
    // Delivery is direct: all that was fed has gone downstream already.
    if (pPin) FUZZ_CHECK(!pPin->Queue().IsQueued());
  }
  played.video = g.Recorder()->Samples("video");
  played.audio = g.Recorder()->Samples("audio");
  error = agreement::CheckPlayed(file, scans.whole, played);
  if (!error.empty()) std::fprintf(stderr, "chunks of %zu: %s\n", cbChunk, error.c_str());
  FUZZ_CHECK(error.empty());

  // Back to the start of a stream for the next input, as fresh.
  FUZZ_CHECK(f->Stop() == S_OK);
  f->BeginFlush();
  f->EndFlush();
  FUZZ_CHECK(RestartProbe::Of(g) == p.fresh);
  return 0;
}
