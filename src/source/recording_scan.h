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

#include "platform/dshow.h"

class CRecordingData;

struct RecordingScan {
  LONGLONG nGroups = 0;
  LONGLONG nVideoBlocks = 0;  // kinds 0x1003 to 0x1005
  LONGLONG nAudioBlocks = 0;  // kinds 0x1001 and 0x1002
};

// Walks the data from llBegin to its end. Fails only on a read error.
HRESULT ScanRecording(CRecordingData& data, LONGLONG llBegin, RecordingScan* pScan);

// The frame rate code (group header offset 28) of the first group starting
// within llLimit bytes of llBegin; *pCode is 0 when there is none.
HRESULT FirstFrameRateCode(CRecordingData& data, LONGLONG llBegin, LONGLONG llLimit, DWORD* pCode);
