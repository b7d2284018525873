// Views of a demultiplexer's private state for the few checks that its
// samples cannot show: what the input stage holds between chunks. Read-only,
// but for one stand-in: a demultiplexer whose carry-over buffer could not
// be allocated, as its constructor leaves it when the allocation fails.
#pragma once

#include <cstdint>
#include <memory>

#include "demux/demultiplexer.h"

class CDemuxInspect {
 public:
  // Bytes of a group carried over to the next chunk; they begin with a
  // start code.
  static int32_t CarryLen(const CDemultiplexer& d) { return d.m_nCarryLen; }
  static int32_t CarryCap(const CDemultiplexer& d) { return d.m_nCarryCap; }
  static const BYTE* CarryBytes(const CDemultiplexer& d) { return d.m_pCarryBuf; }
  // A start code has been found since the last reset.
  static bool SyncFound(const CDemultiplexer& d) { return d.m_bSyncFound != 0; }
  // A group has passed the first-group gate since the input stage last lost
  // its place.
  static bool GroupAccepted(const CDemultiplexer& d) { return d.m_bGroupAccepted != 0; }
  // The priming audio sample is still to be sent.
  static bool PrimingPending(const CDemultiplexer& d) { return d.m_bSendPriming != 0; }

  // Takes the carry-over buffer away, and gives it back.
  static std::unique_ptr<BYTE[]> TakeCarryBuffer(CDemultiplexer& d) {
    std::unique_ptr<BYTE[]> buffer(d.m_pCarryBuf);
    d.m_pCarryBuf = nullptr;
    d.m_nCarryCap = 0;
    d.m_nCarryLen = 0;
    return buffer;
  }
  static void GiveCarryBuffer(CDemultiplexer& d, std::unique_ptr<BYTE[]> buffer) {
    if (d.m_pCarryBuf || !buffer) return;
    d.m_pCarryBuf = buffer.release();
    d.m_nCarryCap = kCarryBufferSize;
  }
};
