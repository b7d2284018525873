#include "group_locator.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "demux/group_parser.h"
#include "demux/start_code.h"

namespace {

constexpr uint64_t kHeaderSize = 40;
// The mapping's pages behind the walk are dropped in steps of this size.
constexpr uint64_t kDropStep = 1 << 20;

uint32_t Word(const BYTE* p) { return ReadLE32(p); }

}  // namespace

CGroupLocator::~CGroupLocator() {
  if (m_pMap) ::munmap(const_cast<uint8_t*>(m_pMap), m_nMapSize);
}

bool CGroupLocator::Open(const std::string& path, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    *error = path + ": cannot be read: " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  if (uint64_t(st.st_size) <= kHeaderSize) {
    ::close(fd);
    return true;  // no group stream: nothing to find
  }
  void* p = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  const int err = errno;
  ::close(fd);
  if (p == MAP_FAILED) {
    *error = path + ": cannot be mapped: " + std::strerror(err);
    return false;
  }
  m_pMap = static_cast<const uint8_t*>(p);
  m_nMapSize = uint64_t(st.st_size);
  m_pStream = m_pMap + kHeaderSize;
  m_nStream = m_nMapSize - kHeaderSize;
  return true;
}

void CGroupLocator::Start(uint64_t llStart, bool bVideo, bool bAudio) {
  m_llStart = std::min(llStart, m_nStream);
  m_llVideoNext = m_llAudioNext = m_llStart;
  m_llVideoGroup = m_llAudioGroup = -1;
  m_nAudioTaken = 0;
  m_bVideo = bVideo;
  m_bAudio = bAudio;
  m_llDropped = 0;
}

// The first whole group from llFrom that `match` takes, within the first
// llLimit stream bytes: its offset, with its end in *pllEnd; -1 when none.
// After a whole group that is not the one, the walk goes on at its end, as
// the splitter's reading does; elsewhere it searches for the next start code.
template <class Match>
int64_t CGroupLocator::Find(uint64_t llFrom, uint64_t llLimit, Match match, uint64_t* pllEnd) {
  if (!m_pStream) return -1;
  llLimit = std::min(llLimit, m_nStream);
  if (llFrom >= llLimit) return -1;
  const uint8_t* const end = m_pStream + llLimit;
  const uint8_t* p = m_pStream + llFrom;
  while (size_t(end - p) >= kGroupHeaderSize) {
    if (MatchStartCode(p, size_t(end - p)) == StartCodeMatch::kYes) {
      GroupParser g;
      if (g.BuildGroup(p, end) == BR_OK) {
        if (match(g)) {
          *pllEnd = uint64_t(g.GetEnd() - m_pStream);
          return p - m_pStream;
        }
        p = g.GetEnd();
        continue;
      }
    }
    // No whole group here: the next start code, in steps the search takes.
    const uint8_t* q = p + 1;
    bool found = false;
    while (!found && end - q > 4) {
      const int32_t m = int32_t(std::min<ptrdiff_t>(end - q, INT32_MAX / 2));
      found = FindStartCodeIn(q, m);
    }
    if (!found) break;
    p = q;
  }
  return -1;
}

void CGroupLocator::DropBehind() {
  uint64_t low = UINT64_MAX;
  if (m_bVideo) low = std::min(low, m_llVideoGroup >= 0 ? uint64_t(m_llVideoGroup) : m_llVideoNext);
  if (m_bAudio) low = std::min(low, m_llAudioGroup >= 0 ? uint64_t(m_llAudioGroup) : m_llAudioNext);
  if (low == UINT64_MAX || !m_pMap) return;
  const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
  const uint64_t upto = (low + kHeaderSize) / page * page;  // file offset
  if (upto < m_llDropped + kDropStep) return;
  ::madvise(const_cast<uint8_t*>(m_pMap) + m_llDropped, size_t(upto - m_llDropped), MADV_DONTNEED);
  m_llDropped = upto;
}

int64_t CGroupLocator::Video(const BYTE* p, long n, uint64_t llReadEnd) {
  if (!p || n < 32) return -1;
  const uint32_t key[5] = {Word(p), Word(p + 8), Word(p + 12), Word(p + 16), Word(p + 20)};
  // The samples after a group's first carry the same group.
  if (Word(p + 4) > 1 && m_llVideoGroup >= 0 && std::equal(key, key + 5, m_videoKey)) return m_llVideoGroup;
  if (n < 32 + long(kBlockHeaderSize)) return -1;
  const uint16_t kind = ReadLE16(p + 32);
  const uint32_t length = Word(p + 48);
  uint64_t llEnd = 0;
  const int64_t pos = Find(
      m_llVideoNext, llReadEnd,
      [&](const GroupParser& g) {
        if (uint32_t(g.CountVideoBlocks()) != key[0] || g.GetField(24) != key[1] ||
            g.GetField(32) != key[2] || g.GetField(36) != key[3] || g.GetField(40) != key[4]) {
          return false;
        }
        const BlockParser b = g.GetVideoBlock(0);
        return b.GetKind() == kind && b.GetPayloadLength() == length;
      },
      &llEnd);
  if (pos < 0) return -1;
  m_llVideoGroup = pos;
  m_llVideoNext = llEnd;
  std::copy(key, key + 5, m_videoKey);
  DropBehind();
  return pos;
}

int64_t CGroupLocator::Audio(const BYTE* p, long n, bool bPriming, uint64_t llReadEnd) {
  uint64_t llEnd = 0;
  if (bPriming) {
    // Sent just before the group that follows, whatever it holds.
    return Find(
        m_llAudioNext, llReadEnd, [](const GroupParser&) { return true; }, &llEnd);
  }
  if (!p || n < 16) return -1;
  const uint32_t kind = Word(p);
  const uint32_t length = uint32_t(n - 16);
  auto same = [&](const BlockParser& b) {
    return b.GetKind() == kind && b.GetPayloadLength() == length &&
           std::memcmp(b.GetPayload(), p + 16, std::min<size_t>(length, 16)) == 0;
  };
  // The next audio block of the group at hand first.
  if (m_llAudioGroup >= 0) {
    GroupParser g;
    if (g.BuildGroup(m_pStream + m_llAudioGroup, m_pStream + m_llAudioNext) == BR_OK &&
        m_nAudioTaken < g.CountAudioBlocks() && same(g.GetAudioBlock(m_nAudioTaken))) {
      ++m_nAudioTaken;
      return m_llAudioGroup;
    }
  }
  const int64_t pos = Find(
      m_llAudioNext, llReadEnd,
      [&](const GroupParser& g) { return g.CountAudioBlocks() > 0 && same(g.GetAudioBlock(0)); }, &llEnd);
  if (pos < 0) return -1;
  m_llAudioGroup = pos;
  m_nAudioTaken = 1;
  m_llAudioNext = llEnd;
  DropBehind();
  return pos;
}
