// CBaseInputPin: the receiving end of IMemInputPin.
#include "platform/dshow.h"

CBaseInputPin::CBaseInputPin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
                             LPCWSTR pName)
    : CBasePin(pObjectName, pFilter, pLock, phr, pName, PINDIR_INPUT) {}

// Frees the reference that GetAllocator or NotifyAllocator left in m_pAllocator. BreakConnect
// nulls the field after its own release, so a pin that was disconnected first has nothing left to
// release here.
CBaseInputPin::~CBaseInputPin() {
  if (m_pAllocator) m_pAllocator->Release();
}

STDMETHODIMP CBaseInputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IMemInputPin) return GetInterface(static_cast<IMemInputPin*>(this), ppv);
  return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBaseInputPin::GetAllocator(IMemAllocator** ppAllocator) {
  if (!ppAllocator) return E_POINTER;
  *ppAllocator = nullptr;
  CAutoLock lock(m_pLock);
  // The allocator is made on the first request and kept, so later calls return the same object
  // until NotifyAllocator or BreakConnect changes m_pAllocator. The caller gets a reference of its
  // own.
  if (!m_pAllocator) {
    HRESULT hr = S_OK;
    CUnknown* pAlloc = CMemAllocator::CreateInstance(nullptr, &hr);
    if (!pAlloc) return E_OUTOFMEMORY;
    // A temporary reference keeps the object alive during the interface query. The release below
    // leaves only the one stored in m_pAllocator, or lets the object go if a step failed.
    pAlloc->NonDelegatingAddRef();
    if (SUCCEEDED(hr))
      hr = pAlloc->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(&m_pAllocator));
    pAlloc->NonDelegatingRelease();
    if (FAILED(hr)) return hr;
  }
  *ppAllocator = m_pAllocator;
  m_pAllocator->AddRef();
  return S_OK;
}

STDMETHODIMP CBaseInputPin::NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) {
  if (!pAllocator) return E_POINTER;
  CAutoLock lock(m_pLock);
  IMemAllocator* pOld = m_pAllocator;
  // The new allocator is referenced before the old one is released because both may be the same
  // object, namely when the other pin chose the one from GetAllocator.
  pAllocator->AddRef();
  m_pAllocator = pAllocator;
  if (pOld) pOld->Release();
  m_bReadOnly = static_cast<BYTE>(bReadOnly ? TRUE : FALSE);
  return S_OK;
}

// If Decommit fails, the allocator is kept and DisconnectInternal passes the error on, which
// leaves the pin connected.
HRESULT CBaseInputPin::BreakConnect() {
  if (m_pAllocator) {
    HRESULT hr = m_pAllocator->Decommit();
    if (FAILED(hr)) return hr;
    m_pAllocator->Release();
    m_pAllocator = nullptr;
  }
  return S_OK;
}

// A sample that announces a media type this pin cannot take is a run-time
// error: the stream ends and the graph is told to abort.
STDMETHODIMP CBaseInputPin::Receive(IMediaSample* pSample) {
  if (!pSample) return E_POINTER;
  // S_FALSE during a flush and the error codes go back to the sender as they are, before the
  // sample is looked at.
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  AM_MEDIA_TYPE* pmt = nullptr;
  if (pSample->GetMediaType(&pmt) == S_OK && pmt) {
    CMediaType mt;
    static_cast<AM_MEDIA_TYPE&>(mt) = *pmt;  // takes over the format block
    // Only the shell is freed. DeleteMediaType would also free the format block and pUnk, which mt
    // now owns and frees in its destructor.
    CoTaskMemFree(pmt);
    if (CheckMediaType(&mt) != S_OK) {
      // From here on CheckStreaming refuses samples with VFW_E_RUNTIME_ERROR, until EndFlush or
      // Inactive clears the flag.
      m_bRunTimeError = true;
      EndOfStream();
      m_pFilter->NotifyEvent(EC_ERRORABORT, VFW_E_TYPE_NOT_ACCEPTED, 0);
      return VFW_E_INVALIDMEDIATYPE;
    }
  }
  return S_OK;
}

STDMETHODIMP CBaseInputPin::ReceiveMultiple(IMediaSample** pSamples, long nSamples, long* nSamplesProcessed) {
  if (!pSamples || !nSamplesProcessed) return E_POINTER;
  *nSamplesProcessed = 0;
  HRESULT hr = S_OK;
  // The count covers accepted samples only: if the third of five gets S_FALSE, the caller sees 2
  // and S_FALSE.
  for (long i = 0; i < nSamples; ++i) {
    hr = Receive(pSamples[i]);
    if (hr != S_OK) break;  // S_FALSE: send no more
    ++*nSamplesProcessed;
  }
  return hr;
}

// Receive may block if any downstream pin's may, or if this filter has no
// output pins (it renders, and may wait for presentation).
STDMETHODIMP CBaseInputPin::ReceiveCanBlock() {
  const int count = m_pFilter->GetPinCount();
  int outputs = 0;
  for (int i = 0; i < count; ++i) {
    CBasePin* pPin = m_pFilter->GetPin(i);
    PIN_DIRECTION dir;
    if (!pPin || FAILED(pPin->QueryDirection(&dir)) || dir != PINDIR_OUTPUT) continue;
    ++outputs;
    IPin* pConnected = nullptr;
    // An unconnected output still counts in outputs, so a filter whose outputs are all unconnected
    // answers S_FALSE and is not taken for a renderer.
    if (FAILED(pPin->ConnectedTo(&pConnected)) || !pConnected) continue;
    IMemInputPin* pInput = nullptr;
    HRESULT hr = pConnected->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&pInput));
    pConnected->Release();
    if (SUCCEEDED(hr) && pInput) {
      hr = pInput->ReceiveCanBlock();
      pInput->Release();
      // Only a clear S_FALSE means that the pin does not block; an error code is treated like
      // S_OK.
      if (hr != S_FALSE) return S_OK;
    } else {
      return S_OK;  // a pin of another transport may well block
    }
  }
  return outputs == 0 ? S_OK : S_FALSE;
}

STDMETHODIMP CBaseInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) { return E_NOTIMPL; }

STDMETHODIMP CBaseInputPin::BeginFlush() {
  CAutoLock lock(m_pLock);
  m_bFlushing = true;
  return S_OK;
}

STDMETHODIMP CBaseInputPin::EndFlush() {
  CAutoLock lock(m_pLock);
  m_bFlushing = false;
  // A flush also ends the error state that a refused media type left behind.
  m_bRunTimeError = false;
  return S_OK;
}

HRESULT CBaseInputPin::Inactive() {
  m_bRunTimeError = false;
  if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
  m_bFlushing = false;
  return m_pAllocator->Decommit();
}

// The order of the tests decides the answer: a stopped pin reports VFW_E_WRONG_STATE even during a
// flush, and a flush hides a run-time error behind S_FALSE.
HRESULT CBaseInputPin::CheckStreaming() {
  if (IsStopped()) return VFW_E_WRONG_STATE;
  if (m_bFlushing) return S_FALSE;
  if (m_bRunTimeError) return VFW_E_RUNTIME_ERROR;
  return S_OK;
}

// A sink given to SetSink takes precedence over the connected pin. With neither one to ask, the
// result is VFW_E_NOT_FOUND.
HRESULT CBaseInputPin::PassNotify(Quality& q) {
  if (m_pQSink) return m_pQSink->Notify(m_pFilter, q);
  HRESULT hr = VFW_E_NOT_FOUND;
  IPin* pConnected = m_Connected;
  if (pConnected) {
    IQualityControl* pQuality = nullptr;
    if (SUCCEEDED(pConnected->QueryInterface(IID_IQualityControl, reinterpret_cast<void**>(&pQuality))) &&
        pQuality) {
      hr = pQuality->Notify(m_pFilter, q);
      pQuality->Release();
    }
  }
  return hr;
}

STDMETHODIMP CBaseInputPin::Notify(IBaseFilter*, Quality) { return S_OK; }
