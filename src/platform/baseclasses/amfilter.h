// The filter and pin base classes: CBaseFilter, CBasePin, CBaseOutputPin,
// CBaseInputPin, and the pin and media type enumerators.
#pragma once

#include <atomic>

class CBasePin;
class CEnumPins;
class CEnumMediaTypes;

class CBaseFilter : public CUnknown, public IBaseFilter, public IAMovieSetup {
 public:
  CBaseFilter(LPCTSTR pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid);
  CBaseFilter(LPCTSTR pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid, HRESULT* phr);
  ~CBaseFilter() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // IPersist.
  STDMETHODIMP GetClassID(CLSID* pClsID) override;

  // IMediaFilter. Pause from stopped activates the connected pins in index
  // order; Stop deactivates every connected pin; Run pauses first if stopped.
  STDMETHODIMP GetState(DWORD dwMSecs, FILTER_STATE* State) override;
  STDMETHODIMP SetSyncSource(IReferenceClock* pClock) override;
  STDMETHODIMP GetSyncSource(IReferenceClock** pClock) override;
  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Run(REFERENCE_TIME tStart) override;

  // The time since Run, by the graph's clock; VFW_E_NO_CLOCK without one.
  virtual HRESULT StreamTime(CRefTime& rtStream);
  BOOL IsActive() {
    CAutoLock cObjectLock(m_pLock);
    return m_State == State_Paused || m_State == State_Running;
  }
  BOOL IsStopped() { return m_State == State_Stopped; }

  // IBaseFilter.
  STDMETHODIMP EnumPins(IEnumPins** ppEnum) override;
  // Finds a pin by its name (the pin's Id is its name).
  STDMETHODIMP FindPin(LPCWSTR Id, IPin** ppPin) override;
  STDMETHODIMP QueryFilterInfo(FILTER_INFO* pInfo) override;
  // Keeps the graph without a reference, and its IMediaEventSink likewise.
  STDMETHODIMP JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) override;
  STDMETHODIMP QueryVendorInfo(LPWSTR* pVendorInfo) override;

  // Sends an event to the graph; EC_COMPLETE carries this filter as the
  // second parameter when none is given.
  HRESULT NotifyEvent(long EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2);
  IFilterGraph* GetFilterGraph() { return m_pGraph; }
  HRESULT ReconnectPin(IPin* pPin, const AM_MEDIA_TYPE* pmt);

  // Pins. The pin version changes whenever the set of pins does, so that
  // enumerators can tell they are out of date.
  virtual int GetPinCount() = 0;
  virtual CBasePin* GetPin(int n) = 0;
  virtual LONG GetPinVersion();
  void IncrementPinVersion();

  // IAMovieSetup: registers through the mapper from GetSetupData; S_FALSE
  // when the filter gives no setup data.
  STDMETHODIMP Register() override;
  STDMETHODIMP Unregister() override;
  virtual LPAMOVIESETUP_FILTER GetSetupData() { return nullptr; }

 protected:
  // Atomic: streaming threads read the state while the application changes it.
  std::atomic<FILTER_STATE> m_State{State_Stopped};
  IReferenceClock* m_pClock = nullptr;  // referenced
  CRefTime m_tStart;                    // stream time offset given to Run
  CLSID m_clsid;
  CCritSec* m_pLock;                   // the filter lock, given by the derived class
  WCHAR* m_pName = nullptr;            // name given in JoinFilterGraph
  IFilterGraph* m_pGraph = nullptr;    // not referenced
  IMediaEventSink* m_pSink = nullptr;  // not referenced
  LONG m_PinVersion = 1;
};

class CBasePin : public CUnknown, public IPin, public IQualityControl {
 public:
  CBasePin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName,
           PIN_DIRECTION dir);
  ~CBasePin() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  // A pin lives as long as its filter: its references are the filter's.
  STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;
  STDMETHODIMP_(ULONG) NonDelegatingRelease() override;

  // IPin.
  STDMETHODIMP Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) override;
  STDMETHODIMP ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) override;
  STDMETHODIMP Disconnect() override;
  STDMETHODIMP ConnectedTo(IPin** pPin) override;
  STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE* pmt) override;
  STDMETHODIMP QueryPinInfo(PIN_INFO* pInfo) override;
  STDMETHODIMP QueryDirection(PIN_DIRECTION* pPinDir) override;
  STDMETHODIMP QueryId(LPWSTR* Id) override;
  STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE* pmt) override;
  STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** ppEnum) override;
  STDMETHODIMP QueryInternalConnections(IPin** apPin, ULONG* nPin) override;
  STDMETHODIMP EndOfStream() override;
  // Records the segment; CurrentStartTime, CurrentStopTime and CurrentRate
  // give it back.
  STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

  // IQualityControl.
  STDMETHODIMP Notify(IBaseFilter* pSender, Quality q) override;
  STDMETHODIMP SetSink(IQualityControl* piqc) override;

  // The connection, as seen by a derived pin.
  BOOL IsConnected() const { return m_Connected != nullptr; }
  IPin* GetConnected() const { return m_Connected; }
  BOOL IsStopped() const { return m_pFilter->IsStopped(); }
  LPWSTR Name() const { return m_pName; }
  BOOL CanReconnectWhenActive() const { return m_bCanReconnectWhenActive; }
  void SetReconnectWhenActive(bool bCanReconnect) { m_bCanReconnectWhenActive = bCanReconnect; }
  REFERENCE_TIME CurrentStopTime() const { return m_tStop; }
  REFERENCE_TIME CurrentStartTime() const { return m_tStart; }
  double CurrentRate() const { return m_dRate; }

  // Connection steps for derived pins to refine.
  virtual HRESULT CheckMediaType(const CMediaType* pmt) = 0;
  virtual HRESULT SetMediaType(const CMediaType* pmt);
  virtual HRESULT CheckConnect(IPin* pPin);
  virtual HRESULT BreakConnect();
  virtual HRESULT CompleteConnect(IPin* pReceivePin);
  // The types this pin offers, by position; VFW_S_NO_MORE_ITEMS past the end.
  virtual HRESULT GetMediaType(int iPosition, CMediaType* pMediaType);
  virtual LONG GetMediaTypeVersion();
  void IncrementTypeVersion();

  // Streaming state changes, called by the filter.
  virtual HRESULT Active();
  virtual HRESULT Inactive();
  virtual HRESULT Run(REFERENCE_TIME tStart);

  // Breaks the connection without the state check.
  HRESULT DisconnectInternal();

 protected:
  WCHAR* m_pName = nullptr;
  IPin* m_Connected = nullptr;  // referenced
  PIN_DIRECTION m_dir;
  CCritSec* m_pLock;
  std::atomic<bool> m_bRunTimeError{false};  // read by the streaming thread
  bool m_bCanReconnectWhenActive = false;
  bool m_bTryMyTypesFirst = false;
  CBaseFilter* m_pFilter;
  IQualityControl* m_pQSink = nullptr;
  LONG m_TypeVersion = 1;
  CMediaType m_mt;
  CRefTime m_tStart;
  CRefTime m_tStop{static_cast<REFERENCE_TIME>(0x7FFFFFFFFFFFFFFFLL)};
  double m_dRate = 1.0;

  // Tries one type: CheckConnect, CheckMediaType, then the other pin's
  // ReceiveConnection and CompleteConnect; undoes it on failure.
  HRESULT AttemptConnection(IPin* pReceivePin, const CMediaType* pmt);
  HRESULT TryMediaTypes(IPin* pReceivePin, const CMediaType* pmt, IEnumMediaTypes* pEnum);
  // The given type if complete, else the receiving pin's types, then ours.
  HRESULT AgreeMediaType(IPin* pReceivePin, const CMediaType* pmt);
};

class CEnumPins : public IEnumPins {
 public:
  CEnumPins(CBaseFilter* pFilter, CEnumPins* pEnumPins);
  virtual ~CEnumPins();

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;

  STDMETHODIMP Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) override;
  STDMETHODIMP Skip(ULONG cPins) override;
  STDMETHODIMP Reset() override;
  STDMETHODIMP Clone(IEnumPins** ppEnum) override;

 private:
  BOOL AreWeOutOfSync() const { return m_pFilter->GetPinVersion() != m_Version; }

  int m_Position = 0;
  int m_PinCount = 0;
  CBaseFilter* m_pFilter;  // referenced
  LONG m_Version = 0;
  volatile LONG m_cRef = 1;
};

class CEnumMediaTypes : public IEnumMediaTypes {
 public:
  CEnumMediaTypes(CBasePin* pPin, CEnumMediaTypes* pEnumMediaTypes);
  virtual ~CEnumMediaTypes();

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;

  // Each type handed out is allocated with CreateMediaType; the caller frees
  // it with DeleteMediaType.
  STDMETHODIMP Next(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched) override;
  STDMETHODIMP Skip(ULONG cMediaTypes) override;
  STDMETHODIMP Reset() override;
  STDMETHODIMP Clone(IEnumMediaTypes** ppEnum) override;

 private:
  BOOL AreWeOutOfSync() const { return m_pPin->GetMediaTypeVersion() != m_Version; }

  int m_Position = 0;
  CBasePin* m_pPin;  // referenced
  LONG m_Version = 0;
  volatile LONG m_cRef = 1;
};

class CBaseOutputPin : public CBasePin {
 public:
  CBaseOutputPin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName);
  ~CBaseOutputPin() override;

  // Agrees the allocator with the connected input pin.
  HRESULT CompleteConnect(IPin* pReceivePin) override;
  // The connected pin's allocator if it has one, else ours from
  // InitAllocator; sized by DecideBufferSize and notified downstream.
  virtual HRESULT DecideAllocator(IMemInputPin* pPin, IMemAllocator** pAlloc);
  virtual HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* ppropInputRequest) = 0;
  virtual HRESULT GetDeliveryBuffer(IMediaSample** ppSample, REFERENCE_TIME* pStartTime,
                                    REFERENCE_TIME* pEndTime, DWORD dwFlags);
  // Hands the sample to the connected pin's Receive, on the calling thread.
  virtual HRESULT Deliver(IMediaSample* pSample);
  virtual HRESULT InitAllocator(IMemAllocator** ppAlloc);

  HRESULT CheckConnect(IPin* pPin) override;
  HRESULT BreakConnect() override;
  // Commits the allocator / decommits it.
  HRESULT Active() override;
  HRESULT Inactive() override;

  // Stream notices on an output pin are a caller's mistake.
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;

  // Passes a notice to the connected pin; VFW_E_NOT_CONNECTED without one.
  virtual HRESULT DeliverEndOfStream();
  virtual HRESULT DeliverBeginFlush();
  virtual HRESULT DeliverEndFlush();
  virtual HRESULT DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate);

 protected:
  IMemAllocator* m_pAllocator = nullptr;  // referenced
  IMemInputPin* m_pInputPin = nullptr;    // referenced
};

class CBaseInputPin : public CBasePin, public IMemInputPin {
 public:
  CBaseInputPin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName);
  ~CBaseInputPin() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // IMemInputPin.
  STDMETHODIMP GetAllocator(IMemAllocator** ppAllocator) override;
  STDMETHODIMP NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) override;
  // Checks the pin may stream (CheckStreaming); derived pins call it first.
  STDMETHODIMP Receive(IMediaSample* pSample) override;
  STDMETHODIMP ReceiveMultiple(IMediaSample** pSamples, long nSamples, long* nSamplesProcessed) override;
  STDMETHODIMP ReceiveCanBlock() override;
  STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) override;

  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;

  HRESULT BreakConnect() override;
  HRESULT Inactive() override;

  BOOL IsReadOnly() const { return m_bReadOnly; }
  BOOL IsFlushing() const { return m_bFlushing; }
  // S_OK when a sample may be received: not stopped, not flushing, no
  // run-time error.
  virtual HRESULT CheckStreaming();
  HRESULT PassNotify(Quality& q);
  STDMETHODIMP Notify(IBaseFilter* pSender, Quality q) override;

 protected:
  IMemAllocator* m_pAllocator = nullptr;  // referenced
  BYTE m_bReadOnly = FALSE;
  std::atomic<bool> m_bFlushing{false};  // set by the application, read by the streaming thread
};
