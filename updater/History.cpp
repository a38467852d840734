/*
 * Turns a HistoryRecord into one tab-separated text line that ends in a CRC-32, reads such lines
 * back, appends them to a device's history file and reads that file's tail back into records.
 * History_Line and History_ParseLine mirror each other: sEscape and sUnescape carry each text
 * field, and sCrc covers everything before the checksum. History_Append adds a line with a single
 * O_APPEND write followed by fdatasync. History_Read loads at most kHistoryReadCapBytes from the
 * end of the file and counts partial or unparsable lines instead of failing. History_Finish
 * completes a job's record from the job's outcome and the HistoryTap's remembered error, shows it,
 * then appends it.
 */
#include "updater/History.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "common/Log.h"
#include "unix/aDirectory.h"
#include "unix/aOS.h"
#include "updater/BuildNumber.h"
#include "updater/UpdaterStore.h"

namespace {

// The first field names the format, so a later one can be told apart.
constexpr const char* kFormatTag = "v1";
// Tag, 13 record fields, CRC.
constexpr size_t kFieldCount = 15;
// The checksum is printed as exactly this many lowercase hex digits after a tab, so the parser
// finds it at a fixed distance from the end of the line.
constexpr size_t kCrcDigits = 8;
// The indent that marks a line shown under an error as that error's cause; HistoryTap tells causes
// from errors by this prefix alone.
constexpr const char* kCausePrefix = "  cause: ";
// As the store makes device directories.
constexpr unsigned kDeviceDirectoryMode = 0755;

// The text is cut to kHistoryFieldCapBytes before escaping, so one field grows to at most four
// times that (every byte as \xNN). Backslash is doubled and tab, newline and carriage return
// become letter escapes, so a field never contains the record's field or line separators. For
// example, a raw tab becomes a backslash followed by t. Bytes 0x80 and above pass through
// unchanged.
std::string sEscape(const std::string& raw) {
  const std::string text = raw.size() > kHistoryFieldCapBytes ? raw.substr(0, kHistoryFieldCapBytes) : raw;
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // Any other control byte becomes \x with two uppercase hex digits; byte 0x01, for example,
        // is written as \x01. hex[5] holds those four characters and the terminator.
        if (byte < 0x20 || byte == 0x7F) {
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02X", byte);
          out += hex;
        } else {
          out += c;
        }
    }
  }
  return out;
}

// Gives 0–15 for either letter case, or -1, so sUnescape can reject a bad \x escape.
int sHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// False for an escape this writer never makes.
bool sUnescape(const std::string& text, std::string& out) {
  // Cleared first, so a reused string holds only this field when the call returns.
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash as the field's last character has nothing to escape.
    if (++i >= text.size()) return false;
    switch (text[i]) {
      case '\\':
        out += '\\';
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 'x': {
        // Two characters must follow the x; a field ending in \x4 fails here.
        if (i + 2 >= text.size()) return false;
        const int hi = sHexDigit(text[i + 1]);
        const int lo = sHexDigit(text[i + 2]);
        if (hi < 0 || lo < 0) return false;
        // For example, \x1F gives 1 × 16 + 15 = 31.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// zlib's crc32 seeded with its own initial value, over the line's bytes up to but not including
// the tab before the checksum.
uint32_t sCrc(const std::string& text) {
  return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(text.data()),
                                     static_cast<uInt>(text.size())));
}

// The history file sits directly in the device's directory.
std::string sPath(const std::string& deviceDirectory) {
  return deviceDirectory + "/" + kHistoryFileName;
}

// Whether the file's last byte is a newline (true for an empty file): a line
// cut off by a full disk must not swallow the next record.
bool sEndsWithNewline(int fd) {
  // When the size or the last byte cannot be read, the file is treated as ending in a newline, so
  // no extra newline is inserted.
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size == 0) return true;
  char last = '\n';
  return pread(fd, &last, 1, st.st_size - 1) != 1 || last == '\n';
}

}  // namespace

// When gmtime_r fails, text stays empty and the record's time field is the empty string; the
// formatted 20 characters fit the 32-byte buffer.
std::string History_Now() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  char text[32] = "";
  if (gmtime_r(&now, &utc) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// The field order is fixed: History_ParseLine addresses fields by these positions.
std::string History_Line(const HistoryRecord& r) {
  const std::string fields[] = {
      kFormatTag,
      sEscape(r.time),
      sEscape(r.action),
      sEscape(r.transport),
      sEscape(r.beforeVersion),
      std::to_string(r.beforeBuild),
      sEscape(r.afterVersion),
      std::to_string(r.afterBuild),
      sEscape(r.firmware),
      sEscape(r.result),
      sEscape(r.cause),
      std::to_string(r.durationMs),
      sEscape(r.tool),
      sEscape(r.message),
  };
  // Adding a field without raising kFieldCount stops the build.
  static_assert(sizeof fields / sizeof fields[0] == kFieldCount - 1, "one CRC after the fields");
  std::string line;
  for (const std::string& field : fields) {
    // A tab goes before every field but the first, so 14 fields give 13 tabs.
    if (!line.empty()) line += '\t';
    line += field;
  }
  char crc[16];
  // Zero-padded lowercase hex: a CRC of 0x1a2b becomes a tab, 00001a2b and the newline, 11 bytes
  // with the terminator.
  std::snprintf(crc, sizeof crc, "\t%08x\n", sCrc(line));
  return line + crc;
}

bool History_ParseLine(const std::string& line, HistoryRecord& record) {
  // The CRC covers everything before its tab.
  if (line.size() < kCrcDigits + 1 || line[line.size() - kCrcDigits - 1] != '\t') return false;
  // The body drops the checksum's tab and its eight digits; this is the exact text History_Line
  // checksummed.
  const std::string body = line.substr(0, line.size() - kCrcDigits - 1);
  uint32_t crc = 0;
  // A checksum that is not hex or does not match the body marks the line as altered or cut.
  if (!aText_ParseUnsigned32(line.substr(line.size() - kCrcDigits), 16, &crc) || crc != sCrc(body))
    return false;
  // Splits on every tab and keeps empty fields, so a body with n tabs gives n + 1 fields.
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = body.find('\t', start);
    fields.push_back(body.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  // Any other field count or first field is another format or a damaged line.
  if (fields.size() != kFieldCount - 1 || fields[0] != kFormatTag) return false;
  HistoryRecord r;
  // The numeric fields sit at positions 5, 7 and 11; any one that fails to parse rejects the whole
  // line.
  unsigned before = 0, after = 0, duration = 0;
  if (!ParseBuildNumber(fields[5], before) || !ParseBuildNumber(fields[7], after) ||
      !ParseBuildNumber(fields[11], duration)) {
    return false;
  }
  r.beforeBuild = before;
  r.afterBuild = after;
  r.durationMs = duration;
  // Pairs each text field's position with its member, skipping the tag and the three numbers.
  const std::pair<size_t, std::string*> texts[] = {
      {1, &r.time},     {2, &r.action}, {3, &r.transport}, {4, &r.beforeVersion}, {6, &r.afterVersion},
      {8, &r.firmware}, {9, &r.result}, {10, &r.cause},    {12, &r.tool},         {13, &r.message},
  };
  for (const auto& text : texts) {
    if (!sUnescape(fields[text.first], *text.second)) return false;
  }
  // The caller's record is only written on full success, so a rejected line leaves it as it was.
  record = std::move(r);
  return true;
}

// Builds the line first, so any escaping work is done before the file is opened.
bool History_Append(const std::string& deviceDirectory, const HistoryRecord& record, Failure& why) {
  const std::string path = sPath(deviceDirectory);
  std::string line = History_Line(record);
  // Opened read-write, not write-only, because sEndsWithNewline reads the last byte back; O_CREAT
  // makes the first record create the file with mode 0644.
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    why.set(aErrIO, Failure_ErrnoText(path, errno));
    return false;
  }
  // After a cut-off line, a leading newline lets the new record start its own line; the cut line
  // stays unreadable and History_Read counts it as skipped.
  if (!sEndsWithNewline(fd)) line.insert(line.begin(), '\n');
  // One write of the whole line: O_APPEND puts it after every earlier record
  // even with another writer, and never over one.
  const ssize_t written = ::write(fd, line.data(), line.size());
  // errno is saved at once, because fdatasync and close can overwrite it.
  const int writeErr = errno;
  const bool whole = written == static_cast<ssize_t>(line.size());
  // The sync runs only after a whole write; syncErr matters only when the sync failed.
  const bool synced = whole && ::fdatasync(fd) == 0;
  const int syncErr = errno;
  const bool closed = ::close(fd) == 0;
  if (!whole) {
    // A part that did go out ends without a newline; readers skip it and the
    // next append starts a fresh line.
    why.set(aErrIO, Failure_ErrnoText(path, written < 0 ? writeErr : ENOSPC));
    return false;
  }
  if (!synced || !closed) {
    // A failed close reports the errno left by close.
    why.set(aErrIO, Failure_ErrnoText(path, !synced ? syncErr : errno));
    return false;
  }
  Log::log(DEBUG_History, "History: %s %s %s appended to %s\n", record.action.c_str(), record.result.c_str(),
           record.firmware.c_str(), path.c_str());
  return true;
}

// The file is read into memory with pread, closed, and only then split into lines.
std::vector<HistoryRecord> History_Read(const std::string& deviceDirectory, size_t* skipped) {
  std::vector<HistoryRecord> records;
  size_t bad = 0;
  const std::string path = sPath(deviceDirectory);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file gives an empty history without a log; any other open error is logged; both
    // set *skipped to 0.
    if (errno != ENOENT)
      Log::log(DEBUG_History, "History: cannot open %s: %s\n", path.c_str(), strerror(errno));
    if (skipped) *skipped = 0;
    return records;
  }
  struct stat st {};
  std::string text;
  off_t from = 0;
  // Only a regular file is read; anything else leaves text empty, so the result is empty.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // For example, a 1.5 MiB file with a 1 MiB cap is read from its 0.5 MiB mark on.
    from = st.st_size > static_cast<off_t>(kHistoryReadCapBytes)
               ? st.st_size - static_cast<off_t>(kHistoryReadCapBytes)
               : 0;
    text.resize(static_cast<size_t>(st.st_size - from));
    size_t got = 0;
    // pread may return fewer bytes than asked. EINTR is retried; an error or end of file stops the
    // loop, and text is cut to what arrived.
    while (got < text.size()) {
      const ssize_t n = ::pread(fd, &text[got], text.size() - got, from + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
  } else {
    Log::log(DEBUG_History, "History: %s is not a regular file\n", path.c_str());
  }
  (void)::close(fd);

  size_t start = 0;
  // Read from the middle of the file: the first line is a part of one.
  if (from > 0) {
    // When the window holds no newline at all, nothing in it is read.
    const size_t nl = text.find('\n');
    start = nl == std::string::npos ? text.size() : nl + 1;
  }
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    // A last line without its newline was cut off while being written.
    if (nl == std::string::npos) {
      // Counts as skipped and ends the scan, since nothing can follow the file's last byte.
      ++bad;
      Log::log(DEBUG_History, "History: %s ends in a cut-off line; skipped\n", path.c_str());
      break;
    }
    HistoryRecord record;
    if (History_ParseLine(text.substr(start, nl - start), record)) {
      records.push_back(std::move(record));
    } else if (nl > start) {
      ++bad;
      // The offset logged is in the file, not in the window: from + start.
      Log::log(DEBUG_History, "History: %s: unreadable line at byte %zu skipped\n", path.c_str(),
               static_cast<size_t>(from) + start);
    }
    start = nl + 1;
  }
  if (skipped) *skipped = bad;
  return records;
}

bool History_Finish(UpdaterDisplayInterface& display, const std::string& storePath, unsigned serialNumber,
                    bool createDevice, bool jobOk, const HistoryTap& tap, uint32_t startMs,
                    HistoryRecord& record) {
  // Unsigned subtraction gives the right duration even when the tick counter wraps between start
  // and end.
  record.durationMs = aTime_GetMSTicks() - startMs;
  // A failed job never keeps an ok result, while a result the job set itself (different, not back)
  // stays as it was.
  if (record.result.empty() || (!jobOk && record.result == kHistoryOk))
    record.result = jobOk ? kHistoryOk : kHistoryFailed;
  // Only a failure with no cause of its own takes the tap's first error.
  if (!jobOk && record.cause.empty()) record.cause = tap.firstError();
  // The display sees the finished record before the write is attempted.
  display.job_outcome(serialNumber, record);
  const std::string directory = storePath + "/" + UpdaterStore::DeviceName(serialNumber);
  Failure why;
  if (!aDirectory_Exists(directory.c_str())) {
    if (!createDevice) {
      Log::log(DEBUG_History, "History: no store entry for %s; %s not recorded\n",
               UpdaterStore::DeviceName(serialNumber).c_str(), record.action.c_str());
      // An unknown device without createDevice gets no record, and the job's own outcome is
      // returned unchanged.
      return jobOk;
    }
    // The directory alone: a failed job changes no settings.
    const aErr made = aDirectory_Ensure(directory.c_str(), kDeviceDirectoryMode);
    // errno may be 0 after a failed ensure; EIO then stands in.
    if (made != aErrNone) why.set(made, Failure_ErrnoText(directory, errno ? errno : EIO));
  }
  // The append runs only when the directory was found or made; either failure path falls through
  // to the message and returns false.
  if (!why.failed() && History_Append(directory, record, why)) return jobOk;
  display.failure(why, "Could not write history file %s", (directory + "/" + kHistoryFileName).c_str());
  return false;
}

// Every message still reaches the shown display; the tap only watches.
void HistoryTap::error_message(const char* text) {
  shown_.error_message(text);
  const std::string line = text ? text : "";
  // A null text is treated as empty; a cause line is one that begins with kCausePrefix.
  const bool isCause = line.compare(0, std::char_traits<char>::length(kCausePrefix), kCausePrefix) == 0;
  // Only the first non-cause line becomes error_, and only the first cause line after it becomes
  // cause_, without its prefix; later lines change neither. An empty first error leaves error_
  // empty, so a later line can still take its place.
  if (error_.empty() && !isCause) {
    error_ = line;
  } else if (!error_.empty() && cause_.empty() && isCause) {
    cause_ = line.substr(std::char_traits<char>::length(kCausePrefix));
  }
}

// An error with a cause joins them with ": ", as in the header's example; without a cause, the
// error alone.
std::string HistoryTap::firstError() const {
  return cause_.empty() ? error_ : error_ + ": " + cause_;
}
