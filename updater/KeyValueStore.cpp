/*
 * Keeps a settings file of key=value lines as an in-memory map that is read once, changed, and
 * written back whole. Load fills the map, or creates the file with CREATED_TIME and UPDATED_TIME
 * when it is missing, and sets readFailed when an existing file cannot be read whole. Save refuses
 * to run while readFailed is set, so an unread file is never overwritten. Update locks a companion
 * lock file, reloads the file, applies the changes and saves, which keeps keys written by other
 * processes. CheckWritable predicts the same steps without changing anything.
 */
#include "updater/KeyValueStore.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/Log.h"
#include "common/aText.h"
#include "unix/aFile.h"
#include "unix/aFileReplace.h"

const char* const KeyValueStore::DEFAULT_FILENAME = ".settings";
const char* const KeyValueStore::KEY_CREATED_TIME = "CREATED_TIME";
const char* const KeyValueStore::KEY_UPDATED_TIME = "UPDATED_TIME";

namespace {

// Lines shorter than this can hold no entry and are dropped by ParseLine before any parsing.
constexpr size_t kMinLineLength = 3;  // "a=\n"
// asctime_r ends its text with a newline after these 24 characters; capping strnlen here keeps the
// newline out of stored times.
constexpr size_t kCtimeLength = 24;   // "Wed Jun 30 21:49:08 1993"

// With no end pointer, text without digits gives 0 and trailing characters are ignored: "12ab"
// gives 12.
long sToLong(const char* text, int base) {
  return std::strtol(text, nullptr, base);
}

}  // namespace

KeyValueStore::KeyValueStore(const char* filePath) {
  (void)Load(filePath);
}

// Returns an empty string when the local time cannot be converted.
std::string KeyValueStore::CurrentTime() {
  const time_t now = time(nullptr);
  char text[64] = {};
  struct tm local;
  if (localtime_r(&now, &local) == nullptr || asctime_r(&local, text) == nullptr) return std::string();
  return std::string(text, strnlen(text, kCtimeLength));
}

// Only a '#' in the first column marks a comment; "  #x=1" parses as the key "#x".
bool KeyValueStore::ParseLine(const char* line, size_t length, std::string* key, std::string* value) {
  if (line == nullptr) return false;
  const size_t n = strnlen(line, length);
  if (n < kMinLineLength || line[0] == '#') return false;
  size_t keyStart = 0;
  while (keyStart < n && aText_IsSpace(line[keyStart])) ++keyStart;
  // The search stops at the first '=', so the value may contain more of them: "a=b=c" gives key
  // "a" and value "b=c".
  const char* sign = static_cast<const char*>(std::memchr(line + keyStart, '=', n - keyStart));
  if (sign == nullptr) return false;
  const size_t equals = static_cast<size_t>(sign - line);
  // An empty key ("=value") stays empty: trimming stops at the key's start.
  size_t keyEnd = equals;
  while (keyEnd > keyStart && aText_IsSpace(line[keyEnd - 1])) --keyEnd;
  // Example: " port = 80 " gives key "port" and value "80"; an empty value ("a= ") is still a
  // valid entry.
  size_t valueStart = equals + 1;
  while (valueStart < n && aText_IsSpace(line[valueStart])) ++valueStart;
  size_t valueEnd = n;
  while (valueEnd > valueStart && aText_IsSpace(line[valueEnd - 1])) --valueEnd;
  if (key != nullptr) key->assign(line + keyStart, keyEnd - keyStart);
  if (value != nullptr) value->assign(line + valueStart, valueEnd - valueStart);
  return true;
}

aErr KeyValueStore::Load(const char* filePath) {
  if (filePath == nullptr || filePath[0] == '\0') return aErrParam;
  readFailed = false;
  // errno is cleared so that ENOENT reliably means the file is absent rather than unreadable.
  errno = 0;
  aFileRef file = aFile_Open(filePath, aFileModeReadOnly);
  if (file == nullptr && errno != ENOENT) {
    // It exists but cannot be read: writing it anew would lose its entries.
    const int reason = errno;
    Log::log(DEBUG_Attributes, "Attibutes: Error - cannot read attributes file: '%s' (%d)\n", filePath,
             reason);
    path = filePath;
    readFailed = true;
    errno = reason;
    return reason == EACCES || reason == EPERM ? aErrPermission : aErrIO;
  }
  if (file == nullptr) {
    Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n", filePath,
             errno);
    // Creation and first update carry the same time.
    const std::string now = CurrentTime();
    (void)Add(KEY_CREATED_TIME, now);
    (void)Add(KEY_UPDATED_TIME, now);
    path = filePath;
    // Cleared before writing so the new file is not restamped; on failure it is set again so a
    // later Save still writes.
    modified = false;
    const std::string text = Serialize();
    int sysError = 0;
    const aErr err = aFile_Replace(path.c_str(), text.data(), text.size(), &sysError);
    if (err != aErrNone) {
      Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
               path.c_str(), sysError);
      modified = true;
      errno = sysError;
    }
    return err;
  }
  path = filePath;
  modified = false;
  char line[kLineBufferSize];
  size_t length = 0;
  aErr err = aErrNone;
  for (;;) {
    err = aFile_ReadLine(file, line, sizeof(line), &length);
    // aErrOverrun means the line did not fit the buffer; the reads that follow consume the rest of
    // that same line.
    if (err == aErrOverrun) {
      // Too long to be an entry: skipped whole, and the lines after it count.
      Log::log(DEBUG_Attributes, "Attibutes: skipping a line over %u characters in '%s'\n",
               static_cast<unsigned>(kLineBufferSize - 1), filePath);
      do {
        err = aFile_ReadLine(file, line, sizeof(line), &length);
      } while (err == aErrOverrun);
      if (err == aErrNone) continue;
    }
    if (err != aErrNone) break;
    std::string key;
    std::string value;
    // A key that appears twice keeps the value from its later line.
    if (ParseLine(line, length, &key, &value)) entries[key] = value;
  }
  const aErr closed = aFile_Close(&file);
  // EOF is the only normal end; any other error, or a failed close, leaves the entries read so far
  // but blocks Save through readFailed.
  if (err != aErrEOF || closed != aErrNone) {
    Log::log(DEBUG_Attributes, "Attibutes: Error - cannot read attributes file whole: '%s'\n", filePath);
    readFailed = true;
    return err != aErrEOF ? err : closed;
  }
  return aErrNone;
}

namespace {

// Takes the lock of the settings file at path, telling onBusy first when
// another process has it.
aErr sLockSettings(const std::string& path, const std::function<void()>& onBusy, aFileLock* lock,
                   int* sysError) {
  const std::string lockPath = path + KeyValueStore::kLockSuffix;
  // A zero wait first, so onBusy only fires when another process really holds the lock; the second
  // call then waits up to kLockWaitMs.
  aErr err = aFile_Lock(lockPath.c_str(), 0, lock, sysError);
  if (err == aErrBusy) {
    Log::log(DEBUG_Attributes, "Attibutes: waiting for '%s'\n", lockPath.c_str());
    if (onBusy) onBusy();
    err = aFile_Lock(lockPath.c_str(), KeyValueStore::kLockWaitMs, lock, sysError);
  }
  if (err != aErrNone) {
    Log::log(DEBUG_Attributes, "Attibutes: Error - cannot lock attributes file: '%s' (%d)\n",
             lockPath.c_str(), sysError ? *sysError : 0);
  }
  return err;
}

}  // namespace

// The file is reloaded under the lock rather than taken from memory, so the changes land on its
// current contents. fresh receives the reloaded store even when loading or saving failed.
aErr KeyValueStore::Update(const std::string& filePath, const Changes& changes,
                           const std::function<void()>& onBusy, KeyValueStore* fresh, int* sysError) {
  int ignored = 0;
  int* error = sysError != nullptr ? sysError : &ignored;
  *error = 0;
  if (filePath.empty()) return aErrParam;
  aFileLock lock;
  aErr err = sLockSettings(filePath, onBusy, &lock, error);
  if (err != aErrNone) return err;
  KeyValueStore store;
  errno = 0;
  err = store.Load(filePath.c_str());
  if (err != aErrNone) {
    *error = errno;
  } else {
    for (const auto& change : changes) (void)store.Add(change.first.c_str(), change.second);
    errno = 0;
    err = store.Save();
    if (err != aErrNone) *error = errno;
  }
  // The lock is released before fresh is filled, so it covers only the file work.
  aFile_Unlock(&lock);
  if (fresh != nullptr) *fresh = std::move(store);
  return err;
}

// Performs the same checks an Update would, in the same order: readable file, openable lock file,
// and room to replace the file. It creates nothing.
aErr KeyValueStore::CheckWritable(const std::string& filePath, int* sysError) {
  int ignored = 0;
  int* error = sysError != nullptr ? sysError : &ignored;
  *error = 0;
  if (filePath.empty()) return aErrParam;
  size_t size = 0;
  errno = 0;
  aFileRef file = aFile_Open(filePath.c_str(), aFileModeReadOnly);
  if (file == nullptr && errno != ENOENT) {
    // An Update would refuse to rewrite what it cannot read.
    *error = errno;
    return *error == EACCES || *error == EPERM ? aErrPermission : aErrIO;
  }
  if (file != nullptr) {
    (void)aFile_GetSize(file, &size);
    (void)aFile_Close(&file);
  }
  const size_t slash = filePath.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : filePath.substr(0, slash);
  // A check leaves the store as it was: an existing lock file must open for
  // writing, a missing one is made by the first Update, in the directory
  // that the replacement check writes in.
  const std::string lockPath = filePath + kLockSuffix;
  // Opened without O_CREAT, so a missing lock file stays missing; a symbolic link in its place
  // makes the open fail and returns aErrIO.
  const int lockFd = open(lockPath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (lockFd >= 0) {
    (void)close(lockFd);
  } else if (errno != ENOENT) {
    *error = errno;
    return aErrIO;
  }
  // Room is checked for the current size plus kCheckReserve, leaving space for keys the Update may
  // add.
  return aFile_CheckReplace(filePath.c_str(), size + kCheckReserve, error);
}

// One "key=value\n" line per entry, in the map's iteration order.
std::string KeyValueStore::Serialize() const {
  std::string text;
  for (const auto& entry : entries) {
    text += entry.first;
    text += '=';
    text += entry.second;
    text += '\n';
  }
  return text;
}

// The path comes from the argument if one is given, else from the last Load or Save, else
// DEFAULT_FILENAME relative to the working directory.
aErr KeyValueStore::Save(const char* filePath) {
  if (filePath != nullptr && filePath[0] != '\0') {
    path = filePath;
  } else if (path.empty()) {
    path = DEFAULT_FILENAME;
    Log::log(DEBUG_Attributes, "Attibutes: no filename given for attributes, using default:[%s]\n",
             path.c_str());
  }
  if (readFailed) {
    // Its entries were never read in, so this text would drop them.
    Log::log(DEBUG_Attributes, "Attibutes: Error - not rewriting unread attributes file: '%s'\n",
             path.c_str());
    return aErrIO;
  }
  // UPDATED_TIME is written straight into the map only when something changed, so saving an
  // untouched store keeps its old time.
  if (modified) entries[KEY_UPDATED_TIME] = CurrentTime();
  const std::string text = Serialize();
  int sysError = 0;
  const aErr err = aFile_Replace(path.c_str(), text.data(), text.size(), &sysError);
  if (err == aErrNotFound || err == aErrParam) {
    Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
             path.c_str(), sysError);
    errno = sysError;  // for the caller's message
    return err;
  }
  if (err != aErrNone) {
    Log::log(DEBUG_Attributes, "Attibutes: Error - cannot write attributes file: '%s' (%d)\n", path.c_str(),
             sysError);
    errno = sysError;
    return err;
  }
  // Cleared only after a successful write, so a failed Save is repeated by the next one.
  modified = false;
  return aErrNone;
}

// Returns null for a missing or empty value so that callers fall back to their default. A missing
// key is inserted empty; a later Save writes it as "key=", which reads back empty.
const char* KeyValueStore::NumericText(const char* key) {
  if (key == nullptr) return nullptr;
  const auto found = entries.find(key);
  if (found == entries.end()) {
    // Created empty, which equals "absent", so the store stays unmodified.
    entries.emplace(key, std::string());
    return nullptr;
  }
  return found->second.empty() ? nullptr : found->second.c_str();
}

int32_t KeyValueStore::GetInt(const char* key, int32_t defaultValue) {
  const char* text = NumericText(key);
  if (text == nullptr) return defaultValue;
  // Text that is not a number parses as 0, not as the default: "abc" gives 0.
  const long value = sToLong(text, 10);
  // Clamps rather than wraps where long is wider than 32 bits: "5000000000" gives INT32_MAX.
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

uint32_t KeyValueStore::GetHex(const char* key, uint32_t defaultValue) {
  const char* text = NumericText(key);
  if (text == nullptr) return defaultValue;
  // A value beyond 32 bits is not a register or serial number: the default
  // stands rather than a truncated value.
  errno = 0;
  char* end = nullptr;
  // Base 16 accepts an optional "0x" prefix, so values written by AddHex read back as written.
  const unsigned long long value = std::strtoull(text, &end, 16);
  // strtoull would silently negate "-1" into a huge value, so any minus sign falls back to the
  // default.
  if (errno != 0 || end == text || value > UINT32_MAX || std::strchr(text, '-') != nullptr) {
    return defaultValue;
  }
  return static_cast<uint32_t>(value);
}

bool KeyValueStore::GetBOOL(const char* key, bool defaultValue) {
  const char* text = NumericText(key);
  // Any nonzero integer is true: "2" gives true, while "0" and "yes" give false.
  return text == nullptr ? defaultValue : sToLong(text, 10) != 0;
}

double KeyValueStore::GetDouble(const char* key, double defaultValue) {
  const char* text = NumericText(key);
  return text == nullptr ? defaultValue : std::strtod(text, nullptr);
}

std::string KeyValueStore::GetString(const char* key, const char* defaultValue) const {
  // operator[] does not insert, so this getter can be const; a stored empty value comes back empty
  // rather than as the default.
  const char* value = (*this)[key];
  if (value != nullptr) return value;
  return defaultValue != nullptr ? defaultValue : std::string();
}

const char* KeyValueStore::operator[](const char* key) const {
  if (key == nullptr) return nullptr;
  const auto found = entries.find(key);
  return found == entries.end() ? nullptr : found->second.c_str();
}

// Always returns true, and a null key is ignored. Storing the value a key already holds leaves
// modified clear, so no UPDATED_TIME stamp follows.
bool KeyValueStore::Store(const char* key, const std::string& text) {
  if (key == nullptr) return true;
  std::string& held = entries[key];
  if (held != text) {
    held = text;
    modified = true;
  }
  return true;
}

bool KeyValueStore::Add(const char* key, int32_t value) {
  char text[16];
  // 16 bytes hold the longest int32 text, "-2147483648", with its terminator.
  std::snprintf(text, sizeof(text), "%d", value);
  return Store(key, text);
}

bool KeyValueStore::Add(const char* key, double value) {
  char text[512];
  // "%f" always writes six decimals: 0.5 becomes "0.500000". 512 bytes also fit the largest
  // double, which prints with over 300 digits.
  std::snprintf(text, sizeof(text), "%f", value);
  return Store(key, text);
}

bool KeyValueStore::Add(const char* key, const char* value) {
  return Store(key, value ? value : "");
}

bool KeyValueStore::Add(const char* key, const std::string& value) {
  return Store(key, value);
}

bool KeyValueStore::AddHex(const char* key, uint32_t value) {
  return Store(key, "0x" + aText_Hex32(value));
}

// Values from other overwrite equal keys, and the store is marked modified even when nothing
// differed.
bool KeyValueStore::Add(const KeyValueStore& other) {
  for (const auto& entry : other.entries) entries[entry.first] = entry.second;
  modified = true;
  return true;
}

// A Save after Clear writes just the UPDATED_TIME entry.
void KeyValueStore::Clear() {
  entries.clear();
  modified = true;
}
