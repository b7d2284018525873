// Downward includes only: nothing to report here.
#include "demux/demultiplexer.h"
#include "platform/dshow.h"
#include "reader/pull_reader.h"
