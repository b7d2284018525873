// Sample assembly: turns each accepted group into time-stamped output
// samples. For an audio-and-video stream a priming audio sample goes first;
// then one audio sample per audio block, then one video sample per video
// block, each carrying all of the group's video blocks behind a 32-byte
// prefix. Each payload byte is copied once, from the input into the delivery
// buffer; nothing is allocated here.
#include <cstring>

#include "demux/group_parser.h"
#include "demux/timing.h"
#include "demux/trace.h"
#include "demux/demultiplexer.h"

namespace {

// A sample taken from an output's allocator, held so that it is released
// exactly once: on every path out of the step, a caught fault included.
HRESULT GetBuffer(CDemuxOutputs& outputs, int nOutput, CComRef<IMediaSample>& sample) {
  const HRESULT hr = outputs.GetOutputBuffer(nOutput, sample.Out());
  if (SUCCEEDED(hr) && !sample.get()) return E_POINTER;
  return hr;
}

// The properties of every delivered sample, flags after the data. A sample
// that ends at or before the time the run plays from (a seek lands on the
// group that covers it, whose first samples may lie before it) is preroll:
// a decoder needs it, a renderer does not show it.
void SetProperties(IMediaSample* pSample, long nLength, REFERENCE_TIME rtStart, REFERENCE_TIME rtStop) {
  pSample->SetDiscontinuity(FALSE);
  pSample->SetPreroll(rtStop <= 0 && rtStart < rtStop ? TRUE : FALSE);
  pSample->SetSyncPoint(TRUE);
  pSample->SetActualDataLength(nLength);
  pSample->SetTime(&rtStart, &rtStop);
}

// The audio sample header: the kind, then 12 cleared bytes.
void WriteAudioPrefix(BYTE* p, uint32_t nKind) {
  WriteLE32(p, nKind);
  std::memset(p + 4, 0, kAudioPrefixSize - 4);
}

struct PrimingPayload {
  size_t nBytes;
  const char* pText;
};

PrimingPayload PrimingFor(int32_t nCodec) {
  const size_t nBytes = PrimingPayloadSize(nCodec);
  switch (nCodec) {
    case 0x1001:
      return {nBytes, "Splitter : audio_adpcm block_size = 160\n"};
    case 0x1011:
      return {nBytes, "Splitter : audio_g722_16 block_size = 80\n"};
    case 0x1012:
      return {nBytes, "Splitter : audio_g722_24 block_size = 120\n"};
    case 0x1013:
      return {nBytes, "Splitter : audio_g722_32 block_size = 160\n"};
    default:
      return {nBytes, "Splitter : unknow Stream Type!"};
  }
}

// The group's video blocks, whole and in order, gathered around the audio
// blocks between them.
void CopyVideoRuns(const GroupBytes& group, BYTE* pOut) {
  size_t nRun = 0, nRunEnd = 0;
  for (CBlockCursor block(group); block.Valid(); block.Next()) {
    if (!block.IsVideo()) continue;
    if (block.Offset() != nRunEnd) {
      group.Copy(pOut, nRun, nRunEnd - nRun);
      pOut += nRunEnd - nRun;
      nRun = block.Offset();
    }
    nRunEnd = block.Offset() + block.BlockLength();
  }
  group.Copy(pOut, nRun, nRunEnd - nRun);
}

}  // namespace

void CDemultiplexer::UpdateFrameDurations() {
  if (m_bRateChanged.load(std::memory_order_relaxed)) {
    const double rate = m_dRate.load(std::memory_order_relaxed);
    m_rtAudioFrameDur = ScaleDuration(m_rtAudioFrameDurBase, rate);
    m_rtVideoFrameDur = ScaleDuration(m_rtVideoFrameDurBase, rate);
  } else {
    m_rtAudioFrameDur = m_rtAudioFrameDurBase;
    m_rtVideoFrameDur = m_rtVideoFrameDurBase;
  }
}

void CDemultiplexer::StartClocksAt(REFERENCE_TIME rtSeek, REFERENCE_TIME rtGroup) {
  // A run from a seek starts the audio path afresh, as a play from the start
  // does: an audio-and-video stream sends its priming sample again.
  m_bSendPriming = 1;
  m_rtSeekTime = rtSeek;
  m_rtVideoContent = m_rtAudioContent = rtGroup;
  REFERENCE_TIME rtStamp = rtGroup - rtSeek;
  if (m_bRateChanged.load(std::memory_order_relaxed)) {
    const double rate = m_dRate.load(std::memory_order_relaxed);
    rtStamp = rtStamp < 0 ? -ScaleDuration(-rtStamp, rate) : ScaleDuration(rtStamp, rate);
  }
  m_rtVideoTime = m_rtAudioTime = rtStamp;
  m_artPosition[kVideoOutput].store(rtSeek, std::memory_order_relaxed);
  m_artPosition[kAudioOutput].store(rtSeek, std::memory_order_relaxed);
  m_bStopReached.store(0, std::memory_order_relaxed);
}

HRESULT CDemultiplexer::DeliverGroupBytes(const GroupBytes& group) {
  if (m_bStopReached.load(std::memory_order_relaxed)) return S_OK;
  const HRESULT status = DeliverGroupSamples(group);
  // Every output the stream has is past the stop position: the run ends.
  const uint16_t nKind = m_Header.View().StreamKind();
  const bool bVideoDone = nKind == STREAM_AUDIO || PastStop(m_rtVideoContent);
  const bool bAudioDone = nKind == STREAM_VIDEO || PastStop(m_rtAudioContent);
  if (bVideoDone && bAudioDone) m_bStopReached.store(1, std::memory_order_relaxed);
  return status;
}

HRESULT CDemultiplexer::DeliverGroupSamples(const GroupBytes& group) {
  HRESULT status = S_OK;
  // Which kinds the group holds, in one walk.
  bool bAudio = false, bVideo = false;
  for (CBlockCursor b(group); b.Valid() && !(bAudio && bVideo); b.Next()) {
    bAudio = bAudio || b.IsAudio();
    bVideo = bVideo || b.IsVideo();
  }
  try {
    if (m_bSendPriming == 1 && m_Header.View().StreamKind() == STREAM_MULTIMEDIA) {
      const HRESULT hr = SendPrimingSample();
      status = hr;
      if (FAILED(hr)) return hr;
      m_bSendPriming = 0;
    }
    if (bAudio) {
      const HRESULT hr = DeliverAudioBytes(group);
      status = hr;
      if (FAILED(hr)) return hr;
    }
    if (bVideo) {
      const HRESULT hr = DeliverVideoBytes(group);
      status = hr;
    }
  } catch (...) {
    // The rest of the group is abandoned.
  }
  return status;
}

HRESULT CDemultiplexer::SendPrimingSample() {
  CComRef<IMediaSample> sample;
  if (FAILED(GetBuffer(m_outputs, kAudioOutput, sample))) {
    TraceMessage("Cannot get audio delivery buffer!");
    return S_OK;
  }
  UpdateFrameDurations();
  BYTE* p = nullptr;
  HRESULT hr = sample->GetPointer(&p);
  if (FAILED(hr)) return hr;
  if (!p) return E_POINTER;

  const PrimingPayload payload = PrimingFor(m_nPrimingCodec);
  const long nLength = static_cast<long>(kAudioPrefixSize + payload.nBytes);
  if (sample->GetSize() < nLength) return E_FAIL;
  WriteAudioPrefix(p, kPrimingKind);
  std::memset(p + kAudioPrefixSize, kPrimingFill, payload.nBytes);
  TraceMessage(payload.pText);

  const REFERENCE_TIME rtStart = m_rtAudioTime;
  const REFERENCE_TIME rtStop = AdvanceClock(rtStart, m_rtAudioFrameDur);
  SetProperties(sample.get(), nLength, rtStart, rtStop);
  m_rtAudioTime = rtStop;
  const REFERENCE_TIME rtContent = m_rtAudioContent;
  m_rtAudioContent = AdvanceClock(rtContent, m_rtAudioFrameDurBase);
  TraceMessage("Splitter : send a cheat audio sample\n");

  hr = DeliverOutput(kAudioOutput, sample.get());
  if (FAILED(hr)) return hr;
  m_artPosition[kAudioOutput].store(rtContent, std::memory_order_relaxed);
  return S_OK;
}

HRESULT CDemultiplexer::DeliverAudioBytes(const GroupBytes& group) {
  if (m_rtAudioTime < m_rtVideoTime) {
    m_rtAudioTime = m_rtVideoTime;
    m_rtAudioContent = m_rtVideoContent;
    OutputDebugStringA("Audio step up Video!");
  }
  UpdateFrameDurations();

  // One walk over the group, audio blocks in order.
  for (CBlockCursor block(group); block.Valid(); block.Next()) {
    if (!block.IsAudio()) continue;
    if (PastStop(m_rtAudioContent)) return S_OK;
    CComRef<IMediaSample> sample;
    if (FAILED(GetBuffer(m_outputs, kAudioOutput, sample))) {
      TraceMessage("Cannot get audio delivery buffer!");
      return S_OK;
    }
    BYTE* p = nullptr;
    HRESULT hr = sample->GetPointer(&p);
    if (hr != S_OK) return hr;
    if (!p) return E_POINTER;
    const uint64_t nLength = kAudioPrefixSize + uint64_t{block.Length()};
    const long nSize = sample->GetSize();
    if (nSize < 0 || static_cast<uint64_t>(nSize) < nLength) return E_FAIL;

    WriteAudioPrefix(p, block.Kind());
    group.Copy(p + kAudioPrefixSize, block.Offset() + kBlockHeaderSize, block.Length());
    const REFERENCE_TIME rtStart = m_rtAudioTime;
    const REFERENCE_TIME rtStop = AdvanceClock(rtStart, m_rtAudioFrameDur);
    m_rtAudioTime = rtStop;
    const REFERENCE_TIME rtContent = m_rtAudioContent;
    m_rtAudioContent = AdvanceClock(rtContent, m_rtAudioFrameDurBase);
    SetProperties(sample.get(), static_cast<long>(nLength), rtStart, rtStop);

    hr = DeliverOutput(kAudioOutput, sample.get());
    if (FAILED(hr)) {
      TraceMessage("Failed to deliver audio sample!");
      return hr;
    }
    m_artPosition[kAudioOutput].store(rtContent, std::memory_order_relaxed);
  }
  return S_OK;
}

HRESULT CDemultiplexer::DeliverVideoBytes(const GroupBytes& group) {
  // The group's video blocks: how many, and their bytes with their headers.
  // When they lie next to each other (the usual case) they are one run, copied
  // at once.
  int32_t nBlocks = 0;
  uint64_t nVideoBytes = 0;
  size_t nRun = 0, nRunEnd = 0;
  bool bOneRun = true;
  for (CBlockCursor block(group); block.Valid(); block.Next()) {
    if (!block.IsVideo()) continue;
    if (nBlocks == 0) {
      nRun = block.Offset();
    } else if (block.Offset() != nRunEnd) {
      bOneRun = false;
    }
    nRunEnd = block.Offset() + block.BlockLength();
    ++nBlocks;
    nVideoBytes += block.BlockLength();
  }

  if (group.nSize < kGroupHeaderSize) return S_OK;  // not a group
  uint8_t header[kGroupHeaderSize];
  const BYTE* const pHeader = group.At(0, kGroupHeaderSize, header);
  m_rtVideoFrameDurBase =
      GroupFrameDuration(ReadLE32(pHeader + kGroupFrameRateOffset), m_rtVideoFrameDurBase);
  UpdateFrameDurations();

  for (int32_t k = 1; k <= nBlocks; ++k) {
    if (PastStop(m_rtVideoContent)) return S_OK;
    CComRef<IMediaSample> sample;
    if (FAILED(GetBuffer(m_outputs, kVideoOutput, sample))) {
      TraceMessage("Failed to get videodeliver buffer!");
      return S_OK;
    }
    BYTE* p = nullptr;
    if (sample->GetPointer(&p) != S_OK || !p) return S_OK;
    const long nSize = sample->GetSize();
    if (nSize < static_cast<long>(kVideoPrefixSize)) return E_FAIL;
    // Every block must fit behind the prefix; one that does not fails the
    // sample, whichever it is.
    if (nVideoBytes > static_cast<uint64_t>(nSize) - kVideoPrefixSize) return E_FAIL;

    WriteLE32(p + kVideoPrefixBlocksOffset, static_cast<uint32_t>(nBlocks));
    WriteLE32(p + kVideoPrefixSequenceOffset, static_cast<uint32_t>(k));
    std::memcpy(p + kVideoPrefixTypeOffset, pHeader + kGroupTypeOffset, 4);
    std::memcpy(p + kVideoPrefixPassOffset, pHeader + kGroupPassOffset, kGroupPassSize);
    WriteLE32(p + kVideoPrefixFrameRateOffset, static_cast<uint32_t>(m_nFrameRate));
    WriteLE32(p + kVideoPrefixMarkOffset, kVideoPrefixMark);

    // The blocks whole, in group order; neighbouring video blocks go in one
    // copy.
    if (bOneRun) {
      group.Copy(p + kVideoPrefixSize, nRun, nRunEnd - nRun);
    } else {
      CopyVideoRuns(group, p + kVideoPrefixSize);
    }

    const REFERENCE_TIME rtStart = m_rtVideoTime;
    const REFERENCE_TIME rtStop = AdvanceClock(rtStart, m_rtVideoFrameDur);
    m_rtVideoTime = rtStop;
    const REFERENCE_TIME rtContent = m_rtVideoContent;
    m_rtVideoContent = AdvanceClock(rtContent, m_rtVideoFrameDurBase);
    SetProperties(sample.get(), static_cast<long>(kVideoPrefixSize + nVideoBytes), rtStart, rtStop);
    // A refused sample ends the group's video; nothing is traced.
    if (FAILED(DeliverOutput(kVideoOutput, sample.get()))) return S_OK;
    m_artPosition[kVideoOutput].store(rtContent, std::memory_order_relaxed);
  }
  return S_OK;
}
