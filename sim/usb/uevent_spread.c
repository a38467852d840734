// Preloaded ahead of umockdev's preload into every process under the test
// bed. umockdev names a process's uevent socket after its descriptor number,
// so two processes whose uevent sockets got the same number share one name
// and only the last to bind hears the bus: the others never learn that a
// module re-enumerated, as on a real host they would. Each uevent socket
// therefore gets a number that no other live process under the bed holds,
// claimed with a file in the bed that names the holder.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

// Numbers handed out: above what a process normally holds, below the usual
// limit of 1024 open files.
enum { kFirstNumber = 256, kLastNumber = 768 };

typedef int (*SocketFn)(int, int, int);

// True when number n is this process's: claimed now, or before by this
// process, or by one that is gone.
static int sClaim(const char* dir, int n) {
  char path[4096];
  if (snprintf(path, sizeof path, "%s/.uevent-fd%d", dir, n) >= (int)sizeof path) return 0;
  for (int tries = 0; tries < 2; ++tries) {
    int fd = open(path, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      char pid[16];
      const int length = snprintf(pid, sizeof pid, "%d", (int)getpid());
      const int written = (int)write(fd, pid, (size_t)length);
      close(fd);
      return written == length;
    }
    if (errno != EEXIST) return 0;
    fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char text[16] = {0};
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    const int holder = got > 0 ? atoi(text) : 0;
    if (holder == (int)getpid()) return 1;
    if (holder > 0 && (kill(holder, 0) == 0 || errno == EPERM)) return 0;
    unlink(path);
  }
  return 0;
}

// Makes n the lowest free number, calls the next socket(), frees the rest.
static int sSocketAt(SocketFn next, int n, int domain, int type, int protocol) {
  int fillers[kLastNumber];
  int count = 0;
  const int source = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (source >= 0 && source < n) {
    fillers[count++] = source;
    while (count < kLastNumber) {
      const int f = fcntl(source, F_DUPFD_CLOEXEC, 0);
      if (f < 0) break;
      if (f >= n) {
        close(f);
        break;
      }
      fillers[count++] = f;
    }
  } else if (source >= 0) {
    close(source);
  }
  const int fd = next(domain, type, protocol);
  const int saved = errno;
  for (int i = 0; i < count; ++i) close(fillers[i]);
  errno = saved;
  return fd;
}

int socket(int domain, int type, int protocol) {
  static SocketFn next;
  if (!next) {
    // POSIX's way to take a function from dlsym under ISO C.
    void* found = dlsym(RTLD_NEXT, "socket");
    memcpy(&next, &found, sizeof next);
  }
  if (!next) {
    errno = ENOSYS;
    return -1;
  }
  const char* dir = getenv("UMOCKDEV_DIR");
  if (domain != AF_NETLINK || protocol != NETLINK_KOBJECT_UEVENT || !dir || !*dir)
    return next(domain, type, protocol);
  for (int n = kFirstNumber; n < kLastNumber; ++n) {
    if (fcntl(n, F_GETFD) != -1 || errno != EBADF) continue;
    if (sClaim(dir, n)) return sSocketAt(next, n, domain, type, protocol);
  }
  return next(domain, type, protocol);
}
