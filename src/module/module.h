// The module's own entry points. DllGetClassObject and DllCanUnloadNow come
// from the base classes (baseclasses/factory.h).
#pragma once

#include "platform/dshow.h"

STDAPI DllRegisterServer();
STDAPI DllUnregisterServer();
