// The spill area of an output pin's queue (filter/output_queue.h): where the
// worker builds a sample it cannot get a free buffer of the pin's allocator
// for, while the filter is not running and the other pin's downstream is
// starved. The pin's thread later copies each spilled sample into a real
// buffer and lets it go.
//
// A byte ring of kBytes and kSlots samples that point into it. The worker
// reserves one buffer's size at the write head and fills it; once queued
// (Commit) a sample keeps only its data, and spilled samples come home in
// the order they were committed, which frees the ring from its tail. The
// memory is allocated on the first reservation and kept until the area is
// destroyed, so that every pause after a stop does not build it again.
#pragma once

#include <atomic>
#include <cstddef>

#include "platform/dshow.h"

class CSpillAllocator;

class CSpillArea {
 public:
  static constexpr size_t kSlots = 256;
  static constexpr size_t kBytes = 2u << 20;

  // pfnHome(pContext) is called, with no lock held, each time a spilled
  // sample comes home: the worker may find room now.
  CSpillArea(void (*pfnHome)(void*), void* pContext) : m_pfnHome(pfnHome), m_pContext(pContext) {}
  // Every slot must be home by then.
  ~CSpillArea();
  CSpillArea(const CSpillArea&) = delete;
  CSpillArea& operator=(const CSpillArea&) = delete;

  enum class Result { kReserved, kFull, kUnavailable };
  // A sample of cbBuffer bytes to fill: kReserved and *ppSample set, or
  // kFull (try again once a spilled sample is home), or kUnavailable
  // (buffers of that size never fit, or no memory).
  Result Reserve(long cbBuffer, IMediaSample** ppSample);
  // pSample is being queued: true if it is the reserved sample, which from
  // now on keeps only its data. Called by the thread that reserves.
  bool Commit(IMediaSample* pSample) {
    // Without the lock when nothing is reserved, as for nearly every sample.
    return m_bReserved.load(std::memory_order_relaxed) && CommitReserved(pSample);
  }
  // Spilled samples are queued or being delivered.
  bool Pending() const { return m_nCommitted.load() > 0; }

 private:
  friend class CSpillAllocator;
  bool CommitReserved(IMediaSample* pSample);
  void OnHome(CMediaSample* pSample);
  size_t SlotOf(CMediaSample* pSample) const;
  void Free();

  void (*const m_pfnHome)(void*);
  void* const m_pContext;

  CCritSec m_cs;  // guards everything below
  CSpillAllocator* m_pAlloc = nullptr;
  BYTE* m_pBytes = nullptr;
  CMediaSample** m_ppSlots = nullptr;
  size_t* m_pSlotEnd = nullptr;  // where each committed slot's data ends
  size_t* m_pFreeSlots = nullptr;
  size_t m_nFreeSlots = 0;
  size_t m_nHead = 0;                   // next write position
  size_t m_nTail = 0;                   // start of the oldest data still queued
  std::atomic<size_t> m_nCommitted{0};  // committed samples not yet home; read anywhere
  bool m_bWrapped = false;
  CMediaSample* m_pReserved = nullptr;
  // m_pReserved is set; written under m_cs, read by the reserving thread
  // without it (which alone sets it).
  std::atomic<bool> m_bReserved{false};
  size_t m_nReservedAt = 0;
};
