/*
 * Records what a DirectShow renderer is sent, so that tests can inspect it and wait for it, and
 * lets them steer how it answers. A sample first meets PrepareReceive, which may fail it or block
 * its caller; DoRenderSample then copies it into a CaptureEvent and hands that to the
 * CaptureRecorder, where stream notices go too. Commands set fields under the sink's mutex and the
 * streaming calls read them there, while the recorder guards its events with a mutex of its own.
 * Cleared records give their byte buffers to a process-wide pool, from which the next samples
 * draw.
 */
#include "capture_sink.h"

#include <algorithm>
#include <chrono>

namespace testsupport {

CapturedSample CaptureSample(IMediaSample* pSample, std::vector<BYTE> buffer) {
  CapturedSample s;
  s.length = pSample->GetActualDataLength();
  BYTE* p = nullptr;
  // Old contents go first, so that a sample with no readable bytes ends with an empty vector and
  // not with what a reused buffer held. The length is still the one the sample reported.
  buffer.clear();
  if (SUCCEEDED(pSample->GetPointer(&p)) && p && s.length > 0) buffer.assign(p, p + s.length);
  s.bytes = std::move(buffer);
  REFERENCE_TIME start = 0, stop = 0;
  HRESULT hrTime = pSample->GetTime(&start, &stop);
  if (SUCCEEDED(hrTime)) {
    s.hasStart = true;
    s.start = start;
    // VFW_S_NO_STOP_TIME is a success code: the start is valid, but the stop value must not be
    // used.
    s.hasStop = hrTime != VFW_S_NO_STOP_TIME;
    if (s.hasStop) s.stop = stop;
  }
  s.syncPoint = pSample->IsSyncPoint() == S_OK;
  s.preroll = pSample->IsPreroll() == S_OK;
  s.discontinuity = pSample->IsDiscontinuity() == S_OK;
  AM_MEDIA_TYPE* pmt = nullptr;
  // GetMediaType answers S_FALSE with no type when the format is unchanged, so SUCCEEDED would be
  // too weak a test here. A type that does come back belongs to the caller, hence DeleteMediaType.
  if (pSample->GetMediaType(&pmt) == S_OK && pmt) {
    s.typeChanged = true;
    DeleteMediaType(pmt);
  }
  return s;
}

// --- CaptureRecorder ------------------------------------------------------

void CaptureRecorder::Record(CaptureEvent event) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The number is given under the same lock as the append, so the order in m_events is the order
    // of the sequence numbers even when several sinks record at once. Clear does not reset m_next:
    // after three events and a Clear, the next event is number 3.
    event.sequence = m_next++;
    m_events.push_back(std::move(event));
  }
  m_changed.notify_all();
}

std::vector<CaptureEvent> CaptureRecorder::Events() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_events;
}

std::vector<CaptureEvent> CaptureRecorder::EventsOf(const std::string& sink) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<CaptureEvent> events;
  for (const CaptureEvent& e : m_events)
    if (e.sink == sink) events.push_back(e);
  return events;
}

std::vector<CapturedSample> CaptureRecorder::Samples(const std::string& sink) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<CapturedSample> samples;
  for (const CaptureEvent& e : m_events)
    if (e.sink == sink && e.kind == CaptureEvent::Kind::Sample) samples.push_back(e.sample);
  return samples;
}

// The mutex is not recursive, so the callback must not call back into this recorder; sinks that
// want to record wait until the visit ends.
void CaptureRecorder::Visit(const std::function<void(const CaptureEvent&)>& visit) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const CaptureEvent& e : m_events) visit(e);
}

size_t CaptureRecorder::Count(CaptureEvent::Kind kind, const std::string& sink) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  size_t n = 0;
  for (const CaptureEvent& e : m_events)
    if (e.kind == kind && (sink.empty() || e.sink == sink)) ++n;
  return n;
}

bool CaptureRecorder::WaitUntil(const std::function<bool(const std::vector<CaptureEvent>&)>& done,
                                DWORD milliseconds) const {
  // The predicate runs with m_mutex held, at the start and after each wake-up. It must judge by
  // the vector it is given: calling Events or Samples of the same recorder from it would deadlock.
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_changed.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return done(m_events); });
}

// Counts the notices still in the record, so those from before a Clear no longer count; a count of
// 0 is met at once.
bool CaptureRecorder::WaitForEndOfStream(const std::string& sink, DWORD milliseconds, size_t count) const {
  return WaitUntil(
      [&](const std::vector<CaptureEvent>& events) {
        size_t n = 0;
        for (const CaptureEvent& e : events)
          if (e.kind == CaptureEvent::Kind::EndOfStream && e.sink == sink) ++n;
        return n >= count;
      },
      milliseconds);
}

namespace {

// The storage of recorded samples' bytes that cleared records gave back, by
// size class: class c has room for 256 << c bytes at least.
class SparePool {
 public:
  void Give(std::vector<BYTE>& bytes) {
    // Class 0 promises 256 bytes, so a smaller buffer fits no class. This also keeps the step down
    // below from going under class 0.
    if (bytes.capacity() < 256) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_nBytes + bytes.capacity() > kMaxBytes) return;
    int c = Class(bytes.capacity());
    // Class rounds up, but a spare must be filed under a size it really has. A capacity of 1000
    // gives class 2 (1024 bytes), which is too much to promise, so it goes to class 1 (512 bytes).
    if ((size_t{256} << c) > bytes.capacity()) --c;
    m_nBytes += bytes.capacity();
    m_spare[c].push_back(std::move(bytes));
  }
  // Searches from the smallest class that fits n upwards, so a larger spare may serve a small
  // sample. For n = 600 the search starts at class 2; if nothing is found there or above, a new
  // buffer of 1024 bytes is reserved. The size of the returned vector may be that of its old
  // contents, so callers clear or assign it.
  std::vector<BYTE> Take(size_t n) {
    const int want = Class(n);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      for (int c = want; c < kClasses; ++c) {
        if (m_spare[c].empty()) continue;
        std::vector<BYTE> buffer = std::move(m_spare[c].back());
        m_spare[c].pop_back();
        // Moving a vector keeps its capacity, so this takes off just what Give added.
        m_nBytes -= buffer.capacity();
        return buffer;
      }
    }
    // Room for the whole class, so that it serves any sample of it later.
    std::vector<BYTE> buffer;
    buffer.reserve(std::max(n, size_t{256} << want));
    return buffer;
  }

 private:
  static constexpr size_t kMaxBytes = 64u << 20;  // kept, at most
  static constexpr int kClasses = 24;
  // The smallest class whose size is at least n, capped at the last one: 256 gives 0, 257 gives 1.
  static int Class(size_t n) {
    int c = 0;
    while (c + 1 < kClasses && (size_t{256} << c) < n) ++c;
    return c;
  }
  std::mutex m_mutex;
  std::vector<std::vector<BYTE>> m_spare[kClasses];
  size_t m_nBytes = 0;
};

SparePool& Spares() {
  static SparePool* pool = new SparePool;  // outlives the records of static objects
  return *pool;
}

}  // namespace

// A recorder that dies passes its buffers on as well, so a test with a fresh recorder still
// profits from earlier ones.
CaptureRecorder::~CaptureRecorder() { Clear(); }

void CaptureRecorder::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Takes the pool's lock inside the recorder's. The pool never calls a recorder, so the two
  // cannot be taken in the opposite order. Buffers the pool declines are freed by the clear below.
  for (CaptureEvent& e : m_events) Spares().Give(e.sample.bytes);
  m_events.clear();
}

std::vector<BYTE> CaptureRecorder::TakeBuffer(size_t n) { return Spares().Take(n); }

// --- CCaptureInputPin -----------------------------------------------------

CCaptureInputPin::CCaptureInputPin(CCaptureSink* pSink, HRESULT* phr)
    : CRendererInputPin(pSink, phr, L"In"), m_pSink(pSink) {}

STDMETHODIMP CCaptureInputPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  CBasePin::NewSegment(tStart, tStop, dRate);
  CaptureEvent event;
  event.kind = CaptureEvent::Kind::NewSegment;
  event.sink = m_pSink->m_name;
  event.segmentStart = tStart;
  event.segmentStop = tStop;
  event.segmentRate = dRate;
  m_pSink->m_recorder->Record(std::move(event));
  return S_OK;
}

STDMETHODIMP CCaptureInputPin::GetAllocator(IMemAllocator** ppAllocator) {
  if (!ppAllocator) return E_POINTER;
  IMemAllocator* pOffered = nullptr;
  HRESULT hr;
  {
    std::lock_guard<std::mutex> lock(m_pSink->m_mutex);
    pOffered = m_pSink->m_pOffered;
    hr = m_pSink->m_getAllocatorHr;
  }
  // A failure set by FailGetAllocator wins over an offered allocator; with neither, the base class
  // supplies its own.
  if (FAILED(hr)) {
    *ppAllocator = nullptr;
    return hr;
  }
  if (pOffered) {
    pOffered->AddRef();
    *ppAllocator = pOffered;
    return S_OK;
  }
  return CBaseInputPin::GetAllocator(ppAllocator);
}

STDMETHODIMP CCaptureInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) {
  if (!pProps) return E_POINTER;
  std::lock_guard<std::mutex> lock(m_pSink->m_mutex);
  if (!m_pSink->m_hasRequirements) return E_NOTIMPL;
  *pProps = m_pSink->m_requirements;
  return S_OK;
}

STDMETHODIMP CCaptureInputPin::ReceiveCanBlock() {
  std::lock_guard<std::mutex> lock(m_pSink->m_mutex);
  return m_pSink->m_bNeverBlocks ? S_FALSE : S_OK;
}

// --- CCaptureSink ---------------------------------------------------------

// {5c2f6d0e-7a7b-4f51-9a0e-2b8d3c41e6a1}: a test filter, never registered.
static constexpr GUID CLSID_CaptureSink = {
    0x5c2f6d0e, 0x7a7b, 0x4f51, {0x9a, 0x0e, 0x2b, 0x8d, 0x3c, 0x41, 0xe6, 0xa1}};

CCaptureSink* CCaptureSink::Create(const std::string& name, std::shared_ptr<CaptureRecorder> recorder,
                                   SinkMode mode) {
  if (!recorder) recorder = std::make_shared<CaptureRecorder>();
  HRESULT hr = S_OK;
  auto* sink = new CCaptureSink(name, std::move(recorder), &hr);
  sink->SetHolding(mode == SinkMode::Holding);
  // The reference handed to the caller, who gives it back with Release.
  sink->AddRef();
  return sink;
}

CCaptureSink::CCaptureSink(const std::string& name, std::shared_ptr<CaptureRecorder> recorder, HRESULT* phr)
    : CBaseRenderer(NAME("Capture sink"), nullptr, CLSID_CaptureSink, phr),
      m_name(name),
      m_recorder(std::move(recorder)) {}

CCaptureSink::~CCaptureSink() {
  if (m_pOffered) m_pOffered->Release();
}

CRendererInputPin* CCaptureSink::CreateInputPin(HRESULT* phr) {
  return new (std::nothrow) CCaptureInputPin(this, phr);
}

HRESULT CCaptureSink::CheckMediaType(const CMediaType* pmt) {
  std::function<bool(const AM_MEDIA_TYPE&)> accept;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The predicate is copied out and run without the lock, so it may itself call the sink's
    // commands. With none set, each type is accepted.
    accept = m_accept;
  }
  return !accept || accept(*pmt) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

STDMETHODIMP CCaptureSink::Stop() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Set before the release: a Receive that takes the lock after ReleaseBlocked sees the flag and
    // gives up, where it would otherwise wait for a release that has already passed. The lock is
    // dropped in between because ReleaseBlocked takes it again.
    m_bStopping = true;
  }
  ReleaseBlocked(VFW_E_WRONG_STATE);
  return CBaseRenderer::Stop();
}

STDMETHODIMP CCaptureSink::Pause() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bStopping = false;
  }
  return CBaseRenderer::Pause();
}

// The test commands, before the renderer schedules the sample.
HRESULT CCaptureSink::PrepareReceive(IMediaSample*) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // Counted before any command is applied, so failed and blocked calls use up a number too.
  // Failing is tested before blocking: with BlockReceiveFrom(2) and FailReceiveFrom(3), calls 0
  // and 1 pass, call 2 waits and call 3 fails without waiting.
  const size_t call = m_receiveCalls++;
  m_bFalseNow = call >= m_falseFrom;
  if (call >= m_failFrom) return m_failHr;
  if (call >= m_blockFrom) {
    // A release may have come between the pin's own checks and this lock:
    // a flush or a stop already under way gives up at once, as it would
    // have released a caller that was already waiting.
    if (InputPin()->IsFlushing()) return S_FALSE;
    if (m_bStopping) return VFW_E_WRONG_STATE;
    // The wait ends when this count moves on or when Unblock sets m_blockFrom to SIZE_MAX.
    // Comparing counts tells the two apart afterwards: a changed count returns the release's
    // reason and the sample is not recorded, an unchanged one lets it go on. If both happened, the
    // release wins.
    const uint64_t releases = m_releases;
    m_blocked = true;
    m_cv.notify_all();
    m_cv.wait(lock, [&] { return m_blockFrom == SIZE_MAX || m_releases != releases; });
    m_blocked = false;
    m_cv.notify_all();
    if (m_releases != releases) return m_releaseReason;
  }
  return S_OK;
}

HRESULT CCaptureSink::DoRenderSample(IMediaSample* pSample) {
  bool answerFalse;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Chosen by PrepareReceive for this same call. The sample is recorded either way; only the
    // answer differs.
    answerFalse = m_bFalseNow;
  }
  RecordSample(pSample);
  return answerFalse ? S_FALSE : S_OK;
}

// A renderer refuses samples after end of stream; it is recorded all the
// same, so that a test sees where it came.
void CCaptureSink::OnSampleAfterEndOfStream(IMediaSample* pSample) { RecordSample(pSample); }

void CCaptureSink::RecordSample(IMediaSample* pSample) {
  CaptureEvent event;
  event.kind = CaptureEvent::Kind::Sample;
  event.sink = m_name;
  // A negative length is taken as 0, since the cast to size_t would turn it into a huge request.
  event.sample = CaptureSample(pSample, CaptureRecorder::TakeBuffer(static_cast<size_t>(
                                            std::max<long>(pSample->GetActualDataLength(), 0))));
  m_recorder->Record(std::move(event));
}

HRESULT CCaptureSink::EndOfStream() {
  // Recorded before the base class acts, so the event is already in the record when the base
  // handles the end of the stream.
  Record(CaptureEvent::Kind::EndOfStream);
  return CBaseRenderer::EndOfStream();
}

HRESULT CCaptureSink::BeginFlush() {
  ReleaseBlocked(S_FALSE);
  CBaseRenderer::BeginFlush();
  // Recorded last: a test that finds this event knows that the base's BeginFlush has returned.
  Record(CaptureEvent::Kind::BeginFlush);
  return S_OK;
}

HRESULT CCaptureSink::EndFlush() {
  CBaseRenderer::EndFlush();
  Record(CaptureEvent::Kind::EndFlush);
  return S_OK;
}

void CCaptureSink::ReleaseBlocked(HRESULT reason) {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_releases;
  m_releaseReason = reason;
  m_cv.notify_all();
}

void CCaptureSink::Record(CaptureEvent::Kind kind) {
  CaptureEvent event;
  event.kind = kind;
  event.sink = m_name;
  m_recorder->Record(std::move(event));
}

void CCaptureSink::SetAcceptType(std::function<bool(const AM_MEDIA_TYPE&)> accept) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_accept = std::move(accept);
}

void CCaptureSink::FailReceiveFrom(size_t k, HRESULT hr) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_failFrom = k;
  m_failHr = hr;
}

void CCaptureSink::ReturnFalseFrom(size_t k) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_falseFrom = k;
}

void CCaptureSink::BlockReceiveFrom(size_t k) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_blockFrom = k;
}

void CCaptureSink::NeverBlock() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bNeverBlocks = true;
}

bool CCaptureSink::WaitUntilBlocked(DWORD milliseconds) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_cv.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return m_blocked; });
}

void CCaptureSink::Unblock() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // SIZE_MAX is the "never" value of the call thresholds. m_releases stays as it is, so the
  // waiting call continues and its sample is recorded.
  m_blockFrom = SIZE_MAX;
  m_cv.notify_all();
}

void CCaptureSink::OfferAllocator(IMemAllocator* pAllocator) {
  // The new reference is taken before the old one is dropped, so offering the same allocator again
  // cannot destroy it. Null withdraws the offer, and either way an earlier FailGetAllocator is
  // cancelled.
  if (pAllocator) pAllocator->AddRef();
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_pOffered) m_pOffered->Release();
  m_pOffered = pAllocator;
  m_getAllocatorHr = S_OK;
}

void CCaptureSink::FailGetAllocator(HRESULT hr) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_getAllocatorHr = hr;
}

void CCaptureSink::SetAllocatorRequirements(const ALLOCATOR_PROPERTIES& props) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_hasRequirements = true;
  m_requirements = props;
}

size_t CCaptureSink::ReceiveCalls() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_receiveCalls;
}

bool CCaptureSink::IsBlocked() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_blocked;
}

HRESULT CCaptureSink::AgreedProperties(ALLOCATOR_PROPERTIES* pProps) {
  IMemAllocator* pAlloc = InputPin()->Allocator();
  if (!pAlloc) return VFW_E_NO_ALLOCATOR;
  return pAlloc->GetProperties(pProps);
}

bool CCaptureSink::ConnectionType(CMediaType* pmt) {
  AM_MEDIA_TYPE mt;
  if (InputPin()->ConnectionMediaType(&mt) != S_OK) return false;
  *pmt = mt;
  // Frees the format block that ConnectionMediaType put into mt, so *pmt must have its own copy by
  // now.
  FreeMediaType(mt);
  return true;
}

}  // namespace testsupport
