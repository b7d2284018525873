// Views of the container's units. A group is a 48-byte group header followed
// by its blocks; a block is a 20-byte block header followed by its payload.
// A view is three pointers into bytes it does not own (a chunk of the input or
// the carry-over buffer); it never copies or allocates. Every length read from
// the bytes is compared with the count of bytes actually present before any
// pointer is formed from it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "demux/layout.h"

// Results of a block read and a group walk.
constexpr int32_t BR_OK = 7;          // the view now covers a complete block or group
constexpr int32_t BR_INCOMPLETE = 8;  // the data ends too early; more bytes may complete it
constexpr int32_t BR_FAIL = 9;        // not a block of a known kind, or not a group

// A group whose bytes lie in up to two pieces: the first nFirst bytes at
// pFirst, the rest at pSecond, nSize bytes in all. This is how a group looks
// that began in earlier chunks (held in the carry-over buffer) and ends in the
// current one, read where it lies. Three pointers' worth, no copy.
struct GroupBytes {
  const uint8_t* pFirst = nullptr;
  size_t nFirst = 0;
  const uint8_t* pSecond = nullptr;
  size_t nSize = 0;

  // The n bytes at offset off, in place, or stitched into pTemp (n bytes of
  // room) when the seam cuts them. off + n must not pass nSize.
  const uint8_t* At(size_t off, size_t n, uint8_t* pTemp) const {
    if (off + n <= nFirst) return pFirst + off;
    if (off >= nFirst) return pSecond + (off - nFirst);
    Copy(pTemp, off, n);
    return pTemp;
  }
  // Copies the n bytes at offset off, in at most two copies.
  void Copy(uint8_t* pOut, size_t off, size_t n) const;
};

// The block whose header lies at offset nOffset of a group's bytes, checked
// in this order: BR_INCOMPLETE when the bytes end
// before its header or its payload does (nNeed: the bytes it needs),
// BR_FAIL for a kind no group holds, else BR_OK with its kind and payload
// length.
struct BlockAt {
  int32_t nResult;
  uint16_t nKind;
  uint32_t nLength;
  uint64_t nNeed;
};
inline BlockAt ReadBlockAt(const GroupBytes& bytes, size_t nOffset) {
  if (nOffset > bytes.nSize || bytes.nSize - nOffset < kBlockHeaderSize)
    return {BR_INCOMPLETE, 0, 0, uint64_t{nOffset} + kBlockHeaderSize};
  uint8_t temp[kBlockHeaderSize];
  const uint8_t* h = bytes.At(nOffset, kBlockHeaderSize, temp);
  const uint16_t nKind = ReadLE16(h + kBlockKindOffset);
  if (!IsKnownBlockKind(nKind)) return {BR_FAIL, nKind, 0, 0};
  const uint32_t nLength = ReadLE32(h + kBlockLengthOffset);
  if (nLength > bytes.nSize - nOffset - kBlockHeaderSize)
    return {BR_INCOMPLETE, nKind, nLength, uint64_t{nOffset} + kBlockHeaderSize + nLength};
  return {BR_OK, nKind, nLength, 0};
}

// The blocks of a group that WalkGroup has walked, in group order, wherever
// its bytes lie. It stops at the group's end, and at a block the walk would
// not have passed.
class CBlockCursor {
 public:
  explicit CBlockCursor(const GroupBytes& group) : m_group(group) { Read(); }
  bool Valid() const { return m_block.nResult == BR_OK; }
  void Next() {
    m_nOffset += kBlockHeaderSize + m_block.nLength;
    Read();
  }
  size_t Offset() const { return m_nOffset; }  // of the block header
  size_t BlockLength() const { return kBlockHeaderSize + m_block.nLength; }
  uint16_t Kind() const { return m_block.nKind; }
  uint32_t Length() const { return m_block.nLength; }
  bool IsAudio() const { return IsAudioBlockKind(m_block.nKind); }
  bool IsVideo() const { return IsVideoBlockKind(m_block.nKind); }

 private:
  void Read() { m_block = ReadBlockAt(m_group, m_nOffset); }

  const GroupBytes& m_group;
  size_t m_nOffset = kGroupHeaderSize;
  BlockAt m_block = {};
};

// Where a walk over a group's blocks stands, so that a group growing at its
// end is walked once, not again from its start after every append. A fresh
// walk starts at the group header.
struct GroupWalk {
  bool bHeaderSeen = false;
  bool bCut = false;        // a block of an unknown kind ended the group
  uint32_t nRemaining = 0;  // blocks still to walk, from the block count code
  size_t nCursor = 0;       // offset of the next block from the group start; the end once complete
  uint64_t nNeed = 0;       // after BR_INCOMPLETE: bytes the group needs before the walk can go on
  uint32_t nAudio = 0;      // blocks walked, by kind
  uint32_t nVideo = 0;
  uint64_t nAudioBytes = 0;  // their payloads, by kind
  uint64_t nVideoBytes = 0;
};

// Walks a group over the bytes of `bytes` (nSize of them) from where walk
// stands: BR_OK with the group's length in walk.nCursor, BR_INCOMPLETE with
// what it needs in walk.nNeed, or BR_FAIL without a start code. Silent: the
// caller reports a cut (walk.bCut).
int32_t WalkGroup(const GroupBytes& bytes, GroupWalk& walk);

// The resynchronisation rule of the group engine (group_scanner.h): what
// becomes of a walk from a start code that gave nResult (BR_OK or
// BR_INCOMPLETE), and at which offset from the start code the search for the
// next group goes on.
//  - kGroup: a complete group, passed on. The search goes on right after its
//    end; but a group cut short at its very first block holds nothing but
//    its header, and most likely is no group at all but a start code in
//    noise whose 48 bytes run into the real group behind it: the search
//    goes on right after its start code, so that a real start code inside
//    those bytes is not skipped.
//  - kNeverFits: the group needs more bytes than the carry-over buffer holds
//    (nCarryCap, when there is a buffer), counting the header of a block
//    that cuts it short, so it can never be reassembled: dropped, and the
//    search goes on one byte after its start code. A group that lies whole
//    in one large chunk is judged the same way, so that what passes does
//    not depend on where the chunks are cut.
//  - kWait: more bytes may complete it; nResume is 0.
enum class WalkVerdict { kGroup, kNeverFits, kWait };
struct Resync {
  WalkVerdict verdict;
  size_t nResume;
};
Resync JudgeWalk(int32_t nResult, const GroupWalk& walk, uint64_t nCarryCap);
