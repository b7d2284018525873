// Walks a recording file's group stream with the splitter's own group view and
// start code search, to count its groups and blocks and to find the byte
// ranges that resynchronisation skips. The file is mapped and only the pages
// holding headers (and the bytes of damaged ranges) are touched; the pages
// behind the walk are dropped from the mapping as it goes, so memory stays
// small for recordings of any size.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct DamagedRange {
  uint64_t begin = 0;  // file offsets, end exclusive
  uint64_t end = 0;
  std::string reason;
};

struct StreamWalk {
  uint64_t groups = 0;
  uint64_t audio_blocks = 0;
  uint64_t video_blocks = 0;
  uint64_t largest_group = 0;
  uint32_t first_frame_rate_code = 0;  // of the first whole group; 0 without one
  std::vector<DamagedRange> damaged;
};

// Walks the bytes after the 40-byte header of the file at path. False with
// *error set when the file cannot be mapped. `stop` ends the walk early.
bool WalkRecordingFile(const std::string& path, StreamWalk* walk, std::string* error,
                       const std::atomic<bool>* stop = nullptr);

// The same over bytes in memory; offsets are reported as base + position.
void WalkStream(const uint8_t* data, uint64_t size, uint64_t base, StreamWalk* walk,
                const std::atomic<bool>* stop = nullptr,
                void (*done_with)(const uint8_t*, uint64_t) = nullptr);
