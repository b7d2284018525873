// The Linux host graph's output for a recording (velkaro-split demux -o), and
// the comparison of what a Wine graph delivered with it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/capture_sink.h"

namespace wintest {

struct ReferenceSample {
  long length = 0;
  bool hasTime = false;
  REFERENCE_TIME start = 0, stop = 0;
  bool sync = false, discontinuity = false, preroll = false;
  std::vector<BYTE> bytes;
};

struct Reference {
  std::vector<ReferenceSample> video, audio;
  const std::vector<ReferenceSample>& Of(const std::string& pin) const {
    return pin == "video" ? video : audio;
  }
};

// Loads DataDir()\ref\<name>; false with a message when it is missing or bad.
bool LoadReference(const std::string& name, Reference* ref, std::string* error);

// Every captured sample equals the reference sample at its place: bytes,
// times and flags. With `prefix`, the capture may stop early.
::testing::AssertionResult SamplesMatch(const std::vector<ReferenceSample>& expected,
                                        const std::vector<testsupport::CapturedSample>& actual,
                                        bool prefix = false);

}  // namespace wintest
