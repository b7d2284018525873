#include "source/source_registration.h"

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

// A recording file starts with its stream header, whose first four bytes are
// the video codec tag. Four bytes, every bit compared, at offset 0.
const char* const kPatterns[] = {
    "0,4,,34485A51",  // "4HZQ"
    "0,4,,344D5A51",  // "4MZQ"
    "0,4,,344D5851",  // "4MXQ"
};

}  // namespace

// A source is chosen by the file it opens, never by intelligent connect.
const AMOVIESETUP_FILTER sudRecordingSource = {&CLSID_RecordingSource, L"Velkaro Recording Source",
                                               MERIT_UNLIKELY, 1, &sudOutput};

const CheckBytesSetup kRecordingCheckBytes = {&MEDIATYPE_Stream, &MEDIASUBTYPE_RecorderSystem,
                                              &CLSID_RecordingSource, kPatterns,
                                              static_cast<int>(sizeof kPatterns / sizeof kPatterns[0])};

HRESULT RecordingSourceRegisterServer(BOOL bRegister) {
  HRESULT hr;
  if (bRegister) {
    hr = AMovieRegisterTemplates(TRUE, &kRecordingSourceTemplate, 1);
    if (SUCCEEDED(hr)) hr = AMovieRegisterCheckBytes(TRUE, kRecordingCheckBytes);
  } else {
    hr = AMovieRegisterCheckBytes(FALSE, kRecordingCheckBytes);
    if (SUCCEEDED(hr)) hr = AMovieRegisterTemplates(FALSE, &kRecordingSourceTemplate, 1);
  }
  return hr;
}
