#include <algorithm>
#include <cstdlib>
#include <limits>

#include "platform/dshow.h"

// Under AddressSanitizer the buffers of a decommitted allocator are poisoned
// while the allocator keeps them for its next Commit, so that a sample used
// after its allocator was decommitted is still reported, as it was when the
// memory went back to the heap. Only the first kPoisonWindow bytes of each
// buffer are poisoned: every use of a sample's data touches its start (the
// headers a writer fills in and a reader looks at first), and poisoning
// whole buffers of half a megabyte made each Decommit cost more than the
// work it ends.
#if defined(__SANITIZE_ADDRESS__)
#define VELKARO_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELKARO_ASAN 1
#endif
#endif
#ifdef VELKARO_ASAN
#include <sanitizer/asan_interface.h>
#define VELKARO_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define VELKARO_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define VELKARO_POISON(p, n) ((void)(p), (void)(n))
#define VELKARO_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

constexpr LONG kPoisonWindow = 4096;

}  // namespace

// --- CMediaSample ---------------------------------------------------------

CMediaSample::CMediaSample(LPCTSTR, CBaseAllocator* pAllocator, HRESULT* phr, LPBYTE pBuffer, LONG length)
    : m_pAllocator(pAllocator), m_pBuffer(pBuffer), m_cbBuffer(length) {
  if (length < 0 && phr) *phr = VFW_E_BUFFER_OVERFLOW;
}

CMediaSample::~CMediaSample() { DeleteMediaType(m_pMediaType); }

STDMETHODIMP CMediaSample::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IMediaSample || riid == IID_IUnknown)
    return GetInterface(static_cast<IMediaSample*>(this), ppv);
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CMediaSample::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }

STDMETHODIMP_(ULONG) CMediaSample::Release() {
  LONG count = InterlockedDecrement(&m_cRef);
  if (count == 0) {
    // Back to the free list with nothing of its last use left on it.
    if (m_dwFlags & Sample_TypeChanged) SetMediaType(nullptr);
    m_dwFlags = 0;
    m_dwTypeSpecificFlags = 0;
    m_dwStreamId = 0;
    m_pAllocator->ReleaseBuffer(this);
  }
  return static_cast<ULONG>(count);
}

HRESULT CMediaSample::SetPointer(BYTE* ptr, LONG cBytes) {
  if (cBytes < 0) return VFW_E_BUFFER_OVERFLOW;
  m_pBuffer = ptr;
  m_cbBuffer = cBytes;
  m_lActual = cBytes;
  return S_OK;
}

STDMETHODIMP CMediaSample::GetPointer(BYTE** ppBuffer) {
  if (!ppBuffer) return E_POINTER;
  *ppBuffer = m_pBuffer;
  return S_OK;
}

STDMETHODIMP_(long) CMediaSample::GetSize() { return m_cbBuffer; }

STDMETHODIMP CMediaSample::GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) {
  if (!pTimeStart || !pTimeEnd) return E_POINTER;
  if (!(m_dwFlags & Sample_TimeValid)) return VFW_E_SAMPLE_TIME_NOT_SET;
  *pTimeStart = m_Start;
  if (!(m_dwFlags & Sample_StopValid)) {
    *pTimeEnd = m_Start + 1;
    return VFW_S_NO_STOP_TIME;
  }
  *pTimeEnd = m_End;
  return S_OK;
}

STDMETHODIMP CMediaSample::SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) {
  if (!pTimeStart) {
    if (pTimeEnd) return E_POINTER;  // a stop time needs a start time
    m_dwFlags &= ~(Sample_TimeValid | Sample_StopValid);
    return S_OK;
  }
  m_Start = *pTimeStart;
  m_dwFlags |= Sample_TimeValid;
  if (pTimeEnd) {
    m_End = *pTimeEnd;
    m_dwFlags |= Sample_StopValid;
  } else {
    m_dwFlags &= ~Sample_StopValid;
  }
  return S_OK;
}

STDMETHODIMP CMediaSample::IsSyncPoint() { return (m_dwFlags & Sample_SyncPoint) ? S_OK : S_FALSE; }

STDMETHODIMP CMediaSample::SetSyncPoint(BOOL bIsSyncPoint) { return SetFlag(Sample_SyncPoint, bIsSyncPoint); }

STDMETHODIMP CMediaSample::IsPreroll() { return (m_dwFlags & Sample_Preroll) ? S_OK : S_FALSE; }

STDMETHODIMP CMediaSample::SetPreroll(BOOL bIsPreroll) { return SetFlag(Sample_Preroll, bIsPreroll); }

STDMETHODIMP_(long) CMediaSample::GetActualDataLength() { return m_lActual; }

STDMETHODIMP CMediaSample::SetActualDataLength(long lActual) {
  if (lActual < 0 || lActual > m_cbBuffer) return VFW_E_BUFFER_OVERFLOW;
  m_lActual = static_cast<LONG>(lActual);
  return S_OK;
}

STDMETHODIMP CMediaSample::GetMediaType(AM_MEDIA_TYPE** ppMediaType) {
  if (!ppMediaType) return E_POINTER;
  *ppMediaType = nullptr;
  if (!(m_dwFlags & Sample_TypeChanged)) return S_FALSE;
  *ppMediaType = CreateMediaType(m_pMediaType);
  return *ppMediaType ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CMediaSample::SetMediaType(AM_MEDIA_TYPE* pMediaType) {
  DeleteMediaType(m_pMediaType);
  m_pMediaType = nullptr;
  m_dwFlags &= ~Sample_TypeChanged;
  if (!pMediaType) return S_OK;
  m_pMediaType = CreateMediaType(pMediaType);
  if (!m_pMediaType) return E_OUTOFMEMORY;
  m_dwFlags |= Sample_TypeChanged;
  return S_OK;
}

STDMETHODIMP CMediaSample::IsDiscontinuity() { return (m_dwFlags & Sample_Discontinuity) ? S_OK : S_FALSE; }

STDMETHODIMP CMediaSample::SetDiscontinuity(BOOL bDiscontinuity) {
  return SetFlag(Sample_Discontinuity, bDiscontinuity);
}

STDMETHODIMP CMediaSample::GetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) {
  if (!pTimeStart || !pTimeEnd) return E_POINTER;
  if (!(m_dwFlags & Sample_MediaTimeValid)) return VFW_E_MEDIA_TIME_NOT_SET;
  *pTimeStart = m_MediaStart;
  *pTimeEnd = m_MediaEnd;
  return S_OK;
}

STDMETHODIMP CMediaSample::SetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) {
  if (!pTimeStart) {
    if (pTimeEnd) return E_POINTER;
    m_dwFlags &= ~Sample_MediaTimeValid;
    return S_OK;
  }
  if (!pTimeEnd) return E_POINTER;
  m_MediaStart = *pTimeStart;
  m_MediaEnd = *pTimeEnd;
  m_dwFlags |= Sample_MediaTimeValid;
  return S_OK;
}

// --- CBaseAllocator -------------------------------------------------------

namespace {

// Lets a condition variable wait on a CCritSec.
struct CritSecLockable {
  CCritSec& cs;
  void lock() { cs.Lock(); }
  void unlock() { cs.Unlock(); }
};

bool IsPowerOfTwo(LONG v) { return v > 0 && (v & (v - 1)) == 0; }

}  // namespace

CBaseAllocator::CBaseAllocator(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT*, BOOL, BOOL) : CUnknown(pName, pUnk) {}

CBaseAllocator::~CBaseAllocator() = default;

STDMETHODIMP CBaseAllocator::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IMemAllocator) return GetInterface(static_cast<IMemAllocator*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP_(ULONG) CBaseAllocator::NonDelegatingAddRef() { return static_cast<ULONG>(++m_lRef); }

STDMETHODIMP_(ULONG) CBaseAllocator::NonDelegatingRelease() {
  const LONG count = --m_lRef;
  if (count == 0) {
    // Guards against the destructor's own AddRef/Release pairs deleting twice.
    m_lRef = 1;
    delete this;
    return 0;
  }
  return static_cast<ULONG>(count);
}

// The stack goes onto the list as it is, the last released first: its
// buffer is the one most likely still in the cache.
void CBaseAllocator::TakeReturned() {
  CMediaSample* pFirst = m_pReturned.exchange(nullptr);
  if (!pFirst) return;
  int n = 1;
  CMediaSample* pLast = pFirst;
  for (; pLast->m_pNext; pLast = pLast->m_pNext) ++n;
  m_lFree.AddChain(pFirst, pLast, n);
}

STDMETHODIMP CBaseAllocator::SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) {
  if (!pRequest || !pActual) return E_POINTER;
  CAutoLock lock(&m_cs);
  TakeReturned();
  if (m_bCommitted) return VFW_E_ALREADY_COMMITTED;
  if (m_lAllocated != m_lFree.GetCount()) return VFW_E_BUFFERS_OUTSTANDING;
  if (!IsPowerOfTwo(pRequest->cbAlign)) return VFW_E_BADALIGN;
  if (pRequest->cBuffers < 0 || pRequest->cbBuffer < 0 || pRequest->cbPrefix < 0) return E_INVALIDARG;
  // The same properties again (each connection asks) keep the buffers made
  // for them.
  if (pRequest->cBuffers != m_lCount || pRequest->cbBuffer != m_lSize || pRequest->cbAlign != m_lAlignment ||
      pRequest->cbPrefix != m_lPrefix) {
    m_bChanged = TRUE;
  }
  pActual->cBuffers = m_lCount = pRequest->cBuffers;
  pActual->cbBuffer = m_lSize = pRequest->cbBuffer;
  pActual->cbAlign = m_lAlignment = pRequest->cbAlign;
  pActual->cbPrefix = m_lPrefix = pRequest->cbPrefix;
  return S_OK;
}

STDMETHODIMP CBaseAllocator::GetProperties(ALLOCATOR_PROPERTIES* pProps) {
  if (!pProps) return E_POINTER;
  CAutoLock lock(&m_cs);
  pProps->cBuffers = m_lCount;
  pProps->cbBuffer = m_lSize;
  pProps->cbAlign = m_lAlignment;
  pProps->cbPrefix = m_lPrefix;
  return S_OK;
}

HRESULT CBaseAllocator::Alloc() {
  if (m_lCount <= 0 || m_lSize <= 0 || m_lAlignment <= 0) return VFW_E_SIZENOTSET;
  // Buffers that are still there from before, with unchanged properties, serve again.
  if (m_lFree.GetCount() > 0 && !m_bChanged) return S_FALSE;
  return S_OK;
}

STDMETHODIMP CBaseAllocator::Commit() {
  CAutoLock lock(&m_cs);
  if (m_bCommitted) return S_OK;
  TakeReturned();
  if (m_bDecommitInProgress) {
    // Buffers are still out from before the Decommit: keep them all.
    m_bDecommitInProgress = FALSE;
    --m_lReleaseLocks;
    m_bCommitted = TRUE;
    return S_OK;
  }
  HRESULT hr = Alloc();
  if (FAILED(hr)) return hr;
  m_bCommitted = TRUE;
  return S_OK;
}

STDMETHODIMP CBaseAllocator::Decommit() {
  CAutoLock lock(&m_cs);
  if (!m_bCommitted) return S_OK;
  m_bCommitted = FALSE;
  ++m_lDecommitCount;
  TakeReturned();
  if (m_lFree.GetCount() != m_lAllocated) {
    // The last buffer home frees them. Said before looking once more, so
    // that a release after this look takes m_cs and sees it.
    m_bDecommitInProgress = TRUE;
    ++m_lReleaseLocks;
    TakeReturned();
  }
  if (m_lFree.GetCount() == m_lAllocated) {
    if (m_bDecommitInProgress) --m_lReleaseLocks;
    m_bDecommitInProgress = FALSE;
    Free();
  }
  m_evFree.notify_all();  // every waiter in GetBuffer fails now
  return S_OK;
}

STDMETHODIMP CBaseAllocator::GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME*, REFERENCE_TIME*,
                                       DWORD dwFlags) {
  if (!ppBuffer) return E_POINTER;
  *ppBuffer = nullptr;
  CMediaSample* pSample = nullptr;
  {
    CAutoLock lock(&m_cs);
    const LONG decommits = m_lDecommitCount;
    CritSecLockable lockable{m_cs};
    for (;;) {
      if (!m_bCommitted || m_lDecommitCount != decommits) return VFW_E_NOT_COMMITTED;
      // A sample released since the last look first.
      if (m_pReturned.load(std::memory_order_relaxed)) TakeReturned();
      pSample = m_lFree.RemoveHead();
      if (pSample) break;
      if (dwFlags & AM_GBF_NOWAIT) return VFW_E_TIMEOUT;
      // Said before the last look: a release after it takes m_cs, which it
      // gets only once this caller waits, and wakes it.
      ++m_lWaiting;
      ++m_lReleaseLocks;
      TakeReturned();
      if (m_lFree.GetCount() == 0) m_evFree.wait(lockable);
      --m_lReleaseLocks;
      --m_lWaiting;
    }
    pSample->m_cRef = 1;
  }
  // Each sample out holds the allocator, so that its last Release can come home.
  AddRef();
  *ppBuffer = pSample;
  return S_OK;
}

STDMETHODIMP CBaseAllocator::ReleaseBuffer(IMediaSample* pBuffer) {
  if (!pBuffer) return E_POINTER;
  auto* pSample = static_cast<CMediaSample*>(pBuffer);
  CMediaSample* pHead = m_pReturned.load(std::memory_order_relaxed);
  do {
    pSample->m_pNext = pHead;
  } while (!m_pReturned.compare_exchange_weak(pHead, pSample));
  // Only a caller that waits, or a Decommit, needs the lock.
  if (m_lReleaseLocks.load() > 0) {
    CAutoLock lock(&m_cs);
    TakeReturned();
    if (m_bDecommitInProgress && m_lFree.GetCount() == m_lAllocated) {
      m_bDecommitInProgress = FALSE;
      --m_lReleaseLocks;
      Free();
    } else if (m_lWaiting > 0) {
      m_evFree.notify_one();
    }
  }
  Release();  // the reference GetBuffer took; may delete the allocator
  return S_OK;
}

// --- CMemAllocator --------------------------------------------------------

CMemAllocator::CMemAllocator(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr)
    : CBaseAllocator(pName, pUnk, phr) {}

CMemAllocator::~CMemAllocator() { ReallyFree(); }

CUnknown* WINAPI CMemAllocator::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  auto* pAlloc = new (std::nothrow) CMemAllocator(NAME("CMemAllocator"), pUnk, phr);
  if (!pAlloc && phr) *phr = E_OUTOFMEMORY;
  return pAlloc;
}

STDMETHODIMP CMemAllocator::SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) {
  if (!pRequest || !pActual) return E_POINTER;
  CAutoLock lock(&m_cs);
  if (m_bCommitted) return VFW_E_ALREADY_COMMITTED;
  if (m_lAllocated != m_lFree.GetCount()) return VFW_E_BUFFERS_OUTSTANDING;
  if (!IsPowerOfTwo(pRequest->cbAlign)) return VFW_E_BADALIGN;
  if (pRequest->cBuffers < 0 || pRequest->cbBuffer < 0 || pRequest->cbPrefix < 0) return E_INVALIDARG;
  // Each buffer with its prefix takes a whole number of alignment units;
  // the buffer gets the rest of its last unit.
  const LONGLONG align = pRequest->cbAlign;
  const LONGLONG withPrefix =
      (static_cast<LONGLONG>(pRequest->cbBuffer) + pRequest->cbPrefix + align - 1) / align * align;
  const LONGLONG size = pRequest->cbBuffer == 0 ? 0 : withPrefix - pRequest->cbPrefix;
  if (size > std::numeric_limits<LONG>::max()) return E_OUTOFMEMORY;
  ALLOCATOR_PROPERTIES adjusted = *pRequest;
  adjusted.cbBuffer = static_cast<LONG>(size);
  return CBaseAllocator::SetProperties(&adjusted, pActual);
}

HRESULT CMemAllocator::Alloc() {
  HRESULT hr = CBaseAllocator::Alloc();
  if (FAILED(hr)) return hr;
  if (hr == S_FALSE) {
    // The buffers kept from before the last Decommit serve again.
    PoisonBuffers(false);
    return S_OK;
  }
  ReallyFree();

  // One block for every buffer; each buffer's data (after its prefix) is aligned.
  const size_t align = static_cast<size_t>(m_lAlignment);
  const size_t stride = (static_cast<size_t>(m_lSize) + m_lPrefix + align - 1) / align * align;
  const size_t count = static_cast<size_t>(m_lCount);
  if (stride != 0 && count > (std::numeric_limits<size_t>::max() - 2 * align) / stride) return E_OUTOFMEMORY;
  const size_t total = stride * count + align;
  auto* block = static_cast<LPBYTE>(std::calloc(total, 1));
  if (!block) return E_OUTOFMEMORY;
  const uintptr_t firstData = reinterpret_cast<uintptr_t>(block) + m_lPrefix;
  LPBYTE pNext = block + ((align - firstData % align) % align);

  m_pBuffer = block;
  for (LONG i = 0; i < m_lCount; ++i, pNext += stride) {
    auto* pSample = new (std::nothrow)
        CMediaSample(NAME("Default memory media sample"), this, &hr, pNext + m_lPrefix, m_lSize);
    if (!pSample) {
      ReallyFree();
      return E_OUTOFMEMORY;
    }
    m_lFree.Add(pSample);
    ++m_lAllocated;
  }
  m_bChanged = FALSE;
  return S_OK;
}

// Every sample is home after a Decommit. The block and the samples are kept
// for the next Commit, which then costs nothing, as a pin's allocator is
// committed and decommitted on every pause and stop; they go when the
// properties change or the allocator is destroyed.
void CMemAllocator::Free() { PoisonBuffers(true); }

void CMemAllocator::PoisonBuffers(bool bPoison) {
  for (CMediaSample* pSample = m_lFree.Head(); pSample; pSample = CSampleList::Next(pSample)) {
    BYTE* p = nullptr;
    pSample->GetPointer(&p);
    const size_t n = static_cast<size_t>(std::min(pSample->GetSize(), static_cast<long>(kPoisonWindow)));
    if (bPoison) {
      VELKARO_POISON(p, n);
    } else {
      VELKARO_UNPOISON(p, n);
    }
  }
}

void CMemAllocator::ReallyFree() {
  TakeReturned();
  PoisonBuffers(false);
  while (CMediaSample* pSample = m_lFree.RemoveHead()) delete pSample;
  m_lAllocated = 0;
  std::free(m_pBuffer);
  m_pBuffer = nullptr;
}
