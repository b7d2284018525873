// An upstream for the splitter in tests: a source filter whose one output
// pin offers a settable media type and reads bytes held in memory through
// IAsyncReader, recording where each request starts, and answers
// IMediaSeeking with a settable duration, recording what it is asked.
#pragma once

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "graph/test_filters.h"

namespace graphtest {

// Byte positions travel as sample times, 10,000,000 units per byte, the convention of
// IAsyncReader. Request only queues a sample; the bytes are copied when WaitForNext takes it out.
// m_mutex guards the queue, the recorded requests, the flush flag and the allocator pointer, since
// requests and flushes may come from different threads.
class CMemoryReaderPin : public CBasePin, public IAsyncReader, public CSeekingRecorder {
 public:
  CMemoryReaderPin(CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, CallLog* pLog)
      : CBasePin(NAME("memory reader"), pFilter, pLock, phr, L"Output", PINDIR_OUTPUT),
        CSeekingRecorder(pLog, "reader") {}

  CMediaType m_offered;       // the one type offered and accepted
  std::vector<BYTE> m_bytes;  // the stream
  LONG m_nBuffers = 0;        // when not 0, the buffer count granted
  LONG m_cbBuffer = 0;        // when not 0, the buffer size granted: the reader's chunk size
  bool m_bAsyncReader = true;

  // Several bases bring their own IUnknown; this sends them all to the one owner, so the pin has a
  // single identity and count.
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    // With m_bAsyncReader off the request falls through to the base class, so a test can offer a
    // pin that cannot be read from.
    if (riid == IID_IAsyncReader && m_bAsyncReader)
      return GetInterface(static_cast<IAsyncReader*>(this), ppv);
    if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
    return CBasePin::NonDelegatingQueryInterface(riid, ppv);
  }

  HRESULT CheckMediaType(const CMediaType* pmt) override { return *pmt == m_offered ? S_OK : S_FALSE; }
  HRESULT GetMediaType(int iPosition, CMediaType* pmt) override {
    if (iPosition != 0) return VFW_S_NO_MORE_ITEMS;
    *pmt = m_offered;
    return S_OK;
  }
  STDMETHODIMP EndOfStream() override { return E_UNEXPECTED; }

  STDMETHODIMP RequestAllocator(IMemAllocator*, ALLOCATOR_PROPERTIES* pProps,
                                IMemAllocator** ppActual) override {
    HRESULT hr = S_OK;
    auto* pAlloc = new CMemAllocator(NAME("reader allocator"), nullptr, &hr);
    // A new allocator starts with a count of zero, so this first reference is the one handed to
    // the caller.
    pAlloc->NonDelegatingAddRef();
    ALLOCATOR_PROPERTIES want = *pProps, got;
    // The settings of the test override the caller's wishes, which is how a test fixes the size of
    // the chunks the stream is read in.
    if (m_nBuffers) want.cBuffers = m_nBuffers;
    if (m_cbBuffer) want.cbBuffer = m_cbBuffer;
    if (want.cbAlign < 1) want.cbAlign = 1;
    hr = pAlloc->SetProperties(&want, &got);
    if (FAILED(hr)) {
      // Dropping the only reference destroys the allocator, and *ppActual is left unwritten.
      pAlloc->NonDelegatingRelease();
      return hr;
    }
    *ppActual = pAlloc;  // the caller takes our reference
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pAllocator = pAlloc;
    return S_OK;
  }
  // The sample is queued without a reference, so the caller must keep it alive until WaitForNext
  // gives it back.
  STDMETHODIMP Request(IMediaSample* pSample, DWORD_PTR dwUser) override {
    REFERENCE_TIME start, stop;
    if (FAILED(pSample->GetTime(&start, &stop))) return VFW_E_SAMPLE_TIME_NOT_SET;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bFlushing) return VFW_E_WRONG_STATE;
    m_requests.push_back(start / 10000000);
    m_queue.push_back({pSample, dwUser});
    m_changed.notify_all();
    return S_OK;
  }
  // Samples come back in the order they were requested. The wait ends when one is queued or a
  // flush begins, and a timeout leaves *ppSample null.
  STDMETHODIMP WaitForNext(DWORD dwTimeout, IMediaSample** ppSample, DWORD_PTR* pdwUser) override {
    *ppSample = nullptr;
    std::unique_lock<std::mutex> lock(m_mutex);
    auto ready = [&] { return !m_queue.empty() || m_bFlushing; };
    if (dwTimeout == INFINITE) {
      m_changed.wait(lock, ready);
    } else if (!m_changed.wait_for(lock, std::chrono::milliseconds(dwTimeout), ready)) {
      return VFW_E_TIMEOUT;
    }
    // The wait has ended with nothing queued, which can only mean a flush.
    if (m_queue.empty()) return VFW_E_WRONG_STATE;
    auto [pSample, user] = m_queue.front();
    m_queue.pop_front();
    *ppSample = pSample;
    if (pdwUser) *pdwUser = user;
    // During a flush a queued sample is still handed back, unfilled and with an error, so the
    // caller can recover its buffers by calling until it gets null.
    if (m_bFlushing) return VFW_E_WRONG_STATE;
    return Fill(pSample);
  }
  STDMETHODIMP SyncReadAligned(IMediaSample* pSample) override { return Fill(pSample); }
  // A read across the end is shortened: with 100 bytes, 20 asked for at 90 give 10 and S_FALSE.
  // Position 100 itself is allowed and gives none.
  STDMETHODIMP SyncRead(LONGLONG llPosition, LONG lLength, BYTE* pBuffer) override {
    if (llPosition < 0 || llPosition > static_cast<LONGLONG>(m_bytes.size())) return E_FAIL;
    LONG n =
        static_cast<LONG>(std::min<LONGLONG>(lLength, static_cast<LONGLONG>(m_bytes.size()) - llPosition));
    std::memcpy(pBuffer, m_bytes.data() + llPosition, static_cast<size_t>(n));
    return n == lLength ? S_OK : S_FALSE;
  }
  STDMETHODIMP Length(LONGLONG* pTotal, LONGLONG* pAvailable) override {
    *pTotal = *pAvailable = static_cast<LONGLONG>(m_bytes.size());
    return S_OK;
  }
  // IAsyncReader's flush; IPin's of the same name shares the slot.
  STDMETHODIMP BeginFlush() override {
    // Only sets the flag and wakes the waiting thread. Samples stay queued until WaitForNext takes
    // them, and EndFlush does not drop them either.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bFlushing = true;
    m_changed.notify_all();
    return S_OK;
  }
  STDMETHODIMP EndFlush() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bFlushing = false;
    return S_OK;
  }

  // Moving the list out leaves it empty, so the next call returns only the requests made since.
  std::vector<LONGLONG> TakeRequests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::move(m_requests);
  }
  IMemAllocator* Allocator() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pAllocator;
  }

 private:
  // With 100 bytes, a sample timed from 900,000,000 to 1,100,000,000 means bytes 90 to 110: 10 are
  // copied and S_FALSE reports the short read. A start at or past the end gives a length of 0.
  HRESULT Fill(IMediaSample* pSample) {
    REFERENCE_TIME start, stop;
    pSample->GetTime(&start, &stop);
    LONGLONG pos = start / 10000000, len = (stop - start) / 10000000;
    LONGLONG size = static_cast<LONGLONG>(m_bytes.size());
    LONGLONG n = pos >= size ? 0 : std::min(len, size - pos);
    BYTE* p = nullptr;
    pSample->GetPointer(&p);
    if (n > 0) std::memcpy(p, m_bytes.data() + pos, static_cast<size_t>(n));
    pSample->SetActualDataLength(static_cast<long>(n));
    return n == len ? S_OK : S_FALSE;
  }

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<std::pair<IMediaSample*, DWORD_PTR>> m_queue;
  std::vector<LONGLONG> m_requests;  // byte offsets, in request order
  bool m_bFlushing = false;
  IMemAllocator* m_pAllocator = nullptr;  // the last one handed out, not held
};

class CMemoryReader : public CBaseFilter {
 public:
  explicit CMemoryReader(CallLog* pLog)
      : CBaseFilter(NAME("memory reader"), nullptr, &m_csFilter, CLSID_NULL) {
    HRESULT hr = S_OK;
    m_pPin = new CMemoryReaderPin(this, &m_csFilter, &hr, pLog);
  }
  // The pin belongs to the filter and lives as long as it does; references taken on the pin count
  // on the filter.
  ~CMemoryReader() override { delete m_pPin; }
  // The object is returned with one reference, which the caller must release.
  static CMemoryReader* Create(CallLog* pLog) {
    auto* p = new CMemoryReader(pLog);
    p->NonDelegatingAddRef();
    return p;
  }
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? m_pPin : nullptr; }
  CMemoryReaderPin* Pin() { return m_pPin; }

 private:
  CCritSec m_csFilter;
  CMemoryReaderPin* m_pPin;
};

}  // namespace graphtest
