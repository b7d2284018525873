// The splitter filter: creation and destruction, its pins by stream kind,
// the state changes with their resets, and the fan-out of the input side's
// end of stream and flushes to the output pins, audio first.
#include "filter/splitter.h"

#include <cstdio>
#include <new>

#include "filter/input_pin.h"
#include "filter/output_pin.h"
#include "ids/ids.h"

namespace {

enum PinKind { kPinInput = 0, kPinVideo = 1, kPinAudio = 2 };

}  // namespace

CUnknown* WINAPI CFileSplitter::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  return new (std::nothrow) CFileSplitter(pUnk, CLSID_FileSplitter, phr);
}

// The base only stores the address of m_csFilter; the section itself is
// initialised with the filter's members, right after the bases.
CFileSplitter::CFileSplitter(LPUNKNOWN pUnk, REFCLSID clsid, HRESULT* phr)
    : CBaseFilter(nullptr, pUnk, &m_csFilter, clsid, phr) {}

CFileSplitter::~CFileSplitter() {
  // The graph stops a filter before releasing it; if it did not, end the
  // worker before the demultiplexer and the pins it uses go away.
  if (m_pInputPin) m_pInputPin->StopReading();
  // Neither pin's thread may outlive the other pin, which it nudges.
  if (m_pAudioPin) m_pAudioPin->Queue().Stop();
  if (m_pVideoPin) m_pVideoPin->Queue().Stop();

  delete m_pAudioPin;
  m_pAudioPin = nullptr;
  delete m_pVideoPin;
  m_pVideoPin = nullptr;
  delete m_pInputPin;
  m_pInputPin = nullptr;
}

int CFileSplitter::GetPinCount() { return m_nOutputPins + 1; }

HRESULT CFileSplitter::CheckStreamHeader(const AM_MEDIA_TYPE* pmt) {
  const HRESULT hr = m_Demux.CheckStreamHeader(pmt);
  if (hr == S_OK) m_nOutputPins = OutputCountOf(m_Demux.Header().View().StreamKind());
  return hr;
}

CBasePin* CFileSplitter::GetPin(int n) {
  int nKind;
  switch (n) {
    case 0:
      nKind = kPinInput;
      break;
    case 1:
      nKind = m_Demux.Header().View().StreamKind() == STREAM_AUDIO ? kPinAudio : kPinVideo;
      break;
    case 2:
      nKind = kPinAudio;
      break;
    default:
      return nullptr;
  }

  auto pin = [this](int kind) -> CBasePin* {
    switch (kind) {
      case kPinInput:
        return m_pInputPin;
      case kPinVideo:
        return m_pVideoPin;
      default:
        return m_pAudioPin;
    }
  };
  if (!pin(nKind) && FAILED(CreatePin(nKind))) return nullptr;
  return pin(nKind);
}

// A pin whose constructor reports a failure is not kept, so that the next
// request tries again.
HRESULT CFileSplitter::CreatePin(int nKind) {
  HRESULT hr = S_OK;
  switch (nKind) {
    case kPinInput:
      m_pInputPin = new (std::nothrow) CSplitterInputPin(this, &m_csFilter, &hr, L"Stream In");
      if (m_pInputPin && FAILED(hr)) {
        delete m_pInputPin;
        m_pInputPin = nullptr;
      }
      return FAILED(hr) ? hr : m_pInputPin ? S_OK : E_OUTOFMEMORY;
    case kPinVideo:
    case kPinAudio: {
      const bool bVideo = nKind == kPinVideo;
      CSplitterOutputPin*& pPin = bVideo ? m_pVideoPin : m_pAudioPin;
      pPin = new (std::nothrow)
          CSplitterOutputPin(this, &m_csFilter, &hr, bVideo ? L"Video Out" : L"Audio Out", bVideo ? 0 : 1);
      if (pPin && FAILED(hr)) {
        delete pPin;
        pPin = nullptr;
      }
      return FAILED(hr) ? hr : pPin ? S_OK : E_OUTOFMEMORY;
    }
    default:
      return E_OUTOFMEMORY;
  }
}

STDMETHODIMP CFileSplitter::Run(REFERENCE_TIME tStart) {
  CAutoLock lock(&m_csFilter);
  OutputDebugStringA("Splitter: Run!\n");
  // From stopped the base pauses first, through our own Pause.
  HRESULT hr = CBaseFilter::Run(tStart);
  WakeDelivery();
  return FAILED(hr) ? hr : S_OK;
}

STDMETHODIMP CFileSplitter::Pause() {
  CAutoLock lock(&m_csFilter);
  OutputDebugStringA("Splitter: Pause!\n");
  // Every pin the stream has exists before the input pin starts the worker,
  // which reaches the output pins without a lock. Created afterwards, as the
  // base goes on through the pins, one would appear under the running worker.
  if (IsStopped()) {
    for (int i = 0; i < GetPinCount(); ++i) GetPin(i);
  }
  // A pin that fails to activate leaves the filter stopped; the caller is
  // not told.
  CBaseFilter::Pause();
  WakeDelivery();
  return S_OK;
}

// A worker waiting for an output pin's buffer looks again at the new state:
// from running to paused it may no longer wait while the other pin's
// renderer has nothing to finish pausing on.
void CFileSplitter::WakeDelivery() {
  if (m_pVideoPin) m_pVideoPin->Queue().Nudge();
  if (m_pAudioPin) m_pAudioPin->Queue().Nudge();
}

STDMETHODIMP CFileSplitter::Stop() {
  CAutoLock lock(&m_csFilter);
  OutputDebugStringA("Splitter: Stop!\n");
  // Deactivating the input pin ends the pull reader's worker, so the
  // demultiplexer is no longer in use when it is reset.
  HRESULT hr = CBaseFilter::Stop();
  if (FAILED(hr)) return hr;
  m_Demux.ResetForStop();
  return S_OK;
}

HRESULT CFileSplitter::BeginFlush() {
  if (m_pAudioPin) m_pAudioPin->DeliverBeginFlush();
  if (m_pVideoPin) m_pVideoPin->DeliverBeginFlush();
  return S_OK;
}

// Runs after the pull reader's worker has ended, so the resets cannot meet
// the input stage.
HRESULT CFileSplitter::EndFlush() {
  if (m_pAudioPin) m_pAudioPin->DeliverEndFlush();
  if (m_pVideoPin) m_pVideoPin->DeliverEndFlush();
  m_Demux.ResetForFlush();
  return S_OK;
}

HRESULT CFileSplitter::EndOfStream() {
  if (m_pAudioPin) m_pAudioPin->DeliverEndOfStream();
  if (m_pVideoPin) m_pVideoPin->DeliverEndOfStream();
  return S_OK;
}

void CFileSplitter::OnError(HRESULT hr) {
  char text[64];
  std::snprintf(text, sizeof(text), "Splitter: stream failed 0x%08X\n", static_cast<unsigned>(hr));
  OutputDebugStringA(text);
  // The event goes first, so that the application learns of the failure
  // before the renderers' completion that the end of stream brings.
  NotifyEvent(EC_ERRORABORT, static_cast<LONG_PTR>(hr), 0);
  EndOfStream();
}

HRESULT CFileSplitter::GetOutputBuffer(int nOutput, IMediaSample** ppSample) {
  CSplitterOutputPin* const pPin = nOutput == kVideoOutput ? m_pVideoPin : m_pAudioPin;
  if (!pPin) return VFW_E_NOT_CONNECTED;
  return pPin->GetDeliveryBuffer(ppSample, nullptr, nullptr, 0);
}

HRESULT CFileSplitter::DeliverOutput(int nOutput, IMediaSample* pSample) {
  CSplitterOutputPin* const pPin = nOutput == kVideoOutput ? m_pVideoPin : m_pAudioPin;
  if (!pPin) return VFW_E_NOT_CONNECTED;
  return pPin->Deliver(pSample);
}

HRESULT CFileSplitter::LocateTime(REFERENCE_TIME rt, LONGLONG* pllByte, REFERENCE_TIME* prtAt) {
  return m_pInputPin ? m_pInputPin->LocateTime(rt, pllByte, prtAt) : E_UNEXPECTED;
}
