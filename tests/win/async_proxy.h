// A source for the Windows tests that reads through Wine's own File Source
// (Async.): its output pin offers the recording source's media type and
// passes every IAsyncReader call to the real reader's pin, shifted past the
// recording's 40-byte stream header, which travels in the media type.
#pragma once

#include <string>

#include "platform/dshow.h"

namespace wintest {

class CAsyncProxySource;

class CAsyncProxyPin : public CBasePin, public IAsyncReader {
 public:
  CAsyncProxyPin(CAsyncProxySource* pFilter, CCritSec* pLock, HRESULT* phr);
  ~CAsyncProxyPin() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  HRESULT CheckMediaType(const CMediaType* pmt) override;
  HRESULT GetMediaType(int iPosition, CMediaType* pmt) override;
  STDMETHODIMP EndOfStream() override { return E_UNEXPECTED; }
  // IPin and IAsyncReader share these two names, so one method serves both.
  // Nobody flushes an output pin through IPin: they go to the real reader.
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;

  // IAsyncReader, passed to the real reader.
  STDMETHODIMP RequestAllocator(IMemAllocator* pPreferred, ALLOCATOR_PROPERTIES* pProps,
                                IMemAllocator** ppActual) override;
  STDMETHODIMP Request(IMediaSample* pSample, DWORD_PTR dwUser) override;
  STDMETHODIMP WaitForNext(DWORD dwTimeout, IMediaSample** ppSample, DWORD_PTR* pdwUser) override;
  STDMETHODIMP SyncReadAligned(IMediaSample* pSample) override;
  STDMETHODIMP SyncRead(LONGLONG llPosition, LONG lLength, BYTE* pBuffer) override;
  STDMETHODIMP Length(LONGLONG* pTotal, LONGLONG* pAvailable) override;

  // Calls that reached the real reader, for the test to check it was used.
  LONG RequestsPassed() const { return m_cRequests; }

 private:
  friend class CAsyncProxySource;
  CAsyncProxySource* m_pProxy;
  volatile LONG m_cRequests = 0;
};

class CAsyncProxySource : public CBaseFilter {
 public:
  // Opens `path` with CLSID_AsyncReader and takes the media type that our
  // recording source offers for the same file. One reference on success.
  static HRESULT Create(const std::wstring& path, CAsyncProxySource** ppProxy);

  DECLARE_IUNKNOWN
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }
  CAsyncProxyPin* OutputPin() { return &m_pin; }

 private:
  friend class CAsyncProxyPin;
  explicit CAsyncProxySource(HRESULT* phr);
  ~CAsyncProxySource() override;

  CCritSec m_csFilter;
  CAsyncProxyPin m_pin;
  CMediaType m_mt;
  IBaseFilter* m_pFileSource = nullptr;  // referenced
  IAsyncReader* m_pReader = nullptr;     // referenced
};

}  // namespace wintest
