// VelkaroRecordingSource.ax: the recording source filter as a module of its
// own, registered with its one output pin and the check bytes that let a
// player open recordings by name (source/source_registration.h).
#include "module/module.h"
#include "source/source_registration.h"

CFactoryTemplate g_Templates[] = {kRecordingSourceTemplate};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

STDAPI DllRegisterServer() { return RecordingSourceRegisterServer(TRUE); }

STDAPI DllUnregisterServer() { return RecordingSourceRegisterServer(FALSE); }
