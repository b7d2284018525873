// "Video Out" and "Audio Out": type negotiation, allocator sizing, and the
// interfaces the pin answers.
#include "filter/output_pin.h"

#include "filter/input_pin.h"
#include "filter/splitter.h"

CSplitterOutputPin::CSplitterOutputPin(CFileSplitter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName,
                                       int nPinIndex)
    : CBaseOutputPin(nullptr, pFilter, pLock, phr, pName), CPinSeeking(pFilter), m_nPinIndex(nPinIndex) {}

CSplitterOutputPin::~CSplitterOutputPin() = default;

STDMETHODIMP CSplitterOutputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IMediaSeeking) {
    if (!ppv) return E_POINTER;
    HRESULT hr = CreateSeekPassThru();
    if (FAILED(hr)) return hr;
    return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
  }
  return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CSplitterOutputPin::CheckMediaType(const CMediaType* pmt) {
  if (!pmt) return E_FAIL;
  return m_pSplitter->CheckOutputMediaType(m_nPinIndex, pmt);
}

HRESULT CSplitterOutputPin::GetMediaType(int iPosition, CMediaType* pmt) {
  if (!pmt) return E_FAIL;
  return m_pSplitter->GetOutputMediaType(m_nPinIndex, iPosition, pmt);
}

// Whatever the downstream pin asked for, a video frame or an audio block of
// this stream fits in one of 4 buffers of 512000 bytes; an allocator that
// grants less in any respect is refused.
HRESULT CSplitterOutputPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProps) {
  CSplitterInputPin* pInput = m_pSplitter->m_pInputPin;
  if (!pInput || !pInput->IsConnected()) return E_UNEXPECTED;
  if (!pAlloc || !pProps) return E_POINTER;

  pProps->cBuffers = kBufferCount;
  pProps->cbBuffer = kBufferSize;
  pProps->cbAlign = 1;
  pProps->cbPrefix = 0;
  ALLOCATOR_PROPERTIES actual = {};
  HRESULT hr = pAlloc->SetProperties(pProps, &actual);
  if (FAILED(hr)) return hr;
  if (actual.cBuffers < pProps->cBuffers || actual.cbBuffer < pProps->cbBuffer ||
      actual.cbPrefix < pProps->cbPrefix || actual.cbAlign < pProps->cbAlign)
    return E_FAIL;
  return S_OK;
}

STDMETHODIMP CSplitterOutputPin::Notify(IBaseFilter*, Quality) {
  double dRate;
  GetRate(&dRate);
  return S_OK;
}
