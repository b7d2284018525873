// Task memory and the module's file name.
#include <cstdlib>
#include <unistd.h>

#include "platform/win32/win32.h"

LPVOID CoTaskMemAlloc(SIZE_T cb) { return std::malloc(cb ? cb : 1); }
void CoTaskMemFree(LPVOID pv) { std::free(pv); }
LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb) { return std::realloc(pv, cb ? cb : 1); }

// Every module of this host is linked into the executable, so each module's
// file is the executable's. As on Windows, a name that does not fit is cut
// to size - 1 characters and terminated, and the size is returned.
DWORD GetModuleFileNameA(HMODULE, LPSTR name, DWORD size) {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof path) {
    SetLastError(static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    return 0;
  }
  if (!name || size == 0) {
    SetLastError(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    return 0;
  }
  DWORD length = static_cast<DWORD>(n);
  if (length >= size) {
    std::memcpy(name, path, size - 1);
    name[size - 1] = '\0';
    SetLastError(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    return size;
  }
  std::memcpy(name, path, length);
  name[length] = '\0';
  return length;
}
