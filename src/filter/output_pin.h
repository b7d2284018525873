// The splitter's output pins, "Video Out" (index 0) and "Audio Out" (index 1).
// Each offers the one media type built from the input's stream header, agrees
// an allocator of 4 buffers of 512000 bytes downstream, and answers
// IMediaSeeking through its seeking facet CPinSeeking.
#pragma once

#include <atomic>

#include "filter/output_queue.h"
#include "platform/dshow.h"

class CFileSplitter;

// The pin's IMediaSeeking. Not an object of its own: the output pin derives
// from it and answers its IUnknown, so every reference counts on the filter.
// The time format and the duration come from the upstream pin through the
// seeking pass-through; positions, the stop position and the rate are the
// splitter's.
class CPinSeeking : public IMediaSeeking {
 public:
  CPinSeeking(CFileSplitter* pSplitter, int nOutput) : m_pSplitter(pSplitter), m_nOutput(nOutput) {}
  CPinSeeking(const CPinSeeking&) = delete;
  CPinSeeking& operator=(const CPinSeeking&) = delete;

  STDMETHODIMP GetCapabilities(DWORD* pCapabilities) override;
  STDMETHODIMP CheckCapabilities(DWORD* pCapabilities) override;
  STDMETHODIMP IsFormatSupported(const GUID* pFormat) override;
  STDMETHODIMP QueryPreferredFormat(GUID* pFormat) override;
  STDMETHODIMP GetTimeFormat(GUID* pFormat) override;
  STDMETHODIMP IsUsingTimeFormat(const GUID* pFormat) override;
  STDMETHODIMP SetTimeFormat(const GUID* pFormat) override;
  STDMETHODIMP GetDuration(LONGLONG* pDuration) override;
  STDMETHODIMP GetStopPosition(LONGLONG* pStop) override;
  STDMETHODIMP GetCurrentPosition(LONGLONG* pCurrent) override;
  STDMETHODIMP ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                 const GUID* pSourceFormat) override;
  STDMETHODIMP SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop,
                            DWORD dwStopFlags) override;
  STDMETHODIMP GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) override;
  STDMETHODIMP GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) override;
  STDMETHODIMP SetRate(double dRate) override;
  STDMETHODIMP GetRate(double* pdRate) override;
  STDMETHODIMP GetPreroll(LONGLONG* pllPreroll) override;

  CFileSplitter* const m_pSplitter;
  const int m_nOutput;  // 0 video, 1 audio
  // The seeking pass-through's IMediaSeeking, one reference held; created on
  // the first query for IMediaSeeking.
  IMediaSeeking* m_pSeekPassThru = nullptr;

 protected:
  ~CPinSeeking();
  // Creates the pass-through bound to the input pin, once it succeeds.
  HRESULT CreateSeekPassThru();

 private:
  CCritSec m_csPassThru;  // orders concurrent first queries; held only to create
};

class CSplitterOutputPin : public CBaseOutputPin, public CPinSeeking {
 public:
  CSplitterOutputPin(CFileSplitter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName, int nPinIndex);
  ~CSplitterOutputPin() override;

  DECLARE_IUNKNOWN
  // IMediaSeeking besides the base's IPin and IQualityControl.
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  HRESULT CheckMediaType(const CMediaType* pmt) override;
  HRESULT GetMediaType(int iPosition, CMediaType* pmt) override;
  HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProps) override;

  // A quality notice from downstream goes no further.
  STDMETHODIMP Notify(IBaseFilter* pSender, Quality q) override;

  // Delivery through the pin's queue (filter/output_queue.h): samples and
  // notices keep their order on this pin, and a downstream that holds a
  // sample stalls only this pin's thread. Active starts the queue after
  // committing the allocator; Inactive ends it before decommitting.
  HRESULT Active() override;
  HRESULT Inactive() override;
  HRESULT GetDeliveryBuffer(IMediaSample** ppSample, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime,
                            DWORD dwFlags) override;
  HRESULT Deliver(IMediaSample* pSample) override;
  HRESULT DeliverEndOfStream() override;
  HRESULT DeliverBeginFlush() override;
  HRESULT DeliverEndFlush() override;
  HRESULT DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

  COutputQueue& Queue() { return m_queue; }

  static constexpr LONG kBufferCount = 4;
  static constexpr LONG kBufferSize = 512000;

  const int m_nPinIndex;  // 0 video, 1 audio

 private:
  CSplitterOutputPin* OtherPin() const;
  static bool OtherPinStarving(void* pThis);
  static void WentIdle(void* pThis);

  COutputQueue m_queue{this, WentIdle, this};
};
