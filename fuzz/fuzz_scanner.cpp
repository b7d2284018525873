// The scanner against the splitter: a recording from the input plays through
// a whole host graph (a reader cutting the stream into chunks of a size the
// input chooses, the splitter, a capture sink per output pin), and the
// scanner reads the same stream fed in pieces cut where the input says. The
// two scans, in one piece and in pieces, report the same; the samples the
// sinks receive are exactly those the scanner's groups make; and every byte
// that no group passed on holds lies in a damaged range the scanner reports.
//
// Input layout:
//   byte 0      bit 7 set: chunks of the pull reader's 102400 bytes;
//               otherwise 16 + the next two bytes
//   bytes 1-2   (the chunk size, see byte 0)
//   bytes 3-6   the seed of the pieces the scanner is fed in
//   the rest    the recording file: the stream header, then the stream. Its
//               codec tag and audio codec are set to ones whose output types
//               the sinks take; the group stream is used as it comes.
#include <cstdio>
#include <vector>

#include "fuzz_support.h"
#include "scanner_agreement.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ControlBytes in(data, size);
  const uint8_t mode = in.U8();
  const uint16_t chunk = in.U16();
  uint32_t seed = in.U32() | 1;
  std::vector<uint8_t> file(in.Rest(), in.Rest() + in.RestSize());
  if (file.size() <= recording::kStreamHeaderSize) return 0;
  if (!IsKnownStreamKind(ReadLE16(file.data() + kStreamHeaderKindOffset))) return 0;
  WriteLE32(file.data(), recording::FourCC("4HZQ"));
  WriteLE32(file.data() + 32, 0x1013);
  const LONG cbChunk = (mode & 0x80) ? kReadRequestSize : 16 + static_cast<LONG>(chunk);

  std::vector<size_t> cuts;
  const size_t nStream = file.size() - recording::kStreamHeaderSize;
  for (size_t at = 0; at < nStream;) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    at += 1 + seed % 4096;
    cuts.push_back(at);
  }
  const std::string error = agreement::CheckAgreement(file, cbChunk, cuts);
  if (!error.empty()) std::fprintf(stderr, "chunks of %ld: %s\n", static_cast<long>(cbChunk), error.c_str());
  FUZZ_CHECK(error.empty());
  return 0;
}
