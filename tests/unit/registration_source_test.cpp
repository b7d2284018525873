// The recording source module's registration against the host's registry
// store and filter mapper: its class, its mapper entry, and the check bytes
// by which a graph opening a file by name picks it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ids/ids.h"
#include "platform/dshow.h"
#include "platform/win32/filter_mapper.h"
#include "source/source_registration.h"

namespace {

const std::string kClassKey = "CLSID\\{23447383-4D54-4470-887D-FA6A68809831}";
const std::string kStreamKey = "Media Type\\{E436EB83-524F-11CE-9F53-0020AF0BA770}";
const std::string kCheckBytesKey = kStreamKey + "\\{C82D2FF9-10EE-4D31-A7C4-CAE67E980752}";
const std::vector<std::string> kValueNames = {"0", "1", "2", "Source Filter"};

// "0,4,,<hex>": the tag's four bytes at offset 0, every bit compared.
std::string TagPattern(const char (&tag)[5]) {
  char text[32];
  std::snprintf(text, sizeof text, "0,4,,%02X%02X%02X%02X", static_cast<unsigned char>(tag[0]),
                static_cast<unsigned char>(tag[1]), static_cast<unsigned char>(tag[2]),
                static_cast<unsigned char>(tag[3]));
  return text;
}

class SourceRegistration : public ::testing::Test {
 protected:
  void SetUp() override {
    host::registry::Reset();
    host::mapper::Reset();
    host::mapper::Install();
  }
  void TearDown() override {
    EXPECT_EQ(host::registry::OpenHandles(), 0u);
    EXPECT_EQ(host::mapper::LiveObjects(), 0);
    host::registry::Reset();
    host::mapper::Reset();
  }

  static void ExpectCheckBytes() {
    EXPECT_EQ(host::registry::ValueNames(kCheckBytesKey), kValueNames);
    EXPECT_EQ(host::registry::StringValue(kCheckBytesKey, "0"), TagPattern("4HZQ"));
    EXPECT_EQ(host::registry::StringValue(kCheckBytesKey, "1"), TagPattern("4MZQ"));
    EXPECT_EQ(host::registry::StringValue(kCheckBytesKey, "2"), TagPattern("4MXQ"));
    EXPECT_EQ(host::registry::StringValue(kCheckBytesKey, "Source Filter"),
              "{23447383-4D54-4470-887D-FA6A68809831}");
    EXPECT_TRUE(host::registry::SubKeys(kCheckBytesKey).empty());
  }
};

TEST_F(SourceRegistration, WritesClassMapperEntryAndCheckBytes) {
  ASSERT_EQ(RecordingSourceRegisterServer(TRUE), S_OK);

  EXPECT_EQ(host::registry::StringValue(kClassKey), "Velkaro Recording Source");
  EXPECT_EQ(host::registry::StringValue(kClassKey + "\\InprocServer32", "ThreadingModel"), "Both");
  ExpectCheckBytes();
  // Check bytes only: a Media Type\Extensions key would stop the graph's
  // search by check bytes.
  EXPECT_EQ(host::registry::SubKeys("Media Type"),
            std::vector<std::string>{"{E436EB83-524F-11CE-9F53-0020AF0BA770}"});

  const auto filter = host::mapper::Find(CLSID_RecordingSource);
  ASSERT_TRUE(filter);
  EXPECT_EQ(filter->name, L"Velkaro Recording Source");
  EXPECT_EQ(filter->merit, static_cast<DWORD>(MERIT_UNLIKELY));
  ASSERT_EQ(filter->pins.size(), 1u);
  EXPECT_EQ(filter->pins[0].name, L"Output");
  EXPECT_TRUE(filter->pins[0].output);
  ASSERT_EQ(filter->pins[0].types.size(), 1u);
  EXPECT_EQ(filter->pins[0].types[0].major, MEDIATYPE_RecorderStream);
  EXPECT_EQ(filter->pins[0].types[0].minor, MEDIASUBTYPE_RecorderSystem);
}

TEST_F(SourceRegistration, TwiceEachWayAndOnlyItsOwnKeys) {
  // Another subtype under the same major type, and a stale pattern of ours,
  // as an older registration could have left it.
  for (const std::string& key : {kStreamKey + "\\{00000000-0000-0000-0000-000000000001}", kCheckBytesKey}) {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(h, "3", 0, REG_SZ, reinterpret_cast<const BYTE*>("0,1,,00"), 8), ERROR_SUCCESS);
    RegCloseKey(h);
  }

  ASSERT_EQ(RecordingSourceRegisterServer(TRUE), S_OK);
  ASSERT_EQ(RecordingSourceRegisterServer(TRUE), S_OK);
  ExpectCheckBytes();  // the stale "3" is gone
  EXPECT_EQ(host::mapper::Filters().size(), 1u);

  ASSERT_EQ(RecordingSourceRegisterServer(FALSE), S_OK);
  EXPECT_FALSE(host::registry::KeyExists(kCheckBytesKey));
  EXPECT_FALSE(host::registry::KeyExists(kClassKey));
  EXPECT_FALSE(host::mapper::Find(CLSID_RecordingSource));
  // What is not ours stays.
  EXPECT_EQ(host::registry::StringValue(kStreamKey + "\\{00000000-0000-0000-0000-000000000001}", "3"),
            "0,1,,00");

  ASSERT_EQ(RecordingSourceRegisterServer(FALSE), S_OK);
  EXPECT_TRUE(host::registry::KeyExists(kStreamKey));
}

// Check bytes are written after the class and removed before it, so that
// they never name a class that is not registered.
TEST_F(SourceRegistration, CheckBytesNeverOutliveTheClass) {
  using host::registry::Call;
  ASSERT_EQ(RecordingSourceRegisterServer(TRUE), S_OK);

  // The check-byte key cannot be deleted: unregistration fails and leaves
  // the class and the mapper entry registered.
  host::registry::FailCall(Call::DeleteKey, ERROR_ACCESS_DENIED);
  EXPECT_EQ(RecordingSourceRegisterServer(FALSE), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  host::registry::ClearFailures();
  EXPECT_TRUE(host::registry::KeyExists(kCheckBytesKey));
  EXPECT_TRUE(host::registry::KeyExists(kClassKey));
  EXPECT_TRUE(host::mapper::Find(CLSID_RecordingSource));

  ASSERT_EQ(RecordingSourceRegisterServer(FALSE), S_OK);
  // A mapper that cannot be created: the class keys are written, the check
  // bytes are not.
  host::mapper::FailCreate(host::mapper::Kind::Mapper2, REGDB_E_CLASSNOTREG);
  host::mapper::FailCreate(host::mapper::Kind::Mapper, E_OUTOFMEMORY);
  EXPECT_EQ(RecordingSourceRegisterServer(TRUE), E_OUTOFMEMORY);
  EXPECT_TRUE(host::registry::KeyExists(kClassKey));
  EXPECT_FALSE(host::registry::KeyExists(kCheckBytesKey));
}

TEST_F(SourceRegistration, CheckByteWriteFailures) {
  using host::registry::Call;
  struct Case {
    Call call;
    unsigned after;  // successful calls of that kind before the failing one
    LSTATUS error;
  };
  // The class key writes two values and creates two keys first.
  const Case cases[] = {
      {Call::Create, 2, ERROR_ACCESS_DENIED},  // the check-byte key
      {Call::SetValue, 3, ERROR_WRITE_FAULT},  // pattern "0"
      {Call::SetValue, 5, ERROR_WRITE_FAULT},  // pattern "2"
      {Call::SetValue, 6, ERROR_OUTOFMEMORY},  // Source Filter
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "call " << static_cast<int>(c.call) << " after " << c.after);
    host::registry::Reset();
    host::mapper::Reset();
    host::registry::FailCall(c.call, c.error, c.after);
    EXPECT_EQ(RecordingSourceRegisterServer(TRUE), HRESULT_FROM_WIN32(c.error));
    EXPECT_EQ(host::registry::OpenHandles(), 0u);
    host::registry::ClearFailures();
    // Whatever was written, registering again completes it.
    EXPECT_EQ(RecordingSourceRegisterServer(TRUE), S_OK);
    ExpectCheckBytes();
  }
}

}  // namespace
