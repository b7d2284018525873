// Checks of the group engine on its own: a stream scanned in one piece, in
// pieces, walking headers only and skipping payloads must report the same
// groups, ranges and counts, and each scan must hold together (its groups
// are whole groups in order, the gate decides as it would, the damaged
// ranges and the groups passed on tile the stream). These checks read the
// bytes with their own loops, not the engine's.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "demux/group_scanner.h"
#include "demux/layout.h"

namespace scancheck {

// A message put together with <<.
struct Msg {
  std::ostringstream text;
  template <class T>
  Msg& operator<<(const T& v) {
    text << v;
    return *this;
  }
  operator std::string() const { return text.str(); }
};

// Every group and damaged range the scanner reports. A group's bytes are
// compared with the stream's at its position as it is reported, and not
// kept: equal positions and lengths then mean equal bytes. The lists keep
// their room from one scan to the next.
struct Observed : IScanObserver {
  const uint8_t* pStream = nullptr;
  size_t nStream = 0;
  std::vector<ScanGroup> groups;  // bytes and header cleared
  std::vector<ScanRange> damage;
  std::string error;  // the first group whose bytes are not the stream's

  void Begin(const uint8_t* p, size_t n) {
    pStream = p;
    nStream = n;
    groups.clear();
    damage.clear();
    error.clear();
  }
  void OnGroup(const ScanGroup& g) override {
    if (error.empty() && g.bytes.nSize > 0 &&
        (g.bytes.nSize != g.nLength || g.llPos > nStream || g.nLength > nStream - g.llPos ||
         std::memcmp(g.bytes.pFirst, pStream + g.llPos, std::min(g.bytes.nFirst, g.nLength)) != 0 ||
         (g.nLength > g.bytes.nFirst && std::memcmp(g.bytes.pSecond, pStream + g.llPos + g.bytes.nFirst,
                                                    g.nLength - g.bytes.nFirst) != 0))) {
      error = Msg() << "the group at " << g.llPos << " holds other bytes than the stream there";
    }
    groups.push_back(g);
    groups.back().bytes = GroupBytes();
    groups.back().pHeader = nullptr;
  }
  void OnDamage(const ScanRange& range) override { damage.push_back(range); }
};

struct Scanned {
  ScanReport report;
  Observed observed;
};

// Feeds the n bytes at p to the scanner in the pieces `cuts` gives (a cut
// after each offset that lies inside them, in order), then finishes it. With
// bSkip, the bytes before the one the scanner needs next are skipped, as a
// reader with random access would.
inline void FeedInPieces(CGroupScanner& scanner, const uint8_t* p, size_t n, const std::vector<size_t>& cuts,
                         bool bSkip = false, uint64_t llExpected = 0) {
  size_t at = 0;
  auto feedTo = [&](size_t end) {
    while (at < end) {
      const uint64_t llNeeded = bSkip ? scanner.NextNeeded() : at;
      if (llNeeded > at) {
        const size_t to = static_cast<size_t>(std::min<uint64_t>(llNeeded, n));
        scanner.Skip(to - at);
        at = to;
        continue;
      }
      scanner.Feed(p + at, end - at);
      at = end;
    }
  };
  for (size_t cut : cuts) {
    if (cut > at && cut < n) feedTo(cut);
  }
  feedTo(n);
  scanner.Finish(llExpected);
}

// Cuts of a stream of n bytes into pieces drawn from a seed, the scanner
// fuzzers' pieces: its top four bits choose the longest piece, a power of
// two from 16 to 4096 bytes. *pCuts keeps its room.
inline void CutsFromSeed(uint32_t seed, size_t n, std::vector<size_t>* pCuts) {
  pCuts->clear();
  const uint32_t nLongest = 1u << (4 + (seed >> 28) % 9);
  seed |= 1;
  for (size_t at = 0; at < n;) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    at += 1 + seed % nLongest;
    pCuts->push_back(at);
  }
}

// Scans the n bytes at p with `options`, fed in the pieces `cuts` gives, by
// *pScanner: made to report to pOut the first time, restarted after.
inline void Scan(const uint8_t* p, size_t n, const CGroupScanner::Options& options,
                 const std::vector<size_t>& cuts, bool bSkip, uint64_t llExpected, Scanned* pOut,
                 std::unique_ptr<CGroupScanner>* pScanner) {
  pOut->observed.Begin(p, n);
  if (*pScanner) {
    (*pScanner)->Restart(options);
  } else {
    pScanner->reset(new CGroupScanner(options, &pOut->observed));
  }
  FeedInPieces(**pScanner, p, n, cuts, bSkip, llExpected);
  pOut->report = (*pScanner)->Report();
}

inline bool SameRange(const ScanRange& x, const ScanRange& y) {
  return x.llBegin == y.llBegin && x.llEnd == y.llEnd && x.reason == y.reason;
}

inline bool SameReport(const ScanReport& a, const ScanReport& b) {
  if (a.llLength != b.llLength || a.nGroups != b.nGroups || a.nAudioBlocks != b.nAudioBlocks ||
      a.nVideoBlocks != b.nVideoBlocks || a.nRefused != b.nRefused || a.nTooLong != b.nTooLong ||
      a.nLargestGroup != b.nLargestGroup || a.bFirstGroup != b.bFirstGroup ||
      a.nFirstFrameRateCode != b.nFirstFrameRateCode || a.bPartial != b.bPartial ||
      a.damage.nCount != b.damage.nCount || a.damage.nBytes != b.damage.nBytes ||
      a.damage.nKept != b.damage.nKept) {
    return false;
  }
  for (size_t i = 0; i < a.damage.nKept; ++i) {
    if (!SameRange(a.damage.aFirst[i], b.damage.aFirst[i])) return false;
  }
  return true;
}

// Empty when two scans report the same groups (positions, lengths, counts,
// whether passed on and priming) and damaged ranges, else the first
// difference.
inline std::string SameScan(const Scanned& a, const Scanned& b) {
  const auto& ga = a.observed.groups;
  const auto& gb = b.observed.groups;
  for (size_t i = 0; i < std::max(ga.size(), gb.size()); ++i) {
    if (i == ga.size() || i == gb.size())
      return Msg() << "one finds " << ga.size() << " groups, the other " << gb.size();
    const ScanGroup &x = ga[i], &y = gb[i];
    if (x.llPos != y.llPos || x.nLength != y.nLength || x.nAudioBlocks != y.nAudioBlocks ||
        x.nVideoBlocks != y.nVideoBlocks || x.bDelivered != y.bDelivered || x.bPrimes != y.bPrimes) {
      return Msg() << "group " << i << " differs: at " << x.llPos << ", " << x.nLength << " bytes vs at "
                   << y.llPos << ", " << y.nLength << " bytes";
    }
  }
  const auto& da = a.observed.damage;
  const auto& db = b.observed.damage;
  for (size_t i = 0; i < std::max(da.size(), db.size()); ++i) {
    if (i == da.size() || i == db.size())
      return Msg() << "one finds " << da.size() << " damaged ranges, the other " << db.size();
    if (!SameRange(da[i], db[i])) {
      return Msg() << "damaged range " << i << " differs: " << da[i].llBegin << "-" << da[i].llEnd << " vs "
                   << db[i].llBegin << "-" << db[i].llEnd;
    }
  }
  if (!SameReport(a.report, b.report)) return "the reports differ";
  return std::string();
}

// Empty when one scan of the n bytes at p, finished at llExpected, holds
// together, else what does not:
//  - every group lies in the stream and is a start code and a walk of
//    blocks of known kinds that ends at its length, fewer than its count only
//    where a block of an unknown kind follows, and it fits the carry-over
//    buffer; the groups come in order, each past the one before (past the
//    start code only of a group that is its header alone);
//  - the gate refuses only groups it would refuse, and primes only on a group
//    it lets through with priming; with no group dropped as too long it
//    applies to the groups up to the first passed on only;
//  - the damaged ranges come in order, none empty or overlapping another,
//    and with the groups passed on they tile the stream;
//  - the report's counts are those of the groups and ranges seen.
inline std::string ScanHoldsTogether(const uint8_t* p, size_t n, const CGroupScanner::Options& options,
                                     uint64_t llExpected, const Scanned& s) {
  const ScanReport& r = s.report;
  const Observed& o = s.observed;
  if (!o.error.empty()) return o.error;
  if (r.llLength != n) return Msg() << r.llLength << " bytes reported fed, " << n << " were";
  uint64_t nDelivered = 0, nRefused = 0, nAudio = 0, nVideo = 0, nLargest = 0;
  uint64_t llNext = 0;  // where the next group may start at the earliest
  bool bAccepted = false;
  for (size_t i = 0; i < o.groups.size(); ++i) {
    const ScanGroup& g = o.groups[i];
    if (g.llPos < llNext || g.llPos > n || g.nLength > n - g.llPos || g.nLength < kGroupHeaderSize) {
      return Msg() << "group " << i << " at " << g.llPos << ", " << g.nLength << " bytes, is out of place";
    }
    const uint8_t* h = p + g.llPos;
    if (ReadLE32(h) != kGroupStartCode || ReadLE32(h + 4) == kGroupStartCode) {
      return Msg() << "group " << i << " at " << g.llPos << " starts with no start code";
    }
    const uint32_t nAnnounced = ReadLE32(h + kGroupBlockCountOffset) - kBlockCountBase;
    uint32_t nBlocks = 0, nA = 0, nV = 0;
    size_t off = kGroupHeaderSize;
    while (off < g.nLength && g.nLength - off >= kBlockHeaderSize && IsKnownBlockKind(ReadLE16(h + off))) {
      const uint16_t nKind = ReadLE16(h + off);
      off += kBlockHeaderSize + ReadLE32(h + off + kBlockLengthOffset);
      ++nBlocks;
      ++(IsAudioBlockKind(nKind) ? nA : nV);
    }
    const bool bCut = nBlocks < nAnnounced;
    const uint64_t llEnd = g.llPos + g.nLength;
    if (off != g.nLength || nBlocks > nAnnounced || nA != g.nAudioBlocks || nV != g.nVideoBlocks ||
        (bCut && (n - llEnd < kBlockHeaderSize || IsKnownBlockKind(ReadLE16(p + llEnd))))) {
      return Msg() << "group " << i << " at " << g.llPos << " is not its " << g.nLength << " bytes of "
                   << g.nAudioBlocks << " audio and " << g.nVideoBlocks << " video blocks";
    }
    if (g.nLength + (bCut ? kBlockHeaderSize : 0) > options.nCarryCap) {
      return Msg() << "group " << i << " at " << g.llPos << " does not fit the carry-over buffer";
    }
    llNext = g.llPos + (bCut && g.nLength == kGroupHeaderSize ? sizeof(uint32_t) : g.nLength);
    bool bPrime = false;
    const bool bPasses = FirstGroupPasses(options.nStreamKind, h, &bPrime);
    if ((!g.bDelivered && bPasses) || (g.bPrimes && !(g.bDelivered && bPasses && bPrime)) ||
        (r.nTooLong == 0 &&
         (bAccepted ? !g.bDelivered || g.bPrimes : g.bDelivered != bPasses || g.bPrimes != bPrime))) {
      return Msg() << "the gate " << (g.bDelivered ? "let through" : "refused") << " the group at "
                   << g.llPos;
    }
    bAccepted = bAccepted || g.bDelivered;
    if (g.bDelivered) {
      ++nDelivered;
      nAudio += g.nAudioBlocks;
      nVideo += g.nVideoBlocks;
      nLargest = std::max<uint64_t>(nLargest, g.nLength);
    } else {
      ++nRefused;
    }
  }
  if (r.nGroups != nDelivered || r.nRefused != nRefused || r.nAudioBlocks != nAudio ||
      r.nVideoBlocks != nVideo || r.nLargestGroup != nLargest || r.bFirstGroup != !o.groups.empty() ||
      r.nFirstFrameRateCode !=
          (o.groups.empty() ? 0 : ReadLE32(p + o.groups[0].llPos + kGroupFrameRateOffset))) {
    return "the report's counts are not those of the groups";
  }
  if (r.bPartial && !options.bSkipPayloads) return "a scan of every byte reports itself partial";

  // The ranges, and the groups passed on with them, tile the stream up to
  // the end it was expected to have.
  const uint64_t llStop = std::max<uint64_t>(n, llExpected);
  uint64_t nBytes = 0;
  for (size_t i = 0; i < o.damage.size(); ++i) {
    const ScanRange& d = o.damage[i];
    const bool bReason = d.reason == ScanDamage::kDataEnded     ? d.llBegin == n && d.llEnd == llExpected
                         : d.reason == ScanDamage::kTooLong     ? r.nTooLong > 0
                         : d.reason == ScanDamage::kGateRefused ? r.nRefused > 0
                                                                : true;
    if (d.llBegin >= d.llEnd || d.llEnd > llStop || !bReason ||
        (i > 0 && d.llBegin < o.damage[i - 1].llEnd)) {
      return Msg() << "damaged range " << i << " " << d.llBegin << "-" << d.llEnd << " ("
                   << ScanDamageText(d.reason) << ") is out of place";
    }
    nBytes += d.llEnd - d.llBegin;
    if (i < ScanDamageList::kKept && (i >= r.damage.nKept || !SameRange(d, r.damage.aFirst[i]))) {
      return Msg() << "damaged range " << i << " is not the report's";
    }
  }
  if (r.damage.nCount != o.damage.size() || r.damage.nBytes != nBytes ||
      r.damage.nKept != std::min(o.damage.size(), ScanDamageList::kKept)) {
    return Msg() << r.damage.nCount << " ranges of " << r.damage.nBytes << " bytes counted, "
                 << o.damage.size() << " of " << nBytes << " seen";
  }
  uint64_t at = 0, llDamageEnd = 0;
  size_t iDamage = 0;
  auto next = o.groups.begin();
  auto nextDelivered = [&] {
    while (next != o.groups.end() && !next->bDelivered) ++next;
  };
  for (nextDelivered(); at < llStop || next != o.groups.end(); nextDelivered()) {
    if (next != o.groups.end() && next->llPos <= at) {
      // A group passed on goes on from the one before, or starts inside it
      // (inside one that is its header alone), never inside damage.
      if (next->llPos < llDamageEnd)
        return Msg() << "the group at " << next->llPos << " lies in a damaged range";
      at = std::max<uint64_t>(at, next->llPos + next->nLength);
      ++next;
    } else if (iDamage < o.damage.size() && o.damage[iDamage].llBegin == at) {
      at = llDamageEnd = o.damage[iDamage++].llEnd;
    } else {
      return Msg() << "byte " << at << " is neither in a group passed on nor damaged";
    }
  }
  if (iDamage != o.damage.size()) return "a damaged range overlaps a group passed on";
  return std::string();
}

// The scans of one stream that must agree, kept from one check to the next
// so that their lists keep their room.
struct Scans {
  Scanned whole;     // fed in one piece
  Scanned pieces;    // fed in the pieces given
  Scanned headers;   // payloads not kept, fed in the same pieces
  Scanned skipping;  // payloads not kept and skipped, in the same pieces
  // Each reporting to its own of the four, and restarted for the next check.
  std::unique_ptr<CGroupScanner> scanners[4];
};

// Scans the n bytes at p with `options` in one piece and in the pieces
// `cuts` gives, walking headers only, and walking headers only while
// skipping what the walk does not need; each scan finished at llExpected.
// Empty when each scan holds together and they all report the same (a walk
// of headers only may instead say that it could not search a group dropped
// as too long), else what does not.
inline std::string CheckScans(const uint8_t* p, size_t n, CGroupScanner::Options options,
                              const std::vector<size_t>& cuts, uint64_t llExpected, Scans* pScans) {
  options.bSkipPayloads = false;
  Scan(p, n, options, {}, false, llExpected, &pScans->whole, &pScans->scanners[0]);
  std::string error = ScanHoldsTogether(p, n, options, llExpected, pScans->whole);
  if (!error.empty()) return "in one piece: " + error;
  Scan(p, n, options, cuts, false, llExpected, &pScans->pieces, &pScans->scanners[1]);
  const Observed& pieces = pScans->pieces.observed;
  error = pieces.error.empty() ? SameScan(pScans->whole, pScans->pieces) : pieces.error;
  if (!error.empty()) return "in pieces: " + error;
  options.bSkipPayloads = true;
  for (bool bSkip : {false, true}) {
    Scanned& s = bSkip ? pScans->skipping : pScans->headers;
    Scan(p, n, options, cuts, bSkip, llExpected, &s, &pScans->scanners[bSkip ? 3 : 2]);
    const char* how = bSkip ? "skipping payloads" : "walking headers only";
    if (s.report.bPartial) {
      if (s.report.nTooLong == 0)
        return Msg() << how << ", the scan says it is partial with no group too long";
      continue;
    }
    // The same groups and ranges as the whole scan, which holds together,
    // hold together too; only the bytes handed over are the walk's own.
    error = s.observed.error.empty() ? SameScan(pScans->whole, s) : s.observed.error;
    if (!error.empty()) return Msg() << how << ": " << error;
  }
  return std::string();
}

}  // namespace scancheck
