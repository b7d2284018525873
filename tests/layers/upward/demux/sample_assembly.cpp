// An upward include: the demultiplexer reaching for the filter.
#include "demux/group_parser.h"
#include "filter/splitter.h"
