#include "demux/start_code.h"

#include <cstring>

StartCodeMatch SearchStartCode(const uint8_t* p, size_t n, size_t* pOffset) {
  const uint8_t* const end = p + n;
  for (const uint8_t* x = p; x < end; ++x) {
    // A start code begins with the byte 01; skip to the next one.
    x = static_cast<const uint8_t*>(std::memchr(x, 1, static_cast<size_t>(end - x)));
    if (!x) break;
    const StartCodeMatch match = MatchStartCode(x, static_cast<size_t>(end - x));
    if (match != StartCodeMatch::kNo) {
      *pOffset = static_cast<size_t>(x - p);
      return match;
    }
  }
  *pOffset = n;
  return StartCodeMatch::kNo;
}
