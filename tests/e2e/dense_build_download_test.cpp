// A build whose contents compress far better than eight to one (erased-flash
// padding) cannot be loaded for an update: -G refuses to store it, and -L
// still lists one found in the store though its version cannot be read.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/RunProcess.h"
#include "support/TempFiles.h"
#include "support/UpdateServerProcess.h"

namespace fs = std::filesystem;

namespace {

// Built into the binary directory when the build is configured.
const std::string kUpdater = CV_BINARY_DIR "/Updater";

// Build 1310, version 3.0.0, for device 0000DE5E: 64 KiB of 0xFF firmware,
// deflated at level 9 (152 bytes holding 65622 bytes of contents).
const unsigned char kDenseBird[] = {
    0x62, 0x69, 0x72, 0x64, 0x01, 0x01, 0x78, 0xDA, 0xED, 0xCC, 0x31, 0x0E, 0x82, 0x40, 0x00, 0x44, 0xD1,
    0xC1, 0xD8, 0xD9, 0x78, 0x04, 0x4F, 0x40, 0x96, 0x6C, 0xE8, 0x8D, 0x91, 0x84, 0x9E, 0xD8, 0x5A, 0x78,
    0x02, 0x1A, 0xCF, 0x0F, 0xDB, 0x90, 0x70, 0x88, 0xF7, 0xBA, 0x3F, 0xC5, 0x24, 0xB9, 0x5C, 0x93, 0x3C,
    0x87, 0x5A, 0xCA, 0xE3, 0xA4, 0xF6, 0xA5, 0x3F, 0x0F, 0xA5, 0x79, 0x4F, 0xE3, 0x74, 0xF4, 0x67, 0x79,
    0xCD, 0xFF, 0x5F, 0x5D, 0x8F, 0xEE, 0xD2, 0xA5, 0x1D, 0xDD, 0xB3, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x93, 0xED, 0xF6, 0xDD, 0x01, 0x53, 0x91, 0x1B, 0xB8,
};

// %-15.15s pads each field to 15 characters and truncates anything longer, with a tab between the
// two fields. An empty version becomes 15 spaces, and the 64-byte buffer has room for the 32 bytes
// written.
std::string sLine(const std::string& build, const std::string& version) {
  char line[64];
  std::snprintf(line, sizeof(line), "%-15.15s\t%-15.15s", build.c_str(), version.c_str());
  return line;
}

// The server serves the image as build 1310 of device 0000DE5E, while the command lines pass DE5E.
// The error text and the listing both refer to the device as 0000DE5E.
TEST(DenseBuildDownloadTest, DenseBuildIsRefusedByGetAndListedFromTheStore) {
  TempDir temp;
  const fs::path root = fs::path(temp.path()) / "served";
  const fs::path storeParent = fs::path(temp.path()) / "home";
  const std::string image(reinterpret_cast<const char*>(kDenseBird), sizeof(kDenseBird));
  fs::create_directories(root / "0000DE5E");
  std::ofstream(root / "0000DE5E" / "1310.bird", std::ios::binary) << image;

  UpdateServerProcess server(root.string(), (fs::path(temp.path()) / "requests.log").string());
  ASSERT_TRUE(server.running()) << server.startOutput();
  ProcessOptions options;
  // With the proxy variables unset, the Updater connects to the local test server directly instead
  // of through any proxy in the environment.
  options.unsetEnv = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
  options.timeoutMs = 20000;

  ProcessResult get =
      RunProcess(kUpdater, {"-G", "-d", "DE5E", "-u", server.url(), "-i", storeParent.string()}, options);
  ASSERT_FALSE(get.timedOut);
  EXPECT_EQ(get.exitCode, 1) << get.err;
  // The whole of stderr is compared, so any additional message or change of wording fails the
  // test.
  EXPECT_EQ(get.err,
            "Downloaded file is not a valid BIRD file: the contents expand past 1168 bytes (8 times their "
            "compressed size)\n  cause: build 1310 from " +
                server.url() + "\n");
  const fs::path device = storeParent / "updater" / "0000DE5E";
  EXPECT_FALSE(fs::exists(device)) << "a failed fetch leaves no entry for a device the store did not know";

  // This places the image directly in the store layout under updater/0000DE5E, skipping -G, so
  // that -L finds a build whose version cannot be read.
  fs::create_directories(device);
  std::ofstream(device / "1310.bird", std::ios::binary) << image;
  ProcessResult list =
      RunProcess(kUpdater, {"-L", "-d", "DE5E", "-u", server.url(), "-i", storeParent.string()}, options);
  EXPECT_EQ(list.exitCode, 0) << list.err;
  // The expected Version column for build 1310 is blank.
  const std::string table =
      "Build List for device [0000DE5E]:\n\n" + sLine("Build", "Version") + "\n" + sLine("1310", "") + "\n";
  // This guard prevents substr from throwing when the output is shorter than the table; comparing
  // only the tail ignores whatever the Updater prints before it.
  ASSERT_GE(list.out.size(), table.size());
  EXPECT_EQ(list.out.substr(list.out.size() - table.size()), table) << list.out;
}

}  // namespace
