#include "source/recording_scan.h"

#include <cstring>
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
constexpr LONG kHeaderFill = 1024;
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

// ---------------------------------------------------------------------------
// The streaming scan

void CStreamScanner::Reset() {
  m_state = m_llLength > 0 ? kSearch : kDone;
  m_llNext = 0;
  m_llCursor = 0;
  m_llGroup = 0;
  m_nRemaining = 0;
  m_nVideo = 0;
  m_nAudio = 0;
  m_scan = RecordingScan();
  m_llSearch = 0;
  m_bGapOpen = false;
  m_llGap = 0;
  m_damaged.clear();
  m_llTail = 0;
  m_cbTail = 0;
}

void CStreamScanner::Feed(LONGLONG llPos, const BYTE* p, LONG cb) {
  if (m_bAbandoned || m_state == kDone || cb <= 0 || !p) return;
  if (llPos != m_llNext) {
    if (llPos != 0) {
      m_state = kFailed;
      return;
    }
    Reset();  // a new pass from the start
  }
  if (m_state == kFailed) return;
  if (llPos >= m_llLength) return;
  if (cb > m_llLength - llPos) cb = static_cast<LONG>(m_llLength - llPos);
  m_llNext = llPos + cb;
  Step(llPos, p, cb);
  if (m_llNext == m_llLength && m_state != kFailed) {
    // At the end: a search or a group header that the data cuts short ends
    // the walk, as it does over the data, and what it left is damage; a
    // group cut short inside its blocks sends the walk back to search after
    // its start code.
    if (m_state == kBlockHeader) {
      m_state = kFailed;
      return;
    }
    if (m_state == kSearch && m_llSearch < m_llLength) OpenGap(m_llSearch);
    if (m_state == kGroupHeader) OpenGap(m_llGroup);
    CloseGap(m_llLength);
    if (m_state != kFailed) m_state = kDone;
  }
}

bool CStreamScanner::Result(RecordingScan* pScan) const {
  if (m_state != kDone) return false;
  *pScan = m_scan;
  return true;
}

bool CStreamScanner::Damaged(std::vector<RecordingDamage>* pRanges) const {
  if (m_state != kDone) return false;
  *pRanges = m_damaged;
  return true;
}

void CStreamScanner::OpenGap(LONGLONG llPos) {
  if (m_bGapOpen) return;
  m_bGapOpen = true;
  m_llGap = llPos;
}

void CStreamScanner::CloseGap(LONGLONG llPos) {
  if (!m_bGapOpen) return;
  m_bGapOpen = false;
  if (llPos <= m_llGap) return;
  try {
    m_damaged.push_back({m_llGap, llPos});
  } catch (...) {
    Abandon();  // out of memory: the walk over the data will do
  }
}

const BYTE* CStreamScanner::Fetch(LONG n, LONGLONG llChunk, const BYTE* p, LONG cb) {
  if (m_llCursor >= llChunk) {
    const LONGLONG off = m_llCursor - llChunk;
    return off + n <= cb ? p + off : nullptr;
  }
  // The cursor lies in the tail, which ends where the chunk starts.
  const LONG cbInTail = static_cast<LONG>(llChunk - m_llCursor);
  const BYTE* pInTail = m_tail + (m_llCursor - m_llTail);
  if (cbInTail >= n) return pInTail;
  if (cbInTail + cb < n) return nullptr;
  std::memcpy(m_joined, pInTail, static_cast<size_t>(cbInTail));
  std::memcpy(m_joined + cbInTail, p, static_cast<size_t>(n - cbInTail));
  return m_joined;
}

void CStreamScanner::SaveTail(LONGLONG llChunk, const BYTE* p, LONG cb) {
  const LONGLONG llChunkEnd = llChunk + cb;
  if (m_llCursor >= llChunkEnd) {
    m_cbTail = 0;
  } else if (m_llCursor >= llChunk) {
    // Fewer bytes than the header or test needs, so fewer than 48.
    m_cbTail = static_cast<LONG>(llChunkEnd - m_llCursor);
    std::memcpy(m_tail, p + (m_llCursor - llChunk), static_cast<size_t>(m_cbTail));
  } else {
    // The tail from the cursor and the whole chunk, together still short.
    const LONG cbDrop = static_cast<LONG>(m_llCursor - m_llTail);
    std::memmove(m_tail, m_tail + cbDrop, static_cast<size_t>(m_cbTail - cbDrop));
    m_cbTail -= cbDrop;
    std::memcpy(m_tail + m_cbTail, p, static_cast<size_t>(cb));
    m_cbTail += cb;
  }
  m_llTail = m_llCursor;
}

void CStreamScanner::EndGroup() {
  ++m_scan.nGroups;
  m_scan.nVideoBlocks += m_nVideo;
  m_scan.nAudioBlocks += m_nAudio;
  CloseGap(m_llGroup);
  if (m_state == kFailed) return;
  m_state = kSearch;  // at the group's end
  m_llSearch = m_llCursor;
}

void CStreamScanner::Step(LONGLONG llChunk, const BYTE* p, LONG cb) {
  for (;;) {
    switch (m_state) {
      case kSearch: {
        if (m_llCursor >= llChunk) {
          // Within the chunk: test every position with 8 bytes in it.
          LONGLONG off = m_llCursor - llChunk;
          const LONGLONG llLast = static_cast<LONGLONG>(cb) - 8;
          while (off <= llLast && !(p[off] == 1 && IsStartCode(p + off))) ++off;
          m_llCursor = llChunk + off;
          if (off > llLast) {
            SaveTail(llChunk, p, cb);
            return;
          }
        } else {
          const BYTE* q = Fetch(8, llChunk, p, cb);
          if (!q) {
            SaveTail(llChunk, p, cb);
            return;
          }
          if (!IsStartCode(q)) {
            ++m_llCursor;
            continue;
          }
        }
        if (m_llCursor > m_llSearch) OpenGap(m_llSearch);
        m_llGroup = m_llCursor;
        m_state = kGroupHeader;
        break;
      }
      case kGroupHeader: {
        const BYTE* q = Fetch(kGroupHeaderSize, llChunk, p, cb);
        if (!q) {
          SaveTail(llChunk, p, cb);
          return;
        }
        m_nRemaining = Load32(q + 16) - kBlockCountBase;
        m_nVideo = 0;
        m_nAudio = 0;
        m_llCursor = m_llGroup + kGroupHeaderSize;
        if (m_nRemaining == 0) {
          EndGroup();
        } else {
          m_state = kBlockHeader;
        }
        break;
      }
      case kBlockHeader: {
        // A block header must lie within the bytes reassembled for the group
        // too, or the walk searches again from inside it.
        if (m_llCursor + kBlockHeaderSize - m_llGroup > kMaxGroupSize) {
          m_state = kFailed;
          return;
        }
        const BYTE* q = Fetch(kBlockHeaderSize, llChunk, p, cb);
        if (!q) {
          SaveTail(llChunk, p, cb);
          return;
        }
        const uint16_t nKind = Load16(q);
        if (nKind < 0x1001 || nKind > 0x1005) {
          EndGroup();  // the group ends before this block
          break;
        }
        const LONGLONG llEnd = m_llCursor + kBlockHeaderSize + Load32(q + 16);
        if (llEnd > m_llLength || llEnd - m_llGroup > kMaxGroupSize) {
          // The walk would search again from inside bytes already gone.
          m_state = kFailed;
          return;
        }
        if (nKind >= 0x1003) {
          ++m_nVideo;
        } else {
          ++m_nAudio;
        }
        m_llCursor = llEnd;
        if (--m_nRemaining == 0) EndGroup();
        break;
      }
      default:
        return;
    }
  }
}
