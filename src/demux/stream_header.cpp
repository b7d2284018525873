#include "demux/stream_header.h"

#include <cstring>

#include "demux/demultiplexer.h"
#include "demux/group_parser.h"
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

}  // namespace

REFERENCE_TIME FrameDurationFromRate(uint32_t nFramesPerSecond) {
  if (nFramesPerSecond == 0) return 0;
  // At least one frame per second: the quotient is at most 10^7.
  return static_cast<REFERENCE_TIME>(10000000.0 / nFramesPerSecond);
}

StreamDescription ReadStreamDescription(const uint8_t* pFormat) {
  StreamDescription d = {};
  std::memcpy(d.header.bytes, pFormat, sizeof(d.header.bytes));
  const StreamHeaderView h = d.header.View();

  if (h.HasExplicitSize()) {
    d.nWidth = h.Width();
    d.nHeight = h.Height();
  } else {
    const PictureSize size = OlderLayoutSize(h.SizeCode(), h.VideoStandard());
    d.nWidth = size.nWidth;
    d.nHeight = size.nHeight;
  }

  d.nPrimingCodec = PrimingCodecOf(h.AudioCodec());

  const uint32_t nFrameRate = ReadLE32(pFormat + kInputFrameRateOffset);
  d.nFrameRate = static_cast<int32_t>(nFrameRate);
  d.rtVideoFrameDur = FrameDurationFromRate(nFrameRate);
  d.rtAudioFrameDur = kAudioBlockDuration;

  d.nOutputPins = OutputCountOf(h.StreamKind());
  return d;
}

int32_t OutputCountOf(uint16_t nStreamKind) {
  switch (nStreamKind) {
    case STREAM_VIDEO:
    case STREAM_AUDIO:
      return 1;
    case STREAM_MULTIMEDIA:
      return 2;
    default:
      return 0;
  }
}

void ResetToRecorderType(CMediaType* pmt, const GUID& subtype, const GUID& formattype) {
  FreeMediaType(*pmt);
  AM_MEDIA_TYPE& mt = *pmt;
  std::memset(&mt, 0, sizeof(mt));
  mt.majortype = MEDIATYPE_RecorderStream;
  mt.subtype = subtype;
  mt.bFixedSizeSamples = FALSE;
  mt.bTemporalCompression = TRUE;
  mt.formattype = formattype;
}

HRESULT SetContainerMediaType(CMediaType* pmt, ContainerSamples samples, const BYTE* pFormat) {
  ResetToRecorderType(pmt, MEDIASUBTYPE_RecorderSystem, FORMAT_RecorderHeader);
  AM_MEDIA_TYPE& mt = *pmt;
  if (samples == ContainerSamples::kBytes) {
    mt.bFixedSizeSamples = TRUE;
    mt.lSampleSize = 1;
    mt.bTemporalCompression = FALSE;
  }
  if (!pFormat) return S_OK;
  if (!pmt->AllocFormatBuffer(kInputFormatSize)) return E_OUTOFMEMORY;
  std::memcpy(mt.pbFormat, pFormat, kInputFormatSize);
  return S_OK;
}

HRESULT CDemultiplexer::CheckStreamHeader(const AM_MEDIA_TYPE* pmt) {
  if (!pmt) return E_UNEXPECTED;
  if (pmt->formattype != FORMAT_RecorderHeader) return E_UNEXPECTED;
  // The header and the frame rate after it must both be there.
  if (!pmt->pbFormat || pmt->cbFormat < kInputFormatSize) return E_UNEXPECTED;

  const StreamDescription d = ReadStreamDescription(pmt->pbFormat);
  m_Header = d.header;
  // The first-group gate judges by this stream kind.
  m_input.SetStreamKind(m_Header.View().StreamKind());
  m_nWidth = d.nWidth;
  m_nHeight = d.nHeight;
  m_nPrimingCodec = d.nPrimingCodec;
  m_rtVideoFrameDur = m_rtVideoFrameDurBase = m_rtHeaderVideoFrameDur = d.rtVideoFrameDur;
  m_rtAudioFrameDur = m_rtAudioFrameDurBase = m_rtHeaderAudioFrameDur = d.rtAudioFrameDur;
  m_nFrameRate = m_nHeaderFrameRate = d.nFrameRate;
  return d.nOutputPins == 0 ? E_UNEXPECTED : S_OK;
}
