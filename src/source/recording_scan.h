// What the source reports of a recording's group stream, from the one
// scanner of the format (demux/group_scanner.h): how many groups and blocks
// the splitter passes on, the first group's frame rate code, and the damaged
// ranges. Either by reading the data (ScanRecording, FirstFrameRateCode) or
// on the way, from bytes as the source's reading thread hands them out in
// order (CStreamScanner).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "demux/group_scanner.h"
#include "platform/dshow.h"

class CRecordingData;

struct RecordingScan {
  LONGLONG nGroups = 0;
  LONGLONG nVideoBlocks = 0;  // kinds 0x1003 to 0x1005
  LONGLONG nAudioBlocks = 0;  // kinds 0x1001 and 0x1002
};

// Bytes of the group stream that reach no output, the range [llBegin, llEnd).
struct RecordingDamage {
  LONGLONG llBegin = 0;
  LONGLONG llEnd = 0;
};

// Scans the data from llBegin to its end for a stream of the given kind,
// in bounded reads. Fails only on a read error. pReport, when given,
// receives the whole report.
HRESULT ScanRecording(CRecordingData& data, LONGLONG llBegin, uint16_t nStreamKind, RecordingScan* pScan,
                      ScanReport* pReport = nullptr);

// The frame rate code (group header offset 28) of the first complete group
// within llLimit bytes of llBegin; *pCode is 0 when there is none.
HRESULT FirstFrameRateCode(CRecordingData& data, LONGLONG llBegin, LONGLONG llLimit, DWORD* pCode);

// The same scan made over bytes as they stream past in order, so that a
// recording read from start to end is scanned on the way, without reading it
// again. Positions are those of the group stream. Bytes that do not continue
// where the previous ones ended stop the scan, except from position 0, which
// starts it again.
class CStreamScanner {
 public:
  CStreamScanner(LONGLONG llLength, uint16_t nStreamKind);

  void Feed(LONGLONG llPos, const BYTE* p, LONG cb);
  // Stops the scan for good.
  void Abandon() { m_bAbandoned = true; }
  // True, with the result, once every byte was fed and the scan held.
  bool Result(RecordingScan* pScan) const;
  // True, with the first damaged ranges in stream order (at most
  // ScanDamageList::kKept), on the same terms; *pnCount, when given, is
  // how many there are in all.
  bool Damaged(std::vector<RecordingDamage>* pRanges, LONGLONG* pnCount = nullptr) const;

 private:
  bool Done() const {
    return !m_bAbandoned && m_pScanner && m_pScanner->IsFinished() && !m_pScanner->Report().bPartial;
  }

  const LONGLONG m_llLength;
  const uint16_t m_nStreamKind;
  bool m_bAbandoned = false;
  LONGLONG m_llNext = 0;  // where the next fed bytes must start
  std::unique_ptr<CGroupScanner> m_pScanner;
};
