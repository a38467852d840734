// The real Updater's -U against corvalith-sim and corvalith-update-server:
// what reaches the simulated flash in both data modes, serial stamping, the
// build choice, -f and -OVERRIDE, the upgrade faults, and an update through a
// routing module. A direct connection finds the module by TCP/IP discovery,
// which multicasts, so all of it runs inside a private network namespace.
// Expected flash bytes come from the test's own payloads (support/TestBird).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/Environment.h"
#include "support/Loopback.h"
#include "support/RunProcess.h"
#include "support/SimProcess.h"
#include "support/TempFiles.h"
#include "support/TestBird.h"
#include "support/UpdateServerProcess.h"

namespace {

typedef std::vector<uint8_t> Bytes;
const std::string kUpdater = CV_BINARY_DIR "/Updater";
const std::string kSerial = "40F5849A";
constexpr uint32_t kSerialNumber = 0x40F5849A;
// Per Updater run; the slowest case waits out one LOAD and one DATA reply.
constexpr int kUpdaterTimeoutMs = 60000;

bool sHas(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A build for the simulated AnaIO 8: one loader block and two firmware
// blocks whose bytes depend on the build number.
TestBird sBuild(uint32_t build, const std::string& version, bool withLoader = true) {
  TestBird b;
  b.build = build;
  b.version = version;
  b.serial = kSerialNumber;
  b.model = "AnaIO 8";
  if (withLoader) b.loader.push_back({0x20000400, TestPayload(300, build), 0});
  b.firmware.push_back({0x1000, TestPayload(1000, build + 1), 1});
  b.firmware.push_back({0x1800, TestPayload(500, build + 2), 0});
  return b;
}

// Wire bytes from the simulator's record ("RX SERIAL tcp ADDR LEN DATA...").
std::vector<Bytes> sReceived(const std::string& recordPath) {
  std::vector<Bytes> packets;
  std::ifstream in(recordPath);
  std::string line;
  while (std::getline(in, line)) {
    std::stringstream fields(line);
    std::string direction, serial, endpoint, byte;
    if (!(fields >> direction >> serial >> endpoint) || direction != "RX") continue;
    Bytes b;
    while (fields >> byte) b.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
    packets.push_back(b);
  }
  return packets;
}

size_t sCount(const std::vector<Bytes>& packets, const Bytes& dataStart) {
  size_t n = 0;
  for (const Bytes& p : packets) {
    if (p.size() >= 2 + dataStart.size() && std::equal(dataStart.begin(), dataStart.end(), p.begin() + 2))
      ++n;
  }
  return n;
}

bool sEndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The files below root (directories left out: the store may make its own;
// so is the device history, which records every attempt).
std::map<std::string, std::string> sFiles(const std::string& root) {
  std::map<std::string, std::string> files = SnapshotTree(root);
  for (auto it = files.begin(); it != files.end();) {
    const bool skip = it->first.empty() || it->first.back() == '/' || sEndsWith(it->first, "/.history");
    it = skip ? files.erase(it) : std::next(it);
  }
  return files;
}

// The fields of each line of a device history, split here rather than by
// the product's reader.
std::vector<std::vector<std::string>> sHistory(const std::string& deviceDir) {
  std::vector<std::vector<std::string>> records;
  std::ifstream in(deviceDir + "/.history");
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream split(line);
    std::string field;
    while (std::getline(split, field, '\t')) fields.push_back(field);
    records.push_back(fields);
  }
  return records;
}

class UpdateNetnsTest : public ::testing::Test {
 protected:
  TempDir dir;
  SimProcess sim;

  void SetUp() override {
    if (!InPrivateNetwork()) GTEST_SKIP() << kNeedsPrivateNetwork;
    store = dir / "store";
    deviceDir = store + "/updater/" + kSerial;
  }

  // One module with a flash file, the record on, and the given extra keys.
  bool StartSim(const std::string& keys = "") {
    std::string module = "serial=" + kSerial + ",tcp=0,flash-file=" + (dir / "flash.bin");
    if (std::filesystem::exists(dir / "next.bird")) module += ",reboot-bird=" + (dir / "next.bird");
    if (!keys.empty()) module += "," + keys;
    return sim.start(
        {"--discovery", "all", "--lifetime", "300", "--record", dir / "record.txt", "--module", module});
  }
  // The flash once the simulator has ended (it rewrites the file on exit).
  Bytes StopAndReadFlash() {
    EXPECT_EQ(sim.stop(), 0);
    return ReadBytes(dir / "flash.bin");
  }
  ProcessResult Updater(std::vector<std::string> args, const std::string& url = "http://127.0.0.1:9/cgi/u") {
    ProcessOptions o;
    o.env["HOME"] = dir.path();
    o.cwd = dir.path();
    o.timeoutMs = kUpdaterTimeoutMs;
    args.insert(args.end(), {"-i", store, "-u", url});
    return RunProcess(kUpdater, args, o);
  }
  std::string Settings() {
    std::ifstream in(deviceDir + "/.settings");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string store;
  std::string deviceDir;
};

TEST_F(UpdateNetnsTest, BothDataModesPutTheFirmwareBlocksIntoFlashAndDiscoveryShowsTheNewBuild) {
  struct Mode {
    const char* flag;
    bool ueiData;
    const char* logMask;  // -X, with -k: the device library's traces only under 0x20000
    bool libraryTraces;
  };
  for (const Mode& mode : {Mode{"0", false, "0x10000", false}, Mode{"1", true, "0x20000", true}}) {
    SCOPED_TRACE(std::string("-m ") + mode.flag + " -X " + mode.logMask);
    std::remove((dir / "record.txt").c_str());
    const std::string log = dir / (std::string("debug-") + mode.flag + ".log");
    TestBird next = sBuild(1250, "2.16.0");
    // 1000 bytes with a block size of 512: chunks of 512 and 488.
    next.write(dir / "next.bird");
    ASSERT_TRUE(StartSim("block-size=512,version=2.15.0,build=1100"));
    ProcessResult r =
        Updater({"-U", "-d", kSerial, "-f", "next.bird", "-m", mode.flag, "-X", mode.logMask, "-k", log});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(sHas(r.out, "Transferring firmware block 2 of 2, 504 bytes")) << r.out;
    EXPECT_TRUE(sHas(r.out, "Update time: ")) << r.out;
    const std::string logText = ReadText(log);
    EXPECT_EQ(sHas(logText, "\nApplication parameters:[Updater]\n"), !mode.libraryTraces) << logText;
    // The link's connect, start and sync, and its end, each a line of its own.
    for (const char* trace : {"aLink_CreateTCPIP: SN: 1089832090, address: ", "\n aLink_Start(",
                              ") -- syncing\n", "\naLink_Destroy("}) {
      EXPECT_EQ(sHas(logText, trace), mode.libraryTraces) << trace << "\n" << logText;
      EXPECT_FALSE(sHas(r.out + r.err, trace)) << "only in the debug log: " << trace;
    }
    ProcessResult d = Updater({"-D", "-t", "TCP"});
    EXPECT_TRUE(sHas(d.out, "2.16.0 (      1250)")) << d.out;
    EXPECT_EQ(StopAndReadFlash(), FlashImage(next.firmware));

    const std::vector<Bytes> rx = sReceived(dir / "record.txt");
    EXPECT_EQ(sCount(rx, {0x5F, 0x05, 0x02, 0x00}), 1u) << "WRITE 512";
    EXPECT_EQ(sCount(rx, {0x5F, 0x05, 0x01, 0xE8}), 1u) << "WRITE 488";
    EXPECT_EQ(sCount(rx, {0x5F, 0x05, 0x01, 0xF4}), 1u) << "WRITE 500";
    EXPECT_EQ(sCount(rx, {0x5F, 0x8A}) > 0, mode.ueiData);
    // Loader DATA always; firmware DATA only without the UEI-bytes option:
    // 12 loader packets, then 20 + 19 + 20 for the firmware.
    EXPECT_EQ(sCount(rx, {0x5F, 0x01}), mode.ueiData ? 12u : 71u);
    EXPECT_TRUE(sHas(Settings(), "LATEST_TRANSFER=next.bird\n")) << Settings();
  }
}

TEST_F(UpdateNetnsTest, GenericFileGetsTheDevicesSerialNumberStampedIntoFlash) {
  TestBird generic = sBuild(1260, "2.16.1");
  generic.serial = 0;
  generic.generic = true;
  generic.serialWordAddress = 0x1100;
  generic.serialTextAddress = 0x1200;
  generic.write(dir / "generic.bird");
  generic.write(dir / "next.bird");  // what the module boots into
  ASSERT_TRUE(StartSim());
  ProcessResult r = Updater({"-U", "-d", kSerial, "-f", dir / "generic.bird"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(sHas(r.out, kSerial + " not found on USB; searching TCP/IP\n")) << r.out;
  EXPECT_TRUE(sHas(r.out, "to 2.16.1 (build 1260) over TCP/IP\n")) << r.out;
  Bytes expected = FlashImage(generic.firmware);
  const Bytes word = {0x9A, 0x84, 0xF5, 0x40};
  std::copy(word.begin(), word.end(), expected.begin() + 0x1100);
  for (size_t i = 0; i < kSerial.size(); ++i) expected[0x1200 + 2 * i] = static_cast<uint8_t>(kSerial[i]);
  EXPECT_EQ(StopAndReadFlash(), expected);
}

TEST_F(UpdateNetnsTest, BuildIsChosenGivenThenServerCurrentThenLatestDownloadThenLatestTransfer) {
  const std::string served = dir / "served";
  MakeDirectory(served);
  MakeDirectory(served + "/" + kSerial);
  UpdateServerProcess server(served, dir / "server.log");
  ASSERT_TRUE(server.running()) << server.startOutput();
  // Each case starts a module on build 1 that boots into next.bird, the
  // build the case installs.
  sBuild(1, "2.15.0").write(dir / "next.bird");
  sBuild(1300, "2.17.0").write(served + "/" + kSerial + "/1300.bird");

  const char* kNewer = "New firmware is available.  Updater will proceed if valid firmware is found locally.";
  struct Case {
    const char* name;
    std::vector<std::string> extra;  // -b
    const char* current;             // the server's current build; "" none
    const char* settings;            // the device's settings file
    uint32_t used;                   // 0: none found
    const char* message;
    const char* before;  // "": none
  };
  const Case cases[] = {
      {"given",
       {"-b", "1200"},
       "1250",
       "LATEST_DOWNLOAD=1250.bird\n",
       1200,
       "Updating firmware with build: 1200",
       ""},
      {"server current",
       {},
       "1250",
       "LATEST_DOWNLOAD=1200.bird\n",
       1250,
       "Updating firmware with build: 1250",
       ""},
      {"latest download",
       {},
       "1300",
       "LATEST_DOWNLOAD=1250.bird\nLATEST_TRANSFER=1200.bird\n",
       1250,
       "Updating with the Latest Download",
       kNewer},
      {"latest transfer",
       {},
       "",
       "LATEST_TRANSFER=1200.bird\n",
       1200,
       "Updating with the Latest Transfer",
       kNewer},
      {"none", {}, "", "", 0, "Could not find valid build for this device.", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(served + "/" + kSerial + "/current", c.current);
    if (std::string(c.current).empty()) std::remove((served + "/" + kSerial + "/current").c_str());
    // "none": the server offers nothing for the device.
    if (c.used == 0) std::remove((served + "/" + kSerial + "/1300.bird").c_str());
    MakeDirectory(store);
    MakeDirectory(store + "/updater");
    MakeDirectory(deviceDir);
    for (uint32_t b : {1200u, 1250u})
      sBuild(b, "2.16." + std::to_string(b % 100)).write(deviceDir + "/" + std::to_string(b) + ".bird");
    WriteText(deviceDir + "/.settings", c.settings);
    if (c.used != 0) sBuild(c.used, "2.16." + std::to_string(c.used % 100)).write(dir / "next.bird");
    ASSERT_TRUE(StartSim());
    std::remove((dir / "flash.bin").c_str());
    std::vector<std::string> args = {"-U", "-d", kSerial};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ProcessResult r = Updater(args, server.url());
    if (*c.before) {
      EXPECT_TRUE(sHas(r.out, c.before)) << r.out;
    }
    if (c.used == 0) {
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_TRUE(sHas(r.err, c.message)) << r.out << r.err;
      EXPECT_EQ(ReadText(deviceDir + "/.settings"), c.settings) << "no settings change";
    } else {
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
      EXPECT_TRUE(sHas(r.out, c.message)) << r.out;
      EXPECT_EQ(ReadBytes(dir / "flash.bin"), FlashImage(sBuild(c.used, "").firmware));
      EXPECT_TRUE(sHas(Settings(), "LATEST_TRANSFER=" + std::to_string(c.used) + ".bird\n")) << Settings();
    }
    std::filesystem::remove_all(store);
    EXPECT_EQ(sim.stop(), 0);
  }
}

TEST_F(UpdateNetnsTest, FileForAnotherDeviceIsRefusedUnlessOverridden) {
  TestBird other = sBuild(1270, "2.16.2");
  other.serial = 0x11223344;
  other.write(dir / "other.bird");
  other.write(dir / "next.bird");
  ASSERT_TRUE(StartSim());
  MakeDirectory(dir / "sub");
  ProcessResult refused = Updater({"-U", "-d", kSerial, "-f", "./sub/../other.bird"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_TRUE(sHas(refused.err, "Birdfile failed validation")) << refused.out << refused.err;
  EXPECT_FALSE(sHas(Settings(), "LATEST_TRANSFER")) << Settings();
  EXPECT_EQ(sCount(sReceived(dir / "record.txt"), {0x5F}), 0u) << "no upgrade step sent";

  ProcessResult forced = Updater({"-U", "-d", kSerial, "-f", "./sub/../other.bird", "-OVERRIDE"});
  EXPECT_EQ(forced.exitCode, 0) << forced.out << forced.err;
  EXPECT_TRUE(sHas(Settings(), "LATEST_TRANSFER=./sub/../other.bird\n")) << "the path as given\n"
                                                                         << Settings();
  EXPECT_EQ(StopAndReadFlash(), FlashImage(other.firmware));
}

// Every fault ends either in the exact flash and a recorded transfer, or in
// exit code 1, a line on standard error that says the update failed, and
// unchanged settings.
TEST_F(UpdateNetnsTest, FaultsAreRetriedOrFailWithoutSettingsChange) {
  struct Case {
    const char* keys;
    bool withLoader;
    const char* fast;  // -m
    bool succeeds;
    const char* seen;    // in standard output
    const char* logged;  // in the firmware-network debug log
    const char* absent = "\x01";
  };
  // Upgrade packets with -m 0: INIT 1, PREPARE 2, loader DATA 3-14, SUM 15,
  // LOAD 16; block 1: PREPARE 17, DATA 18-56, SUM 57, WRITE 58; block 2:
  // PREPARE 59, DATA 60-79, SUM 80, WRITE 81; REBOOT 82.
  const Case cases[] = {
      // A lost packet or reply is settled by SUM and only that packet resent.
      {"ignore-data-every=55", true, "0", true, "Transferred 2 blocks", "NETWORK(DATA): No reply", "  Retry"},
      {"ignore-data-every=5", true, "0", true, "Transferred 1 blocks", "NETWORK(DATA): No reply", "  Retry"},
      {"lose-reply-at=30", true, "0", true, "Transferred 2 blocks", "NETWORK: module sum", "  Retry"},
      // Late replies are dropped, never taken for the answer to the next.
      {"late-reply-at=30", true, "0", true, "Transferred 2 blocks", "NETWORK: dropped ", "  Retry"},
      {"late-reply-at=57", true, "0", true, "Transferred 2 blocks", "NETWORK: dropped ", "  Retry"},
      {"corrupt-reply-at=30", true, "0", true, "Transferred 2 blocks", "Invalid upgrade transfer response",
       "  Retry"},
      {"corrupt-reply-at=58", true, "0", true, "  Retry 1", "invalid or error reply when loader writing"},
      {"bad-sum-once=yes", false, "0", true, "  Retry 1", "Unable to validate transfer"},
      {"bad-sum-once=yes", false, "1", true, "  Retry 1", "val_UPGRADE_DATA_UEI"},
      // The loader block is tried again like a firmware block.
      {"bad-sum-once=yes", true, "1", true, "  Retry 1", "Unable to validate transfer"},
      {"mute-prepare=loader", true, "0", true, "Starting Load on Device", "Loader validated start\n"},
      {"mute-prepare=firmware", true, "1", false, "Transferring firmware block 1 of 2", "TransferPrepare"},
      {"mute-prepare=all", true, "0", false, "Transferring firmware block 1 of 2", "TransferPrepare"},
      {"drop-on-load=yes", true, "1", true, "Transferred 2 blocks, 1508 total bytes",
       "NETWORK: Loader validated start (Reconnect)"},
      {"uei-data=no", true, "1", true, "Transferred 2 blocks, 1508 total bytes",
       "CheckUEIDataSupport: Error: 21"},
      // The link cut in the loader, in block 1 and in block 2: the module
      // keeps what it had, and once the link is back the lost packet, or
      // the block, is sent again.
      {"cut-at=8", true, "0", true, "Transferred 2 blocks", "NETWORK(DATA): No reply"},
      {"cut-at=35", true, "1", true, "Transferred 2 blocks", "val_UPGRADE_DATA_UEI"},
      {"cut-at=70", true, "0", true, "Transferred 2 blocks", "NETWORK(DATA): No reply"},
      {"mute-after=40", true, "0", false, "Transferring loader block 1 of 1", "Block Transfer"},
      {"reboot-at=35", true, "0", false, "Transferring firmware block 1 of 2", "Block Transfer"},
      {"flash-check-fails=2", true, "1", false, "  Retry 4", "invalid or error reply when loader writing"},
      {"load-hangs=yes", true, "1", false, "Starting Load on Device", "Loader Start"},
      // Back before the first poll of the reboot wait: the drop still counts.
      {"reboot-ms=20", false, "1", true, "Update time:", "NETWORK: LoaderReboot", "did not drop"},
      // A port that takes connections and resets them while the module
      // restarts: the reset is the drop, not a link that stays up.
      {"reset-while-away=yes", false, "1", true, "Update time:", "NETWORK: LoaderReboot", "did not drop"},
      {"drop-on-reboot=no", false, "1", true, "Update time:", "Link did not drop within 30000 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.keys) + " -m " + c.fast + (c.withLoader ? "" : " without loader"));
    std::remove((dir / "record.txt").c_str());
    std::remove((dir / "flash.bin").c_str());
    TestBird next = sBuild(1280, "2.16.3", c.withLoader);
    next.write(dir / "next.bird");
    ASSERT_TRUE(StartSim(c.keys));
    const std::map<std::string, std::string> before = sFiles(store);
    std::remove((dir / "log.txt").c_str());
    ProcessResult r =
        Updater({"-U", "-d", kSerial, "-f", "next.bird", "-m", c.fast, "-X", "0x400", "-k", dir / "log.txt"});
    EXPECT_TRUE(sHas(r.out, c.seen)) << r.out << r.err;
    const Bytes flash = StopAndReadFlash();
    EXPECT_TRUE(sHas(ReadText(dir / "log.txt"), c.logged)) << ReadText(dir / "log.txt");
    EXPECT_FALSE(sHas(r.out + ReadText(dir / "log.txt"), c.absent)) << r.out << ReadText(dir / "log.txt");
    if (std::string(c.keys) == "uei-data=no") {
      EXPECT_EQ(sCount(sReceived(dir / "record.txt"), {0x5F, 0x8A}), 0u) << "DATA packets instead";
    }
    if (c.succeeds) {
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
      EXPECT_EQ(flash, FlashImage(next.firmware));
      EXPECT_TRUE(sHas(Settings(), "LATEST_TRANSFER=next.bird\n")) << Settings();
    } else {
      EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
      EXPECT_TRUE(sHas(r.err, "Update of " + kSerial + " failed\n  cause: ")) << r.err;
      EXPECT_EQ(sFiles(store), before) << "no settings change";
    }
    std::filesystem::remove_all(store);
  }
}

TEST_F(UpdateNetnsTest, DownloadAndUpdateThroughARoutingModule) {
  const std::string router = "D272031D";
  const std::string served = dir / "served";
  MakeDirectory(served);
  MakeDirectory(served + "/" + kSerial);
  TestBird next = sBuild(1290, "2.16.5");
  next.write(served + "/" + kSerial + "/1290.bird");
  next.write(dir / "next.bird");
  UpdateServerProcess server(served, dir / "server.log");
  ASSERT_TRUE(server.running()) << server.startOutput();
  ASSERT_TRUE(sim.start({"--discovery", "all", "--lifetime", "300", "--module",
                         "serial=" + router + ",tcp=0,model=25,address=6", "--module",
                         "serial=" + kSerial + ",behind=" + router + ",address=4,reboot-ms=100,flash-file=" +
                             (dir / "flash.bin") + ",reboot-bird=" + (dir / "next.bird")}));
  ProcessResult r = Updater({"-G", "-U", "-d", kSerial, "-r", router}, server.url());
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(sHas(r.out, " (build 1290) through router " + router + "\n")) << r.out;
  EXPECT_TRUE(sHas(Settings(), "LATEST_DOWNLOAD=1290.bird")) << Settings();
  EXPECT_TRUE(sHas(Settings(), "LATEST_TRANSFER=1290.bird")) << Settings();
  ProcessResult d = Updater({"-D", "-r", router});
  EXPECT_TRUE(sHas(d.out, "2.16.5")) << d.out;
  EXPECT_EQ(StopAndReadFlash(), FlashImage(next.firmware));
}

TEST_F(UpdateNetnsTest, EightModulesUpdatedAtOnceOverTcpAllSucceed) {
  // Every update finds its module by TCP/IP discovery, whose replies all come
  // to one port: searches that overlapped took each other's replies.
  constexpr uint32_t kModules = 8;
  std::vector<std::string> args{"--discovery", "all", "--lifetime", "300"};
  std::vector<std::string> serials;
  std::vector<TestBird> builds;
  for (uint32_t i = 0; i < kModules; ++i) {
    serials.push_back("40F584A" + std::to_string(i));
    builds.push_back(sBuild(1300 + i, "2.16." + std::to_string(i)));
    builds.back().serial = 0x40F584A0 + i;
    builds.back().write(dir / (serials.back() + ".bird"));
    args.insert(args.end(), {"--module", "serial=" + serials.back() +
                                             ",tcp=0,flash-file=" + (dir / (serials.back() + ".flash")) +
                                             ",reboot-bird=" + (dir / (serials.back() + ".bird"))});
  }
  ASSERT_TRUE(sim.start(args));
  std::vector<ProcessResult> results(kModules);
  std::vector<std::thread> updates;
  for (uint32_t i = 0; i < kModules; ++i) {
    updates.emplace_back([&, i] {
      results[i] = Updater({"-U", "-d", serials[i], "-f", serials[i] + ".bird"});
    });
  }
  for (std::thread& t : updates) t.join();
  EXPECT_EQ(sim.stop(), 0);
  for (uint32_t i = 0; i < kModules; ++i) {
    SCOPED_TRACE(serials[i]);
    EXPECT_EQ(results[i].exitCode, 0) << results[i].out << results[i].err;
    EXPECT_EQ(ReadBytes(dir / (serials[i] + ".flash")), FlashImage(builds[i].firmware));
    EXPECT_TRUE(sHas(ReadText(store + "/updater/" + serials[i] + "/.settings"),
                     "LATEST_TRANSFER=" + serials[i] + ".bird\n"));
  }
}

// Before anything reaches the module, an update refuses a file that -C calls
// invalid and a store that cannot record it. Killed during the loader, mid
// firmware or after the reboot request, the same update then succeeds, with
// the store clean and what it recorded before kept.
TEST_F(UpdateNetnsTest, RefusedBeforeTheModuleOrKilledAndCompletedByTheSameUpdate) {
  TestBird next = sBuild(1280, "2.16.3");
  next.write(dir / "next.bird");
  TestBird overlong = next;
  overlong.lastFirmwareLength = 4 + 500 + 1;  // one byte of the checksum too
  overlong.write(dir / "overlong.bird");
  const std::vector<std::string> update = {"-U", "-d", kSerial, "-f", "next.bird"};
  struct Refusal {
    const char* file;
    const char* shell;  // run before the Updater
    const char* error;
  };
  for (const Refusal& c :
       {Refusal{"overlong.bird", "", "Failed to load bird file"},
        Refusal{"next.bird", "trap '' XFSZ; ulimit -f 0; ", "Failed to save settings file"}}) {
    SCOPED_TRACE(c.file);
    std::remove((dir / "record.txt").c_str());
    ASSERT_TRUE(StartSim());
    ProcessOptions o;
    o.cwd = dir.path();
    o.timeoutMs = kUpdaterTimeoutMs;
    const ProcessResult r =
        RunProcess("/bin/sh",
                   {"-c", std::string(c.shell) + "exec \"$0\" \"$@\"", kUpdater, "-U", "-d", kSerial, "-f",
                    c.file, "-i", store, "-u", "http://127.0.0.1:9/cgi/u"},
                   o);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_TRUE(sHas(r.err, c.error)) << r.err;
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_EQ(sCount(sReceived(dir / "record.txt"), {0x5F}), 0u) << "no upgrade step sent";
    EXPECT_FALSE(sHas(Settings(), "LATEST_TRANSFER")) << Settings();
  }

  struct Kill {
    const char* keys;  // of the module while it is killed
    std::string line;  // shown when the Updater has reached the point
  };
  const std::string settingsPath = deviceDir + "/.settings";
  for (const Kill& c : {Kill{"mute-prepare=loader", "Transferring loader block 1 of 1"},
                        Kill{"mute-prepare=firmware", "Transferring firmware block 1 of 2"},
                        Kill{"", "Waiting for " + settingsPath}}) {
    SCOPED_TRACE(c.line);
    std::filesystem::remove_all(store);
    std::remove((dir / "flash.bin").c_str());
    MakeDirectory(store);
    MakeDirectory(store + "/updater");
    MakeDirectory(deviceDir);
    WriteText(settingsPath, "CREATED_TIME=x\nLATEST_DOWNLOAD=1200.bird\n");
    ASSERT_TRUE(StartSim(c.keys));
    // Another process changing the settings holds their lock.
    const int held = open((settingsPath + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    if (*c.keys == '\0') {
      ASSERT_EQ(0, flock(held, LOCK_EX));
    }
    ChildProcess run;
    SpawnOptions o;
    o.cwd = dir.path();
    std::vector<std::string> args = update;
    args.insert(args.end(), {"-i", store, "-u", "http://127.0.0.1:9/cgi/u"});
    ASSERT_TRUE(run.spawn(kUpdater, args, o));
    const auto deadline = ChildProcess::Clock::now() + std::chrono::milliseconds(kUpdaterTimeoutMs);
    std::string line;
    bool reached = false;
    while (!reached && run.readLine(&line, deadline)) reached = sHas(line, c.line);
    EXPECT_TRUE(reached);
    EXPECT_EQ(SIGKILL, WTERMSIG(run.kill()));
    close(held);
    EXPECT_EQ(ReadText(settingsPath), "CREATED_TIME=x\nLATEST_DOWNLOAD=1200.bird\n");
    EXPECT_EQ(sim.stop(), 0);

    ASSERT_TRUE(StartSim());
    const ProcessResult again = Updater(update);
    EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_EQ(StopAndReadFlash(), FlashImage(next.firmware));
    EXPECT_EQ(ListNames(deviceDir), (std::vector<std::string>{".history", ".settings", ".settings.lock"}));
    EXPECT_TRUE(sHas(Settings(), "LATEST_DOWNLOAD=1200.bird\nLATEST_TRANSFER=next.bird\n")) << Settings();
  }
}

// After the reboot the module is awaited and asked what it runs. Every
// outcome, and a failure before the reboot, is one history line with the
// -l message, and -I lists them newest first.
TEST_F(UpdateNetnsTest, RebootIsConfirmedAndEveryOutcomeRecordedInTheHistory) {
  struct Case {
    const char* name;
    const char* keys;    // of the module, besides its starting build
    uint32_t bootsInto;  // the build reboot-bird names; 0: the one sent
    int exitCode;
    const char* said;  // on standard output or error
    const char* result;
  };
  const Case cases[] = {
      {"equal", "", 0, 0, "40F5849A now runs 2.16.3 (build 1280)\nUpdate time: ", "ok"},
      {"different", "", 1299, 1,
       "40F5849A came back running 2.16.9 (build 1299), expected 2.16.3 (build 1280)\n", "different"},
      {"not back", "return-after-reboot=no", 0, 1,
       "40F5849A did not come back within 20 s after the reboot; it may still be starting\n", "not back"},
      {"failed", "mute-prepare=all", 0, 1, "Transferring firmware block 1 of 2", "failed"},
  };
  sBuild(1280, "2.16.3").write(dir / "sent.bird");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t next = c.bootsInto != 0 ? c.bootsInto : 1280;
    sBuild(next, c.bootsInto != 0 ? "2.16.9" : "2.16.3").write(dir / "next.bird");
    std::remove((deviceDir + "/.settings").c_str());  // the history stays
    ASSERT_TRUE(StartSim(std::string("version=2.16.2,build=1270") + (*c.keys ? "," : "") + c.keys));
    const ProcessResult r =
        Updater({"-U", "-d", kSerial, "-f", "sent.bird", "-l", std::string("bench\t") + c.name});
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    EXPECT_TRUE(sHas(c.exitCode == 0 ? r.out : r.out + r.err, c.said)) << r.out << r.err;
    const auto history = sHistory(deviceDir);
    ASSERT_FALSE(history.empty());
    const std::vector<std::string>& last = history.back();
    ASSERT_EQ(last.size(), 15u) << "tag, 13 fields, CRC";
    EXPECT_EQ(last[2] + " " + last[3] + " " + last[4] + " " + last[5], "update TCP/IP 2.16.2 1270");
    EXPECT_EQ(last[8] + " " + last[9], std::string("sent.bird ") + c.result);
    EXPECT_EQ(last[13], std::string("bench\\t") + c.name) << "the -l message, its tab escaped";
    if (c.bootsInto != 0) {
      EXPECT_EQ(last[6] + " " + last[7], "2.16.9 1299");
    }
    // The transfer happened unless it failed: only then no LATEST_TRANSFER.
    EXPECT_EQ(sHas(Settings(), "LATEST_TRANSFER=sent.bird\n"), std::string(c.result) != "failed")
        << Settings();
  }
  EXPECT_EQ(sHistory(deviceDir).size(), 4u);
  const ProcessResult info = Updater({"-I", "-d", kSerial});
  EXPECT_EQ(info.exitCode, 0) << info.err;
  size_t at = 0;
  for (const char* newest : {"failed", "not back", "different", "equal"}) {
    const size_t found = info.out.find(std::string("message: bench\\x09") + newest);
    EXPECT_NE(found, std::string::npos) << newest << "\n" << info.out;
    EXPECT_GE(found, at) << newest << " out of order\n" << info.out;
    at = found == std::string::npos ? at : found;
  }
}

}  // namespace
