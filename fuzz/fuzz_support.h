// What the fuzz targets share: a check that aborts with its text (so that
// libFuzzer keeps the input), a cursor over the input's control bytes, a
// buffer that lends each chunk fed to a splitter exactly its bytes, and the
// creation of a splitter outside any graph.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <sanitizer/asan_interface.h>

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

// One block for every chunk, poisoned but for the chunk being processed,
// which starts on a shadow granule so that both of its ends are exact, and
// AddressSanitizer reports a read before or past it: a heap block of exactly
// the chunk's size each time would cost a mapping of its own for the larger
// ones.
class CChunkBuffer {
 public:
  static constexpr size_t kMaxChunk = 1 << 20;  // a whole input, at most
  CChunkBuffer() : m_block(new BYTE[kOffset + kMaxChunk]) {
    ASAN_POISON_MEMORY_REGION(m_block.get(), kOffset + kMaxChunk);
  }
  // The chunk's bytes, addressable until Release; an empty chunk still has a
  // data pointer, which nothing may read through.
  BYTE* Hold(const uint8_t* p, size_t n) {
    FUZZ_CHECK(n <= kMaxChunk);
    m_n = n;
    ASAN_UNPOISON_MEMORY_REGION(m_block.get() + kOffset, n);
    if (n) std::memcpy(m_block.get() + kOffset, p, n);
    return m_block.get() + kOffset;
  }
  void Release() { ASAN_POISON_MEMORY_REGION(m_block.get() + kOffset, m_n); }

 private:
  static constexpr size_t kOffset = 64;
  std::unique_ptr<BYTE[]> m_block;
  size_t m_n = 0;
};

// A splitter with one reference held, outside any graph.
CFileSplitter* FuzzNewSplitter();
void FuzzReleaseSplitter(CFileSplitter* pSplitter);
