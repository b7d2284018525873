// The splitter filter: the object the filter graph sees. It carries the
// demultiplexer's state as its own members and owns the input pin and up to
// two output pins, created on first demand.
#pragma once

#include "demux/demux_state.h"
#include "demux/group_parser.h"
#include "platform/dshow.h"

class CFileSplitter : public CBaseFilter, public DemuxState {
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
  // Read by the streaming threads while the application changes the state.
  bool IsRunning() const { return m_State.load() == State_Running; }

  // Fan-out of the input pin's notices to the output pins, audio first.
  HRESULT BeginFlush();
  HRESULT EndFlush();
  HRESULT EndOfStream();

  // Stream header check (demux/stream_header.cpp).
  HRESULT CheckStreamHeader(const AM_MEDIA_TYPE* pmt);

  // Output media types (filter/media_types.cpp).
  HRESULT CheckOutputMediaType(int nPinIndex, const CMediaType* pmt);
  HRESULT GetOutputMediaType(int nPinIndex, int iPosition, CMediaType* pmt);

  // Input stage (demux/input_stage.cpp), on the pull reader's worker thread.
  HRESULT ReceiveSample(IMediaSample* pSample);
  HRESULT ProcessData(BYTE* pData, int32_t nLength);
  bool FindStartCode(BYTE*& p, int32_t nBytes);
  bool CheckFirstGroup(const BYTE* pGroupHeader);
  int32_t ProcessCarryOver(BYTE* pData, int32_t nLength, BYTE*& pContinue);
  HRESULT ProcessGroups(BYTE* pStart, BYTE* pEnd);
  // A start code that a chunk boundary cuts: held from the end of one chunk,
  // decided with the next.
  void HoldStartTail(const BYTE* pFrom, const BYTE* pEnd);
  void ResolveStartTail(BYTE* pData, int32_t nLength, BYTE*& pContinue);

  // Sample assembly and timing (demux/sample_assembly.cpp).
  HRESULT DeliverGroup(const GroupParser& group);
  HRESULT SendPrimingSample();
  HRESULT DeliverAudioBlocks(const GroupParser& group);
  HRESULT DeliverVideoSamples(const GroupParser& group);
  void UpdateFrameDurations();
  // The same, for a group wherever its bytes lie (in one piece or two).
  HRESULT DeliverGroupBytes(const GroupBytes& group);
  HRESULT DeliverAudioBytes(const GroupBytes& group);
  HRESULT DeliverVideoBytes(const GroupBytes& group);
};
