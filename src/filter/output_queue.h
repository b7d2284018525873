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
// Hand-offs come in batches, since a thread's wake-up costs far more than a
// sample: the worker wakes the pin's thread only when it waits for an entry
// (its queue was empty), and the thread takes everything queued at once;
// the pin's thread wakes the worker only when it waits for a buffer. Before
// either sleeps it looks again for a few microseconds, on a machine with more
// than one processor, as the other side is then likely about to answer.
// No lock is taken on both sides for a sample: entries go into a ring that
// the queuing side publishes by one counter and the pin's thread takes by
// another, and a sample's buffer goes home to the allocator without its
// lock (platform/baseclasses/amalloc.h). Only the pin's thread takes
// entries out (and Stop, once the thread has ended): a flush or a stop says
// so, and the thread releases what is queued as it finds it said.
//
// Memory stays bounded: the queue holds only samples of the pin's allocator,
// whose buffers are few, and of its spill area (filter/spill_area.h). While
// the filter is not running and the other pin's downstream is starved
// (nothing queued for it, nothing in its hands, no end of stream yet), the
// worker must not wait for one of this pin's buffers: a renderer there
// finishes pausing only on a sample, and would never get one. A sample it
// cannot get a free buffer for is then built in the spill area, and the
// pin's thread copies it into a real buffer when one is free. The worker
// never blocks in the allocator: it waits on an event that says a buffer may
// have come free or that the other pin or the filter's state changed,
// looking again at least every few milliseconds for buffers that a
// downstream lets go outside Receive. When the spill area is full too, the
// worker waits: a paused filter pre-rolls a pin by at most its allocator's
// buffers and CSpillArea::kBytes of samples (at most CSpillArea::kSlots of
// them) while the other pin waits.
#pragma once

#include <atomic>
#include <cstddef>

#include "filter/spill_area.h"
#include "platform/dshow.h"

class CBaseOutputPin;

class COutputQueue {
 public:
  // pfnWentIdle(pContext) is called on the pin's thread each time it has
  // passed what it took on and finds nothing more queued: the worker may be
  // waiting on another pin for just that.
  COutputQueue(CBaseOutputPin* pPin, void (*pfnWentIdle)(void*), void* pContext);
  ~COutputQueue();
  COutputQueue(const COutputQueue&) = delete;
  COutputQueue& operator=(const COutputQueue&) = delete;

  // The pin became active with this downstream pin and allocator: decides
  // between direct and queued delivery and starts the thread for the
  // latter. Starting an active queue does nothing.
  HRESULT Start(IMemInputPin* pInput, IMemAllocator* pAllocator);
  // The pin stops: queued samples are released and the thread has ended
  // when this returns. The spill area's memory stays for the next start.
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

  // Flushing thread. BeginFlush refuses what comes from now on, has the
  // pin's thread drop what is queued, and passes the flush downstream at
  // once, which releases a Receive held there. EndFlush waits until the
  // pin's thread is idle, everything dropped, then passes the end of the
  // flush on.
  HRESULT BeginFlush();
  HRESULT EndFlush();

  // Active, and the downstream has nothing from this pin to finish pausing
  // on: queued, nothing is queued, the pin's thread holds no entry (it is in
  // no Receive) and no end of stream went since the start or the last flush;
  // served directly, no sample nor end of stream went since then.
  bool Starving();
  // Wakes the worker if it waits in GetBuffer, to look again.
  void Nudge() { WakeWorker(); }
  // Delivery goes through the pin's own thread.
  bool IsQueued() const { return m_bQueued.load(); }
  // Waits until everything queued has gone downstream (for tests and for
  // callers that need the queue empty); at once when not queued.
  void WaitIdle();

  // The ring holds at least this many entries, and always more than the
  // allocator's buffers, the spill slots and a few notices together, so
  // that queuing never waits.
  static constexpr size_t kEntries = 320;

 private:
  struct Entry {
    enum Kind { kSample, kSpilled, kNewSegment, kEndOfStream } kind;
    IMediaSample* pSample;  // referenced (kSample, kSpilled)
    REFERENCE_TIME tStart, tStop;
    double dRate;
  };

  static DWORD WINAPI ThreadProc(LPVOID pParam);
  void Run();
  // Waits until an entry past nTaken is published; false when stopping.
  bool WaitForWork(size_t nTaken);
  // The result of a downstream Receive, S_OK for a notice.
  HRESULT Process(const Entry& entry);
  HRESULT DeliverSpilled(IMediaSample* pSpilled);
  // Queues an entry, waiting for room: S_OK, or S_FALSE when flushing or
  // stopping, or for a sample the downstream's failure.
  HRESULT Push(const Entry& entry);
  // Releases every published entry not yet taken; only on the pin's thread,
  // or once it has ended.
  void DropAll();
  bool Cancelled() const { return m_bFlushing.load() || m_bStopping.load(); }
  // Sets m_hSpace if the worker said it waits on it.
  void WakeWorker();
  // Sets m_bHadSample once: a store of it for every sample would wait for
  // the sample's bytes to be written.
  void NoteSample() {
    if (!m_bHadSample.load(std::memory_order_relaxed)) m_bHadSample = true;
  }
  // Clears m_bWantSpace, writing its line only when it was set.
  void StopWantingSpace() {
    if (m_bWantSpace.load(std::memory_order_relaxed)) m_bWantSpace = false;
  }
  static void SpillHome(void* pThis) { static_cast<COutputQueue*>(pThis)->WakeWorker(); }

  // Set at the start, read by every side.
  CBaseOutputPin* const m_pPin;
  void (*const m_pfnWentIdle)(void*);
  void* const m_pIdleContext;
  IMemInputPin* m_pInput = nullptr;   // not referenced: the pin's, while active
  IMemAllocator* m_pAlloc = nullptr;  // not referenced: the pin's, while active
  long m_cbBuffer = 0;                // the allocator's buffer size
  std::atomic<bool> m_bActive{false};
  std::atomic<bool> m_bQueued{false};  // a thread of the pin's own delivers
  std::atomic<bool> m_bFlushing{false};
  std::atomic<bool> m_bStopping{false};
  std::atomic<bool> m_bEnded{false};     // end of stream passed on since the start or the last flush
  std::atomic<HRESULT> m_hrError{S_OK};  // the first downstream failure since the start or the last flush
  Entry* m_pEntries = nullptr;           // a ring of m_nEntries, allocated at the first start
  Entry* m_pBatch = nullptr;             // as many, the entries the pin's thread took
  size_t m_nEntries = 0;
  HANDLE m_hWork = nullptr;   // auto-reset: the pin's thread has something to look at
  HANDLE m_hSpace = nullptr;  // auto-reset: the worker may find room now
  HANDLE m_hIdle = nullptr;   // auto-reset: the pin's thread went idle

  // The ring is handed over by two counters, each written by one side: the
  // queuing side publishes entries up to m_nPushed, the pin's thread takes
  // them without a lock and says how far it took them in m_nTaken. What one
  // thread writes for each sample sits on lines of its own, apart from what
  // the other writes: a line written by both would travel between their
  // processors for every sample.

  // The queuing side's: m_cs orders queuing threads and the pin's thread's
  // going to sleep. Published entries, counted from the start.
  alignas(64) CCritSec m_cs;
  size_t m_nPushedHere = 0;  // under m_cs: m_nPushed as the queuing side wrote it
  size_t m_nTakenSeen = 0;   // under m_cs: m_nTaken as the queuing side last read it
  bool m_bWaiting = false;   // under m_cs: the pin's thread sleeps until an entry comes: wake it
  alignas(64) std::atomic<size_t> m_nPushed{0};

  // The pin's thread's: entries taken out of the ring, counted from the
  // start; handling the ones taken; entries handed on, which the worker
  // watches while it spins for a buffer.
  alignas(64) std::atomic<size_t> m_nTaken{0};
  std::atomic<bool> m_bBusy{false};
  std::atomic<unsigned> m_nDone{0};

  // Written seldom, read for every entry.
  // Set by the worker before it last looks for a buffer or for room and
  // sleeps: whoever frees one (or changes what the worker looks at) then
  // sets m_hSpace.
  alignas(64) std::atomic<bool> m_bWantSpace{false};
  std::atomic<bool> m_bIdleWanted{false};  // WaitIdle waits: set m_hIdle when idle
  // Direct delivery only: a sample or an end of stream went downstream.
  std::atomic<bool> m_bHadSample{false};
  HANDLE m_hThread = nullptr;

  // Its lock on a line apart from the flags above.
  alignas(64) CSpillArea m_spill{SpillHome, this};
};
