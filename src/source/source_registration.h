// What the recording source's module registers: its class, its filter mapper
// entry with its one output pin, and the check bytes by which a filter graph
// asked to open a file by name (AddSourceFilter, RenderFile) recognises a
// recording from its first bytes and picks this source for it.
#pragma once

#include "ids/ids.h"
#include "platform/dshow.h"
#include "source/recording_source.h"

extern const AMOVIESETUP_FILTER sudRecordingSource;

// The module's one class.
inline constexpr CFactoryTemplate kRecordingSourceTemplate = {
    L"Velkaro Recording Source", &CLSID_RecordingSource, CRecordingSource::CreateInstance, nullptr,
    &sudRecordingSource};

// The check bytes: under Media Type\{MEDIATYPE_Stream}\{MEDIASUBTYPE_RecorderSystem},
// one pattern per video codec tag a recording's stream header starts with.
extern const CheckBytesSetup kRecordingCheckBytes;

// DllRegisterServer (TRUE) and DllUnregisterServer (FALSE) of the module.
// Registering writes the class and mapper entry first and the check bytes
// after them, so that the check bytes never name a class that is not there;
// unregistering removes the check bytes first for the same reason, and
// leaves the class alone when that fails.
HRESULT RecordingSourceRegisterServer(BOOL bRegister);
