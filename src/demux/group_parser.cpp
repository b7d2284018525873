#include "demux/group_parser.h"

#include <atomic>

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

int32_t GroupParser::ContinueGroup(const uint8_t* pStart, const uint8_t* pEnd, GroupWalk& walk) {
  const size_t avail = pEnd > pStart ? static_cast<size_t>(pEnd - pStart) : 0;
  if (!walk.bHeaderSeen) {
    if (avail < kGroupHeaderSize) {
      walk.nNeed = kGroupHeaderSize;
      return BR_INCOMPLETE;
    }
    if (ReadLE32(pStart) != kGroupStartCode) return BR_FAIL;
    // A code below the base wraps to a count no data can hold: the walk then
    // ends only at the data end or at a block of an unknown kind.
    walk.nRemaining = ReadLE32(pStart + kGroupBlockCountOffset) - kBlockCountBase;
    walk.nCursor = kGroupHeaderSize;
    walk.bHeaderSeen = true;
  }
  // The data end only ever grows between the steps of one walk.
  if (walk.nCursor > avail) {
    walk.nNeed = walk.nCursor;
    return BR_INCOMPLETE;
  }
  while (walk.nRemaining != 0) {
    BlockParser block;
    const int32_t result = block.BuildBlock(pStart + walk.nCursor, pEnd);
    if (result == BR_INCOMPLETE) {
      const size_t left = avail - walk.nCursor;
      walk.nNeed = left < kBlockHeaderSize
                       ? walk.nCursor + kBlockHeaderSize
                       : walk.nCursor + kBlockHeaderSize + uint64_t{ReadLE32(pStart + walk.nCursor + 16)};
      return BR_INCOMPLETE;
    }
    if (result == BR_FAIL) {
      // An unknown block kind cuts the group short before that block.
      OutputDebugStringA("pBlockParser BuildBlock BR_FAIL!\n");
      break;
    }
    walk.nCursor += block.GetBlockLength();
    --walk.nRemaining;
  }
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
