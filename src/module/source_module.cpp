// VelkaroRecordingSource.ax: the recording source filter as a module of its
// own, registered with its one output pin.
#include "ids/ids.h"
#include "module/module.h"
#include "source/recording_source.h"

namespace {

const AMOVIESETUP_MEDIATYPE sudOutputType = {&MEDIATYPE_RecorderStream, &MEDIASUBTYPE_RecorderSystem};

WCHAR wszOutput[] = L"Output";

const AMOVIESETUP_PIN sudOutput = {
    wszOutput,    // name
    FALSE,        // rendered
    TRUE,         // output
    FALSE,        // zero
    FALSE,        // many
    &CLSID_NULL,  // connects to filter
    nullptr,      // connects to pin
    1,            // media types
    &sudOutputType,
};

// A source is chosen by the file it opens, never by intelligent connect.
const AMOVIESETUP_FILTER sudRecordingSource = {&CLSID_RecordingSource, L"Velkaro Recording Source",
                                               MERIT_UNLIKELY, 1, &sudOutput};

}  // namespace

CFactoryTemplate g_Templates[] = {
    {L"Velkaro Recording Source", &CLSID_RecordingSource, CRecordingSource::CreateInstance, nullptr,
     &sudRecordingSource},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

STDAPI DllRegisterServer() { return AMovieDllRegisterServer2(TRUE); }

STDAPI DllUnregisterServer() { return AMovieDllRegisterServer2(FALSE); }
