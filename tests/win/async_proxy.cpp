// The proxy in front of Wine's File Source (Async.).
#include "win/async_proxy.h"

#include "ids/ids.h"
#include "win/win_env.h"

namespace wintest {
namespace {

// The group stream starts after the 40-byte header; the real reader reads
// the whole file. Sample times carry byte positions times 10^7.
constexpr LONGLONG kHeaderBytes = 40;
// Works out to 400,000,000. A request for stream bytes 0 to 1000 carries times 0 and
// 10,000,000,000 and leaves here as 400,000,000 and 10,400,000,000, which is file bytes 40 to
// 1040.
constexpr REFERENCE_TIME kHeaderTime = kHeaderBytes * 10000000;

// Edits the sample in place, so each shift on the way to the reader needs the opposite one before
// the caller sees the sample again. A sample without times stays untouched, because GetTime fails.
void ShiftTimes(IMediaSample* pSample, REFERENCE_TIME by) {
  REFERENCE_TIME start = 0, stop = 0;
  if (SUCCEEDED(pSample->GetTime(&start, &stop))) {
    start += by;
    stop += by;
    pSample->SetTime(&start, &stop);
  }
}

}  // namespace

CAsyncProxyPin::CAsyncProxyPin(CAsyncProxySource* pFilter, CCritSec* pLock, HRESULT* phr)
    : CBasePin(NAME("Async proxy output"), pFilter, pLock, phr, L"Output", PINDIR_OUTPUT),
      m_pProxy(pFilter) {}

CAsyncProxyPin::~CAsyncProxyPin() = default;

// The base pin does not know IAsyncReader, so it is answered here; a downstream pin that pulls its
// data finds the reader this way.
STDMETHODIMP CAsyncProxyPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IAsyncReader) return GetInterface(static_cast<IAsyncReader*>(this), ppv);
  return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CAsyncProxyPin::CheckMediaType(const CMediaType* pmt) {
  return pmt && *pmt == m_pProxy->m_mt ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CAsyncProxyPin::GetMediaType(int iPosition, CMediaType* pmt) {
  if (iPosition < 0) return E_INVALIDARG;
  // A success code, not an error: running past the single type is the normal end of the
  // enumeration.
  if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
  *pmt = m_pProxy->m_mt;
  return S_OK;
}

STDMETHODIMP CAsyncProxyPin::RequestAllocator(IMemAllocator* pPreferred, ALLOCATOR_PROPERTIES* pProps,
                                              IMemAllocator** ppActual) {
  // m_pReader is used unchecked here and in the calls below. Create sets it before it hands the
  // proxy out, and it stays set until the destructor.
  return m_pProxy->m_pReader->RequestAllocator(pPreferred, pProps, ppActual);
}

STDMETHODIMP CAsyncProxyPin::Request(IMediaSample* pSample, DWORD_PTR dwUser) {
  if (!pSample) return E_POINTER;
  // Counted before the call is passed on, so a refused request counts too, while the synchronous
  // reads do not.
  InterlockedIncrement(&m_cRequests);
  ShiftTimes(pSample, kHeaderTime);
  const HRESULT hr = m_pProxy->m_pReader->Request(pSample, dwUser);
  if (FAILED(hr)) ShiftTimes(pSample, -kHeaderTime);  // refused: the caller keeps its sample as it was
  return hr;
}

STDMETHODIMP CAsyncProxyPin::WaitForNext(DWORD dwTimeout, IMediaSample** ppSample, DWORD_PTR* pdwUser) {
  const HRESULT hr = m_pProxy->m_pReader->WaitForNext(dwTimeout, ppSample, pdwUser);
  // Tests the pointer rather than hr, because a failed read can still hand its sample back, and
  // that one carries shifted times as well.
  if (ppSample && *ppSample) ShiftTimes(*ppSample, -kHeaderTime);
  return hr;
}

STDMETHODIMP CAsyncProxyPin::SyncReadAligned(IMediaSample* pSample) {
  if (!pSample) return E_POINTER;
  ShiftTimes(pSample, kHeaderTime);
  const HRESULT hr = m_pProxy->m_pReader->SyncReadAligned(pSample);
  // The read is over when the call returns, so the shift is undone on success and failure alike.
  ShiftTimes(pSample, -kHeaderTime);
  return hr;
}

STDMETHODIMP CAsyncProxyPin::SyncRead(LONGLONG llPosition, LONG lLength, BYTE* pBuffer) {
  // The position is in plain bytes here, not in sample times: 100 reads the file at 140.
  return m_pProxy->m_pReader->SyncRead(llPosition + kHeaderBytes, lLength, pBuffer);
}

STDMETHODIMP CAsyncProxyPin::Length(LONGLONG* pTotal, LONGLONG* pAvailable) {
  const HRESULT hr = m_pProxy->m_pReader->Length(pTotal, pAvailable);
  if (SUCCEEDED(hr)) {
    // A 1000-byte file reports 960; one of 40 bytes or fewer reports 0 rather than a negative
    // length.
    if (pTotal) *pTotal = *pTotal > kHeaderBytes ? *pTotal - kHeaderBytes : 0;
    if (pAvailable) *pAvailable = *pAvailable > kHeaderBytes ? *pAvailable - kHeaderBytes : 0;
  }
  return hr;
}

STDMETHODIMP CAsyncProxyPin::BeginFlush() { return m_pProxy->m_pReader->BeginFlush(); }

STDMETHODIMP CAsyncProxyPin::EndFlush() { return m_pProxy->m_pReader->EndFlush(); }

CAsyncProxySource::CAsyncProxySource(HRESULT* phr)
    : CBaseFilter(NAME("Async proxy source"), nullptr, &m_csFilter, GUID_NULL, phr),
      m_pin(this, &m_csFilter, phr) {}

// Either pointer is still null when Create gave up early.
CAsyncProxySource::~CAsyncProxySource() {
  if (m_pReader) m_pReader->Release();
  if (m_pFileSource) m_pFileSource->Release();
}

namespace {

// The first pin of a filter, referenced.
HRESULT FirstPin(IBaseFilter* filter, IPin** ppPin) {
  CComRef<IEnumPins> pins;
  HRESULT hr = filter->EnumPins(pins.Out());
  if (FAILED(hr)) return hr;
  hr = pins->Next(1, ppPin, nullptr);
  // Next answers S_FALSE when there is no pin. That passes SUCCEEDED, so it is turned into a
  // failure before a caller can use a null pin.
  return hr == S_OK ? S_OK : VFW_E_NOT_FOUND;
}

}  // namespace

HRESULT CAsyncProxySource::Create(const std::wstring& path, CAsyncProxySource** ppProxy) {
  *ppProxy = nullptr;
  HRESULT hr = S_OK;
  auto* proxy = new CAsyncProxySource(&hr);
  // The object starts with a count of zero. This reference goes to the caller on success;
  // otherwise fail drops it, which deletes the proxy and whatever it holds by then.
  proxy->NonDelegatingAddRef();
  auto fail = [&](HRESULT failure) {
    proxy->NonDelegatingRelease();
    return failure;
  };
  if (FAILED(hr)) return fail(hr);

  // The media type, header and frame rate included, from our own source.
  {
    CComRef<IBaseFilter> source;
    CComRef<IFileSourceFilter> load;
    CComRef<IPin> pin;
    CComRef<IEnumMediaTypes> types;
    hr = CoCreateInstance(CLSID_RecordingSource, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                          source.OutVoid());
    if (SUCCEEDED(hr)) hr = source->QueryInterface(IID_IFileSourceFilter, load.OutVoid());
    if (SUCCEEDED(hr)) hr = load->Load(path.c_str(), nullptr);
    if (SUCCEEDED(hr)) hr = FirstPin(source.get(), pin.Out());
    if (SUCCEEDED(hr)) hr = pin->EnumMediaTypes(types.Out());
    AM_MEDIA_TYPE* pmt = nullptr;
    if (SUCCEEDED(hr)) hr = types->Next(1, &pmt, nullptr) == S_OK ? S_OK : VFW_E_NO_TYPES;
    if (FAILED(hr)) return fail(hr);
    // The assignment copies the format block, so pmt can be freed right after.
    proxy->m_mt = *pmt;
    DeleteMediaType(pmt);
  }

  // Wine's reader for the same file.
  CComRef<IFileSourceFilter> load;
  CComRef<IPin> pin;
  hr = CoCreateInstance(CLSID_AsyncReader, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                        reinterpret_cast<void**>(&proxy->m_pFileSource));
  if (SUCCEEDED(hr)) hr = proxy->m_pFileSource->QueryInterface(IID_IFileSourceFilter, load.OutVoid());
  if (SUCCEEDED(hr)) hr = load->Load(path.c_str(), nullptr);  // the pin exists only after Load
  if (SUCCEEDED(hr)) hr = FirstPin(proxy->m_pFileSource, pin.Out());
  if (SUCCEEDED(hr)) hr = pin->QueryInterface(IID_IAsyncReader, reinterpret_cast<void**>(&proxy->m_pReader));
  if (FAILED(hr)) return fail(hr);
  *ppProxy = proxy;
  return S_OK;
}

}  // namespace wintest
