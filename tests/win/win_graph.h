// The start of every Windows test graph: Wine's Filter Graph Manager with the
// recording source (or a filter in its place) and the splitter, the source's
// pin connected to "Stream In" with ConnectDirect.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "win/win_env.h"

namespace wintest {

struct SplitterGraphBase {
  CComRef<IGraphBuilder> graph;
  CComRef<IMediaControl> control;
  CComRef<IMediaEvent> events;
  CComRef<IMediaSeeking> seeking;
  CComRef<IBaseFilter> source, splitter;
};

// Fills `g`: the graph, our source loaded with the recording `kind` (or
// `custom`, referenced, in its place) and the splitter, connected.
::testing::AssertionResult BuildSourceAndSplitter(const std::string& kind, IBaseFilter* custom,
                                                  SplitterGraphBase* g);

// Calls fn(slot, pin) for each output pin of the splitter, slot 0 for
// "Video Out" and 1 for "Audio Out"; stops at the first failure, which it
// returns.
::testing::AssertionResult ForEachOutput(IBaseFilter* splitter,
                                         const std::function<::testing::AssertionResult(int, IPin*)>& fn);

// The filter's pin at index n (S_FALSE past the last one).
HRESULT NthPin(IBaseFilter* filter, int n, IPin** ppPin);

// A failure naming what failed and its HRESULT.
::testing::AssertionResult Failed(const std::string& what, HRESULT hr);

}  // namespace wintest
