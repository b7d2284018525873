// The scanner reaching for the platform, which it must not need.
#include "demux/layout.h"
#include "platform/dshow.h"
