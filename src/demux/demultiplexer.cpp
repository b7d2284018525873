// The demultiplexer's two resets side by side, and the rate and positions
// that the application thread sets and reads while the worker runs.
#include "demux/demultiplexer.h"

// A stop: the stream plays again from its start as it played the first
// time, at rate 1.0.
void CDemultiplexer::ResetForStop() {
  RestartInput();
  m_bSendPriming = 1;
  m_rtVideoTime = 0;
  m_rtAudioTime = 0;
  m_nFrameRate = m_nHeaderFrameRate;
  m_rtVideoFrameDur = m_rtVideoFrameDurBase = m_rtHeaderVideoFrameDur;
  m_rtAudioFrameDur = m_rtAudioFrameDurBase = m_rtHeaderAudioFrameDur;
  m_rtVideoContent = m_rtAudioContent = 0;
  m_rtSeekTime = 0;
  m_bStopReached.store(0, std::memory_order_relaxed);
  // A stop ends the rate: both pins report 1.0 from here on.
  m_dRate.store(1.0, std::memory_order_relaxed);
  m_bRateChanged.store(0, std::memory_order_relaxed);
}

// A flush: the clocks and the input stage start again, as for a stream read
// from a new place; the priming sample, the rate and the durations stay.
void CDemultiplexer::ResetForFlush() {
  RestartInput();
  m_rtVideoTime = 0;
  m_rtAudioTime = 0;
  m_rtVideoContent = m_rtAudioContent = 0;
  m_rtSeekTime = 0;
  m_bStopReached.store(0, std::memory_order_relaxed);
}

REFERENCE_TIME CDemultiplexer::Position(int nOutput) const {
  return m_artPosition[nOutput == kVideoOutput ? kVideoOutput : kAudioOutput].load(std::memory_order_relaxed);
}

void CDemultiplexer::SetStopPosition(REFERENCE_TIME rtStop) {
  m_rtStopTime.store(rtStop, std::memory_order_relaxed);
}

REFERENCE_TIME CDemultiplexer::StopPosition() const { return m_rtStopTime.load(std::memory_order_relaxed); }

void CDemultiplexer::SetRate(double dRate) {
  m_dRate.store(dRate, std::memory_order_relaxed);
  m_bRateChanged.store(dRate != 1.0 ? 1 : 0, std::memory_order_relaxed);
}

double CDemultiplexer::Rate() const {
  return m_bRateChanged.load(std::memory_order_relaxed) ? m_dRate.load(std::memory_order_relaxed) : 1.0;
}
