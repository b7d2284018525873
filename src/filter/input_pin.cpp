// "Stream In": the pull-mode input pin. The upstream reader and its allocator
// are attached before the media type is judged and let go again when the type
// is refused. The pull reader works for the filter: its chunks, end of
// stream, errors and flushes go there directly.
#include "filter/input_pin.h"

#include <cstring>
#include <new>

#include "demux/stream_header.h"
#include "filter/splitter.h"
#include "platform/baseclasses/comref.h"
#include "ids/ids.h"
#include "reader/pull_reader.h"

CSplitterInputPin::CSplitterInputPin(CFileSplitter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName)
    : CBasePin(nullptr, pFilter, pLock, phr, pName, PINDIR_INPUT), m_pSplitter(pFilter) {
  if (phr && FAILED(*phr)) return;
  m_pPullReader = new (std::nothrow) CPullReader(pFilter);
  if (!m_pPullReader && phr) *phr = E_OUTOFMEMORY;
}

// The pull reader's destructor stops its worker and lets the upstream go.
CSplitterInputPin::~CSplitterInputPin() {
  delete m_pPullReader;
  m_pPullReader = nullptr;
}

// The worker delivers from its first chunk on, so the connected output pins
// of the stream commit their allocators before it starts, rather than after
// it as the base's activation in pin order would have them (and lose the
// first samples). The base's own activation of them then finds them ready.
// A stream that cannot start (no thread, no memory, an allocator refused) is
// reported as a streaming failure: the filter stays stopped, but the graph
// hears of it and the renderers get their end of stream instead of waiting
// for a first sample.
HRESULT CSplitterInputPin::Active() {
  CBasePin::Active();
  if (!m_pPullReader) return E_UNEXPECTED;
  HRESULT hr = S_OK;
  const int nPins = m_pSplitter->GetPinCount();
  int nReady = 1;
  for (; nReady < nPins; ++nReady) {
    CBasePin* pPin = m_pSplitter->GetPin(nReady);
    if (pPin && pPin->IsConnected() && FAILED(hr = pPin->Active())) break;
  }
  if (SUCCEEDED(hr)) hr = m_pPullReader->StartThread();
  if (FAILED(hr)) {
    for (int i = 1; i < nReady; ++i) {
      CBasePin* pPin = m_pSplitter->GetPin(i);
      if (pPin && pPin->IsConnected()) pPin->Inactive();
    }
    m_pSplitter->OnError(hr);
  }
  return hr;
}

HRESULT CSplitterInputPin::Inactive() {
  CBasePin::Inactive();
  StopReading();
  return S_OK;
}

void CSplitterInputPin::StopReading() {
  if (m_pPullReader) m_pPullReader->StopThread();
}

// The upstream pin must give an IAsyncReader; no direction check beyond that.
HRESULT CSplitterInputPin::CheckConnect(IPin* pPin) {
  if (!m_pPullReader) return E_UNEXPECTED;
  return m_pPullReader->Connect(pPin, nullptr);
}

HRESULT CSplitterInputPin::BreakConnect() { return m_pPullReader ? m_pPullReader->Disconnect() : S_OK; }

HRESULT CSplitterInputPin::CompleteConnect(IPin*) { return S_OK; }

// Accepting a type records its stream header as the filter's stream
// description. While the filter streams from a connected input that
// description is in use by the worker and fixes the output pins, so then a
// type is judged against the connection alone and nothing is recorded: only
// the type already connected is acceptable.
HRESULT CSplitterInputPin::CheckMediaType(const CMediaType* pmt) {
  if (!pmt) return E_FAIL;
  if (pmt->majortype != MEDIATYPE_RecorderStream || pmt->subtype != MEDIASUBTYPE_RecorderSystem)
    return E_FAIL;

  // The filter lock keeps a state change from starting between the test
  // and the recording.
  CAutoLock lock(m_pLock);
  if (!IsStopped() && IsConnected()) return *pmt == m_mt ? S_OK : E_FAIL;

  // A new stream kind can change the pin count and which pin answers index
  // 1; pin enumerators made before then must learn that they are stale.
  auto layout = [this] {
    const bool bAudioFirst = m_pSplitter->Demux().Header().View().StreamKind() == STREAM_AUDIO;
    return m_pSplitter->GetPinCount() * 2 + (bAudioFirst ? 1 : 0);
  };
  const int nBefore = layout();
  const HRESULT hr = m_pSplitter->CheckStreamHeader(pmt);
  if (layout() != nBefore) m_pSplitter->IncrementPinVersion();
  return hr;
}

HRESULT CSplitterInputPin::GetMediaType(int iPosition, CMediaType* pmt) {
  if (iPosition != 0) return VFW_S_NO_MORE_ITEMS;
  if (!pmt) return E_POINTER;
  // Without a format block: only the upstream knows the stream header.
  return SetContainerMediaType(pmt, ContainerSamples::kGroups, nullptr);
}

STDMETHODIMP CSplitterInputPin::EndOfStream() { return m_pSplitter->EndOfStream(); }

STDMETHODIMP CSplitterInputPin::BeginFlush() { return m_pSplitter->BeginFlush(); }

STDMETHODIMP CSplitterInputPin::EndFlush() { return m_pSplitter->EndFlush(); }

STDMETHODIMP CSplitterInputPin::QueryInternalConnections(IPin**, ULONG*) { return E_NOTIMPL; }

HRESULT CSplitterInputPin::Seek(REFERENCE_TIME tPos, REFERENCE_TIME tTotal) {
  return m_pPullReader ? m_pPullReader->Seek(tPos, tTotal) : S_OK;
}

HRESULT CSplitterInputPin::SeekTo(REFERENCE_TIME rt) {
  return m_pPullReader ? m_pPullReader->SeekTime(rt) : S_OK;
}

HRESULT CSplitterInputPin::LocateTime(REFERENCE_TIME rt, LONGLONG* pllByte, REFERENCE_TIME* prtAt) {
  if (!m_Connected) return VFW_E_NOT_CONNECTED;
  CComRef<IMediaSeeking> seeking;
  HRESULT hr = m_Connected->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(seeking.Out()));
  if (FAILED(hr) || !seeking.get()) return FAILED(hr) ? hr : E_NOINTERFACE;

  LONGLONG llByte = 0;
  hr = seeking->ConvertTimeFormat(&llByte, &TIME_FORMAT_BYTE, rt, &TIME_FORMAT_MEDIA_TIME);
  if (hr == E_PENDING) return hr;
  if (SUCCEEDED(hr)) {
    LONGLONG llAt = rt;
    if (FAILED(seeking->ConvertTimeFormat(&llAt, &TIME_FORMAT_MEDIA_TIME, llByte, &TIME_FORMAT_BYTE)))
      llAt = rt;
    *pllByte = llByte;
    *prtAt = llAt;
    return S_OK;
  }
  // No position for a time upstream: in proportion to the duration.
  LONGLONG llDuration = 0;
  hr = seeking->GetDuration(&llDuration);
  if (FAILED(hr)) return hr;
  if (llDuration <= 0) return E_FAIL;
  const LONGLONG llLength = m_pPullReader->GetDuration() / CPullReader::kUnitsPerByte;
  LONGLONG llPos = rt <= 0 ? 0 : rt >= llDuration ? llLength : 0;
  if (rt > 0 && rt < llDuration) {
#if defined(__SIZEOF_INT128__)
    llPos = static_cast<LONGLONG>(static_cast<__int128>(rt) * llLength / llDuration);
#else
    llPos = static_cast<LONGLONG>(static_cast<long double>(rt) * llLength / llDuration);
#endif
  }
  *pllByte = llPos & ~LONGLONG{3};
  *prtAt = rt;
  return S_OK;
}
