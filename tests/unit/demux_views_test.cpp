// The group and block views and the start code search, over bytes laid out
// by hand. Every buffer is a heap block of exactly its size, so that a read
// past the data is an AddressSanitizer report.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "demux/group_parser.h"
#include "demux/start_code.h"
#include "platform/win32/debug_output.h"

namespace {

// An exact-size heap copy of some bytes.
struct Exact {
  explicit Exact(const std::vector<uint8_t>& v) : n(v.size()), p(new uint8_t[v.size() ? v.size() : 1]) {
    if (n) std::memcpy(p.get(), v.data(), n);
  }
  const uint8_t* begin() const { return p.get(); }
  const uint8_t* end() const { return p.get() + n; }
  size_t n;
  std::unique_ptr<uint8_t[]> p;
};

void Put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

std::vector<uint8_t> BlockBytes(uint16_t kind, uint32_t lengthField, size_t payloadBytes,
                                uint8_t fill = 0xAB) {
  std::vector<uint8_t> v = {static_cast<uint8_t>(kind), static_cast<uint8_t>(kind >> 8)};
  v.resize(16, 0xEE);
  Put32(v, lengthField);
  v.resize(v.size() + payloadBytes, fill);
  return v;
}

std::vector<uint8_t> Block(uint16_t kind, uint32_t length, uint8_t fill = 0xAB) {
  return BlockBytes(kind, length, length, fill);
}

std::vector<uint8_t> GroupHeader(uint32_t countCode, uint32_t startCode = 1) {
  std::vector<uint8_t> v;
  Put32(v, startCode);
  Put32(v, 0x80000000u);
  Put32(v, 0);
  Put32(v, 0x00000001);  // flag byte 1
  Put32(v, countCode);
  Put32(v, 0);
  Put32(v, 0x1001);
  Put32(v, 0x1000 + 25);
  v.resize(48, 0x22);
  return v;
}

std::vector<uint8_t> Prefix(std::vector<uint8_t> v, size_t n) {
  v.resize(n);
  return v;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

constexpr uint16_t kA = 0x1001, kA2 = 0x1002, kV = 0x1003, kV2 = 0x1004, kV3 = 0x1005;

// The block at the start of some bytes, as the group walk reads it.
BlockAt ReadBlock(const Exact& data) {
  GroupBytes bytes;
  bytes.pFirst = data.begin();
  bytes.nFirst = bytes.nSize = data.n;
  return ReadBlockAt(bytes, 0);
}

TEST(BlockAtTest, ReadResults) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int32_t result;
    uint64_t need;  // on BR_INCOMPLETE
  };
  const std::vector<Case> cases = {
      {"19 bytes of a valid block", Prefix(Block(kV, 0), 19), BR_INCOMPLETE, 20},
      {"empty payload, header only", Block(kV, 0), BR_OK, 0},
      {"payload ends at the data end", Block(kA, 7), BR_OK, 0},
      {"unknown kind with too few payload bytes", BlockBytes(0x1006, 100, 3), BR_FAIL, 0},
      {"kind 0x1000", Block(0x1000, 0), BR_FAIL, 0},
      {"video kind with too few payload bytes", BlockBytes(kV, 100, 99), BR_INCOMPLETE, 120},
      {"length field 0xFFFFFFFF", BlockBytes(kV, 0xFFFFFFFFu, 40), BR_INCOMPLETE, 20 + uint64_t{0xFFFFFFFFu}},
      {"length field 0x7FFFFFFF", BlockBytes(kA2, 0x7FFFFFFFu, 40), BR_INCOMPLETE,
       20 + uint64_t{0x7FFFFFFFu}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exact data(c.bytes);
    const BlockAt b = ReadBlock(data);
    EXPECT_EQ(b.nResult, c.result);
    if (c.result == BR_OK) {
      EXPECT_EQ(b.nLength, data.n - 20);
    } else if (c.result == BR_INCOMPLETE) {
      EXPECT_EQ(b.nNeed, c.need);
    }
  }
}

TEST(BlockAtTest, KindIsReadAsSixteenBits) {
  for (uint8_t high : {0x00, 0xFF}) {
    std::vector<uint8_t> v = Block(kA, 4);
    v[2] = v[3] = high;
    Exact data(v);
    const BlockAt b = ReadBlock(data);
    ASSERT_EQ(b.nResult, BR_OK);
    EXPECT_EQ(b.nKind, 0x1001);
  }
}

// A walk over bytes that lie in one piece.
int32_t WalkOver(const uint8_t* p, size_t n, GroupWalk& walk) {
  GroupBytes bytes;
  bytes.pFirst = p;
  bytes.nFirst = bytes.nSize = n;
  return WalkGroup(bytes, walk);
}

TEST(GroupWalkTest, Results) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int32_t result;
    size_t end;  // group end offset on BR_OK
    bool cut;    // a block of an unknown kind ended the group
  };
  const std::vector<uint8_t> a = Block(kA, 160), v = Block(kV, 1000);
  const std::vector<Case> cases = {
      {"47 bytes with a start code", Prefix(GroupHeader(0x1000), 47), BR_INCOMPLETE, 0, false},
      {"48 bytes without a start code", GroupHeader(0x1000, 2), BR_FAIL, 0, false},
      {"no start code, whatever follows", Cat({GroupHeader(0x1001, 0x100), a}), BR_FAIL, 0, false},
      {"count code 0x1000: the header alone", Cat({GroupHeader(0x1000), a}), BR_OK, 48, false},
      {"two blocks and more data", Cat({GroupHeader(0x1002), a, v, a, a}), BR_OK, 48 + a.size() + v.size(),
       false},
      {"third block cut by the data end", Cat({GroupHeader(0x1003), a, v, Prefix(a, a.size() - 1)}),
       BR_INCOMPLETE, 0, false},
      {"third block header cut", Cat({GroupHeader(0x1003), a, v, std::vector<uint8_t>(19, 0x01)}),
       BR_INCOMPLETE, 0, false},
      {"unknown kind cuts the group", Cat({GroupHeader(0x1003), a, Block(0x2000, 0), v}), BR_OK,
       48 + a.size(), true},
      {"unknown first block: no blocks", Cat({GroupHeader(0x1002), Block(0x0001, 0)}), BR_OK, 48, true},
      {"count code below 0x1000 runs to the data end", Cat({GroupHeader(0x0FFF), a, v, a}), BR_INCOMPLETE, 0,
       false},
      {"count code 0 cut by an unknown kind", Cat({GroupHeader(0), a, v, Block(0x7777, 0)}), BR_OK,
       48 + a.size() + v.size(), true},
      {"huge length field in the second block",
       Cat({GroupHeader(0x1002), a, BlockBytes(kV, 0xFFFFFFF0u, 64)}), BR_INCOMPLETE, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host::DebugOutputCapture debug;
    Exact data(c.bytes);
    GroupWalk walk;
    EXPECT_EQ(WalkOver(data.begin(), data.n, walk), c.result);
    if (c.result == BR_OK) {
      EXPECT_EQ(walk.nCursor, c.end);
    }
    EXPECT_EQ(walk.bCut, c.cut);
    EXPECT_TRUE(debug.Texts().empty()) << "the walk is silent; its callers report a cut";
  }
}

// The cursor visits every block of a group once, in order, with its kind
// and class, and stops at the group's end.
TEST(GroupWalkTest, BlocksInGroupOrder) {
  const std::vector<uint8_t> bytes =
      Cat({GroupHeader(0x1005), Block(kA, 10, 1), Block(kV, 20, 2), Block(kA2, 30, 3), Block(kV2, 40, 4),
           Block(kV3, 50, 5), Block(kA, 60, 6)});
  Exact data(bytes);
  GroupWalk walk;
  ASSERT_EQ(WalkOver(data.begin(), data.n, walk), BR_OK);
  GroupBytes group;
  group.pFirst = data.begin();
  group.nFirst = group.nSize = walk.nCursor;
  std::vector<uint16_t> kinds;
  std::vector<uint32_t> lengths;
  std::vector<size_t> offsets;
  std::string classes;
  for (CBlockCursor b(group); b.Valid(); b.Next()) {
    kinds.push_back(b.Kind());
    lengths.push_back(b.Length());
    offsets.push_back(b.Offset());
    EXPECT_EQ(b.BlockLength(), 20u + b.Length());
    classes += b.IsAudio() ? (b.IsVideo() ? '?' : 'a') : (b.IsVideo() ? 'v' : '-');
  }
  EXPECT_EQ(kinds, (std::vector<uint16_t>{kA, kV, kA2, kV2, kV3}));
  EXPECT_EQ(lengths, (std::vector<uint32_t>{10, 20, 30, 40, 50}));
  EXPECT_EQ(offsets, (std::vector<size_t>{48, 78, 118, 168, 228}));
  EXPECT_EQ(classes, "avavv");
}

// A group that grows at its end, walked step by step, ends exactly as a
// walk over all of its bytes does, at every step.
TEST(GroupWalkTest, ContinuedWalkMatchesAFreshWalkAtEveryLength) {
  const std::vector<std::vector<uint8_t>> groups = {
      Cat({GroupHeader(0x1003), Block(kA, 160), Block(kV, 3000), Block(kA, 160), Block(kA, 9)}),
      Cat({GroupHeader(0x1004), Block(kA, 0), Block(kV, 50), Block(0x2222, 5), Block(kV, 70)}),
      Cat({GroupHeader(0x0800), Block(kV, 5), Block(kV, 600), Block(kA, 7)}),
      Cat({GroupHeader(0x1000), Block(kV, 5)}),
  };
  // The third never completes: its count code is below the base.
  const std::vector<int32_t> finals = {BR_OK, BR_OK, BR_INCOMPLETE, BR_OK};
  for (size_t gi = 0; gi < groups.size(); ++gi) {
    Exact data(groups[gi]);
    for (size_t step : {1, 7, 20, 48, 333}) {
      GroupWalk walk;
      int32_t got = BR_INCOMPLETE;
      for (size_t len = 0; got == BR_INCOMPLETE; len = std::min(len + step, data.n)) {
        SCOPED_TRACE("group " + std::to_string(gi) + " step " + std::to_string(step) + " length " +
                     std::to_string(len));
        GroupWalk fresh;
        const int32_t expected = WalkOver(data.begin(), len, fresh);
        got = WalkOver(data.begin(), len, walk);
        ASSERT_EQ(got, expected);
        if (got == BR_INCOMPLETE) {
          // The need is always beyond the bytes held.
          EXPECT_GT(walk.nNeed, len);
          if (len == data.n) break;
        } else if (got == BR_OK) {
          EXPECT_EQ(walk.nCursor, fresh.nCursor);
          EXPECT_EQ(walk.bCut, fresh.bCut);
        }
      }
      EXPECT_EQ(got, finals[gi]) << "group " << gi;
    }
  }
}

TEST(StartCodeTest, MatchReadsOnlyTheBytesGiven) {
  struct Case {
    std::vector<uint8_t> bytes;
    StartCodeMatch match;
  };
  const std::vector<Case> cases = {
      {{}, StartCodeMatch::kMaybe},
      {{1}, StartCodeMatch::kMaybe},
      {{2}, StartCodeMatch::kNo},
      {{1, 0, 0}, StartCodeMatch::kMaybe},
      {{1, 0, 1}, StartCodeMatch::kNo},
      {{1, 0, 0, 0}, StartCodeMatch::kMaybe},
      {{1, 0, 0, 0, 1, 0, 0}, StartCodeMatch::kMaybe},
      {{1, 0, 0, 0, 2}, StartCodeMatch::kYes},
      {{1, 0, 0, 0, 1, 0, 0, 0}, StartCodeMatch::kNo},
      {{1, 0, 0, 0, 1, 0, 0, 1}, StartCodeMatch::kYes},
      {{1, 0, 0, 0, 0, 0, 0, 0, 9, 9}, StartCodeMatch::kYes},
  };
  for (const Case& c : cases) {
    Exact data(c.bytes);
    EXPECT_EQ(MatchStartCode(data.begin(), data.n), c.match) << ::testing::PrintToString(c.bytes);
  }
}

TEST(StartCodeTest, SearchPositions) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    StartCodeMatch match;
    size_t position;  // of the start code, or of the undecided position
  };
  const std::vector<Case> cases = {
      {"a start code alone: undecided", {1, 0, 0, 0}, StartCodeMatch::kMaybe, 0},
      {"empty", {}, StartCodeMatch::kNo, 0},
      {"at the start", {1, 0, 0, 0, 5, 0, 0, 0, 7}, StartCodeMatch::kYes, 0},
      {"run of ones: the last one", {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0}, StartCodeMatch::kYes, 8},
      {"after junk", {9, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0}, StartCodeMatch::kYes, 4},
      {"in the last four bytes", {9, 9, 9, 9, 1, 0, 0, 0}, StartCodeMatch::kMaybe, 4},
      {"second word cut, already not 1", {9, 9, 1, 0, 0, 0, 7}, StartCodeMatch::kYes, 2},
      {"second word cut, undecided", {9, 9, 1, 0, 0, 0, 1, 0, 0}, StartCodeMatch::kMaybe, 2},
      {"only ones", std::vector<uint8_t>{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}, StartCodeMatch::kMaybe, 8},
      {"no 01 byte", {9, 9, 9, 9, 9, 9, 9, 9, 9}, StartCodeMatch::kNo, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exact data(c.bytes);
    size_t at = 12345;
    EXPECT_EQ(SearchStartCode(data.begin(), data.n, &at), c.match);
    EXPECT_EQ(at, c.position);
  }
}

}  // namespace
