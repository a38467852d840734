#include "updater/RecoverLpc.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "common/Log.h"
#include "loaders/NXPSerialClass.h"
#include "unix/aOS.h"
#include "updater/Failure.h"

namespace {

using Level = UpdaterDisplayInterface::Level;

// LPC17xx flash: all sectors are erased before the image goes in.
constexpr uint32_t kFirstSector = 0;
constexpr uint32_t kLastSector = 29;
// A firmware block with this many bytes after its address ends the image.
constexpr uint32_t kEndMarkerLength = 4;
// Return code of an LPC whose new image enabled code read protection.
constexpr long kCodeReadProtected = 19;
// Reads of one chunk during the read-back before the recovery counts as failed.
constexpr int kReadBackTries = 3;
constexpr uint32_t kReadBackChunk = NXPSerialClass::kChunkSize;

uint32_t sRoundUp4(uint32_t n) {
  return (n + 3u) & ~3u;
}

std::string sHex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

// Why the chip's last command failed: its refusal when it answered one,
// otherwise what happened on the line.
Failure sChipFailure(const NXPSerialClass& chip, const std::string& port, aErr err,
                     const std::string& where = std::string()) {
  Failure why;
  const long code = chip.LastReturnCode();
  std::string text = Failure_AErrText(err);
  if (code > 0) {
    const std::string number = std::to_string(code);
    text = "the chip answered " + number + " (" + NXPSerialClass::GetErrorText(number.c_str()) + ")";
  }
  why.set(err, text);
  if (!where.empty()) why.prefix(where);
  why.prefix("port " + port);
  return why;
}

// A failed step: the trace line (unless the loader wrote it already), then
// the same words for the user, who otherwise only sees the run fail.
bool sStepFailed(UpdaterDisplayInterface& shown, unsigned package, const char* what, const Failure& why) {
  if (package != 0) Log::log(package, "%s\n", what);
  shown.display_progress(false);
  while (*what == '\t' || *what == ' ') ++what;
  shown.failure(why, "Recovery failed: %s", what);
  return false;
}

const char* sStepText(NXPSerialClass::FlashStep step) {
  switch (step) {
    case NXPSerialClass::FlashStep::Prepare:
      return "\t Prepare failed";
    case NXPSerialClass::FlashStep::Copy:
      return "\t Transfer to flash failed";
    case NXPSerialClass::FlashStep::Compare:
      return "\t Compare with the flash failed";
    case NXPSerialClass::FlashStep::WriteRam:
    case NXPSerialClass::FlashStep::None:
      break;
  }
  return "\t Write to RAM failed";
}

enum class Verify { Matches, Protected, Differs, Unreadable };

struct VerifyResult {
  Verify verdict = Verify::Matches;
  uint32_t address = 0;  // first differing byte, or where the read failed
  aErr err = aErrNone;
  uint8_t found = 0;  // at a differing byte: what the chip holds
  uint8_t wanted = 0;
};

// One bar runs across erase, write and verify; its bytes are those written
// plus those verified.
constexpr const char* kEraseLabel = "Erasing";
constexpr const char* kWriteLabel = "Writing";
constexpr const char* kVerifyLabel = "Verifying";

// Bytes the firmware blocks put into flash: up to the end marker.
uint64_t sImageBytes(const std::vector<BirdBlock>& blocks) {
  uint64_t bytes = 0;
  for (const BirdBlock& block : blocks) {
    if (block.length < BirdFile::kAddressSize) continue;
    if (block.length - BirdFile::kAddressSize == kEndMarkerLength) break;
    bytes += block.length - BirdFile::kAddressSize;
  }
  return bytes;
}

// Reads back every written block and compares it with what was sent;
// verified gets the bytes compared so far.
VerifyResult sReadBack(NXPSerialClass& chip, const std::vector<BirdBlock>& written,
                       const std::function<void(uint64_t)>& verified) {
  uint64_t compared = 0;
  std::vector<uint8_t> readBack(kReadBackChunk);
  for (const BirdBlock& block : written) {
    const uint8_t* payload = block.data + BirdFile::kAddressSize;
    const uint32_t length = block.length - BirdFile::kAddressSize;
    for (uint32_t offset = 0; offset < length; offset += kReadBackChunk) {
      const uint32_t chunk = std::min(kReadBackChunk, length - offset);
      const uint32_t target = block.address + offset;
      aErr err = aErrNone;
      for (int attempt = 1; attempt <= kReadBackTries; ++attempt) {
        err = chip.Read(target, sRoundUp4(chunk), readBack.data());
        if (err == aErrNone) break;
        if (chip.LastReturnCode() == kCodeReadProtected) return {Verify::Protected, target, err};
        // A chip that refused the read would refuse it again; an answer that
        // broke off on the line is read once more.
        if (chip.LastReturnCode() > 0 || attempt == kReadBackTries) break;
        Log::log(DEBUG_Updater, "Read back at 0x%08X broke off [%d, %s], reading again\n", target, err,
                 aError_GetErrorText(err));
        if (chip.Settle() != aErrNone) break;
      }
      if (err != aErrNone) return {Verify::Unreadable, target, err};
      for (uint32_t i = 0; i < chunk; ++i) {
        if (readBack[i] != payload[offset + i])
          return {Verify::Differs, target + i, aErrNone, readBack[i], payload[offset + i]};
      }
      compared += chunk;
      verified(compared);
    }
  }
  return {};
}

// The chip's compare names the first differing word; reading that word
// names the byte and what it holds. Beyond the block's data the chunk's
// copy wrote erased bytes.
VerifyResult sLocateDifference(NXPSerialClass& chip, const BirdBlock& block, uint32_t word) {
  const uint8_t* payload = block.data + BirdFile::kAddressSize;
  const uint32_t length = block.length - BirdFile::kAddressSize;
  uint8_t held[4];
  const aErr err = chip.Read(word, sizeof held, held);
  if (err != aErrNone) {
    Log::log(DEBUG_Updater, "Could not read the differing word at 0x%08X [%d]\n", word, err);
    return {Verify::Differs, word, err};
  }
  for (uint32_t i = 0; i < sizeof held; ++i) {
    const uint32_t at = word + i - block.address;
    const uint8_t wanted = at < length ? payload[at] : NXPSerialClass::kErasedByte;
    if (held[i] != wanted) return {Verify::Differs, word + i, aErrNone, held[i], wanted};
  }
  // The word reads right now, yet the chip's compare saw a difference.
  return {Verify::Differs, word, aErrIO};
}

bool sDiffers(UpdaterDisplayInterface& display, const std::string& port, const VerifyResult& check) {
  Failure why;
  char text[96];
  if (check.err == aErrNone) {
    std::snprintf(text, sizeof text, "read 0x%02X where 0x%02X was written", check.found, check.wanted);
  } else {
    std::snprintf(text, sizeof text, "the chip's compare found a difference in the word at 0x%08X",
                  check.address);
  }
  why.set(aErrIO, "port " + port + ": " + text);
  display.display_progress(false);
  display.failure(why, "Recovery failed: the flash at 0x%08X does not hold the firmware written",
                  check.address);
  return false;
}

}  // namespace

bool RecoverLpcFirmware(UpdaterDisplayInterface& display, const BirdFile& file, const std::string& port,
                        unsigned baudRate) {
  NXPSerialClass chip;
  aErr err = chip.Connect(port.c_str(), baudRate);
  if (err != aErrNone) {
    const std::string what = "Could not connect to " + port;
    Failure why;
    why.set(err, "port " + port + ": " + Failure_AErrText(err));
    return sStepFailed(display, DEBUG_Network, what.c_str(), why);
  }
  Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
  err = chip.Unlock();
  if (err != aErrNone)
    return sStepFailed(display, DEBUG_Network, "Could not unlock", sChipFailure(chip, port, err));
  Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
  err = chip.Prepare(kFirstSector, kLastSector);
  if (err != aErrNone)
    return sStepFailed(display, DEBUG_Network, "Could not prepare", sChipFailure(chip, port, err));
  const std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  const uint64_t imageBytes = sImageBytes(blocks);
  const uint64_t barBytes = 2 * imageBytes;
  Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
  display.update_transfer(kEraseLabel, 0, barBytes);
  err = chip.Erase(kFirstSector, kLastSector);
  if (err != aErrNone)
    return sStepFailed(display, DEBUG_Network, "Could not erase", sChipFailure(chip, port, err));
  // Without echo the data lines go out at full speed; a failure here only
  // shows as a failure of the first write.
  const aErr echoOff = chip.SetEcho(false);
  if (echoOff != aErrNone) Log::log(DEBUG_Updater, "Could not switch echo off [%d]\n", echoOff);
  Log::log(DEBUG_Updater, "Updating device firmware: \n");
  Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", file.path.c_str());

  const int announced = static_cast<int>(blocks.size()) - 1;
  std::vector<BirdBlock> written;
  uint32_t total = 0;
  uint64_t programmedBefore = 0;  // by the blocks before this one
  // The chip compares each chunk as it is copied; a chip that will not
  // (code read protection) leaves the proof to a read-back.
  bool allCompared = true;
  int number = 0;
  for (const BirdBlock& block : blocks) {
    ++number;
    if (block.length < BirdFile::kAddressSize) continue;  // no address, nothing to place
    const uint32_t length = block.length - BirdFile::kAddressSize;
    if (length == kEndMarkerLength) break;
    display.message(Level::INFO, "Transferring firmware block %d of %d, %d bytes", number, announced,
                    static_cast<int>(block.length));
    display.update_transfer(kWriteLabel, programmedBefore, barBytes);
    Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n",
             static_cast<int>(length), block.address);
    uint32_t programmed = 0;
    err = chip.ProgramFlash(
        block.address, block.data + BirdFile::kAddressSize, length, [&](uint32_t done, uint32_t) {
          programmed = done;
          // A compared chunk is written and verified.
          const uint64_t shown = programmedBefore + done;
          display.update_transfer(kWriteLabel, chip.AllCompared() ? 2 * shown : shown, barBytes);
        });
    if (err != aErrNone && chip.FailedStep() == NXPSerialClass::FlashStep::Compare &&
        chip.LastReturnCode() == NXPSerialClass::kCompareError) {
      return sDiffers(display, port, sLocateDifference(chip, block, chip.MismatchAddress()));
    }
    if (err != aErrNone) {
      const Failure why = sChipFailure(chip, port, err, "flash at " + sHex32(block.address + programmed));
      return sStepFailed(display, 0, sStepText(chip.FailedStep()), why);
    }
    programmedBefore += length;
    allCompared = allCompared && chip.AllCompared();
    total += block.length;
    written.push_back(block);
  }
  display.message(Level::INFO, "Transferred %d blocks, %d total bytes", announced, static_cast<int>(total));

  VerifyResult check;
  if (!allCompared) {
    const uint32_t verifyStartMs = aTime_GetMSTicks();
    display.update_transfer(kVerifyLabel, imageBytes, barBytes);
    check = sReadBack(chip, written, [&](uint64_t compared) {
      display.update_transfer(kVerifyLabel, imageBytes + compared, barBytes);
    });
    Log::log(DEBUG_Updater, "Flash read back in %u ms\n", aTime_GetMSTicks() - verifyStartMs);
  }
  display.display_progress(false);
  switch (check.verdict) {
    case Verify::Matches:
      if (allCompared) {
        display.message(Level::INFO,
                        "Firmware verified: the chip compared its flash with every chunk written");
      } else {
        display.message(Level::INFO, "Firmware verified: the flash reads back as written");
      }
      break;
    case Verify::Protected:
      // The new image locks its flash against reading; it is in place but
      // nobody can tell whether correctly.
      display.message(Level::INFO,
                      "Firmware written but not verified: the chip refuses to read its flash at 0x%08X "
                      "(code read protection)",
                      check.address);
      break;
    case Verify::Differs:
      return sDiffers(display, port, check);
    case Verify::Unreadable:
      display.failure(sChipFailure(chip, port, check.err),
                      "Recovery failed: could not read back the flash at 0x%08X [%d, %s]", check.address,
                      check.err, aError_GetErrorText(check.err));
      return false;
  }

  err = chip.SetEcho(true);
  if (err != aErrNone) {
    // The chip stopped answering after the last block: nothing says the
    // image is complete, so the recovery counts as failed.
    display.failure(sChipFailure(chip, port, err), "Recovery Error transfering data to device ==> [%d, %s]",
                    err, aError_GetErrorText(err));
    return false;
  }
  display.message(Level::INFO, "Rebooting Device");
  const aErr started = chip.ExecuteFrom(0);
  // The chip leaves its boot loader as it answers, so a lost answer is normal.
  if (started != aErrNone) Log::log(DEBUG_Updater, "No answer to the start of the firmware [%d]\n", started);
  return true;
}
