// What the Windows tests share: where scripts/wine-test put the recordings
// and the Linux host graph's reference output, and small COM helpers.
#pragma once

#include <string>

#include "platform/dshow.h"

namespace wintest {

// VELKARO_WIN_DATA: the directory with <kind>.rec (kind: video, audio,
// multimedia, damaged) and ref/<case>/{index.jsonl,video.bin,audio.bin}.
std::string DataDir();
// VELKARO_MODULE_DIR: the directory with the two .ax modules.
std::string ModuleDir();
// The seek position (seconds) and rate the references were made with.
double SeekSeconds();
double Rate();
// The seek position (seconds) of the short recordings played in real time
// (play-<kind>.rec, references ref/play-<kind>[-seek]).
double PlaySeekSeconds();

std::string Recording(const std::string& kind);
std::wstring Wide(const std::string& s);

// Releases a COM pointer at the end of a scope.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  explicit ComPtr(T* p) : m_p(p) {}
  ~ComPtr() { Reset(); }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  void Reset() {
    if (m_p) m_p->Release();
    m_p = nullptr;
  }
  T* get() const { return m_p; }
  T* operator->() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }
  T** out() {
    Reset();
    return &m_p;
  }
  void** pv() { return reinterpret_cast<void**>(out()); }

 private:
  T* m_p = nullptr;
};

}  // namespace wintest
