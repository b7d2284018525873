// The group engine alone: its reading of a stream, whatever the cuts of what
// it is fed, in memory that does not grow with the damage.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "demux/group_scanner.h"
#include "recording/recording.h"

namespace {

using Bytes = std::vector<uint8_t>;
using recording::RecordingBuilder;

ScanReport ScanIn(const Bytes& stream, size_t nPiece, CGroupScanner::Options options = {}) {
  CGroupScanner scanner(options);
  EXPECT_TRUE(scanner.IsUsable());
  for (size_t at = 0; at < stream.size(); at += nPiece) {
    scanner.Feed(stream.data() + at, std::min(nPiece, stream.size() - at));
  }
  scanner.Finish();
  return scanner.Report();
}

std::vector<std::pair<uint64_t, uint64_t>> Ranges(const ScanReport& r) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (size_t i = 0; i < r.damage.nKept; ++i)
    ranges.emplace_back(r.damage.aFirst[i].llBegin, r.damage.aFirst[i].llEnd);
  return ranges;
}

// A group, then a byte that no group holds, over and over: a damaged range
// per group. The report keeps a count and the first few, however many.
TEST(GroupScanner, KeepsACountOfDamagedRangesAndOnlyTheFirstFewInFull) {
  RecordingBuilder b;
  for (int i = 0; i < 20000; ++i) {
    b.Group().Audio(4);
    b.Raw({0x77});
  }
  const size_t nGroup = kGroupHeaderSize + kBlockHeaderSize + 4;
  for (size_t nPiece : {size_t{1}, size_t{333}, b.Bytes().size()}) {
    const ScanReport r = ScanIn(b.Bytes(), nPiece);
    EXPECT_EQ(r.nGroups, 20000u);
    EXPECT_EQ(r.damage.nCount, 20000u);
    EXPECT_EQ(r.damage.nBytes, 20000u);
    ASSERT_EQ(r.damage.nKept, ScanDamageList::kKept);
    EXPECT_EQ(r.damage.aFirst[0].llBegin, nGroup);
    EXPECT_EQ(r.damage.aFirst[15].llBegin, 16 * (nGroup + 1) - 1);
    EXPECT_EQ(r.damage.aFirst[15].reason, ScanDamage::kOutsideGroups);
  }
}

// Before its first start code the input stage searches each chunk alone: a
// start code cut by a chunk's end is lost there, unless the bytes present
// already rule out a second word of 1. Once synchronised, it is found.
TEST(GroupScanner, BeforeItsFirstStartCodeSearchesEachReadOnItsOwn) {
  struct Case {
    size_t nLead;  // bytes before the first group, in a read window of 64
    bool bFirstFound;
  };
  // The second word of a group header here begins 00 00 00 80.
  const Case cases[] = {
      {64 - 8, true},   // the whole start code and its second word in the window
      {64 - 6, true},   // the second word's first bytes 00 00 ... rule out 1 already
      {64 - 5, true},   // likewise with one byte of it
      {64 - 4, false},  // the second word not there at all
      {64 - 2, false},  // the start code itself cut
  };
  for (const Case& c : cases) {
    RecordingBuilder b;
    b.Raw(Bytes(c.nLead, 0x55));
    b.Group().Video(100);
    b.Group().Video(100);
    CGroupScanner::Options options;
    options.nSyncWindow = 64;
    for (size_t nPiece : {size_t{1}, size_t{64}, size_t{1000}}) {
      const ScanReport r = ScanIn(b.Bytes(), nPiece, options);
      EXPECT_EQ(r.nGroups, c.bFirstFound ? 2u : 1u) << c.nLead << " in pieces of " << nPiece;
    }
    // Found a read later, the same start code position is found.
    options.nSyncWindow = 4096;
    EXPECT_EQ(ScanIn(b.Bytes(), 7, options).nGroups, 2u) << c.nLead;
  }
}

TEST(GroupScanner, DataThatEndsBeforeItsLengthIsDamageToTheLength) {
  RecordingBuilder b;
  b.Group().Video(100);
  b.Group().Video(100);
  CGroupScanner scanner;
  scanner.Feed(b.Bytes().data(), b.Bytes().size());
  scanner.Finish(b.Bytes().size() + 5000);
  const ScanReport& r = scanner.Report();
  EXPECT_EQ(r.nGroups, 2u);
  ASSERT_EQ(r.damage.nCount, 1u);
  EXPECT_EQ(r.damage.aFirst[0].llBegin, b.Bytes().size());
  EXPECT_EQ(r.damage.aFirst[0].llEnd, b.Bytes().size() + 5000);
  EXPECT_EQ(r.damage.aFirst[0].reason, ScanDamage::kDataEnded);
}

// The rows the input stage resynchronises in, each the same in any cuts.
TEST(GroupScanner, ResynchronisesAsTheInputStageDoesInAnyCuts) {
  struct Case {
    const char* name;
    Bytes stream;
    uint64_t nGroups, nVideo, nTooLong;
    std::vector<std::pair<uint64_t, uint64_t>> damage;
  };
  std::vector<Case> cases;
  {
    // A start code 10 bytes before a group: a group of its header alone,
    // passed on, and the group inside its 48 bytes after it.
    RecordingBuilder b;
    b.Group().Video(100);
    b.Raw({1, 0, 0, 0, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55});
    b.Group().Video(200);
    cases.push_back({"HeaderOnlyGroup", b.Bytes(), 3, 2, 0, {}});
  }
  {
    // Three whole groups in the one block a first group of five holds,
    // which the end of the data cuts off: none of them plays.
    RecordingBuilder inner;
    inner.Group().Video(10);
    inner.Group().Video(10);
    inner.Group().Video(10);
    RecordingBuilder b;
    recording::GroupDesc five;
    five.block_count_code = 0x1005;
    b.Group(five).Video(inner.Bytes());
    cases.push_back({"GroupsInsideAGroupCutOffByTheEnd", b.Bytes(), 0, 0, 0, {{0, b.Bytes().size()}}});
  }
  {
    // Too long to reassemble: dropped, and a group inside its payload plays.
    RecordingBuilder inner;
    inner.Group().Video(10);
    Bytes payload(200000, 0x33);
    payload.insert(payload.end(), inner.Bytes().begin(), inner.Bytes().end());
    payload.resize(520000, 0x44);
    RecordingBuilder b;
    b.Group().Video(payload);
    const uint64_t llInner = kGroupHeaderSize + kBlockHeaderSize + 200000;
    cases.push_back({"TooLong", b.Bytes(), 1, 1, 1, {{0, llInner}, {llInner + 78, b.Bytes().size()}}});
  }
  for (const Case& c : cases) {
    for (size_t nPiece : {size_t{1}, size_t{7}, size_t{48}, size_t{4093}, c.stream.size()}) {
      const ScanReport r = ScanIn(c.stream, nPiece);
      EXPECT_EQ(r.nGroups, c.nGroups) << c.name << " in pieces of " << nPiece;
      EXPECT_EQ(r.nVideoBlocks, c.nVideo) << c.name << " in pieces of " << nPiece;
      EXPECT_EQ(r.nTooLong, c.nTooLong) << c.name << " in pieces of " << nPiece;
      EXPECT_EQ(Ranges(r), c.damage) << c.name << " in pieces of " << nPiece;
      // Walking headers only gives the same, or says that it cannot.
      CGroupScanner::Options skipping;
      skipping.bSkipPayloads = true;
      const ScanReport h = ScanIn(c.stream, nPiece, skipping);
      if (h.bPartial) {
        EXPECT_GT(c.nTooLong, 0u) << c.name;
        continue;
      }
      EXPECT_EQ(h.nGroups, c.nGroups) << c.name << " headers only, in pieces of " << nPiece;
      EXPECT_EQ(h.nVideoBlocks, c.nVideo) << c.name << " headers only, in pieces of " << nPiece;
      EXPECT_EQ(Ranges(h), c.damage) << c.name << " headers only, in pieces of " << nPiece;
    }
  }
}

}  // namespace

// A scanner restarted on a new stream reports for it what a new scanner
// would, whatever the stream before left behind: a group half fed, a
// damaged range open, the gate passed, the place found, a payload skipped;
// and with other options, its carry-over buffer larger or smaller.
TEST(GroupScanner, RestartedScansTheNextStreamAsANewScanner) {
  struct Seen : IScanObserver {
    std::vector<std::pair<uint64_t, size_t>> groups;
    std::vector<std::pair<uint64_t, uint64_t>> damage;
    void OnGroup(const ScanGroup& g) override { groups.emplace_back(g.llPos, g.nLength); }
    void OnDamage(const ScanRange& r) override { damage.emplace_back(r.llBegin, r.llEnd); }
  };
  RecordingBuilder before;
  before.Raw(Bytes(300, 0x55));
  before.Group().Video(100).Audio(40);
  before.Raw({0x77, 0x77});
  before.Group().Video(5000);  // cut by the end of what is fed
  RecordingBuilder next;
  next.Raw(Bytes(10, 0x66));
  recording::GroupDesc refused;
  refused.flags = 0;
  next.Group(refused).Audio(40);  // refused by an audio stream's gate
  next.Group().Video(700).Audio(40);
  next.Raw({1, 0, 0, 0, 0x55, 0x55});
  next.Group().Video(3000);
  const Bytes& a = before.Bytes();
  const Bytes& b = next.Bytes();
  CGroupScanner::Options first;
  first.nSyncWindow = 64;
  struct Case {
    const char* name;
    CGroupScanner::Options options;
  };
  std::vector<Case> cases;
  cases.push_back({"SameOptions", first});
  CGroupScanner::Options audio = first;
  audio.nStreamKind = STREAM_AUDIO;
  audio.nSyncWindow = 0;
  cases.push_back({"AudioWithoutASearchWindow", audio});
  CGroupScanner::Options headers = first;
  headers.bSkipPayloads = true;
  cases.push_back({"HeadersOnly", headers});
  CGroupScanner::Options small = first;
  small.nCarryCap = 2000;  // the 3000-byte group is too long for it
  cases.push_back({"SmallerCarryOverBuffer", small});
  for (bool bSkipBefore : {false, true}) {
    for (const Case& c : cases) {
      CGroupScanner::Options options = first;
      options.bSkipPayloads = bSkipBefore;
      Seen seen;
      CGroupScanner scanner(options, &seen);
      scanner.Feed(a.data(), a.size() - 2000);
      seen = Seen();
      scanner.Restart(c.options);
      ASSERT_TRUE(scanner.IsUsable());
      Seen fresh;
      CGroupScanner reference(c.options, &fresh);
      for (size_t at = 0; at < b.size(); at += 333) {
        scanner.Feed(b.data() + at, std::min<size_t>(333, b.size() - at));
        reference.Feed(b.data() + at, std::min<size_t>(333, b.size() - at));
      }
      scanner.Finish(b.size() + 10);
      reference.Finish(b.size() + 10);
      const ScanReport &r = scanner.Report(), &f = reference.Report();
      EXPECT_EQ(r.llLength, f.llLength) << c.name;
      EXPECT_EQ(r.nGroups, f.nGroups) << c.name;
      EXPECT_EQ(r.nRefused, f.nRefused) << c.name;
      EXPECT_EQ(r.nTooLong, f.nTooLong) << c.name;
      EXPECT_EQ(r.nAudioBlocks, f.nAudioBlocks) << c.name;
      EXPECT_EQ(r.nVideoBlocks, f.nVideoBlocks) << c.name;
      EXPECT_EQ(r.nFirstFrameRateCode, f.nFirstFrameRateCode) << c.name;
      EXPECT_EQ(r.bPartial, f.bPartial) << c.name;
      EXPECT_EQ(seen.groups, fresh.groups) << c.name;
      EXPECT_EQ(seen.damage, fresh.damage) << c.name;
      EXPECT_EQ(Ranges(r), Ranges(f)) << c.name;
      EXPECT_FALSE(fresh.groups.empty()) << c.name;
    }
  }
}

namespace {

// A group that a piece's end cuts is kept, and completed from the next piece
// where it lies: its bytes come in two pieces, the second inside the piece
// fed, so that none of that piece is copied. Groups found and completed in
// one pass are not carried; the one completed from kept bytes is.
TEST(GroupScanner, CompletesACutGroupInPlaceFromTheNextPiece) {
  RecordingBuilder b;
  b.Group().Video(100);
  b.Group().Video(5000).Audio(30);
  b.Group().Video(70);
  const Bytes& bytes = b.Bytes();
  const size_t cut = b.Groups()[1].offset + 1000;
  const Bytes first(bytes.begin(), bytes.begin() + cut), second(bytes.begin() + cut, bytes.end());

  struct Seen : IScanObserver {
    const Bytes* pSecond = nullptr;
    std::vector<ScanGroup> groups;
    bool bInPlace = false;
    void OnGroup(const ScanGroup& g) override {
      groups.push_back(g);
      if (g.bCarried) {
        bInPlace = g.bytes.nFirst == 1000 && g.bytes.pSecond == pSecond->data() && g.bytes.nSize == g.nLength;
      }
    }
  } seen;
  seen.pSecond = &second;
  CGroupScanner::Options options;
  options.nStreamKind = STREAM_VIDEO;
  CGroupScanner scanner(options, &seen);
  scanner.Feed(first.data(), first.size());
  scanner.Feed(second.data(), second.size());
  scanner.Finish();
  ASSERT_EQ(seen.groups.size(), 3u);
  EXPECT_FALSE(seen.groups[0].bCarried);
  EXPECT_TRUE(seen.groups[1].bCarried);
  EXPECT_TRUE(seen.bInPlace);
  EXPECT_FALSE(seen.groups[2].bCarried) << "found and completed within the second piece";
  EXPECT_EQ(seen.groups[1].nLength, b.Groups()[1].end - b.Groups()[1].offset);
}

// Searching each piece on its own before the first start code, as the
// splitter searches each chunk: a start code that a piece's boundary cuts is
// not found; once synchronised, one is.
TEST(GroupScanner, SearchesEachFeedOnItsOwnUntilSynchronised) {
  RecordingBuilder b;
  b.Raw(Bytes(10, 0x33));
  b.Group().Video(10);
  b.Group().Video(10);
  b.Group().Video(10);
  const Bytes& bytes = b.Bytes();
  for (bool bEachFeed : {false, true}) {
    SCOPED_TRACE(bEachFeed);
    CGroupScanner::Options options;
    options.nStreamKind = STREAM_VIDEO;
    options.nSyncWindow = 0;
    options.bSyncInEachFeed = bEachFeed;
    CGroupScanner scanner(options);
    // Cuts through the first start code, then through the third: the
    // second lies whole in the second piece.
    const std::vector<size_t> cuts = {12, b.Groups()[2].offset + 2, bytes.size()};
    size_t at = 0;
    for (size_t end : cuts) {
      scanner.Feed(bytes.data() + at, end - at);
      at = end;
    }
    scanner.Finish();
    EXPECT_EQ(scanner.Report().nGroups, bEachFeed ? 2u : 3u);
  }
}

// Without a history, groups that lie whole in a piece pass, and one that a
// piece's end cuts is dropped as it is found; the gate judges again after it.
TEST(GroupScanner, WithoutAHistoryDropsCutGroups) {
  RecordingBuilder b;
  b.Group().Video(100);
  b.Group().Video(100);
  b.Group({.type = 0x1003}).Video(100);  // refused, were the gate to judge it
  const Bytes& bytes = b.Bytes();
  struct Drops : IScanObserver {
    std::vector<ScanDamage> drops;
    void OnGroup(const ScanGroup&) override {}
    void OnDropped(ScanDamage reason, bool) override { drops.push_back(reason); }
  } drops;
  CGroupScanner::Options options;
  options.nStreamKind = STREAM_VIDEO;
  options.nCarryCap = 0;
  CGroupScanner scanner(options, &drops);
  EXPECT_FALSE(scanner.IsUsable());
  const size_t cut = b.Groups()[1].offset + 60;
  scanner.Feed(bytes.data(), cut);
  scanner.Feed(bytes.data() + cut, bytes.size() - cut);
  scanner.Finish();
  EXPECT_EQ(drops.drops, std::vector<ScanDamage>{ScanDamage::kNoHistory});
  EXPECT_EQ(scanner.Report().nGroups, 1u);
  EXPECT_EQ(scanner.Report().nRefused, 1u);
}

}  // namespace
