// Whole graphs on the host: an upstream reader, the splitter and one
// recording sink per output pin, driven through the host graph manager as an
// application drives the system's.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <future>
#include <mutex>
#include <thread>

#include "filter/splitter.h"
#include "graph/memory_reader.h"
#include "graph/test_filters.h"
#include "ids/ids.h"
#include "platform/graph/filter_graph.h"
#include "recording/recording.h"
#include "source/recording_source.h"
#include "support/capture_sink.h"

using namespace graphtest;
using testsupport::CapturedSample;
using testsupport::CaptureEvent;
using testsupport::CCaptureSink;
using testsupport::SinkMode;

namespace {

constexpr REFERENCE_TIME kSecond = 10000000;

CMediaType RecorderType(const recording::StreamHeaderFields& fields, uint32_t fps) {
  CMediaType mt;
  mt.SetType(&MEDIATYPE_RecorderStream);
  mt.SetSubtype(&MEDIASUBTYPE_RecorderSystem);
  mt.SetFormatType(&FORMAT_RecorderHeader);
  auto format = recording::BuildInputFormat(fields, fps);
  mt.SetFormat(format.data(), static_cast<ULONG>(format.size()));
  return mt;
}

// Runs fn on another thread and fails the whole run if it does not return in
// time: a hang here would otherwise hang the suite.
template <class Fn>
auto WithinSeconds(int seconds, const char* what, Fn fn) {
  auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(fn);
  auto result = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (result.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not return within %d s\n", what, seconds);
    std::fflush(stderr);
    std::_Exit(1);
  }
  return result.get();
}

// A graph: an upstream filter, the splitter, and a sink on each output pin.
class SplitterGraph {
 public:
  SplitterGraph() {
    EXPECT_EQ(S_OK, CFilterGraph::Create(IID_IGraphBuilder, reinterpret_cast<void**>(&m_pGraph)));
    m_pGraph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&m_pControl));
    m_pGraph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&m_pEvent));
    m_pGraph->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&m_pSeeking));
    HRESULT hr = S_OK;
    m_pSplitter = static_cast<CFileSplitter*>(CFileSplitter::CreateInstance(nullptr, &hr));
    EXPECT_EQ(S_OK, hr);
    m_pSplitter->NonDelegatingAddRef();
    EXPECT_EQ(S_OK, m_pGraph->AddFilter(m_pSplitter, L"Splitter"));
  }
  ~SplitterGraph() {
    if (m_pControl) m_pControl->Stop();
    for (IUnknown* p : std::initializer_list<IUnknown*>{m_pSeeking, m_pEvent, m_pControl, m_pGraph})
      if (p) p->Release();
    for (CCaptureSink* p : m_sinks) p->Release();
    if (m_pUpstream) m_pUpstream->Release();
    m_pSplitter->Release();
  }
  SplitterGraph(const SplitterGraph&) = delete;
  SplitterGraph& operator=(const SplitterGraph&) = delete;

  // Adds the upstream filter (taking the caller's reference) and connects
  // its first pin to the splitter's input.
  HRESULT ConnectUpstream(IBaseFilter* pUpstream, const AM_MEDIA_TYPE* pmt = nullptr) {
    m_pUpstream = pUpstream;
    EXPECT_EQ(S_OK, m_pGraph->AddFilter(pUpstream, L"Upstream"));
    IEnumPins* pEnum = nullptr;
    pUpstream->EnumPins(&pEnum);
    IPin* pOut = nullptr;
    pEnum->Next(1, &pOut, nullptr);
    pEnum->Release();
    HRESULT hr = m_pGraph->ConnectDirect(pOut, m_pSplitter->GetPin(0), pmt);
    pOut->Release();
    return hr;
  }
  // A capture sink on each output pin, "video" or "audio" after the pin,
  // recording into one recorder.
  void ConnectSinks(SinkMode mode = SinkMode::Immediate) {
    for (int i = 1; i < m_pSplitter->GetPinCount(); ++i) {
      CBasePin* pPin = m_pSplitter->GetPin(i);
      std::wstring wname = pPin->Name();
      CCaptureSink* sink = CCaptureSink::Create(wname == L"Video Out" ? "video" : "audio", m_recorder, mode);
      (wname == L"Video Out" ? m_pVideo : m_pAudio) = sink;
      m_sinks.push_back(sink);
      ASSERT_EQ(S_OK, m_pGraph->AddFilter(sink, wname.c_str()));
      ASSERT_EQ(S_OK, m_pGraph->ConnectDirect(pPin, sink->InputPin(), nullptr));
    }
  }
  void RunToCompletion() {
    ASSERT_EQ(S_OK, m_pControl->Run());
    long code = 0;
    ASSERT_EQ(S_OK, m_pEvent->WaitForCompletion(20000, &code));
    ASSERT_EQ(EC_COMPLETE, code);
  }

  CallLog m_log;
  IGraphBuilder* m_pGraph = nullptr;
  IMediaControl* m_pControl = nullptr;
  IMediaEvent* m_pEvent = nullptr;
  IMediaSeeking* m_pSeeking = nullptr;
  CFileSplitter* m_pSplitter = nullptr;
  IBaseFilter* m_pUpstream = nullptr;
  std::shared_ptr<testsupport::CaptureRecorder> m_recorder = std::make_shared<testsupport::CaptureRecorder>();
  std::vector<CCaptureSink*> m_sinks;
  CCaptureSink* m_pVideo = nullptr;
  CCaptureSink* m_pAudio = nullptr;
};

// A memory reader offering the stream of a recording file with its header.
CMemoryReader* ReaderFor(CallLog* pLog, const std::vector<uint8_t>& file, uint32_t fps = 25) {
  CMemoryReader* reader = CMemoryReader::Create(pLog);
  reader->Pin()->m_offered = RecorderType(recording::ParseStreamHeader(file.data()), fps);
  reader->Pin()->m_bytes.assign(file.begin() + recording::kStreamHeaderSize, file.end());
  return reader;
}

std::vector<uint8_t> Generated(uint16_t kind, uint64_t groups, uint64_t seed = 7) {
  recording::GenerateOptions options;
  options.kind = kind;
  options.groups = groups;
  options.seed = seed;
  return recording::GenerateRecording(options);
}

struct Delivered {
  std::vector<CapturedSample> video, audio;
};

bool Same(const CapturedSample& a, const CapturedSample& b) {
  return a.bytes == b.bytes && a.length == b.length && a.start == b.start && a.stop == b.stop &&
         a.hasStart == b.hasStart && a.hasStop == b.hasStop && a.syncPoint == b.syncPoint &&
         a.preroll == b.preroll && a.discontinuity == b.discontinuity && a.typeChanged == b.typeChanged;
}

std::string Describe(const CapturedSample& s) {
  return std::to_string(s.length) + " bytes, " + std::to_string(s.start) + ".." + std::to_string(s.stop) +
         (s.syncPoint ? " sync" : "") + (s.discontinuity ? " discontinuity" : "") +
         (s.preroll ? " preroll" : "");
}

// Equal sample lists, or where the first difference is.
::testing::AssertionResult SameSamples(const std::vector<CapturedSample>& a,
                                       const std::vector<CapturedSample>& b) {
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (!Same(a[i], b[i])) {
      auto failure = ::testing::AssertionFailure();
      failure << "sample " << i << ": " << Describe(a[i]) << " vs " << Describe(b[i]);
      auto diff = std::mismatch(a[i].bytes.begin(), a[i].bytes.end(), b[i].bytes.begin(), b[i].bytes.end());
      if (diff.first != a[i].bytes.end())
        failure << ", bytes differ from offset " << (diff.first - a[i].bytes.begin());
      return failure;
    }
  }
  if (a.size() != b.size())
    return ::testing::AssertionFailure() << a.size() << " vs " << b.size() << " samples";
  return ::testing::AssertionSuccess();
}

Delivered Take(SplitterGraph& g) {
  Delivered d;
  d.video = g.m_recorder->Samples("video");
  d.audio = g.m_recorder->Samples("audio");
  g.m_recorder->Clear();
  return d;
}

// The sinks' notices of one kind, in the order they came.
std::vector<std::string> Notices(SplitterGraph& g, CaptureEvent::Kind kind) {
  std::vector<std::string> sinks;
  for (const CaptureEvent& e : g.m_recorder->Events())
    if (e.kind == kind) sinks.push_back(e.sink);
  return sinks;
}

// What the demultiplexer delivers for the stream cut at the reader's
// 102400-byte chunks, fed to the splitter directly with no reader running.
Delivered FedDirectly(const std::vector<uint8_t>& file) {
  SplitterGraph g;
  CallLog log;
  EXPECT_EQ(S_OK, g.ConnectUpstream(ReaderFor(&log, file)));
  g.ConnectSinks();
  // The header stays with the splitter and its output connections stand;
  // without an input connection, pausing starts no worker.
  EXPECT_EQ(S_OK, g.m_pGraph->Disconnect(g.m_pSplitter->GetPin(0)));
  IPin* pReaderPin = static_cast<CMemoryReader*>(g.m_pUpstream)->Pin();
  EXPECT_EQ(S_OK, g.m_pGraph->Disconnect(pReaderPin));
  EXPECT_EQ(S_OK, g.m_pControl->Pause());
  std::vector<BYTE> chunk;
  for (size_t pos = recording::kStreamHeaderSize; pos < file.size(); pos += recording::kReadChunkSize) {
    size_t n = std::min(recording::kReadChunkSize, file.size() - pos);
    chunk.assign(file.begin() + static_cast<long>(pos), file.begin() + static_cast<long>(pos + n));
    EXPECT_EQ(S_OK, g.m_pSplitter->Demux().ProcessData(chunk.data(), static_cast<int32_t>(n)));
  }
  g.m_pSplitter->EndOfStream();
  // Each pin delivers from its own thread: wait until both have passed
  // their end of stream on.
  for (CCaptureSink* sink : g.m_sinks) EXPECT_TRUE(g.m_recorder->WaitForEndOfStream(sink->SinkName(), 10000));
  return Take(g);
}

std::string PinName(IPin* pPin) {
  PIN_INFO info = {};
  pPin->QueryPinInfo(&info);
  if (info.pFilter) info.pFilter->Release();
  std::wstring w = info.achName;
  return std::string(w.begin(), w.end());
}

TEST(SplitterGraphTest, OutputPinsFollowTheStreamKind) {
  struct Case {
    uint16_t kind;
    std::vector<std::string> pins;
  } cases[] = {
      {recording::kStreamVideo, {"Stream In", "Video Out"}},
      {recording::kStreamAudio, {"Stream In", "Audio Out"}},
      {recording::kStreamMultimedia, {"Stream In", "Video Out", "Audio Out"}},
  };
  for (const Case& c : cases) {
    SplitterGraph g;
    EXPECT_EQ(1, g.m_pSplitter->GetPinCount());
    EXPECT_EQ("Stream In", PinName(g.m_pSplitter->GetPin(0)));
    ASSERT_EQ(S_OK, g.ConnectUpstream(ReaderFor(&g.m_log, Generated(c.kind, 3))));
    ASSERT_EQ(static_cast<int>(c.pins.size()), g.m_pSplitter->GetPinCount()) << c.kind;
    std::vector<std::string> names;
    IEnumPins* pEnum = nullptr;
    ASSERT_EQ(S_OK, g.m_pSplitter->EnumPins(&pEnum));
    IPin* pPin = nullptr;
    while (pEnum->Next(1, &pPin, nullptr) == S_OK) {
      names.push_back(PinName(pPin));
      pPin->Release();
    }
    pEnum->Release();
    EXPECT_EQ(c.pins, names) << c.kind;
    g.ConnectSinks();
    EXPECT_EQ(c.pins.size() - 1, g.m_sinks.size());
  }
}

TEST(SplitterGraphTest, RefusedConnectionLeavesNothingHeld) {
  const std::vector<uint8_t> file = Generated(recording::kStreamMultimedia, 2);
  CMediaType wrongSubtype = RecorderType(recording::ParseStreamHeader(file.data()), 25);
  wrongSubtype.SetSubtype(&MEDIASUBTYPE_RecorderVideoA);
  CMediaType noFormat = RecorderType(recording::ParseStreamHeader(file.data()), 25);
  noFormat.ResetFormatBuffer();
  struct Case {
    const char* what;
    bool asyncReader;
    const CMediaType* type;
    HRESULT expected;
  } cases[] = {
      {"no IAsyncReader", false, nullptr, E_NOINTERFACE},
      {"wrong subtype", true, &wrongSubtype, VFW_E_TYPE_NOT_ACCEPTED},
      {"no format block", true, &noFormat, E_UNEXPECTED},
  };
  for (const Case& c : cases) {
    SplitterGraph g;
    CMemoryReader* reader = ReaderFor(&g.m_log, file);
    reader->Pin()->m_bAsyncReader = c.asyncReader;
    if (c.type) reader->Pin()->m_offered = *c.type;
    reader->AddRef();
    const ULONG before = RefCount(reader);  // the graph's reference comes next
    EXPECT_EQ(c.expected, g.ConnectUpstream(reader, &reader->Pin()->m_offered)) << c.what;
    EXPECT_EQ(before + 1, RefCount(reader)) << c.what;
    IPin* peer = nullptr;
    EXPECT_EQ(VFW_E_NOT_CONNECTED, g.m_pSplitter->GetPin(0)->ConnectedTo(&peer)) << c.what;
    EXPECT_EQ(1, g.m_pSplitter->GetPinCount()) << c.what;
    reader->Release();
  }
}

TEST(SplitterGraphTest, WholeGraphDeliversWhatTheDemultiplexerDoesFedDirectly) {
  const std::vector<uint8_t> file = Generated(recording::kStreamMultimedia, 60);
  const Delivered expected = FedDirectly(file);
  ASSERT_GT(expected.video.size(), 50u);
  ASSERT_GT(expected.audio.size(), 50u);

  SplitterGraph g;
  HRESULT hr = S_OK;
  auto* source = static_cast<CRecordingSource*>(CRecordingSource::CreateInstance(nullptr, &hr));
  source->NonDelegatingAddRef();
  ASSERT_EQ(S_OK, source->OpenMemory(file));
  ASSERT_EQ(S_OK, g.ConnectUpstream(source));
  g.ConnectSinks();
  // The graph's duration comes from the source through the sinks and the
  // splitter's pins: the video blocks at 25 frames a second.
  recording::GenerateOptions options;
  options.groups = 60;
  options.seed = 7;
  recording::RecordingGenerator generator(options);
  LONGLONG frames = 0;
  while (generator.Next()) frames += generator.Summary().video_blocks;
  // At once an estimate from the first megabyte; exact once the source's
  // index has walked the stream.
  LONGLONG duration = 0;
  ASSERT_EQ(S_OK, g.m_pSeeking->GetDuration(&duration));
  EXPECT_NEAR(static_cast<double>(frames * 400000), static_cast<double>(duration), frames * 400000 * 0.05);
  ASSERT_TRUE(source->OutputPin()->Index()->WaitDone(10000));
  ASSERT_EQ(S_OK, g.m_pSeeking->GetDuration(&duration));
  EXPECT_EQ(frames * 400000, duration);
  g.RunToCompletion();

  // End of stream once on each pin. The pins deliver from threads of their
  // own, so which of the two comes first is open.
  std::vector<std::string> eos = Notices(g, CaptureEvent::Kind::EndOfStream);
  std::sort(eos.begin(), eos.end());
  EXPECT_EQ((std::vector<std::string>{"audio", "video"}), eos);
  Delivered got = Take(g);
  EXPECT_TRUE(SameSamples(expected.video, got.video));
  EXPECT_TRUE(SameSamples(expected.audio, got.audio));
  EXPECT_EQ(1, g.m_pVideo->CompleteNotices());
  EXPECT_EQ(1, g.m_pAudio->CompleteNotices());
}

TEST(SplitterGraphTest, UpstreamAllocatorWithOneBufferGivesTheSameSamples) {
  const std::vector<uint8_t> file = Generated(recording::kStreamMultimedia, 30, 11);
  Delivered runs[2];
  for (LONG buffers : {4, 1}) {
    SplitterGraph g;
    CMemoryReader* reader = ReaderFor(&g.m_log, file);
    reader->Pin()->m_nBuffers = buffers;
    ASSERT_EQ(S_OK, g.ConnectUpstream(reader));
    g.ConnectSinks();
    g.RunToCompletion();
    runs[buffers == 1] = Take(g);
    // Requests go in file order, one buffer long each.
    std::vector<LONGLONG> requests = reader->Pin()->TakeRequests();
    ASSERT_FALSE(requests.empty());
    for (size_t i = 0; i < requests.size(); ++i)
      EXPECT_EQ(static_cast<LONGLONG>(i * recording::kReadChunkSize), requests[i]);
  }
  EXPECT_FALSE(runs[0].video.empty());
  EXPECT_TRUE(SameSamples(runs[0].video, runs[1].video));
  EXPECT_TRUE(SameSamples(runs[0].audio, runs[1].audio));
}

TEST(SplitterGraphTest, StopWhileDownstreamBlocksInReceiveFlushesAndStartsAfresh) {
  const std::vector<uint8_t> file = Generated(recording::kStreamMultimedia, 40, 5);
  const Delivered expected = FedDirectly(file);

  SplitterGraph g;
  ASSERT_EQ(S_OK, g.ConnectUpstream(ReaderFor(&g.m_log, file)));
  g.ConnectSinks();
  g.m_pVideo->BlockReceiveFrom(5);
  ASSERT_EQ(S_OK, g.m_pControl->Run());
  ASSERT_TRUE(g.m_pVideo->WaitUntilBlocked(10000));
  auto start = std::chrono::steady_clock::now();
  HRESULT hr = WithinSeconds(10, "Stop with a blocked Receive", [&] { return g.m_pControl->Stop(); });
  EXPECT_EQ(S_OK, hr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // The flush reaches audio before video.
  EXPECT_EQ((std::vector<std::string>{"audio", "video"}), Notices(g, CaptureEvent::Kind::BeginFlush));
  EXPECT_EQ((std::vector<std::string>{"audio", "video"}), Notices(g, CaptureEvent::Kind::EndFlush));
  Delivered first = Take(g);
  ASSERT_EQ(5u, first.video.size());
  EXPECT_TRUE(SameSamples(std::vector<CapturedSample>(expected.video.begin(), expected.video.begin() + 5),
                          first.video));

  // Back to the start: clocks from 0, the sync gate and the priming sample
  // as on a fresh filter.
  g.m_pVideo->Unblock();
  LONGLONG zero = 0;
  ASSERT_EQ(S_OK, g.m_pSeeking->SetPositions(&zero, AM_SEEKING_AbsolutePositioning, nullptr,
                                             AM_SEEKING_NoPositioning));
  g.RunToCompletion();
  Delivered second = Take(g);
  EXPECT_TRUE(SameSamples(expected.video, second.video));
  EXPECT_TRUE(SameSamples(expected.audio, second.audio));
}

TEST(SplitterGraphTest, StopWhileTheWorkerWaitsForADeliveryBufferReturnsPromptly) {
  SplitterGraph g;
  ASSERT_EQ(S_OK, g.ConnectUpstream(ReaderFor(&g.m_log, Generated(recording::kStreamVideo, 40))));
  // A sink that keeps every sample: after the allocator's four buffers the
  // worker waits in GetDeliveryBuffer.
  CTestFilter* holder = CTestFilter::Create("holder", &g.m_log, {1, 0, true});
  holder->Input(0)->m_pMajorType = nullptr;
  holder->Input(0)->m_bHoldSamples = true;
  ASSERT_EQ(S_OK, g.m_pGraph->AddFilter(holder, L"Holder"));
  ASSERT_EQ(S_OK, g.m_pGraph->ConnectDirect(g.m_pSplitter->GetPin(1), holder->Input(0), nullptr));
  ASSERT_EQ(S_OK, g.m_pControl->Run());
  for (int i = 0; i < 500 && holder->Input(0)->m_nReceived.load() < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(4u, holder->Input(0)->m_nReceived.load());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto start = std::chrono::steady_clock::now();
  HRESULT hr =
      WithinSeconds(10, "Stop with the worker in GetDeliveryBuffer", [&] { return g.m_pControl->Stop(); });
  EXPECT_EQ(S_OK, hr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(4u, holder->Input(0)->m_nReceived.load());
  holder->Input(0)->ReleaseHeld();
  g.m_pGraph->RemoveFilter(holder);
  holder->Release();
}

TEST(SplitterGraphTest, SeekToAQuarterStartsReadingAtAQuarterOfTheLength) {
  const std::vector<uint8_t> file = Generated(recording::kStreamMultimedia, 40, 3);
  SplitterGraph g;
  CMemoryReader* reader = ReaderFor(&g.m_log, file);
  reader->Pin()->m_duration = 100 * kSecond;
  ASSERT_EQ(S_OK, g.ConnectUpstream(reader));
  g.ConnectSinks();

  LONGLONG duration = 0;
  ASSERT_EQ(S_OK, g.m_pSeeking->GetDuration(&duration));
  EXPECT_EQ(100 * kSecond, duration);
  LONGLONG position = 25 * kSecond;
  ASSERT_EQ(S_OK, g.m_pSeeking->SetPositions(&position, AM_SEEKING_AbsolutePositioning, nullptr,
                                             AM_SEEKING_NoPositioning));
  // Each sink passed it up through the splitter's pin it is connected to;
  // the splitter asks its upstream to move nothing.
  const std::vector<SetPositionsCall>& calls = reader->Pin()->m_setPositions;
  ASSERT_EQ(2u, calls.size());
  for (const SetPositionsCall& call : calls) {
    EXPECT_EQ(25 * kSecond, call.current);
    EXPECT_EQ(0u, call.currentFlags);
    EXPECT_EQ(100 * kSecond, call.stop);
    EXPECT_EQ(0u, call.stopFlags);
  }
  reader->Pin()->TakeRequests();
  g.RunToCompletion();
  const LONGLONG length = static_cast<LONGLONG>(reader->Pin()->m_bytes.size());
  std::vector<LONGLONG> requests = reader->Pin()->TakeRequests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ((length * 25 / 100) & ~LONGLONG(3), requests[0]);
  EXPECT_FALSE(Take(g).video.empty());
}

TEST(SplitterGraphTest, SeekWhileRunningFlushesRestartsAtTheNewPlaceAndCompletesOnce) {
  const std::vector<uint8_t> file = Generated(recording::kStreamMultimedia, 40, 13);
  SplitterGraph g;
  CMemoryReader* reader = ReaderFor(&g.m_log, file);
  reader->Pin()->m_duration = 100 * kSecond;
  ASSERT_EQ(S_OK, g.ConnectUpstream(reader));
  g.ConnectSinks();
  // Hold the worker mid-stream so that the seek finds it reading.
  g.m_pVideo->BlockReceiveFrom(3);
  ASSERT_EQ(S_OK, g.m_pControl->Run());
  ASSERT_TRUE(g.m_pVideo->WaitUntilBlocked(10000));
  LONGLONG position = 50 * kSecond;
  HRESULT hr = WithinSeconds(10, "SetPositions while running", [&] {
    return g.m_pSeeking->SetPositions(&position, AM_SEEKING_AbsolutePositioning, nullptr,
                                      AM_SEEKING_NoPositioning);
  });
  EXPECT_EQ(S_OK, hr);
  OAFilterState state = State_Stopped;
  g.m_pControl->GetState(0, &state);
  EXPECT_EQ(State_Running, state);
  g.m_pVideo->Unblock();
  long code = 0;
  ASSERT_EQ(S_OK, g.m_pEvent->WaitForCompletion(20000, &code));

  // The seek reaches the splitter once through each sink, so it flushes
  // twice, audio first each time; after that the video clock starts at 0.
  EXPECT_EQ((std::vector<std::string>{"audio", "video", "audio", "video"}),
            Notices(g, CaptureEvent::Kind::BeginFlush));
  std::vector<CaptureEvent> events = g.m_recorder->EventsOf("video");
  auto flushed = std::find_if(events.rbegin(), events.rend(), [](const CaptureEvent& e) {
                   return e.kind == CaptureEvent::Kind::EndFlush;
                 }).base();
  auto next = std::find_if(flushed, events.end(),
                           [](const CaptureEvent& e) { return e.kind == CaptureEvent::Kind::Sample; });
  ASSERT_NE(events.end(), next);
  EXPECT_EQ(0, next->sample.start);
  // Reading went on from half the length.
  const LONGLONG half = (static_cast<LONGLONG>(reader->Pin()->m_bytes.size()) / 2) & ~LONGLONG(3);
  std::vector<LONGLONG> requests = reader->Pin()->TakeRequests();
  auto restart = std::find(requests.rbegin(), requests.rend(), half).base();
  ASSERT_NE(requests.begin(), restart);
  --restart;
  for (auto it = restart; it != requests.end(); ++it)
    EXPECT_EQ(half + (it - restart) * static_cast<LONGLONG>(recording::kReadChunkSize), *it);
  // The application hears of completion once.
  long ev = 0;
  LONG_PTR p1, p2;
  int completes = 0;
  while (g.m_pEvent->GetEvent(&ev, &p1, &p2, 0) == S_OK) completes += ev == EC_COMPLETE;
  EXPECT_EQ(1, completes);
}

TEST(SplitterGraphTest, RateSetOnAnOutputPinDividesTheDurations) {
  const std::vector<uint8_t> file = Generated(recording::kStreamMultimedia, 20, 9);
  const Delivered normal = FedDirectly(file);
  SplitterGraph g;
  ASSERT_EQ(S_OK, g.ConnectUpstream(ReaderFor(&g.m_log, file)));
  g.ConnectSinks();
  IMediaSeeking* pPinSeeking = nullptr;
  ASSERT_EQ(S_OK, g.m_pSplitter->GetPin(1)->QueryInterface(IID_IMediaSeeking,
                                                           reinterpret_cast<void**>(&pPinSeeking)));
  ASSERT_EQ(S_OK, pPinSeeking->SetRate(2.0));
  double rate = 0;
  ASSERT_EQ(S_OK, pPinSeeking->GetRate(&rate));
  EXPECT_EQ(2.0, rate);
  pPinSeeking->Release();
  g.RunToCompletion();
  Delivered fast = Take(g);
  ASSERT_EQ(normal.video.size(), fast.video.size());
  for (size_t i = 0; i < fast.video.size(); ++i) {
    EXPECT_EQ(normal.video[i].bytes, fast.video[i].bytes);
    EXPECT_EQ((normal.video[i].stop - normal.video[i].start) / 2, fast.video[i].stop - fast.video[i].start)
        << i;
  }
  ASSERT_FALSE(fast.audio.empty());
  EXPECT_EQ((normal.audio.back().stop - normal.audio.back().start) / 2,
            fast.audio.back().stop - fast.audio.back().start);
}

}  // namespace

// --- Renderers that hold their first sample while paused ---------------------

namespace {

// The latest stop time among the samples: how long they play.
REFERENCE_TIME PlayTime(const Delivered& d) {
  REFERENCE_TIME last = 0;
  for (const auto* samples : {&d.video, &d.audio})
    for (const CapturedSample& s : *samples) last = std::max(last, s.hasStop ? s.stop : s.start);
  return last;
}

struct HoldingCase {
  const char* name;
  uint16_t kind;
  uint64_t groups;
  bool clock;  // the graph's clock, or none (present at once)
};

void PrintTo(const HoldingCase& c, std::ostream* os) { *os << c.name; }

class HoldingRenderers : public ::testing::TestWithParam<HoldingCase> {};

// Run from stopped waits until every renderer holds its first sample, then
// runs the graph: every pin gets what immediate sinks get, each sink reports
// completion once, and on the clock the samples take their time.
TEST_P(HoldingRenderers, PlayToCompletionWithTheSamplesOfImmediateSinks) {
  const HoldingCase& c = GetParam();
  const std::vector<uint8_t> file = Generated(c.kind, c.groups, 9);
  const Delivered expected = FedDirectly(file);
  SplitterGraph g;
  ASSERT_EQ(S_OK, g.ConnectUpstream(ReaderFor(&g.m_log, file)));
  g.ConnectSinks(SinkMode::Holding);
  if (!c.clock) {
    IMediaFilter* pFilter = nullptr;
    ASSERT_EQ(S_OK, g.m_pGraph->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&pFilter)));
    EXPECT_EQ(S_OK, pFilter->SetSyncSource(nullptr));
    pFilter->Release();
  }
  const auto start = std::chrono::steady_clock::now();
  const HRESULT hr = WithinSeconds(10, "Run", [&] { return g.m_pControl->Run(); });
  EXPECT_TRUE(hr == S_OK || hr == S_FALSE) << hr;
  long code = 0;
  ASSERT_EQ(S_OK, g.m_pEvent->WaitForCompletion(20000, &code));
  EXPECT_EQ(EC_COMPLETE, code);
  const auto took = std::chrono::steady_clock::now() - start;
  if (c.clock) {
    EXPECT_GE(took, std::chrono::microseconds(PlayTime(expected) / 10));
  }
  Delivered got = Take(g);
  EXPECT_TRUE(SameSamples(expected.video, got.video));
  EXPECT_TRUE(SameSamples(expected.audio, got.audio));
  for (CCaptureSink* sink : g.m_sinks) EXPECT_EQ(1, sink->CompleteNotices()) << sink->SinkName();
}

INSTANTIATE_TEST_SUITE_P(
    Graph, HoldingRenderers,
    ::testing::Values(HoldingCase{"VideoOnly", recording::kStreamVideo, 30, false},
                      HoldingCase{"AudioOnly", recording::kStreamAudio, 30, false},
                      HoldingCase{"Multimedia", recording::kStreamMultimedia, 30, false},
                      HoldingCase{"VideoOnlyOnTheClock", recording::kStreamVideo, 10, true},
                      HoldingCase{"AudioOnlyOnTheClock", recording::kStreamAudio, 2, true},
                      HoldingCase{"MultimediaOnTheClock", recording::kStreamMultimedia, 10, true}),
    [](const auto& info) { return std::string(info.param.name); });

class HoldingRenderersPaused : public ::testing::TestWithParam<uint16_t> {};

// Pause, then GetState with a time-out: S_OK once every renderer holds its
// first sample. Stop lets the held samples go at once.
TEST_P(HoldingRenderersPaused, PauseFinishesWithEverySinkHoldingAndStopReleasesThem) {
  SplitterGraph g;
  ASSERT_EQ(S_OK, g.ConnectUpstream(ReaderFor(&g.m_log, Generated(GetParam(), 20))));
  g.ConnectSinks(SinkMode::Holding);
  const HRESULT pause = g.m_pControl->Pause();
  EXPECT_TRUE(pause == S_OK || pause == S_FALSE) << pause;
  OAFilterState state = State_Stopped;
  ASSERT_EQ(S_OK, WithinSeconds(10, "GetState", [&] { return g.m_pControl->GetState(5000, &state); }));
  EXPECT_EQ(State_Paused, state);
  for (CCaptureSink* sink : g.m_sinks) {
    EXPECT_TRUE(sink->HoldsSample()) << sink->SinkName();
    EXPECT_EQ(0u, g.m_recorder->Samples(sink->SinkName()).size()) << sink->SinkName();
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(S_OK, WithinSeconds(10, "Stop", [&] { return g.m_pControl->Stop(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  for (CCaptureSink* sink : g.m_sinks) EXPECT_FALSE(sink->HoldsSample()) << sink->SinkName();
}

INSTANTIATE_TEST_SUITE_P(Graph, HoldingRenderersPaused,
                         ::testing::Values(recording::kStreamVideo, recording::kStreamAudio,
                                           recording::kStreamMultimedia),
                         [](const auto& info) {
                           return std::string(info.param == recording::kStreamVideo   ? "VideoOnly"
                                              : info.param == recording::kStreamAudio ? "AudioOnly"
                                                                                      : "Multimedia");
                         });

// While a renderer cannot finish pausing, Run answers S_FALSE and the graph
// does not run its filters; GetState(timeout) answers
// VFW_S_STATE_INTERMEDIATE after the time-out. Once the renderer has its
// sample, the graph runs and completes. Stop calls a waiting run off.
TEST(SplitterGraphTest, RunWaitsUntilEveryRendererHasFinishedPausing) {
  for (bool stopWhileWaiting : {false, true}) {
    SCOPED_TRACE(stopWhileWaiting ? "stopped while waiting" : "runs once paused");
    SplitterGraph g;
    ASSERT_EQ(S_OK, g.ConnectUpstream(ReaderFor(&g.m_log, Generated(recording::kStreamVideo, 10))));
    g.ConnectSinks(SinkMode::Holding);
    g.m_pVideo->BlockReceiveFrom(0);  // the first sample does not reach the renderer yet
    EXPECT_EQ(S_FALSE, g.m_pControl->Run());
    ASSERT_TRUE(g.m_pVideo->WaitUntilBlocked(5000));
    const auto start = std::chrono::steady_clock::now();
    OAFilterState state = State_Stopped;
    EXPECT_EQ(VFW_S_STATE_INTERMEDIATE, g.m_pControl->GetState(200, &state));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
    EXPECT_EQ(State_Running, state);  // the graph's own state: a run is under way
    FILTER_STATE sinkState = State_Stopped;
    g.m_pVideo->GetState(0, &sinkState);
    EXPECT_EQ(State_Paused, sinkState);  // but the renderer has not been run
    if (stopWhileWaiting) {
      EXPECT_EQ(S_OK, WithinSeconds(10, "Stop", [&] { return g.m_pControl->Stop(); }));
      g.m_pVideo->Unblock();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      g.m_pVideo->GetState(0, &sinkState);
      EXPECT_EQ(State_Stopped, sinkState);
      continue;
    }
    g.m_pVideo->Unblock();
    long code = 0;
    ASSERT_EQ(S_OK, g.m_pEvent->WaitForCompletion(20000, &code));
    g.m_pVideo->GetState(0, &sinkState);
    EXPECT_EQ(State_Running, sinkState);
    EXPECT_EQ(S_OK, g.m_pControl->GetState(0, &state));
    EXPECT_EQ(10u, g.m_recorder->Samples("video").size());
  }
}

// A seek while paused flushes the held samples; the renderers hold the first
// samples from the new place, and the run delivers what a run after the same
// seek from stopped delivers.
TEST(SplitterGraphTest, SeekWhilePausedWithHoldingRenderersPlaysFromTheNewPlace) {
  const std::vector<uint8_t> file = Generated(recording::kStreamVideo, 40, 21);
  LONGLONG position = 20 * kSecond;
  auto seekTo = [&](SplitterGraph& g) {
    return g.m_pSeeking->SetPositions(&position, AM_SEEKING_AbsolutePositioning, nullptr,
                                      AM_SEEKING_NoPositioning);
  };
  Delivered expected;
  {
    SplitterGraph g;
    CMemoryReader* reader = ReaderFor(&g.m_log, file);
    reader->Pin()->m_duration = 100 * kSecond;
    ASSERT_EQ(S_OK, g.ConnectUpstream(reader));
    g.ConnectSinks();
    ASSERT_EQ(S_OK, seekTo(g));
    g.RunToCompletion();
    expected = Take(g);
  }
  ASSERT_FALSE(expected.video.empty());

  SplitterGraph g;
  CMemoryReader* reader = ReaderFor(&g.m_log, file);
  reader->Pin()->m_duration = 100 * kSecond;
  ASSERT_EQ(S_OK, g.ConnectUpstream(reader));
  g.ConnectSinks(SinkMode::Holding);
  IMediaFilter* pFilter = nullptr;
  ASSERT_EQ(S_OK, g.m_pGraph->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&pFilter)));
  EXPECT_EQ(S_OK, pFilter->SetSyncSource(nullptr));
  pFilter->Release();
  g.m_pControl->Pause();
  OAFilterState state = State_Stopped;
  ASSERT_EQ(S_OK, g.m_pControl->GetState(5000, &state));
  ASSERT_EQ(S_OK, WithinSeconds(10, "SetPositions while paused", [&] { return seekTo(g); }));
  ASSERT_EQ(S_OK, g.m_pControl->GetState(5000, &state));
  EXPECT_EQ(State_Paused, state);
  EXPECT_TRUE(g.m_pVideo->HoldsSample());
  g.m_recorder->Clear();  // nothing was presented before the seek
  g.RunToCompletion();
  std::vector<CapturedSample> after;
  for (const CaptureEvent& e : g.m_recorder->EventsOf("video"))
    if (e.kind == CaptureEvent::Kind::Sample) after.push_back(e.sample);
  EXPECT_TRUE(SameSamples(expected.video, after));
}

}  // namespace

// --- Delivery per pin: renderers that hold a sample while paused -----------

// Every buffer of the allocator is home: committed again, it hands out all
// of them without waiting.
bool AllBuffersHome(IMemAllocator* pAlloc) {
  ALLOCATOR_PROPERTIES props = {};
  if (!pAlloc || FAILED(pAlloc->GetProperties(&props)) || FAILED(pAlloc->Commit())) return false;
  std::vector<IMediaSample*> taken;
  IMediaSample* pSample = nullptr;
  while (pAlloc->GetBuffer(&pSample, nullptr, nullptr, AM_GBF_NOWAIT) == S_OK) taken.push_back(pSample);
  for (IMediaSample* p : taken) p->Release();
  pAlloc->Decommit();
  return static_cast<LONG>(taken.size()) == props.cBuffers;
}

// The process's threads, less those of the host's thread pool that wait for
// a routine and run none.
size_t ThreadCount() {
  size_t n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
    closedir(dir);
  }
  const size_t idle = HostIdleThreads();
  return n > idle ? n - idle : 0;
}

// A thread that has returned from its procedure may take a moment to go.
bool ThreadsBackTo(size_t n) {
  for (int i = 0; i < 200 && ThreadCount() > n; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return ThreadCount() <= n;
}

recording::StreamHeaderFields HeaderOf(uint16_t kind) {
  recording::StreamHeaderFields h;
  h.stream_kind = kind;
  h.audio_codec = 0x1013;  // an audio subtype the audio pin offers
  return h;
}

// A first group whose audio comes long before its video, then ordinary ones.
std::vector<uint8_t> AudioFirst(uint32_t nAudio, uint32_t nAudioBytes, uint32_t nVideoBytes,
                                size_t* pFirstGroup = nullptr) {
  recording::RecordingBuilder b;
  b.Group({});
  for (uint32_t i = 0; i < nAudio; ++i) b.Audio(nAudioBytes);
  b.Video(nVideoBytes);
  for (int i = 0; i < 6; ++i) b.Group({}).Audio(160).Audio(160).Video(3000 + 100 * i);
  if (pFirstGroup) *pFirstGroup = b.Groups().at(0).end - b.Groups().at(0).offset;
  return b.File(HeaderOf(recording::kStreamMultimedia));
}

// Audio-only groups worth more than the spill area before the first video.
std::vector<uint8_t> AudioBeyondTheSpillArea() {
  recording::RecordingBuilder b;
  for (int g = 0; g < 7; ++g) {
    b.Group({});
    for (int i = 0; i < 24; ++i) b.Audio(20000);
  }
  for (int i = 0; i < 4; ++i) b.Group({}).Audio(160).Video(5000);
  return b.File(HeaderOf(recording::kStreamMultimedia));
}

void HoldFirstSamples(SplitterGraph& g) {
  for (CCaptureSink* sink : g.m_sinks) sink->BlockReceiveFrom(0);
}

bool AllHolding(SplitterGraph& g, DWORD ms) {
  bool all = true;
  for (CCaptureSink* sink : g.m_sinks) all = sink->WaitUntilBlocked(ms) && all;
  return all;
}

void Release(SplitterGraph& g) {
  for (CCaptureSink* sink : g.m_sinks) sink->Unblock();
}

// A renderer holds its first sample in Receive while paused and finishes
// pausing only then. With one on each pin, pausing must reach the point
// where both have a sample, whatever the first group holds; run, the graph
// delivers per pin exactly what a plain run does.
TEST(SplitterGraphTest, PausedRenderersOnBothPinsEachGetTheirFirstSample) {
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
  } cases[] = {
      {"a dozen audio blocks before the first video", AudioFirst(12, 160, 4000)},
      // 48 + 24 x (20 + 20000) + 20 + 31452 bytes.
      {"a group of 512000 bytes", AudioFirst(24, 20000, 31452)},
      {"audio only", Generated(recording::kStreamAudio, 20)},
      {"video only", Generated(recording::kStreamVideo, 20)},
      {"the first video after more audio than the spill area", AudioBeyondTheSpillArea()},
  };
  size_t nFirstGroup = 0;
  AudioFirst(24, 20000, 31452, &nFirstGroup);
  ASSERT_EQ(512000u, nFirstGroup);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Delivered expected = FedDirectly(c.file);
    ASSERT_FALSE(expected.video.empty() && expected.audio.empty());

    SplitterGraph g;
    ASSERT_EQ(S_OK, g.ConnectUpstream(ReaderFor(&g.m_log, c.file)));
    g.ConnectSinks();
    HoldFirstSamples(g);
    ASSERT_EQ(S_OK, g.m_pControl->Pause());
    const bool beyondSpill = &c == &cases[4];
    if (beyondSpill) {
      // The documented limit: the worker waits once the spill area is full,
      // with the audio renderer holding its first sample.
      EXPECT_TRUE(g.m_pAudio->WaitUntilBlocked(5000));
    } else {
      EXPECT_TRUE(AllHolding(g, 5000));
    }
    Release(g);
    g.RunToCompletion();
    Delivered got = Take(g);
    EXPECT_TRUE(SameSamples(expected.video, got.video));
    EXPECT_TRUE(SameSamples(expected.audio, got.audio));
  }
}

// The downstream allocators of both pins, for the checks after a stop.
std::vector<IMemAllocator*> SinkAllocators(SplitterGraph& g) {
  std::vector<IMemAllocator*> allocators;
  for (CCaptureSink* sink : g.m_sinks) allocators.push_back(sink->AgreedAllocator());
  return allocators;
}

// A seek while both renderers hold a sample flushes at once: the held
// samples are let go, what the pins had queued is dropped and never
// delivered, and the graph pauses again from the new position.
TEST(SplitterGraphTest, SeekWhileBothRenderersHoldSamplesDropsTheQueuesAndPausesAgain) {
  const std::vector<uint8_t> file = AudioFirst(12, 160, 4000);
  const Delivered expected = FedDirectly(file);
  SplitterGraph g;
  ASSERT_EQ(S_OK, g.ConnectUpstream(ReaderFor(&g.m_log, file)));
  g.ConnectSinks();
  HoldFirstSamples(g);
  ASSERT_EQ(S_OK, g.m_pControl->Pause());
  ASSERT_TRUE(AllHolding(g, 5000));

  auto start = std::chrono::steady_clock::now();
  LONGLONG zero = 0;
  HRESULT hr = WithinSeconds(10, "a seek while both renderers hold a sample", [&] {
    return g.m_pSeeking->SetPositions(&zero, AM_SEEKING_AbsolutePositioning, nullptr,
                                      AM_SEEKING_NoPositioning);
  });
  EXPECT_EQ(S_OK, hr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // Nothing from before the flush reached a sink: the held samples were
  // given up, the queued ones dropped.
  EXPECT_EQ(0u, g.m_recorder->Count(CaptureEvent::Kind::Sample));
  ASSERT_TRUE(AllHolding(g, 5000));

  Release(g);
  g.RunToCompletion();
  Delivered got = Take(g);
  EXPECT_TRUE(SameSamples(expected.video, got.video));
  EXPECT_TRUE(SameSamples(expected.audio, got.audio));
  const std::vector<IMemAllocator*> allocators = SinkAllocators(g);
  ASSERT_EQ(S_OK, g.m_pControl->Stop());
  for (IMemAllocator* pAlloc : allocators) EXPECT_TRUE(AllBuffersHome(pAlloc));
}

// Stop with both renderers holding a sample and more queued behind them
// returns at once and leaves no thread of the pins and no sample out.
TEST(SplitterGraphTest, StopWhileBothRenderersHoldSamplesLeavesNoThreadAndNoSample) {
  const std::vector<uint8_t> file = AudioFirst(24, 20000, 31452);
  SplitterGraph g;
  ASSERT_EQ(S_OK, g.ConnectUpstream(ReaderFor(&g.m_log, file)));
  g.ConnectSinks();
  // A sanitizer's own helper thread starts with the first thread.
  std::thread([] {}).join();
  const size_t threadsBefore = ThreadCount();
  HoldFirstSamples(g);
  ASSERT_EQ(S_OK, g.m_pControl->Pause());
  ASSERT_TRUE(AllHolding(g, 5000));
  const std::vector<IMemAllocator*> allocators = SinkAllocators(g);

  auto start = std::chrono::steady_clock::now();
  HRESULT hr =
      WithinSeconds(10, "Stop while both renderers hold a sample", [&] { return g.m_pControl->Stop(); });
  EXPECT_EQ(S_OK, hr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(ThreadsBackTo(threadsBefore));
  for (IMemAllocator* pAlloc : allocators) EXPECT_TRUE(AllBuffersHome(pAlloc));
}

// After a downstream Receive fails, the pin delivers no more samples until
// the next flush, and sample assembly hears of the failure from the next
// Deliver on that pin. End of stream still goes to both sinks.
TEST(SplitterGraphTest, FailedReceiveStopsThePinsSamplesUntilTheNextFlush) {
  const std::vector<uint8_t> file = Generated(recording::kStreamMultimedia, 20, 4);
  const Delivered expected = FedDirectly(file);
  SplitterGraph g;
  ASSERT_EQ(S_OK, g.ConnectUpstream(ReaderFor(&g.m_log, file)));
  g.ConnectSinks();
  g.m_pAudio->FailReceiveFrom(2, E_FAIL);
  g.RunToCompletion();
  ASSERT_TRUE(g.m_recorder->WaitForEndOfStream("audio", 5000));
  EXPECT_EQ(3u, g.m_pAudio->ReceiveCalls());
  Delivered failed = Take(g);
  EXPECT_TRUE(SameSamples(std::vector<CapturedSample>(expected.audio.begin(), expected.audio.begin() + 2),
                          failed.audio));
  // A group whose audio failed has no video delivered.
  EXPECT_LT(failed.video.size(), expected.video.size());

  // The stop's flush clears the failure.
  g.m_pAudio->FailReceiveFrom(SIZE_MAX, S_OK);
  ASSERT_EQ(S_OK, g.m_pControl->Stop());
  g.RunToCompletion();
  Delivered again = Take(g);
  EXPECT_TRUE(SameSamples(expected.video, again.video));
  EXPECT_TRUE(SameSamples(expected.audio, again.audio));
}

// --- Pausing a running graph ------------------------------------------------

namespace {

// A renderer as the usual base builds one, cut down to what pausing needs.
// Paused, it holds the sample it receives inside Receive until Run, Stop or
// a flush, and finishes pausing (GetState S_OK) only on such a sample or at
// end of stream; pausing from running with no sample in hand leaves it in
// the intermediate state. Running, it can be made slow: Receive then waits
// until told to go on, as a renderer waits for a sample's time. It notifies
// EC_COMPLETE once per run at end of stream.
class CPausingRenderer : public CBaseFilter, public IAMFilterMiscFlags {
 public:
  static CPausingRenderer* Create(const std::string& name,
                                  std::shared_ptr<testsupport::CaptureRecorder> recorder) {
    HRESULT hr = S_OK;
    auto* p = new CPausingRenderer(name, std::move(recorder), &hr);
    p->AddRef();
    return p;
  }

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IAMFilterMiscFlags) return GetInterface(static_cast<IAMFilterMiscFlags*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
  }
  STDMETHODIMP_(ULONG) GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }
  IPin* InputPin() { return &m_pin; }

  STDMETHODIMP Pause() override {
    HRESULT hr = CBaseFilter::Pause();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state == State_Stopped) m_bEOS = false;
    m_state = State_Paused;
    // A sample held or end of stream: paused at once; else on the next one.
    m_bReady = m_bHolding || m_bEOS;
    m_cv.notify_all();
    return hr;
  }
  STDMETHODIMP Run(REFERENCE_TIME tStart) override {
    HRESULT hr = CBaseFilter::Run(tStart);
    bool send = false;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_state = State_Running;
      if (m_bEOS && !m_bCompleteSent) send = m_bCompleteSent = true;
      m_cv.notify_all();
    }
    if (send) NotifyEvent(EC_COMPLETE, S_OK, 0);
    return hr;
  }
  STDMETHODIMP Stop() override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_state = State_Stopped;
      m_bEOS = m_bCompleteSent = m_bReady = false;
      m_cv.notify_all();
    }
    return CBaseFilter::Stop();
  }
  STDMETHODIMP GetState(DWORD dwMilliseconds, FILTER_STATE* pState) override {
    HRESULT hr = CBaseFilter::GetState(dwMilliseconds, pState);
    if (FAILED(hr)) return hr;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_state != State_Paused) return hr;
    return m_cv.wait_for(lock, std::chrono::milliseconds(dwMilliseconds), [&] { return m_bReady; })
               ? S_OK
               : VFW_S_STATE_INTERMEDIATE;
  }

  // While running, Receive waits until SetSlow(false).
  void SetSlow(bool bSlow) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bSlow = bSlow;
    m_cv.notify_all();
  }
  // A Receive waits because the renderer is slow.
  bool WaitUntilSlowed(DWORD ms) {
    return WaitFor(ms, [&] { return m_bSlowed; });
  }
  // A Receive holds a sample of the paused renderer.
  bool WaitUntilHolding(DWORD ms) {
    return WaitFor(ms, [&] { return m_bHolding; });
  }
  size_t Received() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nReceived;
  }

 private:
  class CPin : public CBaseInputPin {
   public:
    CPin(CPausingRenderer* pRenderer, HRESULT* phr)
        : CBaseInputPin(NAME("pausing renderer pin"), pRenderer, &pRenderer->m_csFilter, phr, L"In"),
          m_pRenderer(pRenderer) {}
    HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
    HRESULT GetMediaType(int iPosition, CMediaType*) override {
      return iPosition < 0 ? E_INVALIDARG : VFW_S_NO_MORE_ITEMS;
    }
    STDMETHODIMP Receive(IMediaSample* pSample) override {
      HRESULT hr = CBaseInputPin::Receive(pSample);
      return hr == S_OK ? m_pRenderer->OnReceive(pSample) : hr;
    }
    STDMETHODIMP EndOfStream() override { return m_pRenderer->OnEndOfStream(); }
    STDMETHODIMP BeginFlush() override {
      HRESULT hr = CBaseInputPin::BeginFlush();
      m_pRenderer->OnFlush(true);
      return hr;
    }
    STDMETHODIMP EndFlush() override {
      m_pRenderer->OnFlush(false);
      return CBaseInputPin::EndFlush();
    }

   private:
    CPausingRenderer* const m_pRenderer;
  };

  CPausingRenderer(const std::string& name, std::shared_ptr<testsupport::CaptureRecorder> recorder,
                   HRESULT* phr)
      : CBaseFilter(NAME("pausing renderer"), nullptr, &m_csFilter, GUID_NULL, phr),
        m_name(name),
        m_recorder(std::move(recorder)),
        m_pin(this, phr) {}

  template <class Pred>
  bool WaitFor(DWORD ms, Pred pred) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(ms), pred);
  }

  HRESULT OnReceive(IMediaSample* pSample) {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      if (m_bFlushing) return S_FALSE;
      if (m_state == State_Stopped) return VFW_E_WRONG_STATE;
      if (m_state == State_Paused) {
        // The sample to show while paused: pausing is done.
        m_bHolding = m_bReady = true;
        m_cv.notify_all();
        m_cv.wait(lock, [&] { return m_bFlushing || m_state != State_Paused; });
        m_bHolding = false;
      } else if (m_bSlow) {
        m_bSlowed = true;
        m_cv.notify_all();
        m_cv.wait(lock, [&] { return m_bFlushing || m_state != State_Running || !m_bSlow; });
        m_bSlowed = false;
      } else {
        break;
      }
    }
    ++m_nReceived;
    lock.unlock();
    CaptureEvent event;
    event.kind = CaptureEvent::Kind::Sample;
    event.sink = m_name;
    event.sample = testsupport::CaptureSample(pSample);
    m_recorder->Record(std::move(event));
    return S_OK;
  }
  HRESULT OnEndOfStream() {
    bool send = false;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_bFlushing) return S_OK;
      m_bEOS = m_bReady = true;
      if (m_state == State_Running && !m_bCompleteSent) send = m_bCompleteSent = true;
      m_cv.notify_all();
    }
    CaptureEvent event;
    event.kind = CaptureEvent::Kind::EndOfStream;
    event.sink = m_name;
    m_recorder->Record(std::move(event));
    if (send) NotifyEvent(EC_COMPLETE, S_OK, 0);
    return S_OK;
  }
  void OnFlush(bool bBegin) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bFlushing = bBegin;
    if (!bBegin) {
      m_bEOS = m_bCompleteSent = false;
      m_bReady = m_state != State_Paused;
    }
    m_cv.notify_all();
  }

  CCritSec m_csFilter;
  const std::string m_name;
  const std::shared_ptr<testsupport::CaptureRecorder> m_recorder;
  CPin m_pin;

  std::mutex m_mutex;
  std::condition_variable m_cv;
  FILTER_STATE m_state = State_Stopped;
  bool m_bFlushing = false;
  bool m_bHolding = false;  // a Receive holds a sample while paused
  bool m_bReady = false;    // paused with a sample or at end of stream
  bool m_bEOS = false;
  bool m_bCompleteSent = false;
  bool m_bSlow = false;
  bool m_bSlowed = false;  // a Receive waits because of m_bSlow
  size_t m_nReceived = 0;
};

// A pausing renderer on each output pin of the graph, named "video" and
// "audio" after the pin, recording into the graph's recorder.
struct PausingRenderers {
  explicit PausingRenderers(SplitterGraph& g) {
    for (int i = 1; i < g.m_pSplitter->GetPinCount(); ++i) {
      CBasePin* pPin = g.m_pSplitter->GetPin(i);
      const bool bVideo = std::wstring(pPin->Name()) == L"Video Out";
      CPausingRenderer* r = CPausingRenderer::Create(bVideo ? "video" : "audio", g.m_recorder);
      (bVideo ? video : audio) = r;
      EXPECT_EQ(S_OK, g.m_pGraph->AddFilter(r, pPin->Name()));
      EXPECT_EQ(S_OK, g.m_pGraph->ConnectDirect(pPin, r->InputPin(), nullptr));
    }
  }
  ~PausingRenderers() {
    for (CPausingRenderer* r : {video, audio})
      if (r) r->Release();
  }
  PausingRenderers(const PausingRenderers&) = delete;
  PausingRenderers& operator=(const PausingRenderers&) = delete;

  CPausingRenderer* video = nullptr;
  CPausingRenderer* audio = nullptr;
};

// Waits until the renderer has received nothing new for a while: what was
// queued for it has gone.
bool StopsReceiving(CPausingRenderer* r, DWORD ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  size_t seen = r->Received();
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const size_t now = r->Received();
    if (now != seen) {
      seen = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since > std::chrono::milliseconds(300)) {
      return true;
    }
  }
  return false;
}

// A running graph pauses while the worker waits for a buffer of the slow
// renderer's pin and the other renderer has had everything queued for it:
// that one has no sample in hand and finishes pausing only on the next one.
// Both must hold a sample within a second, as an application pausing and
// waiting on GetState expects; run again, each pin gets exactly what a plain
// run delivers.
TEST(SplitterGraphTest, PausingARunningGraphLetsBothRenderersFinishPausing) {
  const std::vector<uint8_t> file = Generated(recording::kStreamMultimedia, 60);
  const Delivered expected = FedDirectly(file);
  for (const bool bSlowAudio : {true, false}) {
    SCOPED_TRACE(bSlowAudio ? "audio slow, video starved" : "video slow, audio starved");
    SplitterGraph g;
    ASSERT_EQ(S_OK, g.ConnectUpstream(ReaderFor(&g.m_log, file)));
    PausingRenderers r(g);
    ASSERT_TRUE(r.video && r.audio);
    CPausingRenderer* slow = bSlowAudio ? r.audio : r.video;
    CPausingRenderer* starved = bSlowAudio ? r.video : r.audio;
    slow->SetSlow(true);
    ASSERT_TRUE(SUCCEEDED(g.m_pControl->Run()));
    ASSERT_TRUE(slow->WaitUntilSlowed(5000));
    // The worker fills the slow pin's buffers and waits for one of them;
    // meanwhile the other renderer takes all that was queued for it.
    ASSERT_TRUE(StopsReceiving(starved, 5000));
    ASSERT_LT(starved->Received(), (bSlowAudio ? expected.video : expected.audio).size());

    ASSERT_TRUE(SUCCEEDED(g.m_pControl->Pause()));
    EXPECT_TRUE(starved->WaitUntilHolding(1000));
    EXPECT_TRUE(slow->WaitUntilHolding(1000));
    OAFilterState fs = State_Stopped;
    EXPECT_EQ(S_OK, g.m_pControl->GetState(0, &fs));
    EXPECT_EQ(State_Paused, fs);

    slow->SetSlow(false);
    g.RunToCompletion();
    Delivered got = Take(g);
    EXPECT_TRUE(SameSamples(expected.video, got.video));
    EXPECT_TRUE(SameSamples(expected.audio, got.audio));
  }
}

}  // namespace
