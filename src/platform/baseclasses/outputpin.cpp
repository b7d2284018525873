// CBaseOutputPin: allocator negotiation and delivery downstream.
#include "platform/dshow.h"

CBaseOutputPin::CBaseOutputPin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
                               LPCWSTR pName)
    : CBasePin(pObjectName, pFilter, pLock, phr, pName, PINDIR_OUTPUT) {}

// A pin destroyed while still connected lets go of what the connection gave it.
CBaseOutputPin::~CBaseOutputPin() {
  // BreakConnect nulls both fields after releasing them, so these tests hold only when no
  // disconnect came first.
  if (m_pAllocator) m_pAllocator->Release();
  if (m_pInputPin) m_pInputPin->Release();
}

// Depends on m_pInputPin, which CheckConnect stored earlier in the same attempt. If no allocator
// can be agreed, AttemptConnection disconnects the other pin again.
HRESULT CBaseOutputPin::CompleteConnect(IPin*) { return DecideAllocator(m_pInputPin, &m_pAllocator); }

HRESULT CBaseOutputPin::CheckConnect(IPin* pPin) {
  HRESULT hr = CBasePin::CheckConnect(pPin);
  if (FAILED(hr)) return hr;
  // The reference stays in m_pInputPin until BreakConnect releases it. That is why
  // AttemptConnection calls BreakConnect after each failed try: the next CheckConnect would
  // overwrite the pointer.
  hr = pPin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&m_pInputPin));
  if (FAILED(hr) || !m_pInputPin) {
    m_pInputPin = nullptr;
    return VFW_E_NO_TRANSPORT;
  }
  return S_OK;
}

HRESULT CBaseOutputPin::BreakConnect() {
  if (m_pAllocator) {
    // The downstream pin may not decommit an allocator it gave us.
    HRESULT hr = m_pAllocator->Decommit();
    // Leaves both the allocator and the input pin in place, so the pin is still whole when
    // DisconnectInternal reports the error.
    if (FAILED(hr)) return hr;
    m_pAllocator->Release();
    m_pAllocator = nullptr;
  }
  if (m_pInputPin) {
    m_pInputPin->Release();
    m_pInputPin = nullptr;
  }
  return S_OK;
}

// The downstream pin's allocator first, sized to its requirements; our own
// memory allocator if that fails at any step.
HRESULT CBaseOutputPin::DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc) {
  if (!pPin || !ppAlloc) return E_POINTER;
  *ppAlloc = nullptr;
  ALLOCATOR_PROPERTIES prop;
  // The result of GetAllocatorRequirements below is not checked. CBaseInputPin answers E_NOTIMPL
  // and writes nothing, so the zeros stay and mean no wishes, apart from the alignment, which is
  // raised to 1.
  std::memset(&prop, 0, sizeof prop);
  pPin->GetAllocatorRequirements(&prop);
  if (prop.cbAlign == 0) prop.cbAlign = 1;

  HRESULT hr = pPin->GetAllocator(ppAlloc);
  if (SUCCEEDED(hr) && *ppAlloc) {
    hr = DecideBufferSize(*ppAlloc, &prop);
    if (SUCCEEDED(hr)) {
      // The input pin must hear of the final choice even when the allocator is its own, since this
      // call also tells it whether samples are read-only.
      hr = pPin->NotifyAllocator(*ppAlloc, FALSE);
      if (SUCCEEDED(hr)) return S_OK;
    }
  }
  if (*ppAlloc) {
    (*ppAlloc)->Release();
    *ppAlloc = nullptr;
  }

  // prop is not cleared for the second round, so DecideBufferSize gets it as the first round left
  // it.
  hr = InitAllocator(ppAlloc);
  if (SUCCEEDED(hr)) {
    hr = DecideBufferSize(*ppAlloc, &prop);
    if (SUCCEEDED(hr)) {
      hr = pPin->NotifyAllocator(*ppAlloc, FALSE);
      if (SUCCEEDED(hr)) return S_OK;
    }
  }
  // CompleteConnect passes &m_pAllocator as ppAlloc, so a failure must leave null there rather
  // than an allocator that was not agreed on.
  if (*ppAlloc) {
    (*ppAlloc)->Release();
    *ppAlloc = nullptr;
  }
  return hr;
}

HRESULT CBaseOutputPin::InitAllocator(IMemAllocator** ppAlloc) {
  if (!ppAlloc) return E_POINTER;
  *ppAlloc = nullptr;
  HRESULT hr = S_OK;
  CUnknown* pAlloc = CMemAllocator::CreateInstance(nullptr, &hr);
  if (!pAlloc) return E_OUTOFMEMORY;
  // Covers the interface query; after the release below, the caller's reference in *ppAlloc is the
  // one that remains.
  pAlloc->NonDelegatingAddRef();
  if (SUCCEEDED(hr))
    hr = pAlloc->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(ppAlloc));
  pAlloc->NonDelegatingRelease();
  return hr;
}

HRESULT CBaseOutputPin::GetDeliveryBuffer(IMediaSample** ppSample, REFERENCE_TIME* pStartTime,
                                          REFERENCE_TIME* pEndTime, DWORD dwFlags) {
  // There is no allocator before CompleteConnect or after BreakConnect. GetBuffer may wait until a
  // buffer is free.
  if (!m_pAllocator) return E_NOINTERFACE;
  return m_pAllocator->GetBuffer(ppSample, pStartTime, pEndTime, dwFlags);
}

HRESULT CBaseOutputPin::Deliver(IMediaSample* pSample) {
  if (!m_pInputPin) return VFW_E_NOT_CONNECTED;
  return m_pInputPin->Receive(pSample);
}

// Commit must come before GetDeliveryBuffer can hand out samples. Decommit in Inactive ends that
// and wakes a thread waiting in GetBuffer.
HRESULT CBaseOutputPin::Active() {
  if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
  return m_pAllocator->Commit();
}

HRESULT CBaseOutputPin::Inactive() {
  m_bRunTimeError = false;
  if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
  return m_pAllocator->Decommit();
}

// End of stream and flushes travel from output to input, so an output pin refuses them here and
// sends them on with the Deliver methods below.
STDMETHODIMP CBaseOutputPin::EndOfStream() { return E_UNEXPECTED; }
STDMETHODIMP CBaseOutputPin::BeginFlush() { return E_UNEXPECTED; }
STDMETHODIMP CBaseOutputPin::EndFlush() { return E_UNEXPECTED; }

HRESULT CBaseOutputPin::DeliverEndOfStream() {
  // These notifications belong to IPin, not IMemInputPin, so they go through m_Connected while
  // Deliver uses m_pInputPin.
  IPin* pConnected = m_Connected;
  return pConnected ? pConnected->EndOfStream() : VFW_E_NOT_CONNECTED;
}

HRESULT CBaseOutputPin::DeliverBeginFlush() {
  IPin* pConnected = m_Connected;
  return pConnected ? pConnected->BeginFlush() : VFW_E_NOT_CONNECTED;
}

HRESULT CBaseOutputPin::DeliverEndFlush() {
  IPin* pConnected = m_Connected;
  return pConnected ? pConnected->EndFlush() : VFW_E_NOT_CONNECTED;
}

HRESULT CBaseOutputPin::DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  IPin* pConnected = m_Connected;
  return pConnected ? pConnected->NewSegment(tStart, tStop, dRate) : VFW_E_NOT_CONNECTED;
}
