// The layout of the recording format, in one place: the group and block
// header sizes and offsets, the start code, the block and stream kinds, the
// little-endian readers, and the predicates on kinds. The views, the input
// stage, the scanner, the recording writer, the source and the tool all take
// them from here. Plain C++ with no platform dependency.
#pragma once

#include <cstddef>
#include <cstdint>

// A group: a 48-byte header, then its blocks. A block: a 20-byte header,
// then its payload.
constexpr uint32_t kGroupStartCode = 1;
constexpr size_t kGroupHeaderSize = 48;
constexpr size_t kBlockHeaderSize = 20;
constexpr uint32_t kBlockCountBase = 0x1000;  // block count code = blocks + this
constexpr uint32_t kFrameRateBase = 0x1000;   // frame rate code = frames per second + this

// Offsets of the group header fields.
constexpr size_t kGroupSecondWordOffset = 4;
constexpr size_t kGroupFlagsOffset = 12;
constexpr size_t kGroupBlockCountOffset = 16;
constexpr size_t kGroupTypeOffset = 24;
constexpr size_t kGroupFrameRateOffset = 28;

// Offsets of the block header fields.
constexpr size_t kBlockKindOffset = 0;
constexpr size_t kBlockLengthOffset = 16;

// Block kinds: two audio, three video; any other kind ends a group.
constexpr uint16_t kBlockAudio = 0x1001;
constexpr uint16_t kBlockAudioAlt = 0x1002;
constexpr uint16_t kBlockVideoKey = 0x1003;
constexpr uint16_t kBlockVideoDelta = 0x1004;
constexpr uint16_t kBlockVideoOther = 0x1005;

// Group types the first-group gate knows.
constexpr uint32_t kGroupKey = 0x1001;
constexpr uint32_t kGroupDelta = 0x1002;

// The stream header: 40 bytes, then (in the input format block) the 32-bit
// frame rate.
constexpr size_t kStreamHeaderSize = 40;
constexpr size_t kInputFormatSize = 44;
constexpr size_t kStreamHeaderKindOffset = 16;

// Stream kinds, from the stream header's 16-bit field at offset 16.
constexpr uint16_t STREAM_VIDEO = 0x1001;
constexpr uint16_t STREAM_AUDIO = 0x1002;
constexpr uint16_t STREAM_MULTIMEDIA = 0x1003;

// The carry-over buffer in which the input stage completes a group that
// spans chunks: no longer group ever reaches the outputs.
constexpr int32_t kCarryBufferSize = 512000;
// The pull reader's request size: the chunks the input stage is handed.
constexpr int32_t kReadRequestSize = 102400;
// One audio block plays for 40 ms, in 100-ns units.
constexpr int64_t kAudioBlockDuration = 400000;

// Little-endian reads and writes of fields that may sit at any alignment.
inline uint16_t ReadLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t ReadLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
inline void WriteLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void WriteLE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline bool IsAudioBlockKind(uint32_t kind) { return kind - kBlockAudio < 2u; }
inline bool IsVideoBlockKind(uint32_t kind) { return kind - kBlockVideoKey < 3u; }
inline bool IsKnownBlockKind(uint32_t kind) { return IsAudioBlockKind(kind) || IsVideoBlockKind(kind); }
inline bool IsKnownStreamKind(uint32_t kind) { return kind - STREAM_VIDEO < 3u; }

// The first-group gate: whether a group with this header may be the first
// one passed on after the stream lost its place, for a stream of this kind.
// *pPrime is set when the group arms the priming audio sample (a zero flag
// nibble in an audio-and-video stream).
inline bool FirstGroupPasses(uint16_t nStreamKind, const uint8_t* pGroupHeader, bool* pPrime) {
  *pPrime = false;
  const bool bNibble = (pGroupHeader[kGroupFlagsOffset] & 0x0F) != 0;
  const uint32_t nType = ReadLE32(pGroupHeader + kGroupTypeOffset);
  switch (nStreamKind) {
    case STREAM_VIDEO:
      return nType == kGroupKey || nType == kGroupDelta;
    case STREAM_AUDIO:
      return bNibble;
    case STREAM_MULTIMEDIA:
      if (bNibble) return nType == kGroupKey;
      if (nType != kGroupKey && nType != kGroupDelta) return false;
      *pPrime = true;
      return true;
    default:
      return false;
  }
}
