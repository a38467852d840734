// A pseudo-terminal that a child program writes to (it opens slavePath()),
// read here with the time each piece arrived: what a person at a terminal
// would see, and how long the screen stood still.
#ifndef CORVALITH_TESTS_SUPPORT_PTYCAPTURE_H
#define CORVALITH_TESTS_SUPPORT_PTYCAPTURE_H

#include <chrono>
#include <functional>
#include <string>
#include <vector>

class PtyCapture {
 public:
  using Clock = std::chrono::steady_clock;
  struct Piece {
    Clock::time_point at;
    std::string text;
  };

  PtyCapture() = default;
  ~PtyCapture();
  PtyCapture(const PtyCapture&) = delete;
  PtyCapture& operator=(const PtyCapture&) = delete;

  // Opens the pair with a window of columns x rows; false with why.
  bool open(unsigned short columns, unsigned short rows, std::string* why);
  const std::string& slavePath() const { return slavePath_; }

  // Reads until ended() is true (asked after every quiet poll step), then
  // takes what is still buffered. False when the deadline came first.
  bool readUntil(const std::function<bool()>& ended, Clock::time_point deadline);

  const std::vector<Piece>& pieces() const { return pieces_; }
  std::string text() const;
  // The longest time between two pieces, from the first piece to the first
  // one holding until (all pieces when until is empty or never seen).
  std::chrono::milliseconds longestSilence(const std::string& until = std::string()) const;

 private:
  int master_ = -1;
  int slave_ = -1;  // kept open so the master never reads a hang-up
  std::string slavePath_;
  std::vector<Piece> pieces_;
};

#endif
