// Download_Firmware, Get_BuildList and Get_JWT against a scripted loopback
// server: the checks made before any request, the spinner while the download
// runs, and what reaches the store when the reply or the write goes wrong.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/Loopback.h"
#include "support/LoopbackHttpServer.h"
#include "support/RecordingDisplay.h"
#include "support/TempFiles.h"
#include "tools/BirdWriter.h"
#include "updater/History.h"
#include "updater/JobSteps.h"
#include "updater/Updater.h"

namespace {

// The store's files without the device history, which records failed
// downloads too.
std::map<std::string, std::string> sStore(const std::string& root) {
  std::map<std::string, std::string> files = SnapshotTree(root);
  for (auto it = files.begin(); it != files.end();) {
    const std::string& path = it->first;
    // The size check guards compare against a negative offset, so paths shorter than "/.history"
    // are simply kept.
    const bool history = path.size() >= 9 && path.compare(path.size() - 9, 9, "/.history") == 0;
    // erase returns the next iterator, so the loop advances correctly whether or not it removes an
    // entry.
    it = history ? files.erase(it) : std::next(it);
  }
  return files;
}

// Standard base64 with padding, written here so that a fault in the
// updater's decoder cannot be cancelled by the same fault in an encoder.
std::string sBase64(const std::vector<uint8_t>& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // n is 1 to 3, the number of real bytes in the last group; full groups use 3.
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t group = static_cast<uint32_t>(bytes[i]) << 16;
    if (n > 1) group |= static_cast<uint32_t>(bytes[i + 1]) << 8;
    if (n > 2) group |= bytes[i + 2];
    // Output character k is real for k <= n and '=' otherwise. For the single byte 0x62, group is
    // 0x620000, k=0 takes bits 18..23 = 24 ('Y'), k=1 takes (0x620000 >> 12) & 0x3F = 32 ('g'),
    // then "==".
    for (size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
  }
  return out;
}

std::vector<uint8_t> sBird(uint32_t build) {
  BirdWriter writer;
  // Serial 0x1A2B matches the serial most tests request, and "2.1.0" is the version that appears
  // in the "Saved build" message.
  writer.SetDescriptor(build, "2.1.0", 0x1A2B, "CV-HUB");
  // 256 bytes of 0x5A give the image a firmware part of known content.
  writer.AddFirmware(0x08000000, std::vector<uint8_t>(256, 0x5A));
  return writer.FileImage();
}

// Answers like an update server that lists 1200 and 1210 (current 1210) and
// sends birdText for any download, once beforeBird (if any) has returned.
// A cut reply promises more than it sends and closes the connection halfway
// through the text.
struct FakeServer {
  // Routes on a substring of the request line, so the check order matters only if one line held
  // several op names.
  explicit FakeServer(std::string bird, std::function<void()> beforeBird = nullptr, bool cut = false)
      : server([bird, beforeBird, cut](const std::string& line) {
          if (line.find("op=bird") != std::string::npos) {
            if (beforeBird) beforeBird();
            if (cut) {
              // Content-Length is bird.size() + 4, the length of the full "ok\n" + bird + "\n"
              // body, but only "ok\n" and half the text are sent.
              return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bird.size() + 4) +
                     "\r\n\r\nok\n" + bird.substr(0, bird.size() / 2);
            }
            return LoopbackHttpServer::Reply(200, "ok\n" + bird + "\n");
          }
          if (line.find("op=qu") != std::string::npos)
            return LoopbackHttpServer::Reply(200, "ok\n1210\nfw\n");
          if (line.find("op=builds") != std::string::npos) {
            return LoopbackHttpServer::Reply(200, "ok\n1200;2.1.0\n1210;2.1.1\n");
          }
          if (line.find("op=ent_jwt") != std::string::npos)
            return LoopbackHttpServer::Reply(200, "ok\naa.bb.cc\n");
          // The catch-all "ok" also answers the ping.
          return LoopbackHttpServer::Reply(200, "ok\n");
        }) {}
  LoopbackHttpServer server;
};

TEST(UpdaterDownload, RefusesBadArgumentsBeforeAskingTheServer) {
  TempDir dir;
  FakeServer fake(sBase64(sBird(1200)));
  RecordingDisplay display;
  Updater updater(fake.server.url().c_str(), dir.path().c_str(), display);

  // Covers a non-digit, a trailing letter, a sign, a value one past 32 bits and a leading space;
  // each must give exactly one error.
  for (const char* build : {"abc", "12x", "-5", "4294967296", " 12"}) {
    display.errors.clear();
    EXPECT_EQ(updater.Download_Firmware(0x1A2B, build, false, false), 0u) << build;
    ASSERT_EQ(display.errors.size(), 1u) << build;
    EXPECT_EQ(display.errors[0], std::string("Build number '") + build + "' must be an number");
  }
  display.errors.clear();
  display.causes.clear();
  EXPECT_EQ(updater.Download_Firmware(0, "1200", false, false), 0u);
  EXPECT_EQ(display.errors, std::vector<std::string>{"Serial Number must be non-zero"});
  EXPECT_EQ(display.causes, std::vector<std::string>{"give the device's serial number with -d"});
  // Argument checks must run before any request, including the ping.
  EXPECT_TRUE(fake.server.requests().empty());
  EXPECT_TRUE(ListNames(dir.path()).empty());
}

// A display that also tells another thread how often the spinner has turned.
class SpinCountingDisplay final : public UpdaterDisplayInterface {
 public:
  void display_progress(bool running) override { record.display_progress(running); }
  void update_progress(double fraction, const char* label) override {
    record.update_progress(fraction, label);
  }
  void update_spinner(bool running, const char* label) override {
    record.update_spinner(running, label);
    // The mutex guards turns against the server thread reading it in awaitTurns; every call
    // notifies, even a stopping one.
    std::lock_guard<std::mutex> lock(mutex);
    if (running) ++turns;
    turned.notify_all();
  }
  void info_message(const char* text) override { record.info_message(text); }
  void error_message(const char* text) override { record.error_message(text); }
  // True once the spinner has turned n times, false after limit.
  bool awaitTurns(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate form survives spurious wakeups and returns false if the limit passes first.
    return turned.wait_for(lock, limit, [&] { return turns >= n; });
  }

  // Written without the mutex, so it is read only after Download_Firmware has returned.
  RecordingDisplay record;  // read by the test thread once the download returned

 private:
  std::mutex mutex;
  std::condition_variable turned;
  size_t turns = 0;
};

TEST(UpdaterDownload, SpinnerTurnsWhileTheDownloadRunsAndIsClearedAfter) {
  TempDir dir;
  constexpr size_t kTurns = 4;
  SpinCountingDisplay spinning;
  // Atomic because the server thread writes it while the test thread later reads it.
  std::atomic<bool> sawTurns{false};  // set by the server thread before it replies
  // The server holds the reply until the user has seen the spinner turn.
  FakeServer fake(sBase64(sBird(1210)),
                  [&] { sawTurns = spinning.awaitTurns(kTurns, std::chrono::milliseconds(10000)); });
  RecordingDisplay& display = spinning.record;
  Updater updater(fake.server.url().c_str(), dir.path().c_str(), spinning);

  // An empty build number makes the updater ask the server for the current build, 1210 from
  // FakeServer.
  EXPECT_EQ(updater.Download_Firmware(0x1A2B, "", false, false), 1210u);
  EXPECT_TRUE(sawTurns) << "the spinner stood still while the download ran";
  // gtest evaluates the streamed message only on failure, when errors is non-empty, so errors[0]
  // is valid there.
  EXPECT_TRUE(display.errors.empty()) << display.errors[0];
  // At least kTurns running spins, plus one final entry for the stop.
  ASSERT_GE(display.spins.size(), kTurns + 1);
  EXPECT_EQ(display.spins.back(), "-Downloading");
  for (size_t i = 0; i + 1 < display.spins.size(); ++i) EXPECT_EQ(display.spins[i], "+Downloading");
  // The decoded file must equal the original image byte for byte under <serial>/<build>.bird.
  EXPECT_EQ(ReadBytes(dir / "00001A2B/1210.bird"), sBird(1210));
  const std::vector<std::string> expected = {
      "Retrieving build 1210", "Validating build 1210 with server", "Build 1210 is valid",
      "Saved build 1210 (2.1.0, " + std::to_string(sBird(1210).size()) + " B) to " +
          (dir / "00001A2B/1210.bird")};
  EXPECT_EQ(display.info, expected);
}

TEST(UpdaterDownload, UnusableRepliesLeaveTheStoreAsItWas) {
  TempDir dir;
  MakeDirectory(dir / "00001A2B");
  WriteText(dir / "00001A2B/.settings", "LATEST_DOWNLOAD=1180.bird\n");
  // The settings file exists beforehand, so any case that touched it would show in the comparison.
  const auto before = sStore(dir.path());
  struct Case {
    std::string bird;
    const char* error;
    const char* cause;
    bool cut = false;
    // Set only for the cut reply, whose first error, the one recorded in history, differs from the
    // last one shown.
    const char* first = nullptr;  // the first error, when not error
  };
  const std::vector<uint8_t> notBird = {'n', 'o', 't', ' ', 'b', 'i', 'r', 'd'};
  std::vector<uint8_t> truncated = sBird(1200);
  truncated.resize(truncated.size() / 2);
  const Case cases[] = {
      {"", "Failed to retrieve a valid BIRD file", " sent build 1200 without its file"},
      {sBase64(sBird(1200)), "Failed to retrieve a valid BIRD file", "partial file", true, "Download failed"},
      {sBase64(sBird(1200)).substr(1), "Failed to decode the downloaded BIRD file", " is not base64"},
      {"Ymly*AEB", "Failed to decode the downloaded BIRD file", " is not base64"},
      {sBase64(notBird), "Downloaded file is not a valid BIRD file", "build 1200 from "},
      {sBase64(truncated), "Downloaded file is not a valid BIRD file", "build 1200 from "},
  };
  for (const Case& c : cases) {
    // Each case gets a new server but the same store, so the history records accumulate across
    // cases.
    FakeServer fake(c.bird, nullptr, c.cut);
    RecordingDisplay display;
    Updater updater(fake.server.url().c_str(), dir.path().c_str(), display);
    EXPECT_EQ(updater.Download_Firmware(0x1A2B, "1200", false, false), 0u) << c.error;
    ASSERT_FALSE(display.errors.empty()) << c.error;
    EXPECT_EQ(display.errors.back(), c.error);
    ASSERT_EQ(display.causes.size(), 1u) << c.error;
    EXPECT_NE(display.causes[0].find(c.cause), std::string::npos) << display.causes[0];
    EXPECT_NE(display.causes[0].find(fake.server.url()), std::string::npos) << "names the server";
    // Nothing outside the history may change, settings included, whichever step failed.
    EXPECT_EQ(sStore(dir.path()), before) << c.error;
  }
  // Each failed download is one history record with what the user was told.
  const std::vector<HistoryRecord> history = History_Read(dir / "00001A2B");
  // One record per case, in case order.
  ASSERT_EQ(history.size(), sizeof cases / sizeof cases[0]);
  for (size_t i = 0; i < history.size(); ++i) {
    EXPECT_EQ(history[i].action + " " + history[i].result + " " + history[i].firmware,
              "download failed 1200.bird");
    // rfind(x, 0) == 0 tests that the cause begins with x.
    EXPECT_EQ(history[i].cause.rfind(cases[i].first ? cases[i].first : cases[i].error, 0), 0u)
        << history[i].cause;
  }
}

TEST(UpdaterDownload, FailedWriteIsReportedAndNotRecorded) {
  TempDir dir;
  // A directory where the file belongs: the replacing rename fails.
  MakeDirectory(dir / "00001A2B");
  // The file inside keeps the directory non-empty, so renaming the downloaded file over it fails.
  MakeDirectory(dir / "00001A2B/1200.bird");
  WriteText(dir / "00001A2B/1200.bird/keep", "x");
  WriteText(dir / "00001A2B/.settings", "LATEST_DOWNLOAD=1180.bird\n");
  const auto before = sStore(dir.path());
  FakeServer fake(sBase64(sBird(1200)));
  RecordingDisplay display;
  Updater updater(fake.server.url().c_str(), dir.path().c_str(), display);
  EXPECT_EQ(updater.Download_Firmware(0x1A2B, "1200", false, false), 0u);
  ASSERT_EQ(display.errors.size(), 1u);
  EXPECT_EQ(display.errors[0].rfind("Failed to write file with ", 0), 0u) << display.errors[0];
  // The settings stay unchanged too, so the failed write is not recorded as the latest download.
  EXPECT_EQ(sStore(dir.path()), before);
}

TEST(UpdaterDownload, SettingsThatCannotBeReadOrSavedFailTheDownload) {
  {
    TempDir dir;
    // It exists but cannot be read: rewriting it would lose its entries.
    MakeDirectory(dir / "00001A2B");
    // A directory at the settings path exists but cannot be read as a file; the download must stop
    // rather than rewrite it and lose its entries.
    MakeDirectory(dir / "00001A2B/.settings");
    WriteText(dir / "00001A2B/.settings/keep", "x");
    const auto before = sStore(dir.path());
    FakeServer fake(sBase64(sBird(1200)));
    RecordingDisplay display;
    Updater updater(fake.server.url().c_str(), dir.path().c_str(), display);
    EXPECT_EQ(updater.Download_Firmware(0x1A2B, "1200", false, false), 0u);
    EXPECT_EQ(display.errors,
              std::vector<std::string>{"Could not read settings file " + dir.path() + "/00001A2B/.settings"});
    EXPECT_EQ(sStore(dir.path()), before) << "nothing stored";
  }
  {
    TempDir dir;
    MakeDirectory(dir / "00001A2B");
    const std::string settings = dir / "00001A2B/.settings";
    WriteText(settings, "LATEST_DOWNLOAD=1180.bird\n");
    const std::string bird = sBase64(sBird(1200));
    // While the download runs, a directory takes the settings file's place,
    // so the save that records the download fails.
    LoopbackHttpServer server([&](const std::string& line) {
      if (line.find("op=bird") != std::string::npos) {
        // The swap happens while the bird request is served, after the settings were read, so only
        // the final save fails.
        if (std::rename(settings.c_str(), (settings + ".old").c_str()) == 0) MakeDirectory(settings);
        return LoopbackHttpServer::Reply(200, "ok\n" + bird + "\n");
      }
      if (line.find("op=builds") != std::string::npos)
        return LoopbackHttpServer::Reply(200, "ok\n1200;2.1.0\n");
      // The catch-all answer begins with "ok", so it also satisfies the ping and the build query.
      return LoopbackHttpServer::Reply(200, "ok\n1200\nfw\n");
    });
    RecordingDisplay display;
    Updater updater(server.url().c_str(), dir.path().c_str(), display);
    EXPECT_EQ(updater.Download_Firmware(0x1A2B, "1200", false, false), 0u) << "not recorded, so not done";
    EXPECT_EQ(display.errors, std::vector<std::string>{"Could not save settings file " + settings});
    // The old settings survive intact in the moved file, which shows that the swap took place.
    EXPECT_EQ(ReadText(settings + ".old"), "LATEST_DOWNLOAD=1180.bird\n");
  }
}

TEST(UpdaterDownload, DownloadThatIsNotWhatWasAskedIsNotStored) {
  struct Case {
    unsigned serial;
    uint32_t servedBuild;
    const char* error;
  };
  const Case cases[] = {
      {0x1A2B, 1210, "Downloaded file holds build 1210, not build 1200"},
      {0x1A2C, 1200, "Downloaded file is for device 00001A2B, not 00001A2C"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    FakeServer fake(sBase64(sBird(c.servedBuild)));
    RecordingDisplay display;
    Updater updater(fake.server.url().c_str(), dir.path().c_str(), display);
    EXPECT_EQ(updater.Download_Firmware(c.serial, "1200", false, false), 0u) << c.error;
    EXPECT_EQ(display.errors, std::vector<std::string>{c.error});
    char name[16];
    // Same eight-digit uppercase hex form as the store's directory names.
    std::snprintf(name, sizeof name, "%08X", c.serial);
    struct stat st;
    // A non-zero stat result means the file does not exist, so nothing was stored.
    EXPECT_NE(0, stat((dir / (std::string(name) + "/1200.bird")).c_str(), &st)) << c.error;
  }
}

TEST(UpdaterDownload, ValidBuildComparesListedBuildsAsNumbers) {
  TempDir dir;
  LoopbackHttpServer server([](const std::string&) {
    // "01200" must match 1200 numerically, and "1300" counts even without a version.
    return LoopbackHttpServer::Reply(200, "ok\n01200;2.1.0\nabc;1.0.0\n1300\n");
  });
  const std::string url = server.url();
  EXPECT_TRUE(updater_jobs::ServerHasBuild(0x1A2B, 1200, url.c_str())) << "01200 is build 1200";
  EXPECT_TRUE(updater_jobs::ServerHasBuild(0x1A2B, 1300, url.c_str()));
  Failure why;
  EXPECT_FALSE(updater_jobs::ServerHasBuild(0x1A2B, 1210, url.c_str(), &why));
  EXPECT_EQ(why.cause, "the server's build list for 00001A2B does not hold build 1210");
  RefusingPort closed;
  EXPECT_FALSE(updater_jobs::ServerHasBuild(0x1A2B, 1200, closed.url().c_str(), &why));
  // The cause comes from libcurl's message, which contains the URL.
  EXPECT_NE(why.cause.find(closed.url()), std::string::npos) << "libcurl's words name the URL: " << why.cause;
}

TEST(UpdaterDownload, BuildListAndTokenReportEachFailure) {
  TempDir dir;
  RecordingDisplay display;
  {
    RefusingPort closed;
    Updater updater(closed.url().c_str(), dir.path().c_str(), display);
    EXPECT_TRUE(updater.Get_BuildList(0x1A2B).empty());
    EXPECT_EQ(updater.Get_JWT(0x1A2B), "");
    const std::string message = "Server request failed for " + closed.url();
    // Each call reports its own failure, so the same message appears twice.
    EXPECT_EQ(display.errors, (std::vector<std::string>{message, message}));
    ASSERT_EQ(display.causes.size(), 2u);
    EXPECT_EQ(display.causes[0].rfind("Couldn't connect to server (" + closed.url(), 0), 0u)
        << display.causes[0];
  }
  // Only errors is cleared, so causes keeps the two entries from the first block, and the second
  // block's causes begin at index 2.
  display.errors.clear();
  {
    LoopbackHttpServer server([](const std::string& line) {
      // The ping passes, so the failures come from the queries themselves and not from the
      // connection.
      return LoopbackHttpServer::Reply(200, line.find("op=hi") != std::string::npos ? "ok\n" : "error\n");
    });
    Updater updater(server.url().c_str(), dir.path().c_str(), display);
    EXPECT_TRUE(updater.Get_BuildList(0x1A2B).empty());
    EXPECT_EQ(updater.Get_JWT(0x1A2B), "");
    EXPECT_EQ(display.errors, (std::vector<std::string>{"Failed to retrieve builds for 00001A2B",
                                                        "Failed to retrieve jwt for 00001A2B"}));
    ASSERT_EQ(display.causes.size(), 4u);
    // The cause names the query and the word the server answered.
    EXPECT_NE(display.causes[2].find("op=builds&sn=00001A2B& answered \"error\""), std::string::npos)
        << display.causes[2];
  }
  display.errors.clear();
  {
    // The empty text is never fetched here; only the list and token answers are used.
    FakeServer fake("");
    Updater updater(fake.server.url().c_str(), dir.path().c_str(), display);
    const std::map<std::string, std::string> expected = {{"1200", "2.1.0"}, {"1210", "2.1.1"}};
    EXPECT_EQ(updater.Get_BuildList(0x1A2B), expected);
    EXPECT_EQ(updater.Get_JWT(0x1A2B), "aa.bb.cc");
    EXPECT_TRUE(display.errors.empty());
  }
}

}  // namespace
