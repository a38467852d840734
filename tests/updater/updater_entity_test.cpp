// The upgrade entity against a scripted module on a loopback TCP socket: the
// bytes of every step, chunking and DATA packet sizes, checksum checks and
// the bounds on a module that misbehaves.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "common/aDiscovery.h"
#include "cpp/Module.h"
#include "support/RecordingDisplay.h"
#include "updater/UpdaterEntity.h"

using Tessaron::Corvalith::Module;

namespace {

// The address the peer gives in its answer to the address query; SetUp checks that the module
// reports it, and every reply the peer sends carries it.
constexpr uint8_t kAddress = 4;
// Poll timeout of the peer thread; it bounds how long the destructor waits for the loop to notice
// stopping_ and return.
constexpr int kPollMs = 20;

// A module's upgrade stage as the wire shows it: raw TCP packets (address,
// length, data), the address query answered, every upgrade request recorded.
class UpgradePeer {
 public:
  // Load base reported for option 0, sent most significant byte first after 0x5F 0x00.
  uint32_t base = 0x10000000;
  // Length the option-0 reply is cut or padded to; 6 holds command, option and all four base
  // bytes, while 5 drops the lowest base byte.
  uint8_t initReplyLength = 6;
  // Chunk size granted in the PREPARE reply, big-endian in its last two bytes; 512 gives 0x5F 0x07
  // 0x00 0x02 0x00.
  uint16_t grant = 512;
  int refuseBy = 0;   // a DATA reply accepts this many bytes fewer
  int sumOffset = 0;  // added to the true sum in the SUM reply
  // When false, PREPARE is still recorded and still resets the sum, but gets no reply, so the
  // host's wait runs out.
  bool answerPrepare = true;
  // Faults at the Nth upgrade request, counted from 1 (0: none): not taken
  // at all, taken without a reply, or answered late (just before the next
  // reply, after the host's wait).
  size_t ignoreAt = 0;
  size_t loseReplyAt = 0;
  size_t lateReplyAt = 0;

  std::vector<std::vector<uint8_t>> requests;  // data bytes after 0x5F
  // Payload length of each DATA request that reached answer(), counting the bytes after command
  // and option; an ignored packet never gets there and is missing here.
  std::vector<size_t> dataSizes;
  // Byte count carried by each option-5 request, read from its two big-endian bytes after the
  // option.
  std::vector<unsigned> writes;
  // Number of SUM (option 4) requests answered.
  int sums = 0;

  // Binds a loopback listening socket on a port the kernel picks, reads that port back for the
  // test's link spec, then starts the peer thread; returns false if any socket step fails.
  bool start() {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listenFd_, 1) != 0 || getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return false;
    }
    port = ntohs(a.sin_port);
    // The thread starts only after port is set, and the listen backlog holds the host's connection
    // until run() accepts it.
    thread_ = std::thread([this] { run(); });
    return true;
  }
  // Sets stopping_ first so run() leaves its loop within one poll timeout, and joins before
  // closing the sockets the thread still uses.
  ~UpgradePeer() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    if (listenFd_ >= 0) close(listenFd_);
  }
  // Copies under the mutex because the peer thread appends to requests while the test runs.
  std::vector<std::vector<uint8_t>> taken() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests;
  }

  uint16_t port = 0;

 private:
  // Builds the reply to one upgrade request (d[0] is 0x5F, d[1] the option) and keeps the running
  // sum of accepted DATA bytes; an empty result means no reply. A request with no option byte maps
  // to 0xFF and falls to the default.
  std::vector<uint8_t> answer(const std::vector<uint8_t>& d) {
    const uint8_t option = d.size() > 1 ? d[1] : 0xFF;
    switch (option) {
      case 0: {
        std::vector<uint8_t> r = {
            0x5F, 0x00, uint8_t(base >> 24), uint8_t(base >> 16), uint8_t(base >> 8), uint8_t(base)};
        r.resize(initReplyLength);
        return r;
      }
      // PREPARE starts a new chunk, so the running sum restarts at zero whether or not a reply
      // follows.
      case 3:
        sum_ = 0;
        if (!answerPrepare) return {};
        return {0x5F, 0x07, 0x00, uint8_t(grant >> 8), uint8_t(grant)};
      case 1: {
        // A full 28-byte DATA request gives n = 26.
        const size_t n = d.size() - 2;
        dataSizes.push_back(n);
        // A refusing peer reports n - refuseBy accepted bytes and leaves the sum unchanged, so
        // every try of the packet comes back short.
        if (refuseBy != 0) return {0x5F, 0x01, uint8_t(n - refuseBy)};
        for (size_t i = 2; i < d.size(); ++i) sum_ += d[i];
        return {0x5F, 0x01, uint8_t(n)};
      }
      // A nonzero sumOffset makes the reported sum differ from the true sum of the accepted bytes.
      case 4: {
        ++sums;
        const uint32_t s = sum_ + uint32_t(sumOffset);
        return {0x5F, 0x07, 0x00, uint8_t(s >> 24), uint8_t(s >> 16), uint8_t(s >> 8), uint8_t(s)};
      }
      // Option 5 also restarts the sum; for 488 bytes d[2] and d[3] are 0x01 and 0xE8.
      case 5:
        sum_ = 0;
        writes.push_back(unsigned(d[2]) << 8 | d[3]);
        return {0x5F, 0x07, 0x00};
      default:
        return {};
    }
  }
  // Frames data as address byte, length byte, data, so data must fit in 255 bytes; MSG_NOSIGNAL
  // keeps a closed host socket from raising SIGPIPE in the peer thread.
  void reply(uint8_t address, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> bytes = {address, uint8_t(data.size())};
    bytes.insert(bytes.end(), data.begin(), data.end());
    (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // Serves one host connection at a time, splitting its byte stream into frames of address, length
  // and data and handling each complete frame in arrival order; a partial frame waits in pending
  // for the next recv.
  void run() {
    std::vector<uint8_t> pending;
    while (!stopping_) {
      pollfd p{fd_ >= 0 ? fd_ : listenFd_, POLLIN, 0};
      if (poll(&p, 1, kPollMs) <= 0) continue;
      // Readable on the listening socket means the host is connecting; TCP_NODELAY sends each
      // small reply at once.
      if (fd_ < 0) {
        fd_ = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        int one = 1;
        if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        continue;
      }
      uint8_t buf[512];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      // The host closed or failed: drop the connection and any partial frame, and go back to
      // accepting.
      if (n <= 0) {
        close(fd_);
        fd_ = -1;
        pending.clear();
        continue;
      }
      pending.insert(pending.end(), buf, buf + n);
      // A frame is complete once both header bytes and pending[1] data bytes are buffered; 0x04
      // 0x02 0x5F 0x06 needs all four.
      while (pending.size() >= 2 && pending.size() >= 2u + pending[1]) {
        const uint8_t address = pending[0];
        std::vector<uint8_t> data(pending.begin() + 2, pending.begin() + 2 + pending[1]);
        pending.erase(pending.begin(), pending.begin() + 2 + pending[1]);
        // Address 0xAD with no data is the address query: answered with kAddress and no data, and
        // not recorded as a request.
        if (address == 0xAD && data.empty()) {
          reply(kAddress, {});
          continue;
        }
        // Frames that do not start with 0x5F are dropped unanswered.
        if (data.empty() || data[0] != 0x5F) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        // After this push, requests.size() is the 1-based number of this request, which the fault
        // settings are compared against; it counts across the whole test, not per transfer.
        requests.push_back(data);
        if (requests.size() == ignoreAt) continue;
        const std::vector<uint8_t> r = answer(data);
        if (r.empty() || requests.size() == loseReplyAt) continue;
        // A held reply goes out just before the next reply actually sent, so it reaches the host
        // after the host stopped waiting for it.
        if (requests.size() == lateReplyAt) {
          held_ = r;
          continue;
        }
        if (!held_.empty()) reply(kAddress, held_);
        held_.clear();
        reply(kAddress, r);
      }
    }
  }

  uint32_t sum_ = 0;
  std::vector<uint8_t> held_;
  int listenFd_ = -1;
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
};

// Members are destroyed in reverse order, so the peer thread outlives the module, which TearDown
// has already disconnected.
class UpdaterEntityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer.start());
    aWeftConfig config;
    config.enabled = 0;
    config.fallback = 0;
    ASSERT_EQ(module.setConfig(config), aErrNone);
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serialNumber = 0x5A0000E1;
    spec.t.ip.ipAddress = aDiscovery_IPv4(127, 0, 0, 1);
    spec.t.ip.ipPort = peer.port;
    ASSERT_EQ(module.connectFromSpec(spec), aErrNone);
    ASSERT_EQ(module.getModuleAddress(), kAddress);
    entity.init(&module, 0, true, true);
  }
  void TearDown() override { (void)module.disconnect(); }

  // Address 0x08000000, then payload bytes i * 7 + 3.
  static std::vector<uint8_t> Block(size_t payload) {
    // The four address bytes come first, so Block(1000) is 1004 bytes and its payload starts at
    // block.data() + 4 with bytes 3, 10, 17.
    std::vector<uint8_t> b = {0x08, 0x00, 0x00, 0x00};
    for (size_t i = 0; i < payload; ++i) b.push_back(uint8_t(i * 7 + 3));
    return b;
  }

  UpgradePeer peer;
  Module module{2, 0};
  UpdaterEntity entity;
  RecordingDisplay display;
};

TEST_F(UpdaterEntityTest, FirmwareBlockGoesInGrantedChunksOfFullDataPackets) {
  // 1000 payload bytes in 512-byte grants give chunks of 512 and 488, each cut into 26-byte DATA
  // packets: 512 = 19 * 26 + 18 and 488 = 18 * 26 + 20, with one SUM and one option-5 write per
  // chunk.
  const std::vector<uint8_t> block = Block(1000);
  uint16_t size = 0;
  ASSERT_EQ(entity.TransferPrepare(block.data(), uint32_t(block.size()), 0x05, &size), aErrNone);
  EXPECT_EQ(size, 512);
  std::vector<uint32_t> done;
  ASSERT_EQ(entity.FirmwareTransfer(block.data(), uint32_t(block.size()), size,
                                    [&](uint32_t n, uint32_t total) {
                                      EXPECT_EQ(total, 1000u);
                                      done.push_back(n);
                                    }),
            aErrNone);
  EXPECT_EQ(done, (std::vector<uint32_t>{0, 512, 1000})) << "progress after every granted chunk";

  std::vector<size_t> expected(19, 26);
  expected.push_back(18);
  expected.insert(expected.end(), 18, 26);
  expected.push_back(20);
  EXPECT_EQ(peer.dataSizes, expected);
  EXPECT_EQ(peer.sums, 2);
  EXPECT_EQ(peer.writes, (std::vector<unsigned>{512, 488}));
  const std::vector<std::vector<uint8_t>> r = peer.taken();
  ASSERT_FALSE(r.empty());
  // The first request is PREPARE with the option byte 0x05 given to TransferPrepare and the
  // block's address bytes; the last writes the second chunk, 0x01E8 = 488 bytes.
  EXPECT_EQ(r.front(), (std::vector<uint8_t>{0x5F, 0x03, 0x05, 0x08, 0x00, 0x00, 0x00}));
  EXPECT_EQ(r.back(), (std::vector<uint8_t>{0x5F, 0x05, 0x01, 0xE8}));
  ASSERT_EQ(r[1].size(), 28u) << "a full DATA packet: command, option, 26 bytes";
  EXPECT_EQ(r[1][1], 0x01);
  EXPECT_EQ(r[1][2], 3) << "payload starts after the four address bytes";
}

TEST_F(UpdaterEntityTest, ChecksumDecidesTheChunk) {
  // Block(60) takes three DATA packets (26, 26, 8). A zero payload sends none, yet its sum is
  // still checked, so an offset of 1 fails an empty chunk.
  const std::vector<uint8_t> block = Block(60);
  const struct {
    size_t payload;
    int offset;
    aErr want;
  } cases[] = {{0, 0, aErrNone}, {0, 1, aErrInvalidOption}, {60, 0, aErrNone}, {60, -1, aErrInvalidOption}};
  for (const auto& c : cases) {
    peer.sumOffset = c.offset;
    const size_t before = peer.dataSizes.size();
    uint32_t count = 0;
    uint16_t size = 0;
    ASSERT_EQ(entity.TransferPrepare(block.data(), uint32_t(block.size()), 0, &size), aErrNone);
    EXPECT_EQ(entity._block_transfer(block.data() + 4, uint32_t(c.payload), &count), c.want)
        << c.payload << " bytes, sum off by " << c.offset;
    // dataSizes grows across cases, so each case counts its packets from before.
    EXPECT_EQ(peer.dataSizes.size() - before, c.payload == 0 ? 0u : 3u);
  }
}

// Requests: PREPARE is 1, the DATA packets of 60 bytes 2 to 4, then SUM.
// A packet without a clear answer is settled by the module's sum; a reply
// that comes late is never taken for the answer to a later request.
TEST_F(UpdaterEntityTest, UnclearDataAnswersAreSettledBySumAndLateRepliesDropped) {
  const struct {
    const char* name;
    size_t ignoreAt, loseReplyAt, lateReplyAt;
    bool zeros;  // payload bytes all 0: the sum cannot tell
    aErr want;
    size_t dataPackets;
  } cases[] = {
      {"packet lost", 3, 0, 0, false, aErrNone, 4},        {"reply lost", 0, 3, 0, false, aErrNone, 3},
      {"reply late", 0, 0, 3, false, aErrNone, 3},         {"SUM reply late", 0, 0, 5, false, aErrNone, 3},
      {"reply lost, zeros", 0, 3, 0, true, aErrPacket, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> block = Block(60);
    // With an all-zero payload the sum is 0 whether or not the packet with the lost reply was
    // taken, so the sum cannot settle it; the case expects aErrPacket after two packets.
    if (c.zeros) std::fill(block.begin() + 4, block.end(), 0);
    const size_t before = peer.taken().size();
    // Each case offsets the fault positions by the requests already taken; with 7 taken before,
    // ignoreAt 3 becomes 10, this case's second DATA packet.
    peer.ignoreAt = c.ignoreAt ? before + c.ignoreAt : 0;
    peer.loseReplyAt = c.loseReplyAt ? before + c.loseReplyAt : 0;
    peer.lateReplyAt = c.lateReplyAt ? before + c.lateReplyAt : 0;
    const size_t data = peer.dataSizes.size();
    uint16_t size = 0;
    ASSERT_EQ(entity.TransferPrepare(block.data(), uint32_t(block.size()), 0, &size), aErrNone);
    uint32_t count = 0;
    EXPECT_EQ(entity._block_transfer(block.data() + 4, 60, &count), c.want);
    // An ignored packet reached the peer but not answer(), so it is added back: "packet lost"
    // records DATA 1, the resent 2 and 3, plus the lost one, giving 4.
    EXPECT_EQ(peer.dataSizes.size() - data + (c.ignoreAt ? 1 : 0), c.dataPackets);
    // The next block's PREPARE gets its own answer, not a stale STATUS.
    size = 0;
    EXPECT_EQ(entity.TransferPrepare(block.data(), uint32_t(block.size()), 0, &size), aErrNone);
    EXPECT_EQ(size, 512);
  }
}

TEST_F(UpdaterEntityTest, BoundsOnAMisbehavingModule) {
  const std::vector<uint8_t> block = Block(100);
  // A grant of 0 is refused with aErrInvalidOption before any DATA request.
  EXPECT_EQ(entity.FirmwareTransfer(block.data(), uint32_t(block.size()), 0, nullptr), aErrInvalidOption);
  EXPECT_TRUE(peer.dataSizes.empty()) << "a grant of 0 sends nothing";

  // Each DATA reply now reports one byte fewer than sent, so the first packet is sent once plus
  // kDataResendLimit resends, then the transfer gives up with nothing counted.
  peer.refuseBy = 1;
  uint32_t count = 0;
  EXPECT_EQ(entity._block_transfer(block.data() + 4, 100, &count), aErrPacket);
  EXPECT_EQ(peer.dataSizes.size(), size_t(1 + UpdaterEntity::kDataResendLimit));
  EXPECT_EQ(count, 0u);
}

TEST_F(UpdaterEntityTest, InitNeedsTheFullBase) {
  EXPECT_EQ(entity.LoaderInit(), aErrNone);
  // A 5-byte init reply lacks the lowest base byte.
  peer.initReplyLength = 5;
  EXPECT_EQ(entity.LoaderInit(), aErrPacket);
  peer.answerPrepare = false;
  const std::vector<uint8_t> block = Block(4);
  // size starts at 77 so the check can tell an untouched output from one written on timeout.
  uint16_t size = 77;
  EXPECT_EQ(entity.TransferPrepare(block.data(), uint32_t(block.size()), 0, &size), aErrTimeout);
  EXPECT_EQ(size, 77) << "no grant without a reply";
}

TEST_F(UpdaterEntityTest, RebootWithoutWaitReturnsWhileTheLinkStaysUp) {
  std::vector<bool> waits;
  // The callback gets true while the entity polls and false when the wait ends; the peer has no
  // reply for option 6, so the reboot request is recorded last and goes unanswered.
  EXPECT_EQ(entity.LoaderReboot([&](bool waiting) { waits.push_back(waiting); }), aErrNone);
  EXPECT_EQ(waits, (std::vector<bool>{true, false})) << "one poll, then the wait ends";
  EXPECT_TRUE(module.isConnected());
  EXPECT_EQ(peer.taken().back(), (std::vector<uint8_t>{0x5F, 0x06}));
}

}  // namespace
