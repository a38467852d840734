// The module writer lock between real processes (flock belongs to an open
// file, so threads would not show it), below a scratch XDG_RUNTIME_DIR.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

#include "support/ChildProcess.h"
#include "support/Environment.h"
#include "unix/aModuleLock.h"
#include "unix/os_test_support.h"

namespace {

using std::chrono::milliseconds;
// Its eight upper-case hex digits name the lock file that the test reads back after acquiring.
constexpr uint32_t kSerial = 0x40F5849A;
// Short, so the busy case stays fast; the product's own bound is longer.
constexpr uint32_t kTestWaitMs = 300;

TEST(ModuleLockTest, OneWriterPerModuleInASafeDirectoryUntilItsProcessEnds) {
  TempDir run;
  ScopedEnv xdg("XDG_RUNTIME_DIR", run.path());
  const std::string dir = run / "corvalith";
  aModuleLockRef lock = nullptr;
  // What stands in the lock directory's place; another user's only as root.
  struct Unsafe {
    const char* what;
    mode_t mode;
    int owner;  // -1: ours
    bool link;
  };
  const Unsafe unsafe[] = {
      {"group-writable", 0770, -1, false},
      {"world-writable", 0703, -1, false},
      {"another user's", 0700, kNobodyUid, false},
      {"a symbolic link to a safe one", 0, -1, true},
  };
  for (const Unsafe& c : unsafe) {
    SCOPED_TRACE(c.what);
    // Giving the directory to another user needs chown rights, so that case runs only where the
    // test can switch users.
    if (c.owner >= 0 && !CanSwitchUser()) continue;
    if (c.link) {
      ASSERT_EQ(symlink(run.path().c_str(), dir.c_str()), 0);
    } else {
      // mkdir's mode is reduced by the umask, so chmod afterwards sets the exact bits each case
      // needs.
      ASSERT_TRUE(mkdir(dir.c_str(), 0700) == 0 && chmod(dir.c_str(), c.mode) == 0);
      // An owner of -1 becomes (uid_t)-1, which chown treats as leaving the owner as it is.
      ASSERT_EQ(chown(dir.c_str(), static_cast<uid_t>(c.owner), static_cast<gid_t>(-1)), 0);
    }
    EXPECT_EQ(aModuleLock_Acquire(kSerial, 0, &lock, nullptr), aErrPermission);
    EXPECT_EQ(errno, EPERM);
    // rmdir fails on a non-empty directory and unlink removes only the link, so success shows the
    // refused acquire created nothing.
    ASSERT_EQ(c.link ? unlink(dir.c_str()) : rmdir(dir.c_str()), 0) << "nothing made inside";
  }

  // With the path now absent, acquire creates the directory itself, which must come out as 0700.
  ASSERT_EQ(aModuleLock_Acquire(kSerial, 0, &lock, nullptr), aErrNone);
  struct stat st {};
  EXPECT_TRUE(stat(dir.c_str(), &st) == 0 && (st.st_mode & 0777) == 0700);
  EXPECT_EQ(ReadText(dir + "/40F5849A.lock"), std::to_string(getpid()) + "\n");
  EXPECT_EQ(aModuleLock_Release(&lock), aErrNone);
  // The first release cleared the handle, so the second has nothing to release.
  EXPECT_EQ(aModuleLock_Release(&lock), aErrParam) << "the handle was nulled";

  ChildProcess holder;
  SpawnOptions options;
  options.pipeStdin = true;  // the holder blocks reading it until killed
  ASSERT_TRUE(holder.spawn(
      [] {
        aModuleLockRef held = nullptr;
        if (aModuleLock_Acquire(kSerial, 0, &held, nullptr) != aErrNone) return 1;
        std::printf("locked\n");
        std::fflush(stdout);
        char byte = 0;
        // The parent keeps the stdin pipe open, so read blocks and the child holds the lock until
        // it is killed.
        return read(STDIN_FILENO, &byte, 1) >= 0 ? 2 : 3;
      },
      options));
  std::string line;
  // Waiting for the line ensures the child holds the lock before the parent contends for it.
  ASSERT_TRUE(holder.readLine(&line, ChildProcess::Clock::now() + milliseconds(10000)) && line == "locked");
  int pid = 0;
  const auto start = ChildProcess::Clock::now();
  // With a 300 ms wait the call should block at least that long, then report busy and the holder's
  // pid.
  EXPECT_EQ(aModuleLock_Acquire(kSerial, kTestWaitMs, &lock, &pid), aErrBusy);
  const auto waited = ChildProcess::Clock::now() - start;
  EXPECT_EQ(pid, holder.pid());
  EXPECT_GE(waited, milliseconds(kTestWaitMs));
  EXPECT_LT(waited, milliseconds(kTestWaitMs + 2000)) << "the wait is bounded";
  // A different serial names a different lock file, so the held one does not block it.
  ASSERT_EQ(aModuleLock_Acquire(kSerial + 1, 0, &lock, nullptr), aErrNone) << "other modules stay free";
  EXPECT_EQ(aModuleLock_Release(&lock), aErrNone);
  const int status = holder.kill();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  // The killed child never released the lock, yet its flock ends with its open file, so acquiring
  // succeeds.
  ASSERT_EQ(aModuleLock_Acquire(kSerial, 0, &lock, nullptr), aErrNone) << "gone with its holder";
  EXPECT_EQ(aModuleLock_Release(&lock), aErrNone);
}

}  // namespace
