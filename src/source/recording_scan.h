// Walks a recording's group stream by its group and block headers alone,
// without reading payloads: how many groups and video blocks it holds, and
// the frame rate code of its first group. The walk follows the splitter's
// reading of the stream: a group starts at the int32 1 that is not followed
// by another 1, ends after its counted blocks or at a block of unknown kind,
// and bytes that are not a group are searched for the next start code. A
// group that does not end within the data or within 512000 bytes (what the
// splitter can reassemble) is not counted, and the search goes on after its
// start code.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/dshow.h"

class CRecordingData;

struct RecordingScan {
  LONGLONG nGroups = 0;
  LONGLONG nVideoBlocks = 0;  // kinds 0x1003 to 0x1005
  LONGLONG nAudioBlocks = 0;  // kinds 0x1001 and 0x1002
};

// Bytes of the group stream that are not part of any counted group, the
// range [llBegin, llEnd): what resynchronisation skips.
struct RecordingDamage {
  LONGLONG llBegin = 0;
  LONGLONG llEnd = 0;
};

// Walks the data from llBegin to its end. Fails only on a read error.
HRESULT ScanRecording(CRecordingData& data, LONGLONG llBegin, RecordingScan* pScan);

// The frame rate code (group header offset 28) of the first group starting
// within llLimit bytes of llBegin; *pCode is 0 when there is none.
HRESULT FirstFrameRateCode(CRecordingData& data, LONGLONG llBegin, LONGLONG llLimit, DWORD* pCode);

// The same walk made over bytes as they stream past in order, so that a
// recording read from start to end is scanned on the way, without reading
// its headers again. Positions are those of the group stream. Where the walk
// would have to go back (a group found incomplete after its bytes went by),
// the streaming scan gives up and the walk over the data has to be made.
// Besides the counts it finds the damaged ranges, as a walk of the whole
// stream reports them: each run of bytes between groups, and a group header
// cut off by the end of the stream together with what precedes it back to
// the last group. A group that would need a search from inside it again (one
// longer than 512000 bytes or cut off by the end inside its blocks) makes the
// scan give up.
class CStreamScanner {
 public:
  explicit CStreamScanner(LONGLONG llLength) : m_llLength(llLength) { Reset(); }

  // Takes the bytes [llPos, llPos + cb). Bytes that do not continue where
  // the previous ones ended make the scan give up, except from position 0,
  // which starts it again.
  void Feed(LONGLONG llPos, const BYTE* p, LONG cb);
  // Stops the scan for good.
  void Abandon() {
    m_bAbandoned = true;
    m_state = kFailed;
  }
  // True, with the result, once every byte was fed and the scan held.
  bool Result(RecordingScan* pScan) const;
  // True, with the damaged ranges in stream order, on the same terms.
  bool Damaged(std::vector<RecordingDamage>* pRanges) const;

 private:
  enum State { kSearch, kGroupHeader, kBlockHeader, kDone, kFailed };
  void Reset();
  // Steps the state machine at m_llCursor over the bytes at hand: the held
  // tail and the chunk [llChunk, llChunk + cb).
  void Step(LONGLONG llChunk, const BYTE* p, LONG cb);
  // The n bytes at m_llCursor, or null when they are not all at hand yet.
  const BYTE* Fetch(LONG n, LONGLONG llChunk, const BYTE* p, LONG cb);
  // Keeps the bytes from m_llCursor to the chunk's end for the next chunk.
  void SaveTail(LONGLONG llChunk, const BYTE* p, LONG cb);
  void EndGroup();
  // A damaged range starts at llPos unless one is open already.
  void OpenGap(LONGLONG llPos);
  // The open damaged range, if any, ends at llPos.
  void CloseGap(LONGLONG llPos);

  const LONGLONG m_llLength;
  State m_state = kSearch;
  bool m_bAbandoned = false;
  LONGLONG m_llNext = 0;    // where the next fed bytes must start
  LONGLONG m_llCursor = 0;  // the position the state looks at
  LONGLONG m_llGroup = 0;   // the start of the group being walked
  uint32_t m_nRemaining = 0;
  LONGLONG m_nVideo = 0;
  LONGLONG m_nAudio = 0;
  RecordingScan m_scan;
  LONGLONG m_llSearch = 0;  // where the current search for a start code began
  bool m_bGapOpen = false;
  LONGLONG m_llGap = 0;  // the start of the open damaged range
  std::vector<RecordingDamage> m_damaged;
  // The bytes [m_llTail, m_llTail + m_cbTail), the end of the previous
  // chunk, kept when a header or a start code test reached across it.
  BYTE m_tail[48] = {};
  LONGLONG m_llTail = 0;
  LONG m_cbTail = 0;
  BYTE m_joined[48] = {};  // a header put together from the tail and a chunk
};
