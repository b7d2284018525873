// demux: the whole graph (recording source, splitter, one sink per output
// pin) run to completion, the delivered samples written out or counted.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "filter/splitter.h"
#include "platform/win32/debug_output.h"
#include "source/recording_source.h"
#include "sample_sink.h"
#include "session.h"
#include "stream_walk.h"
#include "tool.h"

namespace {

std::string Bytes(double n) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (n >= 1024 && u < 4) {
    n /= 1024;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof(buf), u ? "%.1f %s" : "%.0f %s", n, units[u]);
  return buf;
}

class Progress {
 public:
  explicit Progress(uint64_t total) : total_(total), on_(isatty(STDERR_FILENO)) {}
  void Show(uint64_t done) {
    if (!on_) return;
    const double f = total_ ? std::min(1.0, double(done) / double(total_)) : 1.0;
    const int width = 40, fill = int(f * width);
    char bar[width + 1];
    for (int i = 0; i < width; ++i) bar[i] = i < fill ? '#' : '.';
    bar[width] = 0;
    std::fprintf(stderr, "\r[%s] %3d%% %s / %s ", bar, int(f * 100), Bytes(double(done)).c_str(),
                 Bytes(double(total_)).c_str());
    shown_ = true;
  }
  void Clear() {
    if (shown_) std::fprintf(stderr, "\r%*s\r", 80, "");
  }

 private:
  uint64_t total_;
  bool on_;
  bool shown_ = false;
};

bool WritableDirectory(const std::string& dir, std::string* why) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    // A missing directory is made, as long as its parent exists.
    if (::mkdir(dir.c_str(), 0777) != 0) {
      *why = std::string("cannot create the directory: ") + std::strerror(errno);
      return false;
    }
    return true;
  }
  if (!S_ISDIR(st.st_mode)) {
    *why = "not a directory";
    return false;
  }
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    *why = "not writable";
    return false;
  }
  return true;
}

}  // namespace

int RunDemux(const DemuxOptions& o) {
  if (!o.null_output) {
    std::string why;
    if (!WritableDirectory(o.out_dir, &why)) return Fail(kExitOutput, o.out_dir + ": " + why);
  }
  if (o.rate && !(*o.rate > 0 && std::isfinite(*o.rate))) return Fail(kExitUsage, "--rate must be above 0");
  if (o.seek_seconds && !(*o.seek_seconds >= 0 && std::isfinite(*o.seek_seconds))) {
    return Fail(kExitUsage, "--seek must be 0 or more seconds");
  }
  if (o.debug_output) {
    host::SetDebugOutputSink([](const char* text) {
      const size_t n = std::strlen(text);
      std::fwrite(text, 1, n, stderr);
      if (n == 0 || text[n - 1] != '\n') std::fputc('\n', stderr);
    });
  }

  CSampleOutput output;
  std::string error;
  int rc = kExitOk;
  {
    Session s;
    if ((rc = s.Open(o.file, o.fps)) != kExitOk) return rc;
    if (!output.Open(o.null_output ? "" : o.out_dir, &error)) return Fail(kExitOutput, error);

    CSinkFilter* sinks[2] = {nullptr, nullptr};
    auto release = [&] {
      for (CSinkFilter*& p : sinks) {
        if (p) p->Release();
        p = nullptr;
      }
    };
    for (int pin = 0; pin < 2; ++pin) {
      IPin* out = s.OutputPin(pin == kSinkAudio);
      if (!out) continue;
      const char* name = pin ? "Audio Out" : "Video Out";
      if (FAILED(CSinkFilter::Create(SinkPin(pin), &output, &sinks[pin])) ||
          FAILED(s.Graph()->AddFilter(sinks[pin], pin ? L"Audio Sink" : L"Video Sink"))) {
        release();
        output.Discard();
        return Fail(kExitFailed, std::string("cannot add a sink for ") + name);
      }
      if (FAILED(s.Graph()->ConnectDirect(out, sinks[pin]->InputPin(), nullptr))) {
        // The pin refuses its own type when it names no subtype (an audio
        // codec outside the decoders' list): it stays unconnected and the
        // splitter delivers nothing on it, as in a player's graph.
        std::fprintf(stderr,
                     "velkaro-split: %s offers no type it accepts (%s); its samples are not delivered\n",
                     name, pin ? "audio codec without a subtype" : "codec tag without a subtype");
        s.Graph()->RemoveFilter(sinks[pin]);
        sinks[pin]->Release();
        sinks[pin] = nullptr;
      }
    }

    IMediaControl* pControl = nullptr;
    IMediaEvent* pEvent = nullptr;
    IMediaSeeking* pSeeking = nullptr;
    s.Graph()->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&pControl));
    s.Graph()->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&pEvent));
    s.Graph()->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&pSeeking));
    HRESULT hr = pControl && pEvent && pSeeking ? S_OK : E_NOINTERFACE;
    if (SUCCEEDED(hr) && o.rate) hr = pSeeking->SetRate(*o.rate);
    if (SUCCEEDED(hr) && o.seek_seconds) {
      LONGLONG pos = LONGLONG(*o.seek_seconds * 1e7);
      hr = pSeeking->SetPositions(&pos, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
    }
    if (FAILED(hr)) {
      char buf[16];
      std::snprintf(buf, sizeof(buf), "0x%08x", unsigned(hr));
      error = std::string(o.rate ? "the rate or position was refused (" : "seeking failed (") + buf + ")";
      rc = kExitFailed;
    }

    const auto t0 = std::chrono::steady_clock::now();
    Progress progress(s.FileSize() - 40);
    long code = 0;
    if (rc == kExitOk) {
      hr = pControl->Run();
      if (FAILED(hr)) {
        error = "the graph did not run";
        rc = kExitFailed;
      }
      while (rc == kExitOk) {
        hr = pEvent->WaitForCompletion(100, &code);
        progress.Show(s.BytesRead());
        if (hr != E_ABORT) break;
      }
      pControl->Stop();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    progress.Clear();
    const uint64_t bytes = s.BytesRead();
    if (pControl) pControl->Release();
    if (pEvent) pEvent->Release();
    if (pSeeking) pSeeking->Release();
    release();

    if (rc == kExitOk && (FAILED(hr) || code != EC_COMPLETE)) {
      char buf[48];
      std::snprintf(buf, sizeof(buf), "(event 0x%lx, 0x%08x)", code, unsigned(hr));
      error = std::string("the graph stopped before the end of the stream ") + buf;
      rc = kExitFailed;
    }
    if (rc != kExitOk) {
      output.Discard();
      return Fail(rc, error);
    }
    // The damaged ranges: the source found them from the headers as it read
    // the stream for the run, so the file is read once. A run that did not
    // read it from start to end in order (a seek), or damage that needs a
    // search from inside a group already read, takes a walk of the file.
    std::vector<RecordingDamage> ranges;
    size_t damaged = 0;
    LONGLONG nDamaged = 0;
    if (s.Source()->OutputPin()->StreamDamage(&ranges, &nDamaged)) {
      damaged = size_t(nDamaged);
    } else {
      StreamWalk walk;
      std::string walk_error;
      if (!WalkRecordingFile(o.file, &walk, &walk_error)) {
        output.Discard();
        return Fail(kExitNoFile, walk_error);
      }
      damaged = size_t(walk.damaged_count);
    }
    if (!output.Commit(&error)) return Fail(kExitOutput, error);

    const PinCounts& v = output.Counts(kSinkVideo);
    const PinCounts& a = output.Counts(kSinkAudio);
    const REFERENCE_TIME end = std::max(v.last_stop, a.last_stop);
    std::printf(
        "velkaro-split: video %llu samples (%s), audio %llu samples (%s), duration %.3f s, %llu bytes "
        "read, %zu damaged range%s, %.3f s, %.1f MB/s",
        static_cast<unsigned long long>(v.samples), Bytes(double(v.bytes)).c_str(),
        static_cast<unsigned long long>(a.samples), Bytes(double(a.bytes)).c_str(), double(end) / 1e7,
        static_cast<unsigned long long>(bytes), damaged, damaged == 1 ? "" : "s", seconds,
        seconds > 0 ? double(bytes) / seconds / 1e6 : 0.0);
    if (output.Malformed() || output.OutOfOrder()) {
      std::printf(", %llu malformed, %llu out of order", static_cast<unsigned long long>(output.Malformed()),
                  static_cast<unsigned long long>(output.OutOfOrder()));
    }
    std::printf("\n");
  }
  if (o.debug_output) host::SetDebugOutputSink({});
  return kExitOk;
}
