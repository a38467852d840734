/*
 * Tests for Log and the library's debug traces. Log::log writes a message when its package bits
 * share any bit with Log::package_bitmask, and a package of 0 always writes. It writes nothing
 * while no output stream is set, and it keeps at most 2047 characters. A timestamp is added only
 * when the format string is longer than ten characters. aCorvalithDebug_Printf traces reach the
 * same log through the DEBUG_Library package or through the library's own switch bits. Each test
 * collects the output through LogCapture.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "common/Log.h"
#include "common/aDebug.h"
#include "support/LogCapture.h"

namespace {

TEST(LogTest, PackageMaskFilters) {
  LogCapture capture;
  Log::log(0, "always %d\n", 1);
  Log::log(DEBUG_ServerComm, "server\n");
  Log::ActivatePackage(DEBUG_ServerComm | DEBUG_APP);
  Log::log(DEBUG_ServerComm, "server %s\n", "on");
  // One shared bit is enough: DEBUG_ServerComm is active here, so the line prints even though
  // DEBUG_BirdFile is not.
  Log::log(DEBUG_ServerComm | DEBUG_BirdFile, "any shared bit\n");
  Log::log(DEBUG_BirdFile, "bird\n");
  Log::DeactivatePackage(DEBUG_ServerComm);
  Log::log(DEBUG_ServerComm, "server off\n");
  Log::log(DEBUG_APP, "app");
  // Deactivating clears only the given bits, so DEBUG_APP from the earlier activation stays.
  EXPECT_EQ(Log::package_bitmask, static_cast<uint32_t>(DEBUG_APP));
  EXPECT_EQ(capture.text(), "always 1\nserver on\nany shared bit\napp") << "no newline is added";
}

TEST(LogTest, NoStreamWritesNothing) {
  LogCapture capture;
  Log::SetOutput(nullptr);
  Log::log(0, "dropped\n");
  Log::SetOutput(capture.file());
  Log::log(0, "kept\n");
  EXPECT_EQ(capture.text(), "kept\n");
}

TEST(LogTest, MessageIsCutAt2048Bytes) {
  LogCapture capture;
  std::string text(5000, 'x');
  Log::log(0, "%s", text.c_str());
  // The 2048-byte limit counts the terminating byte, so 5000 characters come out as 2047.
  EXPECT_EQ(capture.text(), std::string(2047, 'x'));
}

TEST(LogTest, TimestampOnlyForFormatsLongerThanTenCharacters) {
  LogCapture capture;
  Log::timestamped = true;
  Log::log(0, "0123456789");                // exactly 10: no stamp
  // The length test looks at the format and not the output: "%s\n" is 3 characters, so the
  // 17-character result gets no stamp.
  Log::log(0, "%s\n", "a longer message");  // format of 3 characters
  Log::log(0, "eleven char");
  const std::string text = capture.text();
  // The first two messages run together because their formats carry no newline. Only the third
  // message gets a stamp, which is six numeric fields joined by colons and followed by " | ".
  std::regex expected(
      "0123456789a longer message\n"
      "[0-9]{4}:[0-9]{2}:[0-9]{2}:[0-9]{2}:[0-9]{2}:[0-9]{2} \\| eleven char");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST(LogTest, LibraryTracesLandInTheLogOnlyWithTheirPackageOrSwitches) {
  struct Case {
    const char* name;
    uint32_t packages;
    uint32_t switchedBits;  // 0: the library's own switches off
    const char* expected;
  } cases[] = {
      {"other packages", DEBUG_APP | DEBUG_Network, 0, ""},
      {"library package: every bit, one line each", DEBUG_Library, 0, "link 7\npacket\n"},
      {"library package outranks the switch bits", DEBUG_Library, aDEBUG_USB, "link 7\npacket\n"},
      {"switches alone, into the log", 0, aDEBUG_LINK, "link 7\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture(c.packages);
    // Sets the library's own switch bits; the enable flag is turned on only when some bit is
    // given.
    aCorvalithDebuggingLevel.store(c.switchedBits);
    aCorvalithDebuggingEnable.store(c.switchedBits != 0);
    // Checks that aCorvalithDebug_On reports the packet bit exactly in the cases whose expected
    // text contains the packet line.
    EXPECT_EQ(aCorvalithDebug_On(aDEBUG_PACKETS),
              std::string(c.expected).find("packet") != std::string::npos);
    aCorvalithDebug_Printf(aDEBUG_LINK, "link %d\n", 7);
    aCorvalithDebug_Printf(aDEBUG_PACKETS, "packet");
    // Resets the process-wide switches so they do not carry into the next case or another test.
    aCorvalithDebuggingEnable.store(false);
    aCorvalithDebuggingLevel.store(0);
    EXPECT_EQ(capture.text(), c.expected);
  }
}

}  // namespace
