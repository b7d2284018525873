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
