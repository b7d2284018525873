// The clock arithmetic of sample assembly, with a defined result for every
// input: durations are never negative and never overflow, clocks saturate.
#pragma once

#include <cstdint>
#include <limits>

#include "demux/group_parser.h"
#include "demux/stream_header.h"

constexpr REFERENCE_TIME kMaxReferenceTime = std::numeric_limits<REFERENCE_TIME>::max();

// base × (1 / rate), truncated toward zero. A rate that is not a positive
// number (0, negative, NaN) cannot scale a duration and leaves it at its
// rate-1.0 value; an infinite rate gives 0; a product beyond the range of
// REFERENCE_TIME saturates at its maximum.
inline REFERENCE_TIME ScaleDuration(REFERENCE_TIME base, double rate) {
  if (!(rate > 0.0)) return base;
  if (base == 0) return 0;
  const double product = static_cast<double>(base) * (1.0 / rate);
  if (product >= 9223372036854775807.0) return kMaxReferenceTime;
  if (product <= -9223372036854775807.0) return -kMaxReferenceTime;
  return static_cast<REFERENCE_TIME>(product);
}

// The video frame duration that a group's frame rate code announces: the code
// minus 0x1000 is the frame rate, taken as unsigned, so a code below 0x1000
// gives a huge rate and a duration of 0. A rate of 0 has no frame duration;
// the current one (nCurrent) then stays in force.
inline REFERENCE_TIME GroupFrameDuration(uint32_t nRateCode, REFERENCE_TIME nCurrent) {
  const uint32_t nFramesPerSecond = nRateCode - kFrameRateBase;
  return nFramesPerSecond == 0 ? nCurrent : FrameDurationFromRate(nFramesPerSecond);
}

// t + d for a clock, saturating instead of overflowing.
inline REFERENCE_TIME AdvanceClock(REFERENCE_TIME t, REFERENCE_TIME d) {
  if (d > 0 && t > kMaxReferenceTime - d) return kMaxReferenceTime;
  if (d < 0 && t < std::numeric_limits<REFERENCE_TIME>::min() - d)
    return std::numeric_limits<REFERENCE_TIME>::min();
  return t + d;
}
