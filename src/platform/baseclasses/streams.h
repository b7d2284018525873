// Our DirectShow base classes, on top of the platform's COM and DirectShow
// declarations (the system's on Windows, the host layer's elsewhere). Include
// "platform/dshow.h", which includes this.
#pragma once

#include "combase.h"
#include "comref.h"
#include "mtype.h"
#include "setup.h"
#include "amalloc.h"
#include "amfilter.h"

#if __has_include("pospass.h")
#include "pospass.h"
#endif
#include "renderer.h"
#if __has_include("factory.h")
#include "factory.h"
#endif
