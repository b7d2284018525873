// The filter mapper for non-Windows builds: CLSID_FilterMapper2
// (IFilterMapper2) and CLSID_FilterMapper (IFilterMapper) over one record of
// registered filters, as both write the same registrations on Windows. Its
// results follow the documented ones: unregistering a filter that is not
// registered gives HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), registering one
// again replaces it. Tests read the record, the order of the calls, and make
// creation or chosen calls fail.
#pragma once

#include "../dshow/dshow.h"

#include <optional>
#include <string>
#include <vector>

namespace host::mapper {

struct PinType {
  GUID major;
  GUID minor;
};

struct Pin {
  std::wstring name;
  bool rendered = false;
  bool output = false;
  bool zero = false;
  bool many = false;
  CLSID connectsToFilter = GUID_NULL;
  std::wstring connectsToPin;
  std::vector<PinType> types;
};

struct Filter {
  CLSID clsid = GUID_NULL;
  std::wstring name;
  DWORD merit = 0;
  CLSID category = GUID_NULL;  // CLSID_LegacyAmFilterCategory unless one was given
  std::wstring instance;       // empty unless one was given
  std::vector<Pin> pins;
};

enum class Kind { Mapper2, Mapper };

// Puts both mapper classes in the host's class table, so that CoCreateInstance
// creates them. Idempotent.
void Install();
// Forgets every registration, the call log and the injected failures.
void Reset();

std::vector<Filter> Filters();
std::optional<Filter> Find(REFCLSID clsid);
// Every method called, in order, as "IFilterMapper2::RegisterFilter".
std::vector<std::string> Calls();
// Mapper objects created and not yet released.
long LiveObjects();

// Creation of that kind of mapper fails with hr until Reset.
void FailCreate(Kind kind, HRESULT hr);
// The method (named as in Calls) succeeds `after` more times, then fails with
// hr until Reset; a failing call changes nothing.
void FailCall(const std::string& method, HRESULT hr, unsigned after = 0);

// The creation functions behind the class table entries.
HRESULT CreateFilterMapper2(IUnknown* pUnkOuter, REFIID riid, void** ppv);
HRESULT CreateFilterMapper(IUnknown* pUnkOuter, REFIID riid, void** ppv);

}  // namespace host::mapper
