// What a player does when a user opens a recording by name, in Wine's Filter
// Graph Manager with both modules registered: AddSourceFilter picks the
// recording source by the file's first bytes, Render and RenderFile put the
// splitter behind it through the filter mapper, and the graph plays to its
// end through renderers of the test's own, registered for the splitter's
// output types for the length of a test.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ids/ids.h"
#include "support/capture_sink.h"
#include "win/reference.h"
#include "win/win_env.h"

namespace wintest {
namespace {

using testsupport::CaptureEvent;
using testsupport::CaptureRecorder;
using testsupport::CCaptureSink;

constexpr DWORD kCompletionMs = 30000;

// The test renderers' classes, the test program's own.
// {5b1f8d8e-3f0a-4c61-9a57-2e6b1c4d7a01}
const CLSID CLSID_TestVideoRenderer = {
    0x5b1f8d8e, 0x3f0a, 0x4c61, {0x9a, 0x57, 0x2e, 0x6b, 0x1c, 0x4d, 0x7a, 0x01}};
// {5b1f8d8e-3f0a-4c61-9a57-2e6b1c4d7a02}
const CLSID CLSID_TestAudioRenderer = {
    0x5b1f8d8e, 0x3f0a, 0x4c61, {0x9a, 0x57, 0x2e, 0x6b, 0x1c, 0x4d, 0x7a, 0x02}};

std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(hr));
  return text;
}

// A class object for one test renderer: a capture sink named "video" or
// "audio" that takes only the splitter's types for that pin, recording into
// the recorder of the test that registered it. It renders as the system's
// renderers do: it holds its first sample while paused, and presents each
// sample at its time on the graph's clock. It lives as long as the
// registration; the count of references is only for COM's rules. It keeps
// a reference on each filter it made, for the test to find them in the
// graph (a capture sink reports a class id of its own, not the one it was
// created by).
class CRendererClass : public IClassFactory {
 public:
  CRendererClass(const char* name, std::function<bool(const AM_MEDIA_TYPE&)> accept)
      : m_name(name), m_accept(std::move(accept)) {}

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
    *ppv = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }
  STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(InterlockedDecrement(&m_cRef)); }

  STDMETHODIMP CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (pUnkOuter) return CLASS_E_NOAGGREGATION;
    CCaptureSink* sink = CCaptureSink::Create(m_name, m_recorder, testsupport::SinkMode::Holding);
    if (!sink) return E_OUTOFMEMORY;
    sink->SetAcceptType(m_accept);
    const HRESULT hr = sink->QueryInterface(riid, ppv);
    if (FAILED(hr)) {
      sink->Release();
      return hr;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_created.push_back(sink);
    return hr;
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }

  ~CRendererClass() {
    for (CCaptureSink* sink : m_created) sink->Release();
  }
  CRendererClass(const CRendererClass&) = delete;
  CRendererClass& operator=(const CRendererClass&) = delete;

  void SetRecorder(std::shared_ptr<CaptureRecorder> recorder) { m_recorder = std::move(recorder); }
  size_t Created() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_created.size();
  }
  // The filter made first, or null.
  IBaseFilter* First() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_created.empty() ? nullptr : static_cast<IBaseFilter*>(m_created.front());
  }

 private:
  const std::string m_name;
  const std::function<bool(const AM_MEDIA_TYPE&)> m_accept;
  std::shared_ptr<CaptureRecorder> m_recorder;
  volatile LONG m_cRef = 0;
  mutable std::mutex m_mutex;
  std::vector<CCaptureSink*> m_created;
};

bool IsVideoType(const AM_MEDIA_TYPE& mt) {
  return mt.majortype == MEDIATYPE_RecorderStream &&
         (mt.subtype == MEDIASUBTYPE_RecorderVideoA || mt.subtype == MEDIASUBTYPE_RecorderVideoB);
}

bool IsAudioType(const AM_MEDIA_TYPE& mt) {
  return (mt.majortype == MEDIATYPE_RecorderStream &&
          (mt.subtype == MEDIASUBTYPE_RecorderAudioG722 || mt.subtype == MEDIASUBTYPE_RecorderAudioG711)) ||
         (mt.majortype == MEDIATYPE_RecorderAudioAlt && mt.subtype == MEDIASUBTYPE_RecorderAudioAlt);
}

// The splitter's output types, as the renderers register them.
const REGPINTYPES kVideoTypes[] = {{&MEDIATYPE_RecorderStream, &MEDIASUBTYPE_RecorderVideoA},
                                   {&MEDIATYPE_RecorderStream, &MEDIASUBTYPE_RecorderVideoB}};
const REGPINTYPES kAudioTypes[] = {{&MEDIATYPE_RecorderStream, &MEDIASUBTYPE_RecorderAudioG722},
                                   {&MEDIATYPE_RecorderStream, &MEDIASUBTYPE_RecorderAudioG711},
                                   {&MEDIATYPE_RecorderAudioAlt, &MEDIASUBTYPE_RecorderAudioAlt}};

// Both test renderers, registered for the life of the object: their class
// objects with COM, and their filters with the mapper (one rendered input
// pin each, at a merit above anything of Wine's own for these types).
//
// Wine's Filter Graph Manager creates the filters that Render and RenderFile
// pick on a thread of its own, in the multithreaded apartment, and COM finds
// a class object registered with CoRegisterClassObject only in the apartment
// that registered it. The test program's thread is single-threaded, so the
// classes are registered from a thread of this object's that joins the
// multithreaded apartment and stays in it until the classes are revoked:
// the graph's thread then finds them as it would find any in-process server.
class TestRenderers {
 public:
  TestRenderers() {
    m_thread = std::thread([this] { Serve(); });
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [this] { return m_bRegistered; });
  }
  ~TestRenderers() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_bDone = true;
    }
    m_cv.notify_all();
    m_thread.join();
  }
  TestRenderers(const TestRenderers&) = delete;
  TestRenderers& operator=(const TestRenderers&) = delete;

  ::testing::AssertionResult Ready() const {
    if (SUCCEEDED(m_hr)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "registering the test renderers failed: " << Hex(m_hr);
  }
  const std::shared_ptr<CaptureRecorder>& Recorder() const { return m_recorder; }
  size_t Created(int i) const { return m_entries[i].factory.Created(); }
  IBaseFilter* Video() const { return m_entries[0].factory.First(); }
  IBaseFilter* Audio() const { return m_entries[1].factory.First(); }

 private:
  struct Entry {
    const CLSID* clsid;
    const wchar_t* name;
    const REGPINTYPES* types;
    UINT nTypes;
    CRendererClass factory;
    DWORD cookie = 0;
    bool mapped = false;
  };

  void Serve() {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const bool bInitialised = SUCCEEDED(hr);
    CComRef<IFilterMapper2> mapper;
    if (SUCCEEDED(hr))
      hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                            mapper.OutVoid());
    for (Entry& e : m_entries) {
      if (SUCCEEDED(hr)) hr = Register(mapper.get(), e);
    }
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_hr = hr;
      m_bRegistered = true;
      m_cv.notify_all();
      m_cv.wait(lock, [this] { return m_bDone; });
    }
    for (Entry& e : m_entries) {
      if (e.cookie) CoRevokeClassObject(e.cookie);
      if (e.mapped) mapper->UnregisterFilter(nullptr, nullptr, *e.clsid);
    }
    mapper.Reset();
    if (bInitialised) CoUninitialize();
  }

  HRESULT Register(IFilterMapper2* mapper, Entry& e) {
    e.factory.SetRecorder(m_recorder);
    HRESULT hr =
        CoRegisterClassObject(*e.clsid, &e.factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &e.cookie);
    if (FAILED(hr)) return hr;
    static WCHAR wszIn[] = L"In";
    REGFILTERPINS pin = {wszIn, TRUE, FALSE, FALSE, FALSE, &CLSID_NULL, nullptr, e.nTypes, e.types};
    REGFILTER2 rf2{};
    rf2.dwVersion = 1;
    rf2.dwMerit = MERIT_PREFERRED + 1;
    rf2.cPins = 1;
    rf2.rgPins = &pin;
    hr = mapper->RegisterFilter(*e.clsid, e.name, nullptr, nullptr, nullptr, &rf2);
    e.mapped = SUCCEEDED(hr);
    return hr;
  }

  std::thread m_thread;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_bRegistered = false;
  bool m_bDone = false;
  HRESULT m_hr = E_FAIL;
  std::shared_ptr<CaptureRecorder> m_recorder = std::make_shared<CaptureRecorder>();
  Entry m_entries[2] = {
      {&CLSID_TestVideoRenderer, L"Velkaro Test Video Renderer", kVideoTypes, 2, {"video", IsVideoType}},
      {&CLSID_TestAudioRenderer, L"Velkaro Test Audio Renderer", kAudioTypes, 3, {"audio", IsAudioType}},
  };
};

CLSID ClassOf(IBaseFilter* filter) {
  CLSID clsid = GUID_NULL;
  filter->GetClassID(&clsid);
  return clsid;
}

// The filters in the graph, by class.
std::vector<CLSID> GraphClasses(IGraphBuilder* graph) {
  std::vector<CLSID> classes;
  CComRef<IEnumFilters> filters;
  if (FAILED(graph->EnumFilters(filters.Out()))) return classes;
  for (;;) {
    CComRef<IBaseFilter> filter;
    if (filters->Next(1, filter.Out(), nullptr) != S_OK) break;
    classes.push_back(ClassOf(filter.get()));
  }
  return classes;
}

size_t CountOf(const std::vector<CLSID>& classes, const CLSID& clsid) {
  size_t n = 0;
  for (const CLSID& c : classes) n += c == clsid ? 1 : 0;
  return n;
}

HRESULT NewGraph(IGraphBuilder** ppGraph) {
  return CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                          reinterpret_cast<void**>(ppGraph));
}

HRESULT FirstPin(IBaseFilter* filter, PIN_DIRECTION dir, IPin** ppPin) {
  CComRef<IEnumPins> pins;
  HRESULT hr = filter->EnumPins(pins.Out());
  if (FAILED(hr)) return hr;
  for (;;) {
    CComRef<IPin> pin;
    if (pins->Next(1, pin.Out(), nullptr) != S_OK) return VFW_E_NOT_FOUND;
    PIN_DIRECTION d;
    if (SUCCEEDED(pin->QueryDirection(&d)) && d == dir) {
      *ppPin = pin.get();
      (*ppPin)->AddRef();
      return S_OK;
    }
  }
}

// The filter whose pin `pin` is connected to, null when it is not
// connected; for comparison only, it holds no reference.
IBaseFilter* PeerFilter(IPin* pin) {
  CComRef<IPin> peer;
  if (pin->ConnectedTo(peer.Out()) != S_OK) return nullptr;
  PIN_INFO info{};
  if (FAILED(peer->QueryPinInfo(&info)) || !info.pFilter) return nullptr;
  info.pFilter->Release();  // the graph holds it
  return info.pFilter;
}

CLSID PeerClass(IPin* pin) {
  IBaseFilter* filter = PeerFilter(pin);
  return filter ? ClassOf(filter) : GUID_NULL;
}

// The splitter in the graph behind the recording source, and what each of
// its output pins is connected to: the renderers `video` and `audio`, or
// null for a pin the stream does not have.
void ExpectSplitterRendered(IGraphBuilder* graph, IBaseFilter* video, IBaseFilter* audio) {
  CComRef<IBaseFilter> splitter;
  ASSERT_EQ(graph->FindFilterByName(L"Velkaro File Splitter", splitter.Out()), S_OK)
      << "the graph names the filters it adds by their registered names";
  EXPECT_TRUE(ClassOf(splitter.get()) == CLSID_FileSplitter);
  CComRef<IPin> in;
  ASSERT_EQ(FirstPin(splitter.get(), PINDIR_INPUT, in.Out()), S_OK);
  EXPECT_TRUE(PeerClass(in.get()) == CLSID_RecordingSource);

  IBaseFilter* seen[2] = {nullptr, nullptr};
  CComRef<IEnumPins> pins;
  ASSERT_EQ(splitter->EnumPins(pins.Out()), S_OK);
  for (;;) {
    CComRef<IPin> pin;
    if (pins->Next(1, pin.Out(), nullptr) != S_OK) break;
    PIN_INFO info{};
    ASSERT_EQ(pin->QueryPinInfo(&info), S_OK);
    if (info.pFilter) info.pFilter->Release();
    if (info.dir != PINDIR_OUTPUT) continue;
    seen[std::wstring(info.achName) == L"Audio Out" ? 1 : 0] = PeerFilter(pin.get());
  }
  EXPECT_EQ(seen[0], video) << "Video Out";
  EXPECT_EQ(seen[1], audio) << "Audio Out";
}

// Runs the graph and waits for EC_COMPLETE, within kCompletionMs; an abort
// event fails at once.
::testing::AssertionResult PlayToCompletion(IGraphBuilder* graph) {
  CComRef<IMediaControl> control;
  CComRef<IMediaEvent> events;
  graph->QueryInterface(IID_IMediaControl, control.OutVoid());
  graph->QueryInterface(IID_IMediaEvent, events.OutVoid());
  if (!control || !events) return ::testing::AssertionFailure() << "graph interfaces missing";
  const HRESULT hr = control->Run();
  if (FAILED(hr)) return ::testing::AssertionFailure() << "Run failed: " << Hex(hr);
  const DWORD deadline = GetTickCount() + kCompletionMs;
  for (;;) {
    const LONG left = static_cast<LONG>(deadline - GetTickCount());
    if (left <= 0) {
      control->Stop();
      return ::testing::AssertionFailure() << "no EC_COMPLETE within " << kCompletionMs << " ms";
    }
    long code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    if (events->GetEvent(&code, &p1, &p2, left) != S_OK) continue;
    events->FreeEventParams(code, p1, p2);
    if (code == EC_COMPLETE) break;
    if (code == EC_ERRORABORT || code == EC_USERABORT || code == EC_STREAM_ERROR_STOPPED) {
      control->Stop();
      return ::testing::AssertionFailure()
             << "event " << code << " (" << Hex(static_cast<HRESULT>(p1)) << ")";
    }
  }
  const HRESULT stop = control->Stop();
  if (stop != S_OK) return ::testing::AssertionFailure() << "Stop: " << Hex(stop);
  return ::testing::AssertionSuccess();
}

TEST(WinOpenByName, AddSourceFilterPicksTheRecordingSource) {
  for (const char* kind : {"video", "audio", "multimedia"}) {
    SCOPED_TRACE(kind);
    CComRef<IGraphBuilder> graph;
    ASSERT_EQ(NewGraph(graph.Out()), S_OK);
    CComRef<IBaseFilter> source;
    ASSERT_EQ(graph->AddSourceFilter(Wide(Recording(kind)).c_str(), L"Source", source.Out()), S_OK);
    EXPECT_TRUE(ClassOf(source.get()) == CLSID_RecordingSource);
    // It was loaded with the file: its pin offers the container's type.
    CComRef<IPin> out;
    ASSERT_EQ(FirstPin(source.get(), PINDIR_OUTPUT, out.Out()), S_OK);
    CComRef<IEnumMediaTypes> types;
    ASSERT_EQ(out->EnumMediaTypes(types.Out()), S_OK);
    AM_MEDIA_TYPE* mt = nullptr;
    ASSERT_EQ(types->Next(1, &mt, nullptr), S_OK);
    EXPECT_TRUE(mt->majortype == MEDIATYPE_RecorderStream);
    EXPECT_TRUE(mt->formattype == FORMAT_RecorderHeader);
    DeleteMediaType(mt);
    CComRef<IFileSourceFilter> file;
    ASSERT_EQ(source->QueryInterface(IID_IFileSourceFilter, file.OutVoid()), S_OK);
    LPOLESTR name = nullptr;
    ASSERT_EQ(file->GetCurFile(&name, nullptr), S_OK);
    EXPECT_EQ(std::wstring(name), Wide(Recording(kind)));
    CoTaskMemFree(name);
  }
}

TEST(WinOpenByName, RenderOnTheSourcePinAddsTheSplitter) {
  TestRenderers renderers;
  ASSERT_TRUE(renderers.Ready());
  CComRef<IGraphBuilder> graph;
  ASSERT_EQ(NewGraph(graph.Out()), S_OK);
  CComRef<IBaseFilter> source;
  ASSERT_EQ(graph->AddSourceFilter(Wide(Recording("multimedia")).c_str(), L"Source", source.Out()), S_OK);
  CComRef<IPin> out;
  ASSERT_EQ(FirstPin(source.get(), PINDIR_OUTPUT, out.Out()), S_OK);
  ASSERT_EQ(graph->Render(out.get()), S_OK);
  EXPECT_TRUE(PeerClass(out.get()) == CLSID_FileSplitter);
  ASSERT_NE(renderers.Video(), nullptr);
  ASSERT_NE(renderers.Audio(), nullptr);
  ExpectSplitterRendered(graph.get(), renderers.Video(), renderers.Audio());
  const std::vector<CLSID> classes = GraphClasses(graph.get());
  EXPECT_EQ(classes.size(), 4u);
  EXPECT_EQ(CountOf(classes, CLSID_FileSplitter), 1u);
}

struct PlayCase {
  const char* kind;
  bool video, audio;
};

class WinOpenByNameRenderFile : public ::testing::TestWithParam<PlayCase> {};

// The short recordings (play-<kind>.rec), played in real time on the
// graph's clock as a player plays them. With both pins, this needs delivery
// that no one renderer holding a sample can stall.
TEST_P(WinOpenByNameRenderFile, PlaysToCompletionWithTheHostGraphsSamples) {
  const PlayCase& c = GetParam();
  const std::string name = std::string("play-") + c.kind;
  TestRenderers renderers;
  ASSERT_TRUE(renderers.Ready());
  CComRef<IGraphBuilder> graph;
  ASSERT_EQ(NewGraph(graph.Out()), S_OK);
  ASSERT_EQ(graph->RenderFile(Wide(Recording(name)).c_str(), nullptr), S_OK);

  const std::vector<CLSID> classes = GraphClasses(graph.get());
  EXPECT_EQ(CountOf(classes, CLSID_RecordingSource), 1u);
  EXPECT_EQ(CountOf(classes, CLSID_FileSplitter), 1u);
  EXPECT_EQ(classes.size(), 2u + c.video + c.audio);
  EXPECT_EQ(renderers.Created(0), c.video ? 1u : 0u);
  EXPECT_EQ(renderers.Created(1), c.audio ? 1u : 0u);
  ExpectSplitterRendered(graph.get(), renderers.Video(), renderers.Audio());

  const DWORD started = GetTickCount();
  ASSERT_TRUE(PlayToCompletion(graph.get()));
  const DWORD elapsed = GetTickCount() - started;
  Reference ref;
  std::string error;
  ASSERT_TRUE(LoadReference(name, &ref, &error)) << error;
  CaptureRecorder& rec = *renderers.Recorder();
  EXPECT_TRUE(SamplesMatch(ref.video, rec.Samples("video")));
  EXPECT_TRUE(SamplesMatch(ref.audio, rec.Samples("audio")));
  EXPECT_EQ(rec.Samples("video").empty(), !c.video);
  EXPECT_EQ(rec.Samples("audio").empty(), !c.audio);
  EXPECT_EQ(rec.Count(CaptureEvent::Kind::EndOfStream, "video"), c.video ? 1u : 0u);
  EXPECT_EQ(rec.Count(CaptureEvent::Kind::EndOfStream, "audio"), c.audio ? 1u : 0u);
  std::printf("[ samples  ] RenderFile %s: video %zu, audio %zu (reference %zu, %zu), played in %lu ms\n",
              name.c_str(), rec.Samples("video").size(), rec.Samples("audio").size(), ref.video.size(),
              ref.audio.size(), static_cast<unsigned long>(elapsed));
}

INSTANTIATE_TEST_SUITE_P(Kinds, WinOpenByNameRenderFile,
                         ::testing::Values(PlayCase{"video", true, false}, PlayCase{"audio", false, true},
                                           PlayCase{"multimedia", true, true}),
                         [](const auto& info) { return std::string(info.param.kind); });

// A file whose first bytes match no pattern of ours, though it starts like a
// codec tag: the graph opens it with its own File Source (Async.) and can
// render nothing, and no filter of ours is created for it.
TEST(WinOpenByName, RenderFileOnAnotherFilePicksNothingOfOurs) {
  TestRenderers renderers;
  ASSERT_TRUE(renderers.Ready());
  const std::string path = DataDir() + "\\not-a-recording.bin";
  {
    std::string bytes = "4HZX";
    bytes.append(64 * 1024, 'x');
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
  }

  CComRef<IGraphBuilder> graph;
  ASSERT_EQ(NewGraph(graph.Out()), S_OK);
  const HRESULT hr = graph->RenderFile(Wide(path).c_str(), nullptr);
  EXPECT_TRUE(FAILED(hr)) << Hex(hr);
  const std::vector<CLSID> classes = GraphClasses(graph.get());
  for (const CLSID& clsid : classes)
    EXPECT_FALSE(clsid == CLSID_RecordingSource || clsid == CLSID_FileSplitter);
  std::printf("[ other    ] RenderFile answered %s and left %zu filters, %zu of them File Source (Async.)\n",
              Hex(hr).c_str(), classes.size(), CountOf(classes, CLSID_AsyncReader));
  EXPECT_EQ(renderers.Created(0) + renderers.Created(1), 0u);

  CComRef<IGraphBuilder> other;
  ASSERT_EQ(NewGraph(other.Out()), S_OK);
  CComRef<IBaseFilter> source;
  ASSERT_EQ(other->AddSourceFilter(Wide(path).c_str(), L"Source", source.Out()), S_OK);
  EXPECT_TRUE(ClassOf(source.get()) == CLSID_AsyncReader);
  source.Reset();
  other.Reset();
  graph.Reset();
  std::remove(path.c_str());
}

}  // namespace
}  // namespace wintest
