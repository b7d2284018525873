#include "source/recording_scan.h"

#include <vector>

#include "source/recording_data.h"

namespace {

constexpr LONG kGroupHeaderSize = 48;
constexpr LONG kBlockHeaderSize = 20;
constexpr uint32_t kBlockCountBase = 0x1000;
// The largest group that the splitter can reassemble; a longer one never
// reaches its outputs.
constexpr LONGLONG kMaxGroupSize = 512000;
// Header reads fetch this much, so that the headers of small blocks come in
// one read; a search for a start code reads whole windows.
constexpr LONG kHeaderFill = 4096;
constexpr LONG kWindowSize = 65536;

uint16_t Load16(const BYTE* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Load32(const BYTE* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
bool IsStartCode(const BYTE* p) { return Load32(p) == 1 && Load32(p + 4) != 1; }

// A window of the data, refilled on demand.
class CByteWindow {
 public:
  CByteWindow(CRecordingData& data, LONGLONG llEnd) : m_data(data), m_llEnd(llEnd), m_buf(kWindowSize) {}

  HRESULT Error() const { return m_hr; }
  LONGLONG End() const { return m_llEnd; }

  // The n bytes at llPos (n <= kWindowSize), or null when fewer remain before
  // the end or the read failed.
  const BYTE* At(LONGLONG llPos, LONG n, LONG cbFill) {
    if (llPos < m_llPos || llPos + n > m_llPos + m_cb) {
      if (llPos + n > m_llEnd || !Fill(llPos, n > cbFill ? n : cbFill)) return nullptr;
      if (m_cb < n) return nullptr;
    }
    return m_buf.data() + (llPos - m_llPos);
  }

  // The first position at or after llPos, and before llLimit, where a start
  // code qualifies; -1 when there is none.
  LONGLONG FindStartCode(LONGLONG llPos, LONGLONG llLimit) {
    if (llLimit > m_llEnd) llLimit = m_llEnd;
    // The next group normally starts right here: a small read first, whole
    // windows once the search goes on.
    LONG cbFill = kHeaderFill;
    while (llPos + 8 <= m_llEnd && llPos < llLimit) {
      // Every tested position needs its 8 bytes in the window.
      if (llPos < m_llPos || llPos + 8 > m_llPos + m_cb) {
        if (!Fill(llPos, cbFill) || m_cb < 8) return -1;
        cbFill = kWindowSize;
      }
      const BYTE* p = m_buf.data() + (llPos - m_llPos);
      LONGLONG n = m_llPos + m_cb - 7 - llPos;  // positions with 8 bytes in the window
      if (llLimit - llPos < n) n = llLimit - llPos;
      for (LONGLONG i = 0; i < n; ++i) {
        if (p[i] == 1 && IsStartCode(p + i)) return llPos + i;
      }
      llPos += n;
    }
    return -1;
  }

 private:
  bool Fill(LONGLONG llPos, LONG cb) {
    if (cb > kWindowSize) cb = kWindowSize;
    LONG cbRead = 0;
    const HRESULT hr = m_data.ReadAt(llPos, m_buf.data(), cb, &cbRead);
    if (FAILED(hr)) {
      m_hr = hr;
      m_cb = 0;
      return false;
    }
    m_llPos = llPos;
    m_cb = cbRead;
    return true;
  }

  CRecordingData& m_data;
  const LONGLONG m_llEnd;
  std::vector<BYTE> m_buf;
  LONGLONG m_llPos = 0;
  LONG m_cb = 0;
  HRESULT m_hr = S_OK;
};

}  // namespace

HRESULT ScanRecording(CRecordingData& data, LONGLONG llBegin, RecordingScan* pScan) {
  if (!pScan) return E_POINTER;
  *pScan = RecordingScan();
  CByteWindow window(data, data.Size());
  LONGLONG llPos = llBegin;
  for (;;) {
    llPos = window.FindStartCode(llPos, window.End());
    if (llPos < 0) break;
    const BYTE* pHeader = window.At(llPos, kGroupHeaderSize, kHeaderFill);
    if (!pHeader) break;
    uint32_t nRemaining = Load32(pHeader + 16) - kBlockCountBase;
    LONGLONG llCursor = llPos + kGroupHeaderSize;
    LONGLONG nVideo = 0;
    LONGLONG nAudio = 0;
    bool bComplete = true;
    while (nRemaining != 0) {
      const BYTE* pBlock = window.At(llCursor, kBlockHeaderSize, kHeaderFill);
      if (!pBlock) {
        bComplete = false;
        break;
      }
      const uint16_t nKind = Load16(pBlock);
      if (nKind < 0x1001 || nKind > 0x1005) break;  // the group ends before this block
      const LONGLONG llEnd = llCursor + kBlockHeaderSize + Load32(pBlock + 16);
      if (llEnd > window.End() || llEnd - llPos > kMaxGroupSize) {
        bComplete = false;
        break;
      }
      if (nKind >= 0x1003) {
        ++nVideo;
      } else {
        ++nAudio;
      }
      llCursor = llEnd;
      --nRemaining;
    }
    // A group that does not end within the data, or not within the bytes a
    // reader of the stream reassembles, is damage: look for the next group
    // from the byte after its start code's first.
    if (!bComplete) {
      if (FAILED(window.Error())) break;
      ++llPos;
      continue;
    }
    ++pScan->nGroups;
    pScan->nVideoBlocks += nVideo;
    pScan->nAudioBlocks += nAudio;
    llPos = llCursor;
  }
  return window.Error();
}

HRESULT FirstFrameRateCode(CRecordingData& data, LONGLONG llBegin, LONGLONG llLimit, DWORD* pCode) {
  if (!pCode) return E_POINTER;
  *pCode = 0;
  CByteWindow window(data, data.Size());
  const LONGLONG llPos = window.FindStartCode(llBegin, llBegin + llLimit);
  if (llPos >= 0) {
    const BYTE* pHeader = window.At(llPos, kGroupHeaderSize, kGroupHeaderSize);
    if (pHeader) *pCode = Load32(pHeader + 28);
  }
  return window.Error();
}
