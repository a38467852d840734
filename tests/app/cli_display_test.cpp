/*
 * Tests CLI_Display's drawing of progress bars, spinners, transfer statistics and phase lines, and
 * its routing, cutting and muting of messages. Most tests capture output through Screen's two
 * callbacks, with its flag saying whether the output is a terminal; the last test redirects the
 * real standard output to a pseudo-terminal and then to a temporary file. The spinner frame
 * counter is static and shared, so tests that check it set it first.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <cmath>
#include <string>

#include "app/CLI_Display.h"

namespace {

// out and err are declared before display so they are built before the display whose callbacks
// append to them.
struct Screen {
  std::string out;
  std::string err;
  CLI_Display display;

  explicit Screen(bool terminal)
      : display([this](const std::string& t) { out += t; }, [this](const std::string& t) { err += t; },
                terminal) {}
};

// filled '=' signs, the '>' tip, then pad spaces; an unlabeled bar spans 69 columns, so 0.5 gives
// 34 + 1 + 34.
std::string sBar(int filled, int pad) {
  return std::string(filled, '=') + ">" + std::string(pad, ' ');
}

TEST(CLIDisplayTest, ProgressBarWithoutLabel) {
  Screen s(true);
  s.display.update_progress(0.5, nullptr);
  EXPECT_EQ(s.out, "\r[" + sBar(34, 34) + "] ( 50% ) ");

  s.out.clear();
  s.display.update_progress(0.0, nullptr);
  EXPECT_EQ(s.out, "\r[" + sBar(0, 68) + "] (  0% ) ");

  // Full: the padding width is -1, which printf draws as one space.
  s.out.clear();
  s.display.update_progress(1.0, nullptr);
  EXPECT_EQ(s.out, "\r[" + sBar(69, 1) + "] (100% ) ");

  s.out.clear();
  // 0.999 × 69 = 68.93 is cut to 68, leaving no padding, and the percentage is cut to 99 rather
  // than rounded up.
  s.display.update_progress(0.999, nullptr);
  EXPECT_EQ(s.out, "\r[" + sBar(68, 0) + "] ( 99% ) ");
}

TEST(CLIDisplayTest, ProgressBarWithLabel) {
  Screen s(true);
  // Width 69 - 5 - 4 = 60.
  s.display.update_progress(0.25, "Block");
  // 0.25 × 60 = 15 filled, and 60 − 15 − 1 = 44 spaces of padding.
  EXPECT_EQ(s.out, "\r (Block) [" + sBar(15, 44) + "] ( 25% ) ");
}

TEST(CLIDisplayTest, OverlongLabelKeepsMinimumBar) {
  Screen s(true);
  std::string label(65, 'L');  // would leave a width of 0
  s.display.update_progress(0.5, label.c_str());
  // The bar falls back to a width of 10: 0.5 × 10 = 5 filled, the tip, and 4 spaces.
  EXPECT_EQ(s.out, "\r (" + label + ") [" + sBar(5, 4) + "] ( 50% ) ");
}

TEST(CLIDisplayTest, FractionOutsideRangeIsClamped) {
  Screen s(true);
  s.display.update_progress(-0.5, nullptr);
  EXPECT_EQ(s.out, "\r[" + sBar(0, 68) + "] (  0% ) ");
  s.out.clear();
  s.display.update_progress(7.0, nullptr);
  EXPECT_EQ(s.out, "\r[" + sBar(69, 1) + "] (100% ) ");
  s.out.clear();
  s.display.update_progress(std::nan(""), nullptr);
  EXPECT_EQ(s.out, "\r[" + sBar(0, 68) + "] (  0% ) ");
}

TEST(CLIDisplayTest, ClearingTheLine) {
  // Hiding progress or stopping the spinner writes 88 spaces between carriage returns; the
  // spinner's text is not drawn when it stops.
  const std::string clear = "\r" + std::string(88, ' ') + "\r";
  Screen s(true);
  s.display.display_progress(true);
  EXPECT_EQ(s.out, "");
  s.display.display_progress(false);
  EXPECT_EQ(s.out, clear);
  s.out.clear();
  s.display.update_spinner(false, "ignored");
  EXPECT_EQ(s.out, clear);
}

TEST(CLIDisplayTest, SpinnerCyclesEightFramesAcrossCalls) {
  // spinnerIndex is static and shared by every display, so it is reset before counting.
  CLI_Display::spinnerIndex = 0;
  Screen s(true);
  const char* frames[] = {".", "..", "...", "....", ".....", "....", "...", "..", "."};
  for (const char* frame : frames) {
    s.out.clear();
    s.display.update_spinner(true, nullptr);
    EXPECT_EQ(s.out, std::string("\r ") + frame + "      \r");
  }
  // Nine calls on an eight-frame cycle leave the index at 9 mod 8 = 1.
  EXPECT_EQ(CLI_Display::spinnerIndex, 1);

  Screen other(true);
  other.display.update_spinner(true, "Downloading");
  EXPECT_EQ(other.out, "\r (Downloading) ..      \r") << "the frame counter is shared";
}

TEST(CLIDisplayTest, NothingDrawnWhenNotATerminal) {
  CLI_Display::spinnerIndex = 3;
  Screen s(false);
  s.display.update_progress(0.5, "x");
  s.display.update_spinner(true, nullptr);
  s.display.update_spinner(false, nullptr);
  s.display.update_transfer("Writing", 10, 100);
  s.display.update_transfer(nullptr, 10, 0);
  s.display.update_wait("waiting for 40F5849A to restart");
  s.display.display_progress(false);
  EXPECT_EQ(s.out, "");
  EXPECT_EQ(CLI_Display::spinnerIndex, 3) << "a suppressed spinner does not turn";
  s.display.info_message("line");
  EXPECT_EQ(s.out, "line\n");
}

TEST(CLIDisplayTest, MessagesGoToTheirStreams) {
  Screen s(false);
  s.display.message(UpdaterDisplayInterface::INFO, "info %d", 1);
  s.display.message(UpdaterDisplayInterface::ERROR, "error %s", "two");
  s.display.message(7, "other level");
  EXPECT_EQ(s.out, "info 1\nother level\n");
  EXPECT_EQ(s.err, "error two\n");
}

TEST(CLIDisplayTest, LongMessagesAreCutAt2048Bytes) {
  Screen s(false);
  std::string text(3000, 'a');
  s.display.message(UpdaterDisplayInterface::ERROR, "%s", text.c_str());
  // 2047 characters survive, one short of 2048, and the newline follows the cut text.
  EXPECT_EQ(s.err, std::string(2047, 'a') + "\n");
}

TEST(CLIDisplayTest, MutingDropsMessagesButNotProgress) {
  Screen s(true);
  s.display.mute_messages(true);
  s.display.message(UpdaterDisplayInterface::INFO, "hidden");
  s.display.message(UpdaterDisplayInterface::ERROR, "hidden");
  EXPECT_EQ(s.out, "");
  EXPECT_EQ(s.err, "");
  s.display.update_progress(0.5, nullptr);
  EXPECT_FALSE(s.out.empty());
  s.out.clear();
  s.display.mute_messages(false);
  s.display.message(UpdaterDisplayInterface::INFO, "shown");
  EXPECT_EQ(s.out, "shown\n");
}

TEST(CLIDisplayTest, TransferStatsTellBytesRateAndTimeLeft) {
  const struct {
    uint64_t done, total;
    double rate;
    const char* text;
  } cases[] = {
      {448 * 1024, 1024 * 1024, 96 * 1024, "448 KiB / 1.0 MiB  96 KiB/s  0:06 left"},
      {0, 8 * 1024 * 1024 + 1, -1, "0 B / 8.0 MiB"},  // no rate yet: no time left either
      {1536, 0, 2048, "1.5 KiB  2.0 KiB/s"},          // no length from the server
      {1023 * 1024 + 1023, 0, -1, "1023 KiB"},        // never rounded up to 1024 KiB
      {100, 200, 0, "100 B / 200 B  0 B/s"},          // stalled: no time left to give
      {200, 200, 0, "200 B / 200 B  0 B/s  0:00 left"},
      {0, 3ull << 30, 1, "0 B / 3.0 GiB  1 B/s  99:59:59 left"},
      {0, 3723, 1, "0 B / 3.6 KiB  1 B/s  1:02:03 left"},
  };
  // Worked cases: 576 KiB left at 96 KiB/s is 6 s, shown 0:06; 3723 B is 3.6 KiB and at 1 B/s
  // takes 3723 s, shown 1:02:03; 3 GiB at 1 B/s is far beyond that and is shown as 99:59:59.
  for (const auto& c : cases)
    EXPECT_EQ(CLI_Display::TransferStats(c.done, c.total, c.rate), c.text) << c.done << " of " << c.total;
}

// A phase draws at once, gives way to a message, comes back under it and is
// wiped when it ends.
TEST(CLIDisplayTest, PhaseLineGivesWayToMessagesAndIsWipedAtTheEnd) {
  Screen s(true);
  s.display.update_transfer("Writing", 0, 2048);
  s.display.info_message("Transferring firmware block 1 of 1, 2052 bytes");
  s.display.update_transfer("Writing", 1024, 2048);
  s.display.display_progress(false);  // joins the ticker: s.out is ours again
  // The label takes 7 columns, so the bar is 69 − 7 − 4 = 58 wide: the tip and 57 spaces at 0%.
  const std::string first = "\r (Writing) [>" + std::string(57, ' ') + "] (  0% ) 0 B / 2.0 KiB";
  ASSERT_EQ(s.out.rfind(first, 0), 0u) << s.out;
  // The wipe blanks as many columns as the drawn line had, not counting its leading carriage
  // return.
  const std::string wipe = "\r" + std::string(first.size() - 1, ' ') + "\r";
  EXPECT_EQ(s.out.find(wipe + "Transferring firmware block 1 of 1, 2052 bytes\n"), first.size()) << s.out;
  const size_t last = s.out.rfind("\r (Writing) [");
  ASSERT_NE(last, std::string::npos);
  const std::string line = s.out.substr(last, s.out.find('\r', last + 1) - last);
  EXPECT_NE(line.find("] ( 50% ) 1.0 KiB / 2.0 KiB"), std::string::npos) << line;
  EXPECT_EQ(s.out.substr(last + line.size()), "\r" + std::string(line.size() - 1, ' ') + "\r") << s.out;
}

}  // namespace

namespace {

// Standard output pointed at another file for one scope.
class StdoutRedirect {
 public:
  // Flushing before each dup2 sends buffered output to the file that was current when it was
  // written; saved_ keeps the original standard output for the destructor.
  explicit StdoutRedirect(int fd) : saved_(dup(STDOUT_FILENO)) {
    fflush(stdout);
    dup2(fd, STDOUT_FILENO);
  }
  ~StdoutRedirect() {
    fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

// Reads until 200 ms pass with no data, the end or an error, or 100 reads, and returns whatever
// arrived.
std::string sDrain(int fd) {
  std::string text;
  for (int reads = 0; reads < 100; reads++) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) break;
    char buffer[512];
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

TEST(CLIDisplayTest, ConsoleDrawsOnlyOnATerminal) {
  // A pseudo-terminal's slave side counts as a terminal, so the default display, which writes to
  // standard output, draws the bar there.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  {
    StdoutRedirect redirect(slave);
    CLI_Display display;
    display.update_progress(0.5, nullptr);
  }
  EXPECT_EQ(sDrain(master), "\r[" + sBar(34, 34) + "] ( 50% ) ");
  close(slave);
  close(master);

  // A temporary file is no terminal, so only the message is written and the bar and spinner leave
  // nothing.
  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  {
    StdoutRedirect redirect(fileno(file));
    CLI_Display display;
    display.update_progress(0.5, nullptr);
    display.update_spinner(true, "x");
    display.info_message("only this");
  }
  rewind(file);
  char buffer[64] = {0};
  size_t n = fread(buffer, 1, sizeof(buffer) - 1, file);
  EXPECT_EQ(std::string(buffer, n), "only this\n");
  fclose(file);
}

}  // namespace
