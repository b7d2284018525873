// The stream header check with arbitrary format blocks, format types and
// sizes, called directly and through the input pin's CheckMediaType.
//
// Input: one byte choosing the media type's shape, then the format block.
//   bits 0-1  format type: 0 and 3 FORMAT_RecorderHeader, 1 FORMAT_VideoInfo,
//             2 GUID_NULL
//   bit 2     no format block pointer (cbFormat still the block's size)
//   bit 3     no media type at all
//   bit 4     through the input pin (major type and subtype checked first)
//   bit 5     with a wrong subtype (input pin only)
//   bit 6     check the same type a second time on the same filter
// The block is copied to a heap block of exactly its size, so that a read
// past cbFormat is an AddressSanitizer report.
#include <cstdint>
#include <cstring>
#include <vector>

#include "filter/splitter.h"
#include "fuzz_support.h"
#include "ids/ids.h"

namespace {

void CheckDescription(CFileSplitter& f, const uint8_t* block) {
  const uint16_t kind = static_cast<uint16_t>(block[16] | block[17] << 8);
  FUZZ_CHECK(kind == STREAM_VIDEO || kind == STREAM_AUDIO || kind == STREAM_MULTIMEDIA);
  FUZZ_CHECK(f.GetPinCount() == (kind == STREAM_MULTIMEDIA ? 3 : 2));
  const CDemultiplexer& demux = f.Demux();
  FUZZ_CHECK(std::memcmp(demux.Header().bytes, block, 40) == 0);
  FUZZ_CHECK(demux.Width() >= 0 && demux.Width() <= 0xFFFF);
  FUZZ_CHECK(demux.Height() >= 0 && demux.Height() <= 0xFFFF);
  // The description the demultiplexer took is the block's.
  const StreamDescription d = ReadStreamDescription(block);
  FUZZ_CHECK(demux.Width() == d.nWidth && demux.Height() == d.nHeight && demux.FrameRate() == d.nFrameRate);
  // Whatever the frame rate (0 included), the durations are finite, usable
  // clock steps: never negative, never longer than one second per frame.
  FUZZ_CHECK(d.rtVideoFrameDur >= 0 && d.rtVideoFrameDur <= 10000000);
  FUZZ_CHECK(d.rtAudioFrameDur == 400000);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t shape = data[0];
  const uint8_t* payload = data + 1;
  const size_t n = size - 1;

  CMediaType mt;
  // An exact-size copy of the format block, as the media type owns it.
  if (!(shape & 0x04) && n > 0) {
    BYTE* pb = mt.AllocFormatBuffer(static_cast<ULONG>(n));
    FUZZ_CHECK(pb != nullptr);
    std::memcpy(pb, payload, n);
  }
  const BYTE* const pbFormat = mt.pbFormat;
  mt.majortype = MEDIATYPE_RecorderStream;
  mt.subtype = (shape & 0x20) ? MEDIASUBTYPE_RecorderVideoA : MEDIASUBTYPE_RecorderSystem;
  switch (shape & 0x03) {
    case 1:
      mt.formattype = FORMAT_VideoInfo;
      break;
    case 2:
      mt.formattype = GUID_NULL;
      break;
    default:
      mt.formattype = FORMAT_RecorderHeader;
      break;
  }
  // Without a block, the size still says what the block would have held.
  mt.cbFormat = static_cast<ULONG>(n);
  const CMediaType* pmt = (shape & 0x08) ? nullptr : &mt;

  // One filter for the whole run, as a filter sees header after header while
  // the graph tries connections: only the pin count carries over from one
  // check to the next, and it is checked against each accepted header.
  static CFileSplitter* const f = FuzzNewSplitter();
  const int passes = (shape & 0x40) ? 2 : 1;
  for (int pass = 0; pass < passes; ++pass) {
    HRESULT r;
    if (shape & 0x10) {
      CBasePin* in = f->GetPin(0);
      FUZZ_CHECK(in != nullptr);
      r = in->CheckMediaType(pmt);
      const bool typeMatches = pmt && !(shape & 0x20);
      if (!typeMatches) FUZZ_CHECK(r == E_FAIL);
    } else {
      r = f->CheckStreamHeader(pmt);
    }
    // The check answers S_OK or E_UNEXPECTED, and nothing else.
    FUZZ_CHECK(r == S_OK || r == E_UNEXPECTED || ((shape & 0x10) && r == E_FAIL));
    const bool wellFormed = pmt && mt.formattype == FORMAT_RecorderHeader && pbFormat && n >= 40;
    if (r == S_OK) {
      FUZZ_CHECK(wellFormed);
      CheckDescription(*f, pbFormat);
    }
  }
  return 0;
}
