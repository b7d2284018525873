// The delivery queue of one output pin. The pull reader's worker fills the
// pin's samples and hands them here; a thread of the pin's own passes them
// downstream in order, with the pin's new-segment and end-of-stream notices
// in their places among them. A renderer that holds a sample in Receive
// while paused then stalls only its own pin's thread, never the worker and
// so never the other pin.
//
// A downstream pin that says its Receive never blocks (ReceiveCanBlock
// S_FALSE) is served directly on the caller's thread, with no queue.
//
// Memory stays bounded: the queue holds only samples of the pin's allocator,
// whose buffers are few. While the filter is not running and the other pin's
// downstream is starved (nothing queued for it, nothing in its hands, no end
// of stream yet), the worker must not wait for one of this pin's buffers:
// a renderer there finishes pausing only on a sample, and would never get
// one. A sample it cannot get a free buffer for is then built in a spill area
// of the queue's own (kSpillBytes, allocated on first need and kept for the
// queue's life, so that every pause after a stop does not build it again),
// and the pin's thread copies it into a real buffer when one is
// free. The worker never blocks in the allocator: it waits on an event that
// says a buffer may have come free or that the other pin or the filter's
// state changed, looking again at least every few milliseconds for buffers
// that a downstream lets go outside Receive. When the spill area is full
// too, the worker waits: a paused filter pre-rolls a pin by at most its
// allocator's buffers and kSpillBytes of samples (at most kSpillSlots of
// them) while the other pin waits.
#pragma once

#include <atomic>
#include <cstddef>

#include "platform/dshow.h"

class CBaseOutputPin;
class CSpillAllocator;

class COutputQueue {
 public:
  // pfnWentIdle(pContext) is called on the pin's thread each time it has
  // passed an entry on and finds nothing more queued: the worker may be
  // waiting on another pin for just that.
  COutputQueue(CBaseOutputPin* pPin, void (*pfnWentIdle)(void*), void* pContext);
  ~COutputQueue();
  COutputQueue(const COutputQueue&) = delete;
  COutputQueue& operator=(const COutputQueue&) = delete;

  // The pin became active with this downstream pin and allocator: decides
  // between direct and queued delivery and starts the thread for the
  // latter. Starting an active queue does nothing.
  HRESULT Start(IMemInputPin* pInput, IMemAllocator* pAllocator);
  // The pin stops: queued samples are released, the thread has ended and the
  // spill area is freed when this returns.
  void Stop();

  // Worker side. GetBuffer gives a sample to fill: a free buffer of the
  // allocator, or a slot of the spill area when pOtherStarving(pContext)
  // says the other pin's downstream of a filter that is not running is
  // starved; it asks again each time it is woken while it waits.
  // Receive queues a filled sample (the caller keeps and releases its own
  // reference); its result is the first failure of a downstream Receive
  // since the last start or flush, else S_OK, or S_FALSE while flushing.
  HRESULT GetBuffer(IMediaSample** ppSample, bool (*pOtherStarving)(void*), void* pContext);
  HRESULT Receive(IMediaSample* pSample);
  HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate);
  HRESULT EndOfStream();

  // Flushing thread. BeginFlush drops what is queued and passes the flush
  // downstream at once, which releases a Receive held there. EndFlush waits
  // until the pin's thread is idle, then passes the end of the flush on.
  HRESULT BeginFlush();
  HRESULT EndFlush();

  // Active, and the downstream has nothing from this pin to finish pausing
  // on: queued, nothing is queued, the pin's thread holds no entry (it is in
  // no Receive) and no end of stream went since the start or the last flush;
  // served directly, no sample nor end of stream went since then.
  bool Starving();
  // Wakes the worker if it waits in GetBuffer, to look again.
  void Nudge() {
    if (m_hSpace) SetEvent(m_hSpace);
  }
  // Delivery goes through the pin's own thread.
  bool IsQueued() const { return m_bQueued.load(); }
  // Waits until everything queued has gone downstream (for tests and for
  // callers that need the queue empty); at once when not queued.
  void WaitIdle();

  // The ring holds at least this many entries, and always more than the
  // allocator's buffers, the spill slots and a few notices together, so
  // that queuing never waits.
  static constexpr size_t kEntries = 320;
  static constexpr size_t kSpillSlots = 256;
  static constexpr size_t kSpillBytes = 2u << 20;

 private:
  friend class CSpillAllocator;

  struct Entry {
    enum Kind { kSample, kSpilled, kNewSegment, kEndOfStream } kind;
    IMediaSample* pSample;  // referenced (kSample, kSpilled)
    REFERENCE_TIME tStart, tStop;
    double dRate;
  };
  enum class Spill { kReserved, kFull, kUnavailable };

  static DWORD WINAPI ThreadProc(LPVOID pParam);
  void Run();
  void Process(const Entry& entry);
  HRESULT DeliverSpilled(IMediaSample* pSpilled);
  // Queues an entry, waiting for room; false when flushing or stopping.
  bool Push(const Entry& entry);
  bool PopFront(Entry* pEntry);
  // Releases every queued entry; called with m_cs not held.
  void DropAll();
  void WaitForSpace();

  Spill ReserveSpill(IMediaSample** ppSample);
  void CommitSpill(IMediaSample* pSample);
  size_t SlotOf(CMediaSample* pSample) const;
  void OnSpillReleased(CMediaSample* pSample);
  void FreeSpill();

  CBaseOutputPin* const m_pPin;
  void (*const m_pfnWentIdle)(void*);
  void* const m_pIdleContext;
  IMemInputPin* m_pInput = nullptr;   // not referenced: the pin's, while active
  IMemAllocator* m_pAlloc = nullptr;  // not referenced: the pin's, while active
  long m_cbBuffer = 0;                // the allocator's buffer size
  std::atomic<bool> m_bActive{false};
  std::atomic<bool> m_bQueued{false};  // a thread of the pin's own delivers
  std::atomic<bool> m_bHadSample{false};

  CCritSec m_cs;  // guards everything below
  HANDLE m_hThread = nullptr;
  HANDLE m_hWork = nullptr;   // auto-reset: the pin's thread has something to look at
  HANDLE m_hSpace = nullptr;  // auto-reset: the worker may find room now
  HANDLE m_hIdle = nullptr;   // auto-reset: the pin's thread went idle
  bool m_bFlushing = false;
  bool m_bStopping = false;
  bool m_bBusy = false;     // the pin's thread is handling an entry
  bool m_bWaiting = false;  // the pin's thread waits for an entry: wake it
  bool m_bEnded = false;    // end of stream passed on since the start or the last flush
  HRESULT m_hrError = S_OK;
  Entry* m_pEntries = nullptr;  // a ring of m_nEntries, allocated at the first start
  size_t m_nEntries = 0;
  size_t m_nHead = 0;
  size_t m_nCount = 0;

  // The spill area: a byte ring of kSpillBytes and kSpillSlots samples that
  // point into it. The worker reserves one buffer's size at the write head;
  // a delivered sample keeps only its data, and the pin's thread frees the
  // samples in the order they were queued.
  CSpillAllocator* m_pSpillAlloc = nullptr;
  BYTE* m_pSpill = nullptr;
  CMediaSample** m_ppSlots = nullptr;
  size_t* m_pSlotEnd = nullptr;  // where each committed slot's data ends
  size_t* m_pFreeSlots = nullptr;
  size_t m_nFreeSlots = 0;
  size_t m_nSpillHead = 0;  // next write position
  size_t m_nSpillTail = 0;  // start of the oldest data still queued
  size_t m_nSpilled = 0;    // spilled samples queued or being delivered
  bool m_bSpillWrapped = false;
  CMediaSample* m_pReserved = nullptr;
  size_t m_nReservedAt = 0;
};
