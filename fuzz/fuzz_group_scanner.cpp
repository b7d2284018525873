// The scanner alone, on every input: the stream scanned in one piece, in
// pieces cut where the input says, walking headers only in those pieces,
// and skipping what that walk does not need. Each scan holds together (its
// groups are whole groups in order, the gate decides as it would, the
// damaged ranges and the groups passed on tile the stream, the report counts
// what was seen), and all report the same groups, ranges and counts.
//
// Input layout:
//   byte 0      bit 7 set: a search window of the pull reader's 102400 bytes
//               before the first start code; otherwise 16 + the next two
//               bytes. Bit 6: the stream was expected to run 1 + those bytes
//               further (a file that shrank). Bit 5: a carry-over buffer of
//               64 + those bytes, so that groups too long for it come with
//               short inputs. Bit 4: no search window.
//   bytes 1-2   (see byte 0)
//   bytes 3-6   the seed of the pieces the scanner is fed in
//   the rest    the recording file: the stream header (its stream kind
//               chooses the gate), then the stream
#include <cstdio>
#include <vector>

#include "fuzz_support.h"
#include "recording/recording.h"
#include "support/scan_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ControlBytes in(data, size);
  const uint8_t mode = in.U8();
  const uint16_t value = in.U16();
  const uint32_t seed = in.U32();
  if (in.RestSize() < recording::kStreamHeaderSize) return 0;
  const uint8_t* const p = in.Rest() + recording::kStreamHeaderSize;
  const size_t n = in.RestSize() - recording::kStreamHeaderSize;

  CGroupScanner::Options options;
  options.nStreamKind = ReadLE16(in.Rest() + kStreamHeaderKindOffset);
  options.nSyncWindow = (mode & 0x10) ? 0 : (mode & 0x80) ? kReadRequestSize : 16 + uint32_t{value};
  if (mode & 0x20) options.nCarryCap = 64 + uint32_t{value};
  const uint64_t llExpected = (mode & 0x40) ? n + 1 + value : 0;

  // The lists and the scanners are kept across inputs, so that an input
  // allocates nothing that outlives it and next to nothing in all.
  static std::vector<size_t> cuts;
  scancheck::CutsFromSeed(seed, n, &cuts);
  static scancheck::Scans scans;
  const std::string error = scancheck::CheckScans(p, n, options, cuts, llExpected, &scans);
  if (!error.empty()) std::fprintf(stderr, "%s\n", error.c_str());
  FUZZ_CHECK(error.empty());
  return 0;
}
