// What a splitter holds of one stream, besides the carry-over bytes
// themselves: what a freshly connected splitter and one taken back to the
// start of a stream (Stop and a flush) must agree on, for the targets that
// keep one splitter across inputs. The gate flag is left out: Stop leaves it
// for the input stage, which clears it on the first chunk it processes
// unsynchronised.
#pragma once

#include <algorithm>
#include <cstring>
#include <iterator>

#include "filter/output_pin.h"
#include "filter/splitter.h"

struct DemuxSnapshot {
  REFERENCE_TIME times[6] = {};
  double rate = 0;
  REFERENCE_TIME stop[2] = {};  // the stop position, and whether it was reached
  int32_t values[8] = {};
  StreamHeader header = {};

  static DemuxSnapshot Of(CFileSplitter& f) {
    DemuxSnapshot s;
    const REFERENCE_TIME times[6] = {f.m_rtVideoTime,     f.m_rtAudioTime,         f.m_rtVideoFrameDur,
                                     f.m_rtAudioFrameDur, f.m_rtVideoFrameDurBase, f.m_rtAudioFrameDurBase};
    std::copy(std::begin(times), std::end(times), s.times);
    s.rate = f.m_dRate.load();
    s.stop[0] = f.m_rtStopTime.load();
    s.stop[1] = f.m_bStopReached.load();
    const int32_t values[8] = {f.m_bRateChanged.load(), f.m_nOutputPins, f.m_bSendPriming, f.m_nFrameRate,
                               f.m_nWidth,              f.m_nHeight,     f.m_nPrimingCodec, f.m_nHeaderFrameRate};
    std::copy(std::begin(values), std::end(values), s.values);
    s.header = f.m_Header;
    return s;
  }
  bool operator==(const DemuxSnapshot& o) const {
    return std::equal(std::begin(times), std::end(times), o.times) && rate == o.rate &&
           stop[0] == o.stop[0] && stop[1] == o.stop[1] &&
           std::equal(std::begin(values), std::end(values), o.values) &&
           std::memcmp(header.bytes, o.header.bytes, sizeof(header.bytes)) == 0;
  }
};
