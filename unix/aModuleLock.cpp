#include "unix/aModuleLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>

namespace {

// Check value of a live handle; cleared on release so a stale handle is refused.
constexpr uint32_t kModuleLockCheck = 0x4D4C434B;
// Between tries while another process holds the lock, in ms. flock has no
// timed form, and a blocking flock could not be given up at the bound.
constexpr uint32_t kModuleLockPollMs = 20;
constexpr const char* kRuntimeSubdirectory = "/corvalith";
constexpr const char* kTmpDirectoryPrefix = "/tmp/corvalith-";
// "%08X.lock" and its terminating zero.
constexpr size_t kLockNameSize = 16;
// A pid as text with its newline and terminating zero.
constexpr size_t kPidTextSize = 16;

}  // namespace

struct aModuleLockRecord {
  uint32_t check;
  int fd;
};

namespace {

using Clock = std::chrono::steady_clock;

// Ours and writable by nobody else: in a shared /tmp another user must not be
// able to create the directory first and swap our lock files.
bool sPrivateDirectory(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Closes fd and keeps the errno of the failure that came before.
void sCloseKeepingErrno(int fd) {
  const int kept = errno;
  close(fd);
  errno = kept;
}

// Makes the lock directory when missing and opens it. -1 with *err set:
// aErrPermission (errno EPERM) for one we must not trust, aErrIO otherwise.
int sOpenDirectory(const std::string& path, aErr* err) {
  *err = aErrIO;
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  // O_NOFOLLOW and the checks on the opened directory itself leave no gap
  // for a rename or a symbolic link between checking and using it.
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      *err = aErrPermission;
      errno = EPERM;
    }
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    sCloseKeepingErrno(fd);
    return -1;
  }
  if (!sPrivateDirectory(st)) {
    close(fd);
    *err = aErrPermission;
    errno = EPERM;
    return -1;
  }
  return fd;
}

// The pid the holder wrote, or 0 while it has not written it yet.
int sHolderPid(int fd) {
  char text[kPidTextSize] = {};
  if (pread(fd, text, sizeof text - 1, 0) <= 0) return 0;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  return end != text && *end == '\n' && pid > 0 && pid <= INT_MAX ? static_cast<int>(pid) : 0;
}

// Names this process as the holder. A waiter only uses it for its message,
// so the lock holds whether or not this succeeds.
bool sWritePid(int fd) {
  char text[kPidTextSize];
  const int length = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
  return ftruncate(fd, 0) == 0 && pwrite(fd, text, static_cast<size_t>(length), 0) == length;
}

}  // namespace

std::string aModuleLock_Directory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat st;
  if (runtime != nullptr && runtime[0] == '/' && stat(runtime, &st) == 0 && sPrivateDirectory(st)) {
    return std::string(runtime) + kRuntimeSubdirectory;
  }
  return kTmpDirectoryPrefix + std::to_string(geteuid());
}

std::string aModuleLock_BusyText(uint32_t serialNumber, int holderPid) {
  char text[96];
  if (holderPid > 0) {
    std::snprintf(text, sizeof text, "%08X is being updated by another process (pid %d)", serialNumber,
                  holderPid);
  } else {
    std::snprintf(text, sizeof text, "%08X is being updated by another process", serialNumber);
  }
  return text;
}

aErr aModuleLock_Acquire(uint32_t serialNumber, uint32_t waitMs, aModuleLockRef* lock, int* holderPid) {
  if (holderPid != nullptr) *holderPid = 0;
  if (lock == nullptr || serialNumber == 0) return aErrParam;
  *lock = nullptr;

  aErr err = aErrNone;
  const int directory = sOpenDirectory(aModuleLock_Directory(), &err);
  if (directory < 0) return err;
  char name[kLockNameSize];
  std::snprintf(name, sizeof name, "%08X.lock", serialNumber);
  // Close-on-exec: a program we start must not keep the module locked after we end.
  const int fd = openat(directory, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    sCloseKeepingErrno(directory);
    return aErrIO;
  }
  close(directory);

  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      sCloseKeepingErrno(fd);
      return aErrIO;
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      if (holderPid != nullptr) *holderPid = sHolderPid(fd);
      close(fd);
      return aErrBusy;
    }
    std::this_thread::sleep_for(
        std::min<Clock::duration>(std::chrono::milliseconds(kModuleLockPollMs), deadline - now));
  }

  aModuleLockRecord* record = new (std::nothrow) aModuleLockRecord;
  if (record == nullptr) {
    close(fd);
    return aErrMemory;
  }
  (void)sWritePid(fd);
  record->check = kModuleLockCheck;
  record->fd = fd;
  *lock = record;
  return aErrNone;
}

aErr aModuleLock_Release(aModuleLockRef* lock) {
  if (lock == nullptr || *lock == nullptr || (*lock)->check != kModuleLockCheck) return aErrParam;
  aModuleLockRecord* record = *lock;
  *lock = nullptr;
  // The lock file stays: removing it would let a waiter that already opened
  // it and a newcomer that creates a fresh one both hold "the" lock.
  close(record->fd);
  record->check = 0;
  delete record;
  return aErrNone;
}
