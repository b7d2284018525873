// The output pins' media types. Each format block begins with the 40-byte
// stream header, so that it travels on to the decoders, and the standard
// VIDEOINFOHEADER or WAVEFORMATEX follows at offset 40.
#include <cstring>

#include "filter/input_pin.h"
#include "filter/splitter.h"
#include "demux/stream_header.h"
#include "ids/ids.h"

namespace {

constexpr ULONG kVideoFormatSize = 128;
constexpr ULONG kAudioFormatSize = 60;
constexpr size_t kHeaderSize = kStreamHeaderSize;
static_assert(kHeaderSize + sizeof(VIDEOINFOHEADER) == kVideoFormatSize, "video format block layout");
static_assert(kHeaderSize + sizeof(WAVEFORMATEX) + 2 == kAudioFormatSize, "audio format block layout");

constexpr WORD kAudioFormatTag = 0x4061;

bool HasTag(const StreamHeader& h, const char (&tag)[5]) { return std::memcmp(h.bytes, tag, 4) == 0; }

const GUID& VideoSubtype(const StreamHeader& h) {
  if (HasTag(h, "4HZQ") || HasTag(h, "4MZQ")) return MEDIASUBTYPE_RecorderVideoA;
  if (HasTag(h, "4MXQ")) return MEDIASUBTYPE_RecorderVideoB;
  return GUID_NULL;
}

const GUID& AudioSubtype(const StreamHeader& h) {
  switch (h.View().AudioCodec()) {
    case 0x1011:
    case 0x1012:
    case 0x1013:
    case 0x7221:
      return MEDIASUBTYPE_RecorderAudioG722;
    case 0x7110:
    case 0x7111:
      return MEDIASUBTYPE_RecorderAudioG711;
    default:
      return GUID_NULL;
  }
}

// Hands a built type to the caller in place of what it held. The format
// block moves over; nothing is copied.
void HandOver(CMediaType* pmt, const GUID& subtype, const GUID& formattype, BYTE* pFormat, ULONG cbFormat) {
  ResetToRecorderType(pmt, subtype, formattype);
  pmt->cbFormat = cbFormat;
  pmt->pbFormat = pFormat;
}

}  // namespace

HRESULT CFileSplitter::CheckOutputMediaType(int nPinIndex, const CMediaType* pmt) {
  if (!pmt) return E_FAIL;
  const GUID& major = pmt->majortype;
  const GUID& sub = pmt->subtype;
  if (nPinIndex == 0) {
    return major == MEDIATYPE_RecorderStream &&
                   (sub == MEDIASUBTYPE_RecorderVideoA || sub == MEDIASUBTYPE_RecorderVideoB)
               ? S_OK
               : E_FAIL;
  }
  if (nPinIndex == 1) {
    if (major == MEDIATYPE_RecorderStream)
      return sub == MEDIASUBTYPE_RecorderAudioG722 || sub == MEDIASUBTYPE_RecorderAudioG711 ? S_OK : E_FAIL;
    if (major == MEDIATYPE_RecorderAudioAlt) return sub == MEDIASUBTYPE_RecorderAudioAlt ? S_OK : E_FAIL;
  }
  return E_FAIL;
}

HRESULT CFileSplitter::GetOutputMediaType(int nPinIndex, int iPosition, CMediaType* pmt) {
  if (!pmt) return E_FAIL;
  const bool bConnected = m_pInputPin && m_pInputPin->IsConnected();
  const StreamHeader& header = m_Demux.Header();

  if (nPinIndex == 0) {
    if (!bConnected) return E_FAIL;
    if (iPosition != 0) return VFW_S_NO_MORE_ITEMS;

    BYTE* pFormat = static_cast<BYTE*>(CoTaskMemAlloc(kVideoFormatSize));
    if (!pFormat) return E_OUTOFMEMORY;
    VIDEOINFOHEADER vih = {};
    vih.rcSource = {0, 0, m_Demux.Width(), m_Demux.Height()};
    vih.rcTarget = vih.rcSource;
    // A zero frame rate has no frame time; 0 says it is unknown.
    vih.AvgTimePerFrame = FrameDurationFromRate(static_cast<uint32_t>(m_Demux.FrameRate()));
    vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih.bmiHeader.biWidth = m_Demux.Width();
    vih.bmiHeader.biHeight = m_Demux.Height();
    vih.bmiHeader.biPlanes = 1;
    std::memcpy(pFormat, header.bytes, kHeaderSize);
    std::memcpy(pFormat + kHeaderSize, &vih, sizeof(vih));
    HandOver(pmt, VideoSubtype(header), FORMAT_VideoInfo, pFormat, kVideoFormatSize);
    return S_OK;
  }

  if (nPinIndex == 1) {
    if (iPosition != 0) return VFW_S_NO_MORE_ITEMS;
    if (!bConnected) return E_FAIL;

    if (header.View().StreamKind() == STREAM_VIDEO) {
      // A video-only stream: the alternative audio type, set on the caller's
      // type as it is, with no format block.
      pmt->majortype = MEDIATYPE_RecorderAudioAlt;
      pmt->subtype = MEDIASUBTYPE_RecorderAudioAlt;
      pmt->formattype = FORMAT_WaveFormatEx;
      return S_OK;
    }

    BYTE* pFormat = static_cast<BYTE*>(CoTaskMemAlloc(kAudioFormatSize));
    if (!pFormat) return E_OUTOFMEMORY;
    WAVEFORMATEX wfx = {};
    wfx.wFormatTag = kAudioFormatTag;
    const StreamHeaderView view = header.View();
    wfx.nChannels = view.Channels();
    wfx.wBitsPerSample = view.BitsPerSample();
    wfx.nSamplesPerSec = view.SampleRate();
    wfx.nBlockAlign = static_cast<WORD>(int32_t{wfx.nChannels} * int32_t{wfx.wBitsPerSample} / 8);
    wfx.nAvgBytesPerSec = static_cast<DWORD>(uint32_t{wfx.nBlockAlign} * uint32_t{wfx.nSamplesPerSec});
    std::memcpy(pFormat, header.bytes, kHeaderSize);
    std::memcpy(pFormat + kHeaderSize, &wfx, sizeof(wfx));
    std::memset(pFormat + kHeaderSize + sizeof(wfx), 0, kAudioFormatSize - kHeaderSize - sizeof(wfx));
    HandOver(pmt, AudioSubtype(header), FORMAT_WaveFormatEx, pFormat, kAudioFormatSize);
    return S_OK;
  }

  return VFW_S_NO_MORE_ITEMS;
}
