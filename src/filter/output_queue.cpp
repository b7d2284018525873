// An output pin's delivery queue and thread, and the spill area that keeps a
// paused filter from waiting on one pin while the other has nothing yet.
#include "filter/output_queue.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// The worker, and the pin's thread with a spilled sample to copy, look again
// this often while they wait for a free buffer: the allocator gives no notice
// of a release, and a downstream may let a sample go outside its Receive.
constexpr DWORD kBufferPollMs = 5;

// Room in the entry ring for notices besides the samples.
constexpr size_t kNoticeEntries = 16;

size_t Padded(size_t n) {
  const size_t p = (n + 7) & ~size_t{7};
  return p ? p : 8;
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

// The spill slots' allocator: only takes them back. It lives inside the
// queue and is never reference counted.
class CSpillAllocator : public CBaseAllocator {
 public:
  CSpillAllocator(COutputQueue* pQueue, HRESULT* phr)
      : CBaseAllocator(NAME("spill area"), nullptr, phr), m_pQueue(pQueue) {}
  STDMETHODIMP ReleaseBuffer(IMediaSample* pBuffer) override {
    m_pQueue->OnSpillReleased(static_cast<CMediaSample*>(pBuffer));
    return S_OK;
  }

 protected:
  void Free() override {}

 private:
  COutputQueue* const m_pQueue;
};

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
  {
    CAutoLock lock(&m_cs);
    FreeSpill();
  }
  for (HANDLE h : {m_hWork, m_hSpace, m_hIdle}) {
    if (h) CloseHandle(h);
  }
  delete[] m_pEntries;
}

HRESULT COutputQueue::Start(IMemInputPin* pInput, IMemAllocator* pAllocator) {
  if (m_bActive.load()) return S_OK;
  if (!pInput || !pAllocator) return VFW_E_NOT_CONNECTED;
  ALLOCATOR_PROPERTIES props = {};
  HRESULT hr = pAllocator->GetProperties(&props);
  if (FAILED(hr)) return hr;
  {
    CAutoLock lock(&m_cs);
    m_pInput = pInput;
    m_pAlloc = pAllocator;
    m_cbBuffer = props.cbBuffer;
    m_bFlushing = false;
    m_bStopping = false;
    m_bEnded = false;
    m_hrError = S_OK;
    m_nHead = m_nCount = 0;
  }
  m_bHadSample = false;
  // A Receive that never blocks can be called from the worker itself.
  if (pInput->ReceiveCanBlock() == S_FALSE) {
    m_bActive = true;
    return S_OK;
  }

  // Every sample the queue can hold, and the notices, fit in the ring.
  const size_t nBuffers = props.cBuffers > 0 ? static_cast<size_t>(props.cBuffers) : 0;
  const size_t nEntries = std::max(kEntries, nBuffers + kSpillSlots + kNoticeEntries);
  if (m_nEntries < nEntries) {
    delete[] m_pEntries;
    m_pEntries = new (std::nothrow) Entry[nEntries];
    m_nEntries = m_pEntries ? nEntries : 0;
  }
  if (!m_hWork || !m_hSpace || !m_hIdle || !m_pEntries) return E_OUTOFMEMORY;
  DWORD dwThreadId = 0;
  m_hThread = CreateThread(nullptr, 0, ThreadProc, this, 0, &dwThreadId);
  if (!m_hThread) return E_FAIL;
  m_bQueued = true;
  m_bActive = true;
  return S_OK;
}

void COutputQueue::Stop() {
  m_bActive = false;
  if (m_hThread) {
    {
      CAutoLock lock(&m_cs);
      m_bStopping = true;
    }
    DropAll();
    SetEvent(m_hWork);
    SetEvent(m_hSpace);
    WaitForSingleObject(m_hThread, INFINITE);
    CloseHandle(m_hThread);
    m_hThread = nullptr;
    m_bQueued = false;
  }
}

// --- The worker's side -----------------------------------------------------

// Never a blocking GetBuffer of the allocator: while the worker waited in
// one, the filter could pause and leave the other pin's renderer without the
// sample it needs to finish pausing. The worker waits on m_hSpace instead,
// set when this pin's thread has passed an entry on or let a spilled sample
// go, when a flush or a stop begins, when the filter changes state and when
// the other pin's thread runs out of entries; each time it looks again.
HRESULT COutputQueue::GetBuffer(IMediaSample** ppSample, bool (*pOtherStarving)(void*), void* pContext) {
  *ppSample = nullptr;
  for (;;) {
    bool bSpillPending;
    {
      CAutoLock lock(&m_cs);
      if (m_bFlushing || m_bStopping) return VFW_E_WRONG_STATE;
      bSpillPending = m_nSpilled > 0;
    }
    // A spilled sample waiting for a real buffer comes first: no later one
    // may take a buffer ahead of it.
    if (!bSpillPending) {
      const HRESULT hr = m_pAlloc->GetBuffer(ppSample, nullptr, nullptr, AM_GBF_NOWAIT);
      if (hr != VFW_E_TIMEOUT) return hr;
    }
    if (pOtherStarving(pContext)) {
      Spill spill;
      {
        CAutoLock lock(&m_cs);
        spill = ReserveSpill(ppSample);
      }
      if (spill == Spill::kReserved) return S_OK;
    }
    // Plain flow control otherwise: this pin's downstream frees a buffer in
    // its time.
    WaitForSingleObject(m_hSpace, kBufferPollMs);
  }
}

HRESULT COutputQueue::Receive(IMediaSample* pSample) {
  if (!m_bQueued.load()) {
    m_bHadSample = true;
    return m_pPin->CBaseOutputPin::Deliver(pSample);
  }
  {
    CAutoLock lock(&m_cs);
    if (m_bFlushing || m_bStopping) return S_FALSE;
    if (FAILED(m_hrError)) return m_hrError;
  }
  Entry entry = {Entry::kSample, pSample, 0, 0, 0.0};
  return Push(entry) ? S_OK : S_FALSE;
}

HRESULT COutputQueue::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  if (!m_bQueued.load()) return m_pPin->CBaseOutputPin::DeliverNewSegment(tStart, tStop, dRate);
  Entry entry = {Entry::kNewSegment, nullptr, tStart, tStop, dRate};
  Push(entry);
  return S_OK;
}

HRESULT COutputQueue::EndOfStream() {
  if (!m_bQueued.load()) {
    m_bHadSample = true;
    return m_pPin->CBaseOutputPin::DeliverEndOfStream();
  }
  Entry entry = {Entry::kEndOfStream, nullptr, 0, 0, 0.0};
  Push(entry);
  return S_OK;
}

bool COutputQueue::Push(const Entry& entry) {
  m_cs.Lock();
  for (;;) {
    if (m_bFlushing || m_bStopping) {
      m_cs.Unlock();
      return false;
    }
    if (m_nCount < m_nEntries) break;
    m_cs.Unlock();
    WaitForSpace();
    m_cs.Lock();
  }
  Entry& slot = m_pEntries[(m_nHead + m_nCount) % m_nEntries];
  slot = entry;
  if (entry.pSample) {
    if (entry.pSample == m_pReserved) {
      slot.kind = Entry::kSpilled;
      CommitSpill(entry.pSample);
    }
    entry.pSample->AddRef();
  }
  ++m_nCount;
  const bool bWake = m_bWaiting;
  m_cs.Unlock();
  if (bWake) SetEvent(m_hWork);
  return true;
}

void COutputQueue::WaitForSpace() { WaitForSingleObject(m_hSpace, INFINITE); }

// --- The flushing thread's side -------------------------------------------

HRESULT COutputQueue::BeginFlush() {
  if (m_bQueued.load()) {
    {
      CAutoLock lock(&m_cs);
      m_bFlushing = true;
    }
    DropAll();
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

bool COutputQueue::Starving() {
  if (!m_bActive.load()) return false;
  if (!m_bQueued.load()) return !m_bHadSample.load();
  CAutoLock lock(&m_cs);
  return !m_bEnded && !m_bBusy && m_nCount == 0;
}

void COutputQueue::WaitIdle() {
  if (!m_bQueued.load()) return;
  m_cs.Lock();
  while (m_bBusy || m_nCount > 0) {
    m_cs.Unlock();
    WaitForSingleObject(m_hIdle, INFINITE);
    m_cs.Lock();
  }
  m_cs.Unlock();
}

bool COutputQueue::PopFront(Entry* pEntry) {
  if (m_nCount == 0) return false;
  *pEntry = m_pEntries[m_nHead];
  m_nHead = (m_nHead + 1) % m_nEntries;
  --m_nCount;
  return true;
}

// Oldest first, so that the spill area is freed in order.
void COutputQueue::DropAll() {
  for (;;) {
    Entry entry;
    {
      CAutoLock lock(&m_cs);
      if (!PopFront(&entry)) break;
    }
    if (entry.pSample) entry.pSample->Release();
  }
  SetEvent(m_hIdle);
}

// --- The pin's thread -----------------------------------------------------

DWORD WINAPI COutputQueue::ThreadProc(LPVOID pParam) {
  static_cast<COutputQueue*>(pParam)->Run();
  return 0;
}

void COutputQueue::Run() {
  for (;;) {
    Entry entry;
    bool bDrop;
    m_cs.Lock();
    while (m_nCount == 0 && !m_bStopping) {
      m_bWaiting = true;
      m_cs.Unlock();
      SetEvent(m_hIdle);
      WaitForSingleObject(m_hWork, INFINITE);
      m_cs.Lock();
      m_bWaiting = false;
    }
    if (m_bStopping) {
      m_cs.Unlock();
      break;
    }
    PopFront(&entry);
    m_bBusy = true;
    // After a downstream failure the pin's samples go no further.
    bDrop = FAILED(m_hrError) && entry.pSample;
    m_cs.Unlock();

    if (bDrop) {
      entry.pSample->Release();
    } else {
      Process(entry);
    }
    bool bIdle;
    {
      CAutoLock lock(&m_cs);
      m_bBusy = false;
      bIdle = m_nCount == 0;
    }
    SetEvent(m_hSpace);
    // With nothing in hand the downstream may be starved now: a worker
    // waiting on the other pin's buffers looks again.
    if (bIdle && m_pfnWentIdle) m_pfnWentIdle(m_pIdleContext);
  }
  DropAll();
}

void COutputQueue::Process(const Entry& entry) {
  HRESULT hr = S_OK;
  switch (entry.kind) {
    case Entry::kSample:
      m_bHadSample = true;
      hr = m_pInput->Receive(entry.pSample);
      entry.pSample->Release();
      break;
    case Entry::kSpilled:
      hr = DeliverSpilled(entry.pSample);
      break;
    case Entry::kNewSegment:
      m_pPin->CBaseOutputPin::DeliverNewSegment(entry.tStart, entry.tStop, entry.dRate);
      return;
    case Entry::kEndOfStream: {
      m_bHadSample = true;
      m_pPin->CBaseOutputPin::DeliverEndOfStream();
      CAutoLock lock(&m_cs);
      m_bEnded = true;
      return;
    }
  }
  if (FAILED(hr)) {
    CAutoLock lock(&m_cs);
    // What a flush or a stop makes downstream answer is no failure of the
    // stream.
    if (!m_bFlushing && !m_bStopping && SUCCEEDED(m_hrError)) m_hrError = hr;
  }
}

// The spilled sample's bytes and properties go into a buffer of the pin's
// allocator, which this thread waits for; then the spill slot is let go.
HRESULT COutputQueue::DeliverSpilled(IMediaSample* pSpilled) {
  IMediaSample* pReal = nullptr;
  HRESULT hr;
  for (;;) {
    hr = m_pAlloc->GetBuffer(&pReal, nullptr, nullptr, AM_GBF_NOWAIT);
    if (hr != VFW_E_TIMEOUT) break;
    {
      CAutoLock lock(&m_cs);
      if (m_bFlushing || m_bStopping) {
        hr = S_FALSE;
        break;
      }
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

  m_bHadSample = true;
  hr = m_pInput->Receive(pReal);
  pReal->Release();
  return hr;
}

// --- The spill area -------------------------------------------------------
// Called with m_cs held.

COutputQueue::Spill COutputQueue::ReserveSpill(IMediaSample** ppSample) {
  const size_t need = Padded(static_cast<size_t>(m_cbBuffer > 0 ? m_cbBuffer : 0));
  if (need > kSpillBytes / 2) return Spill::kUnavailable;
  if (!m_pSpill) {
    HRESULT hr = S_OK;
    m_pSpill = new (std::nothrow) BYTE[kSpillBytes];
    m_ppSlots = new (std::nothrow) CMediaSample*[kSpillSlots]();
    m_pSlotEnd = new (std::nothrow) size_t[kSpillSlots];
    m_pFreeSlots = new (std::nothrow) size_t[kSpillSlots];
    m_pSpillAlloc = new (std::nothrow) CSpillAllocator(this, &hr);
    bool bOk = m_pSpill && m_ppSlots && m_pSlotEnd && m_pFreeSlots && m_pSpillAlloc;
    for (size_t i = 0; bOk && i < kSpillSlots; ++i) {
      m_ppSlots[i] = new (std::nothrow) CMediaSample(NAME("spilled sample"), m_pSpillAlloc, &hr);
      bOk = m_ppSlots[i] != nullptr;
      m_pFreeSlots[i] = kSpillSlots - 1 - i;
    }
    m_nFreeSlots = kSpillSlots;
    if (!bOk) {
      FreeSpill();
      return Spill::kUnavailable;
    }
  }
  if (m_nFreeSlots == 0 || m_pReserved) return Spill::kFull;

  // Live data is [tail, head), or [tail, end) and [0, head) once wrapped.
  if (m_nSpilled == 0) {
    m_nSpillHead = m_nSpillTail = 0;
    m_bSpillWrapped = false;
  }
  size_t at;
  if (!m_bSpillWrapped) {
    if (kSpillBytes - m_nSpillHead >= need) {
      at = m_nSpillHead;
    } else if (m_nSpillTail >= need) {
      at = 0;
    } else {
      return Spill::kFull;
    }
  } else if (m_nSpillTail - m_nSpillHead >= need) {
    at = m_nSpillHead;
  } else {
    return Spill::kFull;
  }

  CMediaSample* pSample = m_ppSlots[m_pFreeSlots[--m_nFreeSlots]];
  pSample->SetPointer(m_pSpill + at, m_cbBuffer);
  pSample->m_cRef = 1;
  m_pReserved = pSample;
  m_nReservedAt = at;
  *ppSample = pSample;
  return Spill::kReserved;
}

// The reserved sample is queued: it keeps only its data.
void COutputQueue::CommitSpill(IMediaSample* pSample) {
  const long n = pSample->GetActualDataLength();
  const size_t end = m_nReservedAt + Padded(static_cast<size_t>(n > 0 ? n : 0));
  if (!m_bSpillWrapped && m_nReservedAt < m_nSpillHead) m_bSpillWrapped = true;
  m_nSpillHead = end;
  m_pSlotEnd[SlotOf(m_pReserved)] = end;
  m_pReserved = nullptr;
  ++m_nSpilled;
}

size_t COutputQueue::SlotOf(CMediaSample* pSample) const {
  size_t i = 0;
  while (i < kSpillSlots && m_ppSlots[i] != pSample) ++i;
  return i;
}

void COutputQueue::OnSpillReleased(CMediaSample* pSample) {
  {
    CAutoLock lock(&m_cs);
    const size_t slot = SlotOf(pSample);
    if (slot == kSpillSlots) return;
    if (pSample == m_pReserved) {
      // Filled but never queued.
      m_pReserved = nullptr;
    } else {
      // Queued samples go in order, so the oldest data ends here; the first
      // data past the wrap frees the end of the ring too.
      if (m_bSpillWrapped && m_pSlotEnd[slot] <= m_nSpillHead) m_bSpillWrapped = false;
      m_nSpillTail = m_pSlotEnd[slot];
      --m_nSpilled;
    }
    m_pFreeSlots[m_nFreeSlots++] = slot;
    if (m_nSpilled == 0 && !m_pReserved) {
      m_nSpillHead = m_nSpillTail = 0;
      m_bSpillWrapped = false;
    }
  }
  SetEvent(m_hSpace);
}

// Only once every slot is home.
void COutputQueue::FreeSpill() {
  if (m_pSpill && m_nFreeSlots != kSpillSlots) return;
  if (m_ppSlots) {
    for (size_t i = 0; i < kSpillSlots; ++i) delete m_ppSlots[i];
  }
  delete[] m_ppSlots;
  delete[] m_pSlotEnd;
  delete[] m_pFreeSlots;
  delete[] m_pSpill;
  delete m_pSpillAlloc;
  m_ppSlots = nullptr;
  m_pSlotEnd = nullptr;
  m_pFreeSlots = nullptr;
  m_pSpill = nullptr;
  m_pSpillAlloc = nullptr;
  m_nFreeSlots = 0;
  m_nSpilled = 0;
  m_nSpillHead = m_nSpillTail = 0;
  m_bSpillWrapped = false;
}
