#include "stream_walk.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "demux/group_parser.h"
#include "demux/start_code.h"
#include "recording/recording.h"

namespace {

// A group the splitter can reassemble lies within its 512000-byte buffer, so
// a build never needs to look further than that past a start code.
constexpr uint64_t kGroupLimit = recording::kMaxGroupSize;
constexpr uint64_t kSearchStep = 1 << 20;
// How far behind the walk mapped pages are dropped.
constexpr uint64_t kDropStep = 256 << 10;

class Gaps {
 public:
  Gaps(uint64_t base, StreamWalk* walk) : base_(base), walk_(walk) {}
  void Open(uint64_t at, const char* reason) {
    if (!open_) {
      open_ = true;
      begin_ = at;
      reason_ = reason;
    }
  }
  void Close(uint64_t at) {
    if (open_ && at > begin_) walk_->damaged.push_back({base_ + begin_, base_ + at, reason_});
    open_ = false;
  }

 private:
  uint64_t base_;
  StreamWalk* walk_;
  bool open_ = false;
  uint64_t begin_ = 0;
  const char* reason_ = "";
};

}  // namespace

void WalkStream(const uint8_t* data, uint64_t size, uint64_t base, StreamWalk* walk,
                const std::atomic<bool>* stop, void (*done_with)(const uint8_t*, uint64_t)) {
  Gaps gaps(base, walk);
  const char* next_reason = "bytes outside any group";
  uint64_t pos = 0;
  uint64_t dropped = 0;
  while (pos < size) {
    if (stop && stop->load(std::memory_order_relaxed)) break;
    if (done_with && pos > dropped + kDropStep + kGroupLimit) {
      done_with(data + dropped, kDropStep);
      dropped += kDropStep;
    }
    const uint64_t avail = size - pos;
    const int32_t m = int32_t(avail < kSearchStep ? avail : kSearchStep);
    const uint8_t* p = data + pos;
    if (!FindStartCodeIn(p, m)) {
      gaps.Open(pos, next_reason);
      if (uint64_t(m) == avail || m <= 8) break;  // nothing more to find
      // The last positions tried lacked their following word; try them again.
      pos += uint64_t(m) - 8;
      continue;
    }
    const uint64_t at = uint64_t(p - data);
    if (at > pos) gaps.Open(pos, next_reason);
    next_reason = "bytes outside any group";

    const uint64_t limit = avail - (at - pos) < kGroupLimit ? size : at + kGroupLimit;
    GroupParser group;
    const int32_t r = group.BuildGroup(p, data + limit);
    if (r == BR_OK) {
      gaps.Close(at);
      const uint64_t end = uint64_t(group.GetEnd() - data);
      const uint32_t audio = uint32_t(group.CountAudioBlocks());
      const uint32_t video = uint32_t(group.CountVideoBlocks());
      if (walk->groups == 0) walk->first_frame_rate_code = group.GetField(kGroupFrameRateOffset);
      ++walk->groups;
      walk->audio_blocks += audio;
      walk->video_blocks += video;
      if (end - at > walk->largest_group) walk->largest_group = end - at;
      // A group cut short by a block of an unknown kind: what follows it up
      // to the next start code is skipped.
      if (group.GetField(kGroupBlockCountOffset) - kBlockCountBase != audio + video) {
        next_reason = "block of an unknown kind";
      }
      pos = end;
    } else if (limit == size) {
      gaps.Open(at, "group cut off by the end of the file");
      pos = size;
    } else {
      // Longer than the splitter's buffer (or a block count that runs on):
      // dropped; the search goes on after its start code.
      gaps.Open(at, "group longer than 512000 bytes");
      pos = at + 4;
    }
  }
  gaps.Close(size);
}

bool WalkRecordingFile(const std::string& path, StreamWalk* walk, std::string* error,
                       const std::atomic<bool>* stop) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = path + ": not a regular file";
    ::close(fd);
    return false;
  }
  const uint64_t size = uint64_t(st.st_size);
  if (size <= recording::kStreamHeaderSize) {
    ::close(fd);
    return true;
  }
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(map);
  // Read ahead: on a file not yet cached the walk reads in large sequential
  // steps rather than a page at a time.
  ::madvise(map, size, MADV_SEQUENTIAL);
  // Pages behind the walk leave the mapping (they stay in the page cache).
  auto drop = [](const uint8_t* p, uint64_t n) {
    const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
    // Everything before p is behind the walk too: round down at both ends.
    const uintptr_t begin = uintptr_t(p) & ~(page - 1);
    const uintptr_t end = (uintptr_t(p) + n) & ~(page - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
  };
  WalkStream(bytes + recording::kStreamHeaderSize, size - recording::kStreamHeaderSize,
             recording::kStreamHeaderSize, walk, stop, drop);
  ::munmap(map, size);
  return true;
}
