// CBaseRenderer and its input pin.
#include "platform/dshow.h"

// --- CRendererInputPin ----------------------------------------------------

CRendererInputPin::CRendererInputPin(CBaseRenderer* pRenderer, HRESULT* phr, LPCWSTR pName)
    : CBaseInputPin(NAME("Renderer input pin"), pRenderer, &pRenderer->m_csFilter, phr, pName),
      m_pRenderer(pRenderer) {}

HRESULT CRendererInputPin::CheckMediaType(const CMediaType* pmt) { return m_pRenderer->CheckMediaType(pmt); }

HRESULT CRendererInputPin::GetMediaType(int iPosition, CMediaType*) {
  return iPosition < 0 ? E_INVALIDARG : VFW_S_NO_MORE_ITEMS;
}

// The base class judges the sample first. Anything but S_OK, S_FALSE included, goes straight back
// to the sender, so a refused sample never reaches the renderer's schedule.
STDMETHODIMP CRendererInputPin::Receive(IMediaSample* pSample) {
  HRESULT hr = CBaseInputPin::Receive(pSample);
  if (hr != S_OK) return hr;
  return m_pRenderer->Receive(pSample);
}

STDMETHODIMP CRendererInputPin::EndOfStream() { return m_pRenderer->EndOfStream(); }

// The base pin is told first and the renderer second, which frees a sample blocked in Receive.
// EndFlush undoes the two in reverse, so the renderer has left its flushing state before the pin
// accepts samples again.
STDMETHODIMP CRendererInputPin::BeginFlush() {
  HRESULT hr = CBaseInputPin::BeginFlush();
  m_pRenderer->BeginFlush();
  return hr;
}

STDMETHODIMP CRendererInputPin::EndFlush() {
  m_pRenderer->EndFlush();
  return CBaseInputPin::EndFlush();
}

// --- CBaseRenderer --------------------------------------------------------

CBaseRenderer::CBaseRenderer(LPCTSTR pName, LPUNKNOWN pUnk, REFCLSID clsid, HRESULT* phr)
    : CBaseFilter(pName, pUnk, &m_csFilter, clsid, phr) {
  // Only m_hReady starts set, since a stopped renderer has no pause to finish. All three are
  // manual reset, so a signal stays up until the code takes it down.
  m_hWake = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  m_hReady = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  m_hHeld = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if ((!m_hWake || !m_hReady || !m_hHeld) && phr) *phr = E_OUTOFMEMORY;
}

CBaseRenderer::~CBaseRenderer() {
  // The pass-through goes before the input pin because it keeps an uncounted pointer to that pin.
  delete m_pPosition;
  delete m_pInputPin.load();
  if (m_pRunClock) m_pRunClock->Release();
  for (HANDLE h : {m_hWake, m_hReady, m_hHeld})
    if (h) CloseHandle(h);
}

STDMETHODIMP CBaseRenderer::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IAMFilterMiscFlags) return GetInterface(static_cast<IAMFilterMiscFlags*>(this), ppv);
  // The pass-through is made on the first query and kept. m_csFilter stops two threads from each
  // making one.
  if (riid == IID_IMediaSeeking) {
    CAutoLock lock(&m_csFilter);
    CRendererInputPin* pPin = InputPin();
    if (!m_pPosition && pPin) {
      HRESULT hr = S_OK;
      // With GetOwner() as its outer object, the pass-through has no lifetime of its own:
      // references taken on it count on the filter, which deletes it in the destructor.
      m_pPosition = new (std::nothrow) CPosPassThru(NAME("Renderer seeking"), GetOwner(), &hr, pPin);
      if (m_pPosition && FAILED(hr)) {
        delete m_pPosition;
        m_pPosition = nullptr;
      }
    }
    if (!m_pPosition) {
      *ppv = nullptr;
      return E_OUTOFMEMORY;
    }
    // The non-delegating form is needed here: the ordinary query would be sent to the owner and
    // come back to this method without end.
    return m_pPosition->NonDelegatingQueryInterface(riid, ppv);
  }
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

CRendererInputPin* CBaseRenderer::CreateInputPin(HRESULT* phr) {
  return new (std::nothrow) CRendererInputPin(this, phr, L"In");
}

// Double-checked creation. The acquire load pairs with the release store below, so a thread that
// sees the pointer also sees a finished pin. A failed creation stores null, and the next call
// tries again.
CRendererInputPin* CBaseRenderer::InputPin() {
  if (CRendererInputPin* pPin = m_pInputPin.load(std::memory_order_acquire)) return pPin;
  CAutoLock lock(&m_csFilter);
  CRendererInputPin* pPin = m_pInputPin.load(std::memory_order_relaxed);
  if (!pPin) {
    HRESULT hr = S_OK;
    pPin = CreateInputPin(&hr);
    if (pPin && FAILED(hr)) {
      delete pPin;
      pPin = nullptr;
    }
    m_pInputPin.store(pPin, std::memory_order_release);
  }
  return pPin;
}

CBasePin* CBaseRenderer::GetPin(int n) { return n == 0 ? InputPin() : nullptr; }

void CBaseRenderer::SetHolding(bool bHolding) {
  CAutoLock lock(&m_csRender);
  m_bHolding = bHolding;
}

void CBaseRenderer::SetReady(bool bReady) {
  if (bReady) {
    SetEvent(m_hReady);
  } else {
    ResetEvent(m_hReady);
  }
}

void CBaseRenderer::Wake() { SetEvent(m_hWake); }

// True when end of stream has come in a run that has not yet reported it.
bool CBaseRenderer::TakeCompleteNotice() {
  // The caller holds m_csRender, so testing and setting m_bCompleteSent is one step: when
  // EndOfStream and Run race, just one of them sends the notice.
  if (!m_bEOS || m_bCompleteSent || m_rState != State_Running) return false;
  m_bCompleteSent = true;
  ++m_nCompletes;
  return true;
}

// Outside every lock of the renderer: the graph may call back into it.
void CBaseRenderer::SendComplete() { NotifyEvent(EC_COMPLETE, S_OK, 0); }

STDMETHODIMP CBaseRenderer::Stop() {
  {
    // First step: mark the stop and wake any sample waiting in Receive, which then returns
    // VFW_E_WRONG_STATE. The lock is dropped before the base Stop, because m_csFilter may not be
    // taken while m_csRender is held.
    CAutoLock lock(&m_csRender);
    m_bAbort = true;
    m_rState = State_Stopped;
    Wake();
  }
  HRESULT hr = CBaseFilter::Stop();
  CAutoLock lock(&m_csRender);
  m_bEOS = false;
  m_bCompleteSent = false;
  // Stopping ends an unfinished pause, so a thread blocked in GetState is let go.
  SetReady(true);
  if (m_pRunClock) m_pRunClock->Release();
  m_pRunClock = nullptr;
  return hr;
}

// Pausing finishes at once when the renderer presents at once, when nothing
// is connected, when end of stream has come, or when a sample is already
// waiting (paused from running); otherwise with the next sample, and Pause
// answers S_FALSE.
STDMETHODIMP CBaseRenderer::Pause() {
  CAutoLock filterLock(&m_csFilter);
  const bool fromStopped = m_State == State_Stopped;
  bool ready;
  {
    // Readiness is settled before the base Pause runs, so a sample arriving during that call can
    // set m_hReady without having it reset afterwards.
    CAutoLock lock(&m_csRender);
    if (fromStopped) {
      m_bEOS = false;
      m_bCompleteSent = false;
    }
    CRendererInputPin* pPin = InputPin();
    ready = !m_bHolding || !pPin || !pPin->IsConnected() || m_bEOS || m_nWaiting > 0;
    SetReady(ready);
  }
  HRESULT hr = CBaseFilter::Pause();
  CAutoLock lock(&m_csRender);
  if (FAILED(hr)) {
    SetReady(true);
    return hr;
  }
  // Only now may samples wait again. Wake makes one that was waiting for its time look again and
  // become held.
  m_bAbort = false;
  m_rState = State_Paused;
  Wake();
  return ready ? S_OK : S_FALSE;
}

STDMETHODIMP CBaseRenderer::Run(REFERENCE_TIME tStart) {
  bool send = false;
  HRESULT hr;
  {
    CAutoLock filterLock(&m_csFilter);
    hr = CBaseFilter::Run(tStart);  // pauses first, through our Pause, when stopped
    if (FAILED(hr)) return hr;
    // The run keeps its own reference to the clock, so a waiting sample can use it under
    // m_csRender alone, without m_csFilter.
    IReferenceClock* pClock = m_pClock;
    if (pClock) pClock->AddRef();
    CAutoLock lock(&m_csRender);
    if (m_pRunClock) m_pRunClock->Release();
    m_pRunClock = pClock;
    m_rtStart = tStart;
    m_rState = State_Running;
    SetReady(true);
    Wake();
    send = TakeCompleteNotice();
  }
  // The notice goes out after both locks have been released by the end of the block above.
  if (send) SendComplete();
  return hr;
}

STDMETHODIMP CBaseRenderer::GetState(DWORD dwMSecs, FILTER_STATE* State) {
  if (!State) return E_POINTER;
  *State = m_State;
  // Only a pause can be unfinished. In the other two states the time-out is ignored and the answer
  // is immediate.
  if (*State != State_Paused) return S_OK;
  return WaitForSingleObject(m_hReady, dwMSecs) == WAIT_OBJECT_0 ? S_OK : VFW_S_STATE_INTERMEDIATE;
}

HRESULT CBaseRenderer::Receive(IMediaSample* pSample) {
  HRESULT hr = PrepareReceive(pSample);
  if (hr != S_OK) return hr;
  bool holding, ended;
  {
    CAutoLock lock(&m_csRender);
    holding = m_bHolding;
    ended = m_bEOS;
  }
  // The refusal is made outside the lock, so the derived class's hook may call back into the
  // renderer.
  if (ended) {
    OnSampleAfterEndOfStream(pSample);
    return VFW_E_SAMPLE_REJECTED_EOS;
  }
  if (!holding) return DoRenderSample(pSample);

  REFERENCE_TIME start = 0, stop = 0;
  const bool timed = SUCCEEDED(pSample->GetTime(&start, &stop));
  IReferenceClock* pAdvised = nullptr;
  DWORD_PTR cookie = 0;
  m_csRender.Lock();
  ++m_nWaiting;
  for (;;) {
    // Reset before the state is examined. Stop, Pause, Run and BeginFlush change state and signal
    // under m_csRender, so a change made after these tests sets the event again and the wait below
    // returns at once.
    ResetEvent(m_hWake);
    if (m_bFlushing) {
      hr = S_FALSE;
      break;
    }
    if (m_bAbort || m_rState == State_Stopped) {
      hr = VFW_E_WRONG_STATE;
      break;
    }
    if (m_rState == State_Paused) {
      // Held: this sample finishes the pause and waits for Run.
      SetReady(true);
      SetEvent(m_hHeld);
    } else {
      ResetEvent(m_hHeld);
      if (!timed || !m_pRunClock) break;
      REFERENCE_TIME now = 0;
      // With a run started at 1000 and a sample starting at 400, the sample is due once the clock
      // reads 1400. A late sample, or a clock that fails, leads to presenting at once.
      if (FAILED(m_pRunClock->GetTime(&now)) || now >= m_rtStart + start) break;
      if (FAILED(m_pRunClock->AdviseTime(m_rtStart, start, reinterpret_cast<HEVENT>(m_hWake), &cookie)))
        break;
      pAdvised = m_pRunClock;
      // Stop or a new Run may release m_pRunClock while the lock is open, so the advise keeps its
      // own reference and is withdrawn from the same clock.
      pAdvised->AddRef();
    }
    m_csRender.Unlock();
    WaitForSingleObject(m_hWake, INFINITE);
    m_csRender.Lock();
    if (pAdvised) {
      // The wait may have ended for another reason than the time. Withdrawing the advise stops it
      // from signalling m_hWake for a later turn.
      pAdvised->Unadvise(cookie);
      pAdvised->Release();
      pAdvised = nullptr;
    }
  }
  if (--m_nWaiting == 0) ResetEvent(m_hHeld);
  m_csRender.Unlock();
  if (hr != S_OK) return hr;
  // Presented with no lock of the renderer held, so a slow DoRenderSample does not block Stop or a
  // flush from changing the state.
  return DoRenderSample(pSample);
}

HRESULT CBaseRenderer::EndOfStream() {
  bool send;
  {
    CAutoLock lock(&m_csRender);
    // An end of stream that arrives during a flush belongs to the data being thrown away and is
    // dropped.
    if (m_bFlushing) return S_OK;
    m_bEOS = true;
    SetReady(true);
    send = TakeCompleteNotice();
  }
  if (send) SendComplete();
  return S_OK;
}

// A flush lets a waiting sample go, forgets end of stream, and while paused
// makes the renderer wait for a new first sample.
HRESULT CBaseRenderer::BeginFlush() {
  CAutoLock lock(&m_csRender);
  m_bFlushing = true;
  m_bEOS = false;
  m_bCompleteSent = false;
  if (m_rState == State_Paused && m_bHolding) SetReady(false);
  Wake();
  return S_OK;
}

HRESULT CBaseRenderer::EndFlush() {
  CAutoLock lock(&m_csRender);
  m_bFlushing = false;
  return S_OK;
}

bool CBaseRenderer::HasWaitingSample() {
  CAutoLock lock(&m_csRender);
  return m_nWaiting > 0;
}

bool CBaseRenderer::WaitForHeldSample(DWORD dwMSecs) {
  return WaitForSingleObject(m_hHeld, dwMSecs) == WAIT_OBJECT_0;
}

int CBaseRenderer::CompleteNotices() {
  CAutoLock lock(&m_csRender);
  return m_nCompletes;
}
