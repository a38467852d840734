// The real Updater against corvalith-update-server on 127.0.0.1: -B, -G and
// -J, the request URLs as the server logged them, and what the local store
// holds afterwards, for good servers and for broken ones.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/Loopback.h"
#include "support/LoopbackHttpServer.h"
#include "support/RunProcess.h"
#include "support/TempFiles.h"
#include "support/TestBird.h"
#include "support/UpdateServerProcess.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kSerial = "00001A2B";
const std::string kUpdater = CV_BINARY_DIR "/Updater";
const std::string kBirdtool = CV_BINARY_DIR "/tools/birdtool";

// Creates any missing parent directories first, so a caller can write straight into a device
// folder or a fresh store. The file is opened in binary mode and truncated, so text is stored byte
// for byte.
void sWrite(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Every file under dir with its contents: what a failed job must not change.
// The device history is left out: it records failed jobs too.
std::map<std::string, std::string> sSnapshot(const fs::path& dir) {
  // Keys are paths relative to dir and directories are stored as "<dir>". Because std::map keeps
  // its keys in order, two snapshots compare equal with == exactly when the same paths hold the
  // same contents. A missing dir gives an empty map.
  std::map<std::string, std::string> files;
  if (!fs::exists(dir)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // Any file named .history is skipped at any depth, not just at the top of dir.
    if (entry.path().filename() == ".history") continue;
    const std::string rel = fs::relative(entry.path(), dir).string();
    files[rel] = entry.is_directory() ? "<dir>" : ReadText(entry.path());
  }
  return files;
}

bool sContains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class UpdateServerE2E : public ::testing::Test {
 protected:
  TempDir tempDir;

  void SetUp() override {
    // Each test gets its own temporary tree. The server serves from "served", and the Updater's
    // store lives in home/updater.
    temp = tempDir.path();
    root = temp / "served";
    storeParent = temp / "home";
    store = storeParent / "updater";
    // Publish builds the way the README tells users to.
    Publish(1200, "2.1.0", root / kSerial / "1200.bird");
    Publish(1180, "2.0.9", root / kSerial / "1180.bird");
    Publish(1210, "2.10.0", root / kSerial / "1210.bird");
    Publish(1300, "3.0.0", root / kSerial / "unlisted" / "1300.bird");
    sWrite(root / kSerial / "features", "analog-in\nrelay\n");
  }

  // Writes a 3000-byte image and packs it with birdtool into out. A failed ASSERT here only
  // returns from Publish, so SetUp and the test still run and report the missing build later.
  void Publish(unsigned build, const std::string& version, const fs::path& out) {
    const fs::path image = temp / ("image" + std::to_string(build) + ".bin");
    std::string bytes;
    // Mixing build into each byte makes the images differ between builds, so comparing a stored
    // file with a served one shows which build arrived.
    for (unsigned i = 0; i < 3000; ++i) bytes += static_cast<char>((i * 7 + build) & 0xFF);
    sWrite(image, bytes);
    fs::create_directories(out.parent_path());
    const ProcessResult r = RunProcess(
        kBirdtool, {"pack", "-o", out.string(), "--build", std::to_string(build), "--version", version,
                    "--model", "CV-HUB", "--serial", "1A2B", "--firmware", "0x08000000:" + image.string()});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  }

  // By default the server signs tokens with e2e-key. A test that passes its own list, even an
  // empty one, replaces that key.
  std::unique_ptr<UpdateServerProcess> StartServer(const std::vector<std::string>& extra = {"--key",
                                                                                            "e2e-key"}) {
    auto server =
        std::make_unique<UpdateServerProcess>(root.string(), (temp / "requests.log").string(), extra);
    // This uses EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in
    // functions returning void. Callers that need the server running assert it again themselves.
    EXPECT_TRUE(server->running()) << server->startOutput();
    return server;
  }

  // The Updater always gets an explicit server URL and store, so no test
  // reaches the default port or the user's home.
  ProcessResult Updater(const std::string& url, std::vector<std::string> args) {
    // args is taken by value, so these flags are appended to a copy. -i names the parent
    // directory, and the tests then read the store from its updater subfolder.
    args.insert(args.end(), {"-u", url, "-i", storeParent.string()});
    ProcessOptions options;
    options.unsetEnv = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
    // A hung Updater is stopped after 20 s and shows up as timedOut instead of blocking the suite.
    options.timeoutMs = 20000;
    return RunProcess(kUpdater, args, options);
  }

  fs::path temp, root, storeParent, store;
};

TEST_F(UpdateServerE2E, RequestUrlsAreExactlyTheDocumentedQueries) {
  auto server = StartServer();
  ASSERT_TRUE(server->running());

  ProcessResult r = Updater(server->url(), {"-B", "-d", kSerial});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // As logged, the query keys appear in sorted order and end with a trailing '&'. The match is on
  // the exact strings, so any extra, missing or reordered request fails.
  EXPECT_EQ(server->requests(),
            (std::vector<std::string>{"GET /cgi/u?op=hi&rv=2&", "GET /cgi/u?op=builds&sn=00001A2B&"}));

  // The log is cleared between commands so that each expected list holds only that command's
  // requests.
  server->clearRequests();
  // With -b 1200, -G asks for hi, qu and builds before it asks for the bird file itself.
  r = Updater(server->url(), {"-G", "-d", kSerial, "-b", "1200"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(server->requests(), (std::vector<std::string>{
                                    "GET /cgi/u?op=hi&rv=2&",
                                    "GET /cgi/u?op=qu&sn=00001A2B&",
                                    "GET /cgi/u?op=builds&sn=00001A2B&",
                                    "GET /cgi/u?bld=1200&fw=standard&no_cal=false&op=bird&sn=00001A2B&",
                                }));

  server->clearRequests();
  r = Updater(server->url(), {"-J", "-d", kSerial});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(server->requests(), (std::vector<std::string>{"GET /cgi/u?op=hi&rv=2&",
                                                          "GET /cgi/u?json=false&op=ent_jwt&sn=00001A2B&"}));
}

TEST_F(UpdateServerE2E, ServerAnswersAndStopsCleanlyOnSigterm) {
  // One pass uses a plain server with a key and one uses a TLS server. args[0] tells the two apart
  // in the exit code check.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--key", "k"}, {"--tls"}}) {
    auto server = StartServer(args);
    ASSERT_TRUE(server->running());
    const ProcessResult r = Updater(server->url(), {"-B", "-d", kSerial});
    // The client refuses the self-signed TLS server.
    EXPECT_EQ(r.exitCode, args[0] == "--tls" ? 1 : 0) << r.err;
    // Stop sends SIGTERM and returns the server's exit code. Zero means it shut down on its own
    // instead of being killed.
    EXPECT_EQ(server->Stop(), 0) << "exit code after SIGTERM";
    EXPECT_FALSE(server->running());
  }
}

TEST_F(UpdateServerE2E, SlowClientsAndFifosDoNotStarveTheServer) {
  // More slow clients than the server used to have workers, each sending a
  // header line every 500 ms so no single read times out.
  constexpr int kSlowClients = 16;
  // A FIFO stands where a build file would be, so a server that opened it for reading would block
  // there.
  ASSERT_EQ(mkfifo((root / kSerial / "1400.bird").c_str(), 0600), 0);
  fs::remove(root / kSerial / "features");
  // The features file is also replaced by a FIFO; the -J run below checks that this does not block
  // it.
  ASSERT_EQ(mkfifo((root / kSerial / "features").c_str(), 0600), 0);
  auto server = StartServer({"--key", "k"});
  const std::string url = server->url();
  // The port is the text after the last ':' in the URL.
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  std::vector<int> slow;
  for (int i = 0; i < kSlowClients; ++i) {
    const int fd = ConnectLoopback(static_cast<uint16_t>(port));
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
  }
  std::atomic<bool> done{false};
  // Each slow connection gets a request line followed by header lines, but never the blank line
  // that ends the headers. Each request therefore stays open until done is set or 60 lines have
  // been sent.
  std::thread dribble([&] {
    const std::string start = "GET /cgi/u?op=hi HTTP/1.1\r\n";
    // MSG_NOSIGNAL makes a send to a connection the server has closed fail with an error instead
    // of raising SIGPIPE in the test.
    for (int fd : slow) (void)send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    constexpr int kMaxLines = 60;  // 30 s at most
    // done is checked once per line, so after it is set the join below waits at most about one 500
    // ms sleep.
    for (int line = 0; line < kMaxLines && !done; ++line) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // pacing the slow clients
      const std::string header = "X-Slow-" + std::to_string(line) + ": 1\r\n";
      for (int fd : slow) (void)send(fd, header.data(), header.size(), MSG_NOSIGNAL);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  // The -B request has to be answered while all 16 connections are still held open.
  ProcessResult r = Updater(url, {"-B", "-d", kSerial});
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(sContains(r.out, "1210")) << r.out;
  EXPECT_FALSE(sContains(r.out, "1400")) << "a FIFO is not a build";
  std::printf("-B with %d slow clients connected: answered in %.2f s\n", kSlowClients, took);

  r = Updater(url, {"-G", "-d", kSerial, "-b", "1400", "-OVERRIDE"});
  EXPECT_EQ(r.exitCode, 1) << "a FIFO is refused, not read: " << r.err;
  r = Updater(url, {"-J", "-d", kSerial});
  // Only the timeout is checked here. The exit code of -J is left open while features is a FIFO.
  EXPECT_FALSE(r.timedOut) << "features as a FIFO must not hold the worker";

  done = true;
  dribble.join();
  // The slow sockets are closed before Stop is timed, so the time measured is how long SIGTERM
  // takes to end the server.
  for (int fd : slow) close(fd);
  const auto stopStart = std::chrono::steady_clock::now();
  EXPECT_EQ(server->Stop(), 0) << "SIGTERM still ends the server";
  const double stopTook = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopStart).count();
  std::printf("server stopped %.2f s after SIGTERM\n", stopTook);
  EXPECT_LT(stopTook, 5.0);
}

TEST_F(UpdateServerE2E, BuildListIsSortedNewestVersionFirst) {
  auto server = StartServer();
  const ProcessResult r = Updater(server->url(), {"-B", "-d", kSerial});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(sContains(r.out, "Build List for device [00001A2B]:")) << r.out;
  // Build and version are each padded to 15 columns with a tab between them. Comparing the offsets
  // of these three lines checks that the newest comes first.
  const size_t newest = r.out.find("1210           \t2.10.0         \n");
  const size_t middle = r.out.find("1200           \t2.1.0          \n");
  const size_t oldest = r.out.find("1180           \t2.0.9          \n");
  ASSERT_NE(newest, std::string::npos) << r.out;
  ASSERT_NE(middle, std::string::npos) << r.out;
  ASSERT_NE(oldest, std::string::npos) << r.out;
  EXPECT_LT(newest, middle);
  EXPECT_LT(middle, oldest);
  EXPECT_FALSE(sContains(r.out, "1300")) << "unlisted builds stay unlisted";

  // This device folder exists but holds no builds, so the server gives a successful reply with an
  // empty list.
  fs::create_directories(root / "00001A2C");
  const ProcessResult empty = Updater(server->url(), {"-B", "-d", "00001A2C"});
  EXPECT_EQ(empty.exitCode, 0) << "an answered empty list is no failure: " << empty.err;
  EXPECT_TRUE(sContains(empty.out + empty.err, "No builds found for device [00001A2C]")) << empty.out;
}

TEST_F(UpdateServerE2E, GetStoresTheCurrentBuildAndRecordsIt) {
  auto server = StartServer();
  // Without -b, -G takes the newest listed build, which is 1210.
  ProcessResult r = Updater(server->url(), {"-G", "-d", kSerial});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(sContains(r.out, "Retrieving build 1210")) << r.out;
  EXPECT_TRUE(sContains(r.out, "Build 1210 is valid")) << r.out;
  EXPECT_FALSE(sContains(r.out, "Downloading")) << "no spinner when standard output is not a terminal";
  const fs::path device = store / kSerial;
  EXPECT_EQ(ReadText(device / "1210.bird"), ReadText(root / kSerial / "1210.bird"));
  std::string settings = ReadText(device / ".settings");
  EXPECT_TRUE(sContains(settings, "LATEST_DOWNLOAD=1210.bird\n")) << settings;
  const size_t date = settings.find("LAST_DOWNLOAD_DATE=");
  ASSERT_NE(date, std::string::npos) << settings;
  // The date is expected in ctime form, which is 24 characters before the newline. So the line
  // from the key to the '\n' must be exactly that long.
  EXPECT_EQ(settings.find('\n', date) - date, std::string("LAST_DOWNLOAD_DATE=").size() + 24) << "ctime form";

  // A second download of an older build is recorded as the latest download.
  r = Updater(server->url(), {"-G", "-d", kSerial, "-b", "1180"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Getting 1180 leaves the earlier 1210.bird in place. Only LATEST_DOWNLOAD moves to the newer
  // download.
  EXPECT_TRUE(fs::exists(device / "1210.bird"));
  EXPECT_EQ(ReadText(device / "1180.bird"), ReadText(root / kSerial / "1180.bird"));
  settings = ReadText(device / ".settings");
  EXPECT_TRUE(sContains(settings, "LATEST_DOWNLOAD=1180.bird\n")) << settings;
}

TEST_F(UpdateServerE2E, GetRunsBeforeTheBuildListInTheSameRun) {
  auto server = StartServer();
  const ProcessResult r = Updater(server->url(), {"-G", "-B", "-d", kSerial, "-b", "1200"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(fs::exists(store / kSerial / "1200.bird"));
  EXPECT_TRUE(sContains(r.out, "Build List for device [00001A2B]:")) << r.out;
  const auto requests = server->requests();
  ASSERT_FALSE(requests.empty());
  // The builds request for -B comes last, so the -G given with it was carried out first.
  EXPECT_EQ(requests.back(), "GET /cgi/u?op=builds&sn=00001A2B&");
}

// Without a main command the run's code is the worst of -N and -G: a script
// must not read a fingerprint that never came as success.
TEST_F(UpdateServerE2E, SuccessfulGetDoesNotHideAFailedFingerprint) {
  auto server = StartServer();
  // This path names no serial port, so -N gets no answer from a chip.
  const std::string port = (temp / "no-such-port").string();
  ProcessResult r = Updater(server->url(), {"-N", "-s", port, "-G", "-d", kSerial, "-b", "1200"});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_TRUE(sContains(r.err, "Got no response from chip\n")) << r.err;
  EXPECT_TRUE(fs::exists(store / kSerial / "1200.bird")) << "the download still ran";
  // The same -G run alone returns 0, which shows that the 1 above came from -N.
  r = Updater(server->url(), {"-G", "-d", kSerial, "-b", "1200"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

TEST_F(UpdateServerE2E, UnlistedBuildFailsValidationUnlessOverridden) {
  auto server = StartServer();
  // This first download gives the store a device entry and a first history line, so the snapshot
  // compared below is not empty.
  ProcessResult r = Updater(server->url(), {"-G", "-d", kSerial});  // the device now has a store entry
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto before = sSnapshot(store);

  r = Updater(server->url(), {"-G", "-d", kSerial, "-b", "1300"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(sContains(r.err, "No valid build 1300")) << r.err;
  // The refused download leaves every file except .history unchanged.
  EXPECT_EQ(sSnapshot(store), before);

  r = Updater(server->url(), {"-G", "-d", kSerial, "-b", "1300", "-OVERRIDE"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(sContains(r.out, "Override specified, skipping validation of build 1300")) << r.out;
  EXPECT_EQ(ReadText(store / kSerial / "1300.bird"), ReadText(root / kSerial / "unlisted" / "1300.bird"));
  EXPECT_TRUE(sContains(ReadText(store / kSerial / ".settings"), "LATEST_DOWNLOAD=1300.bird\n"));

  // One history line per download, the refused one with its cause.
  std::vector<std::vector<std::string>> history;
  std::istringstream lines(ReadText(store / kSerial / ".history"));
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
    history.push_back(fields);
  }
  // The three lines are, in order, the first -G, the refused 1300 and the overridden 1300. Each
  // line has 15 tab-separated fields.
  ASSERT_EQ(history.size(), 3u);
  for (const auto& fields : history) ASSERT_EQ(fields.size(), 15u);
  // For the first line, field 2 holds the kind of job and field 9 its result. For the two 1300
  // lines, field 8 holds the file and field 10 the cause, which is checked only for the refused
  // one.
  EXPECT_EQ(history[0][2] + " " + history[0][9], "download ok");
  EXPECT_EQ(history[1][8] + " " + history[1][9], "1300.bird failed");
  EXPECT_TRUE(sContains(history[1][10], "No valid build 1300")) << history[1][10];
  EXPECT_EQ(history[2][8] + " " + history[2][9], "1300.bird ok");
  EXPECT_EQ(history[2][3], server->url()) << "the server as transport";
}

TEST_F(UpdateServerE2E, ServerDownFailsEveryCommandWithoutTouchingTheStore) {
  // RefusingPort gives a URL where connections are refused, so every request fails before any
  // reply.
  RefusingPort down;
  // The store has not been created yet, so before is empty and must still be empty after all three
  // commands.
  const auto before = sSnapshot(store);
  ProcessResult r = Updater(down.url(), {"-G", "-d", kSerial});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(sContains(r.err, "Server request failed for " + down.url())) << r.err;

  r = Updater(down.url(), {"-B", "-d", kSerial});
  EXPECT_EQ(r.exitCode, 1) << "a failed request fails the list command";
  EXPECT_TRUE(sContains(r.err, "Server request failed for " + down.url())) << r.err;
  // A failed -B prints both the request failure and the same "No builds found" text as an empty
  // list, but only the failure returns 1.
  EXPECT_TRUE(sContains(r.out + r.err, "No builds found for device [00001A2B]")) << r.out;

  r = Updater(down.url(), {"-J", "-d", kSerial});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(sContains(r.err, "Server request failed for " + down.url())) << r.err;
  EXPECT_EQ(sSnapshot(store), before);
}

TEST_F(UpdateServerE2E, FirstLineOkayIsAcceptedAndErrorIsRefused) {
  {
    // Each server lives in its own block, so it is stopped before the next one starts with a
    // different fault.
    auto server = StartServer({"--fault", "*=okay"});
    ProcessResult r = Updater(server->url(), {"-G", "-B", "-d", kSerial, "-b", "1200"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(fs::exists(store / kSerial / "1200.bird"));
    EXPECT_TRUE(sContains(r.out, "1210           \t2.10.0")) << r.out;
  }
  // This snapshot is taken after the okay run stored 1200, so the failing runs below are checked
  // against that store.
  const auto before = sSnapshot(store);
  {
    auto server = StartServer({"--fault", "*=error"});
    ProcessResult r = Updater(server->url(), {"-G", "-d", kSerial, "-b", "1180"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(sContains(r.err, "Server request failed for " + server->url())) << r.err;
  }
  {
    auto server = StartServer({"--fault", "builds=error"});
    ProcessResult r = Updater(server->url(), {"-B", "-d", kSerial});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(sContains(r.err, "Failed to retrieve builds for 00001A2B")) << r.err;
    // When builds fails, -G cannot find 1180 in the list and refuses it as invalid, just as it
    // refuses an unlisted build.
    r = Updater(server->url(), {"-G", "-d", kSerial, "-b", "1180"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(sContains(r.err, "No valid build 1180")) << r.err;
  }
  {
    auto server = StartServer({"--fault", "qu=error"});
    ProcessResult r = Updater(server->url(), {"-G", "-d", kSerial, "-b", "1180"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(sContains(r.err, "No build information for device")) << r.err;
  }
  EXPECT_EQ(sSnapshot(store), before);
}

TEST_F(UpdateServerE2E, BrokenDownloadsAreNeitherStoredNorRecorded) {
  {
    auto server = StartServer();
    // Storing 1180 first means before holds real files, so any stored or recorded broken download
    // shows up as a difference.
    ASSERT_EQ(Updater(server->url(), {"-G", "-d", kSerial, "-b", "1180"}).exitCode, 0);
  }
  const auto before = sSnapshot(store);
  struct Case {
    const char* fault;
    std::vector<std::string> errors;
  };
  // Served builds whose one firmware block runs past the contents or one
  // byte into the checksum.
  for (const auto& [build, stated] :
       {std::pair<uint32_t, uint32_t>{1250, 0xFFFFFFFF}, {1251, 0x80000000}, {1252, 4 + 3000 + 1}}) {
    TestBird bad;
    bad.build = build;
    bad.serial = 0x1A2B;
    bad.model = "CV-HUB";
    bad.firmware.push_back({0x08000000, TestPayload(3000, stated), 0});
    bad.lastFirmwareLength = stated;
    bad.write((root / kSerial / (std::to_string(bad.build) + ".bird")).string());
  }
  const Case cases[] = {
      {"bird=empty", {"Download failed", "Failed to retrieve a valid BIRD file"}},
      {"bird=status500", {"Download failed", "Failed to retrieve a valid BIRD file"}},
      {"bird=badbase64", {"Failed to decode the downloaded BIRD file"}},
      {"bird=notbird", {"Downloaded file is not a valid BIRD file"}},
      {"1250", {"Downloaded file is not a valid BIRD file: block 1 at offset 73 does not fit"}},
      {"1251", {"Downloaded file is not a valid BIRD file: block 1 at offset 73 does not fit"}},
      {"1252", {"Downloaded file is not a valid BIRD file: no room for the file checksum"}},
  };
  for (const Case& c : cases) {
    // A case containing '=' is a server fault applied to the valid build 1200. Any other case is
    // the number of one of the broken builds written above, served by a server without a fault.
    const bool fault = std::string(c.fault).find('=') != std::string::npos;
    auto server =
        StartServer(fault ? std::vector<std::string>{"--fault", c.fault} : std::vector<std::string>{});
    // Every case has to fail with exit code 1, print all of its listed messages, and leave the
    // store exactly as it was.
    const ProcessResult r = Updater(server->url(), {"-G", "-d", kSerial, "-b", fault ? "1200" : c.fault});
    EXPECT_EQ(r.exitCode, 1) << c.fault;
    for (const std::string& e : c.errors) EXPECT_TRUE(sContains(r.err, e)) << c.fault << ": " << r.err;
    EXPECT_EQ(sSnapshot(store), before) << c.fault;
  }
}

TEST_F(UpdateServerE2E, BuildListThatDoesNotParseFailsAndIsShownInert) {
  // This server answers only the builds request with something other than "ok\n". Its second entry
  // contains terminal control bytes instead of a build number.
  LoopbackHttpServer server([](const std::string& line) {
    if (sContains(line, "op=builds"))
      return LoopbackHttpServer::Reply(200,
                                       "ok\n1200;2.1.0\n\x1b]0;owned\x07;\x9b"
                                       "2J\n");
    return LoopbackHttpServer::Reply(200, "ok\n");
  });
  const ProcessResult r = Updater(server.url(), {"-B", "-d", kSerial});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(sContains(r.err, "Failed to retrieve builds for 00001A2B\n  cause: ")) << r.err;
  // The control byte must appear in the error message escaped as \x1B, not as the raw byte.
  EXPECT_TRUE(sContains(r.err, "entry \"\\x1B]0\" that is not a build number")) << r.err;
  EXPECT_FALSE(sContains(r.out + r.err, "\x1b")) << "no raw control byte reaches the terminal";
  // Nothing from the list is shown, not even the valid first entry 1200;2.1.0.
  EXPECT_FALSE(sContains(r.out, "2.1.0")) << r.out;
}

TEST_F(UpdateServerE2E, CrLfRepliesReadLikeLfReplies) {
  // With the crlf fault every reply line ends in CR LF. -G and -B must still read them and print
  // no '\r'.
  auto server = StartServer({"--fault", "*=crlf"});
  ProcessResult r = Updater(server->url(), {"-G", "-B", "-d", kSerial});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ReadText(store / kSerial / "1210.bird"), ReadText(root / kSerial / "1210.bird"));
  EXPECT_TRUE(sContains(r.out, "1200           \t2.1.0          \n")) << r.out;
  EXPECT_FALSE(sContains(r.out, "\r"));
}

TEST_F(UpdateServerE2E, TokenIsPrintedAloneAndRefusalsAreReported) {
  {
    auto server = StartServer();
    const ProcessResult r = Updater(server->url(), {"-J", "-d", kSerial});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The header of every HS256 token is the same JSON, so the same text.
    const std::string header = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.";
    const size_t at = r.out.find(header);
    ASSERT_NE(at, std::string::npos) << r.out;
    // If no newline follows the token, find returns npos and substr takes the rest of the output.
    const std::string token = r.out.substr(at, r.out.find('\n', at) - at);
    EXPECT_TRUE(at == 0 || r.out[at - 1] == '\n') << "the token stands alone on its line";
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."),
              std::string::npos)
        << token;
    const size_t second = token.find('.', header.size());
    ASSERT_NE(second, std::string::npos) << token;
    // 32 bytes encoded as base64url without padding take 43 characters, since 32 × 4 / 3 rounded
    // up is 43. So the part after the second dot must be at least 43 characters long.
    EXPECT_GE(token.size() - second - 1, 43u) << "a 32-byte signature";
  }
  {
    auto server = StartServer({"--key", "k", "--fault", "ent_jwt=shorttoken"});
    const ProcessResult r = Updater(server->url(), {"-J", "-d", kSerial});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(sContains(r.err, "Failed to retrieve jwt for 00001A2B")) << r.err;
    // A token that is too short is not printed at all, not even its start.
    EXPECT_FALSE(sContains(r.out, "eyJ")) << r.out;
  }
  {
    // An empty argument list replaces the default --key, so this server has no signing key.
    auto server = StartServer({});  // no signing key: the server refuses tokens
    const ProcessResult r = Updater(server->url(), {"-J", "-d", kSerial});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(sContains(r.err, "Failed to retrieve jwt for 00001A2B")) << r.err;
  }
}

TEST_F(UpdateServerE2E, UnverifiedTlsServerIsRefused) {
  auto server = StartServer({"--tls"});
  ASSERT_TRUE(server->running());
  const auto before = sSnapshot(store);
  ProcessResult r = Updater(server->url(), {"-G", "-d", kSerial, "-X", "0x20"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(sContains(r.err, "Server request failed for " + server->url())) << r.err;
  EXPECT_TRUE(sContains(r.err, "SSL peer certificate or SSH remote key was not OK")) << r.err;
  EXPECT_EQ(sSnapshot(store), before);
  // The request log stays empty because the client stops during the TLS handshake, before any
  // request line is sent.
  EXPECT_TRUE(server->requests().empty()) << "nothing may be asked of an unverified peer";
}

// A -G cut off at three points: killed while the server sends the build, its
// write stopped by a full disk (a file-size limit at a fixed byte), and killed
// once the build is stored but not yet recorded. The same -G then completes, and
// the store holds no temporary file and keeps what was recorded before.
TEST_F(UpdateServerE2E, GetKilledAtAnyPointIsCompletedByTheNextGet) {
  TestBird big;
  big.build = 1220;
  big.version = "2.11.0";
  big.serial = 0x1A2B;
  big.model = "CV-HUB";
  // 4u << 20 is 4194304 bytes, four times the 1 MiB file-size limit used at the Write point. The
  // write therefore has to cross that limit.
  big.firmware.push_back({0x08000000, TestPayload(4u << 20, 9), 0});
  big.write((root / kSerial / "1220.bird").string());
  auto server = StartServer();
  const fs::path device = store / kSerial;
  const std::vector<std::string> get = {"-G", "-d", kSerial, "-b", "1220"};
  enum class Point { Download, Write, Record };
  for (const Point point : {Point::Download, Point::Write, Point::Record}) {
    SCOPED_TRACE(static_cast<int>(point));
    // Each point starts from a fresh store that holds only these settings. The check after the cut
    // then shows that the settings file was not rewritten.
    fs::remove_all(store);
    sWrite(device / ".settings", "CREATED_TIME=x\nLATEST_TRANSFER=1180.bird\n");
    if (point == Point::Write) {
      // The run may write no byte past 1 MiB (2048 blocks of 512).
      std::vector<std::string> args = {"-c", "ulimit -c 0; ulimit -f 2048; exec \"$0\" \"$@\"", kUpdater};
      args.insert(args.end(), get.begin(), get.end());
      args.insert(args.end(), {"-u", server->url(), "-i", storeParent.string()});
      const ProcessResult cut = RunProcess("/bin/sh", args);
      // The write that crosses the limit fails; the job says so and takes
      // its half-written build away with it.
      EXPECT_EQ(cut.exitCode, 1) << cut.out << cut.err;
      EXPECT_TRUE(sContains(cut.err, "1220.bird")) << cut.err;
      for (const auto& entry : fs::directory_iterator(device))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    } else {
      // For op=bird this server promises 99999 bytes but sends only "ok\n". Because holdOpen keeps
      // the connection open, the Updater waits in the middle of the download until it is killed.
      LoopbackHttpServer stalled([](const std::string& line) {
        if (sContains(line, "op=qu")) return LoopbackHttpServer::Reply(200, "ok\n1220\nstandard\n");
        if (sContains(line, "op=builds")) return LoopbackHttpServer::Reply(200, "ok\n1220;2.11.0\n");
        if (sContains(line, "op=bird"))
          return std::string("HTTP/1.1 200 OK\r\nContent-Length: 99999\r\n\r\nok\n");
        return LoopbackHttpServer::Reply(200, "ok\n");
      });
      stalled.holdOpen(true);
      // Only the Download point uses the stalled server. The Record point downloads the whole
      // build from the real one.
      const std::string url = point == Point::Download ? stalled.url() : server->url();
      // Another process changing the settings holds their lock.
      const int held = open((device / ".settings.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(held, 0);
      if (point == Point::Record) {
        ASSERT_EQ(0, flock(held, LOCK_EX));
      }
      ChildProcess run;
      std::vector<std::string> args = get;
      args.insert(args.end(), {"-u", url, "-i", storeParent.string()});
      ASSERT_TRUE(run.spawn(kUpdater, args));
      const auto deadline = ChildProcess::Clock::now() + std::chrono::seconds(20);
      std::string line;
      bool reached = false;
      while (!reached && ChildProcess::Clock::now() < deadline) {
        if (point == Point::Record) {
          // At the Record point the kill comes once the Updater prints that it is waiting for the
          // settings. readLine returning false at the deadline ends the wait with reached false.
          if (!run.readLine(&line, deadline)) break;
          reached = sContains(line, "Waiting for " + (device / ".settings").string());
        } else {
          // At the Download point the stalled server's request log is polled every 5 ms until the
          // bird request appears.
          for (const std::string& request : stalled.requests()) reached |= sContains(request, "op=bird");
          if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
      EXPECT_TRUE(reached);
      // kill returns the wait status. WTERMSIG confirms that SIGKILL ended the child, rather than
      // an exit of its own.
      EXPECT_EQ(SIGKILL, WTERMSIG(run.kill()));
      // Closing the descriptor releases the flock, so the second -G can take the lock.
      close(held);
      // Only at the Record point was the build already in place when the kill came. At the
      // Download point no file may be left under the final name.
      EXPECT_EQ(fs::exists(device / "1220.bird"), point == Point::Record);
    }
    EXPECT_EQ(ReadText(device / ".settings"), "CREATED_TIME=x\nLATEST_TRANSFER=1180.bird\n");

    // The same -G is run against the real server to complete the job that was cut off.
    const ProcessResult again = Updater(server->url(), get);
    EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
    for (const auto& entry : fs::directory_iterator(device))
      EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    EXPECT_EQ(ReadText(device / "1220.bird"), ReadText(root / kSerial / "1220.bird"));
    const std::string settings = ReadText(device / ".settings");
    // The new LATEST_DOWNLOAD line has to come directly before the LATEST_TRANSFER line that was
    // there already, so the earlier record survives the completed download.
    EXPECT_TRUE(sContains(settings, "LATEST_DOWNLOAD=1220.bird\nLATEST_TRANSFER=1180.bird\n"))
        << settings << again.out << again.err;
  }
}

}  // namespace
