// The host's in-process class table, which CoCreateInstance looks in. A
// class id is registered with a function that creates an object of the
// class; CLSID_MemoryAllocator is registered from the start.
#pragma once

#include <functional>
#include <initializer_list>

#include "platform/win32/win32.h"

namespace host {

// Creates an object, aggregated in pUnkOuter when it is not null, and
// returns its riid interface in *ppv.
using ClassCreator = std::function<HRESULT(IUnknown* pUnkOuter, REFIID riid, void** ppv)>;

// Registers or replaces the creator of a class.
void RegisterInProcClass(REFCLSID clsid, ClassCreator create);
// Removes a class; false if it was not registered.
bool UnregisterInProcClass(REFCLSID clsid);

// The module-style way: each class id is served by asking getClassObject
// (a module's DllGetClassObject) for its IClassFactory.
using GetClassObjectFunction = HRESULT (*)(REFCLSID rclsid, REFIID riid, void** ppv);
void RegisterInProcServer(GetClassObjectFunction getClassObject, std::initializer_list<CLSID> clsids);

}  // namespace host
