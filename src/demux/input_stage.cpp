// The input stage: turns the chunks that the pull reader reads, cut at any
// byte, into complete groups for sample assembly. It finds a start code when
// it has lost its place, completes a group carried over from earlier chunks,
// walks the groups that lie whole in a chunk in place, keeps the tail of a
// group that the chunk end cuts, and gates the stream on its first group.
#include <algorithm>
#include <cstring>

#include "demux/group_parser.h"
#include "demux/start_code.h"
#include "filter/splitter.h"

namespace {

constexpr uint32_t kThirtyFpsCode = 0x101E;
constexpr REFERENCE_TIME kThirtyFpsDuration = 333333;

// "Splitter : " and the code-page-936 text that says the buffer is full.
constexpr char kCarryFullText[] = "Splitter : \xC1\xD9\xCA\xB1\xBB\xBA\xB3\xE5\xC2\xFA";

}  // namespace

HRESULT CFileSplitter::ReceiveSample(IMediaSample* pSample) {
  if (!pSample) return E_POINTER;
  BYTE* pData = nullptr;
  const HRESULT hr = pSample->GetPointer(&pData);
  // Without a data pointer there is nothing to read; the reader stops.
  if (FAILED(hr) || !pData) return FAILED(hr) ? hr : E_POINTER;
  return ProcessData(pData, static_cast<int32_t>(pSample->GetActualDataLength()));
}

HRESULT CFileSplitter::ProcessData(BYTE* pData, int32_t nLength) {
  if (!pData || nLength < 0) nLength = 0;
  BYTE* pContinue = pData;
  BYTE* const pEnd = pData + nLength;
  HRESULT hr = E_FAIL;

  if (!m_bSyncFound) {
    m_bGroupAccepted = 0;
    m_nStartTailLen = 0;
    if (FindStartCode(pContinue, nLength)) m_bSyncFound = 1;
  }

  try {
    if (m_nStartTailLen > 0) ResolveStartTail(pData, nLength, pContinue);
    if (m_nCarryLen > 0) {
      hr = ProcessCarryOver(pData, nLength, pContinue);
      // Still incomplete: the whole chunk went to the carried group, and its
      // bytes are that group's payload, not places to look for groups.
      if (m_nCarryLen > 0) return S_OK;
    }
    return ProcessGroups(pContinue, pEnd);
  } catch (...) {
    m_nCarryLen = 0;
    return hr;
  }
}

bool CFileSplitter::FindStartCode(BYTE*& p, int32_t nBytes) {
  const uint8_t* q = p;
  const bool found = FindStartCodeIn(q, nBytes);
  p += q - p;
  return found;
}

bool CFileSplitter::CheckFirstGroup(const BYTE* pGroupHeader) {
  const bool bNibble = (pGroupHeader[kGroupFlagsOffset] & 0x0F) != 0;
  const uint32_t nType = ReadLE32(pGroupHeader + kGroupTypeOffset);
  switch (ReadLE16(m_Header.bytes + 16)) {
    case STREAM_VIDEO:
      return nType == 0x1001 || nType == 0x1002;
    case STREAM_AUDIO:
      return bNibble;
    case STREAM_MULTIMEDIA:
      if (bNibble) return nType == 0x1001;
      if (nType != 0x1001 && nType != 0x1002) return false;
      TraceMessage("Multimedia stream!\n");
      m_bSendPriming = 1;
      return true;
    default:
      TraceMessage("Splitter : Unknow Stream Type");
      return false;
  }
}

void CFileSplitter::HoldStartTail(const BYTE* pFrom, const BYTE* pEnd) {
  // The positions that a search could not decide lie in the last 7 bytes.
  const BYTE* x = std::max(pFrom, pEnd - std::min<ptrdiff_t>(pEnd - pFrom, 7));
  for (; x < pEnd; ++x) {
    if (MatchStartCode(x, static_cast<size_t>(pEnd - x)) != StartCodeMatch::kNo) break;
  }
  m_nStartTailLen = static_cast<int32_t>(pEnd - x);
  std::memcpy(m_abStartTail, x, static_cast<size_t>(m_nStartTailLen));
}

void CFileSplitter::ResolveStartTail(BYTE* pData, int32_t nLength, BYTE*& pContinue) {
  // The held bytes, then enough of this chunk to decide them.
  BYTE joined[sizeof(m_abStartTail) + 8];
  const int32_t nHeld = m_nStartTailLen;
  const int32_t nTaken = std::min(nLength, 8);
  std::memcpy(joined, m_abStartTail, static_cast<size_t>(nHeld));
  if (nTaken > 0) std::memcpy(joined + nHeld, pData, static_cast<size_t>(nTaken));
  const int32_t nJoined = nHeld + nTaken;
  m_nStartTailLen = 0;

  for (int32_t x = 0; x < nHeld; ++x) {
    switch (MatchStartCode(joined + x, static_cast<size_t>(nJoined - x))) {
      case StartCodeMatch::kNo:
        break;
      case StartCodeMatch::kYes:
        // A group starts in the held bytes: they begin the carried group,
        // which this chunk continues.
        if (nHeld - x > m_nCarryCap) return;
        std::memcpy(m_pCarryBuf, joined + x, static_cast<size_t>(nHeld - x));
        m_nCarryLen = nHeld - x;
        return;
      case StartCodeMatch::kMaybe:
        // A chunk too short to decide: all of it joins the held bytes.
        m_nStartTailLen = nJoined - x;
        std::memcpy(m_abStartTail, joined + x, static_cast<size_t>(m_nStartTailLen));
        pContinue = pData + nLength;
        return;
    }
  }
}

int32_t CFileSplitter::ProcessCarryOver(BYTE* pData, int32_t nLength, BYTE*& pContinue) {
  int32_t nConsumed = 0;
  int32_t result = 0;
  for (;;) {
    GroupParser group;
    GroupWalk walk;
    // The held bytes are the beginning of one group; walk them once, then go
    // on with each append from where the walk stood.
    int32_t outcome = group.ContinueGroup(m_pCarryBuf, m_pCarryBuf + m_nCarryLen, walk);
    if (outcome == BR_INCOMPLETE && walk.nNeed <= static_cast<uint64_t>(m_nCarryCap) && nConsumed < nLength) {
      // Most carried groups end in the next chunk. Walk on into the chunk in
      // place; when the group ends there, it is delivered from where its
      // bytes lie, the held ones and this chunk's, and this chunk's part is
      // never copied. The outcome is the one the appends would give.
      GroupBytes joined;
      joined.pFirst = m_pCarryBuf;
      joined.nFirst = static_cast<size_t>(m_nCarryLen);
      joined.pSecond = pData + nConsumed;
      joined.nSize = joined.nFirst + static_cast<size_t>(nLength - nConsumed);
      GroupWalk ahead = walk;
      // The appends would hold the header of a cutting block too.
      if (WalkGroup(joined, ahead) == BR_OK &&
          ahead.nCursor + (ahead.bCut ? kBlockHeaderSize : 0) <= static_cast<uint64_t>(m_nCarryCap)) {
        if (ahead.bCut) OutputDebugStringA("pBlockParser BuildBlock BR_FAIL!\n");
        if (ahead.nCursor > joined.nFirst) {
          joined.nSize = ahead.nCursor;
          pContinue = pData + nConsumed + (ahead.nCursor - joined.nFirst);
          m_nCarryLen = 0;
          if (!m_bGroupAccepted) {
            uint8_t header[kGroupHeaderSize];
            if (!CheckFirstGroup(joined.At(0, kGroupHeaderSize, header))) return result;
            m_bGroupAccepted = 1;
          }
          return DeliverGroupBytes(joined);
        }
        // Cut within the held bytes: the view over them, as the appends give.
        walk = ahead;
        outcome = group.ContinueGroup(m_pCarryBuf, m_pCarryBuf + m_nCarryLen, walk);
      }
    }
    while (outcome == BR_INCOMPLETE && walk.nNeed <= static_cast<uint64_t>(m_nCarryCap) &&
           nConsumed < nLength) {
      // Append what the walk needs to make progress, and no more: the bytes
      // after the group's end are walked in place by the direct pass.
      const uint64_t nWanted = walk.nNeed - static_cast<uint64_t>(m_nCarryLen);
      const int32_t nStep =
          static_cast<int32_t>(std::min<uint64_t>(nWanted, static_cast<uint64_t>(nLength - nConsumed)));
      std::memcpy(m_pCarryBuf + m_nCarryLen, pData + nConsumed, static_cast<size_t>(nStep));
      m_nCarryLen += nStep;
      nConsumed += nStep;
      if (m_nCarryLen >= 4 && ReadLE32(m_pCarryBuf) != kGroupStartCode) {
        OutputDebugStringA("Splitter : wrong start code");
      }
      outcome = group.ContinueGroup(m_pCarryBuf, m_pCarryBuf + m_nCarryLen, walk);
    }

    // Where the held bytes that no longer belong to the carried group begin.
    BYTE* pRest = nullptr;
    if (outcome == BR_OK) {
      // Bytes of this chunk that the group took; negative when a block of an
      // unknown kind cut the group within the bytes held before this chunk.
      const ptrdiff_t nTaken = (group.GetEnd() - m_pCarryBuf) - (m_nCarryLen - nConsumed);
      bool bPass = true;
      if (!m_bGroupAccepted) {
        bPass = CheckFirstGroup(group.GetHeader());
        if (bPass) m_bGroupAccepted = 1;
      }
      if (nTaken >= 0) {
        pContinue = pData + nTaken;
        m_nCarryLen = 0;
        return bPass ? DeliverGroup(group) : 0;
      }
      if (bPass) result = DeliverGroup(group);
      pRest = const_cast<BYTE*>(group.GetEnd());
    } else if (outcome == BR_FAIL) {
      m_nCarryLen = 0;
      m_bGroupAccepted = 0;
      return result;
    } else if (walk.nNeed > static_cast<uint64_t>(m_nCarryCap)) {
      // The group can never fit the buffer: drop it. The bytes held after its
      // start may begin the groups that follow it.
      OutputDebugStringA(kCarryFullText);
      m_bGroupAccepted = 0;
      pRest = m_pCarryBuf + 1;
    } else {
      // Still incomplete, and the whole chunk is held.
      return result;
    }

    // Walk the rest of the held bytes as the direct pass walks a chunk. A
    // group it cuts off becomes the carried group, and this chunk continues
    // it from where the appends stopped.
    BYTE* const pHeldEnd = m_pCarryBuf + m_nCarryLen;
    m_nCarryLen = 0;
    ProcessGroups(pRest, pHeldEnd);
    pContinue = pData + nConsumed;
    if (m_nStartTailLen > 0) ResolveStartTail(pData + nConsumed, nLength - nConsumed, pContinue);
    if (m_nCarryLen == 0 || nConsumed == nLength) return result;
  }
}

HRESULT CFileSplitter::ProcessGroups(BYTE* pStart, BYTE* pEnd) {
  BYTE* q = pStart;
  if (q >= pEnd) return S_OK;
  for (;;) {
    BYTE* const pSearchFrom = q;
    if (!FindStartCode(q, static_cast<int32_t>(pEnd - q))) {
      // The chunk end may cut a start code: keep what could begin one.
      if (m_bSyncFound && m_nCarryCap >= static_cast<int32_t>(sizeof(m_abStartTail))) {
        HoldStartTail(pSearchFrom, pEnd);
      }
      return S_OK;
    }
    GroupParser group;
    GroupWalk walk;
    const int32_t result = group.ContinueGroup(q, pEnd, walk);
    if (result == BR_OK) {
      // A group cut short at its very first block holds nothing but its
      // header, and most likely is no group at all: a start code in noise
      // whose "header" runs into the real group behind it. It is handled
      // like any group, but the search goes on right after its start code,
      // so that a real start code inside those 48 bytes is not skipped.
      const bool bHeaderOnly = group.GetEnd() - q == static_cast<ptrdiff_t>(kGroupHeaderSize) &&
                               group.GetField(kGroupBlockCountOffset) != kBlockCountBase;
      q = bHeaderOnly ? q + 4 : q + (group.GetEnd() - q);
      if (group.GetField(kGroupFrameRateOffset) == kThirtyFpsCode) {
        m_nFrameRate = 30;
        m_rtVideoFrameDur = kThirtyFpsDuration;
        m_rtVideoFrameDurBase = kThirtyFpsDuration;
      }
      bool bPass = true;
      if (!m_bGroupAccepted) {
        bPass = CheckFirstGroup(group.GetHeader());
        if (bPass) m_bGroupAccepted = 1;
      }
      if (bPass && DeliverGroup(group) != 0) TraceMessage("Failed to process group!!\n");
      if (q < pEnd) continue;
      return S_OK;
    }
    if (result == BR_INCOMPLETE && m_nCarryCap > 0 && walk.nNeed > static_cast<uint64_t>(m_nCarryCap)) {
      // A group that can never fit the carry-over buffer is dropped here, as
      // it would be once it had filled the buffer, and the search goes on.
      OutputDebugStringA(kCarryFullText);
      m_bGroupAccepted = 0;
      ++q;
      if (q < pEnd) continue;
      return S_OK;
    }
    if (result == BR_INCOMPLETE) {
      const ptrdiff_t nTail = pEnd - q;
      if (nTail > m_nCarryCap - m_nCarryLen) {
        TraceMessage("Splitter : Buf is over!");
        m_nCarryLen = 0;
        m_bGroupAccepted = 0;
      } else {
        // The tail may already lie in the buffer, when held bytes are walked.
        std::memmove(m_pCarryBuf, q, static_cast<size_t>(nTail));
        m_nCarryLen = static_cast<int32_t>(nTail);
      }
      return S_OK;
    }
    m_bGroupAccepted = 0;
    TraceMessage("Splitter : process fails!");
    return S_OK;
  }
}
