// The input stage: the chunks that the pull reader reads, cut at any byte,
// go to the group engine (group_scanner.h), which finds the groups, carries
// a group that a chunk end cuts into the next chunk, and applies the
// first-group gate. The demultiplexer observes it: each complete group that
// passes goes to sample assembly from wherever its bytes lie, and what the
// engine drops is traced.
#include <cstring>

#include "demux/demultiplexer.h"
#include "demux/trace.h"

namespace {

constexpr uint32_t kThirtyFpsCode = 0x101E;
constexpr REFERENCE_TIME kThirtyFpsDuration = 333333;

// "Splitter : " and the code-page-936 text that says the buffer is full.
constexpr char kCarryFullText[] = "Splitter : \xC1\xD9\xCA\xB1\xBB\xBA\xB3\xE5\xC2\xFA";

CGroupScanner::Options InputOptions(uint16_t nStreamKind, uint32_t nCarryCap) {
  CGroupScanner::Options options;
  options.nStreamKind = nStreamKind;
  options.bSyncInEachFeed = true;
  options.nCarryCap = nCarryCap;
  return options;
}

}  // namespace

CDemultiplexer::CDemultiplexer(CDemuxOutputs& outputs)
    : m_outputs(outputs), m_input(InputOptions(m_Header.View().StreamKind(), kCarryBufferSize), this) {}

void CDemultiplexer::RestartInput() { m_input.Restart(InputOptions(m_Header.View().StreamKind(), m_nCarryCap)); }

void CDemultiplexer::SetCarryCapacity(uint32_t nBytes) {
  m_nCarryCap = nBytes;
  RestartInput();
}

HRESULT CDemultiplexer::ReceiveSample(IMediaSample* pSample) {
  if (!pSample) return E_POINTER;
  BYTE* pData = nullptr;
  const HRESULT hr = pSample->GetPointer(&pData);
  // Without a data pointer there is nothing to read; the reader stops.
  if (FAILED(hr) || !pData) return FAILED(hr) ? hr : E_POINTER;
  return ProcessData(pData, static_cast<int32_t>(pSample->GetActualDataLength()));
}

HRESULT CDemultiplexer::ProcessData(BYTE* pData, int32_t nLength) {
  if (!pData || nLength <= 0) return S_OK;
  try {
    m_input.Feed(pData, static_cast<size_t>(nLength));
    return S_OK;
  } catch (...) {
    // A fault in the stage itself: what it carried is lost, and the reading
    // ends. A fault while delivering is contained by sample assembly.
    m_input.AbandonFeed();
    return E_FAIL;
  }
}

void CDemultiplexer::OnGroup(const ScanGroup& group) {
  if (group.bCut) OutputDebugStringA("pBlockParser BuildBlock BR_FAIL!\n");
  // A group announcing 30 frames per second sets the rate every video
  // sample carries, refused by the gate or not; but only one found and
  // completed within one pass. A group completed from the carry-over
  // buffer leaves the rate as it was, so that this depends on where the
  // chunks are cut.
  if (!group.bCarried && ReadLE32(group.pHeader + kGroupFrameRateOffset) == kThirtyFpsCode) {
    m_nFrameRate = 30;
    m_rtVideoFrameDur = kThirtyFpsDuration;
    m_rtVideoFrameDurBase = kThirtyFpsDuration;
  }
  if (group.bGated) {
    if (!IsKnownStreamKind(m_Header.View().StreamKind())) {
      TraceMessage("Splitter : Unknow Stream Type");
    } else if (group.bPrimes) {
      TraceMessage("Multimedia stream!\n");
      m_bSendPriming = 1;
    }
  }
  if (!group.bDelivered) return;
  const HRESULT hr = DeliverGroupBytes(group.bytes);
  // Only a group of the pass traces a failed delivery.
  if (hr != 0 && !group.bCarried) TraceMessage("Failed to process group!!\n");
}

void CDemultiplexer::OnDropped(ScanDamage reason, bool bCut) {
  if (bCut) OutputDebugStringA("pBlockParser BuildBlock BR_FAIL!\n");
  if (reason == ScanDamage::kTooLong) {
    OutputDebugStringA(kCarryFullText);
  } else if (reason == ScanDamage::kNoHistory) {
    TraceMessage("Splitter : Buf is over!");
  }
}
