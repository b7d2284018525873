/*
 * Builds the front half of a test graph and gives the tests small helpers for walking pins and
 * reporting HRESULTs. BuildSourceAndSplitter creates the graph first, then the source and
 * splitter, adds both to the graph and joins their first pins. It returns at the first failure,
 * leaving in the caller's struct whatever was made so far. ForEachOutput then visits the
 * splitter's remaining pins through NthPin, so a test can attach its own sinks.
 */
#include "win/win_graph.h"

#include <cstdio>

#include "ids/ids.h"

namespace wintest {

::testing::AssertionResult Failed(const std::string& what, HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(hr));
  return ::testing::AssertionFailure() << what << " failed: " << code;
}

HRESULT NthPin(IBaseFilter* filter, int n, IPin** ppPin) {
  CComRef<IEnumPins> pins;
  HRESULT hr = filter->EnumPins(pins.Out());
  if (FAILED(hr)) return hr;
  // With two pins, n = 2 skips both and Next returns S_FALSE; n = 3 already stops here, as Skip
  // cannot pass that many.
  if (n > 0 && pins->Skip(n) != S_OK) return S_FALSE;
  return pins->Next(1, ppPin, nullptr);
}

::testing::AssertionResult ForEachOutput(IBaseFilter* splitter,
                                         const std::function<::testing::AssertionResult(int, IPin*)>& fn) {
  // Pin 0 is the splitter's input, so outputs start at 1. A splitter with no outputs succeeds
  // without fn being called.
  for (int i = 1;; ++i) {
    CComRef<IPin> out;
    if (NthPin(splitter, i, out.Out()) != S_OK) return ::testing::AssertionSuccess();
    PIN_INFO info{};
    out->QueryPinInfo(&info);
    // QueryPinInfo hands back a counted reference to the owning filter, which would leak if not
    // released.
    if (info.pFilter) info.pFilter->Release();
    ::testing::AssertionResult done = fn(std::wstring(info.achName) == L"Audio Out" ? 1 : 0, out.get());
    if (!done) return done;
  }
}

::testing::AssertionResult BuildSourceAndSplitter(const std::string& kind, IBaseFilter* custom,
                                                  SplitterGraphBase* g) {
  HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                g->graph.OutVoid());
  if (FAILED(hr)) return Failed("CoCreateInstance(CLSID_FilterGraph)", hr);
  g->graph->QueryInterface(IID_IMediaControl, g->control.OutVoid());
  g->graph->QueryInterface(IID_IMediaEvent, g->events.OutVoid());
  g->graph->QueryInterface(IID_IMediaSeeking, g->seeking.OutVoid());
  // The three QueryInterface results are not looked at; a refused interface leaves its pointer
  // null and is caught here.
  if (!g->control || !g->events || !g->seeking)
    return ::testing::AssertionFailure() << "graph interfaces missing";

  if (custom) {
    // Out() takes a raw pointer without counting it, so this reference is the one g->source later
    // releases.
    custom->AddRef();
    *g->source.Out() = custom;
  } else {
    hr = CoCreateInstance(CLSID_RecordingSource, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                          g->source.OutVoid());
    if (FAILED(hr)) return Failed("CoCreateInstance(CLSID_RecordingSource)", hr);
    CComRef<IFileSourceFilter> load;
    hr = g->source->QueryInterface(IID_IFileSourceFilter, load.OutVoid());
    if (SUCCEEDED(hr)) hr = load->Load(Wide(Recording(kind)).c_str(), nullptr);
    if (FAILED(hr)) return Failed("Load " + Recording(kind), hr);
  }
  hr = CoCreateInstance(CLSID_FileSplitter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                        g->splitter.OutVoid());
  if (FAILED(hr)) return Failed("CoCreateInstance(CLSID_FileSplitter)", hr);
  if (FAILED(hr = g->graph->AddFilter(g->source.get(), L"Source"))) return Failed("AddFilter source", hr);
  if (FAILED(hr = g->graph->AddFilter(g->splitter.get(), L"Splitter")))
    return Failed("AddFilter splitter", hr);

  CComRef<IPin> sourceOut, splitterIn;
  if (FAILED(hr = NthPin(g->source.get(), 0, sourceOut.Out()))) return Failed("source pin", hr);
  if (FAILED(hr = NthPin(g->splitter.get(), 0, splitterIn.Out()))) return Failed("splitter pin", hr);
  // ConnectDirect inserts no filters between the pins, and both filters must already be in the
  // graph.
  if (FAILED(hr = g->graph->ConnectDirect(sourceOut.get(), splitterIn.get(), nullptr)))
    return Failed("ConnectDirect source -> Stream In", hr);
  return ::testing::AssertionSuccess();
}

}  // namespace wintest
