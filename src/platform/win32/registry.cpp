// The in-memory registry behind the Reg* functions of registry.h.
#include "registry.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>

namespace {

// Ordering for the key and value maps. Both sides are lowered byte by byte, so "CLSID" and "clsid"
// count as equal and land on one entry, which keeps the spelling it was first inserted with. The
// casts to unsigned char are needed because std::tolower is undefined for negative char values.
struct NoCase {
  bool operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
    });
  }
};

struct Value {
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

struct Key {
  std::string name;
  // Not owning. It stays valid because a key leaves the tree only once it has no subkeys, so a
  // parent outlives its children there. It is null for a root key and for a key that has been
  // deleted.
  Key* parent = nullptr;
  // Open handles share ownership of the key, so it can outlive its place in the tree. This flag
  // lets calls through such a handle answer ERROR_KEY_DELETED.
  bool deleted = false;
  std::map<std::string, Value, NoCase> values;
  std::map<std::string, std::shared_ptr<Key>, NoCase> subkeys;
};

struct Fault {
  bool armed = false;
  unsigned after = 0;
  LSTATUS error = ERROR_SUCCESS;
};

// Sizes the fault table from the last enumerator, so Close has to stay last in Call, or a later
// enumerator would index past the array.
constexpr size_t kCalls = static_cast<size_t>(host::registry::Call::Close) + 1;
constexpr uintptr_t kFirstHandle = 0x1000;  // far from the predefined root keys

struct Store {
  std::mutex mutex;
  std::shared_ptr<Key> roots[3];
  // Open handles: a handle value is kFirstHandle + 4 * slot.
  std::map<uintptr_t, std::shared_ptr<Key>> handles;
  // A reset does not rewind this counter, so a handle from before the reset cannot come to name a
  // key opened after it.
  uintptr_t nextHandle = kFirstHandle;
  Fault faults[kCalls];

  Store() { ResetLocked(); }
  // The caller holds the mutex, except in the constructor, where no other thread can reach the
  // store yet.
  void ResetLocked() {
    for (auto& root : roots) root = std::make_shared<Key>();
    handles.clear();
    for (auto& f : faults) f = Fault{};
  }

  // The injected result for a call, or ERROR_SUCCESS.
  LSTATUS Inject(host::registry::Call call) {
    // Each call consults its fault under the lock before it checks its arguments, so calls with
    // bad arguments use up the countdown too. With after = 2, two calls pass and the third fails;
    // the fault stays armed, so later ones fail as well.
    Fault& f = faults[static_cast<size_t>(call)];
    if (!f.armed) return ERROR_SUCCESS;
    if (f.after > 0) {
      --f.after;
      return ERROR_SUCCESS;
    }
    return f.error;
  }

  // Returns null for a handle that is unknown or closed. The shared pointer keeps the key alive
  // for the caller even if its map entry goes away.
  std::shared_ptr<Key> Resolve(HKEY h) {
    const uintptr_t v = reinterpret_cast<uintptr_t>(h);
    if (h == HKEY_CLASSES_ROOT) return roots[0];
    if (h == HKEY_CURRENT_USER) return roots[1];
    if (h == HKEY_LOCAL_MACHINE) return roots[2];
    auto it = handles.find(v);
    return it == handles.end() ? nullptr : it->second;
  }

  HKEY NewHandle(std::shared_ptr<Key> key) {
    const uintptr_t v = nextHandle;
    nextHandle += 4;
    handles.emplace(v, std::move(key));
    return reinterpret_cast<HKEY>(v);
  }
};

Store& TheStore() {
  static Store store;
  return store;
}

// Splits "a\\b\\c" into its parts; empty parts (doubled or trailing
// backslashes) are skipped, a leading backslash is refused as on Windows.
bool SplitPath(const char* path, std::vector<std::string>* parts) {
  parts->clear();
  // A null or empty path is valid and has no parts, which makes the functions below act on the
  // starting key itself.
  if (!path || !*path) return true;
  if (*path == '\\') return false;
  std::string part;
  for (const char* p = path;; ++p) {
    if (*p == '\\' || *p == '\0') {
      if (!part.empty()) parts->push_back(part);
      part.clear();
      if (*p == '\0') break;
    } else {
      part += *p;
    }
  }
  return true;
}

// With no parts the result is the key passed in; the first part that is missing ends the walk with
// null.
std::shared_ptr<Key> Find(std::shared_ptr<Key> key, const std::vector<std::string>& parts) {
  for (const auto& part : parts) {
    if (!key) return nullptr;
    auto it = key->subkeys.find(part);
    key = it == key->subkeys.end() ? nullptr : it->second;
  }
  return key;
}

// Locks nothing itself: callers already hold the store's mutex, which is not recursive. A
// malformed path gives null, the same as a missing key.
std::shared_ptr<Key> FindPath(const std::string& path) {
  std::vector<std::string> parts;
  if (!SplitPath(path.c_str(), &parts)) return nullptr;
  return Find(TheStore().roots[0], parts);
}

void MarkDeleted(Key& key) {
  key.deleted = true;
  for (auto& [name, sub] : key.subkeys) MarkDeleted(*sub);
}

}  // namespace

LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR, DWORD, REGSAM, const LPSECURITY_ATTRIBUTES,
                        PHKEY phkResult, LPDWORD lpdwDisposition) {
  Store& s = TheStore();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (LSTATUS e = s.Inject(host::registry::Call::Create)) return e;
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<Key> key = s.Resolve(hKey);
  if (!key) return ERROR_INVALID_HANDLE;
  if (key->deleted) return ERROR_KEY_DELETED;
  std::vector<std::string> parts;
  if (!SplitPath(lpSubKey, &parts)) return ERROR_INVALID_PARAMETER;
  // Creating any part of the path reports a new key. If "A" exists, "A\\B" with a new B gives
  // REG_CREATED_NEW_KEY; a second call gives REG_OPENED_EXISTING_KEY.
  DWORD disposition = REG_OPENED_EXISTING_KEY;
  for (const auto& part : parts) {
    // The lookup inserts an empty pointer for a missing name, so it must be filled before the walk
    // moves on; other code dereferences subkeys without a null check.
    auto& slot = key->subkeys[part];
    if (!slot) {
      slot = std::make_shared<Key>();
      slot->name = part;
      slot->parent = key.get();
      disposition = REG_CREATED_NEW_KEY;
    }
    key = slot;
  }
  *phkResult = s.NewHandle(key);
  if (lpdwDisposition) *lpdwDisposition = disposition;
  return ERROR_SUCCESS;
}

LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM, PHKEY phkResult) {
  Store& s = TheStore();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (LSTATUS e = s.Inject(host::registry::Call::Open)) return e;
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<Key> key = s.Resolve(hKey);
  if (!key) return ERROR_INVALID_HANDLE;
  if (key->deleted) return ERROR_KEY_DELETED;
  std::vector<std::string> parts;
  if (!SplitPath(lpSubKey, &parts)) return ERROR_INVALID_PARAMETER;
  key = Find(key, parts);
  if (!key) return ERROR_FILE_NOT_FOUND;
  *phkResult = s.NewHandle(key);
  return ERROR_SUCCESS;
}

LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) {
  Store& s = TheStore();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (LSTATUS e = s.Inject(host::registry::Call::SetValue)) return e;
  std::shared_ptr<Key> key = s.Resolve(hKey);
  if (!key) return ERROR_INVALID_HANDLE;
  if (key->deleted) return ERROR_KEY_DELETED;
  // Must come before the map lookup below, which inserts the value: a refused call would otherwise
  // leave an empty one behind.
  if (!lpData && cbData) return ERROR_INVALID_PARAMETER;
  Value& v = key->values[lpValueName ? lpValueName : ""];
  v.type = dwType;
  v.data.assign(lpData, lpData + cbData);
  return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
  Store& s = TheStore();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (LSTATUS e = s.Inject(host::registry::Call::QueryValue)) return e;
  std::shared_ptr<Key> key = s.Resolve(hKey);
  if (!key) return ERROR_INVALID_HANDLE;
  if (key->deleted) return ERROR_KEY_DELETED;
  if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
  auto it = key->values.find(lpValueName ? lpValueName : "");
  if (it == key->values.end()) return ERROR_FILE_NOT_FOUND;
  const Value& v = it->second;
  if (lpType) *lpType = v.type;
  const DWORD size = static_cast<DWORD>(v.data.size());
  if (!lpcbData) return ERROR_SUCCESS;
  // The caller's capacity is read before the same variable is overwritten with the real size. For
  // 12 bytes of data and room for 8, the caller gets 12 back with ERROR_MORE_DATA and nothing is
  // copied.
  const DWORD room = *lpcbData;
  *lpcbData = size;
  if (!lpData) return ERROR_SUCCESS;
  if (room < size) return ERROR_MORE_DATA;
  if (size) std::memcpy(lpData, v.data.data(), size);
  return ERROR_SUCCESS;
}

LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD, LPSTR, LPDWORD,
                      PFILETIME lpftLastWriteTime) {
  Store& s = TheStore();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (LSTATUS e = s.Inject(host::registry::Call::EnumKey)) return e;
  std::shared_ptr<Key> key = s.Resolve(hKey);
  if (!key) return ERROR_INVALID_HANDLE;
  if (key->deleted) return ERROR_KEY_DELETED;
  if (!lpName || !lpcchName) return ERROR_INVALID_PARAMETER;
  // The index is a position in the current name order, so creating or deleting subkeys between
  // calls shifts what later indexes return.
  if (dwIndex >= key->subkeys.size()) return ERROR_NO_MORE_ITEMS;
  auto it = key->subkeys.begin();
  std::advance(it, dwIndex);
  const std::string& name = it->second->name;
  // The count goes in with room for the terminator and comes back without it.
  if (*lpcchName <= name.size()) return ERROR_MORE_DATA;
  std::memcpy(lpName, name.c_str(), name.size() + 1);
  *lpcchName = static_cast<DWORD>(name.size());
  if (lpftLastWriteTime) *lpftLastWriteTime = FILETIME{0, 0};
  return ERROR_SUCCESS;
}

LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
  Store& s = TheStore();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (LSTATUS e = s.Inject(host::registry::Call::DeleteKey)) return e;
  if (!lpSubKey) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<Key> key = s.Resolve(hKey);
  if (!key) return ERROR_INVALID_HANDLE;
  if (key->deleted) return ERROR_KEY_DELETED;
  std::vector<std::string> parts;
  if (!SplitPath(lpSubKey, &parts)) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<Key> victim = Find(key, parts);
  if (!victim) return ERROR_FILE_NOT_FOUND;
  // Reached when an empty path is used on a root handle, as a root has no parent to be removed
  // from.
  if (!victim->parent) return ERROR_ACCESS_DENIED;  // a root key
  // Only a key without subkeys can be deleted.
  if (!victim->subkeys.empty()) return ERROR_ACCESS_DENIED;
  MarkDeleted(*victim);
  // Saved before the link is cleared, since the erase needs it. The local victim pointer keeps the
  // key, and the name passed to erase, alive while the map drops its entry.
  Key* parent = victim->parent;
  victim->parent = nullptr;
  parent->subkeys.erase(victim->name);
  return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY hKey) {
  Store& s = TheStore();
  std::lock_guard<std::mutex> lock(s.mutex);
  // An injected failure returns before the erase, so the handle stays open and still counts in
  // OpenHandles.
  if (LSTATUS e = s.Inject(host::registry::Call::Close)) return e;
  if (hKey == HKEY_CLASSES_ROOT || hKey == HKEY_CURRENT_USER || hKey == HKEY_LOCAL_MACHINE)
    return ERROR_SUCCESS;
  // Deleted keys are not refused here, so their handles can still be closed. Closing the same
  // handle twice gives ERROR_INVALID_HANDLE.
  return s.handles.erase(reinterpret_cast<uintptr_t>(hKey)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

namespace host::registry {

void Reset() {
  Store& s = TheStore();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.ResetLocked();
}

bool KeyExists(const std::string& path) {
  std::lock_guard<std::mutex> lock(TheStore().mutex);
  return FindPath(path) != nullptr;
}

std::optional<std::string> StringValue(const std::string& path, const std::string& name) {
  std::lock_guard<std::mutex> lock(TheStore().mutex);
  std::shared_ptr<Key> key = FindPath(path);
  if (!key) return std::nullopt;
  auto it = key->values.find(name);
  if (it == key->values.end()) return std::nullopt;
  const auto& data = it->second.data;
  std::string text(data.begin(), data.end());
  // Drops at most one terminator, and the value's type is not consulted: other types come back as
  // their raw bytes.
  if (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

std::vector<std::string> SubKeys(const std::string& path) {
  std::lock_guard<std::mutex> lock(TheStore().mutex);
  std::vector<std::string> names;
  if (std::shared_ptr<Key> key = FindPath(path))
    for (const auto& [name, sub] : key->subkeys) names.push_back(sub->name);
  return names;
}

std::vector<std::string> ValueNames(const std::string& path) {
  std::lock_guard<std::mutex> lock(TheStore().mutex);
  std::vector<std::string> names;
  if (std::shared_ptr<Key> key = FindPath(path))
    for (const auto& value : key->values) names.push_back(value.first);
  return names;
}

// Predefined roots have no entry here, but opening one with an empty path makes an ordinary handle
// that counts until closed.
size_t OpenHandles() {
  std::lock_guard<std::mutex> lock(TheStore().mutex);
  return TheStore().handles.size();
}

void FailCall(Call call, LSTATUS error, unsigned after) {
  Store& s = TheStore();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Replaces any earlier fault for the same call, so its countdown starts afresh.
  s.faults[static_cast<size_t>(call)] = Fault{true, after, error};
}

// Unlike Reset, this leaves keys, values and open handles in place.
void ClearFailures() {
  Store& s = TheStore();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (auto& f : s.faults) f = Fault{};
}

}  // namespace host::registry
