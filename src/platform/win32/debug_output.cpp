/*
 * Routes debug text to one replaceable process-wide sink, with stderr as a fallback chosen by an
 * environment variable. OutputDebugStringA takes a shared reference to g_sink under g_sinkMutex
 * and calls it after unlocking, so the sink may be swapped while it runs. A capture installs a
 * sink that appends to its own store and reinstalls the former sink when destroyed, so nested
 * captures must end in reverse order.
 */
#include "platform/win32/debug_output.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/win32/win32.h"

namespace host {
namespace {

std::mutex g_sinkMutex;
std::shared_ptr<DebugOutputSink> g_sink;

}  // namespace

DebugOutputSink SetDebugOutputSink(DebugOutputSink sink) {
  std::shared_ptr<DebugOutputSink> next = sink ? std::make_shared<DebugOutputSink>(std::move(sink)) : nullptr;
  std::lock_guard<std::mutex> lock(g_sinkMutex);
  std::shared_ptr<DebugOutputSink> previous = std::move(g_sink);
  g_sink = std::move(next);
  return previous ? *previous : DebugOutputSink();
}

DebugOutputCapture::DebugOutputCapture() : m_store(std::make_shared<Store>()) {
  // The sink holds its own reference to the store, so a call still running when the capture is
  // destroyed appends to live memory.
  std::shared_ptr<Store> store = m_store;
  m_previous = SetDebugOutputSink([store](const char* text) {
    std::lock_guard<std::mutex> lock(store->mutex);
    store->texts.emplace_back(text);
  });
}

DebugOutputCapture::~DebugOutputCapture() { SetDebugOutputSink(std::move(m_previous)); }

std::vector<std::string> DebugOutputCapture::Texts() const {
  std::lock_guard<std::mutex> lock(m_store->mutex);
  return m_store->texts;
}

bool DebugOutputCapture::Contains(const std::string& text) const { return Count(text) != 0; }

size_t DebugOutputCapture::Count(const std::string& text) const {
  std::lock_guard<std::mutex> lock(m_store->mutex);
  return static_cast<size_t>(std::count(m_store->texts.begin(), m_store->texts.end(), text));
}

void DebugOutputCapture::Clear() {
  std::lock_guard<std::mutex> lock(m_store->mutex);
  m_store->texts.clear();
}

}  // namespace host

void OutputDebugStringA(LPCSTR text) {
  if (!text) return;
  std::shared_ptr<host::DebugOutputSink> sink;
  {
    std::lock_guard<std::mutex> lock(host::g_sinkMutex);
    sink = host::g_sink;
  }
  if (sink) {
    (*sink)(text);
  } else if (std::getenv("VELKARO_DEBUG_OUTPUT")) {
    std::fputs(text, stderr);
  }
}
