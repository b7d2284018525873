// The group engine: reads a group stream from bytes fed in order, in pieces
// cut anywhere (the pull reader's chunks, or a file read in blocks), and
// tells its observer what becomes of them: the complete groups, with their
// audio and video blocks and what the first-group gate made of them, the
// groups dropped, and the byte ranges that reach no output, with why. The
// splitter's input stage is this engine with sample assembly as its
// observer; the source's index and the tool's probe are others.
//
// It finds start codes (start_code.h), walks groups (group_parser.h),
// applies the resynchronisation rule and the first-group gate (layout.h).
// A group that lies whole in what was fed is read where it lies. A group
// that a piece's end cuts is kept, and completed from the next piece in
// place when it ends there: its bytes then lie in two pieces, the kept ones
// and the new piece's, and neither is copied again.
//
// Memory is fixed at construction: a history the size of the carry-over
// buffer (bytes of a group not yet complete, or a few bytes that may begin a
// start code), and a bounded list of damaged ranges. Without a history
// (none asked for, or none could be allocated) groups that lie whole in a
// piece still pass, and a group a piece's end cuts is dropped.
// Platform-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "demux/group_parser.h"
#include "demux/layout.h"

// Why a range of the stream reaches no output.
enum class ScanDamage : uint8_t {
  kOutsideGroups,  // bytes that no start code of a whole group begins
  kUnknownBlock,   // after a group that a block of an unknown kind cut short
  kGateRefused,    // a complete group that the first-group gate refused, and what follows it
  kTooLong,        // a group longer than the carry-over buffer, dropped, and what follows it
  kCutAtEnd,       // a group that the end of the stream cut off
  kDataEnded,      // the data ended before its announced length (a file that shrank)
  kNoHistory,      // a group cut by a piece's end, with no history to keep it in
};
const char* ScanDamageText(ScanDamage reason);

struct ScanRange {
  uint64_t llBegin = 0;  // stream positions, end exclusive
  uint64_t llEnd = 0;
  ScanDamage reason = ScanDamage::kOutsideGroups;
};

// The damaged ranges: how many and how many bytes, and the first few whole.
struct ScanDamageList {
  static constexpr size_t kKept = 16;
  uint64_t nCount = 0;
  uint64_t nBytes = 0;
  size_t nKept = 0;
  ScanRange aFirst[kKept];

  void Add(const ScanRange& range);
};

struct ScanReport {
  uint64_t llLength = 0;      // bytes fed
  uint64_t nGroups = 0;       // groups passed on to sample assembly
  uint64_t nAudioBlocks = 0;  // in those groups
  uint64_t nVideoBlocks = 0;  // in those groups
  uint64_t nAudioBytes = 0;   // the payloads of those blocks
  uint64_t nVideoBytes = 0;
  uint64_t nRefused = 0;             // complete groups the first-group gate refused
  uint64_t nTooLong = 0;             // groups dropped as longer than the carry-over buffer
  uint64_t nLargestGroup = 0;        // bytes, of the groups passed on
  bool bFirstGroup = false;          // a complete group was found
  uint32_t nFirstFrameRateCode = 0;  // of the first complete group, passed on or not
  ScanDamageList damage;
  // With payloads skipped, a group dropped as too long hid bytes that were
  // not searched: groups inside it may be missing. Scan again without
  // skipping for the exact report.
  bool bPartial = false;
};

// One complete group, as the engine finds it.
struct ScanGroup {
  uint64_t llPos = 0;  // of its start code
  size_t nLength = 0;  // header and blocks
  uint32_t nAudioBlocks = 0;
  uint32_t nVideoBlocks = 0;
  bool bDelivered = false;  // passed on; otherwise the gate refused it
  bool bGated = false;      // the first-group gate judged it
  bool bPrimes = false;     // the gate let it through and armed the priming sample
  bool bCut = false;        // a block of an unknown kind ended it
  // Its walk began before the end of an earlier piece, so it was completed
  // from the kept bytes; otherwise it was found and completed in one pass.
  bool bCarried = false;
  const uint8_t* pHeader = nullptr;  // its group header, valid during the call only
  // Its nLength bytes, in one piece or two, valid during the call only;
  // empty (nSize 0) with payloads skipped.
  GroupBytes bytes;
};

// What a scanner knows of the stream it reads, apart from the bytes it
// keeps: a new stream starts from a value-initialised one. CGroupScanner's
// own; nothing else reads it.
struct GroupScanState {
  ScanReport m_report;
  bool m_bFinished = false;
  uint64_t m_llFed = 0;

  // Where the reading stands: synchronised, where the search or the walk
  // stands, and whether a group has passed the gate since the place was lost.
  bool m_bSynced = false;
  bool m_bInGroup = false;  // m_llCursor is a start code, walked as far as m_walk
  bool m_bCarried = false;  // that group was still incomplete at the end of a pass
  // The first byte the walk still reads: m_llCursor, or past a payload that
  // was skipped.
  uint64_t m_llWalkFrom = 0;
  bool m_bGroupSkipped = false;
  uint8_t m_abHeader[kGroupHeaderSize] = {};  // the pending group's header
  bool m_bAccepted = false;
  uint64_t m_llCursor = 0;
  GroupWalk m_walk;

  // The kept bytes [m_llHist, m_llHist + m_nHist) of the history.
  size_t m_nHist = 0;
  uint64_t m_llHist = 0;

  // Bytes before m_llCovered are accounted for; an open damaged range
  // starts at m_llDamage.
  uint64_t m_llCovered = 0;
  bool m_bDamageOpen = false;
  uint64_t m_llDamage = 0;
  ScanDamage m_damageReason = ScanDamage::kOutsideGroups;
  uint64_t m_llDroppedEnd = 0;  // the end of the complete groups the open range drops
  // Why the bytes after the last group passed on reach no output, unless a
  // drop says otherwise.
  ScanDamage m_afterGroup = ScanDamage::kOutsideGroups;
};

class IScanObserver {
 public:
  virtual void OnGroup(const ScanGroup& group) = 0;
  // A group dropped as it is found: too long for the carry-over buffer
  // (kTooLong; bCut when a block of an unknown kind had ended its walk), or
  // cut by a piece's end with no history (kNoHistory).
  virtual void OnDropped(ScanDamage reason, bool bCut) {
    (void)reason;
    (void)bCut;
  }
  // Every damaged range, kept in the report or not, once it is closed.
  virtual void OnDamage(const ScanRange& range) { (void)range; }

 protected:
  ~IScanObserver() = default;
};

class CGroupScanner : private GroupScanState {
 public:
  struct Options {
    uint16_t nStreamKind = STREAM_MULTIMEDIA;  // for the first-group gate
    uint32_t nSyncWindow = kReadRequestSize;   // the chunks searched before the first start code
    // Before the first start code, each Feed is searched on its own, as the
    // splitter searches each chunk it reads: a start code that a piece's
    // boundary cuts is not found. Overrides nSyncWindow.
    bool bSyncInEachFeed = false;
    uint32_t nCarryCap = kCarryBufferSize;     // the longest group that can complete
    // Keep no payload of a group still incomplete: the walk reads headers
    // only. Should such a group then be dropped as too long, the search
    // inside it cannot be made, and the report is marked bPartial.
    bool bSkipPayloads = false;
  };

  CGroupScanner() : CGroupScanner(Options()) {}
  explicit CGroupScanner(const Options& options, IScanObserver* pObserver = nullptr);
  CGroupScanner(const CGroupScanner&) = delete;
  CGroupScanner& operator=(const CGroupScanner&) = delete;

  // False when the history could not be allocated, or the options give no
  // carry-over buffer. Fed all the same, the engine then keeps nothing from
  // one piece to the next.
  bool IsUsable() const { return m_pHist != nullptr; }
  // Starts over on a new stream, as a scanner constructed with these options
  // and the same observer would; the history's memory is kept when the
  // carry-over buffer's size stays, so that a caller scanning stream after
  // stream allocates it once.
  void Restart(const Options& options);
  // The next n bytes of the stream. The observer's calls come from here.
  void Feed(const uint8_t* p, size_t n);
  // After a Feed that an exception left: the kept bytes and the group in
  // progress are dropped, and the next Feed searches afresh (still
  // synchronised, the gate as it stood).
  void AbandonFeed();
  // The stream kind the first-group gate judges by, from the next group on.
  void SetStreamKind(uint16_t nKind) { m_options.nStreamKind = nKind; }
  // The stream ends here. When llExpected is beyond the bytes fed, the rest
  // up to it is reported as damage: the data ended before its length.
  void Finish(uint64_t llExpected = 0);
  bool IsFinished() const { return m_bFinished; }
  // With payloads skipped: where the next byte the scanner needs lies. A
  // reader with random access may Skip the bytes before it instead of
  // feeding them.
  uint64_t NextNeeded() const {
    return m_bInGroup && m_nHist == 0 && m_llWalkFrom > m_llFed ? m_llWalkFrom : m_llFed;
  }
  // Takes n bytes as gone by unseen; only up to NextNeeded().
  void Skip(uint64_t n) {
    if (!m_bFinished && m_llFed + n <= NextNeeded()) {
      m_llFed += n;
      m_llHist = m_llFed;
    }
  }
  // The report so far; final once Finish has run.
  const ScanReport& Report() const { return m_report; }

 private:
  // Processes the bytes [llBase, llBase + n) at p from the cursor on, and
  // returns the position from which they must be kept for more bytes to
  // decide them. bEnd: no bytes follow them.
  uint64_t Run(const uint8_t* p, uint64_t llBase, size_t n, bool bEnd);
  // A group kept from earlier pieces that ends in the piece p, n: delivered
  // from where its bytes lie, and p, n advanced past it. False when it does
  // not end there (or its end does not lie past the kept bytes).
  bool CompleteInPlace(const uint8_t*& p, size_t& n);
  void OnComplete(const GroupBytes& bytes, const uint8_t* pHeader, uint64_t llPos);
  void DropTooLong();
  void Keep(const uint8_t* p, size_t n, uint64_t llPos);

  // The damaged ranges follow from what is passed on and what is dropped.
  void Delivered(uint64_t llBegin, uint64_t llEnd);
  // llEnd: where a dropped group that is complete ends; what follows it is
  // outside any group.
  void Dropped(uint64_t llPos, ScanDamage reason, uint64_t llEnd = 0);
  void CloseDamage(uint64_t llEnd);
  void AddDamage(const ScanRange& range);

  // Makes the history for the options' carry-over buffer.
  void MakeHistory();

  Options m_options;
  IScanObserver* const m_pObserver;
  std::unique_ptr<uint8_t[]> m_pHist;
  size_t m_nHistCap = 0;
};
