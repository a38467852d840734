// Module::awaitReturn over the real libusb against a simulated module on the
// emulated bus of corvalith-usb-sim, which leaves the bus after a reset and
// comes back with a new device number. The case runs in a copy of this
// program started inside the emulation (libusb needs umockdev's preload in
// its own process).
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "cpp/Module.h"
#include "cpp/SystemClass.h"
#include "cpp_test_support.h"
#include "support/LogCapture.h"
#include "support/RunProcess.h"
#include "support/TempFiles.h"

using namespace Tessaron::Corvalith;

namespace {

const std::string kUsbSim = CV_BINARY_DIR "/sim/corvalith-usb-sim";
constexpr const char* kInside = "CV_USB_EMULATED";
constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint32_t kOtherSerial = 0x40F5849B;

std::string sRead(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool sHas(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Away for longer than the first renewal of the USB context (2 s into a 15 s
// wait), however long the link takes to notice that the module left, while
// another module keeps a link open on the old context.
TEST(ModuleUsbInsideEmulation, AwaitsTheModuleThroughItsReset) {
  if (!std::getenv(kInside))
    GTEST_SKIP() << "runs only inside corvalith-usb-sim (ModuleUsbEmulatedTest starts it)";
  Module other(2, 0);
  ASSERT_EQ(other.setConfig(DirectConfig()), aErrNone);
  ASSERT_EQ(other.connect(USB, kOtherSerial), aErrNone);
  Module module(2, 0);
  ASSERT_EQ(module.setConfig(DirectConfig()), aErrNone);
  ASSERT_EQ(module.connect(USB, kSerial), aErrNone);
  SystemClass system;
  system.init(&module, 0);
  // Its reply may be lost as it leaves the bus.
  (void)system.reset();
  ASSERT_TRUE(WaitFor([&] { return !module.isConnected(); }, 5000)) << "the module left";

  LogCapture log(DEBUG_APP);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(module.awaitReturn({kSerial}, 15000), aErrNone);
  EXPECT_LT(ElapsedMs(start), 12000) << "within the bound";
  EXPECT_NE(log.text().find("Failed enumeration after 3 tries, refreshing libusb context.\n"),
            std::string::npos)
      << log.text();
  uint32_t serial = 0;
  EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
  EXPECT_EQ(serial, kSerial);
  SystemClass otherSystem;
  otherSystem.init(&other, 0);
  EXPECT_EQ(otherSystem.getSerialNumber(&serial), aErrNone) << "the old context outlived the renewal";
  EXPECT_EQ(serial, kOtherSerial);
}

TEST(ModuleUsbEmulatedTest, AwaitReturnFindsTheReenumeratedModule) {
  if (::access(kUsbSim.c_str(), X_OK) != 0) GTEST_SKIP() << "corvalith-usb-sim was not built (no umockdev)";
  TempDir dir;
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  ProcessOptions o;
  o.env[kInside] = "1";
  o.timeoutMs = 60000;
  ProcessResult r =
      RunProcess(kUsbSim,
                 {"--record", dir / "record.txt", "--lifetime", "60", "--module",
                  "serial=40F5849A,heartbeat-ms=0,reboot-ms=8000", "--module",
                  "serial=40F5849B,heartbeat-ms=0", "--", self, "--gtest_filter=ModuleUsbInsideEmulation.*"},
                 o);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(sHas(r.out, "[  PASSED  ] 1 test")) << r.out;
  const std::string record = sRead(dir / "record.txt");
  EXPECT_TRUE(sHas(record, "EV 40F5849A usb reboot\n")) << record;
  EXPECT_TRUE(sHas(record, "EV 40F5849A usb arrive")) << record;
}

}  // namespace
