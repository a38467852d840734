// Replacing a file by writing a temporary sibling and renaming it over the
// old one; see aFile_Replace in aFile.h and unix/aFileReplace.h.
#include "unix/aFileReplace.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "unix/aFile.h"

namespace {

constexpr int kMaxNameAttempts = 16;
constexpr mode_t kNewFileMode = 0666;  // narrowed by the umask like any new file
constexpr mode_t kLockFileMode = 0600;
constexpr const char* kTempMark = ".tmp";
// Between tries while another process holds a lock, in ms: flock has no timed
// form, and a blocking flock could not be given up at the bound.
constexpr uint32_t kLockPollMs = 10;
// Size of the buffer a write check fills the temporary file from, in bytes.
constexpr size_t kCheckChunk = 4096;

std::atomic<unsigned> sTempCounter{0};

void sSetError(int* sysError, int value) {
  if (sysError != nullptr) *sysError = value;
}

// Flushes the directory entry of the rename; best effort, since some file
// systems refuse fsync on directories.
void sSyncDirectory(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  (void)close(fd);
}

// "dir/.BASE.tmpPID-N": the pid names the writer, so a later run can tell a
// leftover of a killed process from a file being written right now.
std::string sTempName(const std::string& dir, const std::string& base) {
  return dir + "/." + base + kTempMark + std::to_string(getpid()) + "-" + std::to_string(sTempCounter++);
}

void sSplitPath(const std::string& path, std::string* dir, std::string* base) {
  const size_t slash = path.rfind('/');
  *dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  *base = slash == std::string::npos ? path : path.substr(slash + 1);
}

bool sValidBase(const std::string& base) {
  return !base.empty() && base != "." && base != "..";
}

// Creates a new temporary sibling; -1 with errno set when none can be made.
int sCreateTemp(const std::string& dir, const std::string& base, std::string* temp) {
  int fd = -1;
  for (int attempt = 0; attempt < kMaxNameAttempts && fd < 0; ++attempt) {
    *temp = sTempName(dir, base);
    fd = open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
    if (fd < 0 && errno != EEXIST) break;
  }
  return fd;
}

bool sAllDigits(const std::string& text) {
  return !text.empty() && text.size() <= 10 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool sWriteAll(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Refuses what an open of an existing target for writing would refuse:
// renaming over it would otherwise bypass the file's own mode. *old holds
// its status when *exists.
aErr sCheckTarget(const std::string& path, struct stat* old, bool* exists, int* sysError) {
  *exists = stat(path.c_str(), old) == 0;
  if (!*exists) return aErrNone;
  if (S_ISDIR(old->st_mode)) {
    sSetError(sysError, EISDIR);
    return aErrNotFound;
  }
  if (access(path.c_str(), W_OK) != 0) {
    sSetError(sysError, errno);
    return aErrNotFound;
  }
  return aErrNone;
}

// Splits target into its directory and name and refuses a name that cannot
// be replaced or a target an open for writing would refuse.
aErr sPrepareTarget(const std::string& path, std::string* dir, std::string* base, struct stat* old,
                    bool* exists, int* sysError) {
  sSplitPath(path, dir, base);
  if (!sValidBase(*base)) {
    sSetError(sysError, EINVAL);
    return aErrParam;
  }
  return sCheckTarget(path, old, exists, sysError);
}

}  // namespace

aErr aFile_ReplaceOpen(const char* target, const char* tempDir, aFileReplacement* r, int* sysError) {
  sSetError(sysError, 0);
  if (target == nullptr || r == nullptr) {
    sSetError(sysError, EINVAL);
    return aErrParam;
  }
  *r = aFileReplacement();
  const std::string path(target);
  std::string dir;
  std::string base;
  // The old file's permissions are kept.
  struct stat old;
  bool exists = false;
  const aErr refused = sPrepareTarget(path, &dir, &base, &old, &exists, sysError);
  if (refused != aErrNone) return refused;

  std::string temp;
  const int fd = sCreateTemp(tempDir != nullptr ? std::string(tempDir) : dir, base, &temp);
  if (fd < 0) {
    sSetError(sysError, errno);
    return aErrNotFound;
  }
  r->fd = fd;
  r->temp = temp;
  r->target = path;
  r->keepMode = exists;
  r->mode = old.st_mode & 07777;
  if (exists && fchmod(fd, r->mode) != 0) {
    sSetError(sysError, errno);
    aFile_ReplaceDiscard(r);
    return aErrIO;
  }
  return aErrNone;
}

aErr aFile_ReplaceWrite(aFileReplacement* r, const void* data, size_t size, int* sysError) {
  sSetError(sysError, 0);
  if (r == nullptr || r->fd < 0 || (data == nullptr && size != 0)) {
    sSetError(sysError, EINVAL);
    return aErrParam;
  }
  if (!sWriteAll(r->fd, static_cast<const unsigned char*>(data), size)) {
    sSetError(sysError, errno);
    aFile_ReplaceDiscard(r);
    return aErrIO;
  }
  return aErrNone;
}

aErr aFile_ReplaceSync(aFileReplacement* r, int* sysError) {
  sSetError(sysError, 0);
  if (r == nullptr || r->fd < 0) {
    sSetError(sysError, EINVAL);
    return aErrParam;
  }
  if (fsync(r->fd) != 0) {
    sSetError(sysError, errno);
    aFile_ReplaceDiscard(r);
    return aErrIO;
  }
  return aErrNone;
}

aErr aFile_ReplaceCommit(aFileReplacement* r, int* sysError) {
  const aErr synced = aFile_ReplaceSync(r, sysError);
  if (synced != aErrNone) return synced;
  const int fd = r->fd;
  r->fd = -1;
  if (close(fd) != 0) {
    sSetError(sysError, errno);
    aFile_ReplaceDiscard(r);
    return aErrIO;
  }
  if (rename(r->temp.c_str(), r->target.c_str()) != 0) {
    sSetError(sysError, errno);
    aFile_ReplaceDiscard(r);
    return aErrWrite;
  }
  r->temp.clear();
  std::string dir;
  std::string base;
  sSplitPath(r->target, &dir, &base);
  sSyncDirectory(dir);
  return aErrNone;
}

void aFile_ReplaceDiscard(aFileReplacement* r) {
  if (r == nullptr) return;
  const int saved = errno;  // callers report the failure that led here
  if (r->fd >= 0) (void)close(r->fd);
  r->fd = -1;
  if (!r->temp.empty()) (void)unlink(r->temp.c_str());
  r->temp.clear();
  errno = saved;
}

aErr aFile_Replace(const char* target, const void* data, size_t size, int* sysError) {
  sSetError(sysError, 0);
  if (data == nullptr && size != 0) {
    sSetError(sysError, EINVAL);
    return aErrParam;
  }
  aFileReplacement r;
  aErr result = aFile_ReplaceOpen(target, nullptr, &r, sysError);
  if (result == aErrNone) result = aFile_ReplaceWrite(&r, data, size, sysError);
  if (result == aErrNone) result = aFile_ReplaceCommit(&r, sysError);
  return result;
}

bool aFile_IsReplaceTemp(const char* name, pid_t* pid) {
  if (name == nullptr || name[0] != '.') return false;
  const std::string entry(name);
  const size_t mark = entry.rfind(kTempMark);
  // At least "." and one character of the replaced file's name before it.
  if (mark == std::string::npos || mark < 2) return false;
  const std::string tail = entry.substr(mark + std::strlen(kTempMark));
  const size_t dash = tail.find('-');
  if (dash == std::string::npos || !sAllDigits(tail.substr(0, dash)) || !sAllDigits(tail.substr(dash + 1)))
    return false;
  const unsigned long long value = std::stoull(tail.substr(0, dash));
  if (value == 0 || value > static_cast<unsigned long long>(INT_MAX)) return false;
  if (pid != nullptr) *pid = static_cast<pid_t>(value);
  return true;
}

size_t aFile_RemoveStaleReplaceTemps(const char* directory) {
  if (directory == nullptr) return 0;
  DIR* listing = opendir(directory);
  if (listing == nullptr) return 0;
  std::vector<std::string> stale;
  while (const struct dirent* entry = readdir(listing)) {
    pid_t pid = 0;
    if (!aFile_IsReplaceTemp(entry->d_name, &pid)) continue;
    // Only ESRCH says the writer is gone; EPERM is a live process of another
    // user, and our own pid is a write in progress.
    if (pid != getpid() && kill(pid, 0) != 0 && errno == ESRCH) stale.emplace_back(entry->d_name);
  }
  closedir(listing);
  size_t removed = 0;
  const std::string dir(directory);
  for (const std::string& name : stale) {
    if (unlink((dir + "/" + name).c_str()) == 0) ++removed;
  }
  return removed;
}

aErr aFile_CheckReplace(const char* target, size_t size, int* sysError) {
  sSetError(sysError, 0);
  if (target == nullptr) {
    sSetError(sysError, EINVAL);
    return aErrParam;
  }
  const std::string path(target);
  std::string dir;
  std::string base;
  struct stat st;
  bool exists = false;
  const aErr refused = sPrepareTarget(path, &dir, &base, &st, &exists, sysError);
  if (refused != aErrNone) return refused;
  // A directory still to be made would be made in its nearest ancestor.
  while (stat(dir.c_str(), &st) != 0 && errno == ENOENT && dir != "/" && dir != ".") {
    std::string parent;
    sSplitPath(dir, &parent, &base);
    dir = parent;
  }
  std::string temp;
  const int fd = sCreateTemp(dir, "check", &temp);
  if (fd < 0) {
    sSetError(sysError, errno);
    return aErrNotFound;
  }
  const std::vector<unsigned char> chunk(std::min(size, kCheckChunk), '\n');
  aErr result = aErrNone;
  for (size_t left = size; left > 0 && result == aErrNone;) {
    const size_t n = std::min(left, chunk.size());
    if (!sWriteAll(fd, chunk.data(), n)) result = aErrIO;
    left -= n;
  }
  if (result == aErrNone && fsync(fd) != 0) result = aErrIO;
  int saved = result != aErrNone ? errno : 0;
  if (close(fd) != 0 && result == aErrNone) {
    saved = errno;
    result = aErrIO;
  }
  (void)unlink(temp.c_str());
  sSetError(sysError, saved);
  return result;
}

aErr aFile_Lock(const char* path, uint32_t waitMs, aFileLock* lock, int* sysError) {
  sSetError(sysError, 0);
  if (path == nullptr || lock == nullptr) {
    sSetError(sysError, EINVAL);
    return aErrParam;
  }
  lock->fd = -1;
  const int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLockFileMode);
  if (fd < 0) {
    sSetError(sysError, errno);
    return aErrIO;
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      sSetError(sysError, errno);
      (void)close(fd);
      return aErrIO;
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      (void)close(fd);
      sSetError(sysError, EWOULDBLOCK);
      return aErrBusy;
    }
    std::this_thread::sleep_for(
        std::min<Clock::duration>(std::chrono::milliseconds(kLockPollMs), deadline - now));
  }
  lock->fd = fd;
  return aErrNone;
}

void aFile_Unlock(aFileLock* lock) {
  if (lock == nullptr || lock->fd < 0) return;
  (void)close(lock->fd);
  lock->fd = -1;
}
