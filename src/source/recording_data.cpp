#include "source/recording_data.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// The checks every ReadAt makes, and the bytes it reads: *pn, 0 when the
// position is at or past the end. S_OK, or the failure ReadAt returns.
HRESULT BytesToRead(LONGLONG llPos, const BYTE* pBuffer, LONG cb, LONG* pcbRead, LONGLONG llSize, LONG* pn) {
  *pn = 0;
  if (!pcbRead || (!pBuffer && cb > 0)) return E_POINTER;
  *pcbRead = 0;
  if (llPos < 0 || cb < 0) return E_INVALIDARG;
  if (llPos < llSize) *pn = llSize - llPos < cb ? static_cast<LONG>(llSize - llPos) : cb;
  return S_OK;
}

class CMemoryData final : public CRecordingData {
 public:
  explicit CMemoryData(std::vector<BYTE> bytes) : m_bytes(std::move(bytes)) {}

  LONGLONG Size() const override { return static_cast<LONGLONG>(m_bytes.size()); }

  HRESULT ReadAt(LONGLONG llPos, BYTE* pBuffer, LONG cb, LONG* pcbRead) override {
    LONG n = 0;
    const HRESULT hr = BytesToRead(llPos, pBuffer, cb, pcbRead, Size(), &n);
    if (FAILED(hr) || n == 0) return hr;
    std::memcpy(pBuffer, m_bytes.data() + llPos, static_cast<size_t>(n));
    *pcbRead = n;
    return S_OK;
  }

 private:
  const std::vector<BYTE> m_bytes;
};

// A file read in place. Elsewhere than on Windows with pread: each call
// reads at its own offset, so the streaming reads and the index's walk on
// another thread never wait for each other, and no call moves a shared file
// position. On Windows through an unbuffered stream, one lock ordering the
// seek and the read of each call; a read that follows the previous one
// needs no seek.
class CFileData final : public CRecordingData {
 public:
#ifndef _WIN32
  ~CFileData() override {
    if (m_fd >= 0) ::close(m_fd);
  }
#endif

  HRESULT Open(const std::filesystem::path& path);

  LONGLONG Size() const override { return m_llSize; }

  HRESULT ReadAt(LONGLONG llPos, BYTE* pBuffer, LONG cb, LONG* pcbRead) override {
    LONG n = 0;
    const HRESULT hr = BytesToRead(llPos, pBuffer, cb, pcbRead, m_llSize, &n);
    if (FAILED(hr) || n == 0) return hr;
    return ReadIn(llPos, pBuffer, n, pcbRead);
  }

 private:
  // Reads n bytes, fewer only where the file ends (it shrank since it was
  // opened), with the arguments checked.
  HRESULT ReadIn(LONGLONG llPos, BYTE* pBuffer, LONG n, LONG* pcbRead);

  LONGLONG m_llSize = 0;
#ifndef _WIN32
  int m_fd = -1;
#else
  std::mutex m_mutex;
  std::ifstream m_file;
  LONGLONG m_llFilePos = 0;  // where the stream stands; -1 when unknown
#endif
};

#ifndef _WIN32
HRESULT CFileData::Open(const std::filesystem::path& path) {
  // Not blocking: a FIFO put in the file's place opens at once and is
  // refused below instead of waiting for a writer.
  m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (m_fd < 0) {
    return errno == ENOENT || errno == ENOTDIR ? HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
                                               : HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  }
  struct stat st = {};
  if (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  m_llSize = static_cast<LONGLONG>(st.st_size);
  return S_OK;
}

HRESULT CFileData::ReadIn(LONGLONG llPos, BYTE* pBuffer, LONG n, LONG* pcbRead) {
  LONG got = 0;
  while (got < n) {
    const ssize_t r = ::pread(m_fd, pBuffer + got, static_cast<size_t>(n - got), static_cast<off_t>(llPos + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return NoteReadFailure(llPos + got, errno);
    if (r == 0) break;
    got += static_cast<LONG>(r);
  }
  *pcbRead = got;
  return S_OK;
}
#else
HRESULT CFileData::Open(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(path, ec);
  if (!std::filesystem::exists(st)) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  if (!std::filesystem::is_regular_file(st)) return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size > static_cast<std::uintmax_t>(INT64_MAX)) return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  m_file.rdbuf()->pubsetbuf(nullptr, 0);
  m_file.open(path, std::ios::in | std::ios::binary);
  if (!m_file.is_open()) return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  m_llSize = static_cast<LONGLONG>(size);
  return S_OK;
}

HRESULT CFileData::ReadIn(LONGLONG llPos, BYTE* pBuffer, LONG n, LONG* pcbRead) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_llFilePos != llPos) {
    m_file.clear();
    errno = 0;
    m_file.seekg(static_cast<std::streamoff>(llPos));
    if (m_file.fail()) {
      const int err = errno;
      m_file.clear();
      m_llFilePos = -1;
      return NoteReadFailure(llPos, err);
    }
  }
  errno = 0;
  m_file.read(reinterpret_cast<char*>(pBuffer), n);
  const LONG got = static_cast<LONG>(m_file.gcount());
  if (m_file.bad()) {
    const int err = errno;
    m_file.clear();
    m_llFilePos = -1;
    return NoteReadFailure(llPos + got, err);
  }
  m_llFilePos = llPos + got;
  // A short read leaves the stream failed; it is cleared so that later
  // reads of earlier bytes still work.
  if (got < n) {
    m_file.clear();
    m_llFilePos = -1;
  }
  *pcbRead = got;
  return S_OK;
}
#endif

}  // namespace

bool CRecordingData::ReadFailure(LONGLONG* pllOffset, std::string* pReason) const {
  std::lock_guard<std::mutex> lock(m_mutexFailure);
  if (!m_bFailed) return false;
  if (pllOffset) *pllOffset = m_llFailure;
  if (pReason) *pReason = m_reason;
  return true;
}

HRESULT CRecordingData::NoteReadFailure(LONGLONG llOffset, int err) {
  // A failure without an error number is still an input/output error.
  const std::string reason = std::generic_category().message(err ? err : EIO);
  char text[160];
  std::snprintf(text, sizeof(text), "Recording source: read failed at offset %lld: %s\n",
                static_cast<long long>(llOffset), reason.c_str());
  OutputDebugStringA(text);
  {
    std::lock_guard<std::mutex> lock(m_mutexFailure);
    if (!m_bFailed) {
      m_bFailed = true;
      m_llFailure = llOffset;
      m_reason = reason;
    }
  }
  return err == ENOMEM ? E_OUTOFMEMORY : HRESULT_FROM_WIN32(ERROR_READ_FAULT);
}

HRESULT CRecordingData::OpenFile(const std::filesystem::path& path, std::unique_ptr<CRecordingData>* ppData) {
  if (!ppData) return E_POINTER;
  ppData->reset();
  auto pFile = std::make_unique<CFileData>();
  const HRESULT hr = pFile->Open(path);
  if (FAILED(hr)) return hr;
  *ppData = std::move(pFile);
  return S_OK;
}

std::unique_ptr<CRecordingData> CRecordingData::FromMemory(std::vector<BYTE> bytes) {
  return std::make_unique<CMemoryData>(std::move(bytes));
}
