// The group walk over bytes in up to two pieces, and the resynchronisation
// rule: the one reading of the format's groups, which the group engine and
// sample assembly's block cursor share. Plain C++ with no platform dependency.
#include <algorithm>
#include <cstring>

#include "demux/group_parser.h"

void GroupBytes::Copy(uint8_t* pOut, size_t off, size_t n) const {
  if (off < nFirst) {
    const size_t nHere = std::min(n, nFirst - off);
    std::memcpy(pOut, pFirst + off, nHere);
    pOut += nHere;
    off += nHere;
    n -= nHere;
  }
  if (n) std::memcpy(pOut, pSecond + (off - nFirst), n);
}

int32_t WalkGroup(const GroupBytes& bytes, GroupWalk& walk) {
  const size_t avail = bytes.nSize;
  if (!walk.bHeaderSeen) {
    if (avail < kGroupHeaderSize) {
      walk.nNeed = kGroupHeaderSize;
      return BR_INCOMPLETE;
    }
    uint8_t header[kGroupHeaderSize];
    const uint8_t* h = bytes.At(0, kGroupHeaderSize, header);
    if (ReadLE32(h) != kGroupStartCode) return BR_FAIL;
    // A code below the base wraps to a count no data can hold: the walk then
    // ends only at the data end or at a block of an unknown kind.
    walk.nRemaining = ReadLE32(h + kGroupBlockCountOffset) - kBlockCountBase;
    walk.nCursor = kGroupHeaderSize;
    walk.bHeaderSeen = true;
  }
  // The data only ever grows between the steps of one walk.
  if (walk.nCursor > avail) {
    walk.nNeed = walk.nCursor;
    return BR_INCOMPLETE;
  }
  while (walk.nRemaining != 0) {
    const BlockAt block = ReadBlockAt(bytes, walk.nCursor);
    if (block.nResult == BR_FAIL) {
      // An unknown block kind cuts the group short before that block.
      walk.bCut = true;
      walk.nRemaining = 0;
      break;
    }
    if (block.nResult == BR_INCOMPLETE) {
      walk.nNeed = block.nNeed;
      return BR_INCOMPLETE;
    }
    walk.nCursor += kBlockHeaderSize + block.nLength;
    --walk.nRemaining;
    const bool bAudio = IsAudioBlockKind(block.nKind);
    ++(bAudio ? walk.nAudio : walk.nVideo);
    (bAudio ? walk.nAudioBytes : walk.nVideoBytes) += block.nLength;
  }
  return BR_OK;
}

Resync JudgeWalk(int32_t nResult, const GroupWalk& walk, uint64_t nCarryCap) {
  if (nResult == BR_OK) {
    const uint64_t nHeld = walk.nCursor + (walk.bCut ? kBlockHeaderSize : 0);
    if (nCarryCap > 0 && nHeld > nCarryCap) return {WalkVerdict::kNeverFits, 1};
    const bool bHeaderOnly = walk.bCut && walk.nCursor == kGroupHeaderSize;
    return {WalkVerdict::kGroup, bHeaderOnly ? sizeof(uint32_t) : walk.nCursor};
  }
  if (nResult == BR_INCOMPLETE && nCarryCap > 0 && walk.nNeed > nCarryCap)
    return {WalkVerdict::kNeverFits, 1};
  return {WalkVerdict::kWait, 0};
}
