// VelkaroFileSplitter.ax: one class, the splitter filter, registered with one
// input pin. Its output pins depend on the stream and are not registered.
#include "filter/splitter.h"
#include "ids/ids.h"
#include "module/module.h"

namespace {

const AMOVIESETUP_MEDIATYPE sudStreamInType = {&MEDIATYPE_RecorderStream, &MEDIASUBTYPE_RecorderSystem};

WCHAR wszStreamIn[] = L"Stream In";

const AMOVIESETUP_PIN sudStreamIn = {
    wszStreamIn,  // name
    FALSE,        // rendered
    FALSE,        // output
    FALSE,        // zero
    FALSE,        // many
    &CLSID_NULL,  // connects to filter
    nullptr,      // connects to pin
    1,            // media types
    &sudStreamInType,
};

const AMOVIESETUP_FILTER sudFileSplitter = {&CLSID_FileSplitter, L"Velkaro File Splitter", MERIT_PREFERRED, 1,
                                            &sudStreamIn};

}  // namespace

CFactoryTemplate g_Templates[] = {
    {L"Velkaro File Splitter", &CLSID_FileSplitter, CFileSplitter::CreateInstance, nullptr, &sudFileSplitter},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

STDAPI DllRegisterServer() { return AMovieDllRegisterServer2(TRUE); }

STDAPI DllUnregisterServer() { return AMovieDllRegisterServer2(FALSE); }
