// The tool's walk of a recording file (probe's counts, demux's damaged ranges
// after a run that did not read the file through), which opens the file
// anew: one that is gone or is no longer a file by then fails the walk with
// its name and the reason, and one cut short since it was opened ends in
// damage. What a walk of a whole file finds, the tests of the binary check.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

// A read that fails part way stops the walk with the offset and the reason,
// rather than a walk of what came before it. /proc/self/mem is a regular file
// whose reads fail wherever the process maps nothing, its first page included;
// probe passes the size the file had when it was opened, as here.
TEST(StreamWalk, AReadThatFailsStopsTheWalkWithWhereAndWhy) {
  const std::string mem = "/proc/self/mem";
  if (!std::filesystem::is_regular_file(mem)) GTEST_SKIP() << "no " << mem << " here";
  StreamWalk walk;
  std::string error;
  EXPECT_FALSE(WalkRecordingFile(mem, recording::kStreamMultimedia, &walk, &error, nullptr, 1 << 20));
  EXPECT_EQ(error, mem + ": read failed at offset 40: " + std::strerror(EIO));
}

// Probe walks the file it opened with the size it had then: a file that
// has since been cut short ends in damage up to that size, said as such.
TEST(StreamWalk, AFileCutShortSinceItWasOpenedEndsInDamage) {
  recording::GenerateOptions options;
  options.groups = 4;
  options.width = options.height = 32;
  const std::vector<uint8_t> file = recording::GenerateRecording(options);
  const std::string path = ScratchPath("cut.rec");
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), long(file.size()));
  StreamWalk walk;
  std::string error;
  ASSERT_TRUE(
      WalkRecordingFile(path, recording::kStreamMultimedia, &walk, &error, nullptr, file.size() + 300))
      << error;
  EXPECT_EQ(walk.size, file.size() + 300);
  EXPECT_EQ(walk.read, file.size());
  EXPECT_EQ(walk.groups, 4u);
  ASSERT_EQ(walk.damaged_count, 1u);
  ASSERT_EQ(walk.damaged.size(), 1u);
  EXPECT_EQ(walk.damaged[0].begin, file.size());
  EXPECT_EQ(walk.damaged[0].end, file.size() + 300);
  EXPECT_EQ(walk.damaged[0].reason, "file ended early: it shrank while it was read");
  std::filesystem::remove(path);
}

}  // namespace
