// Seeking pass-throughs: IMediaSeeking for a filter or pin that does not seek
// itself but hands every request to the filter upstream of one of its input
// pins. The upstream pin is looked up afresh on every call, so a pass-through
// outlives reconnections of its pin.
#pragma once

#include "combase.h"

// Passes each IMediaSeeking call to the IMediaSeeking of the pin that the
// given input pin is connected to. Fails with E_NOTIMPL when that pin is not
// connected or its peer does not seek.
class CPosPassThru : public CUnknown, public IMediaSeeking {
 public:
  // *phr becomes E_POINTER when pPin is missing.
  CPosPassThru(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr, IPin* pPin);

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // Called after a successful SetPositions; renderers may refresh here.
  virtual HRESULT ForceRefresh() { return S_OK; }
  // The media time of the sample being rendered, which GetCurrentPosition
  // reports when it succeeds. The plain pass-through has none.
  virtual HRESULT GetMediaTime(LONGLONG* pStartTime, LONGLONG* pEndTime);

  // IMediaSeeking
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

 protected:
  // The upstream IMediaSeeking with a reference added, or E_NOTIMPL.
  HRESULT GetPeerSeeking(IMediaSeeking** ppMS);

 private:
  IPin* m_pPin;  // not held: the pin belongs to the object that owns this one
};

// A pass-through for a renderer: it also remembers the media time of the
// sample being rendered, which it reports as the current position.
class CRendererPosPassThru : public CPosPassThru {
 public:
  CRendererPosPassThru(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr, IPin* pPin);

  // The renderer calls these as samples arrive, on flush and at end of stream.
  HRESULT RegisterMediaTime(IMediaSample* pMediaSample);
  HRESULT RegisterMediaTime(LONGLONG startTime, LONGLONG endTime);
  HRESULT ResetMediaTime();
  HRESULT EOS();

  HRESULT GetMediaTime(LONGLONG* pStartTime, LONGLONG* pEndTime) override;

 private:
  CCritSec m_PositionLock;
  LONGLONG m_StartMedia = 0;
  LONGLONG m_EndMedia = 0;
  BOOL m_bReset = TRUE;
};

// A COM object that a filter creates to give one of its pins (or itself)
// IMediaSeeking: Init binds it to an input pin, after which a query for
// IID_IMediaSeeking answers the pass-through's interface.
class CSeekingPassThru : public CUnknown, public ISeekingPassThru {
 public:
  static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);
  CSeekingPassThru(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr);
  ~CSeekingPassThru() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // Creates the pass-through for pPin (E_POINTER when missing), the renderer
  // kind when bSupportRendering is set. Only once: E_FAIL afterwards.
  STDMETHODIMP Init(BOOL bSupportRendering, IPin* pPin) override;

 private:
  CPosPassThru* m_pPosPassThru = nullptr;
};
