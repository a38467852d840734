// The history of every change made to a device: one record per update,
// recovery and download, success or failure, appended to a file in the
// device's store directory. A record is one line of tab-separated fields
// (tabs, newlines, backslashes and other control bytes escaped) that ends in
// a CRC-32 of the rest, written with one append: a crash or a full disk can
// cut off the last line, never damage the earlier ones, and a reader skips a
// line that is cut off or altered.
#ifndef CORVALITH_UPDATER_HISTORY_H
#define CORVALITH_UPDATER_HISTORY_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "updater/Failure.h"
#include "updater/UpdaterDisplayInterface.h"

// In the device directory; the leading dot keeps it out of build listings.
inline constexpr const char* kHistoryFileName = ".history";
// A history is read from its last this many bytes (older records are left
// out of -I, never lost).
inline constexpr size_t kHistoryReadCapBytes = 1u << 20;
// Text fields are cut to this many bytes before escaping, so one record stays
// one modest write.
inline constexpr size_t kHistoryFieldCapBytes = 512;

// Results of a record.
inline constexpr const char* kHistoryOk = "ok";
inline constexpr const char* kHistoryFailed = "failed";
inline constexpr const char* kHistoryDifferent = "different";
inline constexpr const char* kHistoryNotBack = "not back";

struct HistoryRecord {
  std::string time;       // UTC, "2024-05-01T12:34:56Z"
  std::string action;     // "update", "recover", "download"
  std::string transport;  // "USB", "TCP/IP", "router D272031D", "serial /dev/ttyUSB0", "server"
  std::string beforeVersion;
  uint32_t beforeBuild = 0;  // 0 with an empty version: not known
  std::string afterVersion;
  uint32_t afterBuild = 0;
  std::string firmware;  // the file as given, or "3140.bird"
  std::string result;    // kHistoryOk, kHistoryFailed, kHistoryDifferent, kHistoryNotBack
  std::string cause;     // what the user was told, for a failure
  uint32_t durationMs = 0;
  std::string tool;     // the tool's version
  std::string message;  // -l
};

// The current time as a record stores it.
std::string History_Now();
// The whole line of a record, newline included.
std::string History_Line(const HistoryRecord& record);
// One line (without its newline) back into a record; false for a line that is
// cut off, altered or of another format.
[[nodiscard]] bool History_ParseLine(const std::string& line, HistoryRecord& record);

// Appends the record to the history in deviceDirectory with one write; false
// with the path and the system's reason in why.
[[nodiscard]] bool History_Append(const std::string& deviceDirectory, const HistoryRecord& record,
                                  Failure& why);
// The records of the history in deviceDirectory, oldest first; *skipped
// (when given) counts the lines that could not be read. A missing file is an
// empty history.
std::vector<HistoryRecord> History_Read(const std::string& deviceDirectory, size_t* skipped = nullptr);

class HistoryTap;
// Completes the record of a job that began at startMs and ended with jobOk
// (duration, tool version and message from the caller's record; result
// kHistoryFailed and the tap's first error when the job failed without
// saying more) and appends it to the device's history in the store at
// storePath. createDevice makes the device's directory when it is missing;
// otherwise a device the store does not hold gets no record. A record that
// cannot be written is shown and fails the job: jobOk and written.
[[nodiscard]] bool History_Finish(UpdaterDisplayInterface& display, const std::string& storePath,
                                  unsigned serialNumber, bool createDevice, bool jobOk, const HistoryTap& tap,
                                  uint32_t startMs, HistoryRecord& record);

// Passes everything on to the job's display and remembers the first error
// and the cause shown under it, which a history record keeps.
class HistoryTap : public UpdaterDisplayInterface {
 public:
  explicit HistoryTap(UpdaterDisplayInterface& shown) : shown_(shown) {}
  HistoryTap(const HistoryTap&) = delete;
  HistoryTap& operator=(const HistoryTap&) = delete;

  void display_progress(bool show) override { shown_.display_progress(show); }
  void update_progress(double fraction, const char* label) override {
    shown_.update_progress(fraction, label);
  }
  void update_spinner(bool running, const char* label) override { shown_.update_spinner(running, label); }
  void info_message(const char* text) override { shown_.info_message(text); }
  void error_message(const char* text) override;
  void update_transfer(const char* phase, uint64_t done, uint64_t total) override {
    shown_.update_transfer(phase, done, total);
  }
  void update_wait(const char* what) override { shown_.update_wait(what); }
  void phase(const char* name) override { shown_.phase(name); }
  void job_outcome(unsigned serialNumber, const HistoryRecord& record) override {
    shown_.job_outcome(serialNumber, record);
  }

  // "Failed to connect to module [40F5849A]: Module 40F5849A not found on
  // USB or TCP/IP"; empty when no error was shown.
  std::string firstError() const;

 private:
  UpdaterDisplayInterface& shown_;
  std::string error_;
  std::string cause_;
};

#endif
