// The demultiplexer's operations: the input stage, the stream header check
// and sample assembly. They work on the demultiplexer's state, which the
// splitter filter carries as its own members by deriving from this class, and
// they hand their samples to the output pins through CDemuxOutputs, which the
// filter implements. Nothing here knows the filter or its pins.
#pragma once

#include <cstdint>

#include "demux/demux_state.h"
#include "demux/group_parser.h"
#include "demux/group_scanner.h"
#include "platform/dshow.h"

// The two outputs of sample assembly, numbered as the output pins number
// themselves: 0 video, 1 audio. Both calls run on the pull reader's worker.
class CDemuxOutputs {
 public:
  static constexpr int kVideoOutput = 0;
  static constexpr int kAudioOutput = 1;

  // An empty sample from the output's allocator, with no times and no flags;
  // it may wait for a free buffer. Fails when the output does not exist.
  virtual HRESULT GetOutputBuffer(int nOutput, IMediaSample** ppSample) = 0;
  // Hands a filled sample downstream; the caller still releases it.
  virtual HRESULT DeliverOutput(int nOutput, IMediaSample* pSample) = 0;

 protected:
  ~CDemuxOutputs() = default;
};

class CDemultiplexer : public DemuxState, public CDemuxOutputs, private IScanObserver {
 public:
  // Stream header check (demux/stream_header.cpp).
  HRESULT CheckStreamHeader(const AM_MEDIA_TYPE* pmt);

  // Input stage (demux/input_stage.cpp), on the pull reader's worker thread.
  HRESULT ReceiveSample(IMediaSample* pSample);
  HRESULT ProcessData(BYTE* pData, int32_t nLength);
  // Back to the start of a stream: unsynchronised, nothing carried, the
  // gate closed.
  void RestartInput();
  // The carry-over buffer's size, 0 for none (as when it cannot be
  // allocated); the input restarts.
  void SetCarryCapacity(uint32_t nBytes);

  // Sample assembly and timing (demux/sample_assembly.cpp).
  HRESULT SendPrimingSample();
  void UpdateFrameDurations();
  // Starts the clocks of a run that plays from content time rtSeek, reading
  // from a group whose content time is rtGroup: the stamps begin at
  // rtGroup - rtSeek, scaled by the rate.
  void StartClocksAt(REFERENCE_TIME rtSeek, REFERENCE_TIME rtGroup);
  // The content time has reached the stop position.
  bool PastStop(REFERENCE_TIME rtContent) const {
    return rtContent >= m_rtStopTime.load(std::memory_order_relaxed);
  }
  // DeliverGroup for a group wherever its bytes lie (in one piece or two),
  // and its audio and video halves.
  HRESULT DeliverGroupBytes(const GroupBytes& group);
  HRESULT DeliverGroupSamples(const GroupBytes& group);
  HRESULT DeliverAudioBytes(const GroupBytes& group);
  HRESULT DeliverVideoBytes(const GroupBytes& group);

 protected:
  CDemultiplexer();
  ~CDemultiplexer() = default;

 private:
  // The group engine's notices (demux/input_stage.cpp).
  void OnGroup(const ScanGroup& group) override;
  void OnDropped(ScanDamage reason, bool bCut) override;

  uint32_t m_nCarryCap = kCarryBufferSize;
  CGroupScanner m_input;
};
