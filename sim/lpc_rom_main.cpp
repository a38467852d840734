// corvalith-lpc-rom: a simulated LPC17xx boot ROM serving the serial ISP
// protocol on a pseudo-terminal, so the recovery client and other ISP tools
// can be run and timed without a chip. It keeps its own codecs: nothing here
// comes from the client it is used to check.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sim/StandInPty.h"
#include "sim/StandInSignals.h"

namespace {

using Clock = std::chrono::steady_clock;

// Return codes of the ISP protocol.
enum Code {
  CMD_SUCCESS = 0,
  INVALID_COMMAND = 1,
  SRC_ADDR_ERROR = 2,
  DST_ADDR_ERROR = 3,
  SRC_ADDR_NOT_MAPPED = 4,
  DST_ADDR_NOT_MAPPED = 5,
  COUNT_ERROR = 6,
  INVALID_SECTOR = 7,
  SECTOR_NOT_BLANK = 8,
  SECTOR_NOT_PREPARED = 9,
  COMPARE_ERROR = 10,
  PARAM_ERROR = 12,
  ADDR_ERROR = 13,
  ADDR_NOT_MAPPED = 14,
  CMD_LOCKED = 15,
  INVALID_CODE = 16,
  INVALID_BAUD_RATE = 17,
  INVALID_STOP_BIT = 18,
};

// Together with the sector layout below, this sets the whole flash: 16 sectors of 0x1000 bytes end
// at 0x10000, and 14 sectors of 0x8000 bytes end at 0x10000 + 0x70000 = 0x80000. So the 30 sectors
// cover exactly this size.
constexpr uint32_t kFlashSize = 0x80000;
constexpr uint32_t kSectorCount = 30;
// Local SRAM and the two AHB SRAM banks of an LPC1768.
constexpr uint32_t kRamStart = 0x10000000;
// The local SRAM takes W, C sources and M over 0x10000000..0x10007FFF. Anything in RAM starts
// zeroed.
constexpr uint32_t kRamSize = 0x8000;
// Both AHB banks are modelled as one contiguous 0x8000-byte range from this address, so a transfer
// may cross from one bank into the next.
constexpr uint32_t kAhbRamStart = 0x2007C000;
constexpr uint32_t kAhbRamSize = 0x8000;
// U must give exactly this number. Until it does, E, C and G answer CMD_LOCKED.
constexpr uint32_t kUnlockCode = 23130;
constexpr uint32_t kDefaultPartId = 0x26013F37;  // LPC1768
constexpr uint32_t kBootVersionMajor = 4;
constexpr uint32_t kBootVersionMinor = 1;
// W and R put a decimal checksum line after every 20 data lines. With 45 bytes a line, one
// checksum block covers at most 900 bytes.
constexpr size_t kLinesPerChecksum = 20;
constexpr size_t kBytesPerLine = 45;
// Characters past this length are still echoed but are not kept in the line.
constexpr size_t kMaxLine = 256;
// One character on the line: start bit, 8 data bits, stop bit.
constexpr uint32_t kBitsPerChar = 10;
// Used whenever rate_ is 0, that is when the pseudo-terminal's speed could not be read or mapped.
constexpr uint32_t kDefaultRate = 115200;
// Longest a run may last, and the poll interval of the serving loop.
constexpr int kMaxLifetimeS = 3600;
// Caps each ppoll wait, so the stop and dump flags and the lifetime limit are looked at at least
// this often.
constexpr int kPollMs = 100;
// Gap in ms after which the line counts as idle again.
constexpr int kIdleGapMs = 2;
// Host bytes the ROM takes off the pseudo-terminal ahead of their slot on
// the line; beyond that the host's writes wait, as behind a real UART.
constexpr size_t kHostBytesAhead = 64;
// Flash timing of an LPC17xx (datasheet flash characteristics): an erase
// takes 95..105 ms whether it covers one sector or several consecutive ones,
// programming 0.95..1.05 ms per 256 bytes copied from RAM. The ROM answers
// E and C after these times and takes no host byte meanwhile.
constexpr auto kEraseTime = std::chrono::milliseconds(100);
// The wait is count / 256 units, divided by the flash factor. For example, a C of 4096 bytes waits
// 16 ms, or 4 ms with --flash-factor 4.
constexpr auto kProgramTimePer256 = std::chrono::microseconds(1000);
constexpr uint32_t kProgramUnit = 256;

using sim::gDump;
using sim::gStop;

// Sectors 0..15 are 4 KiB at s * 0x1000, and sectors 16..29 are 32 KiB from 0x10000. For example,
// sector 17 starts at 0x10000 + 0x8000 = 0x18000.
uint32_t sSectorStart(uint32_t s) {
  return s < 16 ? s * 0x1000 : 0x10000 + (s - 16) * 0x8000;
}
uint32_t sSectorSize(uint32_t s) {
  return s < 16 ? 0x1000 : 0x8000;
}
// This is the inverse of sSectorStart: 0x18000 gives 16 + 0x8000 / 0x8000 = 17. Addresses past the
// flash give numbers of 30 and up, so callers bound the address first.
uint32_t sSectorOf(uint32_t address) {
  return address < 0x10000 ? address / 0x1000 : 16 + (address - 0x10000) / 0x8000;
}

// One --fail entry: the command letter, the return code answered instead of running the command,
// and the use it applies to.
struct Fault {
  char command;
  int code;
  int nth;  // 0: every use
};

struct Options {
  std::string link;
  std::string stateFile;
  // The four words N answers, unless --uid replaces them.
  uint32_t uid[4] = {0x12345678, 0x9ABCDEF0, 0x0F1E2D3C, 0x4B5A6978};
  uint32_t partId = kDefaultPartId;
  // 1-based numbers of the W checksums, counted over the whole run, that get RESEND even when they
  // match.
  std::vector<int> resendChecksums;
  std::vector<int> badReadChecksums;
  // R commands (by use) whose answer breaks off after its first data line.
  std::vector<int> cutReads;
  // Checked in order; the first entry that matches the letter and the use decides.
  std::vector<Fault> failCommands;
  // Letters that get no echo and no answer. The command is still logged.
  std::string silentCommands;
  bool silent = false;
  // Commands answered before the line goes dead (0: never).
  size_t silentAfter = 0;
  // Flash cells that no longer take a program (worn out): they stay erased.
  std::vector<uint32_t> stuckBytes;
  // The line is paced as if it ran this many times faster than its baud
  // rate, so tests can run full recoveries quickly; flash times stay.
  uint32_t rateFactor = 1;
  // Divides the erase and program times. Unlike rateFactor, it leaves the line pace alone.
  uint32_t flashFactor = 1;
};

// Our own UUencoding, as the ISP protocol writes it (0 as a grave accent).
std::string sEncodeLine(const uint8_t* bytes, size_t n) {
  // The first character is 32 + n. Every 3 bytes become four 6-bit values, with a missing tail
  // padded with zeros, and a zero value is written as a grave accent. For example, 01 02 03 gives
  // the values 0, 16, 8, 3, that is "`0(#".
  std::string out(1, static_cast<char>(32 + n));
  for (size_t i = 0; i < n; i += 3) {
    uint8_t b0 = bytes[i];
    uint8_t b1 = i + 1 < n ? bytes[i + 1] : 0;
    uint8_t b2 = i + 2 < n ? bytes[i + 2] : 0;
    uint8_t v[4] = {static_cast<uint8_t>(b0 >> 2), static_cast<uint8_t>((b0 & 3) << 4 | b1 >> 4),
                    static_cast<uint8_t>((b1 & 15) << 2 | b2 >> 6), static_cast<uint8_t>(b2 & 63)};
    for (uint8_t c : v) out += c ? static_cast<char>(c + 32) : '`';
  }
  return out;
}

// False for a malformed line.
bool sDecodeLine(const std::string& line, std::vector<uint8_t>* out) {
  if (line.empty()) return false;
  // Masking with 63 makes both a space and a grave accent decode to 0, so either spelling of zero
  // is accepted.
  size_t n = (static_cast<uint8_t>(line[0]) - 32) & 63;
  // A line may announce at most 45 bytes and must hold 4 characters for each started group of 3.
  // For example, n = 45 needs 60 characters after the length. Characters beyond that are ignored.
  if (n > kBytesPerLine || line.size() < 1 + (n + 2) / 3 * 4) return false;
  for (size_t g = 0; g * 3 < n; ++g) {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = v << 6 | ((static_cast<uint8_t>(line[1 + g * 4 + k]) - 32) & 63);
    // The value v holds 24 bits, taken from the top down. Only the announced n bytes are appended,
    // and out is added to, not cleared.
    for (int k = 0; k < 3 && g * 3 + k < n; ++k) out->push_back(static_cast<uint8_t>(v >> (16 - 8 * k)));
  }
  return true;
}

// A plain byte sum that wraps at 2^32. Both directions of W and R checksum their bytes with it.
uint32_t sSum(const uint8_t* b, size_t n) {
  uint32_t total = 0;
  for (size_t i = 0; i < n; ++i) total += b[i];
  return total;
}

// Takes decimal tokens only, so a 0x prefix fails. When word is given, the first non-numeric token
// after at least one number goes there, which is how G gets its mode letter. A second such token,
// or one before any number, makes the whole parse fail. Negative numbers pass here and are refused
// by each command.
bool sParseNumbers(const std::string& text, std::vector<long long>* out, std::string* word) {
  std::istringstream in(text);
  std::string token;
  while (in >> token) {
    char* end = nullptr;
    long long v = std::strtoll(token.c_str(), &end, 10);
    if (*end != '\0') {
      if (word && word->empty() && out->size() >= 1) {
        *word = token;
        continue;
      }
      return false;
    }
    out->push_back(v);
  }
  return true;
}

// Turns the termios speed set on the pseudo-terminal into a bit rate for the pacing. Any other
// speed gives 0, which lineRate replaces with the default.
uint32_t sSpeedToRate(speed_t s) {
  switch (s) {
    case B1200:
      return 1200;
    case B2400:
      return 2400;
    case B4800:
      return 4800;
    case B9600:
      return 9600;
    case B19200:
      return 19200;
    case B38400:
      return 38400;
    case B57600:
      return 57600;
    case B115200:
      return 115200;
    case B230400:
      return 230400;
    default:
      return 0;
  }
}

// Host bytes come in through received with an arrival time each. pump hands the due ones to
// onByte, and onLine sends whole lines on by state_ to command, writeData or readAck. Everything
// those say goes through send into out_, which pump writes out one character slot at a time.
class Rom {
 public:
  // opt_ is kept as a reference, so the Options passed in must outlive the Rom. The flash starts
  // erased, at 0xFF.
  Rom(const Options& options, int master) : opt_(options), fd_(master), flash_(kFlashSize, 0xFF) {
    ram_.assign(kRamSize, 0);
    ahb_.assign(kAhbRamSize, 0);
  }

  // Bytes the host wrote, taken off the pseudo-terminal now: each reaches
  // the ROM one character time after the one before it.
  void received(const uint8_t* bytes, size_t n);
  // Must run after every wake of the loop. It is what feeds input, sends deferred answers and
  // writes output.
  void pump();
  // Until the next character is due on either side, at most kPollMs; to the
  // microsecond, as a character takes less than a millisecond.
  timespec pollTimeout() const;
  // True when the host's side is full and the line waits for room.
  bool wantsWrite() const { return blocked_; }
  // Room for host bytes; without it they stay in the pseudo-terminal.
  size_t readRoom() const { return in_.size() < kHostBytesAhead ? kHostBytesAhead - in_.size() : 0; }
  bool writeState(const std::string& path) const;

 private:
  // Autobaud waits for '?'. SyncWord expects the line "Synchronized". Crystal takes any line, then
  // Command. WriteData and ReadAck last while a W or R transfer runs.
  enum class State { Autobaud, SyncWord, Crystal, Command, WriteData, ReadAck };

  // Silence and a dead line drop every kind of output here, echo included.
  void send(const std::string& text) {
    if (!opt_.silent && !dead_) out_.insert(out_.end(), text.begin(), text.end());
  }
  void reply(int code) { send(std::to_string(code) + "\r\n"); }
  // Success after the flash has worked for that long.
  void succeedAfter(Clock::duration work) {
    // pump takes no host byte until busyUntil_ and then sends deferred_. For example, an erase
    // with flash factor 10 answers after 10 ms.
    busyUntil_ = Clock::now() + work / opt_.flashFactor;
    deferred_ = "0\r\n";
  }
  void onByte(uint8_t byte);
  // A character time in whole nanoseconds. At 115200 with factor 1 it is 10e9 / 115200 = 86805 ns.
  Clock::duration charTime() const {
    return std::chrono::nanoseconds(1000000000LL * kBitsPerChar / (lineRate() * opt_.rateFactor));
  }
  void onLine(const std::string& line);
  void command(const std::string& line);
  void writeData(const std::string& line);
  void readAck(const std::string& line);
  void sendReadBlock(bool cut = false);
  void resetToBootLoader();
  // Counts one more use of the letter on every call, whether a fault matches or not.
  int injected(char command);
  // Null unless the whole range lies inside one region.
  uint8_t* memory(uint32_t address, uint32_t count, bool flashToo);
  uint32_t lineRate() const;

  const Options& opt_;
  int fd_;
  std::vector<uint8_t> flash_;
  std::vector<uint8_t> ram_;
  std::vector<uint8_t> ahb_;
  // Bytes queued for the host, waiting for their transmit slot.
  std::deque<uint8_t> out_;
  // Start of the next outgoing character's slot.
  Clock::time_point lineBusyUntil_ = Clock::now();
  struct Arrival {
    uint8_t byte;
    Clock::time_point at;
  };
  std::deque<Arrival> in_;
  // Arrival time of the last host byte, so that bytes taken together are still spaced one
  // character apart.
  Clock::time_point inLineBusyUntil_ = Clock::now();
  // While the flash works the ROM takes nothing and answers afterwards.
  Clock::time_point busyUntil_ = Clock::now();
  std::string deferred_;
  State state_ = State::Autobaud;
  std::string line_;
  bool echo_ = true;
  bool unlocked_ = false;
  // Set by P. E and C clear it for the sectors they touch, and so does a reset, so each erase or
  // copy needs a fresh P.
  bool prepared_[kSectorCount] = {};
  uint32_t rate_ = kDefaultRate;
  // Held back until out_ is empty, so that B's own answer still goes out at the old rate.
  uint32_t pendingRate_ = 0;
  // True after a short write. main then polls for POLLOUT.
  bool blocked_ = false;
  bool dead_ = false;
  std::vector<std::string> commands_;
  // Per-letter use counts. Both the --fail faults and the --cut-read numbers are matched against
  // them.
  std::map<char, int> uses_;
  // Run-wide, 1-based counts that are never reset. The resend and bad-checksum faults number
  // against them.
  int checksumsReceived_ = 0;
  int checksumsSent_ = 0;
  // Transfer in progress (W or R).
  uint32_t xferAddress_ = 0;
  uint32_t xferCount_ = 0;
  // Bytes already confirmed by a matching checksum (W) or by an OK (R). The next block starts
  // here.
  uint32_t xferConfirmed_ = 0;
  std::vector<uint8_t> xferBlock_;
  size_t xferLines_ = 0;
  // Where the read block just sent ends. An OK moves xferConfirmed_ up to it.
  uint32_t readBlockEnd_ = 0;
};

uint32_t Rom::lineRate() const {
  return rate_ ? rate_ : kDefaultRate;
}

// The end is computed in 64 bits, so a range cannot wrap past 2^32. For example, RAM at 0x10007FFC
// with count 8 ends at 0x10008004, past 0x10008000, and gets null. Flash starts at 0, so only its
// end is checked, and only when flashToo is set.
uint8_t* Rom::memory(uint32_t address, uint32_t count, bool flashToo) {
  uint64_t end = static_cast<uint64_t>(address) + count;
  if (address >= kRamStart && end <= kRamStart + kRamSize) return ram_.data() + (address - kRamStart);
  if (address >= kAhbRamStart && end <= kAhbRamStart + kAhbRamSize)
    return ahb_.data() + (address - kAhbRamStart);
  if (flashToo && end <= kFlashSize) return flash_.data() + address;
  return nullptr;
}

// Runs before any parsing. A matching fault therefore replaces the whole command, and a W that
// gets one never enters WriteData.
int Rom::injected(char command) {
  int use = ++uses_[command];
  for (const Fault& f : opt_.failCommands) {
    if (f.command == command && (f.nth == 0 || f.nth == use)) return f.code;
  }
  return -1;
}

// Clears the session only: echo, lock, prepared sectors and the partial line. Flash, RAM, rate_
// and the counters stay, and the next '?' starts the handshake again.
void Rom::resetToBootLoader() {
  state_ = State::Autobaud;
  echo_ = true;
  unlocked_ = false;
  std::fill(std::begin(prepared_), std::end(prepared_), false);
  line_.clear();
}

void Rom::onByte(uint8_t byte) {
  if (state_ == State::Autobaud) {
    // The chip measures the rate from "?" and ignores everything else.
    if (byte == '?') {
      struct termios t;
      // The rate is read from the pseudo-terminal's termios at the moment of '?'. The speed the
      // host set there then paces both directions.
      rate_ = tcgetattr(fd_, &t) == 0 ? sSpeedToRate(cfgetospeed(&t)) : 0;
      send("Synchronized\r\n");
      state_ = State::SyncWord;
      line_.clear();
    }
    return;
  }
  // Whether to echo a silent command is decided by the first character of the line, or by this
  // byte when it starts the line. Bytes in the other states are echoed too, while echo_ is on.
  if (echo_ &&
      !(state_ == State::Command &&
        opt_.silentCommands.find(line_.empty() ? static_cast<char>(byte) : line_[0]) != std::string::npos)) {
    send(std::string(1, static_cast<char>(byte)));
  }
  // The echo of the line feed is queued before onLine runs, so it reaches the host ahead of the
  // answer. A trailing CR is stripped, so both "\r\n" and "\n" end a line.
  if (byte == '\n') {
    std::string line = line_;
    line_.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    onLine(line);
    return;
  }
  if (line_.size() < kMaxLine) line_ += static_cast<char>(byte);
}

void Rom::onLine(const std::string& line) {
  switch (state_) {
    case State::SyncWord:
      if (line == "Synchronized") {
        send("OK\r\n");
        state_ = State::Crystal;
      } else {
        // Any other text goes back to waiting for '?'.
        state_ = State::Autobaud;
      }
      break;
    case State::Crystal:
      // The crystal frequency line is not checked.
      send("OK\r\n");
      state_ = State::Command;
      break;
    case State::Command:
      if (!line.empty()) command(line);
      break;
    case State::WriteData:
      writeData(line);
      break;
    case State::ReadAck:
      readAck(line);
      break;
    case State::Autobaud:
      break;
  }
}

void Rom::command(const std::string& line) {
  commands_.push_back(line);
  // From the first command past the count on, send drops everything, and dead_ is never cleared.
  // The characters of this line were already echoed as they arrived.
  if (opt_.silentAfter != 0 && commands_.size() > opt_.silentAfter) dead_ = true;
  char c = line[0];
  // Returns before injected, so a silent command's uses are not counted.
  if (opt_.silentCommands.find(c) != std::string::npos) return;
  int fault = injected(c);
  if (fault >= 0) {
    reply(fault);
    return;
  }
  std::vector<long long> n;
  std::string word;
  // The letter must stand alone or be followed by a space. For example, "UX 1" gets
  // INVALID_COMMAND.
  if (line.size() > 1 && line[1] != ' ') {
    reply(INVALID_COMMAND);
    return;
  }
  if (!sParseNumbers(line.substr(1), &n, c == 'G' ? &word : nullptr)) {
    reply(PARAM_ERROR);
    return;
  }
  // True only for exactly k numbers.
  auto args = [&](size_t k) { return n.size() == k; };
  // Truncates to 32 bits. Each command checks for negative numbers before relying on this.
  auto u32 = [&](size_t i) { return static_cast<uint32_t>(n[i]); };
  switch (c) {
    case 'U':
      if (!args(1)) return reply(PARAM_ERROR);
      if (u32(0) != kUnlockCode) return reply(INVALID_CODE);
      unlocked_ = true;
      return reply(CMD_SUCCESS);
    case 'B': {
      // Only the listed rates and 1 or 2 stop bits are accepted. The pseudo-terminal itself is
      // left alone, and only the pacing changes through pendingRate_.
      if (!args(2)) return reply(PARAM_ERROR);
      static const uint32_t kRates[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
      if (std::find(std::begin(kRates), std::end(kRates), u32(0)) == std::end(kRates)) {
        return reply(INVALID_BAUD_RATE);
      }
      if (u32(1) != 1 && u32(1) != 2) return reply(INVALID_STOP_BIT);
      reply(CMD_SUCCESS);
      // The answer still goes out at the old rate; then the UART switches.
      pendingRate_ = u32(0);
      return;
    }
    case 'A':
      if (!args(1) || u32(0) > 1) return reply(PARAM_ERROR);
      echo_ = u32(0) == 1;
      return reply(CMD_SUCCESS);
    case 'W': {
      // The address must be word aligned and the count a multiple of 4, and the whole range must
      // lie in RAM, because flash is not passed. For example, "W 268435456 1024" targets
      // 0x10000000.
      if (!args(2) || n[0] < 0 || n[1] <= 0) return reply(PARAM_ERROR);
      if (u32(0) % 4) return reply(ADDR_ERROR);
      if (u32(1) % 4) return reply(COUNT_ERROR);
      if (!memory(u32(0), u32(1), false)) return reply(ADDR_NOT_MAPPED);
      xferAddress_ = u32(0);
      xferCount_ = u32(1);
      xferConfirmed_ = 0;
      xferBlock_.clear();
      xferLines_ = 0;
      reply(CMD_SUCCESS);
      state_ = State::WriteData;
      return;
    }
    case 'R': {
      // Same checks as W, except that the range may also lie in flash.
      if (!args(2) || n[0] < 0 || n[1] <= 0) return reply(PARAM_ERROR);
      if (u32(0) % 4) return reply(ADDR_ERROR);
      if (u32(1) % 4) return reply(COUNT_ERROR);
      if (!memory(u32(0), u32(1), true)) return reply(ADDR_NOT_MAPPED);
      xferAddress_ = u32(0);
      xferCount_ = u32(1);
      xferConfirmed_ = 0;
      reply(CMD_SUCCESS);
      // injected has already counted this R, so uses_['R'] is the number of the current use.
      sendReadBlock(std::find(opt_.cutReads.begin(), opt_.cutReads.end(), uses_['R']) != opt_.cutReads.end());
      state_ = State::ReadAck;
      return;
    }
    case 'P':
    case 'E':
    case 'I': {
      if (!args(2) || n[0] < 0 || n[1] < n[0]) return reply(PARAM_ERROR);
      if (u32(1) >= kSectorCount) return reply(INVALID_SECTOR);
      if (c == 'P') {
        // P needs no unlock.
        for (uint32_t s = u32(0); s <= u32(1); ++s) prepared_[s] = true;
        return reply(CMD_SUCCESS);
      }
      if (c == 'E') {
        if (!unlocked_) return reply(CMD_LOCKED);
        // Every sector is checked before any is erased, so a refusal leaves the flash as it was.
        for (uint32_t s = u32(0); s <= u32(1); ++s) {
          if (!prepared_[s]) return reply(SECTOR_NOT_PREPARED);
        }
        for (uint32_t s = u32(0); s <= u32(1); ++s) {
          std::fill_n(flash_.begin() + sSectorStart(s), sSectorSize(s), 0xFF);
          prepared_[s] = false;
        }
        // One fixed time, however many sectors the range holds.
        return succeedAfter(kEraseTime);
      }
      // Scans word by word and reports the first non-blank address and its contents, both in
      // decimal. The word is read in host byte order.
      for (uint32_t a = sSectorStart(u32(0)); a < sSectorStart(u32(1)) + sSectorSize(u32(1)); a += 4) {
        uint32_t word;
        std::memcpy(&word, flash_.data() + a, 4);
        if (word != 0xFFFFFFFF) {
          return send(std::to_string(SECTOR_NOT_BLANK) + "\r\n" + std::to_string(a) + "\r\n" +
                      std::to_string(word) + "\r\n");
        }
      }
      return reply(CMD_SUCCESS);
    }
    case 'C': {
      if (!args(3) || n[0] < 0 || n[1] < 0) return reply(PARAM_ERROR);
      if (!unlocked_) return reply(CMD_LOCKED);
      uint32_t dst = u32(0), src = u32(1), count = u32(2);
      if (dst % 256) return reply(DST_ADDR_ERROR);
      if (src % 4) return reply(SRC_ADDR_ERROR);
      // For example, dst 0xF00 with 4096 bytes passes the alignment checks and touches sectors 0
      // and 1. Both must be prepared.
      if (count != 256 && count != 512 && count != 1024 && count != 4096) return reply(COUNT_ERROR);
      if (static_cast<uint64_t>(dst) + count > kFlashSize) return reply(DST_ADDR_NOT_MAPPED);
      const uint8_t* from = memory(src, count, false);
      if (!from) return reply(SRC_ADDR_NOT_MAPPED);
      for (uint32_t s = sSectorOf(dst); s <= sSectorOf(dst + count - 1); ++s) {
        if (!prepared_[s]) return reply(SECTOR_NOT_PREPARED);
      }
      // Programming only clears bits: copying onto cells that were not
      // erased leaves the AND of old and new, as on the chip.
      for (uint32_t i = 0; i < count; ++i) {
        // Each byte address is looked up in the list, so a stuck byte keeps its current value.
        if (std::find(opt_.stuckBytes.begin(), opt_.stuckBytes.end(), dst + i) == opt_.stuckBytes.end())
          flash_[dst + i] &= from[i];
      }
      for (uint32_t s = sSectorOf(dst); s <= sSectorOf(dst + count - 1); ++s) prepared_[s] = false;
      // For example, 1024 bytes wait 4 ms divided by the flash factor.
      return succeedAfter(kProgramTimePer256 * (count / kProgramUnit));
    }
    case 'G':
      // Takes exactly one number and the mode T or A, as in "G 0 T".
      if (!args(1) || (word != "T" && word != "A")) return reply(PARAM_ERROR);
      if (!unlocked_) return reply(CMD_LOCKED);
      // An odd address is refused only in mode A.
      if (u32(0) % 2 && word == "A") return reply(ADDR_ERROR);
      reply(CMD_SUCCESS);
      // No code runs here; behave as a chip that came back into its boot loader.
      resetToBootLoader();
      return;
    case 'M': {
      if (!args(3) || n[0] < 0 || n[1] < 0 || n[2] < 0) return reply(PARAM_ERROR);
      if (u32(0) % 4 || u32(1) % 4) return reply(ADDR_ERROR);
      if (u32(2) % 4) return reply(COUNT_ERROR);
      // Each range may lie in RAM or in flash.
      const uint8_t* a = memory(u32(0), u32(2), true);
      const uint8_t* b = memory(u32(1), u32(2), true);
      if (!a || !b) return reply(ADDR_NOT_MAPPED);
      // The chip compares words: the offset is that of the first word that differs.
      for (uint32_t i = 0; i < u32(2); ++i) {
        if (a[i] != b[i])
          return send(std::to_string(COMPARE_ERROR) + "\r\n" + std::to_string(i & ~3u) + "\r\n");
      }
      return reply(CMD_SUCCESS);
    }
    case 'J':
      // J, K and N need no unlock and always succeed.
      return send("0\r\n" + std::to_string(opt_.partId) + "\r\n");
    case 'K':
      // The minor number goes out before the major one.
      return send("0\r\n" + std::to_string(kBootVersionMinor) + "\r\n" + std::to_string(kBootVersionMajor) +
                  "\r\n");
    case 'N': {
      std::string text = "0\r\n";
      for (uint32_t w : opt_.uid) text += std::to_string(w) + "\r\n";
      return send(text);
    }
    default:
      return reply(INVALID_COMMAND);
  }
}

// Data lines are taken until 20 have come or the whole count is staged, and the next line is the
// checksum. For example, W of 1024 bytes gives 20 lines (900 bytes), a checksum, then lines of 45,
// 45 and 34 bytes, and a checksum.
void Rom::writeData(const std::string& line) {
  uint32_t staged = xferConfirmed_ + static_cast<uint32_t>(xferBlock_.size());
  // A malformed line still counts toward the 20 but adds nothing, so the checksum of that block
  // cannot match.
  if (xferLines_ < kLinesPerChecksum && staged < xferCount_) {
    std::vector<uint8_t> bytes;
    if (sDecodeLine(line, &bytes)) {
      size_t room = xferCount_ - staged;
      // Bytes past the announced count are dropped.
      xferBlock_.insert(xferBlock_.end(), bytes.begin(), bytes.begin() + std::min(room, bytes.size()));
    }
    ++xferLines_;
    return;
  }
  // The checksum of the block since the last confirmed position.
  ++checksumsReceived_;
  char* end = nullptr;
  unsigned long long announced = std::strtoull(line.c_str(), &end, 10);
  bool injectedResend = std::find(opt_.resendChecksums.begin(), opt_.resendChecksums.end(),
                                  checksumsReceived_) != opt_.resendChecksums.end();
  // A mismatch, text that is not a number, or an injected resend throws the staged block away. The
  // host then sends it again from xferConfirmed_.
  if (end == line.c_str() || announced != sSum(xferBlock_.data(), xferBlock_.size()) || injectedResend) {
    send("RESEND\r\n");
  } else {
    // W checked the whole range against RAM, so this pointer is not null.
    std::memcpy(memory(xferAddress_ + xferConfirmed_, static_cast<uint32_t>(xferBlock_.size()), false),
                xferBlock_.data(), xferBlock_.size());
    xferConfirmed_ += static_cast<uint32_t>(xferBlock_.size());
    send("OK\r\n");
  }
  xferBlock_.clear();
  xferLines_ = 0;
  // The transfer ends only once every byte is confirmed.
  if (xferConfirmed_ >= xferCount_) state_ = State::Command;
}

// Sends up to 20 lines from the confirmed position, then the sum of those bytes. For example, R of
// 1024 bytes sends 900 bytes with their checksum, and after OK the last 124.
void Rom::sendReadBlock(bool cut) {
  const uint8_t* base = memory(xferAddress_, xferCount_, true);
  uint32_t position = xferConfirmed_;
  for (size_t lines = 0; lines < kLinesPerChecksum && position < xferCount_; ++lines) {
    size_t n = std::min<size_t>(kBytesPerLine, xferCount_ - position);
    send(sEncodeLine(base + position, n) + "\r\n");
    position += static_cast<uint32_t>(n);
    // readBlockEnd_ stays at the confirmed position. An OK then moves nothing, and the next block
    // repeats from the same place.
    if (cut) {
      // The rest is lost on the line; the chip still waits for the answer.
      readBlockEnd_ = xferConfirmed_;
      return;
    }
  }
  uint32_t checksum = sSum(base + xferConfirmed_, position - xferConfirmed_);
  // Counts every block sent, resends included.
  ++checksumsSent_;
  if (std::find(opt_.badReadChecksums.begin(), opt_.badReadChecksums.end(), checksumsSent_) !=
      opt_.badReadChecksums.end()) {
    ++checksum;
  }
  send(std::to_string(checksum) + "\r\n");
  readBlockEnd_ = position;
}

// OK moves to the end of the block just sent, and RESEND sends the same block again. Any other
// line ends the read and is not run as a command.
void Rom::readAck(const std::string& line) {
  if (line == "OK") {
    xferConfirmed_ = readBlockEnd_;
    if (xferConfirmed_ >= xferCount_) {
      state_ = State::Command;
      return;
    }
  } else if (line != "RESEND") {
    state_ = State::Command;
    return;
  }
  sendReadBlock();
}

void Rom::received(const uint8_t* bytes, size_t n) {
  const auto now = Clock::now();
  for (size_t i = 0; i < n; ++i) {
    // Each byte arrives one character after the later of the previous arrival and now. At 115200,
    // three bytes taken at once are due after about 87, 174 and 260 µs.
    inLineBusyUntil_ = std::max(inLineBusyUntil_, now) + charTime();
    in_.push_back({bytes[i], inLineBusyUntil_});
  }
}

// Picks the earliest of the poll interval, the next output slot (unless blocked), and the end of
// flash work when an answer waits. Otherwise it takes the next host byte, but not before the flash
// is free. A time already past gives 0.
timespec Rom::pollTimeout() const {
  const auto now = Clock::now();
  Clock::time_point next = now + std::chrono::milliseconds(kPollMs);
  if (!out_.empty() && !blocked_) next = std::min(next, lineBusyUntil_);
  if (!deferred_.empty()) {
    next = std::min(next, busyUntil_);
  } else if (!in_.empty()) {
    next = std::min(next, std::max(in_.front().at, busyUntil_));
  }
  const long long wait =
      std::max<long long>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(next - now).count());
  return timespec{static_cast<time_t>(wait / 1000000000), static_cast<long>(wait % 1000000000)};
}

// Hands the line the characters whose transmit slot has begun, so the host
// sees them arrive at the speed of a real UART.
void Rom::pump() {
  // The deferred answer goes first, then due host bytes. Taking input stops as soon as a byte
  // starts flash work, because deferred_ is then non-empty.
  blocked_ = false;
  auto now = Clock::now();
  if (now >= busyUntil_) {
    if (!deferred_.empty()) send(deferred_);
    deferred_.clear();
    while (!in_.empty() && in_.front().at <= now && deferred_.empty()) {
      const uint8_t byte = in_.front().byte;
      in_.pop_front();
      onByte(byte);
    }
  }
  if (out_.empty()) {
    // The new rate takes effect only once all queued output, B's answer included, has left.
    if (pendingRate_) rate_ = pendingRate_;
    pendingRate_ = 0;
    return;
  }
  // After an idle gap, slots restart at now. A slot left in the past would otherwise let a long
  // answer out in one burst. Within the gap, slots follow on from the previous one.
  if (now - lineBusyUntil_ > std::chrono::milliseconds(kIdleGapMs)) lineBusyUntil_ = now;
  const auto perChar = charTime();
  uint8_t chunk[512];
  size_t n = 0;
  // Takes at most 512 characters whose slot has begun.
  while (n < sizeof chunk && !out_.empty() && lineBusyUntil_ <= now) {
    chunk[n++] = out_.front();
    out_.pop_front();
    lineBusyUntil_ += perChar;
  }
  if (n == 0) return;
  ssize_t written = write(fd_, chunk, n);
  if (written < 0) written = 0;
  // Unwritten bytes go back in their original order, with their slots taken back. blocked_ then
  // makes main wait for POLLOUT.
  for (ssize_t k = static_cast<ssize_t>(n) - 1; k >= written; --k) {
    out_.push_front(chunk[k]);
    lineBusyUntil_ -= perChar;
  }
  blocked_ = static_cast<size_t>(written) < n;
}

bool Rom::writeState(const std::string& path) const {
  // Writes to a temporary file and renames it, so the state file is either the old one or the
  // complete new one.
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return false;
  std::fprintf(f, "{\n  \"unlocked\": %s,\n  \"echo\": %s,\n  \"rate\": %u,\n  \"commands\": [",
               unlocked_ ? "true" : "false", echo_ ? "true" : "false", lineRate());
  for (size_t i = 0; i < commands_.size(); ++i) {
    std::fprintf(f, "%s\"", i ? ", " : "");
    for (char ch : commands_[i]) {
      if (ch == '"' || ch == '\\') {
        std::fprintf(f, "\\%c", ch);
      } else if (static_cast<unsigned char>(ch) < 0x20) {
        // Quotes, backslashes and control characters are escaped, so each logged command stays a
        // valid JSON string.
        std::fprintf(f, "\\u%04x", static_cast<unsigned char>(ch));
      } else {
        std::fputc(ch, f);
      }
    }
    std::fputc('"', f);
  }
  std::fprintf(f, "],\n  \"flash\": \"");
  // The whole flash, two hex digits per byte: 0x80000 bytes give 1048576 characters.
  for (uint8_t b : flash_) std::fprintf(f, "%02x", b);
  std::fprintf(f, "\"\n}\n");
  bool ok = std::fclose(f) == 0;
  return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

void sUsage(FILE* out) {
  std::fprintf(
      out,
      "usage: corvalith-lpc-rom [--link PATH] [--uid 'W0 W1 W2 W3'] [--part-id N] [--state FILE] "
      "[faults...]\n"
      "A simulated LPC17xx boot ROM (serial ISP) on a pseudo-terminal. Prints \"READY PTY-PATH\"\n"
      "once it serves; SIGTERM or SIGINT ends it.\n"
      "  --link PATH           symbolic link to the pseudo-terminal\n"
      "  --uid 'W0 W1 W2 W3'   unique id answered by N, four hex words\n"
      "  --part-id N           part identification answered by J (default 0x26013F37, LPC1768)\n"
      "  --state FILE          JSON dump of the flash and the commands received, on exit and SIGUSR1\n"
      "  --rate-factor N       pace the line N times faster than its baud rate (default 1)\n"
      "  --flash-factor N      erase and program N times faster than an LPC17xx (default 1)\n"
      "Both directions run at the line rate, 10 bits a character. E answers after 100 ms (one\n"
      "or several consecutive sectors), C after 1 ms per 256 bytes, as on an LPC17xx.\n"
      "faults:\n"
      "  --resend-checksum N   answer RESEND to the Nth data checksum of W (repeatable)\n"
      "  --bad-read-checksum N send a wrong Nth checksum during R (repeatable)\n"
      "  --cut-read N          the Nth R answer breaks off after one data line (repeatable)\n"
      "  --fail C=CODE[@N]     answer command letter C with return code CODE, only its Nth use with @N\n"
      "  --silent-command C    no echo and no answer to command letter C\n"
      "  --silent              answer nothing at all, not even \"?\"\n"
      "  --silent-after N      go silent (no echo, no answer) from the command after the Nth\n"
      "  --stuck-byte ADDR     flash byte at ADDR (hex) stays erased whatever is copied there\n"
      "                        (repeatable)\n");
}

// Every option except --help and --silent takes the next argument as its value. An unknown option,
// a missing value or a bad value returns false, and main then prints the usage and exits with 2.
bool sParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      sUsage(stdout);
      std::exit(0);
    }
    if (a == "--silent") {
      o->silent = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    std::string v = argv[++i];
    char* end = nullptr;
    if (a == "--link") {
      o->link = v;
    } else if (a == "--state") {
      o->stateFile = v;
    } else if (a == "--uid") {
      std::istringstream in(v);
      for (uint32_t& w : o->uid) {
        std::string t;
        if (!(in >> t)) return false;
        // Reads exactly four hex words and ignores any further text.
        w = static_cast<uint32_t>(std::strtoul(t.c_str(), &end, 16));
        if (*end) return false;
      }
    } else if (a == "--part-id") {
      // Base 0 takes decimal, 0x-prefixed hex or a leading-zero octal.
      o->partId = static_cast<uint32_t>(std::strtoul(v.c_str(), &end, 0));
      if (*end) return false;
    } else if (a == "--resend-checksum" || a == "--bad-read-checksum" || a == "--cut-read") {
      int n = static_cast<int>(std::strtol(v.c_str(), &end, 10));
      if (*end || n <= 0) return false;
      (a == "--resend-checksum"     ? o->resendChecksums
       : a == "--bad-read-checksum" ? o->badReadChecksums
                                    : o->cutReads)
          .push_back(n);
    } else if (a == "--fail") {
      Fault f{};
      // For example, "E=9@2" makes the second E answer 9. Without @, nth stays 0, and every use of
      // E answers 9.
      if (v.size() < 3 || v[1] != '=') return false;
      f.command = v[0];
      f.code = static_cast<int>(std::strtol(v.c_str() + 2, &end, 10));
      if (*end == '@') f.nth = static_cast<int>(std::strtol(end + 1, &end, 10));
      if (*end || f.code < 0) return false;
      o->failCommands.push_back(f);
    } else if (a == "--rate-factor") {
      long n = std::strtol(v.c_str(), &end, 10);
      // Both factors are limited to 1..1000.
      if (*end || n <= 0 || n > 1000) return false;
      o->rateFactor = static_cast<uint32_t>(n);
    } else if (a == "--flash-factor") {
      long n = std::strtol(v.c_str(), &end, 10);
      if (*end || n <= 0 || n > 1000) return false;
      o->flashFactor = static_cast<uint32_t>(n);
    } else if (a == "--silent-after") {
      long n = std::strtol(v.c_str(), &end, 10);
      if (*end || n <= 0) return false;
      o->silentAfter = static_cast<size_t>(n);
    } else if (a == "--stuck-byte") {
      unsigned long address = std::strtoul(v.c_str(), &end, 16);
      // The address is hex and must lie inside the flash.
      if (*end || address >= kFlashSize) return false;
      o->stuckBytes.push_back(static_cast<uint32_t>(address));
    } else if (a == "--silent-command") {
      if (v.size() != 1) return false;
      o->silentCommands += v;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!sParseOptions(argc, argv, &options)) {
    sUsage(stderr);
    return 2;
  }
  // Ends this process with SIGTERM when its parent dies.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  sim::InstallSignals();

  sim::StandInPty pty;
  if (!pty.open("corvalith-lpc-rom", options.link)) return 1;
  const int master = pty.master();
  const std::string& path = pty.path();

  Rom rom(options, master);
  // Flushed at once, so a parent reading stdout through a pipe sees the path straight away.
  std::printf("READY %s\n", path.c_str());
  std::fflush(stdout);

  // A forgotten run ends by itself after the lifetime.
  const auto endOfLife = Clock::now() + std::chrono::seconds(kMaxLifetimeS);
  while (!gStop && Clock::now() < endOfLife) {
    const size_t room = rom.readRoom();
    // POLLIN is asked for only while there is room. Extra host bytes then stay in the
    // pseudo-terminal and the host's writes wait.
    struct pollfd p = {master, static_cast<short>((room ? POLLIN : 0) | (rom.wantsWrite() ? POLLOUT : 0)), 0};
    const timespec timeout = rom.pollTimeout();
    int ready = ppoll(&p, 1, &timeout, nullptr);
    // The dump flag is looked at after every wake, so the state file is written between steps,
    // never inside one.
    if (gDump) {
      gDump = 0;
      if (!options.stateFile.empty() && !rom.writeState(options.stateFile))
        std::perror("corvalith-lpc-rom: --state");
    }
    if (ready > 0 && (p.revents & POLLIN)) {
      uint8_t buffer[kHostBytesAhead];
      // Reads no more than the room, so at most 64 host bytes wait inside the ROM.
      ssize_t n = read(master, buffer, std::min(room, sizeof buffer));
      if (n > 0) rom.received(buffer, static_cast<size_t>(n));
    }
    // Runs on timeouts too, since output slots and flash times come due without any poll event.
    rom.pump();
  }
  int status = 0;
  if (!options.stateFile.empty() && !rom.writeState(options.stateFile)) {
    std::perror("corvalith-lpc-rom: --state");
    status = 1;
  }
  // The link named with --link is removed on exit. The state file is kept.
  if (!options.link.empty()) unlink(options.link.c_str());
  return status;
}
