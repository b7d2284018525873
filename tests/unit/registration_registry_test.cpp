// The host's registry store: the Windows behaviours that registration code
// depends on.
#include <gtest/gtest.h>

#include <string>

#include "platform/dshow.h"

namespace {

// Exercises the Reg* calls and the host::registry inspection helpers against one shared store,
// which the fixture resets around each test. Tests build keys through Create, work on them through
// the handles, then read the result back by path. Whatever a test opens it must also close,
// because the handle count is checked at teardown.
class RegistryStore : public ::testing::Test {
 protected:
  void SetUp() override { host::registry::Reset(); }
  void TearDown() override {
    // Counted before the reset, while the store still holds whatever the test left open.
    EXPECT_EQ(host::registry::OpenHandles(), 0u);
    host::registry::Reset();
  }
  // The caller owns the returned handle and must close it. Missing parent keys are created along
  // the way. The check is an EXPECT because a gtest ASSERT cannot return from a function that
  // yields a value.
  static HKEY Create(const char* path, DWORD* disposition = nullptr) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, path, 0, nullptr, 0, KEY_WRITE, nullptr, &key, disposition),
              ERROR_SUCCESS);
    return key;
  }
};

TEST_F(RegistryStore, KeysAndValuesIgnoreCase) {
  DWORD disposition = 0;
  HKEY key = Create("CLSID\\{AB}\\InprocServer32", &disposition);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  // The size counts the terminator: four letters plus one makes 5.
  ASSERT_EQ(RegSetValueExA(key, "ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE*>("Both"), 5),
            ERROR_SUCCESS);
  RegCloseKey(key);

  HKEY again = Create("clsid\\{ab}\\INPROCSERVER32", &disposition);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  RegCloseKey(again);
  EXPECT_EQ(host::registry::StringValue("Clsid\\{Ab}\\InprocServer32", "threadingmodel"), "Both");
  // The name keeps the case it was created with.
  EXPECT_EQ(host::registry::SubKeys("CLSID"), std::vector<std::string>{"{AB}"});
}

TEST_F(RegistryStore, QueryValueReportsSizes) {
  HKEY key = Create("K");
  ASSERT_EQ(RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>("abc"), 4), ERROR_SUCCESS);
  DWORD type = 0, size = 0;
  // With no data buffer the call only reports type and size. The null name used for writing and
  // the empty name used here reach the same default value.
  EXPECT_EQ(RegQueryValueExA(key, "", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(size, 4u);
  char small[2];
  size = sizeof small;
  // Two bytes cannot hold four, so the call fails but still stores the needed size, 4, for a
  // retry.
  EXPECT_EQ(RegQueryValueExA(key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(small), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 4u);
  char text[8] = {};
  size = sizeof text;
  EXPECT_EQ(RegQueryValueExA(key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size),
            ERROR_SUCCESS);
  EXPECT_STREQ(text, "abc");
  EXPECT_EQ(RegQueryValueExA(key, "missing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);
}

TEST_F(RegistryStore, DeleteOnlyLeavesAndEnumerateInOrder) {
  // Created as b, then A, so that finding A at index 0 shows enumeration by name, not by creation.
  RegCloseKey(Create("P\\b"));
  RegCloseKey(Create("P\\A\\x"));
  HKEY parent = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "P", 0, KEY_READ, &parent), ERROR_SUCCESS);

  char name[8];
  DWORD cch = sizeof name;
  ASSERT_EQ(RegEnumKeyExA(parent, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, "A");
  // The count goes in as the buffer size, 8, and comes out as the name length without its
  // terminator, 1.
  EXPECT_EQ(cch, 1u);
  cch = 1;  // no room for the terminator
  EXPECT_EQ(RegEnumKeyExA(parent, 1, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  cch = sizeof name;
  EXPECT_EQ(RegEnumKeyExA(parent, 2, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

  EXPECT_EQ(RegDeleteKeyA(parent, "A"), ERROR_ACCESS_DENIED);  // has a subkey
  // Children must go first: once x is deleted, A is a leaf and can be deleted too.
  EXPECT_EQ(RegDeleteKeyA(parent, "A\\x"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(parent, "A"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(parent, "A"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(host::registry::SubKeys("P"), std::vector<std::string>{"b"});
  HKEY gone = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "P\\A", 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
  RegCloseKey(parent);
}

TEST_F(RegistryStore, HandlesOfDeletedKeysAndBadHandles) {
  HKEY key = Create("Gone");
  // Deleting succeeds although a handle is still open. That handle then refuses writes but must
  // still be closed, exactly once.
  EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "Gone"), ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(""), 1), ERROR_KEY_DELETED);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
  HKEY out = nullptr;
  EXPECT_EQ(RegOpenKeyExA(key, nullptr, 0, KEY_READ, &out), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryStore, InjectedFailureStartsAfterTheGivenCalls) {
  // One create passes, for "One"; later creates fail until ClearFailures, which is why "Two" is
  // refused twice.
  host::registry::FailCall(host::registry::Call::Create, ERROR_ACCESS_DENIED, 1);
  RegCloseKey(Create("One"));
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "Two", 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "Two", 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
            ERROR_ACCESS_DENIED);
  EXPECT_FALSE(host::registry::KeyExists("Two"));
  host::registry::ClearFailures();
  RegCloseKey(Create("Two"));
  EXPECT_TRUE(host::registry::KeyExists("Two"));
}

}  // namespace
