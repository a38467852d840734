/*
 * Runs the chip boot ROM's serial command protocol over an aStream. Each command is one text line:
 * SendCommand writes it and drops its echo, GetLine reads the reply, and Command turns that reply
 * into lastReturnCode and an aErr. Sync must run first to agree on the line. After that, Write and
 * Read move uuencoded data in blocks that the checksum confirms. ProgramFlash chains Write to RAM,
 * Prepare, CopyToFlash and Compare for each chunk. The echo, baudRate, portName and lastReturnCode
 * state is shared by all of them and changes how later replies are read.
 */
#include "loaders/NXPSerialClass.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/Log.h"
#include "unix/aOS.h"
#include "unix/aStreamOS.h"

namespace {

// Number used for the table's end marker and for any address outside the table; it also caps the
// sector count in Erase.
constexpr uint32_t kEndSector = 30;
constexpr uint32_t kStopBits = 1;
constexpr char kUnknownError[] = "Unknown error";

// "hex bytes" and the printable form of a trace.
std::string sHex(const uint8_t* bytes, size_t count) {
  std::string out;
  char cell[4];
  for (size_t i = 0; i < count; ++i) {
    // The first byte has no leading space; cell has room for " XX" and its NUL.
    std::snprintf(cell, sizeof cell, i ? " %02X" : "%02X", bytes[i]);
    out += cell;
  }
  return out;
}

std::string sPrintable(const uint8_t* bytes, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (bytes[i] == '\r') {
      out += "\\r";
    } else if (bytes[i] == '\n') {
      out += "\\n";
    } else {
      // Other control bytes print as spaces so that a trace stays on one log line.
      out += std::isprint(bytes[i]) ? static_cast<char>(bytes[i]) : ' ';
    }
  }
  return out;
}

const uint8_t* sBytes(const char* text) {
  return reinterpret_cast<const uint8_t*>(text);
}

// A zero sextet is written as a backquote, not a space. It still decodes to 0, because (0x60 - 32)
// & 0x3F is 0.
char sUU(uint32_t v) {
  return v == 0 ? '`' : static_cast<char>(v + 32);
}

}  // namespace

// A rate of 0 gives 1 ms instead of dividing by zero. The 64-bit product keeps large n from
// wrapping. For example, 14 bytes at 115200 give (126000 + 18000) / 115200 + 1 = 2 ms.
uint32_t WAIT_TIME_MS(uint32_t n, uint32_t rate) {
  if (rate == 0) return 1;
  return static_cast<uint32_t>((static_cast<uint64_t>(n) * 9000 + 18000) / rate + 1);
}

// Sectors 0-15 are 4 KiB and 16-29 are 32 KiB, ending at 0x80000. The marker's size of 0 stops
// SectorFromAddress.
const NXPSerialClass::Sector NXPSerialClass::NXP_LPC17XX_sectors[] = {
    {0x00000, 0x1000, 0},  {0x01000, 0x1000, 1},  {0x02000, 0x1000, 2},        {0x03000, 0x1000, 3},
    {0x04000, 0x1000, 4},  {0x05000, 0x1000, 5},  {0x06000, 0x1000, 6},        {0x07000, 0x1000, 7},
    {0x08000, 0x1000, 8},  {0x09000, 0x1000, 9},  {0x0A000, 0x1000, 10},       {0x0B000, 0x1000, 11},
    {0x0C000, 0x1000, 12}, {0x0D000, 0x1000, 13}, {0x0E000, 0x1000, 14},       {0x0F000, 0x1000, 15},
    {0x10000, 0x8000, 16}, {0x18000, 0x8000, 17}, {0x20000, 0x8000, 18},       {0x28000, 0x8000, 19},
    {0x30000, 0x8000, 20}, {0x38000, 0x8000, 21}, {0x40000, 0x8000, 22},       {0x48000, 0x8000, 23},
    {0x50000, 0x8000, 24}, {0x58000, 0x8000, 25}, {0x60000, 0x8000, 26},       {0x68000, 0x8000, 27},
    {0x70000, 0x8000, 28}, {0x78000, 0x8000, 29}, {0xFFFFFFFF, 0, kEndSector},
};

// Indexed by the chip's return code through GetErrorText, which sends any code outside
// 0..MAX_ERROR to kUnknownError.
const char* const NXPSerialClass::ERROR_TEXT[MAX_ERROR + 1] = {
    "CMD_SUCCESS",         "INVALID_COMMAND",
    "SRC_ADDR_ERROR",      "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED", "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",         "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",       "BUSY",
    "PARAM_ERROR",         "ADDR_ERROR",
    "ADDR_NOT_MAPPED",     "CMD_LOCKED",
    "INVALID_CODE",        "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",    "CODE_READ_PROTECTION_ENABLED",
    kUnknownError,
};

// Echo starts on, so replies are parsed as if the chip repeats each command.
NXPSerialClass::NXPSerialClass() : stream(nullptr), echo(true), baudRate(0), portName{}, deviceId{} {}

NXPSerialClass::~NXPSerialClass() {
  (void)Disconnect();
}

// Returns an index into kRates, not a rate: the first entry at least as fast as requested. A
// request faster than every entry gets kFallbackRateIndex.
uint32_t NXPSerialClass::RateIndex(uint32_t requestedRate) {
  for (uint32_t i = 0; i < sizeof kRates / sizeof kRates[0]; ++i) {
    if (kRates[i] >= requestedRate) return i;
  }
  return kFallbackRateIndex;
}

// The old stream is closed first. baudRate is set before the open is tried, so it changes even
// when the open fails. portName is kept so that SetBaudRate can reopen the port, and snprintf
// truncates a name that is too long.
aErr NXPSerialClass::Connect(const char* port, uint32_t requestedRate) {
  if (!port) return aErrParam;
  (void)Disconnect();
  uint32_t index = RateIndex(requestedRate);
  baudRate = kRates[index];
  Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n", port, index, baudRate);
  aStreamRef opened = nullptr;
  aErr err = aStream_CreateSerial(port, index, false, 0, 0, &opened);
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s", port, aError_GetErrorText(err));
    return err;
  }
  stream = opened;
  std::snprintf(portName, sizeof portName, "%s", port);
  return aErrNone;
}

// From here on the attached stream belongs to this object: Disconnect and the destructor destroy
// it. An empty portName makes SetBaudRate only record the new rate.
aErr NXPSerialClass::Attach(aStreamRef attached, uint32_t rate) {
  if (!attached) return aErrParam;
  (void)Disconnect();
  stream = attached;
  baudRate = rate;
  portName[0] = '\0';
  return aErrNone;
}

aErr NXPSerialClass::Disconnect() {
  if (stream) (void)aStream_Destroy(&stream);
  stream = nullptr;
  return aErrNone;
}

// Callers treat aErrNotReady as "no byte yet" and other errors as failures.
aErr NXPSerialClass::ReadByte(uint8_t* byte) {
  if (!stream) return aErrIO;
  return aStream_Read(stream, byte, 1);
}

// The echo check covers all but the last character: "\r\n" waits only for the '\r', and
// one-character strings such as "?" skip it entirely.
aErr NXPSerialClass::Send(const char* text, bool readEcho) {
  if (!stream) return aErrIO;
  size_t length = std::strlen(text);
  Log::log(DEBUG_NXPSerial_SR, "Sending:[%s] [%s]\n", sHex(sBytes(text), length).c_str(),
           sPrintable(sBytes(text), length).c_str());
  aErr err = aStream_Write(stream, sBytes(text), length);
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
    return err;
  }
  if (readEcho && length > 1) return GetEcho(text, length - 1);
  return aErrNone;
}

aErr NXPSerialClass::SendCommand(const char* text, int waitMs) {
  if (!stream) return aErrIO;
  size_t length = std::strlen(text);
  Log::log(DEBUG_NXPSerial_SR, "Sending:[%s] [%s]\n", sHex(sBytes(text), length).c_str(),
           sPrintable(sBytes(text), length).c_str());
  aErr err = aStream_Write(stream, sBytes(text), length);
  // The wait comes before the write error is checked, so a failed write still sleeps.
  if (waitMs > 0) {
    Log::log(DEBUG_NXPSerial_E, "SendCommand() wait for command completion [%d ms]\n", waitMs);
    aTime_MSSleep(waitMs);
  }
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
    Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", aError_GetErrorText(err));
    return err;
  }
  // The echo is read only to take it off the line. A short echo is logged, and the write's result
  // is returned either way.
  if (echo && length > 1) {
    size_t wanted = length - 1;
    size_t got = 0;
    int failures = 0;
    // Bytes that do not match are dropped; the same character is expected again.
    while (got < wanted && failures < kEchoTries) {
      uint8_t byte;
      if (ReadByte(&byte) != aErrNone) {
        ++failures;
        aTime_MSSleep(1);
        continue;
      }
      if (byte == static_cast<uint8_t>(text[got])) ++got;
    }
    Log::log(DEBUG_NXPSerial_E, "recv Echo:[%s]\n", sPrintable(sBytes(text), got).c_str());
    if (got < wanted)
      Log::log(DEBUG_NXPSerial, "Error SendCommand() bad echo [%d!=%d]\n", (int)got, (int)length);
  }
  return err;
}

// Returns the status of the last read. A match that finishes after earlier failed reads gives
// aErrNone, while kEchoTries failed reads give that read's error. Mismatched bytes are skipped
// without counting as failures.
aErr NXPSerialClass::GetEcho(const char* text, size_t count) {
  Log::log(DEBUG_NXPSerial_E, "GetEcho([%s] %d, ...)\n", sHex(sBytes(text), count).c_str(), (int)count);
  std::string matched;
  size_t got = 0;
  int failures = 0;
  aErr err = aErrNone;
  while (got < count && failures < kEchoTries) {
    uint8_t byte;
    err = ReadByte(&byte);
    if (err != aErrNone) {
      ++failures;
      Log::log(DEBUG_NXPSerial_E, ".");
      aTime_MSSleep(1);
      continue;
    }
    if (byte != static_cast<uint8_t>(text[got])) {
      Log::log(DEBUG_NXPSerial_E, " %.2X!=%.2X", byte, static_cast<uint8_t>(text[got]));
      continue;
    }
    char cell[4];
    std::snprintf(cell, sizeof cell, " %02X", byte);
    matched += cell;
    ++got;
  }
  Log::log(DEBUG_NXPSerial_E, "recv Echo:[%s]\n", matched.c_str());
  return err;
}

// A line ends only at "\r\n" or when the buffer has one byte left for the NUL. tries is spent by
// failed reads and skipped newlines. An unterminated line after a good last read gives
// aErrTimeout; otherwise the last read's error is returned.
aErr NXPSerialClass::GetLine(char* buffer, size_t size, size_t* count, int tries) {
  size_t stored = 0;
  bool sawCR = false;
  bool terminated = false;
  aErr err = aErrNone;
  while (!terminated && stored + 1 < size && tries > 0) {
    uint8_t byte;
    err = ReadByte(&byte);
    if (err != aErrNone) {
      --tries;
      Log::log(DEBUG_NXPSerial_SR, ".");
      aTime_MSSleep(1);
      continue;
    }
    if (stored == 0 && byte == '\n') {
      // The tail of the echo of the previous line.
      --tries;
      Log::log(DEBUG_NXPSerial_SR, ",");
      continue;
    }
    buffer[stored++] = static_cast<char>(byte);
    if (byte == '\n' && sawCR) terminated = true;
    sawCR = byte == '\r';
  }
  buffer[stored] = '\0';
  *count = stored;
  Log::log(DEBUG_NXPSerial_SR, "GetLine() Received: [%s] [%s] %d %s [%s]\n",
           sHex(sBytes(buffer), stored).c_str(), sPrintable(sBytes(buffer), stored).c_str(), (int)stored,
           terminated ? "term" : "non-term", aError_GetErrorText(err));
  if (err == aErrNone && !terminated) err = aErrTimeout;
  return err;
}

aErr NXPSerialClass::Response(char* buffer, size_t size, size_t* count, const char* expected,
                              size_t expectedSize) {
  // Sleeps for the expected bytes' transfer time plus a margin before reading, so the bytes are
  // already waiting.
  uint32_t waitMs = WAIT_TIME_MS(static_cast<uint32_t>(expectedSize), baudRate) + kResponseMarginMs;
  Log::log(DEBUG_NXPSerial_E, "Response() wait for serial [%d bytes, %d, %d ms]\n", (int)expectedSize,
           (int)baudRate, (int)waitMs);
  aTime_MSSleep(static_cast<int32_t>(waitMs));
  // With an expected text, reading stops after expectedSize bytes, which leaves any following
  // reply in the stream for the next call.
  size_t limit = expected ? std::min(expectedSize, size - 1) : size - 1;
  size_t stored = 0;
  bool sawCR = false;
  bool terminated = false;
  int failures = 0;
  aErr err = aErrNone;
  while (!terminated && stored < limit) {
    uint8_t byte;
    err = ReadByte(&byte);
    if (err != aErrNone) {
      // A chip slower than the computed time still gets a bounded grace.
      Log::log(DEBUG_NXPSerial_E, ".");
      aTime_MSSleep(1);
      // Only "not ready" is retried, up to kResponseTries failures; any other error ends the read
      // and is returned. A reply cut short by the limit still returns aErrNone.
      if (err == aErrNotReady && ++failures < kResponseTries) continue;
      break;
    }
    err = aErrNone;
    if (stored == 0 && (byte == '\r' || byte == '\n')) {
      Log::log(DEBUG_NXPSerial_E,
               byte == '\r' ? "Response ignoring leading \\r\n" : "Response ignoring leading \\n\n");
      continue;
    }
    // Zero bytes are dropped while fewer than three bytes are stored, not only at the start.
    if (stored < 3 && byte == 0) {
      Log::log(DEBUG_NXPSerial_E, "Response ignoring leading 0 byte\n");
      continue;
    }
    // A mismatch is only logged: the byte is still stored and the call can still succeed, so
    // callers compare the buffer themselves.
    if (expected && stored < expectedSize && static_cast<uint8_t>(expected[stored]) != byte) {
      Log::log(DEBUG_NXPSerial_E,
               "Error Test_Serial_Response() Expected byte %d does not match [[%02X] %c != %c [%02X]]\n",
               (int)stored, byte, std::isprint(byte) ? byte : ' ',
               std::isprint(expected[stored]) ? expected[stored] : ' ',
               static_cast<uint8_t>(expected[stored]));
    }
    buffer[stored++] = static_cast<char>(byte);
    if (byte == '\n' && sawCR) terminated = true;
    sawCR = byte == '\r';
  }
  buffer[stored] = '\0';
  *count = stored;
  Log::log(DEBUG_NXPSerial_SR, "Response: [%s] [%s]\n", sHex(sBytes(buffer), stored).c_str(),
           sPrintable(sBytes(buffer), stored).c_str());
  return err;
}

long NXPSerialClass::ReturnCode(const char* line, size_t count, bool echoOn) {
  // An echoing chip may leave echo remnants before the code, so the code is
  // the run of digits just before "\r\n"; read as a whole so that "10" is
  // not taken for success.
  size_t end = count;
  while (end > 0 && (line[end - 1] == '\r' || line[end - 1] == '\n')) --end;
  // With echo, "P 0 1\r\n0\r\n" would parse as 0 and "10\r\n" as 10. Without echo, the digits run
  // from the line's start, so "19x" gives 19. No digits, or more than nine, give -1.
  size_t begin = 0;
  if (echoOn && count > 2) {
    begin = end;
    while (begin > 0 && std::isdigit(static_cast<unsigned char>(line[begin - 1]))) --begin;
  } else if (end == 0 || !std::isdigit(static_cast<unsigned char>(line[0]))) {
    return -1;
  } else {
    end = 1;
    while (end < count && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
  }
  if (begin == end || end - begin > 9) return -1;
  return std::strtol(std::string(line + begin, end - begin).c_str(), nullptr, 10);
}

aErr NXPSerialClass::Command(const char* text, const char* prefix, char* line, size_t lineSize, int tries) {
  // Reset first, so a failure before any reply leaves -1 rather than the previous command's code.
  lastReturnCode = -1;
  aErr err = SendCommand(text, 0);
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "%sError Sending command [%s] [%s]\n", prefix,
             sPrintable(sBytes(text), strlen(text)).c_str(), aError_GetErrorText(err));
    return err;
  }
  size_t count = 0;
  err = GetLine(line, lineSize, &count, tries);
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "%sError response ==>[%s]\n", prefix, aError_GetErrorText(err));
    return err;
  }
  lastReturnCode = ReturnCode(line, count, echo);
  // Any nonzero code becomes aErrParam, including -1 for a reply with no readable code. Callers
  // then look at lastReturnCode to tell the cases apart.
  if (lastReturnCode != 0) {
    Log::log(DEBUG_NXPSerial, "%sError response ==>[%s]\n", prefix, GetErrorText(line));
    return aErrParam;
  }
  return aErrNone;
}

aErr NXPSerialClass::ReadNumberLine(unsigned long long* value) {
  char line[kLineSize];
  size_t count = 0;
  aErr err = GetLine(line, sizeof line, &count, kCommandTries);
  if (err != aErrNone) return err;
  char* end = nullptr;
  *value = std::strtoull(line, &end, 0);
  return end == line ? aErrParse : aErrNone;
}

// Handshake: "?" gets "Synchronized", which is sent back, then "OK"; the crystal value is sent and
// echoed, then "OK" again. A wrong first answer is only logged.
aErr NXPSerialClass::Sync() {
  char buffer[kLineSize];
  size_t count = 0;
  aErr err = Send("?", false);
  if (err != aErrNone) return err;
  static const char kSynchronized[] = "Synchronized\r\n";
  err = Response(buffer, sizeof buffer, &count, kSynchronized, sizeof kSynchronized - 1);
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial,
             "Did not receive correct response to opening sync command: [%s]. Response: [%s]\n",
             aError_GetErrorText(err), buffer);
    return err;
  }
  if (std::strcmp(buffer, kSynchronized) != 0)
    Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n", buffer);

  err = Send(kSynchronized, false);
  if (err != aErrNone) return err;
  // Only 13 bytes, "Synchronized\r", are read, so the echo's '\n' is left over. The next Response
  // drops it as a leading newline.
  err = Response(buffer, sizeof buffer, &count, kSynchronized, sizeof kSynchronized - 2);
  if (err != aErrNone) return err;
  static const char kOK[] = "OK\r\n";
  err = Response(buffer, sizeof buffer, &count, kOK, sizeof kOK - 1);
  bool okSeen = std::strncmp(buffer, "OK", 2) == 0;
  if (!okSeen) Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", buffer, kOK);

  char crystal[16];
  // The crystal value is scaled by 1000 and rounded, so 12.0 would be sent as "12000\r\n".
  std::snprintf(crystal, sizeof crystal, "%d\r\n", static_cast<int>(std::lround(CRYSTAL_DEFAULT * 1000.0f)));
  err = Send(crystal, false);
  if (err != aErrNone) return err;
  // As above, the echo is read up to its '\r' and the following OK read drops the '\n'.
  err = Response(buffer, sizeof buffer, &count, crystal, std::strlen(crystal) - 1);
  if (err != aErrNone) return err;
  err = Response(buffer, sizeof buffer, &count, kOK, sizeof kOK - 1);
  // A missing first OK fails only after the crystal exchange, so the chip still sees the whole
  // handshake.
  if (!okSeen) return aErrIO;
  if (err == aErrNone && std::strncmp(buffer, "OK", 2) != 0) {
    Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", buffer, kOK);
    return aErrIO;
  }
  return err;
}

aErr NXPSerialClass::GetDeviceID() {
  char line[kLineSize];
  // A chip that refuses N (read protection) or stops mid-answer must not
  // hand back a fingerprint made of whatever was in deviceId.
  aErr err = Command("N\r\n", "", line, sizeof line);
  if (err != aErrNone) return err;
  uint32_t words[4];
  for (uint32_t& word : words) {
    unsigned long long value = 0;
    err = ReadNumberLine(&value);
    if (err != aErrNone) {
      Log::log(DEBUG_NXPSerial, "Error reading device id [%s]\n", aError_GetErrorText(err));
      return err;
    }
    // The chip's numbers are cut to 32 bits, and deviceId is written only after all four lines
    // have been read.
    word = static_cast<uint32_t>(value);
  }
  std::memcpy(deviceId, words, sizeof deviceId);
  Log::log(DEBUG_NXPSerial, "Device ID: %08X %08X %08X %08X\n", deviceId[0], deviceId[1], deviceId[2],
           deviceId[3]);
  return aErrNone;
}

aErr NXPSerialClass::Unlock() {
  char text[32];
  char line[kLineSize];
  std::snprintf(text, sizeof text, "U %u\r\n", kUnlockCode);
  return Command(text, "", line, sizeof line);
}

aErr NXPSerialClass::SetEcho(bool on) {
  char text[16];
  char line[kLineSize];
  Log::log(DEBUG_NXPSerial, "Setting device echo %d\n", on ? 1 : 0);
  std::snprintf(text, sizeof text, "A %d\r\n", on ? 1 : 0);
  aErr err = Command(text, "", line, sizeof line);
  // Echo changes only after the chip accepts the command. That command's own reply is still parsed
  // in the old echo mode.
  if (err == aErrNone) echo = on;
  return err;
}

aErr NXPSerialClass::Prepare(uint32_t firstSector, uint32_t lastSector) {
  // A reversed range fails here without being sent.
  if (lastSector < firstSector) return aErrParam;
  char text[32];
  char line[kLineSize];
  std::snprintf(text, sizeof text, "P %u %u\r\n", firstSector, lastSector);
  return Command(text, "", line, sizeof line);
}

aErr NXPSerialClass::Erase(uint32_t firstSector, uint32_t lastSector) {
  if (lastSector < firstSector) return aErrParam;
  char text[32];
  char line[kLineSize];
  std::snprintf(text, sizeof text, "E %u %u\r\n", firstSector, lastSector);
  // The reply wait grows with the range: sectors 16 to 29 get 14 × kEraseTriesPerSector tries, and
  // no range gets more than kEndSector times that.
  const uint32_t sectors = std::min(lastSector - firstSector + 1, kEndSector);
  return Command(text, "", line, sizeof line, static_cast<int>(sectors) * kEraseTriesPerSector);
}

aErr NXPSerialClass::CopyToFlash(uint32_t flashAddress, uint32_t ramAddress, uint32_t count) {
  // The alignment and the allowed sizes are checked here, so a bad copy is never sent.
  if (flashAddress % kFlashPageSize != 0 ||
      std::find(std::begin(kFlashCopySizes), std::end(kFlashCopySizes), count) == std::end(kFlashCopySizes)) {
    return aErrParam;
  }
  char text[64];
  char line[kLineSize];
  std::snprintf(text, sizeof text, "C %u %u %u\r\n", flashAddress, ramAddress, count);
  return Command(text, "", line, sizeof line);
}

aErr NXPSerialClass::Compare(uint32_t dst, uint32_t src, uint32_t count, uint32_t* offset) {
  if (count == 0 || count % 4 != 0 || !offset) return aErrParam;
  char text[64];
  char line[kLineSize];
  std::snprintf(text, sizeof text, "M %u %u %u\r\n", dst, src, count);
  const aErr err = Command(text, "", line, sizeof line);
  // Failures other than a compare error return without reading anything more. A compare error
  // still returns Command's aErrParam once the offset is read.
  if (err == aErrNone || lastReturnCode != kCompareError) return err;
  // A difference is followed by the offset of the first differing word.
  unsigned long long value = 0;
  const aErr read = ReadNumberLine(&value);
  if (read != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Error reading compare offset [%s]\n", aError_GetErrorText(read));
    return read;
  }
  *offset = static_cast<uint32_t>(std::min<unsigned long long>(value, count - 4));
  Log::log(DEBUG_NXPSerial, "Compare found a difference at offset %u\n", *offset);
  return err;
}

aErr NXPSerialClass::ExecuteFrom(uint32_t address) {
  char text[32];
  char line[kLineSize];
  std::snprintf(text, sizeof text, "G %u T\r\n", address);
  return Command(text, "", line, sizeof line);
}

aErr NXPSerialClass::SetBaudRate(uint32_t rate) {
  char text[32];
  char line[kLineSize];
  std::snprintf(text, sizeof text, "B %u %u\r\n", rate, kStopBits);
  aErr err = Command(text, "", line, sizeof line);
  if (err != aErrNone) return err;
  // The chip answers at the old rate and then switches; follow it.
  if (portName[0] != '\0') {
    std::string port = portName;
    return Connect(port.c_str(), rate);
  }
  baudRate = rate;
  return aErrNone;
}

aErr NXPSerialClass::GetPartNumber(uint64_t* partNumber) {
  if (!partNumber) return aErrParam;
  char line[kLineSize];
  aErr err = Command("J\r\n", "", line, sizeof line);
  if (err != aErrNone) return err;
  unsigned long long value = 0;
  err = ReadNumberLine(&value);
  // The output is left untouched unless the number reads cleanly.
  if (err == aErrNone) *partNumber = value;
  return err;
}

aErr NXPSerialClass::GetBootLoaderVersion(uint8_t* major, uint8_t* minor) {
  if (!major || !minor) return aErrParam;
  char line[kLineSize];
  aErr err = Command("K\r\n", "", line, sizeof line);
  if (err != aErrNone) return err;
  // The chip sends the minor byte (byte 0) first, then the major.
  unsigned long long first = 0;
  unsigned long long second = 0;
  err = ReadNumberLine(&first);
  if (err == aErrNone) err = ReadNumberLine(&second);
  if (err != aErrNone) return err;
  *minor = static_cast<uint8_t>(first);
  *major = static_cast<uint8_t>(second);
  // Both bytes are truncated from the numbers the chip sent.
  return aErrNone;
}

aErr NXPSerialClass::Write(uint32_t address, uint32_t count, const uint8_t* bytes) {
  if (count == 0 || count % 4 != 0 || !bytes) return aErrParam;
  char text[64];
  char line[kLineSize];
  std::snprintf(text, sizeof text, "W %u %u\r\n", address, count);
  aErr err = Command(text, "Write() ", line, sizeof line);
  if (err != aErrNone) return err;

  // retries counts RESENDs over the whole transfer, not per block.
  uint32_t confirmed = 0;
  int retries = 0;
  // Without echo a block's lines and its checksum go out in one write, so
  // the line does not idle between them.
  std::string block;
  while (confirmed < count) {
    uint32_t position = confirmed;
    block.clear();
    // One block is at most LINES_PER_CHECKSUM lines of at most MAX_BYTES_PER_LINE bytes each; a
    // RESEND rebuilds it from confirmed.
    for (int lines = 0; lines < LINES_PER_CHECKSUM && position < count; ++lines) {
      size_t n = std::min<size_t>(MAX_BYTES_PER_LINE, count - position);
      char encoded[kMaxEncodedLine + 1];
      uuencode(bytes + position, n, encoded);
      position += static_cast<uint32_t>(n);
      if (!echo) {
        block.append(encoded).append("\r\n");
        continue;
      }
      // With echo, each line goes out on its own and its echo is checked, so block stays empty and
      // only the checksum follows.
      err = Send(encoded, echo);
      if (err == aErrNone) err = Send("\r\n", echo);
      if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Write() Error Sending command [%s] [%s]\n", encoded,
                 aError_GetErrorText(err));
        return err;
      }
    }
    // The checksum is the byte sum of this block only, from confirmed to position.
    uint32_t checksum = sum(bytes + confirmed, position - confirmed);
    char checksumText[16];
    std::snprintf(checksumText, sizeof checksumText, "%u\r\n", checksum);
    Log::log(DEBUG_NXPSerial_E, "Write() Checksum: %08X (%d)\n", checksum, (int)checksum);
    err = Send(block.append(checksumText).c_str(), echo);
    if (err != aErrNone) {
      Log::log(DEBUG_NXPSerial, "Write() Error Sending command [%s] [%s]\n", "checksum",
               aError_GetErrorText(err));
      return err;
    }
    uint32_t started = aTime_GetMSTicks();
    size_t got = 0;
    err = GetLine(line, sizeof line, &got, kChecksumTries);
    Log::log(DEBUG_NXPSerial_E, "Write() waited for checksum %d ms\n",
             (int)(aTime_GetMSTicks() - started + 1));
    // A timeout is not returned directly: the partial line falls to the unexpected-reply branch
    // below and ends as aErrIO.
    if (err != aErrNone && err != aErrTimeout) return err;
    if (std::strcmp(line, "OK\r\n") == 0) {
      confirmed = position;
      Log::log(DEBUG_NXPSerial_E, "Write() valid transfer of %d of %d (%.0f%%) bytes\n", (int)confirmed,
               (int)count, 100.0 * confirmed / count);
    } else if (std::strcmp(line, "RESEND\r\n") == 0) {
      if (++retries >= MAX_READ_RETRY) {
        Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
        return aErrTimeout;
      }
    } else {
      Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n", line);
      return aErrIO;
    }
  }
  return aErrNone;
}

aErr NXPSerialClass::Read(uint32_t address, uint32_t count, uint8_t* buffer) {
  if (count == 0 || count % 4 != 0 || !buffer) return aErrParam;
  char text[64];
  char line[kLineSize];
  std::snprintf(text, sizeof text, "R %u %u\r\n", address, count);
  aErr err = Command(text, "", line, sizeof line);
  if (err != aErrNone) return err;

  uint32_t confirmed = 0;
  int retries = 0;
  // The reverse of Write: the chip sends the lines and a checksum, and this side answers OK or
  // RESEND.
  while (confirmed < count) {
    uint32_t position = confirmed;
    size_t got = 0;
    for (int lines = 0; lines < LINES_PER_CHECKSUM && position < count; ++lines) {
      err = GetLine(line, sizeof line, &got, kCommandTries);
      if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error response ==>[%s]\n", aError_GetErrorText(err));
        return err;
      }
      // The "\r\n" is removed before decoding; a line shorter than two bytes is decoded as it is.
      size_t length = got >= 2 ? got - 2 : got;
      // After a RESEND, position is back at confirmed, so the resent lines overwrite the rejected
      // bytes.
      size_t decoded = uudecode(line, length, buffer + position, count - position);
      // Zero means a bad length byte, a line too short for it, or more bytes than the buffer has
      // left.
      if (decoded == 0) {
        Log::log(DEBUG_NXPSerial, "Error response ==>[%s]\n", line);
        return aErrIO;
      }
      position += static_cast<uint32_t>(decoded);
    }
    err = GetLine(line, sizeof line, &got, kCommandTries);
    if (err != aErrNone) return err;
    char* end = nullptr;
    unsigned long long announced = std::strtoull(line, &end, 10);
    if (end != line && announced == sum(buffer + confirmed, position - confirmed)) {
      bool more = position < count;
      err = Send("OK\r\n", false);
      // The echo of the final OK is awaited in full; for the other blocks it is awaited only up to
      // the '\r'.
      if (err == aErrNone && echo) err = GetEcho(more ? "OK\r" : "OK\r\n", more ? 3 : 4);
      if (err != aErrNone) return err;
      confirmed = position;
      Log::log(DEBUG_NXPSerial_E, "valid receipt of %d of %d (%.0f%%) bytes\n", (int)confirmed, (int)count,
               100.0 * confirmed / count);
    } else {
      if (++retries >= MAX_READ_RETRY) {
        Log::log(DEBUG_NXPSerial, "Read() exceeded retries\n");
        return aErrTimeout;
      }
      err = Send("RESEND\r\n", echo);
      if (err != aErrNone) return err;
    }
  }
  return aErrNone;
}

aErr NXPSerialClass::AwaitQuiet() {
  // The line must go quiet for kQuietMs. The whole wait is capped at twice the time of
  // kReadBlockChars plus a margin, so a chip that keeps sending cannot hold it forever.
  const uint32_t limitMs = 2 * WAIT_TIME_MS(kReadBlockChars, baudRate) + kSettleMarginMs;
  const uint32_t started = aTime_GetMSTicks();
  uint32_t lastByte = started;
  size_t dropped = 0;
  for (;;) {
    uint8_t byte;
    const aErr err = ReadByte(&byte);
    // Tick differences are unsigned, so a counter wrap still gives the right elapsed time.
    const uint32_t now = aTime_GetMSTicks();
    if (err == aErrNone) {
      lastByte = now;
      ++dropped;
    } else if (err != aErrNotReady) {
      return err;
    } else if (now - lastByte >= kQuietMs) {
      Log::log(DEBUG_NXPSerial_E, "Settle() dropped %d bytes\n", static_cast<int>(dropped));
      return aErrNone;
    } else {
      aTime_MSSleep(1);
    }
    if (now - started >= limitMs) {
      Log::log(DEBUG_NXPSerial, "Settle() the line did not go quiet in %u ms\n", limitMs);
      return aErrTimeout;
    }
  }
}

aErr NXPSerialClass::Settle() {
  if (!stream) return aErrIO;
  aErr err = AwaitQuiet();
  // A line other than OK or RESEND ends a read the chip waits to have
  // acknowledged; in command mode an empty line at most draws an error code.
  if (err == aErrNone) err = Send("\r\n", false);
  if (err == aErrNone) err = AwaitQuiet();
  // Cleared so that the error code the empty line may draw is not mistaken for a reply to a
  // command.
  lastReturnCode = -1;
  return err;
}

// Programs flash in chunks of up to kChunkSize. Each chunk is staged in RAM, its sectors are
// prepared, and it is copied and, unless the chip has refused compares, compared. failedStep and
// mismatchAddress say where a failure stopped. progress gets the bytes done so far after each
// chunk.
aErr NXPSerialClass::ProgramFlash(uint32_t flashAddress, const uint8_t* bytes, uint32_t count,
                                  const FlashProgress& progress) {
  failedStep = FlashStep::None;
  mismatchAddress = 0;
  compareRefused = false;
  // The failure fields are cleared first, so a zero-length call reports no failure and sends
  // nothing.
  if (count == 0) return aErrNone;
  if (!bytes) {
    failedStep = FlashStep::WriteRam;
    return aErrParam;
  }
  if (flashAddress % kFlashPageSize != 0) {
    // Only the copy would be refused, so nothing is staged for it.
    Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
    lastReturnCode = -1;
    failedStep = FlashStep::Copy;
    return aErrParam;
  }
  uint8_t staging[kChunkSize];
  for (uint32_t done = 0; done < count;) {
    const uint32_t chunk = std::min(kChunkSize, count - done);
    // The copy is rounded up to an allowed size: if the smallest size of at least 1000 were 1024,
    // a 1000-byte chunk would stage 24 erased bytes after its data.
    const uint32_t copy = CopyLength(chunk);
    const uint32_t target = flashAddress + done;
    Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n", static_cast<int>(chunk),
             target);
    Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", static_cast<int>(chunk), WRITE_ADDRESS);
    // The copy takes copy bytes from RAM, so the bytes after a short chunk are
    // set to erased flash; otherwise the previous chunk's tail (or whatever RAM
    // held) would be burnt in after the data, where nothing could be
    // programmed later. The chunk goes out in whole words and the erased tail
    // in a write of its own: the traffic the boot ROMs were checked with.
    std::fill(staging, staging + kChunkSize, kErasedByte);
    std::memcpy(staging, bytes + done, chunk);
    // Rounded up to whole words: a 1001-byte chunk sends 1004, and the three extra bytes come from
    // the erased fill.
    const uint32_t sent = (chunk + 3u) & ~3u;
    aErr err = Write(WRITE_ADDRESS, sent, staging);
    if (err == aErrNone && sent < copy) err = Write(WRITE_ADDRESS + sent, copy - sent, staging + sent);
    if (err != aErrNone) {
      Log::log(DEBUG_Updater, "\t Write to RAM failed\n");
      failedStep = FlashStep::WriteRam;
      return err;
    }
    // Every sector the copy touches must be prepared, not only the chunk's.
    const uint32_t first = SectorFromAddress(target);
    // Using the copy's last byte: a copy of 4096 bytes at 0x0F800 ends at 0x107FF, so sectors 15
    // and 16 are prepared.
    const uint32_t last = SectorFromAddress(target + copy - 1);
    Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", static_cast<int>(first),
             static_cast<int>(last));
    err = Prepare(first, last);
    if (err != aErrNone) {
      Log::log(DEBUG_Updater, "\t Prepare failed\n");
      failedStep = FlashStep::Prepare;
      return err;
    }
    Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", static_cast<int>(copy), WRITE_ADDRESS,
             target);
    err = CopyToFlash(target, WRITE_ADDRESS, copy);
    if (err != aErrNone) {
      Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
      failedStep = FlashStep::Copy;
      return err;
    }
    if (!compareRefused) {
      // The staged RAM passed the write's checksums, so flash equal to it
      // holds the chunk and its erased tail.
      uint32_t offset = 0;
      err = Compare(target, WRITE_ADDRESS, copy, &offset);
      // The offset counts from the chunk's start, so mismatchAddress is a flash address.
      if (err != aErrNone && lastReturnCode == kCompareError) {
        Log::log(DEBUG_Updater, "\t Compare failed at 0x%08X\n", target + offset);
        mismatchAddress = target + offset;
        failedStep = FlashStep::Compare;
        return err;
      }
      // Any other positive code means the chip rejected the compare command. Programming goes on
      // and later chunks skip the compare, while -1 or an I/O error ends the call.
      if (err != aErrNone && lastReturnCode > 0) {
        Log::log(DEBUG_Updater, "\t The chip refuses to compare [%s]; nothing more is compared\n",
                 GetErrorText(std::to_string(lastReturnCode).c_str()));
        compareRefused = true;
      } else if (err != aErrNone) {
        failedStep = FlashStep::Compare;
        mismatchAddress = target;
        return err;
      }
    }
    done += chunk;
    if (progress) progress(done, count);
  }
  return aErrNone;
}

uint32_t NXPSerialClass::SectorFromAddress(uint32_t address) {
  for (const Sector* s = NXP_LPC17XX_sectors; s->size != 0; ++s) {
    // Written as a subtraction so that start + size cannot overflow. Addresses past the table give
    // kEndSector.
    if (address >= s->start && address - s->start < s->size) return s->number;
  }
  return kEndSector;
}

// Returns the first kFlashCopySizes entry that is not below n. A larger n comes back unchanged,
// and CopyToFlash then refuses it.
uint32_t NXPSerialClass::CopyLength(uint32_t n) {
  for (uint32_t size : kFlashCopySizes) {
    if (n <= size) return size;
  }
  Log::log(DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", (int)n);
  return n;
}

const char* NXPSerialClass::GetErrorText(const char* line) {
  if (!line) return kUnknownError;
  char* end = nullptr;
  long code = std::strtol(line, &end, 0);
  // Base 0 also accepts hex. Negative codes and codes past MAX_ERROR map to the unknown text.
  if (end == line || code < 0 || code > MAX_ERROR) return kUnknownError;
  return ERROR_TEXT[code];
}

uint32_t NXPSerialClass::sum(const uint8_t* bytes, size_t count) {
  uint32_t total = 0;
  // The byte sum wraps modulo 2^32, the same sum that Write sends and Read checks.
  for (size_t i = 0; i < count; ++i) total += bytes[i];
  return total;
}

// The count is clamped to one line. The first character is count + 32, and then each 3-byte group,
// zero-padded, becomes 4 characters: 3 bytes make a 5-character line plus the NUL. out must hold
// kMaxEncodedLine + 1 characters.
size_t NXPSerialClass::uuencode(const uint8_t* bytes, size_t count, char* out) {
  count = std::min(count, MAX_BYTES_PER_LINE);
  size_t o = 0;
  out[o++] = static_cast<char>(count + 32);
  for (size_t i = 0; i < count; i += 3) {
    uint32_t group = 0;
    for (size_t k = 0; k < 3; ++k) group = group << 8 | (i + k < count ? bytes[i + k] : 0);
    out[o++] = sUU(group >> 18 & 0x3F);
    out[o++] = sUU(group >> 12 & 0x3F);
    out[o++] = sUU(group >> 6 & 0x3F);
    out[o++] = sUU(group & 0x3F);
  }
  out[o] = '\0';
  return o;
}

size_t NXPSerialClass::uudecode(const char* line, size_t length, uint8_t* out, size_t room) {
  if (!line || length == 0) return 0;
  // The length comes from the first character, so a backquote gives 0 and '#' gives 3.
  size_t expected = static_cast<size_t>((static_cast<uint8_t>(line[0]) - 32) & 0x3F);
  if (expected > room) return 0;
  size_t produced = 0;
  for (size_t i = 1; produced < expected; i += 4) {
    // A line too short for its stated length stops decoding early and returns the bytes decoded so
    // far.
    if (i + 4 > length) {
      Log::log(DEBUG_NXPSerial, "Error buffer overrun\n");
      break;
    }
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) group = group << 6 | ((static_cast<uint8_t>(line[i + k]) - 32) & 0x3F);
    for (int shift = 16; shift >= 0 && produced < expected; shift -= 8) {
      out[produced++] = static_cast<uint8_t>(group >> shift);
    }
  }
  return produced;
}
