// The pull reader reaching for the filter's input pin.
#include "demux/layout.h"
#include "filter/input_pin.h"
