/*
 * Prints the error line and hands code back, so callers can return Fail(...) directly.
 */
#include "tool.h"

#include <cstdio>

int Fail(int code, const std::string& text) {
  std::fprintf(stderr, "velkaro-split: %s\n", text.c_str());
  return code;
}
