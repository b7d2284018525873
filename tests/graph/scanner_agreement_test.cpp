// The scanner agrees with the splitter: recordings, clean and damaged, play
// through a whole graph (a reader cutting the stream into chunks of a size
// chosen per run, the splitter, a capture sink per output pin), and what
// the sinks receive is exactly what the groups that the scanner reports
// make, fed in other cuts; every byte that no such group holds lies in a
// damaged range the scanner reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "demux/group_scanner.h"
#include "filter/splitter.h"
#include "graph/memory_reader.h"
#include "ids/ids.h"
#include "platform/graph/filter_graph.h"
#include "recording/recording.h"
#include "support/capture_sink.h"

using graphtest::CallLog;
using graphtest::CMemoryReader;
using testsupport::CapturedSample;
using testsupport::CCaptureSink;

namespace {

using Bytes = std::vector<uint8_t>;

// What the sinks received, per pin; a pin the stream does not have is absent.
struct Played {
  bool bVideoPin = false, bAudioPin = false;
  std::vector<CapturedSample> video, audio;
};

// Plays the stream of `file` to its end, read in chunks of cbChunk bytes.
Played PlayThroughGraph(const Bytes& file, LONG cbChunk) {
  Played played;
  IGraphBuilder* pGraph = nullptr;
  EXPECT_EQ(S_OK, CFilterGraph::Create(IID_IGraphBuilder, reinterpret_cast<void**>(&pGraph)));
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
  EXPECT_EQ(S_OK, pGraph->AddFilter(pReader, L"Reader"));
  EXPECT_EQ(S_OK, pGraph->AddFilter(pSplitter, L"Splitter"));
  EXPECT_EQ(S_OK, pGraph->ConnectDirect(pReader->Pin(), pSplitter->GetPin(0), nullptr));
  for (int i = 1; i < pSplitter->GetPinCount(); ++i) {
    CBasePin* pPin = pSplitter->GetPin(i);
    const bool bVideo = std::wstring(pPin->Name()) == L"Video Out";
    (bVideo ? played.bVideoPin : played.bAudioPin) = true;
    CCaptureSink* pSink = CCaptureSink::Create(bVideo ? "video" : "audio", recorder);
    sinks.push_back(pSink);
    EXPECT_EQ(S_OK, pGraph->AddFilter(pSink, pPin->Name()));
    EXPECT_EQ(S_OK, pGraph->ConnectDirect(pPin, pSink->InputPin(), nullptr));
  }
  EXPECT_EQ(S_OK, pControl->Run());
  long code = 0;
  EXPECT_EQ(S_OK, pEvent->WaitForCompletion(20000, &code));
  EXPECT_EQ(EC_COMPLETE, code);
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
void Scan(const Bytes& file, LONG cbChunk, const std::vector<size_t>& cuts, Scanned* pOut) {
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

CapturedSample Expected(Bytes bytes) {
  CapturedSample s;
  s.length = static_cast<long>(bytes.size());
  s.bytes = std::move(bytes);
  return s;
}

// What sample assembly makes of the groups passed on: a priming sample while
// armed (for audio and video), an audio sample per audio block, and per video
// block a video sample holding all of the group's video blocks.
Played ExpectedOutput(const Bytes& file, const Observed& observed) {
  const recording::StreamHeaderFields h = recording::ParseStreamHeader(file.data());
  Played out;
  out.bVideoPin = h.stream_kind != recording::kStreamAudio;
  out.bAudioPin = h.stream_kind != recording::kStreamVideo;
  const bool bMultimedia = h.stream_kind == recording::kStreamMultimedia;
  // Codecs 0x1001 and 0x1013 both prime with 160 bytes.
  EXPECT_TRUE(h.audio_codec == 0x1001 || h.audio_codec == 0x1013);
  bool bArmed = true;
  for (const Observed::Group& g : observed.groups) {
    if (!g.info.bDelivered) continue;
    bArmed = bArmed || g.info.bPrimes;
    if (bMultimedia && bArmed) {
      Bytes priming(16 + 160, 0x0F);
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

::testing::AssertionResult SameSamples(const char* pin, const std::vector<CapturedSample>& got,
                                       const std::vector<CapturedSample>& want, bool bVideo) {
  if (got.size() != want.size()) {
    return ::testing::AssertionFailure()
           << pin << ": " << got.size() << " samples delivered, the scanner's groups make " << want.size();
  }
  for (size_t i = 0; i < got.size(); ++i) {
    Bytes a = got[i].bytes, b = want[i].bytes;
    if (bVideo && a.size() >= 32 && b.size() >= 32) {
      std::memset(a.data() + 8, 0, 24);
      std::memset(b.data() + 8, 0, 24);
    }
    if (got[i].length != want[i].length || a != b) {
      return ::testing::AssertionFailure() << pin << " sample " << i << " differs: " << got[i].length
                                           << " vs " << want[i].length << " bytes";
    }
  }
  return ::testing::AssertionSuccess();
}

// Every byte of the stream is in a group passed on or in a damaged range,
// and no damaged range overlaps a group passed on.
::testing::AssertionResult EveryByteAccounted(size_t nStream, const Scanned& s) {
  if (s.report.damage.nCount != s.observed.damage.size()) {
    return ::testing::AssertionFailure()
           << s.report.damage.nCount << " ranges counted, " << s.observed.damage.size() << " seen";
  }
  std::vector<int> mark(nStream, 0);
  for (const Observed::Group& g : s.observed.groups) {
    if (!g.info.bDelivered) continue;
    for (size_t i = 0; i < g.info.nLength; ++i) mark[g.info.llPos + i] |= 1;
  }
  for (const ScanRange& d : s.observed.damage) {
    for (uint64_t i = d.llBegin; i < d.llEnd; ++i) {
      if (i >= nStream || mark[i] & 1) {
        return ::testing::AssertionFailure() << "damaged range " << d.llBegin << "-" << d.llEnd << " ("
                                             << ScanDamageText(d.reason) << ") holds byte " << i;
      }
      mark[i] |= 2;
    }
  }
  for (size_t i = 0; i < nStream; ++i) {
    if (!mark[i])
      return ::testing::AssertionFailure() << "byte " << i << " is neither in a group nor damaged";
  }
  return ::testing::AssertionSuccess();
}

bool SameReport(const ScanReport& a, const ScanReport& b) {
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

struct AgreementCase {
  const char* name;
  std::function<Bytes()> file;
  // What the scanner must find on the way: each reason listed is reported.
  std::vector<ScanDamage> reasons;
};

recording::GroupSpec Counted(uint32_t code) {
  recording::GroupSpec g;
  g.block_count_code = code;
  return g;
}

Bytes Noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
  // Start codes in the noise, some followed by bytes that look like a header.
  for (size_t at = 97; at + 8 < n; at += 4099) {
    b[at] = 1;
    b[at + 1] = b[at + 2] = b[at + 3] = 0;
  }
  return b;
}

// A stream header whose audio codec gives the audio pin a type the sinks take.
recording::StreamHeaderFields Header(uint16_t kind = recording::kStreamMultimedia) {
  recording::StreamHeaderFields h;
  h.stream_kind = kind;
  h.audio_codec = 0x1013;
  return h;
}

std::vector<AgreementCase> Cases() {
  using recording::RecordingBuilder;
  std::vector<AgreementCase> cases;
  for (uint16_t kind : {recording::kStreamVideo, recording::kStreamAudio, recording::kStreamMultimedia}) {
    const char* name = kind == recording::kStreamVideo   ? "CleanVideo"
                       : kind == recording::kStreamAudio ? "CleanAudio"
                                                         : "CleanMultimedia";
    cases.push_back({name,
                     [kind] {
                       recording::GenerateOptions o;
                       o.kind = kind;
                       o.groups = 60;
                       return recording::GenerateRecording(o);
                     },
                     {}});
  }
  cases.push_back({"GroupInsideAHeaderOnlyGroup",
                   [] {
                     RecordingBuilder b;
                     b.Group().Video(3000).Audio(160);
                     // A start code whose 48 "header" bytes run into the real
                     // group 10 bytes on; the block after them is of no known
                     // kind, so it is a group of its header alone.
                     b.Raw({1, 0, 0, 0, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55});
                     b.Group().Video(2000).Audio(160);
                     b.Group().Video(1000);
                     return b.File(Header());
                   },
                   {}});
  cases.push_back({"GroupsInsideAFirstGroupThatRunsPastTheEnd",
                   [] {
                     RecordingBuilder inner;
                     inner.Group().Video(500).Audio(160);
                     inner.Group().Video(700);
                     inner.Group().Audio(160);
                     RecordingBuilder b;
                     // Five blocks announced, one present: its payload holds
                     // three whole groups, which never play.
                     b.Group(Counted(0x1005)).Video(inner.Bytes());
                     return b.File(Header());
                   },
                   {ScanDamage::kCutAtEnd}});
  cases.push_back({"LengthTooLongForTheCarryOverBuffer",
                   [] {
                     RecordingBuilder inner;
                     inner.Group().Video(900).Audio(160);
                     RecordingBuilder b;
                     b.Group().Video(1000);
                     // A group of 600000 bytes with a whole group in its payload,
                     // which plays once the long one is dropped.
                     Bytes payload(300000, 0x33);
                     payload.insert(payload.end(), inner.Bytes().begin(), inner.Bytes().end());
                     payload.resize(600000, 0x44);
                     b.Group().Video(payload);
                     b.Group().Video(2000).Audio(160);
                     return b.File(Header());
                   },
                   {ScanDamage::kTooLong}});
  cases.push_back({"Noise",
                   [] {
                     RecordingBuilder b;
                     b.Raw(Noise(150000, 3));
                     for (int i = 0; i < 4; ++i) {
                       b.Group().Video(20000 + 30000 * i).Audio(160);
                       b.Raw(Noise(70000 + 1000 * i, 10 + i));
                     }
                     return b.File(Header());
                   },
                   {ScanDamage::kOutsideGroups}});
  cases.push_back({"Cut",
                   [] {
                     recording::GenerateOptions o;
                     o.groups = 30;
                     Bytes file = recording::GenerateRecording(o);
                     // Bytes cut from the middle of a group, and the end cut off.
                     file.erase(file.begin() + 200000, file.begin() + 230000);
                     file.resize(file.size() - 5000);
                     return file;
                   },
                   {ScanDamage::kCutAtEnd}});
  cases.push_back({"FirstGroupGate",
                   [] {
                     RecordingBuilder b;
                     recording::GroupSpec refused;
                     refused.flags = 0;  // an audio stream starts at a non-zero nibble
                     b.Group(refused).Audio(160);
                     b.Group().Audio(160).Audio(160);
                     return b.File(Header(recording::kStreamAudio));
                   },
                   {ScanDamage::kGateRefused}});
  return cases;
}

class ScannerAgreement : public ::testing::TestWithParam<AgreementCase> {};

TEST_P(ScannerAgreement, SplitterDeliversWhatTheScannerReports) {
  const Bytes file = GetParam().file();
  ASSERT_GT(file.size(), recording::kStreamHeaderSize);
  const size_t nStream = file.size() - recording::kStreamHeaderSize;
  std::mt19937 rng(static_cast<uint32_t>(file.size()));
  const LONG aChunks[] = {static_cast<LONG>(kReadRequestSize), 4093, 65536,
                          100000 + static_cast<LONG>(rng() % 2000)};
  for (LONG cbChunk : aChunks) {
    SCOPED_TRACE("chunks of " + std::to_string(cbChunk));
    // The scanner in one piece, and in random pieces: the same report.
    Scanned whole, pieces;
    Scan(file, cbChunk, {}, &whole);
    std::vector<size_t> cuts;
    for (size_t at = 0; at < nStream; at += 1 + rng() % 9000) cuts.push_back(at);
    Scan(file, cbChunk, cuts, &pieces);
    EXPECT_TRUE(SameReport(whole.report, pieces.report));
    EXPECT_TRUE(EveryByteAccounted(nStream, whole));
    for (ScanDamage reason : GetParam().reasons) {
      bool bFound = false;
      for (size_t i = 0; i < whole.report.damage.nKept; ++i)
        bFound |= whole.report.damage.aFirst[i].reason == reason;
      EXPECT_TRUE(bFound) << ScanDamageText(reason);
    }

    const Played played = PlayThroughGraph(file, cbChunk);
    const Played expected = ExpectedOutput(file, whole.observed);
    ASSERT_EQ(played.bVideoPin, expected.bVideoPin);
    ASSERT_EQ(played.bAudioPin, expected.bAudioPin);
    EXPECT_TRUE(SameSamples("video", played.video, expected.video, true));
    EXPECT_TRUE(SameSamples("audio", played.audio, expected.audio, false));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ScannerAgreement, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<AgreementCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
