#include "source/recording_scan.h"

#include <algorithm>
#include <new>

#include "source/recording_data.h"

namespace {

// Reads are made in pieces of this size at most; walking a group's headers,
// or where the next group most likely starts, in small ones.
constexpr LONG kReadSize = 256 << 10;
constexpr LONG kHeaderRead = 4096;

// A read buffer no larger than the bytes there are to read (at least one).
std::unique_ptr<BYTE[]> NewReadBuffer(LONGLONG llBytes) {
  const LONGLONG cb = std::max<LONGLONG>(1, std::min<LONGLONG>(kReadSize, llBytes));
  return std::unique_ptr<BYTE[]>(new (std::nothrow) BYTE[static_cast<size_t>(cb)]);
}

RecordingScan CountsOf(const ScanReport& report) {
  RecordingScan scan;
  scan.nGroups = static_cast<LONGLONG>(report.nGroups);
  scan.nVideoBlocks = static_cast<LONGLONG>(report.nVideoBlocks);
  scan.nAudioBlocks = static_cast<LONGLONG>(report.nAudioBlocks);
  return scan;
}

// Feeds the scanner from llBegin until the data ends, llLimit bytes have
// gone by, or `enough` says so.
template <class Enough>
HRESULT FeedFrom(CRecordingData& data, LONGLONG llBegin, LONGLONG llLimit, CGroupScanner& scanner,
                 Enough enough) {
  if (!scanner.IsUsable()) return E_OUTOFMEMORY;
  const LONGLONG llEnd = std::min(data.Size(), llBegin + llLimit);
  std::unique_ptr<BYTE[]> pBuffer = NewReadBuffer(llEnd - llBegin);
  if (!pBuffer) return E_OUTOFMEMORY;
  for (LONGLONG llPos = llBegin; llPos < llEnd && !enough();) {
    const LONG cb = static_cast<LONG>(std::min<LONGLONG>(kReadSize, llEnd - llPos));
    LONG cbRead = 0;
    const HRESULT hr = data.ReadAt(llPos, pBuffer.get(), cb, &cbRead);
    if (FAILED(hr)) return hr;
    if (cbRead <= 0) break;  // the data ended early
    scanner.Feed(pBuffer.get(), static_cast<size_t>(cbRead));
    llPos += cbRead;
  }
  return S_OK;
}

}  // namespace

HRESULT ScanRecording(CRecordingData& data, LONGLONG llBegin, uint16_t nStreamKind, RecordingScan* pScan,
                      ScanReport* pReport) {
  if (!pScan) return E_POINTER;
  *pScan = RecordingScan();
  const LONGLONG llLength = std::max<LONGLONG>(0, data.Size() - llBegin);
  std::unique_ptr<BYTE[]> pBuffer = NewReadBuffer(llLength);
  if (!pBuffer) return E_OUTOFMEMORY;
  // The walk reads headers, so the payloads of a group still incomplete are
  // skipped, not read. Should a group then be dropped as too long, whose
  // bytes are searched, the scan is made again reading every byte.
  for (bool bSkip : {true, false}) {
    CGroupScanner::Options options;
    options.nStreamKind = nStreamKind;
    options.bSkipPayloads = bSkip;
    CGroupScanner scanner(options);
    if (!scanner.IsUsable()) return E_OUTOFMEMORY;
    LONGLONG llPos = 0;
    LONG cbNext = kHeaderRead;
    while (llPos < llLength) {
      const LONGLONG llNeeded = static_cast<LONGLONG>(scanner.NextNeeded());
      if (llNeeded > llPos) {
        scanner.Skip(static_cast<uint64_t>(std::min(llNeeded, llLength) - llPos));
        llPos = static_cast<LONGLONG>(scanner.NextNeeded());
        cbNext = kHeaderRead;
        continue;
      }
      // A search that goes on reads in ever larger pieces; the next group
      // most likely starts right here.
      const LONG cb = static_cast<LONG>(std::min<LONGLONG>(bSkip ? cbNext : kReadSize, llLength - llPos));
      cbNext = std::min(kReadSize, cbNext * 2);
      LONG cbRead = 0;
      const HRESULT hr = data.ReadAt(llBegin + llPos, pBuffer.get(), cb, &cbRead);
      if (FAILED(hr)) return hr;
      if (cbRead <= 0) break;  // the data ended early
      scanner.Feed(pBuffer.get(), static_cast<size_t>(cbRead));
      llPos += cbRead;
    }
    scanner.Finish(static_cast<uint64_t>(llLength));
    if (scanner.Report().bPartial) continue;
    *pScan = CountsOf(scanner.Report());
    if (pReport) *pReport = scanner.Report();
    return S_OK;
  }
  return E_UNEXPECTED;  // not reached: the second pass reads every byte
}

HRESULT FirstFrameRateCode(CRecordingData& data, LONGLONG llBegin, LONGLONG llLimit, DWORD* pCode) {
  if (!pCode) return E_POINTER;
  *pCode = 0;
  CGroupScanner scanner;
  const HRESULT hr = FeedFrom(data, llBegin, llLimit, scanner, [&] { return scanner.Report().bFirstGroup; });
  if (FAILED(hr)) return hr;
  // A group that ends exactly at the limit is complete there.
  if (!scanner.Report().bFirstGroup) scanner.Finish();
  if (scanner.Report().bFirstGroup) *pCode = scanner.Report().nFirstFrameRateCode;
  return S_OK;
}

CStreamScanner::CStreamScanner(LONGLONG llLength, uint16_t nStreamKind)
    : m_llLength(llLength), m_nStreamKind(nStreamKind) {}

void CStreamScanner::Feed(LONGLONG llPos, const BYTE* p, LONG cb) {
  if (m_bAbandoned || cb <= 0 || !p || llPos < 0) return;
  if (m_pScanner && m_pScanner->IsFinished()) return;
  if (llPos == 0) {
    // A new pass from the start.
    CGroupScanner::Options options;
    options.nStreamKind = m_nStreamKind;
    // Only headers are walked; a scan that would have to search skipped
    // bytes leaves the counts to a scan of the data.
    options.bSkipPayloads = true;
    m_pScanner.reset(new (std::nothrow) CGroupScanner(options));
    if (m_pScanner && !m_pScanner->IsUsable()) m_pScanner.reset();
    m_llNext = 0;
  }
  if (!m_pScanner) return;
  if (llPos != m_llNext) {
    // A gap or a step back: this pass sees no longer every byte in order.
    m_pScanner.reset();
    return;
  }
  if (llPos >= m_llLength) return;
  if (cb > m_llLength - llPos) cb = static_cast<LONG>(m_llLength - llPos);
  m_pScanner->Feed(p, static_cast<size_t>(cb));
  m_llNext = llPos + cb;
  if (m_llNext == m_llLength) m_pScanner->Finish();
}

bool CStreamScanner::Result(RecordingScan* pScan) const {
  if (m_llLength == 0 && !m_bAbandoned) {
    *pScan = RecordingScan();
    return true;
  }
  if (!Done()) return false;
  *pScan = CountsOf(m_pScanner->Report());
  return true;
}

bool CStreamScanner::Damaged(std::vector<RecordingDamage>* pRanges, LONGLONG* pnCount) const {
  if (m_llLength == 0 && !m_bAbandoned) {
    pRanges->clear();
    if (pnCount) *pnCount = 0;
    return true;
  }
  if (!Done()) return false;
  const ScanDamageList& damage = m_pScanner->Report().damage;
  pRanges->clear();
  for (size_t i = 0; i < damage.nKept; ++i) {
    pRanges->push_back(
        {static_cast<LONGLONG>(damage.aFirst[i].llBegin), static_cast<LONGLONG>(damage.aFirst[i].llEnd)});
  }
  if (pnCount) *pnCount = static_cast<LONGLONG>(damage.nCount);
  return true;
}
