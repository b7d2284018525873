#include "group_positions.h"

#include <algorithm>
#include <new>

namespace {

// How many queued groups a video sample whose key does not match the next
// one is looked for in: past a group the splitter did not deliver.
constexpr size_t kVideoLookAhead = 64;
// The group header words a video sample copies into its prefix, after the
// block count.
constexpr size_t kKeyWords[4] = {kGroupTypeOffset, kGroupPassOffset, kGroupPassOffset + 4,
                                 kGroupPassOffset + 8};
// Where the prefix holds them.
constexpr size_t kPrefixKeyWords[4] = {kVideoPrefixTypeOffset, kVideoPrefixPassOffset,
                                       kVideoPrefixPassOffset + 4, kVideoPrefixPassOffset + 8};

}  // namespace

template <class T>
void CGroupPositions::CRing<T>::Push(const T& item) {
  if (m_nCount == m_items.size()) {
    std::vector<T> items(m_items.empty() ? 64 : m_items.size() * 2);
    for (size_t i = 0; i < m_nCount; ++i) items[i] = At(i);
    m_items.swap(items);
    m_nHead = 0;
  }
  m_items[(m_nHead + m_nCount) % m_items.size()] = item;
  ++m_nCount;
}

template <class T>
void CGroupPositions::CRing<T>::Drop(size_t n) {
  n = std::min(n, m_nCount);
  if (n == 0) return;
  m_nHead = (m_nHead + n) % m_items.size();
  m_nCount -= n;
}

CGroupPositions::CGroupPositions(uint16_t nStreamKind, bool bVideo, bool bAudio)
    : m_nStreamKind(nStreamKind), m_bVideo(bVideo), m_bAudio(bAudio) {
  Restart(0);
}

void CGroupPositions::Restart(LONGLONG llPos) {
  CGroupScanner::Options options;
  options.nStreamKind = m_nStreamKind;
  m_pScanner.reset(new (std::nothrow) CGroupScanner(options, this));
  m_llBase = llPos;
  m_llNext = llPos;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_video.Clear();
  m_audio.Clear();
  m_bVideoCurrent = false;
  m_nAudioTaken = 0;
}

void CGroupPositions::OnRead(LONGLONG llPos, const BYTE* p, LONG cb) {
  if (cb <= 0 || !p) return;
  if (llPos != m_llNext) Restart(llPos);
  if (!IsUsable()) return;
  m_pScanner->Feed(p, static_cast<size_t>(cb));
  m_llNext = llPos + cb;
}

void CGroupPositions::OnGroup(const ScanGroup& group) {
  if (!group.bDelivered) return;
  // The splitter sends the priming sample before the first group it
  // delivers, and again once the gate has rearmed it.
  const bool bPriming = m_nStreamKind == STREAM_MULTIMEDIA && (m_bPrimingArmed || group.bPrimes);
  m_bPrimingArmed = false;
  const int64_t llPos = m_llBase + static_cast<int64_t>(group.llPos);
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_bVideo && group.nVideoBlocks > 0) {
    VideoGroup v{llPos, {group.nVideoBlocks, 0, 0, 0, 0}};
    for (size_t i = 0; i < 4; ++i) v.key[1 + i] = ReadLE32(group.pHeader + kKeyWords[i]);
    m_video.Push(v);
  }
  const uint32_t nAudio = group.nAudioBlocks + (bPriming ? 1 : 0);
  if (m_bAudio && nAudio > 0) m_audio.Push({llPos, nAudio});
}

int64_t CGroupPositions::Video(const BYTE* p, long n) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!p || n < static_cast<long>(kVideoPrefixSize)) {
    ++m_nUnplaced;
    return -1;
  }
  uint32_t key[5] = {ReadLE32(p + kVideoPrefixBlocksOffset)};
  for (size_t i = 0; i < 4; ++i) key[1 + i] = ReadLE32(p + kPrefixKeyWords[i]);
  const uint32_t nSequence = ReadLE32(p + kVideoPrefixSequenceOffset);
  auto matches = [&key](const VideoGroup& g) { return std::equal(key, key + 5, g.key); };
  // The samples after a group's first carry the same group.
  if (m_bVideoCurrent && nSequence > 1 && matches(m_video.At(0))) return m_video.At(0).llPos;
  if (m_bVideoCurrent) {
    m_video.Drop(1);
    m_bVideoCurrent = false;
  }
  const size_t nLook = std::min(m_video.Count(), kVideoLookAhead);
  for (size_t i = 0; i < nLook; ++i) {
    if (matches(m_video.At(i))) {
      m_video.Drop(i);
      m_bVideoCurrent = true;
      return m_video.At(0).llPos;
    }
  }
  ++m_nUnplaced;
  return -1;
}

int64_t CGroupPositions::Audio() {
  std::lock_guard<std::mutex> lock(m_mutex);
  while (!m_audio.Empty() && m_nAudioTaken >= m_audio.At(0).nSamples) {
    m_audio.Drop(1);
    m_nAudioTaken = 0;
  }
  if (m_audio.Empty()) {
    ++m_nUnplaced;
    return -1;
  }
  ++m_nAudioTaken;
  return m_audio.At(0).llPos;
}

uint64_t CGroupPositions::Unplaced() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_nUnplaced;
}

size_t CGroupPositions::QueuedVideo() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_video.Count();
}

size_t CGroupPositions::QueuedAudio() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_audio.Count();
}
