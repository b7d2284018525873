// An output pin's delivery queue and the thread that empties it.
#include "filter/output_queue.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>
#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
#include <immintrin.h>
#define VELKARO_CPU_RELAX() _mm_pause()
#else
#define VELKARO_CPU_RELAX() std::this_thread::yield()
#endif

namespace {

// The worker, and the pin's thread with a spilled sample to copy, look again
// this often while they wait for a free buffer: the allocator gives no notice
// of a release, and a downstream may let a sample go outside its Receive.
constexpr DWORD kBufferPollMs = 5;

// Room in the entry ring for notices besides the samples.
constexpr size_t kNoticeEntries = 16;

// How long a thread looks again before it sleeps, when the other side is
// likely about to answer: handing a sample on takes about a microsecond,
// waking a thread that sleeps many more, with a system call on each side.
constexpr auto kSpin = std::chrono::microseconds(20);

// Looks at done() until it is true (true) or kSpin has passed (false). Never
// on a single processor, where the other side cannot run meanwhile.
template <class Done>
bool SpinUntil(Done done) {
  static const bool bManyProcessors = std::thread::hardware_concurrency() > 1;
  if (!bManyProcessors) return false;
  const auto until = std::chrono::steady_clock::now() + kSpin;
  do {
    for (int i = 0; i < 16; ++i) {
      if (done()) return true;
      VELKARO_CPU_RELAX();
    }
  } while (std::chrono::steady_clock::now() < until);
  return done();
}

// Copies what a filled sample carries besides its bytes.
void CopyProperties(IMediaSample* pFrom, IMediaSample* pTo) {
  REFERENCE_TIME t1 = 0, t2 = 0;
  const HRESULT hr = pFrom->GetTime(&t1, &t2);
  if (hr == S_OK) {
    pTo->SetTime(&t1, &t2);
  } else if (hr == VFW_S_NO_STOP_TIME) {
    pTo->SetTime(&t1, nullptr);
  }
  if (pFrom->GetMediaTime(&t1, &t2) == S_OK) pTo->SetMediaTime(&t1, &t2);
  pTo->SetSyncPoint(pFrom->IsSyncPoint() == S_OK);
  pTo->SetPreroll(pFrom->IsPreroll() == S_OK);
  pTo->SetDiscontinuity(pFrom->IsDiscontinuity() == S_OK);
}

}  // namespace

// The events exist before any other thread can see the queue: the other
// pin's thread may nudge it at any time.
COutputQueue::COutputQueue(CBaseOutputPin* pPin, void (*pfnWentIdle)(void*), void* pContext)
    : m_pPin(pPin),
      m_pfnWentIdle(pfnWentIdle),
      m_pIdleContext(pContext),
      m_hWork(CreateEvent(nullptr, FALSE, FALSE, nullptr)),
      m_hSpace(CreateEvent(nullptr, FALSE, FALSE, nullptr)),
      m_hIdle(CreateEvent(nullptr, FALSE, FALSE, nullptr)) {}

COutputQueue::~COutputQueue() {
  Stop();
  for (HANDLE h : {m_hWork, m_hSpace, m_hIdle}) {
    if (h) CloseHandle(h);
  }
  delete[] m_pEntries;
  delete[] m_pBatch;
}

HRESULT COutputQueue::Start(IMemInputPin* pInput, IMemAllocator* pAllocator) {
  if (m_bActive.load()) return S_OK;
  if (!pInput || !pAllocator) return VFW_E_NOT_CONNECTED;
  ALLOCATOR_PROPERTIES props = {};
  HRESULT hr = pAllocator->GetProperties(&props);
  if (FAILED(hr)) return hr;
  // No thread of the queue's runs now.
  {
    CAutoLock lock(&m_cs);
    m_pInput = pInput;
    m_pAlloc = pAllocator;
    m_cbBuffer = props.cbBuffer;
    m_bFlushing = false;
    m_bStopping = false;
    m_bEnded = false;
    m_hrError = S_OK;
    m_nPushedHere = m_nTakenSeen = 0;
    m_bWaiting = false;
    m_nPushed = 0;
    m_nTaken = 0;
    m_bBusy = false;
  }
  m_bHadSample = false;
  // A Receive that never blocks can be called from the worker itself.
  if (pInput->ReceiveCanBlock() == S_FALSE) {
    m_bActive = true;
    return S_OK;
  }

  // Every sample the queue can hold, and the notices, fit in the ring.
  const size_t nBuffers = props.cBuffers > 0 ? static_cast<size_t>(props.cBuffers) : 0;
  const size_t nEntries = std::max(kEntries, nBuffers + CSpillArea::kSlots + kNoticeEntries);
  if (m_nEntries < nEntries) {
    delete[] m_pEntries;
    delete[] m_pBatch;
    m_pEntries = new (std::nothrow) Entry[nEntries];
    m_pBatch = new (std::nothrow) Entry[nEntries];
    m_nEntries = m_pEntries && m_pBatch ? nEntries : 0;
  }
  if (!m_hWork || !m_hSpace || !m_hIdle || !m_nEntries) return E_OUTOFMEMORY;
  DWORD dwThreadId = 0;
  m_hThread = CreateThread(nullptr, 0, ThreadProc, this, 0, &dwThreadId);
  if (!m_hThread) return E_FAIL;
  m_bQueued = true;
  m_bActive = true;
  return S_OK;
}

// The pin's thread releases what is queued before it ends.
void COutputQueue::Stop() {
  m_bActive = false;
  if (m_hThread) {
    {
      CAutoLock lock(&m_cs);
      m_bStopping = true;
    }
    SetEvent(m_hWork);
    SetEvent(m_hSpace);
    WaitForSingleObject(m_hThread, INFINITE);
    CloseHandle(m_hThread);
    m_hThread = nullptr;
    DropAll();
    m_bQueued = false;
  }
}

// --- The worker's side -----------------------------------------------------

// Never a blocking GetBuffer of the allocator: while the worker waited in
// one, the filter could pause and leave the other pin's renderer without the
// sample it needs to finish pausing. The worker waits on m_hSpace instead,
// having said so in m_bWantSpace: it is set when this pin's thread has
// passed an entry on or let a spilled sample go, when a flush or a stop
// begins, when the filter changes state and when the other pin's thread runs
// out of entries; each time it looks again. Before the first sleep it spins
// while this pin's thread hands samples on, which frees their buffers.
HRESULT COutputQueue::GetBuffer(IMediaSample** ppSample, bool (*pOtherStarving)(void*), void* pContext) {
  *ppSample = nullptr;
  bool bSpun = false, bSaid = false;
  for (;;) {
    if (Cancelled()) break;
    // A spilled sample waiting for a real buffer comes first: no later one
    // may take a buffer ahead of it.
    if (!m_spill.Pending()) {
      const HRESULT hr = m_pAlloc->GetBuffer(ppSample, nullptr, nullptr, AM_GBF_NOWAIT);
      if (hr != VFW_E_TIMEOUT) {
        StopWantingSpace();
        return hr;
      }
    }
    // This pin's thread is most likely handing a sample on right now.
    if (!bSpun) {
      bSpun = true;
      const unsigned nDone = m_nDone.load();
      SpinUntil([&] { return m_nDone.load() != nDone || Cancelled(); });
      continue;
    }
    if (pOtherStarving(pContext) && m_spill.Reserve(m_cbBuffer, ppSample) == CSpillArea::Result::kReserved) {
      StopWantingSpace();
      return S_OK;
    }
    // Plain flow control otherwise: this pin's downstream frees a buffer in
    // its time. What frees one after the next look sets the event.
    if (!bSaid) {
      bSaid = true;
      m_bWantSpace = true;
      continue;
    }
    WaitForSingleObject(m_hSpace, kBufferPollMs);
    bSaid = false;
  }
  StopWantingSpace();
  return VFW_E_WRONG_STATE;
}

void COutputQueue::WakeWorker() {
  // A plain look first: the flag's cache line stays shared while the worker
  // does not wait.
  if (m_hSpace && m_bWantSpace.load() && m_bWantSpace.exchange(false)) SetEvent(m_hSpace);
}

HRESULT COutputQueue::Receive(IMediaSample* pSample) {
  if (!m_bQueued.load()) {
    NoteSample();
    return m_pPin->CBaseOutputPin::Deliver(pSample);
  }
  Entry entry = {Entry::kSample, pSample, 0, 0, 0.0};
  return Push(entry);
}

HRESULT COutputQueue::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  if (!m_bQueued.load()) return m_pPin->CBaseOutputPin::DeliverNewSegment(tStart, tStop, dRate);
  Entry entry = {Entry::kNewSegment, nullptr, tStart, tStop, dRate};
  Push(entry);
  return S_OK;
}

HRESULT COutputQueue::EndOfStream() {
  if (!m_bQueued.load()) {
    NoteSample();
    return m_pPin->CBaseOutputPin::DeliverEndOfStream();
  }
  Entry entry = {Entry::kEndOfStream, nullptr, 0, 0, 0.0};
  Push(entry);
  return S_OK;
}

// Under m_cs, so that a flush or a stop that begins refuses every entry
// after it, and a pin's thread going to sleep sees every entry before it.
HRESULT COutputQueue::Push(const Entry& entry) {
  m_cs.Lock();
  for (;;) {
    if (m_bFlushing || m_bStopping) {
      m_cs.Unlock();
      return S_FALSE;
    }
    // A sample after a downstream failure goes no further.
    const HRESULT hrError = m_hrError.load();
    if (entry.pSample && FAILED(hrError)) {
      m_cs.Unlock();
      return hrError;
    }
    if (m_nPushedHere - m_nTakenSeen < m_nEntries) break;
    m_nTakenSeen = m_nTaken.load();
    if (m_nPushedHere - m_nTakenSeen < m_nEntries) break;
    // The pin's thread takes every entry at once, and sets m_hSpace then.
    m_bWantSpace = true;
    m_nTakenSeen = m_nTaken.load();
    if (m_nPushedHere - m_nTakenSeen < m_nEntries) break;
    m_cs.Unlock();
    WaitForSingleObject(m_hSpace, kBufferPollMs);
    m_cs.Lock();
  }
  StopWantingSpace();
  Entry& slot = m_pEntries[m_nPushedHere % m_nEntries];
  slot = entry;
  if (entry.pSample) {
    if (m_spill.Commit(entry.pSample)) slot.kind = Entry::kSpilled;
    entry.pSample->AddRef();
  }
  m_nPushed.store(++m_nPushedHere, std::memory_order_release);
  // Only a thread that sleeps is woken, once: it then takes everything
  // queued by the time it runs.
  const bool bWake = m_bWaiting;
  m_bWaiting = false;
  m_cs.Unlock();
  if (bWake) SetEvent(m_hWork);
  return S_OK;
}

// --- The flushing thread's side -------------------------------------------

// The pin's thread releases what is queued, as it finds the flush begun.
HRESULT COutputQueue::BeginFlush() {
  if (m_bQueued.load()) {
    {
      CAutoLock lock(&m_cs);
      m_bFlushing = true;
    }
    SetEvent(m_hWork);
    SetEvent(m_hSpace);
  }
  // At once, from this thread: the pin's thread may be held in a Receive
  // that only the downstream flush lets go.
  return m_pPin->CBaseOutputPin::DeliverBeginFlush();
}

HRESULT COutputQueue::EndFlush() {
  if (m_bQueued.load()) {
    WaitIdle();
    CAutoLock lock(&m_cs);
    m_bFlushing = false;
    m_bEnded = false;
    m_hrError = S_OK;
  }
  m_bHadSample = false;
  return m_pPin->CBaseOutputPin::DeliverEndFlush();
}

// The pin's thread marks itself busy before it takes entries, so that a
// look at the counters and then at m_bBusy never misses entries in hand.
bool COutputQueue::Starving() {
  if (!m_bActive.load()) return false;
  if (!m_bQueued.load()) return !m_bHadSample.load();
  const size_t nPushed = m_nPushed.load();
  const bool bEmpty = nPushed == m_nTaken.load();
  return !m_bEnded.load() && bEmpty && !m_bBusy.load();
}

// m_bIdleWanted is said before the look, and the pin's thread looks at it
// after it went idle: one of the two sees the other. The wait also looks
// again now and then, for a second caller that took the event.
void COutputQueue::WaitIdle() {
  if (!m_bQueued.load()) return;
  for (;;) {
    m_bIdleWanted = true;
    const size_t nPushed = m_nPushed.load();
    if (nPushed == m_nTaken.load() && !m_bBusy.load()) break;
    WaitForSingleObject(m_hIdle, kBufferPollMs);
  }
  m_bIdleWanted = false;
}

// Oldest first, so that the spill area is freed in order.
void COutputQueue::DropAll() {
  size_t nTaken = m_nTaken.load();
  const size_t nPushed = m_nPushed.load();
  for (; nTaken != nPushed; ++nTaken) {
    const Entry& entry = m_pEntries[nTaken % m_nEntries];
    if (entry.pSample) entry.pSample->Release();
  }
  m_nTaken = nTaken;
  SetEvent(m_hIdle);
}

// --- The pin's thread -----------------------------------------------------

DWORD WINAPI COutputQueue::ThreadProc(LPVOID pParam) {
  static_cast<COutputQueue*>(pParam)->Run();
  return 0;
}

// Each turn takes every published entry and hands them on in order. A flush
// or a stop that begins meanwhile drops the rest, and what is queued after.
void COutputQueue::Run() {
  size_t nTaken = m_nTaken.load();
  for (;;) {
    const size_t nPushed = m_nPushed.load(std::memory_order_acquire);
    if (nPushed == nTaken) {
      if (!WaitForWork(nTaken)) break;
      continue;
    }
    m_bBusy = true;
    const size_t n = nPushed - nTaken;
    for (size_t i = 0; i < n; ++i) m_pBatch[i] = m_pEntries[(nTaken + i) % m_nEntries];
    nTaken = nPushed;
    m_nTaken = nTaken;
    // A Push waiting for room finds it now.
    WakeWorker();

    HRESULT hrError = m_hrError.load();
    for (size_t i = 0; i < n; ++i) {
      const Entry& entry = m_pBatch[i];
      if (Cancelled()) {
        if (entry.pSample) entry.pSample->Release();
      } else if (FAILED(hrError) && entry.pSample) {
        // After a downstream failure the pin's samples go no further.
        entry.pSample->Release();
      } else {
        const HRESULT hr = Process(entry);
        if (FAILED(hr) && SUCCEEDED(hrError)) {
          CAutoLock lock(&m_cs);
          // What a flush or a stop makes downstream answer is no failure of
          // the stream.
          if (!Cancelled() && SUCCEEDED(m_hrError.load())) {
            hrError = hr;
            m_hrError = hr;
          }
        }
      }
      // The entry's buffer is home, unless the downstream keeps it. Only
      // this thread writes the count.
      m_nDone.store(m_nDone.load(std::memory_order_relaxed) + 1, std::memory_order_release);
      WakeWorker();
    }

    m_bBusy = false;
    if (m_nPushed.load() == nTaken) {
      if (m_bIdleWanted.load()) SetEvent(m_hIdle);
      // With nothing in hand the downstream may be starved now: a worker
      // waiting on the other pin's buffers looks again.
      if (m_pfnWentIdle) m_pfnWentIdle(m_pIdleContext);
    }
  }
  DropAll();
}

// Before it sleeps the thread spins a little, for the next entry is often
// being filled right then. It decides to sleep under m_cs, under which every
// entry is published and a stop is said, and the queuing side sets m_hWork
// only while m_bWaiting: no entry is missed and a stop ends the wait.
bool COutputQueue::WaitForWork(size_t nTaken) {
  if (SpinUntil([&] { return m_nPushed.load() != nTaken || m_bStopping.load(); }) && !m_bStopping.load())
    return true;
  CAutoLock lock(&m_cs);
  while (m_nPushed.load() == nTaken && !m_bStopping) {
    m_bWaiting = true;
    m_cs.Unlock();
    WaitForSingleObject(m_hWork, INFINITE);
    m_cs.Lock();
    m_bWaiting = false;
  }
  return !m_bStopping;
}

HRESULT COutputQueue::Process(const Entry& entry) {
  HRESULT hr = S_OK;
  switch (entry.kind) {
    case Entry::kSample:
      hr = m_pInput->Receive(entry.pSample);
      entry.pSample->Release();
      break;
    case Entry::kSpilled:
      hr = DeliverSpilled(entry.pSample);
      break;
    case Entry::kNewSegment:
      m_pPin->CBaseOutputPin::DeliverNewSegment(entry.tStart, entry.tStop, entry.dRate);
      break;
    case Entry::kEndOfStream:
      m_pPin->CBaseOutputPin::DeliverEndOfStream();
      m_bEnded = true;
      break;
  }
  return hr;
}

// The spilled sample's bytes and properties go into a buffer of the pin's
// allocator, which this thread waits for; then the spill slot is let go.
HRESULT COutputQueue::DeliverSpilled(IMediaSample* pSpilled) {
  IMediaSample* pReal = nullptr;
  HRESULT hr;
  for (;;) {
    hr = m_pAlloc->GetBuffer(&pReal, nullptr, nullptr, AM_GBF_NOWAIT);
    if (hr != VFW_E_TIMEOUT) break;
    if (Cancelled()) {
      hr = S_FALSE;
      break;
    }
    WaitForSingleObject(m_hWork, kBufferPollMs);
  }
  if (hr != S_OK || !pReal) {
    pSpilled->Release();
    return FAILED(hr) ? hr : S_FALSE;
  }
  BYTE* pFrom = nullptr;
  BYTE* pTo = nullptr;
  const long n = pSpilled->GetActualDataLength();
  pSpilled->GetPointer(&pFrom);
  pReal->GetPointer(&pTo);
  if (!pFrom || !pTo || n < 0 || n > pReal->GetSize()) {
    pSpilled->Release();
    pReal->Release();
    return E_FAIL;
  }
  std::memcpy(pTo, pFrom, static_cast<size_t>(n));
  pReal->SetActualDataLength(n);
  CopyProperties(pSpilled, pReal);
  pSpilled->Release();

  hr = m_pInput->Receive(pReal);
  pReal->Release();
  return hr;
}
