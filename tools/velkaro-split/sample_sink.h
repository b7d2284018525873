// The tool's renderer: one sink filter per output pin of the splitter. Each
// sample goes straight to its pin's .bin file and one line of index.jsonl,
// through buffered writes, with no allocation per sample; or, for --null, is
// only counted and checked. Outputs are written under temporary names and
// renamed when the run has completed.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/dshow.h"

enum SinkPin { kSinkVideo = 0, kSinkAudio = 1 };

// An output file written through a buffer. Samples big enough to be worth it
// are not copied: the file holds a reference on a few of them and writes them
// from their own buffers in one gathered write, together with the buffered
// bytes before them.
class CBufferedFile {
 public:
  ~CBufferedFile();
  bool Open(const std::string& path);
  bool Write(const void* p, size_t n);
  // The bytes stay valid while the sample is held; at most kHold samples are
  // held between calls, fewer than the buffers of any upstream allocator.
  bool WriteSample(IMediaSample* pSample, const void* p, size_t n);
  // Writes the buffered and held bytes and releases the held samples.
  bool Flush();
  bool Close();  // flushes; false if any write failed
  uint64_t Offset() const { return m_offset; }

  static constexpr int kHold = 2;

 private:
  int m_fd = -1;
  char* m_buf = nullptr;
  size_t m_used = 0;
  uint64_t m_offset = 0;
  bool m_ok = true;
  IMediaSample* m_held[kHold + 1] = {};
  const void* m_heldData[kHold + 1] = {};
  size_t m_heldLen[kHold + 1] = {};
  int m_nHeld = 0;
};

struct PinCounts {
  uint64_t samples = 0;
  uint64_t bytes = 0;
  REFERENCE_TIME last_stop = 0;
  REFERENCE_TIME last_start = INT64_MIN;  // for the order check; reset by a flush
};

// Where the sinks' samples go. Samples of both pins arrive on the splitter's
// one worker thread; the lock only guards against a flush on another thread.
class CSampleOutput {
 public:
  // dir empty: count and check only.
  bool Open(const std::string& dir, std::string* error);
  void OnSample(SinkPin pin, IMediaSample* pSample);
  void OnFlush(SinkPin pin);
  // Writes out and releases the samples the files hold: before a flush
  // completes, at the end of the stream and when the pin stops.
  void ReleaseHeld();
  // Completes the files and moves them to their names.
  bool Commit(std::string* error);
  // Removes whatever was written.
  void Discard();

  const PinCounts& Counts(SinkPin pin) const { return m_counts[pin]; }
  uint64_t Malformed() const { return m_malformed; }
  uint64_t OutOfOrder() const { return m_outOfOrder; }

 private:
  bool Check(SinkPin pin, const BYTE* p, long n) const;

  std::mutex m_lock;
  bool m_bWrite = false;
  std::string m_dir;
  CBufferedFile m_bin[2];
  CBufferedFile m_index;
  PinCounts m_counts[2];
  uint64_t m_malformed = 0;
  uint64_t m_outOfOrder = 0;
  bool m_bWriteFailed = false;
};

class CSinkFilter;

class CSinkInputPin : public CBaseInputPin {
 public:
  CSinkInputPin(CSinkFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName);
  HRESULT CheckMediaType(const CMediaType* pmt) override;
  STDMETHODIMP Receive(IMediaSample* pSample) override;
  // Receive only writes or counts, and never waits for the graph's state or
  // clock: the splitter may call it from its worker, with no thread hand-off
  // per sample.
  STDMETHODIMP ReceiveCanBlock() override { return S_FALSE; }
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;
  HRESULT Inactive() override;

 private:
  CSinkFilter* m_pSink;
};

class CSinkFilter : public CBaseFilter, public IAMFilterMiscFlags {
 public:
  // Created with one reference, held by the caller.
  static HRESULT Create(SinkPin pin, CSampleOutput* pOutput, CSinkFilter** ppSink);
  ~CSinkFilter() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }

  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? m_pPin : nullptr; }
  IPin* InputPin() { return m_pPin; }
  bool EndOfStreamSeen() const { return m_bEndOfStream; }

 private:
  friend class CSinkInputPin;
  CSinkFilter(SinkPin pin, CSampleOutput* pOutput, HRESULT* phr);

  CCritSec m_csFilter;
  SinkPin m_nPin;
  CSampleOutput* m_pOutput;
  CSinkInputPin* m_pPin = nullptr;
  CRendererPosPassThru* m_pPosition = nullptr;
  bool m_bEndOfStream = false;
};
