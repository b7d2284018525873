// Outputs that appear whole or not at all. Everything a run writes goes under
// a name unique to the run (a fresh directory beside the output directory, a
// temporary file beside an output file) and takes its real name only once the
// run has completed. Temporary paths are registered, so that SIGINT and
// SIGTERM remove them before the process exits with 130 or 143.
#pragma once

#include <string>

// Takes SIGINT and SIGTERM on a thread of its own from now on, and ignores
// SIGPIPE (a closed pipe is then a failed write like any other). Call it
// before any other thread starts: they inherit the blocked signals.
void InstallSignalHandling();

// The names a demux writes into its output directory.
extern const char* const kOutputNames[5];

// A directory of outputs, filled in a fresh temporary directory beside it and
// swapped in at the end. The earlier outputs stay exactly as they were until
// the swap, and are removed after it.
class COutputDir {
 public:
  COutputDir() = default;
  ~COutputDir() { Discard(); }
  COutputDir(const COutputDir&) = delete;
  COutputDir& operator=(const COutputDir&) = delete;

  // Whether dir can take the outputs, creating nothing: an existing directory
  // that holds nothing but outputs of earlier runs, or a new one whose parent
  // exists. Both need a writable parent for the temporary directory.
  static bool Check(const std::string& dir, std::string* why);
  // Creates the temporary directory beside dir.
  bool Create(const std::string& dir, std::string* error);
  // The path of an output in the temporary directory, registered for removal.
  std::string File(const char* name);
  // Moves the temporary directory to dir, in place of what was there.
  bool Commit(std::string* error);
  // Removes the temporary directory and what is in it.
  void Discard();

 private:
  std::string m_target;
  std::string m_temp;
  bool m_bTargetExisted = false;
};

// One output file written under a temporary name beside it and renamed at
// the end; a device or a pipe (/dev/stdout, a FIFO) is written in place.
class COutputFile {
 public:
  COutputFile() = default;
  ~COutputFile() { Discard(); }
  COutputFile(const COutputFile&) = delete;
  COutputFile& operator=(const COutputFile&) = delete;

  // Whether path can be written, creating nothing.
  static bool Check(const std::string& path, std::string* why);
  // Opens the file to write; -1 with *error set on failure.
  int Create(const std::string& path, std::string* error);
  const std::string& WritePath() const { return m_temp.empty() ? m_target : m_temp; }
  // Renames it to its name. The descriptor must be closed first.
  bool Commit(std::string* error);
  void Discard();

 private:
  std::string m_target;
  std::string m_temp;  // empty when written in place
};
