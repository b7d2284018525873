// The splitter filter: the object the filter graph sees. It holds the
// demultiplexer and owns the input pin and up to two output pins, created on
// first demand.
#pragma once

#include "demux/demultiplexer.h"
#include "platform/dshow.h"
#include "reader/pull_reader.h"

class CSplitterInputPin;
class CSplitterOutputPin;

// The demultiplexer (demux/) is a member, which the pins reach through
// Demux(). The input pin's pull reader works for the filter: its chunks go
// to the demultiplexer and its notices to the output pins; the
// demultiplexer's samples come back through CDemuxOutputs to the output pins.
class CFileSplitter : public CBaseFilter, public CPullReaderOwner, public CDemuxOutputs {
 public:
  static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

  CFileSplitter(LPUNKNOWN pUnk, REFCLSID clsid, HRESULT* phr);
  ~CFileSplitter() override;

  // CBaseFilter
  int GetPinCount() override;
  CBasePin* GetPin(int n) override;
  STDMETHODIMP Run(REFERENCE_TIME tStart) override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Stop() override;
  LPAMOVIESETUP_FILTER GetSetupData() override { return nullptr; }

  HRESULT CreatePin(int nKind);
  CDemultiplexer& Demux() { return m_Demux; }
  const CDemultiplexer& Demux() const { return m_Demux; }
  // The stream header check: the demultiplexer takes the description, and
  // an accepted stream kind fixes the number of output pins.
  HRESULT CheckStreamHeader(const AM_MEDIA_TYPE* pmt);
  // Read by the streaming threads while the application changes the state.
  bool IsRunning() const { return m_State.load() == State_Running; }
  void WakeDelivery();

  // CPullReaderOwner. A chunk goes to the input stage; the notices fan out
  // to the output pins, audio first. A failure is reported to the graph as
  // EC_ERRORABORT with its HRESULT, and the output pins end their streams
  // so that the renderers complete.
  HRESULT Receive(IMediaSample* pSample) override { return m_Demux.ReceiveSample(pSample); }
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  HRESULT EndOfStream() override;
  void OnError(HRESULT hr) override;
  // A run that plays from a time: the input pin asks the upstream where it
  // lies, and the clocks start from the group found there; a stop position
  // reached ends the run.
  HRESULT LocateTime(REFERENCE_TIME rt, LONGLONG* pllByte, REFERENCE_TIME* prtAt) override;
  void RunStarts(REFERENCE_TIME rt, REFERENCE_TIME rtAt) override { m_Demux.StartClocksAt(rt, rtAt); }
  bool RunDone() override { return m_Demux.RunDone(); }

  // Output media types (filter/media_types.cpp).
  HRESULT CheckOutputMediaType(int nPinIndex, const CMediaType* pmt);
  HRESULT GetOutputMediaType(int nPinIndex, int iPosition, CMediaType* pmt);

  // CDemuxOutputs: sample assembly's outputs are the output pins.
  HRESULT GetOutputBuffer(int nOutput, IMediaSample** ppSample) override;
  HRESULT DeliverOutput(int nOutput, IMediaSample* pSample) override;

  // The pins, owned by the filter and deleted in its destructor.
  CSplitterInputPin* m_pInputPin = nullptr;
  CSplitterOutputPin* m_pVideoPin = nullptr;
  CSplitterOutputPin* m_pAudioPin = nullptr;

 private:
  // Fixed by the stream kind: 0 until a stream header is accepted, then 1 or 2.
  int32_t m_nOutputPins = 0;
  // The filter lock, shared by the filter and all its pins.
  CCritSec m_csFilter;
  CDemultiplexer m_Demux{*this};
};
