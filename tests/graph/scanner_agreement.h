// The agreement of the scanner with the splitter, for the agreement table and
// the scanner fuzzer: a recording played through a whole host graph (a
// reader cutting the stream into chunks of a chosen size, the splitter, a
// capture sink per output pin) against the groups and damaged ranges the
// scanner reports for the same stream fed in other cuts.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "demux/group_scanner.h"
#include "filter/splitter.h"
#include "graph/memory_reader.h"
#include "ids/ids.h"
#include "platform/graph/filter_graph.h"
#include "recording/recording.h"
#include "support/capture_sink.h"

namespace agreement {

using Bytes = std::vector<uint8_t>;
using graphtest::CallLog;
using graphtest::CMemoryReader;
using testsupport::CapturedSample;
using testsupport::CCaptureSink;

// A message put together with <<.
struct Msg {
  std::ostringstream text;
  template <class T>
  Msg& operator<<(const T& v) {
    text << v;
    return *this;
  }
  operator std::string() const { return text.str(); }
};

// What the sinks received, per pin; a pin the stream does not have is absent.
struct Played {
  bool bVideoPin = false, bAudioPin = false;
  std::vector<CapturedSample> video, audio;
  std::string error;  // a step of the run that failed; empty when it ran to its end
};

// Plays the stream of `file` to its end, read in chunks of cbChunk bytes.
inline Played PlayThroughGraph(const Bytes& file, LONG cbChunk) {
  Played played;
  auto check = [&](HRESULT hr, const char* what) {
    if (hr != S_OK && played.error.empty()) played.error = std::string(what) + " failed";
  };
  IGraphBuilder* pGraph = nullptr;
  check(CFilterGraph::Create(IID_IGraphBuilder, reinterpret_cast<void**>(&pGraph)), "creating the graph");
  if (!pGraph) return played;
  IMediaControl* pControl = nullptr;
  IMediaEvent* pEvent = nullptr;
  pGraph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&pControl));
  pGraph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&pEvent));

  CallLog log;
  CMemoryReader* pReader = CMemoryReader::Create(&log);
  const recording::StreamHeaderFields fields = recording::ParseStreamHeader(file.data());
  const auto format = recording::BuildInputFormat(fields, 25);
  CMediaType& mt = pReader->Pin()->m_offered;
  mt.SetType(&MEDIATYPE_RecorderStream);
  mt.SetSubtype(&MEDIASUBTYPE_RecorderSystem);
  mt.SetFormatType(&FORMAT_RecorderHeader);
  mt.SetFormat(const_cast<BYTE*>(format.data()), static_cast<ULONG>(format.size()));
  pReader->Pin()->m_bytes.assign(file.begin() + recording::kStreamHeaderSize, file.end());
  pReader->Pin()->m_cbBuffer = cbChunk;

  HRESULT hr = S_OK;
  auto* pSplitter = static_cast<CFileSplitter*>(CFileSplitter::CreateInstance(nullptr, &hr));
  pSplitter->NonDelegatingAddRef();
  auto recorder = std::make_shared<testsupport::CaptureRecorder>();
  std::vector<CCaptureSink*> sinks;
  check(pGraph->AddFilter(pReader, L"Reader"), "adding a filter");
  check(pGraph->AddFilter(pSplitter, L"Splitter"), "adding a filter");
  check(pGraph->ConnectDirect(pReader->Pin(), pSplitter->GetPin(0), nullptr), "connecting");
  for (int i = 1; i < pSplitter->GetPinCount(); ++i) {
    CBasePin* pPin = pSplitter->GetPin(i);
    const bool bVideo = std::wstring(pPin->Name()) == L"Video Out";
    (bVideo ? played.bVideoPin : played.bAudioPin) = true;
    CCaptureSink* pSink = CCaptureSink::Create(bVideo ? "video" : "audio", recorder);
    sinks.push_back(pSink);
    check(pGraph->AddFilter(pSink, pPin->Name()), "adding a filter");
    check(pGraph->ConnectDirect(pPin, pSink->InputPin(), nullptr), "connecting");
  }
  if (played.error.empty()) {
    check(pControl->Run(), "Run");
    long code = 0;
    check(pEvent->WaitForCompletion(20000, &code), "waiting for completion");
    check(code == EC_COMPLETE ? S_OK : E_FAIL, "completing");
  }
  pControl->Stop();
  played.video = recorder->Samples("video");
  played.audio = recorder->Samples("audio");

  pEvent->Release();
  pControl->Release();
  pGraph->Release();
  for (CCaptureSink* p : sinks) p->Release();
  pReader->Release();
  pSplitter->Release();
  return played;
}

// Every group the scanner reports, with its bytes.
struct Observed : IScanObserver {
  struct Group {
    ScanGroup info;
    Bytes bytes;
  };
  std::vector<Group> groups;
  std::vector<ScanRange> damage;
  void OnGroup(const ScanGroup& g) override { groups.push_back({g, Bytes(g.pBytes, g.pBytes + g.nLength)}); }
  void OnDamage(const ScanRange& range) override { damage.push_back(range); }
};

struct Scanned {
  ScanReport report;
  Observed observed;
};

// Scans the stream of `file` as a reader of cbChunk-byte chunks finds it,
// fed in the pieces `cuts` gives (a cut after each offset).
inline void Scan(const Bytes& file, LONG cbChunk, const std::vector<size_t>& cuts, Scanned* pOut) {
  CGroupScanner::Options options;
  options.nStreamKind = recording::ParseStreamHeader(file.data()).stream_kind;
  options.nSyncWindow = static_cast<uint32_t>(cbChunk);
  CGroupScanner scanner(options, &pOut->observed);
  const uint8_t* p = file.data() + recording::kStreamHeaderSize;
  const size_t n = file.size() - recording::kStreamHeaderSize;
  size_t at = 0;
  for (size_t cut : cuts) {
    if (cut <= at || cut >= n) continue;
    scanner.Feed(p + at, cut - at);
    at = cut;
  }
  scanner.Feed(p + at, n - at);
  scanner.Finish();
  pOut->report = scanner.Report();
}

inline CapturedSample Expected(Bytes bytes) {
  CapturedSample s;
  s.length = static_cast<long>(bytes.size());
  s.bytes = std::move(bytes);
  return s;
}

// What sample assembly makes of the groups passed on: a priming sample while
// armed (for audio and video), an audio sample per audio block, and per video
// block a video sample holding all of the group's video blocks.
inline Played ExpectedOutput(const Bytes& file, const Observed& observed) {
  const recording::StreamHeaderFields h = recording::ParseStreamHeader(file.data());
  Played out;
  out.bVideoPin = h.stream_kind != recording::kStreamAudio;
  out.bAudioPin = h.stream_kind != recording::kStreamVideo;
  const bool bMultimedia = h.stream_kind == recording::kStreamMultimedia;
  // The priming sample's size by the priming codec; the header's codec
  // code 0 primes as 0x1001, 0x1003 as 0x1012.
  const uint32_t codec = h.audio_codec == 0 ? 0x1001 : h.audio_codec == 0x1003 ? 0x1012 : h.audio_codec;
  const size_t nPriming = codec == 0x1001 || codec == 0x1013 ? 160
                          : codec == 0x1011                  ? 80
                          : codec == 0x1012                  ? 120
                                                             : 0;
  bool bArmed = true;
  for (const Observed::Group& g : observed.groups) {
    if (!g.info.bDelivered) continue;
    bArmed = bArmed || g.info.bPrimes;
    if (bMultimedia && bArmed) {
      Bytes priming(16 + nPriming, 0x0F);
      WriteLE32(priming.data(), 0x1002);
      std::memset(priming.data() + 4, 0, 12);
      out.audio.push_back(Expected(priming));
      bArmed = false;
    }
    Bytes videoBlocks;
    std::vector<Bytes> audio;
    for (size_t off = kGroupHeaderSize; off < g.bytes.size();) {
      const uint16_t kind = ReadLE16(g.bytes.data() + off);
      const size_t len = kBlockHeaderSize + ReadLE32(g.bytes.data() + off + 16);
      if (IsAudioBlockKind(kind)) {
        Bytes a(16 + len - kBlockHeaderSize, 0);
        WriteLE32(a.data(), kind);
        std::copy(g.bytes.begin() + off + kBlockHeaderSize, g.bytes.begin() + off + len, a.begin() + 16);
        audio.push_back(a);
      } else {
        videoBlocks.insert(videoBlocks.end(), g.bytes.begin() + off, g.bytes.begin() + off + len);
      }
      off += len;
    }
    if (out.bAudioPin) {
      for (Bytes& a : audio) out.audio.push_back(Expected(std::move(a)));
    }
    if (out.bVideoPin) {
      for (uint32_t k = 1; k <= g.info.nVideoBlocks; ++k) {
        // The prefix's counts; the rest of the prefix is the header's words
        // and the frame rate, which other tests check.
        Bytes v(32 + videoBlocks.size(), 0);
        WriteLE32(v.data(), g.info.nVideoBlocks);
        WriteLE32(v.data() + 4, k);
        std::copy(videoBlocks.begin(), videoBlocks.end(), v.begin() + 32);
        out.video.push_back(Expected(std::move(v)));
      }
    }
  }
  return out;
}

// Empty when the delivered samples are the expected ones, else the first
// difference.
inline std::string SameSamples(const char* pin, const std::vector<CapturedSample>& got,
                               const std::vector<CapturedSample>& want, bool bVideo) {
  if (got.size() != want.size()) {
    return Msg() << pin << ": " << got.size() << " samples delivered, the scanner's groups make "
                 << want.size();
  }
  for (size_t i = 0; i < got.size(); ++i) {
    Bytes a = got[i].bytes, b = want[i].bytes;
    if (bVideo && a.size() >= 32 && b.size() >= 32) {
      std::memset(a.data() + 8, 0, 24);
      std::memset(b.data() + 8, 0, 24);
    }
    if (got[i].length != want[i].length || a != b) {
      return Msg() << pin << " sample " << i << " differs: " << got[i].length << " vs " << want[i].length
                   << " bytes";
    }
  }
  return std::string();
}

// Every byte of the stream is in a group passed on or in a damaged range,
// and no damaged range overlaps a group passed on.
inline std::string EveryByteAccounted(size_t nStream, const Scanned& s) {
  if (s.report.damage.nCount != s.observed.damage.size()) {
    return Msg() << s.report.damage.nCount << " ranges counted, " << s.observed.damage.size() << " seen";
  }
  std::vector<int> mark(nStream, 0);
  for (const Observed::Group& g : s.observed.groups) {
    if (!g.info.bDelivered) continue;
    for (size_t i = 0; i < g.info.nLength; ++i) mark[g.info.llPos + i] |= 1;
  }
  for (const ScanRange& d : s.observed.damage) {
    for (uint64_t i = d.llBegin; i < d.llEnd; ++i) {
      if (i >= nStream || mark[i] & 1) {
        return Msg() << "damaged range " << d.llBegin << "-" << d.llEnd << " (" << ScanDamageText(d.reason)
                     << ") holds byte " << i;
      }
      mark[i] |= 2;
    }
  }
  for (size_t i = 0; i < nStream; ++i) {
    if (!mark[i]) return Msg() << "byte " << i << " is neither in a group nor damaged";
  }
  return std::string();
}

inline bool SameReport(const ScanReport& a, const ScanReport& b) {
  if (a.nGroups != b.nGroups || a.nAudioBlocks != b.nAudioBlocks || a.nVideoBlocks != b.nVideoBlocks ||
      a.nRefused != b.nRefused || a.nTooLong != b.nTooLong || a.damage.nCount != b.damage.nCount ||
      a.damage.nBytes != b.damage.nBytes || a.damage.nKept != b.damage.nKept) {
    return false;
  }
  for (size_t i = 0; i < a.damage.nKept; ++i) {
    const ScanRange &x = a.damage.aFirst[i], &y = b.damage.aFirst[i];
    if (x.llBegin != y.llBegin || x.llEnd != y.llEnd || x.reason != y.reason) return false;
  }
  return true;
}

// Plays `file` through the graph in chunks of cbChunk bytes and scans it fed
// in one piece and cut after each offset in `cuts`. Empty when the two scans
// report the same, the samples delivered are what the scanner's groups make,
// every byte not in a group passed on lies in a reported damaged range, and
// each reason in `reasons` is reported; else what differs. *pScanned, when
// given, receives the scan.
inline std::string CheckAgreement(const Bytes& file, LONG cbChunk, const std::vector<size_t>& cuts,
                                  const std::vector<ScanDamage>& reasons = {}, Scanned* pScanned = nullptr) {
  if (file.size() < recording::kStreamHeaderSize) return "shorter than a stream header";
  const size_t nStream = file.size() - recording::kStreamHeaderSize;
  auto whole = std::make_unique<Scanned>();
  auto pieces = std::make_unique<Scanned>();
  Scan(file, cbChunk, {}, whole.get());
  Scan(file, cbChunk, cuts, pieces.get());
  if (!SameReport(whole->report, pieces->report)) return "the scan depends on where its input is cut";
  {
    // Walking headers only, in the same pieces: the same report, unless it
    // says it could not search a group dropped as too long.
    CGroupScanner::Options options;
    options.nStreamKind = recording::ParseStreamHeader(file.data()).stream_kind;
    options.nSyncWindow = static_cast<uint32_t>(cbChunk);
    options.bSkipPayloads = true;
    CGroupScanner headers(options);
    const uint8_t* p = file.data() + recording::kStreamHeaderSize;
    size_t at = 0;
    for (size_t cut : cuts) {
      if (cut <= at || cut >= nStream) continue;
      headers.Feed(p + at, cut - at);
      at = cut;
    }
    headers.Feed(p + at, nStream - at);
    headers.Finish();
    if (headers.Report().bPartial ? headers.Report().nTooLong == 0
                                  : !SameReport(whole->report, headers.Report())) {
      return "walking headers only reports otherwise";
    }
  }
  std::string error = EveryByteAccounted(nStream, *whole);
  if (!error.empty()) return error;
  for (ScanDamage reason : reasons) {
    bool bFound = false;
    for (const ScanRange& d : whole->observed.damage) bFound |= d.reason == reason;
    if (!bFound) return Msg() << "no range reported as " << ScanDamageText(reason);
  }
  const Played played = PlayThroughGraph(file, cbChunk);
  if (!played.error.empty()) return played.error;
  const Played expected = ExpectedOutput(file, whole->observed);
  if (played.bVideoPin != expected.bVideoPin || played.bAudioPin != expected.bAudioPin) {
    return "the splitter shows other output pins";
  }
  error = SameSamples("video", played.video, expected.video, true);
  if (error.empty()) error = SameSamples("audio", played.audio, expected.audio, false);
  if (pScanned) *pScanned = std::move(*whole);
  return error;
}

}  // namespace agreement
