// A capture filter for tests: a renderer with one input pin that records
// everything it is sent, and that can be told to refuse, fail, or block.
// It presents at once (SinkMode::Immediate) or as the system's renderers do
// (SinkMode::Holding, on CBaseRenderer).
//
//   auto recorder = std::make_shared<testsupport::CaptureRecorder>();
//   testsupport::CCaptureSink* video = testsupport::CCaptureSink::Create("video", recorder);
//   ... connect an output pin to video->InputPin(), run the graph ...
//   recorder->WaitUntil([](auto& events) { return ...; }, 5000);
//   auto samples = recorder->Samples("video");
//   video->Release();
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dshow.h"

namespace testsupport {

struct CapturedSample {
  std::vector<BYTE> bytes;  // the first `length` bytes of the buffer
  long length = 0;          // the actual data length
  REFERENCE_TIME start = 0;
  REFERENCE_TIME stop = 0;
  bool hasStart = false;
  bool hasStop = false;
  bool syncPoint = false;
  bool preroll = false;
  bool discontinuity = false;
  bool typeChanged = false;  // the sample carried a media type
};

// What a sample carries: its bytes, times and flags. The bytes go into
// `buffer`, whose storage is reused when it is large enough.
CapturedSample CaptureSample(IMediaSample* pSample, std::vector<BYTE> buffer = {});

struct CaptureEvent {
  enum class Kind { Sample, EndOfStream, BeginFlush, EndFlush, NewSegment };
  Kind kind = Kind::Sample;
  uint64_t sequence = 0;            // order across every sink sharing the recorder, from 0
  std::string sink;                 // the name of the sink that saw it
  CapturedSample sample;            // Kind::Sample
  REFERENCE_TIME segmentStart = 0;  // Kind::NewSegment
  REFERENCE_TIME segmentStop = 0;
  double segmentRate = 0;
};

// The ordered record of one or more sinks. Thread-safe.
class CaptureRecorder {
 public:
  void Record(CaptureEvent event);
  std::vector<CaptureEvent> Events() const;
  // One sink's events, or its samples only.
  std::vector<CaptureEvent> EventsOf(const std::string& sink) const;
  std::vector<CapturedSample> Samples(const std::string& sink) const;
  // Calls `visit` for each event so far, in order, with the record locked:
  // a look at what arrived without copying it.
  void Visit(const std::function<void(const CaptureEvent&)>& visit) const;
  // How many events of a kind, from one sink or (sink empty) from all.
  size_t Count(CaptureEvent::Kind kind, const std::string& sink = std::string()) const;
  // Waits until `done` holds for the events so far; false on time-out.
  bool WaitUntil(const std::function<bool(const std::vector<CaptureEvent>&)>& done, DWORD milliseconds) const;
  // Waits until the sink has seen `count` end-of-stream notices.
  bool WaitForEndOfStream(const std::string& sink, DWORD milliseconds, size_t count = 1) const;
  ~CaptureRecorder();
  // Forgets the events. The storage of their samples' bytes is kept, by
  // every recorder together, for the samples recorded next, so that records
  // cleared between runs allocate nothing per sample once grown.
  void Clear();
  // Storage for the n bytes of a sample about to be recorded: kept from a
  // cleared event when one has room for them, else new.
  static std::vector<BYTE> TakeBuffer(size_t n);

 private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  std::vector<CaptureEvent> m_events;
  uint64_t m_next = 0;
};

class CCaptureSink;

class CCaptureInputPin : public CRendererInputPin {
 public:
  CCaptureInputPin(CCaptureSink* pSink, HRESULT* phr);

  STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

  STDMETHODIMP GetAllocator(IMemAllocator** ppAllocator) override;
  STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) override;
  // S_OK as a renderer's, or S_FALSE for a sink told it never blocks.
  STDMETHODIMP ReceiveCanBlock() override;

  IMemAllocator* Allocator() const { return m_pAllocator; }
  BOOL ReadOnly() const { return m_bReadOnly; }

 private:
  CCaptureSink* m_pSink;
};

// How a sink presents what it receives.
enum class SinkMode {
  // Records each sample at once, in any state; pausing finishes at once.
  Immediate,
  // As the system's renderers: holds the first sample while paused (pausing
  // finishes with it, or with end of stream) and, running on a clock, waits
  // for each sample's start time before recording it.
  Holding,
};

// The sink filter, a renderer. Its EC_COMPLETE goes to the graph once per
// run: at end of stream while running, or at Run if end of stream came while
// paused; a flush or a stop starts over. IMediaSeeking on the filter is
// passed to the output pin it is connected to.
class CCaptureSink : public CBaseRenderer {
 public:
  // A new sink with one reference, recording into `recorder` (a new
  // recorder of its own when none is given). Pin "In".
  static CCaptureSink* Create(const std::string& name, std::shared_ptr<CaptureRecorder> recorder = nullptr,
                              SinkMode mode = SinkMode::Immediate);

  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;

  CCaptureInputPin* InputPin() { return static_cast<CCaptureInputPin*>(CBaseRenderer::InputPin()); }
  const std::string& SinkName() const { return m_name; }
  const std::shared_ptr<CaptureRecorder>& Recorder() const { return m_recorder; }

  // --- Commands; each applies from the next call on. ---
  // Refuses connection with VFW_E_TYPE_NOT_ACCEPTED when `accept` says no.
  void SetAcceptType(std::function<bool(const AM_MEDIA_TYPE&)> accept);
  // Receive calls are counted from 0, over every call that reaches the sink
  // while it streams (not stopped, not flushing). From call k on, Receive
  // fails with hr and records nothing.
  void FailReceiveFrom(size_t k, HRESULT hr);
  // From call k on, Receive records the sample and returns S_FALSE.
  void ReturnFalseFrom(size_t k);
  // From call k on, Receive blocks before recording (and before a holding
  // sink schedules the sample) until Unblock (then it goes on), BeginFlush
  // (it returns S_FALSE, recording nothing) or Stop (VFW_E_WRONG_STATE).
  void BlockReceiveFrom(size_t k);
  // Says from now on that its Receive never blocks (ReceiveCanBlock S_FALSE),
  // so that an upstream may call it from any thread; it may then not be
  // told to block. Takes effect at the upstream's next start.
  void NeverBlock();
  // Waits until a Receive is blocked; false on time-out.
  bool WaitUntilBlocked(DWORD milliseconds);
  // Lets a blocked Receive go on and blocks no more.
  void Unblock();
  // GetAllocator hands out this allocator (referenced by the sink), or,
  // when hr fails, returns hr.
  void OfferAllocator(IMemAllocator* pAllocator);
  void FailGetAllocator(HRESULT hr);
  // GetAllocatorRequirements reports these, instead of E_NOTIMPL.
  void SetAllocatorRequirements(const ALLOCATOR_PROPERTIES& props);

  // --- Observations. ---
  size_t ReceiveCalls() const;
  bool IsBlocked() const;
  // A holding sink holds a sample while paused (WaitForHeldSample waits for one).
  bool HoldsSample() { return HasWaitingSample(); }
  // The allocator the upstream pin notified (not referenced), and its properties.
  IMemAllocator* AgreedAllocator() { return InputPin()->Allocator(); }
  HRESULT AgreedProperties(ALLOCATOR_PROPERTIES* pProps);
  // The connection's media type; false when not connected.
  bool ConnectionType(CMediaType* pmt);

 protected:
  HRESULT CheckMediaType(const CMediaType* pmt) override;
  HRESULT PrepareReceive(IMediaSample* pSample) override;
  HRESULT DoRenderSample(IMediaSample* pSample) override;
  void OnSampleAfterEndOfStream(IMediaSample* pSample) override;
  CRendererInputPin* CreateInputPin(HRESULT* phr) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;

 private:
  friend class CCaptureInputPin;
  CCaptureSink(const std::string& name, std::shared_ptr<CaptureRecorder> recorder, HRESULT* phr);
  ~CCaptureSink() override;

  void RecordSample(IMediaSample* pSample);
  void ReleaseBlocked(HRESULT reason);
  void Record(CaptureEvent::Kind kind);

  std::string m_name;
  std::shared_ptr<CaptureRecorder> m_recorder;

  // Receive commands and state.
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::function<bool(const AM_MEDIA_TYPE&)> m_accept;
  size_t m_receiveCalls = 0;
  size_t m_failFrom = SIZE_MAX;
  HRESULT m_failHr = S_OK;
  size_t m_falseFrom = SIZE_MAX;
  bool m_bFalseNow = false;  // the call being received answers S_FALSE
  size_t m_blockFrom = SIZE_MAX;
  bool m_bNeverBlocks = false;
  bool m_blocked = false;
  uint64_t m_releases = 0;   // bumped when blocked callers must give up
  bool m_bStopping = false;  // from Stop until the next Pause: nothing may block
  HRESULT m_releaseReason = S_OK;
  IMemAllocator* m_pOffered = nullptr;
  HRESULT m_getAllocatorHr = S_OK;
  bool m_hasRequirements = false;
  ALLOCATOR_PROPERTIES m_requirements{};
};

}  // namespace testsupport
