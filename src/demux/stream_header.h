// The stream header that arrives in the input format block, and the stream
// description derived from it. ReadStreamDescription is the pure parse;
// CDemultiplexer::CheckStreamHeader applies it to the demultiplexer's state.
#pragma once

#include <cstdint>

#include "demux/layout.h"
#include "platform/dshow.h"

// The 40-byte stream header that comes at the start of the input format block
// and is copied into both output format blocks. Fields are read little-endian
// from the bytes.
struct StreamHeader {
  BYTE bytes[kStreamHeaderSize];
  StreamHeaderView View() const { return StreamHeaderView(bytes); }
};
static_assert(sizeof(StreamHeader) == kStreamHeaderSize, "the stream header is 40 bytes");

struct StreamDescription {
  StreamHeader header;
  int32_t nWidth;
  int32_t nHeight;
  int32_t nFrameRate;
  REFERENCE_TIME rtVideoFrameDur;  // at rate 1.0; 0 for a frame rate of 0
  REFERENCE_TIME rtAudioFrameDur;
  int32_t nPrimingCodec;  // the audio codec that chooses the priming sample
  int32_t nOutputPins;    // 1 or 2; 0 for a stream kind the filter does not know
};

// Parses the first kInputFormatSize bytes of a format block.
StreamDescription ReadStreamDescription(const uint8_t* pFormat);

// The number of output pins a stream kind has: 1 or 2, or 0 for a kind the
// filter does not know.
int32_t OutputCountOf(uint16_t nStreamKind);

// Replaces what *pmt held by a MEDIATYPE_RecorderStream type with this
// subtype and format type, without a format block, with the flags of every
// type the splitter offers: variable-size samples, temporal compression.
void ResetToRecorderType(CMediaType* pmt, const GUID& subtype, const GUID& formattype);

// The container's media type, the one type that carries a recording stream
// between the source and the splitter: MEDIATYPE_RecorderStream,
// MEDIASUBTYPE_RecorderSystem, FORMAT_RecorderHeader, and the input format
// block when one is given (kInputFormatSize bytes). Its two offers differ in
// their sample flags, which the splitter never reads but each offer's peers
// have always seen:
enum class ContainerSamples {
  kGroups,  // the splitter's input pin: variable-size samples, temporal compression
  kBytes,   // the source's byte stream: fixed one-byte samples, no temporal compression
};
// Replaces what *pmt held. E_OUTOFMEMORY when the format block cannot be
// allocated.
HRESULT SetContainerMediaType(CMediaType* pmt, ContainerSamples samples, const BYTE* pFormat);

// The frame duration, in 100-ns units, of a rate in frames per second,
// truncated; 0 for a rate of 0, whose frame time is not defined.
REFERENCE_TIME FrameDurationFromRate(uint32_t nFramesPerSecond);
