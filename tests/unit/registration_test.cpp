// The splitter module's registration and class factory, against the host's
// registry store and filter mapper.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ids/ids.h"
#include "module/module.h"
#include "platform/dshow.h"
#include "platform/win32/com.h"
#include "platform/win32/filter_mapper.h"

namespace {

// Runs the module's registration, unregistration and class factory entry points inside the test
// process and checks what they leave behind. Registration writes the class keys first, then
// removes any earlier mapper entry and adds its own; unregistration goes to the mapper first and
// deletes the key tree last. The Registration tests inject a failure or a prior state, call an
// entry point, then compare the keys, the filters and the log of mapper calls. The ClassFactory
// tests need no fixture and follow object lifetimes, first through the factory directly and then
// through COM.
const std::string kClassKey = "CLSID\\{733DEFCC-12DD-44B7-874C-63FC52931CF1}";
const std::string kServerKey = kClassKey + "\\InprocServer32";
const HRESULT kFileNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

// A null module handle means the running executable, which is the path expected in InprocServer32
// here. The string is built from the returned length, so a failed call gives an empty one.
std::string ModulePath() {
  char path[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  return std::string(path, n);
}

class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    host::registry::Reset();
    host::mapper::Reset();
    // One Install per test is enough: tests that call Reset again midway still register
    // successfully.
    host::mapper::Install();
  }
  void TearDown() override {
    // Every key opened was closed and every mapper released, on every path.
    EXPECT_EQ(host::registry::OpenHandles(), 0u);
    EXPECT_EQ(host::mapper::LiveObjects(), 0);
    host::registry::Reset();
    host::mapper::Reset();
  }

  // Both mapper interfaces are held to this one description, so the fallback must produce the same
  // entry as the newer mapper. The ASSERTs guard the [0] accesses; when one fails it leaves only
  // this helper, and the calling test goes on.
  static void ExpectRegisteredFilter(const host::mapper::Filter& f) {
    EXPECT_EQ(f.clsid, CLSID_FileSplitter);
    EXPECT_EQ(f.name, L"Velkaro File Splitter");
    EXPECT_EQ(f.merit, static_cast<DWORD>(MERIT_PREFERRED));
    EXPECT_EQ(f.category, CLSID_LegacyAmFilterCategory);
    EXPECT_TRUE(f.instance.empty());
    ASSERT_EQ(f.pins.size(), 1u);
    const host::mapper::Pin& pin = f.pins[0];
    EXPECT_EQ(pin.name, L"Stream In");
    EXPECT_FALSE(pin.rendered);
    EXPECT_FALSE(pin.output);
    EXPECT_FALSE(pin.zero);
    EXPECT_FALSE(pin.many);
    EXPECT_EQ(pin.connectsToFilter, CLSID_NULL);
    EXPECT_TRUE(pin.connectsToPin.empty());
    ASSERT_EQ(pin.types.size(), 1u);
    EXPECT_EQ(pin.types[0].major, MEDIATYPE_RecorderStream);
    EXPECT_EQ(pin.types[0].minor, MEDIASUBTYPE_RecorderSystem);
  }
};

TEST_F(Registration, WritesClassKeysAndMapperEntry) {
  ASSERT_EQ(DllRegisterServer(), S_OK);

  EXPECT_EQ(host::registry::StringValue(kClassKey), "Velkaro File Splitter");
  EXPECT_EQ(host::registry::SubKeys(kClassKey), std::vector<std::string>{"InprocServer32"});
  EXPECT_EQ(host::registry::StringValue(kServerKey), ModulePath());
  EXPECT_EQ(host::registry::StringValue(kServerKey, "ThreadingModel"), "Both");

  ASSERT_EQ(host::mapper::Filters().size(), 1u);
  ExpectRegisteredFilter(host::mapper::Filters()[0]);
  // The removal is attempted even when the mapper holds nothing yet.
  EXPECT_EQ(host::mapper::Calls(),
            (std::vector<std::string>{"IFilterMapper2::UnregisterFilter", "IFilterMapper2::RegisterFilter"}));
}

TEST_F(Registration, ReplacesAnEarlierMapperEntry) {
  ASSERT_EQ(DllRegisterServer(), S_OK);
  ASSERT_EQ(DllRegisterServer(), S_OK);
  ASSERT_EQ(host::mapper::Filters().size(), 1u);
  ExpectRegisteredFilter(host::mapper::Filters()[0]);
  // The second registration removed the first entry before writing its own.
  const std::vector<std::string> once = {"IFilterMapper2::UnregisterFilter",
                                         "IFilterMapper2::RegisterFilter"};
  // The expected log is the pair repeated: unregister, register, unregister, register.
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(host::mapper::Calls(), twice);
}

TEST_F(Registration, UnregisterRemovesTheClassTreeOnly) {
  ASSERT_EQ(DllRegisterServer(), S_OK);
  // A deeper subkey under the class, and another class beside it.
  HKEY key = nullptr;
  // Creating the deep path also creates Instance. Since a key with subkeys cannot be deleted,
  // unregistration has to work from the deepest key upwards to get rid of the class.
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, (kClassKey + "\\Instance\\Deep").c_str(), 0, nullptr, 0,
                            KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "CLSID\\{00000000-0000-0000-0000-000000000001}", 0, nullptr, 0,
                            KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);

  ASSERT_EQ(DllUnregisterServer(), S_OK);
  EXPECT_FALSE(host::registry::KeyExists(kClassKey));
  EXPECT_TRUE(host::registry::KeyExists("CLSID\\{00000000-0000-0000-0000-000000000001}"));
  EXPECT_FALSE(host::mapper::Find(CLSID_FileSplitter));

  // Nothing left to remove: the mapper answers file-not-found, the key is gone.
  EXPECT_EQ(DllUnregisterServer(), S_OK);
  // The mapper is asked again even though the class key is already gone.
  EXPECT_EQ(host::mapper::Calls().back(), "IFilterMapper2::UnregisterFilter");
}

TEST_F(Registration, FallsBackToTheOlderMapper) {
  // Only the newer mapper is unavailable. The older interface takes the filter, its pin and the
  // pin's media type in separate calls, hence four log entries instead of two. The failure stays
  // in force, so the unregistration below takes the older path as well.
  host::mapper::FailCreate(host::mapper::Kind::Mapper2, REGDB_E_CLASSNOTREG);
  ASSERT_EQ(DllRegisterServer(), S_OK);
  ASSERT_EQ(host::mapper::Filters().size(), 1u);
  ExpectRegisteredFilter(host::mapper::Filters()[0]);
  EXPECT_EQ(host::mapper::Calls(),
            (std::vector<std::string>{"IFilterMapper::UnregisterFilter", "IFilterMapper::RegisterFilter",
                                      "IFilterMapper::RegisterPin", "IFilterMapper::RegisterPinType"}));

  ASSERT_EQ(DllUnregisterServer(), S_OK);
  EXPECT_TRUE(host::mapper::Filters().empty());
  EXPECT_FALSE(host::registry::KeyExists(kClassKey));
  EXPECT_EQ(DllUnregisterServer(), S_OK);
}

TEST_F(Registration, NoMapperFailsAndKeepsTheKeysWritten) {
  host::mapper::FailCreate(host::mapper::Kind::Mapper2, REGDB_E_CLASSNOTREG);
  // Both creations have to fail to leave no mapper at all. The result is the error of the second
  // attempt, E_OUTOFMEMORY, not that of the first.
  host::mapper::FailCreate(host::mapper::Kind::Mapper, E_OUTOFMEMORY);
  EXPECT_EQ(DllRegisterServer(), E_OUTOFMEMORY);
  EXPECT_EQ(host::registry::StringValue(kClassKey), "Velkaro File Splitter");
  EXPECT_TRUE(host::mapper::Calls().empty());

  // Unregistration stops before deleting anything.
  EXPECT_EQ(DllUnregisterServer(), E_OUTOFMEMORY);
  // The mapper step comes before the key deletion, so a failure there leaves the whole class tree
  // in place.
  EXPECT_TRUE(host::registry::KeyExists(kServerKey));
}

TEST_F(Registration, RegistryWriteFailureStopsBeforeTheMapper) {
  using host::registry::Call;
  // The count is per kind of call, not over the whole sequence, which is create, set, create, set,
  // set. For example, SetValue after 1 lets the class name through and fails on the module path,
  // although two creates have succeeded by then.
  struct Case {
    Call call;
    unsigned after;  // successful calls before the failing one
    LSTATUS error;
  };
  const Case cases[] = {
      {Call::Create, 0, ERROR_ACCESS_DENIED},    // the class key
      {Call::SetValue, 0, ERROR_WRITE_FAULT},    // its name
      {Call::Create, 1, ERROR_OUTOFMEMORY},      // InprocServer32
      {Call::SetValue, 1, ERROR_WRITE_FAULT},    // the module path
      {Call::SetValue, 2, ERROR_ACCESS_DENIED},  // ThreadingModel
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "call " << static_cast<int>(c.call) << " after " << c.after);
    host::registry::Reset();
    host::mapper::Reset();
    host::registry::FailCall(c.call, c.error, c.after);
    EXPECT_EQ(DllRegisterServer(), HRESULT_FROM_WIN32(c.error));
    EXPECT_TRUE(host::mapper::Calls().empty());
    // Checked within the loop so that a leaked handle is reported under the case that caused it,
    // before the next reset.
    EXPECT_EQ(host::registry::OpenHandles(), 0u);
  }
}

TEST_F(Registration, MapperResults) {
  struct Case {
    const char* method;
    HRESULT result;
    HRESULT expected;
  };
  // Errors from RegisterFilter are passed on unchanged, except file-not-found, which counts as
  // success.
  const Case cases[] = {
      {"IFilterMapper2::RegisterFilter", E_FAIL, E_FAIL},
      {"IFilterMapper2::RegisterFilter", E_ACCESSDENIED, E_ACCESSDENIED},
      {"IFilterMapper2::RegisterFilter", kFileNotFound, S_OK},
      {"IFilterMapper2::UnregisterFilter", E_FAIL, S_OK},  // the removal before registering is ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // Only the mapper is reset, so from the second case on the class keys already exist and
    // registration writes over them.
    host::mapper::Reset();
    host::mapper::FailCall(c.method, c.result);
    EXPECT_EQ(DllRegisterServer(), c.expected);
  }

  // With the older mapper, a failing pin stops the registration.
  host::mapper::Reset();
  // Pin types are registered by a call of their own only on the older path, so the newer mapper
  // must be made unavailable first.
  host::mapper::FailCreate(host::mapper::Kind::Mapper2, REGDB_E_CLASSNOTREG);
  host::mapper::FailCall("IFilterMapper::RegisterPinType", E_FAIL);
  EXPECT_EQ(DllRegisterServer(), E_FAIL);
}

TEST_F(Registration, UnregisterFailures) {
  ASSERT_EQ(DllRegisterServer(), S_OK);

  // A mapper failure leaves the class key alone.
  host::mapper::FailCall("IFilterMapper2::UnregisterFilter", E_ACCESSDENIED);
  EXPECT_EQ(DllUnregisterServer(), E_ACCESSDENIED);
  EXPECT_TRUE(host::registry::KeyExists(kServerKey));
  // Drops the injected failure. This matters because E_ACCESSDENIED and
  // HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) are the same value, 0x80070005: if the mapper still
  // failed, the registry checks below would pass without reaching the registry.
  host::mapper::Reset();

  // A key that cannot be deleted, or opened for other reasons than its
  // absence, is a failure, never reported as success.
  host::registry::FailCall(host::registry::Call::DeleteKey, ERROR_ACCESS_DENIED);
  EXPECT_EQ(DllUnregisterServer(), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  host::registry::ClearFailures();
  host::registry::FailCall(host::registry::Call::Open, ERROR_ACCESS_DENIED);
  EXPECT_EQ(DllUnregisterServer(), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  host::registry::ClearFailures();
  EXPECT_TRUE(host::registry::KeyExists(kClassKey));

  // With the failures cleared the same call completes, so a failed unregistration can simply be
  // repeated.
  EXPECT_EQ(DllUnregisterServer(), S_OK);
  EXPECT_FALSE(host::registry::KeyExists(kClassKey));
}

TEST(ClassFactory, ServesOnlyTheSplitter) {
  // Starts out non-null so that the check below proves the failing call cleared it.
  void* pv = reinterpret_cast<void*>(1);
  EXPECT_EQ(DllGetClassObject(CLSID_RecordingSource, IID_IClassFactory, &pv), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(pv, nullptr);
  EXPECT_EQ(DllGetClassObject(CLSID_FilterGraph, IID_IClassFactory, &pv), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(DllGetClassObject(CLSID_FileSplitter, IID_IClassFactory, nullptr), E_POINTER);
  // The class is served, but a class object is not a filter; filters come from CreateInstance.
  EXPECT_EQ(DllGetClassObject(CLSID_FileSplitter, IID_IBaseFilter, &pv), E_NOINTERFACE);

  IClassFactory* factory = nullptr;
  ASSERT_EQ(DllGetClassObject(CLSID_FileSplitter, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
            S_OK);
  ASSERT_NE(factory, nullptr);
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);  // a factory is alive

  IBaseFilter* filter = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&filter)), S_OK);
  CLSID clsid = GUID_NULL;
  EXPECT_EQ(filter->GetClassID(&clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_FileSplitter);

  // Aggregation hands out the inner IUnknown only.
  EXPECT_EQ(factory->CreateInstance(filter, IID_IBaseFilter, &pv), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(pv, nullptr);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IAsyncReader, &pv), E_NOINTERFACE);
  EXPECT_EQ(pv, nullptr);

  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);  // a filter is alive
  filter->Release();

  // Locked while the factory still exists, so that after its release the lock alone keeps the
  // module loaded.
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  factory->Release();
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);  // locked without a factory
  // The lock count belongs to the module, not to one factory: a newly obtained factory can undo
  // the lock taken through the released one.
  ASSERT_EQ(DllGetClassObject(CLSID_FileSplitter, IID_IUnknown, reinterpret_cast<void**>(&factory)), S_OK);
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  factory->Release();
  EXPECT_EQ(DllCanUnloadNow(), S_OK);  // nothing alive, nothing locked
}

TEST(ClassFactory, CreatesThroughCoCreateInstance) {
  // Routes the class to the module's entry point within this process, so CoCreateInstance can find
  // it. The entry is removed again at the end, after the filter is released.
  host::RegisterInProcServer(DllGetClassObject, {CLSID_FileSplitter});
  ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
  IBaseFilter* filter = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_FileSplitter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                             reinterpret_cast<void**>(&filter)),
            S_OK);
  IEnumPins* pins = nullptr;
  ASSERT_EQ(filter->EnumPins(&pins), S_OK);
  IPin* pin = nullptr;
  ASSERT_EQ(pins->Next(1, &pin, nullptr), S_OK);
  PIN_INFO info{};
  ASSERT_EQ(pin->QueryPinInfo(&info), S_OK);
  EXPECT_EQ(std::wstring(info.achName), L"Stream In");
  EXPECT_EQ(info.dir, PINDIR_INPUT);
  // QueryPinInfo returns the filter with a reference added, which the caller has to release or the
  // filter would never be destroyed.
  if (info.pFilter) info.pFilter->Release();
  pin->Release();
  EXPECT_EQ(pins->Next(1, &pin, nullptr), S_FALSE);  // only the input before a connection
  pins->Release();
  filter->Release();
  host::UnregisterInProcClass(CLSID_FileSplitter);
  CoUninitialize();
}

}  // namespace
