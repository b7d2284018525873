// Media samples and the allocators that hand them out: CMediaSample,
// CBaseAllocator (the free list, commit and decommit, blocking GetBuffer)
// and CMemAllocator (buffers in one block of memory).
#pragma once

#include <atomic>
#include <condition_variable>

class CBaseAllocator;

class CMediaSample : public IMediaSample {
 public:
  CMediaSample(LPCTSTR pName, CBaseAllocator* pAllocator, HRESULT* phr, LPBYTE pBuffer = nullptr,
               LONG length = 0);
  virtual ~CMediaSample();
  CMediaSample(const CMediaSample&) = delete;
  CMediaSample& operator=(const CMediaSample&) = delete;

  // IUnknown. On the last Release the sample goes back to its allocator.
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;

  // Points the sample at a buffer; the allocator calls this.
  HRESULT SetPointer(BYTE* ptr, LONG cBytes);

  // The first member, on the line with what the last Release touches.
  volatile LONG m_cRef = 0;

  // IMediaSample.
  STDMETHODIMP GetPointer(BYTE** ppBuffer) override;
  STDMETHODIMP_(long) GetSize() override;
  STDMETHODIMP GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) override;
  STDMETHODIMP SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) override;
  STDMETHODIMP IsSyncPoint() override;
  STDMETHODIMP SetSyncPoint(BOOL bIsSyncPoint) override;
  STDMETHODIMP IsPreroll() override;
  STDMETHODIMP SetPreroll(BOOL bIsPreroll) override;
  STDMETHODIMP_(long) GetActualDataLength() override;
  STDMETHODIMP SetActualDataLength(long lActual) override;
  STDMETHODIMP GetMediaType(AM_MEDIA_TYPE** ppMediaType) override;
  STDMETHODIMP SetMediaType(AM_MEDIA_TYPE* pMediaType) override;
  STDMETHODIMP IsDiscontinuity() override;
  STDMETHODIMP SetDiscontinuity(BOOL bDiscontinuity) override;
  STDMETHODIMP GetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) override;
  STDMETHODIMP SetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) override;

 protected:
  friend class CBaseAllocator;

  // Sets or clears one of the m_dwFlags bits below.
  HRESULT SetFlag(DWORD dwBit, BOOL bOn) {
    m_dwFlags = bOn ? (m_dwFlags | dwBit) : (m_dwFlags & ~dwBit);
    return S_OK;
  }
  // m_dwFlags bits.
  enum {
    Sample_SyncPoint = 0x01,
    Sample_Preroll = 0x02,
    Sample_Discontinuity = 0x04,
    Sample_TypeChanged = 0x08,
    Sample_TimeValid = 0x10,
    Sample_MediaTimeValid = 0x20,
    Sample_TimeDiscontinuity = 0x40,
    Sample_StopValid = 0x100,
    Sample_ValidFlags = 0x1FF
  };

  // What the last Release touches comes first, with the reference count,
  // so that the thread letting a sample go writes one line of it.
  DWORD m_dwFlags = 0;
  DWORD m_dwTypeSpecificFlags = 0;
  DWORD m_dwStreamId = 0;
  CBaseAllocator* m_pAllocator;
  CMediaSample* m_pNext = nullptr;
  LPBYTE m_pBuffer;
  LONG m_lActual = 0;
  LONG m_cbBuffer;
  REFERENCE_TIME m_Start = 0;
  REFERENCE_TIME m_End = 0;
  LONGLONG m_MediaStart = 0;
  LONGLONG m_MediaEnd = 0;
  AM_MEDIA_TYPE* m_pMediaType = nullptr;
};

class CBaseAllocator : public CUnknown, public IMemAllocator {
 public:
  CBaseAllocator(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr, BOOL bEvent = TRUE,
                 BOOL fEnableReleaseCallback = FALSE);
  virtual ~CBaseAllocator();

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  // Counted in m_lRef, next to the returned samples: every sample out holds
  // a reference, and its release would otherwise write a second shared line.
  STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;
  STDMETHODIMP_(ULONG) NonDelegatingRelease() override;

  // IMemAllocator.
  STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) override;
  STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES* pProps) override;
  STDMETHODIMP Commit() override;
  STDMETHODIMP Decommit() override;
  // Waits for a free sample unless dwFlags has AM_GBF_NOWAIT.
  STDMETHODIMP GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime,
                         DWORD dwFlags) override;
  // Called by a sample on its last Release.
  STDMETHODIMP ReleaseBuffer(IMediaSample* pBuffer) override;

 protected:
  // Called with the allocator's lock held once every sample is home after a
  // Decommit; an allocator may free the samples and their memory or keep
  // them for the next Commit.
  virtual void Free() = 0;
  // Makes m_lCount samples of m_lSize bytes; called by Commit.
  virtual HRESULT Alloc();

  // The free samples, as a singly linked list through CMediaSample::m_pNext.
  class CSampleList {
   public:
    CMediaSample* Head() const { return m_List; }
    static CMediaSample* Next(CMediaSample* pSample) { return pSample->m_pNext; }
    int GetCount() const { return m_nOnList; }
    void Add(CMediaSample* pSample) {
      pSample->m_pNext = m_List;
      m_List = pSample;
      ++m_nOnList;
    }
    // A chain of n samples linked through m_pNext, from pFirst to pLast, in
    // front of the list.
    void AddChain(CMediaSample* pFirst, CMediaSample* pLast, int n) {
      pLast->m_pNext = m_List;
      m_List = pFirst;
      m_nOnList += n;
    }
    CMediaSample* RemoveHead() {
      CMediaSample* pSample = m_List;
      if (pSample) {
        m_List = pSample->m_pNext;
        --m_nOnList;
      }
      return pSample;
    }

   private:
    CMediaSample* m_List = nullptr;
    int m_nOnList = 0;
  };

  // Moves the samples released since the last look onto m_lFree; called
  // with m_cs held.
  void TakeReturned();

  // On a line apart from the object's reference count, which the thread
  // that lets samples go writes for each of them.
  alignas(64) CCritSec m_cs;  // guards the members below
  CSampleList m_lFree;        // samples not handed out, but those still on m_pReturned
  LONG m_lAllocated = 0;      // samples that exist, free or handed out
  LONG m_lCount = 0;          // buffers wanted
  LONG m_lSize = 0;           // bytes per buffer
  LONG m_lAlignment = 0;      // buffer alignment
  LONG m_lPrefix = 0;         // bytes reserved before each buffer
  BOOL m_bChanged = FALSE;    // properties changed since the last Alloc
  BOOL m_bCommitted = FALSE;
  BOOL m_bDecommitInProgress = FALSE;
  LONG m_lDecommitCount = 0;  // lets GetBuffer see a Decommit it slept through
  LONG m_lWaiting = 0;        // GetBuffer callers waiting for a free sample

 private:
  // A release puts its sample here without m_cs, so that the thread that
  // lets samples go (a downstream's) never meets the thread that takes them
  // (an upstream's) on the lock; GetBuffer takes the whole stack once its
  // free list is empty. m_lReleaseLocks counts the reasons a release must
  // also take m_cs: each GetBuffer caller that waits, and a Decommit waiting
  // for the last buffer. On a line of their own with the reference count:
  // the one line the two threads share.
  alignas(64) std::atomic<CMediaSample*> m_pReturned{nullptr};
  std::atomic<LONG> m_lReleaseLocks{0};
  std::atomic<LONG> m_lRef{0};

  // GetBuffer callers wait here, under m_cs, for a free sample or a Decommit.
  std::condition_variable_any m_evFree;
};

class CMemAllocator : public CBaseAllocator {
 public:
  CMemAllocator(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr);
  ~CMemAllocator() override;

  static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

  STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) override;

 protected:
  void Free() override;
  void ReallyFree();
  HRESULT Alloc() override;

  // Marks the start of every free sample's buffer out of bounds for
  // AddressSanitizer while the allocator is decommitted, or back in bounds.
  void PoisonBuffers(bool bPoison);

  LPBYTE m_pBuffer = nullptr;  // one block holding every buffer
};
