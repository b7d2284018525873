#include "demux/group_scanner.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "demux/start_code.h"

const char* ScanDamageText(ScanDamage reason) {
  switch (reason) {
    case ScanDamage::kOutsideGroups:
      return "bytes outside any group";
    case ScanDamage::kUnknownBlock:
      return "block of an unknown kind";
    case ScanDamage::kGateRefused:
      return "group refused by the first-group gate";
    case ScanDamage::kTooLong:
      return "group longer than 512000 bytes";
    case ScanDamage::kCutAtEnd:
      return "group cut off by the end of the file";
    case ScanDamage::kDataEnded:
      return "file ended early: it shrank while it was read";
    case ScanDamage::kNoHistory:
      return "group cut by a read, with no carry-over buffer";
  }
  return "";
}

void ScanDamageList::Add(const ScanRange& range) {
  if (range.llEnd <= range.llBegin) return;
  ++nCount;
  nBytes += range.llEnd - range.llBegin;
  if (nKept < kKept) aFirst[nKept++] = range;
}

CGroupScanner::CGroupScanner(const Options& options, IScanObserver* pObserver)
    : m_options(options), m_pObserver(pObserver) {
  MakeHistory();
}

void CGroupScanner::MakeHistory() {
  // A group still incomplete needs fewer bytes than the carry-over buffer
  // holds; an undecided start code and the bytes that decide it, 15.
  m_nHistCap = static_cast<size_t>(m_options.nCarryCap) + 16;
  m_pHist.reset();
  // Without a carry-over buffer nothing bounds what a group may need.
  if (m_options.nCarryCap > 0) m_pHist.reset(new (std::nothrow) uint8_t[m_nHistCap]);
  // A buffer that could not be made is no buffer: nothing is kept, and no
  // group is too long for it.
  if (!m_pHist) m_options.nCarryCap = 0;
}

void CGroupScanner::Restart(const Options& options) {
  static_cast<GroupScanState&>(*this) = GroupScanState();
  const bool bSameSize = options.nCarryCap == m_options.nCarryCap;
  m_options = options;
  if (!bSameSize || !m_pHist) MakeHistory();
}

void CGroupScanner::Feed(const uint8_t* p, size_t n) {
  if (m_bFinished || !p) return;
  while (n > 0) {
    if (m_nHist == 0) {
      // Nothing held: walk the bytes where they lie, and keep only what is
      // still undecided at their end.
      const uint64_t llBase = m_llFed;
      m_llFed += n;
      const uint64_t llKeep = Run(p, llBase, n, false);
      if (m_bInGroup) m_bCarried = true;
      Keep(p + (llKeep - llBase), static_cast<size_t>(llBase + n - llKeep), llKeep);
      return;
    }
    // Most kept groups end in the next piece: completed there in place,
    // the piece's part of them is never copied.
    if (CompleteInPlace(p, n)) continue;
    // Otherwise append what the pending decision needs, and no more: once
    // it is made, the rest is walked in place.
    size_t nWant = 8;
    if (m_bInGroup) {
      const uint64_t llTarget = m_llCursor + m_walk.nNeed;
      const uint64_t llHave = m_llHist + m_nHist;
      nWant = llTarget > llHave ? static_cast<size_t>(llTarget - llHave) : 1;
    }
    nWant = std::min({nWant, n, m_nHistCap - m_nHist});
    std::memcpy(m_pHist.get() + m_nHist, p, nWant);
    m_nHist += nWant;
    m_llFed += nWant;
    p += nWant;
    n -= nWant;
    const uint64_t llKeep = Run(m_pHist.get(), m_llHist, m_nHist, false);
    if (m_bInGroup) m_bCarried = true;
    // Drop what is decided; a group still incomplete keeps its bytes where
    // they are, so that feeding it a byte at a time costs no more than at once.
    const size_t nDrop = static_cast<size_t>(llKeep - m_llHist);
    if (nDrop > 0) {
      std::memmove(m_pHist.get(), m_pHist.get() + nDrop, m_nHist - nDrop);
      m_nHist -= nDrop;
      m_llHist = llKeep;
    }
  }
}

bool CGroupScanner::CompleteInPlace(const uint8_t*& p, size_t& n) {
  // A group kept from its start code on, walked from there.
  if (!m_bInGroup || m_llHist != m_llCursor || m_llWalkFrom != m_llCursor) return false;
  GroupBytes joined;
  joined.pFirst = m_pHist.get();
  joined.nFirst = m_nHist;
  joined.pSecond = p;
  joined.nSize = m_nHist + n;
  GroupWalk walk = m_walk;
  if (WalkGroup(joined, walk) != BR_OK) return false;
  const Resync resync = JudgeWalk(BR_OK, walk, m_options.nCarryCap);
  // The search would go on inside the kept bytes (a group that holds only
  // its header), or the group is dropped: the appends decide those.
  if (resync.verdict != WalkVerdict::kGroup || resync.nResume < m_nHist) return false;
  if (!m_walk.bHeaderSeen) joined.Copy(m_abHeader, 0, kGroupHeaderSize);
  m_walk = walk;
  joined.nSize = walk.nCursor;
  const size_t nUsed = resync.nResume - m_nHist;
  m_llFed += nUsed;
  OnComplete(joined, m_abHeader, m_llCursor);
  m_llCursor += resync.nResume;
  m_bInGroup = false;
  m_nHist = 0;
  m_llHist = m_llCursor;
  p += nUsed;
  n -= nUsed;
  return true;
}

void CGroupScanner::AbandonFeed() {
  m_nHist = 0;
  m_bInGroup = false;
  m_llCursor = m_llHist = m_llFed;
}

void CGroupScanner::Keep(const uint8_t* p, size_t n, uint64_t llPos) {
  m_llHist = llPos;
  m_nHist = 0;
  if (n == 0) return;
  if (!m_pHist) {
    // Nowhere to keep them: a group the piece's end cuts is lost, and the
    // gate applies again; undecided bytes are let go.
    if (m_bInGroup) {
      Dropped(m_llCursor, ScanDamage::kNoHistory);
      m_bInGroup = false;
      m_bAccepted = false;
      if (m_pObserver) m_pObserver->OnDropped(ScanDamage::kNoHistory, false);
    }
    m_llCursor = m_llHist = llPos + n;
    return;
  }
  if (n > m_nHistCap) {
    // Cannot happen: what is kept is a group shorter than the carry-over
    // buffer or a few bytes. Should it, the bytes count as damage.
    m_bInGroup = false;
    m_llCursor = llPos + n;
    Dropped(llPos, ScanDamage::kOutsideGroups);
    m_llHist = m_llCursor;
    return;
  }
  std::memcpy(m_pHist.get(), p, n);
  m_nHist = n;
}

void CGroupScanner::Finish(uint64_t llExpected) {
  if (m_bFinished) return;
  if (m_pHist && (m_nHist > 0 || m_bInGroup)) Run(m_pHist.get(), m_llHist, m_nHist, true);
  m_nHist = 0;
  m_bInGroup = false;
  CloseDamage(m_llFed);
  if (llExpected > m_llFed) AddDamage({m_llFed, llExpected, ScanDamage::kDataEnded});
  m_report.llLength = m_llFed;
  m_bFinished = true;
}

uint64_t CGroupScanner::Run(const uint8_t* p, uint64_t llBase, size_t n, bool bEnd) {
  const uint64_t llEnd = llBase + n;
  const uint64_t nCap = m_options.nCarryCap;
  for (;;) {
    if (m_bInGroup) {
      // The walk goes on from m_llWalkFrom: the group's start, or past a
      // payload skipped, whose bytes have not all gone by yet.
      if (m_llWalkFrom > llEnd) {
        if (!bEnd) return llEnd;
        // The stream ends inside a payload skipped.
        Dropped(m_llCursor, ScanDamage::kCutAtEnd);
        m_bInGroup = false;
        m_llCursor = llEnd;
        return llEnd;
      }
      const uint64_t nBase = m_llWalkFrom - m_llCursor;
      GroupBytes bytes;
      bytes.pFirst = p + (m_llWalkFrom - llBase);
      bytes.nFirst = bytes.nSize = static_cast<size_t>(llEnd - m_llWalkFrom);
      const bool bHadHeader = m_walk.bHeaderSeen;
      // Past the header the walk reads from its cursor only, so it may
      // go on over bytes that start further in.
      GroupWalk walk = m_walk;
      walk.nCursor -= static_cast<size_t>(nBase);
      if (walk.nNeed >= nBase) walk.nNeed -= nBase;
      const int32_t result = WalkGroup(bytes, walk);
      walk.nCursor += static_cast<size_t>(nBase);
      walk.nNeed += nBase;
      m_walk = walk;
      if (!bHadHeader && m_walk.bHeaderSeen) std::memcpy(m_abHeader, bytes.pFirst, kGroupHeaderSize);
      // A start code was found here, so the walk cannot fail.
      const Resync resync = JudgeWalk(result, m_walk, nCap);
      if (resync.verdict == WalkVerdict::kGroup) {
        GroupBytes group;
        if (!m_bGroupSkipped) {
          group.pFirst = bytes.pFirst;
          group.nFirst = group.nSize = m_walk.nCursor;
        }
        OnComplete(group, m_abHeader, m_llCursor);
        m_llCursor += resync.nResume;
        m_bInGroup = false;
        continue;
      }
      if (resync.verdict == WalkVerdict::kNeverFits) {
        // Dropped: the gate applies again, and the search goes on inside it.
        DropTooLong();
        m_llCursor += resync.nResume;
        if (m_llCursor < llBase) {
          // Its bytes were skipped: the search starts where bytes are at hand.
          m_report.bPartial = true;
          m_llCursor = llBase;
        }
        m_bInGroup = false;
        continue;
      }
      if (!bEnd) {
        const uint64_t llNeed = m_llCursor + m_walk.nNeed;
        if (m_options.bSkipPayloads && m_walk.bHeaderSeen && m_walk.nRemaining != 0 &&
            m_walk.nNeed > m_walk.nCursor + kBlockHeaderSize) {
          // Waiting for the payload of a block whose header was read: the
          // block is walked now, and the walk goes on after its payload. A
          // stream that ends first cuts the group off all the same.
          uint8_t header[kBlockHeaderSize];
          std::memcpy(header, p + (m_llCursor + m_walk.nCursor - llBase), kBlockHeaderSize);
          const bool bAudio = IsAudioBlockKind(ReadLE16(header));
          ++(bAudio ? m_walk.nAudio : m_walk.nVideo);
          (bAudio ? m_walk.nAudioBytes : m_walk.nVideoBytes) += ReadLE32(header + kBlockLengthOffset);
          m_walk.nCursor = static_cast<size_t>(m_walk.nNeed);
          --m_walk.nRemaining;
          m_llWalkFrom = llNeed;
          m_bGroupSkipped = true;
          continue;
        }
        return m_llWalkFrom;
      }
      // The stream ends inside the group; what is held of it never plays.
      Dropped(m_llCursor, ScanDamage::kCutAtEnd);
      m_llCursor = llEnd;
      m_bInGroup = false;
      return llEnd;
    }
    if (m_llCursor >= llEnd) return llEnd;

    // Synchronised, a start code is judged on every byte the stream has;
    // before that, on the bytes of the chunk it lies in.
    uint64_t llLimit = llEnd;
    bool bDecided = bEnd;
    if (!m_bSynced && m_options.bSyncInEachFeed) {
      // Nothing is kept before the first start code: these are the bytes
      // of one piece.
      bDecided = true;
    } else if (!m_bSynced && m_options.nSyncWindow > 0) {
      const uint64_t llWindowEnd = (m_llCursor / m_options.nSyncWindow + 1) * m_options.nSyncWindow;
      if (llWindowEnd <= llEnd) {
        llLimit = llWindowEnd;
        bDecided = true;
      }
    }
    size_t nAt = 0;
    const StartCodeMatch match =
        SearchStartCode(p + (m_llCursor - llBase), static_cast<size_t>(llLimit - m_llCursor), &nAt);
    if (match == StartCodeMatch::kYes) {
      m_llCursor += nAt;
      m_bSynced = true;
      m_bInGroup = true;
      m_bCarried = false;
      m_walk = GroupWalk();
      m_llWalkFrom = m_llCursor;
      m_bGroupSkipped = false;
      continue;
    }
    if (match == StartCodeMatch::kMaybe && !bDecided) {
      m_llCursor += nAt;
      return m_llCursor;
    }
    m_llCursor = llLimit;
    if (llLimit == llEnd) return llEnd;
  }
}

void CGroupScanner::OnComplete(const GroupBytes& bytes, const uint8_t* pHeader, uint64_t llPos) {
  ScanGroup group;
  group.llPos = llPos;
  group.nLength = m_walk.nCursor;
  group.bytes = bytes;
  group.pHeader = pHeader;
  group.nAudioBlocks = m_walk.nAudio;
  group.nVideoBlocks = m_walk.nVideo;
  group.bCut = m_walk.bCut;
  group.bCarried = m_bCarried;
  if (!m_report.bFirstGroup) {
    m_report.bFirstGroup = true;
    m_report.nFirstFrameRateCode = ReadLE32(pHeader + kGroupFrameRateOffset);
  }
  group.bDelivered = true;
  if (!m_bAccepted) {
    group.bGated = true;
    group.bDelivered = FirstGroupPasses(m_options.nStreamKind, pHeader, &group.bPrimes);
  }
  if (group.bDelivered) {
    ++m_report.nGroups;
    m_report.nAudioBlocks += group.nAudioBlocks;
    m_report.nAudioBytes += m_walk.nAudioBytes;
    m_report.nVideoBytes += m_walk.nVideoBytes;
    m_report.nVideoBlocks += group.nVideoBlocks;
    m_report.nLargestGroup = std::max<uint64_t>(m_report.nLargestGroup, group.nLength);
    Delivered(llPos, llPos + group.nLength);
    m_afterGroup = m_walk.bCut ? ScanDamage::kUnknownBlock : ScanDamage::kOutsideGroups;
  } else {
    ++m_report.nRefused;
    Dropped(llPos, ScanDamage::kGateRefused, llPos + group.nLength);
  }
  if (m_pObserver) m_pObserver->OnGroup(group);
  // The gate opens once the observer has taken the group: one that failed
  // while taking it leaves the gate to judge the next group.
  if (group.bDelivered) m_bAccepted = true;
}

void CGroupScanner::DropTooLong() {
  ++m_report.nTooLong;
  Dropped(m_llCursor, ScanDamage::kTooLong);
  m_bAccepted = false;
  if (m_pObserver) m_pObserver->OnDropped(ScanDamage::kTooLong, m_walk.bCut);
}

void CGroupScanner::AddDamage(const ScanRange& range) {
  if (range.llEnd <= range.llBegin) return;
  m_report.damage.Add(range);
  if (m_pObserver) m_pObserver->OnDamage(range);
}

void CGroupScanner::CloseDamage(uint64_t llEnd) {
  if (m_bDamageOpen && m_llDroppedEnd > m_llDamage && llEnd > m_llDroppedEnd) {
    AddDamage({m_llDamage, m_llDroppedEnd, m_damageReason});
    AddDamage({m_llDroppedEnd, llEnd, ScanDamage::kOutsideGroups});
  } else if (m_bDamageOpen) {
    AddDamage({m_llDamage, llEnd, m_damageReason});
  } else if (llEnd > m_llCovered) {
    AddDamage({m_llCovered, llEnd, m_afterGroup});
  }
  m_bDamageOpen = false;
  m_llCovered = std::max(m_llCovered, llEnd);
}

void CGroupScanner::Delivered(uint64_t llBegin, uint64_t llEnd) {
  // A group may start inside the 48 bytes of a header-only group before it.
  if (llBegin > m_llCovered || m_bDamageOpen) CloseDamage(std::max(llBegin, m_llCovered));
  m_llCovered = std::max(m_llCovered, llEnd);
}

void CGroupScanner::Dropped(uint64_t llPos, ScanDamage reason, uint64_t llEnd) {
  const uint64_t llBegin = std::max(llPos, m_llCovered);
  // Drops of one kind in a row make one range, up to the end of the last
  // complete group dropped.
  if (m_bDamageOpen && m_damageReason == reason && (llEnd == 0 || m_llDroppedEnd >= llBegin)) {
    m_llDroppedEnd = std::max(m_llDroppedEnd, llEnd);
    return;
  }
  CloseDamage(llBegin);
  m_bDamageOpen = true;
  m_llDamage = llBegin;
  m_damageReason = reason;
  m_llDroppedEnd = llEnd;
}
