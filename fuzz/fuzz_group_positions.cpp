// The tool's index positions (tools/velkaro-split/group_positions): the bytes
// of a recording's stream reach CGroupPositions as the source reads them for
// the splitter, in pieces the input cuts, with seeks that make the reads jump
// elsewhere in the stream (back to where they were, too); the sinks take the
// samples the splitter delivers for the groups read, lagging behind the reads
// by as much as the input says, and each pin at its own pace.
//
// The samples the splitter delivers come from a scanner of its own, fed the
// same pieces, and what sample assembly makes of each group it passes on: a
// priming sample while armed (audio and video streams; a seek does not rearm
// it, the gate does), an audio sample per audio block, and per video block a
// video sample whose 32-byte prefix holds the block count, its number, and
// the group header's words. A seek flushes the samples not yet taken; the
// reads after it start a new walk from where they are.
//
// Checked: every sample taken is placed at the stream offset of the group it
// came from; only the samples that carry nothing to place them by (shorter
// than a video prefix) or whose group no read showed are unplaced, and
// Unplaced() counts exactly those; the groups held for the pins never exceed
// those whose samples are still to come, plus the one being taken; and the
// scan in the pieces read names the same groups as a scan of each stretch
// read in one piece.
//
// Input layout:
//   byte 0      bit 0: no video sink; bit 1: no audio sink
//   byte 1      the number of operations
//   4 bytes     per operation: the kind (byte % 6), then 24 bits of argument
//                 0 read the next 1 + argument bytes (up to the stream's end)
//                 1 seek: the next read starts at argument % (stream length + 1)
//                 2 the video sink takes argument % 65536 samples (0: all there are)
//                 3 the audio sink takes as many
//                 4 the video sink is handed a sample of argument % 32 bytes
//                   (with bit 23 set, no bytes at all)
//                 5 a sink is handed a sample of a group that no read showed,
//                   as when a walk could not be made for lack of memory: the
//                   video sink (bit 0 clear; the prefix's words from the
//                   argument) or the audio sink; only while no group is
//                   held for that pin
//   the rest    the recording file: the 40-byte stream header, whose kind
//               the tool passes on, then the stream. After the operations
//               the stream is read on to its end in reads of 102400 bytes and
//               the sinks take every sample left.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "demux/group_scanner.h"
#include "fuzz_support.h"
#include "group_positions.h"

namespace {

constexpr size_t kHeader = kStreamHeaderSize;
constexpr size_t kMaxRestarts = 8;  // each costs three scanner histories

// The groups a scanner passes on, as the index would name them.
struct GroupSeen {
  uint64_t llPos;
  size_t nLength;
  uint32_t nAudio, nVideo;
  bool bPrimes;
};

struct Recorder : IScanObserver {
  std::vector<GroupSeen> groups;
  void OnGroup(const ScanGroup& g) override {
    if (g.bDelivered) groups.push_back({g.llPos, g.nLength, g.nAudioBlocks, g.nVideoBlocks, g.bPrimes});
  }
};

// What the splitter delivers, and what the sinks have not taken yet.
class CSplitterModel : public IScanObserver {
 public:
  CSplitterModel(const uint8_t* pStream, uint16_t nKind, bool bVideo, bool bAudio)
      : m_pStream(pStream), m_nKind(nKind), m_bVideo(bVideo), m_bAudio(bAudio) {
    Restart(0);
  }

  // A read of [llPos, llPos + n): a flush and a new walk where it does not
  // follow on from the last one.
  void Read(CGroupPositions& positions, uint64_t llPos, size_t n) {
    if (n == 0) return;
    if (llPos != m_llNext) {
      CheckStretch();
      Restart(llPos);
    }
    positions.OnRead(static_cast<LONGLONG>(llPos), m_pStream + llPos, static_cast<LONG>(n));
    m_pScanner->Feed(m_pStream + llPos, n);
    m_llNext = llPos + n;
    CheckQueues(positions);
  }

  // The video sink takes up to n samples (all of them for 0).
  void TakeVideo(CGroupPositions& positions, size_t n) {
    for (size_t i = 0; (n == 0 || i < n) && !m_video.empty(); ++i) {
      VideoGroup& g = m_video.front();
      WriteLE32(g.pSample->data() + 4, g.nNext);
      const int64_t pos = positions.Video(g.pSample->data(), static_cast<long>(g.pSample->size()));
      if (pos != g.llPos) {
        std::fprintf(stderr, "video sample %u of the group at %llu placed at %lld\n", g.nNext,
                     static_cast<unsigned long long>(g.llPos), static_cast<long long>(pos));
      }
      FUZZ_CHECK(pos == g.llPos);
      if (++g.nNext > g.nBlocks) m_video.pop_front();
    }
    CheckQueues(positions);
  }

  void TakeAudio(CGroupPositions& positions, size_t n) {
    for (size_t i = 0; (n == 0 || i < n) && !m_audio.empty(); ++i) {
      AudioGroup& g = m_audio.front();
      const int64_t pos = positions.Audio();
      if (pos != g.llPos) {
        std::fprintf(stderr, "audio sample of the group at %llu (%u left) placed at %lld\n",
                     static_cast<unsigned long long>(g.llPos), g.nLeft, static_cast<long long>(pos));
      }
      FUZZ_CHECK(pos == g.llPos);
      if (--g.nLeft == 0) m_audio.pop_front();
    }
    CheckQueues(positions);
  }

  // Every group whose samples are still to come is held, and no more than
  // one besides: the one the last sample came from, until the next shows
  // that it is done.
  void CheckQueues(const CGroupPositions& positions) const {
    const size_t nVideo = positions.QueuedVideo(), nAudio = positions.QueuedAudio();
    FUZZ_CHECK(nVideo >= m_video.size() && nVideo <= m_video.size() + 1);
    FUZZ_CHECK(nAudio >= m_audio.size() && nAudio <= m_audio.size() + 1);
  }

  uint64_t Next() const { return m_llNext; }
  size_t Restarts() const { return m_nRestarts; }

  // The stretch read since the last restart, scanned in one piece, passes
  // on the groups the scan in the pieces read did.
  void CheckStretch() const {
    Recorder whole;
    CGroupScanner::Options options;
    options.nStreamKind = m_nKind;
    CGroupScanner scanner(options, &whole);
    FUZZ_CHECK(scanner.IsUsable());
    scanner.Feed(m_pStream + m_llBase, static_cast<size_t>(m_llNext - m_llBase));
    FUZZ_CHECK(whole.groups.size() == m_seen.size());
    for (size_t i = 0; i < m_seen.size(); ++i) {
      const GroupSeen &a = whole.groups[i], &b = m_seen[i];
      FUZZ_CHECK(a.llPos == b.llPos && a.nLength == b.nLength && a.nAudio == b.nAudio &&
                 a.nVideo == b.nVideo && a.bPrimes == b.bPrimes);
    }
  }

 private:
  struct VideoGroup {
    int64_t llPos;
    uint32_t nBlocks;
    uint32_t nNext;                                 // the number of the next sample
    std::shared_ptr<std::vector<uint8_t>> pSample;  // the prefix, then the group's blocks
  };
  struct AudioGroup {
    int64_t llPos;
    uint32_t nLeft;
  };

  void Restart(uint64_t llPos) {
    ++m_nRestarts;
    // The flush: samples not taken never reach the sinks.
    m_video.clear();
    m_audio.clear();
    m_seen.clear();
    CGroupScanner::Options options;
    options.nStreamKind = m_nKind;
    m_pScanner = std::make_unique<CGroupScanner>(options, this);
    FUZZ_CHECK(m_pScanner->IsUsable());
    m_llBase = m_llNext = llPos;
  }

  void OnGroup(const ScanGroup& g) override {
    if (!g.bDelivered) return;
    m_seen.push_back({g.llPos, g.nLength, g.nAudioBlocks, g.nVideoBlocks, g.bPrimes});
    const int64_t llPos = static_cast<int64_t>(m_llBase + g.llPos);
    // The splitter sends the priming sample before the first group it
    // passes on, and again once the gate rearms it; a flush leaves it as it
    // is, and it goes whether or not audio is taken.
    const bool bPriming = m_nKind == STREAM_MULTIMEDIA && (m_bArmed || g.bPrimes);
    m_bArmed = false;
    const uint32_t nAudio = g.nAudioBlocks + (bPriming ? 1 : 0);
    if (m_bAudio && nAudio > 0) m_audio.push_back({llPos, nAudio});
    if (m_bVideo && g.nVideoBlocks > 0) {
      // Sample assembly's prefix: the block count, the sample's number, the
      // header's type word and its words at 32, 36 and 40, the frame rate.
      auto pSample = std::make_shared<std::vector<uint8_t>>(32 + g.nLength - kGroupHeaderSize);
      uint8_t* p = pSample->data();
      WriteLE32(p, g.nVideoBlocks);
      std::memcpy(p + 8, g.pHeader + 24, 4);
      std::memcpy(p + 12, g.pHeader + 32, 12);
      WriteLE32(p + 24, 25);
      WriteLE32(p + 28, 1);
      g.bytes.Copy(p + 32, kGroupHeaderSize, g.nLength - kGroupHeaderSize);
      m_video.push_back({llPos, g.nVideoBlocks, 1, std::move(pSample)});
    }
  }

  const uint8_t* const m_pStream;
  const uint16_t m_nKind;
  const bool m_bVideo, m_bAudio;
  std::unique_ptr<CGroupScanner> m_pScanner;
  uint64_t m_llBase = 0, m_llNext = 0;
  bool m_bArmed = true;
  size_t m_nRestarts = 0;
  std::vector<GroupSeen> m_seen;  // since the last restart
  std::deque<VideoGroup> m_video;
  std::deque<AudioGroup> m_audio;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ControlBytes in(data, size);
  const uint8_t flags = in.U8();
  const size_t nOps = in.U8();
  std::vector<uint32_t> ops(nOps);
  for (uint32_t& op : ops) op = in.U32();
  if (in.RestSize() < kHeader) return 0;
  // Exact-size copies, so that a read past the stream is a report.
  const std::vector<uint8_t> stream(in.Rest() + kHeader, in.Rest() + in.RestSize());
  const uint16_t nKind = ReadLE16(in.Rest() + kStreamHeaderKindOffset);
  const bool bVideo = !(flags & 1), bAudio = !(flags & 2);
  const size_t nStream = stream.size();

  CGroupPositions positions(nKind, bVideo, bAudio);
  FUZZ_CHECK(positions.IsUsable());
  CSplitterModel model(stream.data(), nKind, bVideo, bAudio);
  uint64_t llPos = 0;     // where the next read starts
  uint64_t nUnknown = 0;  // samples handed to the sinks that no read placed
  for (const uint32_t op : ops) {
    const uint32_t arg = op >> 8;
    switch ((op & 0xFF) % 6) {
      case 0: {
        const size_t n = std::min<uint64_t>(uint64_t{arg} + 1, nStream - llPos);
        if (n > 0 && (llPos == model.Next() || model.Restarts() < kMaxRestarts)) {
          model.Read(positions, llPos, n);
          llPos += n;
        }
        break;
      }
      case 1:
        llPos = arg % (nStream + 1);
        break;
      case 2:
        model.TakeVideo(positions, arg & 0xFFFF);
        break;
      case 3:
        model.TakeAudio(positions, arg & 0xFFFF);
        break;
      case 4: {
        // Nothing in it says which group it came from.
        const std::vector<uint8_t> bytes(arg % 32, 0);
        const bool bNone = arg & 0x800000;
        FUZZ_CHECK(positions.Video(bNone ? nullptr : bytes.data(),
                                   bNone ? 0 : static_cast<long>(bytes.size())) == -1);
        ++nUnknown;
        model.CheckQueues(positions);
        break;
      }
      case 5: {
        const bool bAudioSample = arg & 1;
        if (bAudioSample ? positions.QueuedAudio() != 0 : positions.QueuedVideo() != 0) break;
        if (bAudioSample) {
          FUZZ_CHECK(positions.Audio() == -1);
        } else {
          uint8_t prefix[32] = {};
          WriteLE32(prefix, 1 + ((arg >> 1) & 0xFF));
          WriteLE32(prefix + 4, 1 + ((arg >> 9) & 3));
          for (size_t i = 0; i < 4; ++i) WriteLE32(prefix + 8 + 4 * i, (arg >> 11) * (i + 1));
          FUZZ_CHECK(positions.Video(prefix, sizeof(prefix)) == -1);
        }
        ++nUnknown;
        model.CheckQueues(positions);
        break;
      }
    }
  }
  // On to the end of the stream in the pull reader's reads, from where the
  // reading stands, and every sample taken.
  if (llPos != model.Next() && model.Restarts() >= kMaxRestarts) llPos = model.Next();
  while (llPos < nStream) {
    const size_t n = std::min<uint64_t>(kReadRequestSize, nStream - llPos);
    model.Read(positions, llPos, n);
    llPos += n;
  }
  model.TakeVideo(positions, 0);
  model.TakeAudio(positions, 0);
  model.CheckStretch();
  FUZZ_CHECK(positions.Unplaced() == nUnknown);
  FUZZ_CHECK(positions.QueuedVideo() <= 1 && positions.QueuedAudio() <= 1);
  return 0;
}
