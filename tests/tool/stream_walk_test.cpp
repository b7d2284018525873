// The tool's walk of a recording file (probe's counts, demux's damaged ranges
// after a run that did not read the file through), which opens the file
// anew: one that is gone or is no longer a file by then fails the walk with
// its name and the reason. What a walk finds, the tests of the binary check.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "recording/recording.h"
#include "stream_walk.h"

namespace {

std::string ScratchPath(const char* name) {
  return (std::filesystem::temp_directory_path() /
          ("velkaro-walk-test-" + std::to_string(::getpid()) + "-" + name))
      .string();
}

TEST(StreamWalk, AFileThatCannotBeWalkedFailsWithItsNameAndWhy) {
  const std::string missing = ScratchPath("missing.rec");
  const std::string dir = ScratchPath("dir.rec");
  std::filesystem::create_directory(dir);
  const struct {
    std::string path;
    bool bKindFromFile;  // the overload that reads the kind from the header
    std::string error;
  } cases[] = {
      {missing, false, missing + ": No such file or directory"},
      {missing, true, missing + ": No such file or directory"},
      {dir, false, dir + ": not a regular file"},
      {dir, true, dir + ": not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    StreamWalk walk;
    std::string error;
    const bool ok = c.bKindFromFile ? WalkRecordingFile(c.path, &walk, &error)
                                    : WalkRecordingFile(c.path, recording::kStreamMultimedia, &walk, &error);
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, c.error);
  }
  std::filesystem::remove(dir);
}

}  // namespace
