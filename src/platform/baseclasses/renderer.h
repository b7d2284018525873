// CBaseRenderer: a filter with one input pin that presents the samples it is
// sent, scheduled as the system's renderers schedule them.
//
// - Paused: the first sample that arrives is held inside Receive until Run,
//   Stop or a flush lets it go. Pausing finishes with that sample, or with end
//   of stream: until then GetState answers VFW_S_STATE_INTERMEDIATE (after
//   waiting up to its time-out for the sample).
// - Running on a clock (SetSyncSource): each sample waits in Receive until its
//   start time comes, stream time being the clock's time less the start time
//   given to Run; Stop, a flush or a pause releases the wait. Without a clock,
//   or for a sample without a time, it is presented at once.
// - End of stream notifies EC_COMPLETE to the graph once per run: at once when
//   running, else at the next Run. A flush or a stop starts over.
//
// A derived class presents a sample in DoRenderSample and chooses the types
// in CheckMediaType. SetHolding(false) makes a renderer that presents every
// sample at once in any state and finishes pausing at once.
//
// IMediaSeeking on the filter is passed to the pin upstream of the input pin.
#pragma once

class CBaseRenderer;

class CRendererInputPin : public CBaseInputPin {
 public:
  CRendererInputPin(CBaseRenderer* pRenderer, HRESULT* phr, LPCWSTR pName);

  HRESULT CheckMediaType(const CMediaType* pmt) override;
  // A renderer takes what it is offered and proposes nothing.
  HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;

  STDMETHODIMP Receive(IMediaSample* pSample) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;

 protected:
  CBaseRenderer* m_pRenderer;
};

class CBaseRenderer : public CBaseFilter, public IAMFilterMiscFlags {
 public:
  CBaseRenderer(LPCTSTR pName, LPUNKNOWN pUnk, REFCLSID clsid, HRESULT* phr);
  ~CBaseRenderer() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override;

  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Run(REFERENCE_TIME tStart) override;
  STDMETHODIMP GetState(DWORD dwMSecs, FILTER_STATE* State) override;

  STDMETHODIMP_(ULONG) GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }

  // What the derived renderer does.
  virtual HRESULT CheckMediaType(const CMediaType* pmt) = 0;
  // Presents a sample whose time has come; the result is Receive's.
  virtual HRESULT DoRenderSample(IMediaSample* pSample) = 0;
  // Runs first in Receive, before the sample is scheduled; a result other
  // than S_OK is Receive's at once.
  virtual HRESULT PrepareReceive(IMediaSample*) { return S_OK; }
  // A sample that came after end of stream, refused with
  // VFW_E_SAMPLE_REJECTED_EOS.
  virtual void OnSampleAfterEndOfStream(IMediaSample*) {}
  // The input pin, made on first use; a derived class may make its own.
  virtual CRendererInputPin* CreateInputPin(HRESULT* phr);

  // The stream notices, from the input pin.
  virtual HRESULT Receive(IMediaSample* pSample);
  virtual HRESULT EndOfStream();
  virtual HRESULT BeginFlush();
  virtual HRESULT EndFlush();

  // Holding (the default) or presenting at once; set before streaming.
  void SetHolding(bool bHolding);
  // A sample is waiting inside Receive: held while paused, or for its time.
  bool HasWaitingSample();
  // Waits until a sample is held while paused; false on time-out.
  bool WaitForHeldSample(DWORD dwMSecs);
  // EC_COMPLETE notices sent so far.
  int CompleteNotices();

  // The input pin, made on first use.
  CRendererInputPin* InputPin();

 protected:
  friend class CRendererInputPin;
  CCritSec m_csFilter;  // the filter and pin lock

 private:
  // All with m_csRender held.
  void SetReady(bool bReady);
  bool TakeCompleteNotice();
  void Wake();
  void SendComplete();

  // Made once, then read without a lock by the streaming thread.
  std::atomic<CRendererInputPin*> m_pInputPin{nullptr};
  CPosPassThru* m_pPosition = nullptr;  // counts on the filter

  CCritSec m_csRender;  // the scheduling state below; taken after m_csFilter, never before
  FILTER_STATE m_rState = State_Stopped;
  REFERENCE_TIME m_rtStart = 0;
  IReferenceClock* m_pRunClock = nullptr;  // referenced, the clock of this run
  bool m_bHolding = true;
  bool m_bAbort = false;  // from Stop until the next Pause
  bool m_bFlushing = false;
  bool m_bEOS = false;
  bool m_bCompleteSent = false;
  int m_nWaiting = 0;  // samples waiting in Receive
  int m_nCompletes = 0;
  HANDLE m_hWake = nullptr;   // manual reset: set whenever a waiting sample must look again
  HANDLE m_hReady = nullptr;  // manual reset: set once pausing has finished
  HANDLE m_hHeld = nullptr;   // manual reset: set while a sample is held paused
};
