// velkaro-split: runs recording files through the splitter on the host layer.
// Each command returns the process exit code; errors go to stderr as one line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "recording/recording.h"

// Exit codes, one per kind of failure; listed by --help and in the manual.
enum ExitCode : int {
  kExitOk = 0,
  kExitUsage = 2,        // bad command line, or an option the recording cannot honour
  kExitNoFile = 3,       // the recording cannot be opened
  kExitShortFile = 4,    // shorter than its 40-byte stream header
  kExitRefused = 5,      // the splitter refuses the stream header
  kExitOutput = 6,       // an output (standard output included) cannot be written
  kExitFailed = 7,       // reading or the graph failed while running
  kExitStream = 8,       // a stream cannot be delivered: no sink connects to its pin
  kExitInterrupt = 130,  // SIGINT (128 + 2)
  kExitTerminate = 143,  // SIGTERM (128 + 15)
};

// The exit codes as --help and the manual list them.
extern const char* const kExitCodeText;

// Prints "velkaro-split: <text>" on stderr and returns code.
int Fail(int code, const std::string& text);

struct ProbeOptions {
  std::string file;
  bool json = false;
  uint32_t fps = 0;
};

struct DemuxOptions {
  std::string file;
  std::string out_dir;  // empty with --null
  bool null_output = false;
  std::optional<double> seek_seconds;
  std::optional<double> rate;
  uint32_t fps = 0;  // 0: from the first group, or 25
  bool debug_output = false;
  // Which of the recording's streams to deliver; both unset: every one.
  bool want_video = true;
  bool want_audio = true;
  bool streams_given = false;
  bool payloads = false;  // video.es and audio.es beside the .bin files
  std::string index;      // --index: a file, "-" for standard output, empty for the default
};

struct GenerateCommand {
  std::string out;
  recording::GenerateOptions options;
  std::vector<recording::Damage> damage;
};

int RunProbe(const ProbeOptions& o);
int RunDemux(const DemuxOptions& o);
int RunGenerate(const GenerateCommand& c);
