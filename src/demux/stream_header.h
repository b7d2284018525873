// The stream header that arrives in the input format block, and the stream
// description derived from it. ReadStreamDescription is the pure parse;
// CFileSplitter::CheckStreamHeader applies it to the filter's state.
#pragma once

#include <cstdint>

#include "demux/demux_state.h"

// The format block: the 40-byte stream header, then the 32-bit frame rate.
constexpr uint32_t kStreamFormatSize = 44;
// Format dates from this one on carry an explicit width and height.
constexpr uint32_t kExplicitSizeDate = 0x20040308;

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

// Parses the first kStreamFormatSize bytes of a format block.
StreamDescription ReadStreamDescription(const uint8_t* pFormat);

// The frame duration, in 100-ns units, of a rate in frames per second,
// truncated; 0 for a rate of 0, whose frame time is not defined.
REFERENCE_TIME FrameDurationFromRate(uint32_t nFramesPerSecond);
