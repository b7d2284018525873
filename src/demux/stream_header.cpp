#include "demux/stream_header.h"

#include <cstring>

#include "demux/group_parser.h"
#include "demux/demultiplexer.h"
#include "ids/ids.h"

namespace {

struct PictureSize {
  int32_t nWidth;
  int32_t nHeight;
};

// The older layout's size codes: the size for video standard 0x1001 (the
// 288/576-line family) and for every other standard.
PictureSize OlderLayoutSize(int32_t nSizeCode, uint16_t nStandard) {
  const bool b288 = nStandard == 0x1001;
  switch (nSizeCode) {
    case 0x1002:
      return b288 ? PictureSize{176, 144} : PictureSize{176, 128};
    case 0x1003:
    case 0x1004:
      return b288 ? PictureSize{704, 576} : PictureSize{704, 480};
    case 0x1005:
      return b288 ? PictureSize{96, 80} : PictureSize{96, 64};
    case 0x1006:
      return b288 ? PictureSize{320, 288} : PictureSize{320, 240};
    case 0x1007:
      return PictureSize{160, 128};
    case 0x1008:
      return b288 ? PictureSize{528, 384} : PictureSize{528, 320};
    default:
      return b288 ? PictureSize{352, 288} : PictureSize{352, 240};
  }
}

int32_t PrimingCodec(uint32_t nAudioCodec) {
  if (nAudioCodec == 0) return 0x1001;
  if (nAudioCodec == 0x1003) return 0x1012;
  return static_cast<int32_t>(nAudioCodec);
}

}  // namespace

REFERENCE_TIME FrameDurationFromRate(uint32_t nFramesPerSecond) {
  if (nFramesPerSecond == 0) return 0;
  // At least one frame per second: the quotient is at most 10^7.
  return static_cast<REFERENCE_TIME>(10000000.0 / nFramesPerSecond);
}

StreamDescription ReadStreamDescription(const uint8_t* pFormat) {
  StreamDescription d = {};
  std::memcpy(d.header.bytes, pFormat, sizeof(d.header.bytes));
  const uint8_t* h = d.header.bytes;

  if (ReadLE32(h + 8) >= kExplicitSizeDate) {
    d.nWidth = ReadLE16(h + 28);
    d.nHeight = ReadLE16(h + 30);
  } else {
    const PictureSize size = OlderLayoutSize(static_cast<int32_t>(ReadLE32(h + 28)), ReadLE16(h + 18));
    d.nWidth = size.nWidth;
    d.nHeight = size.nHeight;
  }

  d.nPrimingCodec = PrimingCodec(ReadLE32(h + 32));

  const uint32_t nFrameRate = ReadLE32(pFormat + 40);
  d.nFrameRate = static_cast<int32_t>(nFrameRate);
  d.rtVideoFrameDur = FrameDurationFromRate(nFrameRate);
  d.rtAudioFrameDur = kAudioBlockDuration;

  switch (ReadLE16(h + 16)) {
    case STREAM_VIDEO:
    case STREAM_AUDIO:
      d.nOutputPins = 1;
      break;
    case STREAM_MULTIMEDIA:
      d.nOutputPins = 2;
      break;
    default:
      d.nOutputPins = 0;
      break;
  }
  return d;
}

HRESULT CDemultiplexer::CheckStreamHeader(const AM_MEDIA_TYPE* pmt) {
  if (!pmt) return E_UNEXPECTED;
  if (pmt->formattype != FORMAT_RecorderHeader) return E_UNEXPECTED;
  // The header and the frame rate after it must both be there.
  if (!pmt->pbFormat || pmt->cbFormat < kStreamFormatSize) return E_UNEXPECTED;

  const StreamDescription d = ReadStreamDescription(pmt->pbFormat);
  m_Header = d.header;
  m_nWidth = d.nWidth;
  m_nHeight = d.nHeight;
  m_nPrimingCodec = d.nPrimingCodec;
  m_rtVideoFrameDur = m_rtVideoFrameDurBase = m_rtHeaderVideoFrameDur = d.rtVideoFrameDur;
  m_rtAudioFrameDur = m_rtAudioFrameDurBase = m_rtHeaderAudioFrameDur = d.rtAudioFrameDur;
  m_nFrameRate = m_nHeaderFrameRate = d.nFrameRate;
  if (d.nOutputPins == 0) return E_UNEXPECTED;
  m_nOutputPins = d.nOutputPins;
  return S_OK;
}
