// generate: a synthetic recording written group by group, damaged as asked,
// under a temporary name that becomes OUT once the whole file is written.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tool.h"

int RunGenerate(const GenerateCommand& c) {
  // A device or a pipe (/dev/null, /dev/stdout) is written in place: only a
  // regular file goes through a temporary name.
  struct stat st;
  const bool in_place = ::stat(c.out.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
  const std::string part = in_place ? c.out : c.out + ".part";
  std::FILE* f = std::fopen(part.c_str(), "wb");
  if (!f) return Fail(kExitOutput, "cannot write " + part + ": " + std::strerror(errno));
  static char buffer[1 << 20];
  std::setvbuf(f, buffer, _IOFBF, sizeof(buffer));
  const recording::WriteResult r = recording::WriteRecording(f, c.options, c.damage);
  const int err = errno;
  if (std::fclose(f) != 0 || !r.ok) {
    if (!in_place) std::remove(part.c_str());
    return Fail(kExitOutput, "cannot write " + part + ": " + std::strerror(r.ok ? errno : err));
  }
  if (!in_place && std::rename(part.c_str(), c.out.c_str()) != 0) {
    const int e = errno;
    std::remove(part.c_str());
    return Fail(kExitOutput, "cannot rename " + part + " to " + c.out + ": " + std::strerror(e));
  }
  // Written to a pipe or the terminal, the file is the output: the note goes to stderr.
  std::fprintf(in_place ? stderr : stdout,
               "velkaro-split: wrote %s: %llu groups, %llu audio blocks, %llu video blocks, %llu bytes\n",
               c.out.c_str(), static_cast<unsigned long long>(r.groups),
               static_cast<unsigned long long>(r.audio_blocks),
               static_cast<unsigned long long>(r.video_blocks), static_cast<unsigned long long>(r.bytes));
  return kExitOk;
}
