// The Windows test program's entry: COM on the main thread, then GoogleTest.
#include <gtest/gtest.h>

#include <cstdlib>

#include "win/win_env.h"

namespace wintest {
namespace {

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // A variable set to an empty string counts as unset and gives the fallback.
  return v && *v ? v : fallback;
}

}  // namespace

std::string DataDir() { return Env("VELKARO_WIN_DATA", "."); }
std::string ModuleDir() { return Env("VELKARO_MODULE_DIR", "."); }
// atof yields 0 for text that does not start with a number.
double SeekSeconds() { return std::atof(Env("VELKARO_SEEK_SECONDS", "2").c_str()); }
double PlaySeekSeconds() { return std::atof(Env("VELKARO_PLAY_SEEK_SECONDS", "1").c_str()); }
double Rate() { return std::atof(Env("VELKARO_RATE", "2").c_str()); }
std::string Recording(const std::string& kind) { return DataDir() + "\\" + kind + ".rec"; }

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

}  // namespace wintest

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // S_FALSE, COM already initialized on this thread, passes as success. Exit code 2 differs from
  // the 1 that failed tests give.
  if (FAILED(CoInitialize(nullptr))) return 2;
  // The result is held so that COM is shut down only after the tests have run.
  const int rc = RUN_ALL_TESTS();
  CoUninitialize();
  return rc;
}
