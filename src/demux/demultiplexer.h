// The demultiplexer: the input stage, the stream header check and sample
// assembly, with the state they share, which is its own. The splitter filter
// holds one as a member and drives it through the operations below, in the
// order of a stream's life: configure it from the stream description, feed
// it chunks, start and end runs, set the rate, and reset it for a stop or a
// flush. Its samples go to the output pins through CDemuxOutputs, which the
// filter implements. Nothing here knows the filter or its pins.
#pragma once

#include <atomic>
#include <cstdint>

#include "demux/group_parser.h"
#include "demux/group_scanner.h"
#include "demux/stream_header.h"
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

class CDemultiplexer : private IScanObserver {
 public:
  // The outputs outlive the demultiplexer.
  explicit CDemultiplexer(CDemuxOutputs& outputs);
  CDemultiplexer(const CDemultiplexer&) = delete;
  CDemultiplexer& operator=(const CDemultiplexer&) = delete;

  // Configure: the stream header check (demux/stream_header.cpp), on the
  // application thread while the input connects. S_OK when the header in the
  // type's format block is accepted, E_UNEXPECTED otherwise.
  HRESULT CheckStreamHeader(const AM_MEDIA_TYPE* pmt);
  // The stream description the last check recorded.
  const StreamHeader& Header() const { return m_Header; }
  int32_t Width() const { return m_nWidth; }
  int32_t Height() const { return m_nHeight; }
  // The frame rate every video sample carries; a group announcing 30 frames
  // per second changes it.
  int32_t FrameRate() const { return m_nFrameRate; }

  // Feed: the input stage (demux/input_stage.cpp), on the pull reader's
  // worker thread. A chunk cut at any byte; S_OK unless a fault was caught.
  HRESULT ReceiveSample(IMediaSample* pSample);
  HRESULT ProcessData(BYTE* pData, int32_t nLength);
  // One complete group, wherever its bytes lie, straight to sample assembly.
  HRESULT DeliverGroupBytes(const GroupBytes& group);
  // The carry-over buffer's size, 0 for none (as when it cannot be
  // allocated); the input restarts.
  void SetCarryCapacity(uint32_t nBytes);

  // A run (demux/sample_assembly.cpp): starts the clocks of a run that plays
  // from content time rtSeek, reading from a group whose content time is
  // rtGroup: the stamps begin at rtGroup - rtSeek, scaled by the rate.
  void StartClocksAt(REFERENCE_TIME rtSeek, REFERENCE_TIME rtGroup);
  // Every output of the stream has reached the stop position.
  bool RunDone() const { return m_bStopReached.load(std::memory_order_relaxed) != 0; }

  // Positions and rate, set and read by the application thread at any time,
  // while the worker runs (demux/demultiplexer.cpp). Positions are content
  // times: the times the stream would carry played from its start at 1.0.
  // The content time of the last sample delivered on an output.
  REFERENCE_TIME Position(int nOutput) const;
  // Delivery ends before the first sample whose content time reaches it;
  // kNoStopPosition when none is set.
  static constexpr REFERENCE_TIME kNoStopPosition = INT64_MAX;
  void SetStopPosition(REFERENCE_TIME rtStop);
  REFERENCE_TIME StopPosition() const;
  // Divides the durations of the samples assembled from here on.
  void SetRate(double dRate);
  // The rate in effect: 1.0 unless one that differs from it was set.
  double Rate() const;

  // Resets, made after the worker has ended (demux/demultiplexer.cpp). A stop
  // takes the stream back to its start at rate 1.0, with the durations and
  // frame rate of its header; a flush takes the clocks and the input stage
  // back to the start of a stream and keeps the rest.
  void ResetForStop();
  void ResetForFlush();

 private:
  // Input stage (demux/input_stage.cpp). Back to the start of a stream:
  // unsynchronised, nothing carried, the gate closed.
  void RestartInput();
  // The group engine's notices.
  void OnGroup(const ScanGroup& group) override;
  void OnDropped(ScanDamage reason, bool bCut) override;

  // Sample assembly and timing (demux/sample_assembly.cpp).
  HRESULT SendPrimingSample();
  void UpdateFrameDurations();
  // The content time has reached the stop position.
  bool PastStop(REFERENCE_TIME rtContent) const {
    return rtContent >= m_rtStopTime.load(std::memory_order_relaxed);
  }
  // A group's samples, and its audio and video halves.
  HRESULT DeliverGroupSamples(const GroupBytes& group);
  HRESULT DeliverAudioBytes(const GroupBytes& group);
  HRESULT DeliverVideoBytes(const GroupBytes& group);
  HRESULT DeliverOutput(int nOutput, IMediaSample* pSample) {
    return m_outputs.DeliverOutput(nOutput, pSample);
  }
  static constexpr int kVideoOutput = CDemuxOutputs::kVideoOutput;
  static constexpr int kAudioOutput = CDemuxOutputs::kAudioOutput;

  CDemuxOutputs& m_outputs;

  // The state. Values at construction are given here; ResetForStop and
  // ResetForFlush say what a stop and a flush put back.
  REFERENCE_TIME m_rtVideoTime = 0;
  REFERENCE_TIME m_rtAudioTime = 0;
  REFERENCE_TIME m_rtVideoFrameDur = 0;
  REFERENCE_TIME m_rtAudioFrameDur = 0;
  REFERENCE_TIME m_rtVideoFrameDurBase = 0;
  REFERENCE_TIME m_rtAudioFrameDurBase = 0;
  // Written by the application thread while the worker reads them: relaxed
  // atomics, which cost nothing more than plain loads and stores on x86.
  std::atomic<double> m_dRate{1.0};
  std::atomic<int32_t> m_bRateChanged{0};
  int32_t m_bSendPriming = 1;
  int32_t m_nFrameRate = 0;
  int32_t m_nWidth = 0;
  int32_t m_nHeight = 0;
  int32_t m_nPrimingCodec = 0;
  StreamHeader m_Header = {};

  // The frame rate and the durations the last stream header check gave. A
  // group announcing 30 frames per second overrides m_nFrameRate, which every
  // video sample carries, and each group with video sets the video duration
  // base from its frame rate code, except a code that gives no duration
  // (0x1000), which keeps the one before it. A stop puts all of them back, so
  // that a stream played again from its start delivers what it delivered the
  // first time.
  int32_t m_nHeaderFrameRate = 0;
  REFERENCE_TIME m_rtHeaderVideoFrameDur = 0;
  REFERENCE_TIME m_rtHeaderAudioFrameDur = 0;

  // Positions, in content time. A run that plays from content time T (a
  // seek) stamps its samples content time - T, scaled by the rate:
  // m_rtVideoTime and m_rtAudioTime above are those stamps. The content
  // clocks advance with them by the rate-1.0 durations.
  REFERENCE_TIME m_rtSeekTime = 0;  // T of the run, set before it reads
  REFERENCE_TIME m_rtVideoContent = 0;
  REFERENCE_TIME m_rtAudioContent = 0;
  std::atomic<REFERENCE_TIME> m_rtStopTime{kNoStopPosition};
  std::atomic<int32_t> m_bStopReached{0};
  // The content time of the last sample delivered on each output (0 video,
  // 1 audio), read by the application thread.
  std::atomic<REFERENCE_TIME> m_artPosition[2] = {{0}, {0}};

  // The group engine: the start-code search, the carry-over buffer and the
  // first-group gate.
  uint32_t m_nCarryCap = kCarryBufferSize;
  CGroupScanner m_input;
};
