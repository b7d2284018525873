// The one platform header. On Windows it brings in the system's own COM and
// DirectShow headers; elsewhere the host layer's equivalents. Our base classes
// sit on top of either. No other source file tests for the platform.
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <objbase.h>
#include <olectl.h>
#include <strmif.h>
#include <uuids.h>
#include <amvideo.h>
#include <mmreg.h>
#include <evcode.h>
#include <vfwmsgs.h>
#include <control.h>
#else
#include "dshow/dshow.h"
#endif

#include "baseclasses/streams.h"
