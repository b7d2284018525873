#include "sample_sink.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kFileBuffer = 1 << 20;
// Samples at least this long are written from their own buffers, gathered.
constexpr size_t kGatherWrite = 8 << 10;

const char* const kBinNames[2] = {"video.bin", "audio.bin"};
const char* const kPinNames[2] = {"video", "audio"};
constexpr const char* kIndexName = "index.jsonl";
constexpr const char* kPartSuffix = ".part";

int32_t Load32(const BYTE* p) {
  return int32_t(uint32_t(p[0]) | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24);
}

char* Append(char* p, const char* s) {
  size_t n = std::strlen(s);
  std::memcpy(p, s, n);
  return p + n;
}
char* Append(char* p, int64_t v) { return std::to_chars(p, p + 24, v).ptr; }

}  // namespace

// ---------------------------------------------------------------------------

CBufferedFile::~CBufferedFile() {
  for (int i = 0; i < m_nHeld; ++i) m_held[i]->Release();
  if (m_fd >= 0) ::close(m_fd);
  std::free(m_buf);
}

bool CBufferedFile::Open(const std::string& path) {
  m_buf = static_cast<char*>(std::malloc(kFileBuffer));
  if (!m_buf) return false;
  m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  return m_fd >= 0;
}

bool CBufferedFile::Flush() {
  iovec iov[kHold + 2];
  int n = 0;
  if (m_used > 0) iov[n++] = {m_buf, m_used};
  for (int i = 0; i < m_nHeld; ++i) iov[n++] = {const_cast<void*>(m_heldData[i]), m_heldLen[i]};
  iovec* v = iov;
  while (n > 0 && m_ok) {
    ssize_t w = ::writev(m_fd, v, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      m_ok = false;
      break;
    }
    for (size_t left = size_t(w); left > 0 && n > 0;) {
      const size_t step = left < v->iov_len ? left : v->iov_len;
      v->iov_base = static_cast<char*>(v->iov_base) + step;
      v->iov_len -= step;
      left -= step;
      if (v->iov_len == 0) {
        ++v;
        --n;
      }
    }
  }
  m_used = 0;
  for (int i = 0; i < m_nHeld; ++i) m_held[i]->Release();
  m_nHeld = 0;
  return m_ok;
}

bool CBufferedFile::Write(const void* data, size_t n) {
  if (m_fd < 0 || !m_ok) return false;
  // What is held goes first.
  if ((m_nHeld > 0 || m_used + n > kFileBuffer) && !Flush()) return false;
  m_offset += n;
  if (n >= kFileBuffer) {  // too big to buffer: straight from the caller
    for (const char* p = static_cast<const char*>(data); n > 0;) {
      ssize_t w = ::write(m_fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return m_ok = false;
      p += w;
      n -= size_t(w);
    }
    return true;
  }
  std::memcpy(m_buf + m_used, data, n);
  m_used += n;
  return true;
}

bool CBufferedFile::WriteSample(IMediaSample* pSample, const void* p, size_t n) {
  if (n < kGatherWrite || !pSample) return Write(p, n);
  if (m_fd < 0 || !m_ok) return false;
  pSample->AddRef();
  m_held[m_nHeld] = pSample;
  m_heldData[m_nHeld] = p;
  m_heldLen[m_nHeld] = n;
  ++m_nHeld;
  m_offset += n;
  return m_nHeld > kHold ? Flush() : true;
}

bool CBufferedFile::Close() {
  if (m_fd < 0) return false;
  bool ok = Flush();
  if (::close(m_fd) != 0) ok = false;
  m_fd = -1;
  return ok && m_ok;
}

// ---------------------------------------------------------------------------

bool CSampleOutput::Open(const std::string& dir, std::string* error) {
  m_bWrite = !dir.empty();
  m_dir = dir;
  if (!m_bWrite) return true;
  for (int i = 0; i < 3; ++i) {
    const std::string path = dir + "/" + (i < 2 ? kBinNames[i] : kIndexName) + kPartSuffix;
    CBufferedFile& f = i < 2 ? m_bin[i] : m_index;
    if (!f.Open(path)) {
      *error = "cannot write " + path + ": " + std::strerror(errno);
      Discard();
      return false;
    }
  }
  return true;
}

bool CSampleOutput::Check(SinkPin pin, const BYTE* p, long n) const {
  if (!p) return false;
  if (pin == kSinkAudio) {
    if (n < 16) return false;
    const int32_t kind = Load32(p);
    return kind == 0x1001 || kind == 0x1002;
  }
  if (n < 32) return false;
  const int32_t blocks = Load32(p);
  const int32_t seq = Load32(p + 4);
  if (blocks < 1 || seq < 1 || seq > blocks || Load32(p + 28) != 1) return false;
  long at = 32;
  for (int32_t i = 0; i < blocks; ++i) {
    if (n - at < 20) return false;
    const int32_t kind = p[at] | p[at + 1] << 8;
    const uint32_t len = uint32_t(Load32(p + at + 16));
    if (kind < 0x1003 || kind > 0x1005 || len > uint32_t(n - at - 20)) return false;
    at += 20 + long(len);
  }
  return at == n;
}

void CSampleOutput::OnSample(SinkPin pin, IMediaSample* pSample) {
  BYTE* p = nullptr;
  if (FAILED(pSample->GetPointer(&p))) p = nullptr;
  const long n = pSample->GetActualDataLength();
  REFERENCE_TIME start = 0, stop = 0;
  const HRESULT hrTime = pSample->GetTime(&start, &stop);
  const bool bTime = SUCCEEDED(hrTime);
  if (hrTime == VFW_S_NO_STOP_TIME) stop = start;

  std::lock_guard<std::mutex> lock(m_lock);
  PinCounts& c = m_counts[pin];
  if (!Check(pin, p, n)) ++m_malformed;
  if (bTime) {
    if (start < c.last_start || stop < start) ++m_outOfOrder;
    c.last_start = start;
    if (stop > c.last_stop) c.last_stop = stop;
  }
  const uint64_t offset = m_bin[pin].Offset();
  const uint64_t number = c.samples++;
  c.bytes += uint64_t(n > 0 ? n : 0);
  if (!m_bWrite) return;

  if (p && n > 0 && !m_bin[pin].WriteSample(pSample, p, size_t(n))) m_bWriteFailed = true;
  char line[256];
  char* q = line;
  q = Append(q, "{\"pin\":\"");
  q = Append(q, kPinNames[pin]);
  q = Append(q, "\",\"n\":");
  q = Append(q, int64_t(number));
  q = Append(q, ",\"start\":");
  q = bTime ? Append(q, start) : Append(q, "null");
  q = Append(q, ",\"stop\":");
  q = bTime ? Append(q, stop) : Append(q, "null");
  q = Append(q, ",\"length\":");
  q = Append(q, int64_t(n > 0 ? n : 0));
  q = Append(q, ",\"offset\":");
  q = Append(q, int64_t(offset));
  q = Append(q, pSample->IsSyncPoint() == S_OK ? ",\"sync\":true" : ",\"sync\":false");
  q = Append(q, pSample->IsDiscontinuity() == S_OK ? ",\"discontinuity\":true" : ",\"discontinuity\":false");
  q = Append(q, pSample->IsPreroll() == S_OK ? ",\"preroll\":true}\n" : ",\"preroll\":false}\n");
  if (!m_index.Write(line, size_t(q - line))) m_bWriteFailed = true;
}

void CSampleOutput::ReleaseHeld() {
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_bWrite) return;
  for (CBufferedFile& f : m_bin) {
    if (!f.Flush()) m_bWriteFailed = true;
  }
}

void CSampleOutput::OnFlush(SinkPin pin) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_counts[pin].last_start = INT64_MIN;
}

bool CSampleOutput::Commit(std::string* error) {
  if (!m_bWrite) return true;
  bool ok = !m_bWriteFailed;
  for (CBufferedFile* f : {&m_bin[0], &m_bin[1], &m_index}) ok = f->Close() && ok;
  if (!ok) {
    *error = "cannot write the outputs in " + m_dir + ": " + std::strerror(errno ? errno : EIO);
    Discard();
    return false;
  }
  for (int i = 0; i < 3; ++i) {
    const std::string name = m_dir + "/" + (i < 2 ? kBinNames[i] : kIndexName);
    if (std::rename((name + kPartSuffix).c_str(), name.c_str()) != 0) {
      *error = "cannot rename " + name + kPartSuffix + ": " + std::strerror(errno);
      Discard();
      return false;
    }
  }
  return true;
}

void CSampleOutput::Discard() {
  if (!m_bWrite) return;
  ReleaseHeld();
  for (int i = 0; i < 3; ++i) {
    const std::string name = m_dir + "/" + (i < 2 ? kBinNames[i] : kIndexName) + kPartSuffix;
    std::remove(name.c_str());
  }
}

// ---------------------------------------------------------------------------

CSinkInputPin::CSinkInputPin(CSinkFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName)
    : CBaseInputPin(NAME("Sink input"), pFilter, pLock, phr, pName), m_pSink(pFilter) {}

HRESULT CSinkInputPin::CheckMediaType(const CMediaType* pmt) { return pmt ? S_OK : E_POINTER; }

STDMETHODIMP CSinkInputPin::Receive(IMediaSample* pSample) {
  if (!pSample) return E_POINTER;
  HRESULT hr = CBaseInputPin::Receive(pSample);
  if (hr != S_OK) return hr;
  m_pSink->m_pPosition->RegisterMediaTime(pSample);
  m_pSink->m_pOutput->OnSample(m_pSink->m_nPin, pSample);
  return S_OK;
}

STDMETHODIMP CSinkInputPin::EndOfStream() {
  m_pSink->m_pOutput->ReleaseHeld();
  m_pSink->m_bEndOfStream = true;
  m_pSink->m_pPosition->EOS();
  return m_pSink->NotifyEvent(EC_COMPLETE, S_OK, 0);
}

STDMETHODIMP CSinkInputPin::BeginFlush() {
  HRESULT hr = CBaseInputPin::BeginFlush();
  m_pSink->m_pOutput->ReleaseHeld();
  return hr;
}

HRESULT CSinkInputPin::Inactive() {
  m_pSink->m_pOutput->ReleaseHeld();
  return CBaseInputPin::Inactive();
}

STDMETHODIMP CSinkInputPin::EndFlush() {
  m_pSink->m_pOutput->OnFlush(m_pSink->m_nPin);
  m_pSink->m_pPosition->ResetMediaTime();
  return CBaseInputPin::EndFlush();
}

// ---------------------------------------------------------------------------

HRESULT CSinkFilter::Create(SinkPin pin, CSampleOutput* pOutput, CSinkFilter** ppSink) {
  *ppSink = nullptr;
  HRESULT hr = S_OK;
  CSinkFilter* p = new (std::nothrow) CSinkFilter(pin, pOutput, &hr);
  if (!p) return E_OUTOFMEMORY;
  p->NonDelegatingAddRef();
  if (FAILED(hr) || !p->m_pPin || !p->m_pPosition) {
    p->NonDelegatingRelease();
    return FAILED(hr) ? hr : E_OUTOFMEMORY;
  }
  *ppSink = p;
  return S_OK;
}

CSinkFilter::CSinkFilter(SinkPin pin, CSampleOutput* pOutput, HRESULT* phr)
    : CBaseFilter(NAME("Sample sink"), nullptr, &m_csFilter, GUID_NULL, phr),
      m_nPin(pin),
      m_pOutput(pOutput) {
  m_pPin =
      new (std::nothrow) CSinkInputPin(this, &m_csFilter, phr, pin == kSinkVideo ? L"Video In" : L"Audio In");
  if (!m_pPin) return;
  m_pPosition = new (std::nothrow) CRendererPosPassThru(NAME("Sink position"), GetOwner(), phr, m_pPin);
  if (m_pPosition) m_pPosition->NonDelegatingAddRef();
}

CSinkFilter::~CSinkFilter() {
  if (m_pPosition) m_pPosition->NonDelegatingRelease();
  delete m_pPin;
}

STDMETHODIMP CSinkFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IAMFilterMiscFlags) return GetInterface(static_cast<IAMFilterMiscFlags*>(this), ppv);
  if (riid == IID_IMediaSeeking && m_pPosition) return m_pPosition->NonDelegatingQueryInterface(riid, ppv);
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}
