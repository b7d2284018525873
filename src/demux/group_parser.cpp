#include "demux/group_parser.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/dshow.h"

namespace {

std::atomic<TraceObserver> g_traceObserver{nullptr};

}  // namespace

void TraceMessage(const char* pText) {
  if (TraceObserver observer = g_traceObserver.load(std::memory_order_relaxed)) observer(pText);
}

void SetTraceObserver(TraceObserver pObserver) {
  g_traceObserver.store(pObserver, std::memory_order_relaxed);
}

int32_t GroupParser::BuildGroup(const uint8_t* pStart, const uint8_t* pEnd) {
  GroupWalk walk;
  return ContinueGroup(pStart, pEnd, walk);
}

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
    // The checks of BuildBlock, in its order.
    const size_t left = avail - walk.nCursor;
    if (left < kBlockHeaderSize) {
      walk.nNeed = walk.nCursor + kBlockHeaderSize;
      return BR_INCOMPLETE;
    }
    uint8_t header[kBlockHeaderSize];
    const uint8_t* h = bytes.At(walk.nCursor, kBlockHeaderSize, header);
    if (!BlockParser::IsKnownKind(ReadLE16(h))) {
      // An unknown block kind cuts the group short before that block.
      walk.bCut = true;
      walk.nRemaining = 0;
      break;
    }
    const uint32_t length = ReadLE32(h + kBlockLengthOffset);
    if (length > left - kBlockHeaderSize) {
      walk.nNeed = walk.nCursor + kBlockHeaderSize + uint64_t{length};
      return BR_INCOMPLETE;
    }
    walk.nCursor += kBlockHeaderSize + length;
    --walk.nRemaining;
    ++(IsAudioBlockKind(ReadLE16(h)) ? walk.nAudio : walk.nVideo);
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

int32_t GroupParser::ContinueGroup(const uint8_t* pStart, const uint8_t* pEnd, GroupWalk& walk) {
  GroupBytes bytes;
  bytes.pFirst = pStart;
  bytes.nFirst = bytes.nSize = pEnd > pStart ? static_cast<size_t>(pEnd - pStart) : 0;
  const bool bWasCut = walk.bCut;
  const int32_t result = WalkGroup(bytes, walk);
  if (walk.bCut && !bWasCut) OutputDebugStringA("pBlockParser BuildBlock BR_FAIL!\n");
  if (result != BR_OK) return result;
  m_pHeader = pStart;
  m_pFirstBlock = pStart + kGroupHeaderSize;
  m_pEnd = pStart + walk.nCursor;
  return BR_OK;
}

int32_t GroupParser::CountAudioBlocks() const {
  int32_t count = 0;
  for (BlockParser b = FirstBlock(); b.IsValid(); b = NextBlock(b)) count += b.IsAudio();
  return count;
}

int32_t GroupParser::CountVideoBlocks() const {
  int32_t count = 0;
  for (BlockParser b = FirstBlock(); b.IsValid(); b = NextBlock(b)) count += b.IsVideo();
  return count;
}

BlockParser GroupParser::GetAudioBlock(int32_t n) const {
  if (n < 0) return BlockParser();
  for (BlockParser b = FirstBlock(); b.IsValid(); b = NextBlock(b)) {
    if (b.IsAudio() && n-- == 0) return b;
  }
  return BlockParser();
}

BlockParser GroupParser::GetVideoBlock(int32_t n) const {
  if (n < 0) return BlockParser();
  for (BlockParser b = FirstBlock(); b.IsValid(); b = NextBlock(b)) {
    if (b.IsVideo() && n-- == 0) return b;
  }
  return BlockParser();
}
