// What a splitter delivers for a short probe stream: two groups of audio and
// video, which the first-group gate of every stream kind passes, the first
// cut across two chunks. The targets that keep one splitter across inputs
// take it back to the start of a stream after each input (Stop and a flush)
// and probe it: it must deliver exactly what it delivered when freshly
// connected, or the input before left state behind that the next one would
// see.
#pragma once

#include <cstring>
#include <vector>

#include "filter/splitter.h"
#include "recording/recording.h"
#include "storm_rig.h"

struct RestartProbe {
  std::vector<testsupport::CapturedSample> samples[2];  // video, audio

  // Feeds the probe to a stopped splitter whose output pins are active and
  // whose sinks accept everything, then takes it back to the start of a
  // stream again and clears the recorder.
  static RestartProbe Of(storm::SplitterGraph& g) {
    static const std::vector<uint8_t> stream = [] {
      recording::RecordingBuilder b;
      b.Group({.flags = 1, .type = kGroupKey, .fps = 25}).Audio(160).Video(300).Video(200, kBlockVideoDelta);
      b.Group({.flags = 1, .type = kGroupDelta, .fps = 25})
          .Audio(160)
          .Audio(160)
          .Video(100, kBlockVideoDelta);
      return b.Bytes();
    }();
    CFileSplitter* f = g.Splitter();
    g.Recorder()->Clear();
    const size_t nCut = 100;
    std::vector<BYTE> chunk(stream.begin(), stream.begin() + nCut);
    f->Demux().ProcessData(chunk.data(), static_cast<int32_t>(chunk.size()));
    chunk.assign(stream.begin() + nCut, stream.end());
    f->Demux().ProcessData(chunk.data(), static_cast<int32_t>(chunk.size()));
    RestartProbe probe;
    probe.samples[0] = g.Recorder()->Samples("video");
    probe.samples[1] = g.Recorder()->Samples("audio");
    f->Stop();
    f->BeginFlush();
    f->EndFlush();
    g.Recorder()->Clear();
    return probe;
  }

  bool operator==(const RestartProbe& o) const {
    for (int n = 0; n < 2; ++n) {
      if (samples[n].size() != o.samples[n].size()) return false;
      for (size_t i = 0; i < samples[n].size(); ++i) {
        const testsupport::CapturedSample& a = samples[n][i];
        const testsupport::CapturedSample& b = o.samples[n][i];
        if (a.bytes != b.bytes || a.start != b.start || a.stop != b.stop || a.hasStart != b.hasStart ||
            a.hasStop != b.hasStop || a.syncPoint != b.syncPoint || a.preroll != b.preroll ||
            a.discontinuity != b.discontinuity) {
          return false;
        }
      }
    }
    return true;
  }
};
