// A plain one-pin sink for tests and benchmarks: a filter whose input pin
// takes every sample on the caller's thread and, as configured, counts it,
// records it, refuses it or throws from it, and logs its notices. Unlike
// CCaptureSink (capture_sink.h) it is no renderer: it never holds a sample
// and keeps no clock.
//
//   testsupport::COnePinSink sink;             // counts and discards
//   sink.Pin()->m_bRecord = true;              // keeps each sample's bytes and times
//   sink.Pin()->m_nFailAt = 2;                 // the third Receive answers E_FAIL
//   sink.Pin()->m_bHoldSamples = true;         // keeps them until ReleaseHeld
//   sink.Pin()->m_onNotice = [&](const std::string& s) { log.push_back(s); };
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/dshow.h"

namespace testsupport {

// A sample as the sink saw it.
struct ReceivedSample {
  std::vector<uint8_t> bytes;
  REFERENCE_TIME start = 0, stop = 0;
  bool sync = false, discontinuity = false, preroll = false;
};

class CSinkInputPin : public CBaseInputPin {
 public:
  CSinkInputPin(CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, std::string name,
                LPCWSTR pPinName = L"In")
      : CBaseInputPin(NAME("sink pin"), pFilter, pLock, phr, pPinName), m_name(std::move(name)) {}
  ~CSinkInputPin() override { ReleaseHeld(); }

  HRESULT CheckMediaType(const CMediaType* pmt) override {
    return !m_pMajorType || *pmt->Type() == *m_pMajorType ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  // With m_bNeverBlocks an upstream that queues per pin delivers on its own
  // thread: each sample is here when the call that made it returns.
  STDMETHODIMP ReceiveCanBlock() override {
    return m_bNeverBlocks ? S_FALSE : CBaseInputPin::ReceiveCanBlock();
  }
  STDMETHODIMP Receive(IMediaSample* pSample) override {
    if (m_bCheckState) {
      const HRESULT hr = CBaseInputPin::Receive(pSample);
      if (hr != S_OK) return hr;
    }
    const int n = m_nReceived++;
    if (n == m_nThrowAt) throw std::runtime_error("downstream fault");
    if (n == m_nFailAt || m_bFailAll) return E_FAIL;
    if (m_bRecord) {
      ReceivedSample s;
      BYTE* p = nullptr;
      pSample->GetPointer(&p);
      s.bytes.assign(p, p + pSample->GetActualDataLength());
      pSample->GetTime(&s.start, &s.stop);
      s.sync = pSample->IsSyncPoint() == S_OK;
      s.discontinuity = pSample->IsDiscontinuity() == S_OK;
      s.preroll = pSample->IsPreroll() == S_OK;
      m_samples.push_back(std::move(s));
    }
    if (m_bHoldSamples) {
      pSample->AddRef();
      std::lock_guard<std::mutex> lock(m_heldMutex);
      m_held.push_back(pSample);
    }
    return S_OK;
  }
  // Lets the held samples go.
  void ReleaseHeld() {
    std::vector<IMediaSample*> held;
    {
      std::lock_guard<std::mutex> lock(m_heldMutex);
      held.swap(m_held);
    }
    for (IMediaSample* p : held) p->Release();
  }
  STDMETHODIMP EndOfStream() override {
    Notice("EndOfStream");
    return CBaseInputPin::EndOfStream();
  }
  STDMETHODIMP BeginFlush() override {
    Notice("BeginFlush");
    return CBaseInputPin::BeginFlush();
  }
  STDMETHODIMP EndFlush() override {
    Notice("EndFlush");
    return CBaseInputPin::EndFlush();
  }

  // Buffers of the allocator not held by anyone: all of them once every
  // sample taken has been released.
  int FreeBuffers() {
    std::vector<IMediaSample*> taken;
    IMediaSample* s = nullptr;
    while (m_pAllocator && m_pAllocator->GetBuffer(&s, nullptr, nullptr, AM_GBF_NOWAIT) == S_OK)
      taken.push_back(s);
    for (IMediaSample* t : taken) t->Release();
    return static_cast<int>(taken.size());
  }

  // Configuration; set before the connection and the samples.
  const GUID* m_pMajorType = nullptr;  // when set, the only major type that connects
  bool m_bCheckState = false;          // the base's checks first (stopped, flushing), as a real pin's Receive
  bool m_bHoldSamples = false;         // keeps each sample until ReleaseHeld, as a renderer holding frames
  bool m_bNeverBlocks = false;
  bool m_bRecord = false;
  int m_nFailAt = -1;   // the Receive (counted from 0) that answers E_FAIL
  int m_nThrowAt = -1;  // the Receive that throws
  bool m_bFailAll = false;
  // Called with "<name> EndOfStream", "<name> BeginFlush", "<name> EndFlush".
  std::function<void(const std::string&)> m_onNotice;

  // What came.
  std::atomic<int> m_nReceived{0};
  std::vector<ReceivedSample> m_samples;  // with m_bRecord

 private:
  void Notice(const char* pWhat) {
    if (m_onNotice) m_onNotice(m_name + " " + pWhat);
  }
  std::string m_name;
  std::mutex m_heldMutex;
  std::vector<IMediaSample*> m_held;
};

class COnePinSink : public CBaseFilter {
 public:
  explicit COnePinSink(std::string name = "sink")
      : CBaseFilter(NAME("one-pin sink"), nullptr, &m_lock, GUID_NULL),
        m_pin(this, &m_lock, &m_hr, std::move(name)) {}
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }
  CSinkInputPin* Pin() { return &m_pin; }

 private:
  CCritSec m_lock;
  HRESULT m_hr = S_OK;
  CSinkInputPin m_pin;
};

}  // namespace testsupport
