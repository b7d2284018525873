// Where each delivered sample came from: the stream offset of its group, for
// the index's "pos". The recording is mapped and walked with the splitter's
// own group view and start code search, each pin from where its previous
// sample was found, over the bytes the source has read so far. A group
// counts only when it holds what the sample carries (a video sample's group
// header words and blocks, an audio sample's block), so what the splitter
// skipped as damage is skipped here as well. Only headers are read, and the
// pages behind both pins are dropped from the mapping as the walk goes on,
// so memory stays small for recordings of any size.
#pragma once

#include <cstdint>
#include <string>

#include "platform/dshow.h"

class CGroupLocator {
 public:
  CGroupLocator() = default;
  ~CGroupLocator();
  CGroupLocator(const CGroupLocator&) = delete;
  CGroupLocator& operator=(const CGroupLocator&) = delete;

  // Maps the recording file (the group stream starts after its 40 bytes).
  bool Open(const std::string& path, std::string* error);
  // Where the reading starts, as a stream offset; the walk starts there.
  // bVideo and bAudio: which pins deliver, so that pages are dropped behind
  // those only.
  void Start(uint64_t llStart, bool bVideo, bool bAudio);
  // The group of a video sample or an audio sample, given the stream bytes
  // read so far (from the start); -1 when no group holds it. A priming
  // sample belongs to the group delivered after it.
  int64_t Video(const BYTE* p, long n, uint64_t llRead);
  int64_t Audio(const BYTE* p, long n, bool bPriming, uint64_t llRead);

 private:
  template <class Match>
  int64_t Find(uint64_t llFrom, uint64_t llLimit, Match match, uint64_t* pllEnd);
  void DropBehind();

  const uint8_t* m_pMap = nullptr;
  uint64_t m_nMapSize = 0;
  const uint8_t* m_pStream = nullptr;  // m_pMap + 40
  uint64_t m_nStream = 0;
  uint64_t m_llStart = 0;
  bool m_bVideo = false, m_bAudio = false;

  // Video: the last group found and where the walk goes on.
  int64_t m_llVideoGroup = -1;
  uint64_t m_llVideoNext = 0;
  uint32_t m_videoKey[5] = {};  // block count and the four copied header words
  // Audio: the group of the last block found, how many of its audio blocks
  // were matched so far, and where the walk goes on after it.
  int64_t m_llAudioGroup = -1;
  int32_t m_nAudioTaken = 0;
  uint64_t m_llAudioNext = 0;

  uint64_t m_llDropped = 0;  // stream offset below which the pages were dropped
};
