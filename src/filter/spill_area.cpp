// The spill area of an output pin's queue: a byte ring and the samples that
// point into it.
#include "filter/spill_area.h"

#include <new>

namespace {

size_t Padded(size_t n) {
  const size_t p = (n + 7) & ~size_t{7};
  return p ? p : 8;
}

}  // namespace

// The spill slots' allocator: only takes them back. It lives inside the
// area and is never reference counted.
class CSpillAllocator : public CBaseAllocator {
 public:
  CSpillAllocator(CSpillArea* pArea, HRESULT* phr)
      : CBaseAllocator(NAME("spill area"), nullptr, phr), m_pArea(pArea) {}
  STDMETHODIMP ReleaseBuffer(IMediaSample* pBuffer) override {
    m_pArea->OnHome(static_cast<CMediaSample*>(pBuffer));
    return S_OK;
  }

 protected:
  void Free() override {}

 private:
  CSpillArea* const m_pArea;
};

// A slot still out (which a correct queue never leaves) keeps the memory:
// freeing it would leave that sample pointing nowhere.
CSpillArea::~CSpillArea() {
  CAutoLock lock(&m_cs);
  if (m_nFreeSlots == kSlots) Free();
}

CSpillArea::Result CSpillArea::Reserve(long cbBuffer, IMediaSample** ppSample) {
  const size_t need = Padded(static_cast<size_t>(cbBuffer > 0 ? cbBuffer : 0));
  if (need > kBytes / 2) return Result::kUnavailable;
  CAutoLock lock(&m_cs);
  if (!m_pBytes) {
    HRESULT hr = S_OK;
    m_pBytes = new (std::nothrow) BYTE[kBytes];
    m_ppSlots = new (std::nothrow) CMediaSample*[kSlots]();
    m_pSlotEnd = new (std::nothrow) size_t[kSlots];
    m_pFreeSlots = new (std::nothrow) size_t[kSlots];
    m_pAlloc = new (std::nothrow) CSpillAllocator(this, &hr);
    bool bOk = m_pBytes && m_ppSlots && m_pSlotEnd && m_pFreeSlots && m_pAlloc;
    for (size_t i = 0; bOk && i < kSlots; ++i) {
      m_ppSlots[i] = new (std::nothrow) CMediaSample(NAME("spilled sample"), m_pAlloc, &hr);
      bOk = m_ppSlots[i] != nullptr;
      m_pFreeSlots[i] = kSlots - 1 - i;
    }
    m_nFreeSlots = kSlots;
    if (!bOk) {
      Free();
      return Result::kUnavailable;
    }
  }
  if (m_nFreeSlots == 0 || m_pReserved) return Result::kFull;

  // Live data is [tail, head), or [tail, end) and [0, head) once wrapped.
  if (m_nCommitted == 0) {
    m_nHead = m_nTail = 0;
    m_bWrapped = false;
  }
  size_t at;
  if (!m_bWrapped) {
    if (kBytes - m_nHead >= need) {
      at = m_nHead;
    } else if (m_nTail >= need) {
      at = 0;
    } else {
      return Result::kFull;
    }
  } else if (m_nTail - m_nHead >= need) {
    at = m_nHead;
  } else {
    return Result::kFull;
  }

  CMediaSample* pSample = m_ppSlots[m_pFreeSlots[--m_nFreeSlots]];
  pSample->SetPointer(m_pBytes + at, cbBuffer);
  pSample->m_cRef = 1;
  m_pReserved = pSample;
  m_bReserved = true;
  m_nReservedAt = at;
  *ppSample = pSample;
  return Result::kReserved;
}

bool CSpillArea::CommitReserved(IMediaSample* pSample) {
  CAutoLock lock(&m_cs);
  if (!pSample || pSample != m_pReserved) return false;
  const long n = pSample->GetActualDataLength();
  const size_t end = m_nReservedAt + Padded(static_cast<size_t>(n > 0 ? n : 0));
  if (!m_bWrapped && m_nReservedAt < m_nHead) m_bWrapped = true;
  m_nHead = end;
  m_pSlotEnd[SlotOf(m_pReserved)] = end;
  m_pReserved = nullptr;
  m_bReserved = false;
  ++m_nCommitted;
  return true;
}

size_t CSpillArea::SlotOf(CMediaSample* pSample) const {
  size_t i = 0;
  while (i < kSlots && m_ppSlots[i] != pSample) ++i;
  return i;
}

void CSpillArea::OnHome(CMediaSample* pSample) {
  {
    CAutoLock lock(&m_cs);
    const size_t slot = SlotOf(pSample);
    if (slot == kSlots) return;
    if (pSample == m_pReserved) {
      // Filled but never queued.
      m_pReserved = nullptr;
      m_bReserved = false;
    } else {
      // Committed samples come home in order, so the oldest data ends here;
      // the first data past the wrap frees the end of the ring too.
      if (m_bWrapped && m_pSlotEnd[slot] <= m_nHead) m_bWrapped = false;
      m_nTail = m_pSlotEnd[slot];
      --m_nCommitted;
    }
    m_pFreeSlots[m_nFreeSlots++] = slot;
    if (m_nCommitted == 0 && !m_pReserved) {
      m_nHead = m_nTail = 0;
      m_bWrapped = false;
    }
  }
  if (m_pfnHome) m_pfnHome(m_pContext);
}

void CSpillArea::Free() {
  if (m_ppSlots) {
    for (size_t i = 0; i < kSlots; ++i) delete m_ppSlots[i];
  }
  delete[] m_ppSlots;
  delete[] m_pSlotEnd;
  delete[] m_pFreeSlots;
  delete[] m_pBytes;
  delete m_pAlloc;
  m_ppSlots = nullptr;
  m_pSlotEnd = nullptr;
  m_pFreeSlots = nullptr;
  m_pBytes = nullptr;
  m_pAlloc = nullptr;
  m_nFreeSlots = 0;
  m_nCommitted = 0;
  m_nHead = m_nTail = 0;
  m_bWrapped = false;
}
