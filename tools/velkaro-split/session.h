// The graph that probe and demux build on the host layer: the recording
// source reading the file and the splitter connected to it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/dshow.h"

class CFileSplitter;
class CRecordingSource;

class Session {
 public:
  Session() = default;
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens the file, builds the graph and connects source to splitter. Returns
  // an exit code, with the reason printed on stderr when it is not 0.
  int Open(const std::string& path, uint32_t fps);

  IGraphBuilder* Graph() const { return m_pGraph.get(); }
  CFileSplitter* Splitter() const { return m_pSplitter; }
  CRecordingSource* Source() const { return m_pSource; }
  // The splitter's output pin that carries video or audio, or null.
  IPin* OutputPin(bool audio) const;
  uint32_t FrameRate() const { return m_nFrameRate; }
  const BYTE* Header() const { return m_header; }
  uint64_t FileSize() const { return m_nFileSize; }
  // Stream bytes the source has read for the splitter so far, as the source
  // counts them.
  uint64_t BytesRead() const;

 private:
  CComRef<IGraphBuilder> m_pGraph;
  CComRef<IBaseFilter> m_pSourceFilter;
  CComRef<IBaseFilter> m_pSplitterFilter;
  CRecordingSource* m_pSource = nullptr;
  CFileSplitter* m_pSplitter = nullptr;
  bool m_bCoInit = false;
  uint32_t m_nFrameRate = 0;
  uint64_t m_nFileSize = 0;
  BYTE m_header[40] = {};
};

// The name of a media type identifier of this system or of the platform.
std::string GuidName(const GUID& g);
std::string StreamKindName(uint16_t kind);
std::string CodecTagText(const BYTE* header);
