// The registry for non-Windows builds: the functions a COM server uses to
// register itself, with the Windows SDK's names, values and signatures, over
// an in-memory store. Keys and value names compare case-insensitively and keys
// enumerate in name order, as on Windows. Tests inspect the store and make
// chosen calls fail through host::registry below.
#pragma once

#include "win32.h"

#include <optional>
#include <string>
#include <vector>

using LSTATUS = LONG;
using REGSAM = DWORD;
using PHKEY = HKEY*;

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
using PFILETIME = FILETIME*;

#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F

#define REG_OPTION_NON_VOLATILE 0x0
#define REG_CREATED_NEW_KEY 0x1
#define REG_OPENED_EXISTING_KEY 0x2

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4

#define ERROR_OUTOFMEMORY 14L
#define ERROR_WRITE_FAULT 29L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_KEY_DELETED 1018L

LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                        REGSAM samDesired, const LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                        LPDWORD lpdwDisposition);
LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                       DWORD cbData);
LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData);
LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                      LPSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime);
LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey);
LSTATUS RegCloseKey(HKEY hKey);
#define RegCreateKeyEx RegCreateKeyExA
#define RegOpenKeyEx RegOpenKeyExA
#define RegSetValueEx RegSetValueExA
#define RegQueryValueEx RegQueryValueExA
#define RegEnumKeyEx RegEnumKeyExA
#define RegDeleteKey RegDeleteKeyA

// Inspection and failure injection for tests. Paths are relative to
// HKEY_CLASSES_ROOT, with backslashes, e.g. "CLSID\\{...}\\InprocServer32".
namespace host::registry {

enum class Call { Create, Open, SetValue, QueryValue, EnumKey, DeleteKey, Close };

// Empties the store, clears every injected failure and forgets open handles.
void Reset();

bool KeyExists(const std::string& path);
// A value's data as a string (REG_SZ without its terminator), if the key and
// the value exist. An empty name is the key's default value.
std::optional<std::string> StringValue(const std::string& path, const std::string& name = "");
// The names of a key's direct subkeys, in enumeration order.
std::vector<std::string> SubKeys(const std::string& path);
// The names of a key's values, in name order; "" is the default value.
std::vector<std::string> ValueNames(const std::string& path);
// Handles opened or created and not yet closed.
size_t OpenHandles();

// From now on, `call` succeeds `after` more times and then fails with `error`
// every time, until ClearFailures or Reset.
void FailCall(Call call, LSTATUS error, unsigned after = 0);
void ClearFailures();

}  // namespace host::registry
