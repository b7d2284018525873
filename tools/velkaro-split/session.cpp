#include "session.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "demux/stream_header.h"
#include "filter/splitter.h"
#include "ids/ids.h"
#include "platform/graph/filter_graph.h"
#include "source/recording_data.h"
#include "source/recording_source.h"
#include "tool.h"

std::string Hex(uint32_t v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "0x%0*x", digits, v);
  return buf;
}

std::string StreamKindName(uint16_t kind) {
  switch (kind) {
    case 0x1001:
      return "video";
    case 0x1002:
      return "audio";
    case 0x1003:
      return "multimedia";
  }
  return "unknown (" + Hex(kind, 4) + ")";
}

std::string CodecTagText(const BYTE* h) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    const char c = char(h[i]);
    s += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return s;
}

std::string GuidName(const GUID& g) {
  static const struct {
    const GUID* guid;
    const char* name;
  } kNames[] = {
      {&MEDIATYPE_RecorderStream, "RecorderStream"},
      {&MEDIASUBTYPE_RecorderSystem, "RecorderSystem"},
      {&FORMAT_RecorderHeader, "RecorderHeader"},
      {&MEDIASUBTYPE_RecorderVideoA, "RecorderVideoA"},
      {&MEDIASUBTYPE_RecorderVideoB, "RecorderVideoB"},
      {&MEDIASUBTYPE_RecorderAudioG722, "RecorderAudioG722"},
      {&MEDIASUBTYPE_RecorderAudioG711, "RecorderAudioG711"},
      {&MEDIATYPE_RecorderAudioAlt, "RecorderAudioAlt"},
      {&MEDIASUBTYPE_RecorderAudioAlt, "RecorderAudioAlt"},
      {&FORMAT_VideoInfo, "VideoInfo"},
      {&FORMAT_WaveFormatEx, "WaveFormatEx"},
      {&GUID_NULL, "none"},
  };
  for (const auto& n : kNames) {
    if (*n.guid == g) return n.name;
  }
  char buf[40];
  std::snprintf(buf, sizeof(buf), "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", unsigned(g.Data1),
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
                g.Data4[6], g.Data4[7]);
  return buf;
}

Session::~Session() {
  if (m_pGraph) {
    CComRef<IMediaControl> pControl;
    if (SUCCEEDED(m_pGraph->QueryInterface(IID_IMediaControl, pControl.OutVoid()))) pControl->Stop();
  }
  // Every reference goes before COM does.
  m_pSplitterFilter.Reset();
  m_pSourceFilter.Reset();
  m_pGraph.Reset();
  if (m_bCoInit) CoUninitialize();
}

uint64_t Session::BytesRead() const { return m_pSource ? m_pSource->OutputPin()->BytesRead() : 0; }

IPin* Session::OutputPin(bool audio) const {
  if (!m_pSplitter) return nullptr;
  const int n = m_pSplitter->GetPinCount();
  for (int i = 1; i < n; ++i) {
    CBasePin* pin = m_pSplitter->GetPin(i);
    if (!pin) continue;
    const std::wstring name = pin->Name();
    if (name == (audio ? L"Audio Out" : L"Video Out")) return pin;
  }
  return nullptr;
}

int Session::Open(const std::string& path, uint32_t fps) {
  m_bCoInit = SUCCEEDED(CoInitialize(nullptr));
  std::unique_ptr<CRecordingData> pData;
  HRESULT hr = CRecordingData::OpenFile(path, &pData);
  if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) return Fail(kExitNoFile, path + ": no such file");
  if (FAILED(hr)) return Fail(kExitNoFile, path + ": cannot be opened for reading");
  m_nFileSize = uint64_t(pData->Size());
  if (m_nFileSize < sizeof(m_header)) {
    return Fail(kExitShortFile,
                path + ": " + std::to_string(m_nFileSize) + " bytes, shorter than the 40-byte stream header");
  }
  LONG cbRead = 0;
  if (FAILED(pData->ReadAt(0, m_header, sizeof(m_header), &cbRead)) || cbRead != LONG(sizeof(m_header))) {
    return Fail(kExitNoFile, path + ": cannot read the stream header");
  }
  // The splitter would refuse the connection; say why in the stream's terms.
  BYTE format[kStreamFormatSize] = {};
  std::memcpy(format, m_header, sizeof(m_header));
  if (ReadStreamDescription(format).nOutputPins == 0) {
    const uint16_t kind = uint16_t(m_header[16] | m_header[17] << 8);
    return Fail(kExitRefused, path + ": the splitter refuses the stream header: stream kind " + Hex(kind, 4) +
                                  " is not video (0x1001), audio (0x1002) or multimedia (0x1003)");
  }

  hr = CFilterGraph::Create(IID_IGraphBuilder, m_pGraph.OutVoid());
  if (FAILED(hr)) return Fail(kExitFailed, "cannot create the filter graph");

  CUnknown* pUnk = CRecordingSource::CreateInstance(nullptr, &hr);
  if (!pUnk || FAILED(hr) ||
      FAILED(pUnk->NonDelegatingQueryInterface(IID_IBaseFilter, m_pSourceFilter.OutVoid()))) {
    delete pUnk;
    return Fail(kExitFailed, "cannot create the recording source");
  }
  m_pSource = static_cast<CRecordingSource*>(pUnk);
  m_pSource->SetFrameRate(fps);
  std::wstring name;
  try {
    name = std::filesystem::path(path).wstring();
  } catch (...) {
    // A name without a wide form only leaves GetCurFile without it.
  }
  hr = m_pSource->OpenData(std::move(pData), name);
  if (hr == VFW_E_FILE_TOO_SHORT) return Fail(kExitShortFile, path + ": shorter than its stream header");
  if (FAILED(hr)) return Fail(kExitNoFile, path + ": cannot be read");
  m_nFrameRate = m_pSource->OutputPin()->FrameRate();

  pUnk = CFileSplitter::CreateInstance(nullptr, &hr);
  if (!pUnk || FAILED(hr) ||
      FAILED(pUnk->NonDelegatingQueryInterface(IID_IBaseFilter, m_pSplitterFilter.OutVoid()))) {
    delete pUnk;
    return Fail(kExitFailed, "cannot create the splitter");
  }
  m_pSplitter = static_cast<CFileSplitter*>(pUnk);

  if (FAILED(m_pGraph->AddFilter(m_pSourceFilter.get(), L"Recording Source")) ||
      FAILED(m_pGraph->AddFilter(m_pSplitterFilter.get(), L"Velkaro File Splitter"))) {
    return Fail(kExitFailed, "cannot add the filters to the graph");
  }
  hr = m_pGraph->ConnectDirect(m_pSource->OutputPin(), m_pSplitter->GetPin(0), nullptr);
  if (FAILED(hr)) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "0x%08x", unsigned(hr));
    return Fail(kExitRefused,
                path + ": the splitter refuses the stream (connection failed with " + buf + ")");
  }
  return kExitOk;
}

std::string DurationText(bool video, double video_seconds, bool audio, double audio_seconds,
                         AudioTime counts) {
  const char* note = counts == AudioTime::kWithPriming      ? " with the priming sample"
                     : counts == AudioTime::kWithoutPriming ? " without the priming sample"
                                                            : "";
  char buf[128];
  if (video && audio) {
    std::snprintf(buf, sizeof(buf), "%.3f s (audio %.3f s%s)", video_seconds, audio_seconds, note);
  } else if (audio) {
    std::snprintf(buf, sizeof(buf), "%.3f s (audio%s)", audio_seconds, note);
  } else {
    std::snprintf(buf, sizeof(buf), "%.3f s", video_seconds);
  }
  return buf;
}

namespace {

// The length of the valid UTF-8 sequence at p (at most n bytes), 0 if none
// starts there: no overlong forms, no surrogates, nothing past U+10FFFF.
size_t Utf8Length(const unsigned char* p, size_t n) {
  const unsigned c = p[0];
  if (c < 0x80) return 1;
  size_t len = 0;
  unsigned lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (n < len || p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < len; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return len;
}

}  // namespace

std::string JsonText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0, n = text.size(); i < n;) {
    const size_t len = Utf8Length(p + i, n - i);
    if (len > 0) {
      out.append(text, i, len);
      i += len;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\x%02x", p[i]);
      out += buf;
      ++i;
    }
  }
  return out;
}
