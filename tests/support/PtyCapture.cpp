/*
 * Opens a pseudo-terminal pair and records what a child writes to its slave side as pieces stamped
 * with their arrival time. The pieces can then be joined or their gaps measured. open must succeed
 * before readUntil. The destructor closes whichever ends were opened.
 */
#include "support/PtyCapture.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// One quiet poll before the writer's end is asked about again, in ms.
constexpr int kPollStepMs = 50;
constexpr size_t kReadBytes = 4096;

}  // namespace

PtyCapture::~PtyCapture() {
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
}

bool PtyCapture::open(unsigned short columns, unsigned short rows, std::string* why) {
  struct winsize size {};
  size.ws_col = columns;
  size.ws_row = rows;
  char name[128] = "";
  // openpty writes the slave's path into name and sets the window size. The close-on-exec flags
  // below keep both descriptors out of programs started later, so a child reaches the terminal
  // only by opening slavePath_.
  if (::openpty(&master_, &slave_, name, nullptr, &size) != 0) {
    if (why) *why = std::string("openpty: ") + std::strerror(errno);
    return false;
  }
  (void)::fcntl(master_, F_SETFD, FD_CLOEXEC);
  (void)::fcntl(slave_, F_SETFD, FD_CLOEXEC);
  slavePath_ = name;
  return true;
}

bool PtyCapture::readUntil(const std::function<bool()>& ended, Clock::time_point deadline) {
  char buffer[kReadBytes];
  bool finished = false;
  while (Clock::now() < deadline) {
    struct pollfd p = {master_, POLLIN, 0};
    // After the writer ended, only what is already buffered is taken.
    const int ready = ::poll(&p, 1, finished ? 0 : kPollStepMs);
    // A successful read is stored and the loop polls again without asking ended(), so ended() is
    // consulted only after a quiet step. A read of 0 or an error falls through to that check.
    if (ready > 0 && (p.revents & POLLIN)) {
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n > 0) {
        pieces_.push_back({Clock::now(), std::string(buffer, static_cast<size_t>(n))});
        continue;
      }
    }
    // A poll interrupted by a signal is simply retried.
    if (ready < 0 && errno == EINTR) continue;
    // Once ended() has returned true, the polls that follow use a zero timeout. The loop keeps
    // draining until one finds nothing and then returns true.
    if (finished) return true;
    finished = ended();
  }
  return false;
}

std::string PtyCapture::text() const {
  std::string all;
  for (const Piece& piece : pieces_) all += piece.text;
  return all;
}

std::chrono::milliseconds PtyCapture::longestSilence(const std::string& until) const {
  Clock::duration longest{};
  // Gaps are measured between neighbouring pieces, so fewer than two pieces gives zero. With
  // pieces at 0, 30 and 200 ms and until in the second, the result is 30 ms. The gap leading into
  // the matching piece is counted before the loop stops.
  for (size_t i = 1; i < pieces_.size(); ++i) {
    longest = std::max(longest, pieces_[i].at - pieces_[i - 1].at);
    if (!until.empty() && pieces_[i].text.find(until) != std::string::npos) break;
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
}
