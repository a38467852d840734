// TCP/IP discovery: the multicast search request and the modules' replies.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/aDebug.h"
#include "unix/aDiscoveryOS.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kRequestCommand = 0x01;
// A reply must reach the serial number (bytes 4-7) to describe a module.
constexpr size_t kMinReplySize = 8;
constexpr size_t kReplyModelOffset = 12;

// Modules send their replies to the fixed port 9889, not to the request's
// source port, and the kernel hands each unicast datagram to one of the
// sockets bound there: searches that overlap take each other's replies. So
// one search at a time holds this lock, from binding the port until it is
// closed again. The lock is a name in the abstract socket namespace: like
// the port it is per network namespace, every user and root see the same
// one, it leaves no file behind, and it ends with its holder, also on
// SIGKILL.
constexpr char kSearchLockName[] = "corvalith/tcpip-discovery";
// How long a search waits for the searches ahead of it, in ms: a queue of
// eight that each end on their 2 s silence gets through well within it. A
// holder past it (stopped, or fed a stream of datagrams) is not waited for:
// the search goes ahead unguarded.
constexpr uint32_t kSearchLockWaitMs = 30000;
// Between tries while another search holds the lock, in ms: a bound name
// gives no notice when it is freed.
constexpr uint32_t kSearchLockPollMs = 20;
// A search ends after this long even while datagrams keep coming, in ms, so
// nobody can hold the port, and the lock, for ever.
constexpr int kSearchMaxMs = 10000;
// After the caller stopped the search, the replies still on their way to our
// request are taken off the port until this much silence, in ms, so the next
// search does not list them twice.
constexpr int kStoppedDrainMs = 200;

uint32_t sGetLE32(const uint8_t* in) {
  return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
         static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

sockaddr_in sAddress(uint32_t address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = address;
  a.sin_port = htons(port);
  return a;
}

int sReusableUdpSocket() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One discovery request through the interface (or the default one when
// useInterface is false), on a socket of its own.
bool sSendRequest(uint32_t through, bool useInterface) {
  int fd = sReusableUdpSocket();
  if (fd < 0) return false;
  if (useInterface) {
    in_addr a{};
    a.s_addr = through;
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) != 0) {
      close(fd);
      return false;
    }
  }
  uint8_t request[aDISCOVERY_REQUEST_SIZE] = {kRequestCommand};
  in_addr group{};
  inet_pton(AF_INET, aDISCOVERY_GROUP, &group);
  sockaddr_in to = sAddress(group.s_addr, aDISCOVERY_REQUEST_PORT);
  const ssize_t sent = sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(fd);
  return sent == static_cast<ssize_t>(sizeof request);
}

// Number of requests that went out.
int sSendRequests(uint32_t networkInterface) {
  if (!aDiscovery_IsAnyInterface(networkInterface)) return sSendRequest(networkInterface, true) ? 1 : 0;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return sSendRequest(0, false) ? 1 : 0;
  int sent = 0;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const uint32_t address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    if (aDiscovery_IsAnyInterface(address)) continue;
    if (sSendRequest(address, true)) ++sent;
  }
  freeifaddrs(list);
  return sent;
}

linkSpec sReplySpec(const uint8_t* reply, size_t size, uint32_t from) {
  linkSpec spec{};
  spec.type = TCPIP;
  spec.module = reply[1];
  spec.router = reply[1];
  spec.serialNumber = sGetLE32(reply + 4);
  spec.routerSerialNumber = spec.serialNumber;
  spec.model = size > kReplyModelOffset ? reply[kReplyModelOffset] : aDISCOVERY_UNKNOWN_MODEL;
  spec.t.ip.ipAddress = from;
  spec.t.ip.ipPort = static_cast<uint32_t>(reply[2]) | static_cast<uint32_t>(reply[3]) << 8;
  return spec;
}

// Rounded up, so a wait never ends before the deadline.
int sMsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Holds the search lock for its lifetime; without it when the lock cannot be
// had within kSearchLockWaitMs. A socket that is bound and never listens:
// nothing can reach it.
class SearchLock {
 public:
  SearchLock() {
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    // sun_path[0] stays 0: the abstract namespace.
    std::memcpy(name.sun_path + 1, kSearchLockName, sizeof kSearchLockName - 1);
    const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + sizeof kSearchLockName);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kSearchLockWaitMs);
    for (;;) {
      fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd_ >= 0 && bind(fd_, reinterpret_cast<const sockaddr*>(&name), size) == 0) return;
      const int reason = errno;
      if (fd_ >= 0) close(fd_);
      fd_ = -1;
      const Clock::time_point now = Clock::now();
      if (reason != EADDRINUSE || now >= deadline) {
        aCorvalithDebug_Printf(aDEBUG_DISCOVERY, "Search lock not had (%s), searching unguarded\n",
                               reason == EADDRINUSE ? "still held after the wait" : std::strerror(reason));
        return;
      }
      std::this_thread::sleep_for(
          std::min<Clock::duration>(std::chrono::milliseconds(kSearchLockPollMs), deadline - now));
    }
  }
  ~SearchLock() {
    if (fd_ >= 0) close(fd_);
  }
  // The lock passes to whoever closes the result (-1: not held).
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  SearchLock(const SearchLock&) = delete;
  SearchLock& operator=(const SearchLock&) = delete;

 private:
  int fd_ = -1;
};

// True once a datagram waits on fd; false at the deadline or when fd fails.
bool sAwaitDatagram(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, sMsUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0 && Clock::now() < deadline) continue;
    return ready > 0;
  }
}

// Takes the replies still on their way to a stopped search off the port
// until kStoppedDrainMs of silence (at most until end), then closes the port
// and frees the lock. It runs beside the caller, which has what it asked for
// and goes on at once.
void sDrainBehind(int listener, int lock, Clock::time_point end) {
  auto drain = [listener, lock, end] {
    auto silenceFrom = [end] {
      return std::min(end, Clock::now() + std::chrono::milliseconds(kStoppedDrainMs));
    };
    Clock::time_point deadline = silenceFrom();
    while (sAwaitDatagram(listener, deadline)) {
      uint8_t reply[aDISCOVERY_REPLY_SIZE];
      if (recv(listener, reply, sizeof reply, MSG_DONTWAIT) < 0 && errno != EAGAIN && errno != EWOULDBLOCK &&
          errno != EINTR)
        break;
      deadline = silenceFrom();
    }
    close(listener);
    if (lock >= 0) close(lock);
  };
  try {
    std::thread(drain).detach();
  } catch (const std::system_error&) {
    drain();
  }
}

}  // namespace

bool aDiscovery_ParseTCPIPReply(const uint8_t* reply, size_t size, uint32_t from, linkSpec* spec) {
  if (reply == nullptr || spec == nullptr || size < kMinReplySize) return false;
  *spec = sReplySpec(reply, size, from);
  return true;
}

uint32_t aDiscovery_EnumerateTCPIP(aDiscoveryCallback callback, void* ref, uint32_t networkInterface) {
  if (!callback) return 0;
  SearchLock searchLock;
  const uint32_t listenAddress = aDiscovery_IsAnyInterface(networkInterface) ? INADDR_ANY : networkInterface;
  int listener = sReusableUdpSocket();
  if (listener < 0) return 0;
  sockaddr_in here = sAddress(listenAddress, aDISCOVERY_REPLY_PORT);
  if (bind(listener, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0 ||
      sSendRequests(networkInterface) == 0) {
    close(listener);
    return 0;
  }

  // The search ends after aDISCOVERY_SILENCE_MS without any datagram, when
  // the caller stops it, and at kSearchMaxMs.
  uint32_t counted = 0;
  bool more = true;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(kSearchMaxMs);
  auto silenceFrom = [end](int ms) { return std::min(end, Clock::now() + std::chrono::milliseconds(ms)); };
  Clock::time_point deadline = silenceFrom(aDISCOVERY_SILENCE_MS);
  while (sAwaitDatagram(listener, deadline)) {
    uint8_t reply[aDISCOVERY_REPLY_SIZE] = {};
    sockaddr_in from{};
    socklen_t fromSize = sizeof from;
    const ssize_t n =
        recvfrom(listener, reply, sizeof reply, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromSize);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      break;
    }
    deadline = silenceFrom(aDISCOVERY_SILENCE_MS);
    linkSpec spec{};
    if (!aDiscovery_ParseTCPIPReply(reply, static_cast<size_t>(n), from.sin_addr.s_addr, &spec)) continue;
    uint8_t take = 0;
    more = callback(&spec, &take, ref);
    if (take) ++counted;
    if (!more) break;
  }
  if (more) {
    close(listener);
  } else {
    sDrainBehind(listener, searchLock.release(), end);
  }
  return counted;
}
