// Where OutputDebugStringA goes on this host: to a sink that the tool
// installs to print the texts, and that tests capture. With no sink
// installed the texts are dropped, as on Windows without a debugger, unless
// the environment has VELKARO_DEBUG_OUTPUT set, which prints them to stderr.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace host {

// Receives each text exactly as passed to OutputDebugStringA, one call each.
// May be called on any thread, concurrently.
using DebugOutputSink = std::function<void(const char* text)>;

// Installs a sink (an empty one removes it) and returns the previous one.
// Safe against concurrent output: a call already inside the old sink may
// still finish after this returns.
DebugOutputSink SetDebugOutputSink(DebugOutputSink sink);

// Collects, in order, every text sent while it lives, and puts back the
// sink that was installed before it.
class DebugOutputCapture {
 public:
  DebugOutputCapture();
  ~DebugOutputCapture();
  DebugOutputCapture(const DebugOutputCapture&) = delete;
  DebugOutputCapture& operator=(const DebugOutputCapture&) = delete;

  // The texts so far, one entry per call.
  std::vector<std::string> Texts() const;
  // Whether some text equals `text` byte for byte.
  bool Contains(const std::string& text) const;
  // How many texts equal `text`.
  size_t Count(const std::string& text) const;
  void Clear();

 private:
  struct Store {
    mutable std::mutex mutex;
    std::vector<std::string> texts;
  };
  std::shared_ptr<Store> m_store;
  DebugOutputSink m_previous;
};

}  // namespace host
