// The reporting channel that every job is given for what a user should see:
// messages at two levels, a progress bar and a spinner.
#ifndef CORVALITH_UPDATER_UPDATERDISPLAYINTERFACE_H
#define CORVALITH_UPDATER_UPDATERDISPLAYINTERFACE_H

#include <cstdint>
#include <string>

struct Failure;
struct HistoryRecord;

// "512 B", "1.5 KiB", "448 KiB", "8.0 MiB", "1.2 GiB": binary units, one
// decimal where the number is small enough for it to matter.
std::string HumanSize(uint64_t bytes);

class UpdaterDisplayInterface {
 public:
  enum Level { INFO = 0, ERROR = 1 };

  // Formats into 2048 bytes (longer text is cut); level 1 goes to
  // error_message, every other level to info_message. Nothing when muted.
  void message(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void mute_messages(bool mute) { muted = mute; }
  // An error message, then (when the failure carries one) its cause on the
  // next line as "  cause: ...". Muting hides both.
  void failure(const Failure& why, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // The cause line alone, for an error whose message was already shown.
  void cause(const std::string& text);

  virtual void display_progress(bool show) = 0;
  virtual void update_progress(double fraction, const char* label) = 0;
  virtual void update_spinner(bool running, const char* label) = 0;
  virtual void info_message(const char* text) = 0;
  virtual void error_message(const char* text) = 0;

  // Progress of a long phase as data; the front end decides how it looks and
  // keeps a phase it shows alive between reports. Both end, like the bar,
  // with display_progress(false).
  // done bytes of total (0: not known) in the phase named phase (null: the
  // plain bar). A new name with the phase running renames it.
  virtual void update_transfer(const char* phase, uint64_t done, uint64_t total);
  // A wait with nothing to count but its seconds, such as "waiting for
  // 40F5849A to restart"; the seconds count from the first call.
  virtual void update_wait(const char* what);

  // The job enters a phase: "connect", "validate", "loader", "restart",
  // "firmware", "reboot", "confirm" or "download". The console shows nothing.
  virtual void phase(const char* /*name*/) {}
  // A job that changes a device (update, recovery, download) has ended; the
  // record is what its history keeps. The console shows nothing.
  virtual void job_outcome(unsigned /*serialNumber*/, const HistoryRecord& /*record*/) {}

  bool muted = false;

 protected:
  // Implementations are owned by their creator and never deleted through
  // this interface.
  ~UpdaterDisplayInterface() = default;
};

#endif
