/*
 * Drives a module's firmware upgrade entity from the host. Each public step sends one cmdUPGRADE
 * request through send, which first clears late upgrade replies, then waits for the answer. That
 * wait is await, which matches command, option and an exact reply length, or awaitUnlessDropped
 * for LOAD, whose module may restart. Data goes out in _block_transfer either as DATA packets of
 * up to kDataPayload bytes or as one UEI-bytes set; the choice rests on useUEIData, which init
 * clears and only CheckUEIDataSupport sets. With validate set, the host keeps its own running byte
 * sum of the chunk and compares it with the module's SUM reply, both to settle unclear answers
 * through probe and to check the finished chunk; FirmwareTransfer then writes each chunk with
 * WRITE before sending the next.
 */
#include "updater/UpdaterEntity.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/Log.h"
#include "common/aPacket.h"
#include "common/aUEI.h"
#include "cpp/Link.h"
#include "cpp/Module.h"
#include "cpp/SystemClass.h"
#include "unix/aOS.h"

using Tessaron::Corvalith::Module;
using Tessaron::Corvalith::SystemClass;

namespace {

// The system entity read by CheckPooledPacketsSupport is taken at this index on the same module.
constexpr uint8_t kSystemIndex = 0;
// Protocol-features bit: the module accepts pooled packets.
constexpr uint32_t kPooledPacketsFeature = 0x80000000u;
// Reply lengths in data bytes (command and option included).
constexpr uint8_t kInitMinReply = 6;
// Each shape counts command and option first, then one status or count byte: PREPARE adds a 2-byte
// block size (5), SUM a 4-byte sum (7), and DATA (count) and WRITE (status) stop at 3.
constexpr uint8_t kPrepareReply = 5;
constexpr uint8_t kDataReply = 3;
constexpr uint8_t kSumReply = 7;
constexpr uint8_t kStatusReply = 3;
// The leading bytes of a block that hold its load address; the public transfers reject input
// shorter than this.
constexpr uint8_t kAddressBytes = 4;
// Every reply is matched on command and option.
constexpr uint8_t kMatchLength = 2;
// Any length (INIT, LOAD).
constexpr uint8_t kAnyShape = 0;

// Plain byte sum with 32-bit wraparound, the form in which host and module chunk sums are
// compared; bytes {0xFF, 0x01} give 0x100.
uint32_t sSum(const uint8_t* bytes, uint32_t n) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < n; ++i) sum += bytes[i];
  return sum;
}

// Reads the block's leading address for the logs, giving 0 when fewer than kAddressBytes bytes
// exist instead of reading past them.
uint32_t sAddress(const uint8_t* data, uint32_t length) {
  return length >= kAddressBytes ? aUEI_RetrieveInt(data) : 0;
}

}  // namespace

UpdaterEntity::~UpdaterEntity() = default;

// useUEIData is cleared here, so the UEI path is taken only when CheckUEIDataSupport succeeds
// after init; both flags are stored as 0 or 1.
void UpdaterEntity::init(Module* m, uint8_t index, bool validateTransfers, bool noWait) {
  EntityClass::init(m, cmdUPGRADE, index);
  module = m;
  validate = validateTransfers ? 1 : 0;
  noWaitOnReboot = noWait ? 1 : 0;
  useUEIData = 0;
}

// Matches on the command byte alone, so queued replies to any upgrade option go; without a module
// or link there is nothing to drop and it returns quietly.
void UpdaterEntity::discardStale() {
  Tessaron::Corvalith::Link* link = module != nullptr ? module->getLink() : nullptr;
  if (link == nullptr) return;
  const uint8_t upgrade = cmdUPGRADE;
  size_t dropped = 0;
  // Not connected: the send that follows says so.
  if (link->dropMatchingPackets(&upgrade, 1, &dropped) == aErrNone && dropped > 0)
    Log::log(DEBUG_Network_FIRM, "NETWORK: dropped %d late upgrade replies\n", static_cast<int>(dropped));
}

// The option byte goes first, so the packet carries length + 1 data bytes; a payload over
// kDataPayload is refused before anything is dropped or sent.
aErr UpdaterEntity::send(uint8_t option, const uint8_t* payload, uint8_t length) {
  uint8_t data[kMaxPacketData];
  if (length > kDataPayload) return aErrParam;
  discardStale();
  data[0] = option;
  if (length > 0) std::memcpy(data + 1, payload, length);
  return sendPacket(cmdUPGRADE, static_cast<uint8_t>(length + 1u), data);
}

// Receives at most kStaleRepliesSkipped + 1 times: with 4, five wrong-length replies in a row end
// the wait with aErrTimeout.
aErr UpdaterEntity::await(uint8_t option, uint8_t shape, uint8_t* length, uint8_t* reply) {
  const uint8_t match[kMatchLength] = {cmdUPGRADE, option};
  for (int skipped = 0;; ++skipped) {
    *length = kMatchLength;
    // *length is reset to the match size before each receive because the previous pass left the
    // reply's length in it.
    const aErr err = receivePacket(match, length, reply);
    // Errors and any-shape waits return at once; a reply of exactly the expected length is the
    // answer.
    if (err != aErrNone || shape == kAnyShape || *length == shape) return err;
    // PREPARE, SUM and WRITE share the STATUS option: only the length tells
    // a late answer to one from the answer to another.
    Log::log(DEBUG_Network_FIRM, "NETWORK: dropped a late reply {%02X, %02X} of %d bytes\n", cmdUPGRADE,
             option, *length);
    if (skipped == kStaleRepliesSkipped) return aErrTimeout;
  }
}

aErr UpdaterEntity::awaitUnlessDropped(uint8_t option, uint8_t* length, uint8_t* reply) {
  Tessaron::Corvalith::Link* link = module != nullptr ? module->getLink() : nullptr;
  if (link == nullptr) return aErrTimeout;
  const uint8_t match[kMatchLength] = {cmdUPGRADE, option};
  // Snapshot of the drop count: any change during the wait means the link went down and came back,
  // even if its status looks normal again.
  const uint32_t drops = link->getDropCount();
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    // The deadline is measured from start, not summed from slices, so time spent inside each
    // receive counts against it.
    if (waited >= Tessaron::Corvalith::kLinkReplyTimeoutMs) return aErrTimeout;
    // Each receive lasts at most kDropCheckMs and never past the deadline: 5 ms short of it, the
    // slice is 5 ms.
    const int32_t slice = static_cast<int32_t>(
        std::min<int64_t>(kDropCheckMs, Tessaron::Corvalith::kLinkReplyTimeoutMs - waited));
    *length = kMatchLength;
    // Receives on the link itself with the module's address, so the drop check can run between
    // short slices.
    const aErr err = link->receivePacket(module->getModuleAddress(), match, length, reply, slice);
    if (err == aErrNone) return aErrNone;
    const linkStatus status = link->getStatus();
    // A new drop, or any status other than running or syncing, ends the wait with aErrTimeout, the
    // same result as a reply that never came.
    if (link->getDropCount() != drops || (status != kLinkStatusRunning && status != kLinkStatusSyncing)) {
      Log::log(DEBUG_Network_FIRM, "NETWORK: link dropped %d ms into the wait for {%02X, %02X}\n",
               static_cast<int>(waited), cmdUPGRADE, option);
      return aErrTimeout;
    }
    // A link that resynchronises is not waited on; its reply may still come.
    if (err != aErrTimeout) aTime_MSSleep(slice);
  }
}

// At most kSumTries rounds; the send's error is not checked because it shows as a failed await,
// and only the last await's error is returned.
aErr UpdaterEntity::querySum(uint8_t* status, uint32_t* sum) {
  uint8_t reply[kMaxPacketData];
  uint8_t length = 0;
  aErr err = aErrTimeout;
  for (int attempt = 0; attempt < kSumTries && err != aErrNone; ++attempt) {
    // A lost SUM request shows as the missing reply below.
    (void)send(val_UPGRADE_SUM, nullptr, 0);
    err = await(val_UPGRADE_STATUS, kSumReply, &length, reply);
  }
  // The 7-byte shape guarantees reply[2] is the status and the four bytes after it the module's
  // sum.
  if (err != aErrNone) return err;
  *status = reply[2];
  *sum = aUEI_RetrieveInt(reply + 3);
  return aErrNone;
}

// before is the host's chunk sum up to this packet: with before 0x100 and bytes {1, 2, 3}, a
// module sum of 0x106 means taken, 0x100 not taken, and any other sum, a failed SUM or a non-zero
// status unknown.
UpdaterEntity::Taken UpdaterEntity::probe(uint32_t before, const uint8_t* bytes, uint32_t n) {
  const uint32_t part = sSum(bytes, n);
  uint8_t status = 0;
  uint32_t moduleSum = 0;
  if (querySum(&status, &moduleSum) != aErrNone || status != 0) return Taken::Unknown;
  Log::log(DEBUG_Network_FIRM, "NETWORK: module sum %08X; %08X before the packet, %08X after\n", moduleSum,
           before, before + part);
  // Bytes that add to 0 leave both sums alike.
  if (part == 0) return Taken::Unknown;
  if (moduleSum == before + part) return Taken::Yes;
  if (moduleSum == before) return Taken::No;
  return Taken::Unknown;
}

// The load base in the reply is only logged; nothing in this class keeps it.
aErr UpdaterEntity::LoaderInit() {
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
  aErr err = send(val_UPGRADE_INIT, nullptr, 0);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_INIT (%d)\n", err);
    return err;
  }
  uint8_t reply[kMaxPacketData];
  uint8_t length = 0;
  err = await(val_UPGRADE_INIT, kAnyShape, &length, reply);
  if (err != aErrNone) return err;
  // await takes any length here, so the minimum (command, option and a 4-byte base) is checked
  // afterwards.
  if (length < kInitMinReply) return aErrPacket;
  const uint32_t base = aUEI_RetrieveInt(reply + 2);
  Log::log(DEBUG_Network_FIRM, "NETWORK: load base = %d [%08X]\n", static_cast<int>(base), base);
  return aErrNone;
}

// Only the flags and the first four bytes (the address) go out; *blockSize is read for the log and
// overwritten only on success.
aErr UpdaterEntity::TransferPrepare(const uint8_t* data, uint32_t length, uint8_t flags,
                                    uint16_t* blockSize) {
  if (data == nullptr || length < kAddressBytes || blockSize == nullptr) return aErrParam;
  Log::log(DEBUG_Network_FIRM, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n", static_cast<int>(length),
           flags, *blockSize);
  Log::log(DEBUG_Network_FIRM,
           "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X %02X]} \n",
           flags, data[0], data[1], data[2], data[3]);
  Log::log(DEBUG_Network_FIRM, "NETWORK: Address: %d\n", static_cast<int>(sAddress(data, length)));
  const uint8_t payload[] = {flags, data[0], data[1], data[2], data[3]};
  aErr err = send(val_UPGRADE_PREPARE, payload, sizeof payload);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_PREPARE (%d)\n", err);
    return err;
  }
  uint8_t reply[kMaxPacketData];
  uint8_t replyLength = 0;
  err = await(val_UPGRADE_STATUS, kPrepareReply, &replyLength, reply);
  if (err != aErrNone) return err;
  // reply[2] is the status; the granted block size follows at reply + 3.
  if (reply[2] != 0) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
    return aErrInvalidOption;
  }
  *blockSize = aUEI_RetrieveShort(reply + 3);
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated firmware init [%d block size]\n", *blockSize);
  return aErrNone;
}

// Nothing is added to *checksum when the set fails, so a retried set never counts its bytes twice.
aErr UpdaterEntity::_block_transfer_uei_helper(const uint8_t* data, uint32_t length, uint32_t* count,
                                               uint32_t* checksum) {
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA_UEI, %d} \n",
           static_cast<int>(length));
  const aErr err = setUEIBytes(val_UPGRADE_DATA_UEI, data, length);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA_UEI (%d)\n", err);
    return err;
  }
  for (uint32_t i = 0; i < length; ++i) *checksum += data[i];
  *count = 1;
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d bytes \n", static_cast<int>(length));
  return aErrNone;
}

// *count is only added to on the DATA path, while the UEI path sets it to 1; data may be null only
// when length is 0.
aErr UpdaterEntity::_block_transfer(const uint8_t* data, uint32_t length, uint32_t* count) {
  if ((data == nullptr && length > 0) || count == nullptr) return aErrParam;
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer\n");
  uint32_t checksum = 0;
  uint32_t sent = 0;
  aErr err = aErrNone;
  uint8_t reply[kMaxPacketData];
  uint8_t replyLength = 0;
  // Unclear answers for the current packet; reset after each accepted one, so kDataResendLimit
  // applies per packet, not per chunk.
  int unclear = 0;

  if (useUEIData) {
    // An empty chunk has nothing to carry; its sum (0) is still checked.
    while (length > 0) {
      discardStale();
      err = _block_transfer_uei_helper(data, length, count, &checksum);
      // Ends with the set's own error when not validating or after kDataResendLimit + 1 failed
      // sets; only a failure under validation is probed.
      if (err == aErrNone || !validate || ++unclear > kDataResendLimit) break;
      // The chunk is one set, so the module's sum before it is 0; if the set arrived despite the
      // error, its sum replaces the host's.
      const Taken taken = probe(0, data, length);
      // Unknown leaves err as the failed set's error; No falls through and sends the whole set
      // again.
      if (taken == Taken::Unknown) break;
      if (taken == Taken::Yes) {
        checksum = sSum(data, length);
        *count = 1;
        err = aErrNone;
        break;
      }
    }
    if (err != aErrNone) return err;
    // The whole chunk counts as sent once the set, or its probe, succeeded.
    sent = length;
  } else {
    while (sent < length && err == aErrNone) {
      // Packets hold at most kDataPayload bytes: a 60-byte chunk goes as 26, 26 and 8.
      const uint8_t n = static_cast<uint8_t>(std::min<uint32_t>(kDataPayload, length - sent));
      Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n", n);
      err = send(val_UPGRADE_DATA, data + sent, n);
      if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA (%d)\n", err);
        return err;
      }
      const bool answered = await(val_UPGRADE_DATA, kDataReply, &replyLength, reply) == aErrNone;
      // An answer counts only when its count byte equals the number of bytes sent.
      Taken taken = answered && reply[2] == n ? Taken::Yes : Taken::No;
      if (taken == Taken::No) {
        if (answered) {
          Log::log(DEBUG_Network_FIRM, "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n", reply[2],
                   n);
        } else {
          Log::log(DEBUG_Network_FIRM, "\nNETWORK(DATA): No reply when initializing upgrade.\n");
        }
        // A module that keeps refusing the same bytes would be resent to for ever.
        if (++unclear > kDataResendLimit || (!answered && !validate)) {
          err = aErrPacket;
          break;
        }
        // DATA carries no offset: a lost or garbled answer leaves open
        // whether the module took the bytes, and only its sum can tell.
        if (validate) taken = probe(checksum, data + sent, n);
        if (taken == Taken::Unknown) {
          err = aErrPacket;
          break;
        }
        // Not taken: the same bytes go again with sent unchanged.
        if (taken == Taken::No) continue;
      }
      // Taken, by a clear answer or by probe: the bytes join the host sum and the next packet
      // follows.
      unclear = 0;
      checksum += sSum(data + sent, n);
      sent += n;
      ++*count;
      Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", n,
               static_cast<int>(length - sent), static_cast<int>(length));
    }
  }
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: transferred %d of %d bytes\n", static_cast<int>(sent),
           static_cast<int>(length));
  // A transfer error, or a run without validation, returns here and skips the closing SUM.
  if (err != aErrNone || !validate) return err;

  Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
  uint8_t status = 0;
  uint32_t moduleSum = 0;
  if (querySum(&status, &moduleSum) != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
    return aErrPacket;
  }
  // Needs status 0 and the same wrapped 32-bit sum on both sides; an empty chunk is checked
  // against 0.
  if (status == 0 && moduleSum == checksum) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n", status,
             checksum, moduleSum, static_cast<int>(*count));
    return aErrNone;
  }
  Log::log(0, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", status, checksum, moduleSum);
  return aErrInvalidOption;
}

// The address is stripped and only logged; the rest goes as one chunk and its packet count is
// discarded.
aErr UpdaterEntity::LoaderTransfer(const uint8_t* data, uint32_t length) {
  if (data == nullptr || length < kAddressBytes) return aErrParam;
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n", sAddress(data, length),
           static_cast<int>(length - kAddressBytes));
  uint32_t count = 0;
  return _block_transfer(data + kAddressBytes, length - kAddressBytes, &count);
}

aErr UpdaterEntity::FirmwareTransfer(const uint8_t* data, uint32_t length, uint16_t blockSize,
                                     const TransferProgress& progress) {
  if (data == nullptr || length < kAddressBytes) return aErrParam;
  const uint32_t payloadLength = length - kAddressBytes;
  const uint8_t* payload = data + kAddressBytes;
  Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n", sAddress(data, length),
           static_cast<int>(payloadLength));
  // Progress reports bytes sent so far, after each chunk's transfer and before its WRITE; 1000
  // bytes in blocks of 256 go as 256, 256, 256 and 232, reported as 0, 256, 512, 768 and 1000.
  if (progress) progress(0, payloadLength);
  uint32_t remaining = payloadLength;
  uint32_t chunks = 0;
  aErr err = aErrNone;
  // A grant of 0 bytes would never make progress.
  if (blockSize == 0 && remaining > 0) err = aErrInvalidOption;
  while (remaining > 0 && err == aErrNone) {
    // A chunk never exceeds blockSize, so the uint16_t cast for WRITE keeps its value.
    const uint32_t chunk = std::min<uint32_t>(blockSize, remaining);
    uint32_t count = 0;
    err = _block_transfer(payload + (payloadLength - remaining), chunk, &count);
    if (err != aErrNone) break;
    remaining -= chunk;
    ++chunks;
    if (progress) progress(payloadLength - remaining, payloadLength);
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
             static_cast<int>(chunk), static_cast<int>(remaining), static_cast<int>(payloadLength));
    // A failed WRITE ends the loop through the while condition, after remaining was already
    // reduced by that chunk.
    err = FirmwareWrite(static_cast<uint16_t>(chunk));
  }
  Log::log(DEBUG_Network_FIRM, "NETWORK: transferred %d of %d bytes\n",
           static_cast<int>(payloadLength - remaining), static_cast<int>(payloadLength));
  if (err != aErrNone) Log::log(0, "NETWORK: Failed to transfer firmware\n");
  return err;
}

// n travels as a 2-byte field; a failed wait and a non-zero status both become aErrInvalidOption,
// so the receive's own error is not returned.
aErr UpdaterEntity::FirmwareWrite(uint16_t n) {
  Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n", n);
  uint8_t payload[2];
  aUEI_StoreShort(payload, n);
  const aErr err = send(val_UPGRADE_WRITE, payload, sizeof payload);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n", err,
             aError_GetErrorText(err));
    return err;
  }
  uint8_t reply[kMaxPacketData];
  uint8_t length = 0;
  if (await(val_UPGRADE_STATUS, kStatusReply, &length, reply) != aErrNone || reply[2] != 0) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: invalid or error reply when loader writing firmware.\n\n");
    return aErrInvalidOption;
  }
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated write\n\n");
  return aErrNone;
}

// Every failed wait, whether a drop or a timeout, is reported as aErrTimeout.
aErr UpdaterEntity::LoaderStart() {
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
  aErr err = send(val_UPGRADE_LOAD, nullptr, 0);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_LOAD (%d)\n", err);
    return err;
  }
  uint8_t reply[kMaxPacketData];
  uint8_t length = 0;
  if (awaitUnlessDropped(val_UPGRADE_LOAD, &length, reply) == aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start\n");
    return aErrNone;
  }
  // The module has usually restarted into the loader and dropped its link:
  // it will leave, and the caller waits for it to come back.
  Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n", aErrTimeout,
           aError_GetErrorText(aErrTimeout));
  return aErrTimeout;
}

// The same wait as LoaderStart, for a module that returned after its link dropped; any failure
// maps to aErrTimeout.
aErr UpdaterEntity::AwaitLoadReply() {
  uint8_t reply[kMaxPacketData];
  uint8_t length = 0;
  const aErr err = awaitUnlessDropped(val_UPGRADE_LOAD, &length, reply);
  if (err == aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start (Reconnect)\n");
    return aErrNone;
  }
  Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n", err,
           aError_GetErrorText(err));
  return aErrTimeout;
}

aErr UpdaterEntity::LoaderReboot(const RebootWait& waiting) {
  Log::log(DEBUG_Network_FIRM, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
  // A module back within one poll looks as if it never went; its drop still
  // counts.
  const uint32_t drops = module != nullptr ? module->getDropCount() : 0;
  const aErr err = send(val_UPGRADE_REBOOT, nullptr, 0);
  if (err != aErrNone) Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending Loader REBOOT\n");
  int32_t waitedMs = 0;
  int32_t shownMs = 0;
  // The wait ends when the module disconnects, its drop count moves, the bound passes, or after
  // one pause with noWaitOnReboot; without a module it does not run.
  while (module != nullptr && module->isConnected() && module->getDropCount() == drops) {
    if (waitedMs >= kRebootDropTimeoutMs) {
      Log::log(DEBUG_Network_FIRM, "NETWORK: Link did not drop within %d ms of the reboot request\n",
               kRebootDropTimeoutMs);
      break;
    }
    // Polls of kRebootPollMs call the spinner every 25 polls (250 ms); with noWaitOnReboot a
    // single pause of kRoutedRebootPauseMs calls it once, then the wait ends.
    const int32_t pause = noWaitOnReboot ? kRoutedRebootPauseMs : kRebootPollMs;
    aTime_MSSleep(pause);
    waitedMs += pause;
    if (waitedMs - shownMs >= kRebootSpinnerMs || noWaitOnReboot) {
      shownMs = waitedMs;
      if (waiting) waiting(true);
      Log::log(DEBUG_Network_FIRM, "Waiting for link to drop.\n");
      Log::log(DEBUG_Network_FIRM, "Rebooting Device\n");
    }
    if (noWaitOnReboot) break;
  }
  // waiting(false) is called on every exit, also after a failed send, since the wait runs
  // regardless.
  if (waiting) waiting(false);
  // The wait's outcome never changes the result; only the REBOOT send's error is returned.
  return err;
}

aErr UpdaterEntity::CheckUEIDataSupport() {
  if (module == nullptr) return aErrResource;
  // Starts non-zero, so an answer the query leaves unwritten counts as unsupported.
  uint8_t answer = 0xFF;
  const aErr err =
      module->hasUEI(cmdUPGRADE, val_UPGRADE_DATA_UEI, getIndex(), Tessaron::Corvalith::kHasUEISet, &answer);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: CheckUEIDataSupport: Error: %d\n", err);
    return err;
  }
  Log::log(DEBUG_Network_FIRM, "NETWORK: CheckUEIDataSupport: Error: %d\n", answer);
  if (answer != 0) return aErrUnimplemented;
  // Only success sets the flag; a failed check leaves it as it was.
  useUEIData = 1;
  return aErrNone;
}

aErr UpdaterEntity::CheckPooledPacketsSupport() {
  if (module == nullptr) return aErrResource;
  // A temporary system entity on the same module reads the protocol features.
  SystemClass system;
  system.init(module, kSystemIndex);
  uint32_t features = 0;
  const aErr err = system.getProtocolFeatures(&features);
  Log::log(DEBUG_Network_FIRM, "NETWORK: Protocol Version: %d Error: %d\n", static_cast<int>(features), err);
  if (err != aErrNone) return err;
  // A module without the feature leaves the link unchanged and still succeeds.
  if ((features & kPooledPacketsFeature) == 0) return aErrNone;
  Tessaron::Corvalith::Link* link = module->getLink();
  if (link == nullptr) return aErrConnection;
  return link->enablePooledPackets(true);
}
