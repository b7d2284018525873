/*
 * Writes outputs under temporary names beside their targets and renames them into place on Commit,
 * so the earlier results stay as they are until then. Callers can Check a path before any work,
 * then Create, write, and end with Commit or Discard; a non-empty m_temp marks an output still
 * pending. Temporary paths are also listed in one process-wide registry, from which a signal
 * thread removes them on SIGINT or SIGTERM. The registry's lock covers creating, moving and
 * removing them, so the list and the disk agree whenever that thread gets in.
 */
#include "output_set.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

// Check, Commit and Discard all go by this list. An output missing from it would stay behind when
// a directory is cleared, and a later Check would refuse the directory as holding a foreign file.
const char* const kOutputNames[5] = {"video.bin", "audio.bin", "index.jsonl", "video.es", "audio.es"};

namespace {

// The run's temporary paths. The signal thread removes them under the same
// lock that moving outputs into place holds, so a signal never lands half
// way through a swap.
struct TempPaths {
  std::mutex lock;
  std::vector<std::string> files;
  std::vector<std::string> dirs;

  // The caller must hold the lock. Files go before directories because rmdir only removes an empty
  // one.
  void RemoveAllLocked() {
    for (const std::string& f : files) ::unlink(f.c_str());
    for (const std::string& d : dirs) ::rmdir(d.c_str());
    files.clear();
    dirs.clear();
  }
};

TempPaths& Temps() {
  static TempPaths* t = new TempPaths;  // never destroyed: the signal thread may use it at exit
  return *t;
}

void Forget(std::vector<std::string>& v, const std::string& path) {
  v.erase(std::remove(v.begin(), v.end(), path), v.end());
}

// Takes the lock itself, so it must not be called with the lock held: std::mutex is not recursive.
void AddFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(Temps().lock);
  Temps().files.push_back(path);
}

// Reads errno, so it has to be called before anything else can change it.
std::string Error(const std::string& what) { return what + ": " + std::strerror(errno); }

bool IsOutputName(const char* name) {
  for (const char* n : kOutputNames) {
    if (std::strcmp(n, name) == 0) return true;
  }
  return false;
}

// The directory's entries that are not outputs of ours; false when it
// cannot be listed.
bool ForeignEntry(const std::string& dir, std::string* first, std::string* why) {
  // A true result only says that the listing worked; the caller must look at *first, which stays
  // empty when nothing foreign was found.
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    *why = Error("cannot list it");
    return false;
  }
  first->clear();
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (!IsOutputName(e->d_name)) {
      *first = e->d_name;
      break;
    }
  }
  ::closedir(d);
  return true;
}

// The directory's absolute path, symbolic links resolved, whether it exists
// or not (its parent must).
bool Resolve(const std::string& dir, std::string* path, std::string* why) {
  std::error_code ec;
  std::filesystem::path p(dir);
  while (p.has_relative_path() && !p.has_filename()) p = p.parent_path();  // "out/" is "out"
  // Links are resolved so that the later rename acts on the directory itself: if "out" is a link
  // to "run1", run1 is replaced and the link stays.
  std::filesystem::path full = std::filesystem::weakly_canonical(std::filesystem::absolute(p, ec), ec);
  if (ec) {
    *why = "cannot resolve the path: " + ec.message();
    return false;
  }
  *path = full.string();
  return true;
}

mode_t DefaultDirMode() {
  // The mask can only be read by setting it, so it is put back at once. A mask of 022 gives 0755
  // for directories, and 0644 for files once Create has applied 0666.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0777 & ~mask;
}

}  // namespace

void InstallSignalHandling() {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Threads started after this inherit the blocked mask, which leaves both signals pending for
  // sigwait below.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    // Held until the process ends, so no other thread can register or rename a temporary path
    // after the cleanup. The exit code is 128 plus the signal: 130 for SIGINT (2), 143 for SIGTERM
    // (15).
    std::lock_guard<std::mutex> lock(Temps().lock);
    Temps().RemoveAllLocked();
    std::fprintf(stderr, "\nvelkaro-split: %s: stopped, temporary files removed\n",
                 sig == SIGINT ? "interrupted" : "terminated");
    std::_Exit(128 + sig);
  }).detach();
}

// ---------------------------------------------------------------------------

bool COutputDir::Check(const std::string& dir, std::string* why) {
  std::string path;
  if (!Resolve(dir, &path, why)) return false;
  struct stat st;
  const std::string parent = std::filesystem::path(path).parent_path().string();
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      *why = "not a directory";
      return false;
    }
    std::string first;
    if (!ForeignEntry(path, &first, why)) return false;
    // Commit replaces the directory as a whole, so a foreign file in it would be lost from its
    // place.
    if (!first.empty()) {
      *why = "holds files that are not outputs of velkaro-split (\"" + first +
             "\"); give a new or empty directory, or the one of an earlier run";
      return false;
    }
    if (::access(path.c_str(), W_OK | X_OK) != 0) {
      *why = "not writable";
      return false;
    }
    // The temporary directory is made in the parent and renamed there, so write access to the
    // target alone is not enough.
    if (::access(parent.c_str(), W_OK | X_OK) != 0) {
      *why = Error("cannot write beside it in " + parent);
      return false;
    }
    return true;
  }
  if (errno != ENOENT) {
    *why = Error("cannot use it");
    return false;
  }
  bool ok = ::stat(parent.c_str(), &st) == 0;
  if (ok && !S_ISDIR(st.st_mode)) {
    // The stat succeeded and set no fitting errno, so one is supplied for the message below.
    errno = ENOTDIR;
    ok = false;
  }
  if (ok) ok = ::access(parent.c_str(), W_OK | X_OK) == 0;
  if (!ok) *why = Error("cannot create the directory");
  return ok;
}

bool COutputDir::Create(const std::string& dir, std::string* error) {
  Discard();
  std::string why;
  if (!Resolve(dir, &m_target, &why)) {
    *error = dir + ": " + why;
    return false;
  }
  const std::filesystem::path target(m_target);
  // Staying in the same parent keeps the rename within one directory: "out" is prepared as
  // ".out.velkaro-" plus six generated characters.
  std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".velkaro-XXXXXX")).string();
  struct stat st;
  m_bTargetExisted = ::stat(m_target.c_str(), &st) == 0;
  // mkdtemp creates the directory with mode 0700, so the mode to apply afterwards is taken from
  // the existing target or from the umask.
  const mode_t mode = m_bTargetExisted ? (st.st_mode & 07777) : DefaultDirMode();
  {
    // Registered in the same step as it is made, so a signal cannot miss it.
    std::lock_guard<std::mutex> lock(Temps().lock);
    if (!::mkdtemp(tmpl.data())) {
      *error = Error("cannot create a temporary directory beside " + m_target);
      return false;
    }
    Temps().dirs.push_back(tmpl);
  }
  m_temp = tmpl;
  ::chmod(m_temp.c_str(), mode);
  return true;
}

std::string COutputDir::File(const char* name) {
  const std::string path = m_temp + "/" + name;
  AddFile(path);
  return path;
}

bool COutputDir::Commit(std::string* error) {
  std::lock_guard<std::mutex> lock(Temps().lock);
  auto forget_temp = [&] {
    for (const char* n : kOutputNames) Forget(Temps().files, m_temp + "/" + n);
    Forget(Temps().dirs, m_temp);
  };
  // A new directory simply takes its name, unless one appeared meanwhile.
  if (::rename(m_temp.c_str(), m_target.c_str()) == 0) {
    forget_temp();
    m_temp.clear();
    return true;
  }
  // An empty target was already replaced by the rename above; these two codes mean that it has
  // entries. On each failure return m_temp stays set, so Discard can still clean up.
  if (errno != EEXIST && errno != ENOTEMPTY) {
    *error = Error("cannot move the outputs to " + m_target);
    return false;
  }
  // Swap the two directories in one step; the temporary name then holds
  // the earlier outputs, which go.
  if (::renameat2(AT_FDCWD, m_temp.c_str(), AT_FDCWD, m_target.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) {
      *error = Error("cannot move the outputs to " + m_target);
      return false;
    }
    // A file system without the swap: the earlier outputs step aside first,
    // so that the directory is never a mix of two runs.
    const std::string old = m_temp + ".old";
    if (::rename(m_target.c_str(), old.c_str()) != 0) {
      *error = Error("cannot move the earlier outputs out of " + m_target);
      return false;
    }
    if (::rename(m_temp.c_str(), m_target.c_str()) != 0) {
      *error = Error("cannot move the outputs to " + m_target);
      ::rename(old.c_str(), m_target.c_str());
      return false;
    }
    // Has to run before m_temp changes, because the lambda builds the names to forget from it; the
    // ".old" name was never registered.
    forget_temp();
    m_temp = old;
  }
  // m_temp now names the earlier outputs' directory, which held only
  // outputs when the run began.
  for (const char* n : kOutputNames) ::unlink((m_temp + "/" + n).c_str());
  // The new outputs are in place by now, so leftovers only cause a message and Commit still
  // succeeds.
  if (::rmdir(m_temp.c_str()) != 0) {
    std::fprintf(stderr, "velkaro-split: the earlier outputs are left in %s: %s\n", m_temp.c_str(),
                 std::strerror(errno));
  }
  forget_temp();
  m_temp.clear();
  return true;
}

void COutputDir::Discard() {
  // Empty after a Commit or an earlier Discard, which makes repeated calls harmless.
  if (m_temp.empty()) return;
  std::lock_guard<std::mutex> lock(Temps().lock);
  for (const char* n : kOutputNames) {
    const std::string f = m_temp + "/" + n;
    ::unlink(f.c_str());
    Forget(Temps().files, f);
  }
  ::rmdir(m_temp.c_str());
  Forget(Temps().dirs, m_temp);
  m_temp.clear();
}

// ---------------------------------------------------------------------------

bool COutputFile::Check(const std::string& path, std::string* why) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      *why = "is a directory";
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      if (::access(path.c_str(), W_OK) == 0) return true;
      *why = Error("cannot be written");
      return false;
    }
  }
  std::string parent = std::filesystem::path(path).parent_path().string();
  if (parent.empty()) parent = ".";
  if (::access(parent.c_str(), W_OK | X_OK) != 0) {
    *why = Error("cannot be written");
    return false;
  }
  return true;
}

int COutputFile::Create(const std::string& path, std::string* error) {
  Discard();
  m_target = path;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      *error = Error("cannot write " + path);
      return -1;
    }
    // Devices and pipes are written directly, as a rename would replace them with a regular file.
    // m_temp stays empty, so Commit and Discard have nothing to do.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) *error = Error("cannot write " + path);
    return fd;
  }
  std::string tmpl = path + ".XXXXXX.part";
  int fd = -1;
  {
    std::lock_guard<std::mutex> lock(Temps().lock);
    // The 5 is the length of ".part", which tells mkostemps where the six X characters end.
    fd = ::mkostemps(tmpl.data(), 5, O_CLOEXEC);
    if (fd < 0) {
      *error = Error("cannot write " + path);
      return -1;
    }
    Temps().files.push_back(tmpl);
  }
  m_temp = tmpl;
  // mkstemp makes it private; the output gets the mode any new file gets.
  ::fchmod(fd, 0666 & DefaultDirMode());
  return fd;
}

bool COutputFile::Commit(std::string* error) {
  if (m_temp.empty()) return true;
  std::lock_guard<std::mutex> lock(Temps().lock);
  if (::rename(m_temp.c_str(), m_target.c_str()) != 0) {
    *error = Error("cannot rename " + m_temp + " to " + m_target);
    return false;
  }
  Forget(Temps().files, m_temp);
  m_temp.clear();
  return true;
}

void COutputFile::Discard() {
  if (m_temp.empty()) return;
  std::lock_guard<std::mutex> lock(Temps().lock);
  ::unlink(m_temp.c_str());
  Forget(Temps().files, m_temp);
  m_temp.clear();
}
