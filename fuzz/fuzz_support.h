// What the fuzz targets share: a check that aborts with its text (so that
// libFuzzer keeps the input), a cursor over the input's control bytes, and
// the creation of a splitter outside any graph.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "filter/splitter.h"

#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

// Reads the control bytes at the start of an input; past the end it answers
// zeros, so that every input, however short, means something.
class ControlBytes {
 public:
  ControlBytes(const uint8_t* data, size_t size) : m_p(data), m_n(size) {}
  uint8_t U8() { return m_i < m_n ? m_p[m_i++] : (m_i++, 0); }
  uint16_t U16() { return static_cast<uint16_t>(U8() | U8() << 8); }
  uint32_t U32() { return static_cast<uint32_t>(U16() | static_cast<uint32_t>(U16()) << 16); }
  // The bytes after the control bytes read so far.
  const uint8_t* Rest() const { return m_p + (m_i < m_n ? m_i : m_n); }
  size_t RestSize() const { return m_i < m_n ? m_n - m_i : 0; }

 private:
  const uint8_t* m_p;
  size_t m_n;
  size_t m_i = 0;
};

// A splitter with one reference held, outside any graph.
CFileSplitter* FuzzNewSplitter();
void FuzzReleaseSplitter(CFileSplitter* pSplitter);
