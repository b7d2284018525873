// The demultiplexer's state: plain members that the filter carries and that
// the input stage, the stream header check, sample assembly and the pins all
// reach through the filter. Declared in this order; values at construction
// are given here, resets are the filter's Stop and EndFlush.
#pragma once

#include <atomic>
#include <cstdint>

#include "demux/layout.h"
#include "platform/dshow.h"

class CSplitterInputPin;
class CSplitterOutputPin;

// The 40-byte stream header that comes at the start of the input format block
// and is copied into both output format blocks. Fields are read little-endian
// from the bytes.
struct StreamHeader {
  BYTE bytes[kStreamHeaderSize];
  StreamHeaderView View() const { return StreamHeaderView(bytes); }
};
static_assert(sizeof(StreamHeader) == kStreamHeaderSize, "the stream header is 40 bytes");

struct DemuxState {
  CSplitterInputPin* m_pInputPin = nullptr;
  CSplitterOutputPin* m_pVideoPin = nullptr;
  CSplitterOutputPin* m_pAudioPin = nullptr;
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
  int32_t m_nOutputPins = 0;
  CCritSec m_csFilter;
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
  // (0x1000), which keeps the one before it. Stop puts all of them back, so
  // that a stream played again from its start delivers what it delivered the
  // first time.
  int32_t m_nHeaderFrameRate = 0;
  REFERENCE_TIME m_rtHeaderVideoFrameDur = 0;
  REFERENCE_TIME m_rtHeaderAudioFrameDur = 0;

  // Positions, in content time: the time the stream would carry played from
  // its start at rate 1.0. A run that plays from content time T (a seek)
  // stamps its samples content time - T, scaled by the rate: m_rtVideoTime
  // and m_rtAudioTime above are those stamps. The content clocks advance
  // with them by the rate-1.0 durations.
  REFERENCE_TIME m_rtSeekTime = 0;  // T of the run, set before it reads
  REFERENCE_TIME m_rtVideoContent = 0;
  REFERENCE_TIME m_rtAudioContent = 0;
  // Delivery ends before the first sample whose content time reaches the
  // stop position; written by the application thread at any time.
  std::atomic<REFERENCE_TIME> m_rtStopTime{INT64_MAX};
  // Every output of the stream has reached the stop position: the run ends.
  std::atomic<int32_t> m_bStopReached{0};
  // The content time of the last sample delivered on each output (0 video,
  // 1 audio), read by the application thread.
  std::atomic<REFERENCE_TIME> m_artPosition[2] = {{0}, {0}};
};
