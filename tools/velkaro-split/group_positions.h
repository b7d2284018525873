// Where each delivered sample came from: the stream offset of its group, for
// the index's "pos". The format's one scanner (demux/group_scanner.h) is fed
// the bytes the recording source hands the splitter, as it reads them, so it
// finds the very groups the splitter passes on to sample assembly, in the
// same order. Each group the splitter delivers makes one video sample per
// video block and one audio sample per audio block, after a priming sample
// on an audio-and-video stream's first group and on any group that rearms
// it; the samples are matched to the groups by that count, and a video
// sample is checked against its group's header words besides.
//
// Memory stays flat: the scanner's history, and the groups read but whose
// samples have not reached the sinks yet, which the read-ahead and the
// splitter's bounded output queues bound.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "demux/group_scanner.h"
#include "platform/dshow.h"

class CGroupPositions final : public IScanObserver {
 public:
  // nStreamKind: the stream header's kind, for the first-group gate and the
  // priming sample. bVideo, bAudio: which output pins have a sink.
  CGroupPositions(uint16_t nStreamKind, bool bVideo, bool bAudio);
  CGroupPositions(const CGroupPositions&) = delete;
  CGroupPositions& operator=(const CGroupPositions&) = delete;

  bool IsUsable() const { return m_pScanner && m_pScanner->IsUsable(); }
  // The stream bytes at llPos, in the order the source reads them for the
  // splitter. Bytes that do not follow on from the previous ones start the
  // walk again from there, as the splitter does after a flush.
  void OnRead(LONGLONG llPos, const BYTE* p, LONG cb);
  // The group of the next video sample (p, n: its bytes) or audio sample;
  // -1 when none is known for it, which Unplaced() counts.
  int64_t Video(const BYTE* p, long n);
  int64_t Audio();
  uint64_t Unplaced() const;
  // The groups held for samples still to come, per pin: what the memory
  // of the matching grows with.
  size_t QueuedVideo() const;
  size_t QueuedAudio() const;

 private:
  struct VideoGroup {
    int64_t llPos;
    uint32_t key[5];  // block count and the header words a video sample copies
  };
  struct AudioGroup {
    int64_t llPos;
    uint32_t nSamples;  // its audio blocks, and the priming sample before them
  };
  // A queue that grows by doubling and never shrinks: no allocation once it
  // has reached the depth the stream needs.
  template <class T>
  class CRing {
   public:
    bool Empty() const { return m_nCount == 0; }
    size_t Count() const { return m_nCount; }
    T& At(size_t i) { return m_items[(m_nHead + i) % m_items.size()]; }
    void Push(const T& item);
    void Drop(size_t n);
    void Clear() { m_nHead = m_nCount = 0; }

   private:
    std::vector<T> m_items;
    size_t m_nHead = 0;
    size_t m_nCount = 0;
  };

  void OnGroup(const ScanGroup& group) override;
  void Restart(LONGLONG llPos);

  const uint16_t m_nStreamKind;
  const bool m_bVideo, m_bAudio;
  // Touched by the reading thread only.
  std::unique_ptr<CGroupScanner> m_pScanner;
  LONGLONG m_llBase = 0;   // the stream position the scanner's 0 stands for
  LONGLONG m_llNext = -1;  // where the next read must start to follow on
  bool m_bPrimingArmed = true;

  // Shared with the sinks' threads.
  mutable std::mutex m_mutex;
  CRing<VideoGroup> m_video;
  CRing<AudioGroup> m_audio;
  bool m_bVideoCurrent = false;  // the front video group serves the samples after its first
  uint32_t m_nAudioTaken = 0;    // of the front audio group
  uint64_t m_nUnplaced = 0;
};
