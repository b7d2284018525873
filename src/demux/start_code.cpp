#include "demux/start_code.h"

#include <cstring>

bool FindStartCodeIn(const uint8_t*& p, int32_t m) {
  if (m <= 4) return false;
  const uint8_t* const end = p + m;
  const uint8_t* const last = end - 5;
  for (const uint8_t* x = p; x <= last; ++x) {
    // A start code begins with the byte 01; skip to the next one.
    x = static_cast<const uint8_t*>(std::memchr(x, 1, static_cast<size_t>(last - x) + 1));
    if (!x) break;
    if (MatchStartCode(x, static_cast<size_t>(end - x)) == StartCodeMatch::kYes) {
      p = x;
      return true;
    }
  }
  p = end - 4;
  return false;
}
