// The group start code search. A start code is an int32 equal to 1 whose
// following int32 is not 1; in a run of such words the last one starts the
// group. Every test reads only the bytes it is given.
#pragma once

#include <cstddef>
#include <cstdint>

enum class StartCodeMatch {
  kNo,     // the bytes present rule a start code out
  kYes,    // a start code, whatever follows
  kMaybe,  // the bytes present agree with a start code but do not decide it
};

// Judges position p with avail bytes from p to the end of the data. When the
// second word is cut by the end, bytes that already differ from those of 1
// decide it; otherwise it stays undecided.
inline StartCodeMatch MatchStartCode(const uint8_t* p, size_t avail) {
  static constexpr uint8_t kOne[4] = {1, 0, 0, 0};
  const size_t first = avail < 4 ? avail : 4;
  for (size_t i = 0; i < first; ++i) {
    if (p[i] != kOne[i]) return StartCodeMatch::kNo;
  }
  if (avail < 4) return StartCodeMatch::kMaybe;
  const size_t second = avail < 8 ? avail - 4 : 4;
  for (size_t i = 0; i < second; ++i) {
    if (p[4 + i] != kOne[i]) return StartCodeMatch::kYes;
  }
  return second == 4 ? StartCodeMatch::kNo : StartCodeMatch::kMaybe;
}

// The first position from p, within the n bytes, that the bytes present do
// not rule out: kYes with *pOffset at a start code, kMaybe with *pOffset at
// a position that the end of the bytes leaves undecided (it lies within the
// last 7 bytes, and no later position can be a start code), or kNo. The one
// search, the group engine's.
StartCodeMatch SearchStartCode(const uint8_t* p, size_t n, size_t* pOffset);
