// The host side of a module's firmware upgrade entity (command class 0x5F):
// one object per transfer phase (loader, then firmware), bound to one
// connected Module, with one operation per protocol step. Requests and
// replies are raw packets; a reply is matched on its first two data bytes
// and its length, every reply awaited for the link's reply time (1000 ms);
// numbers on the wire are most significant byte first. Upgrade replies still
// queued when a request goes out came too late for theirs and are dropped
// first. Every step logs under DEBUG_Network_FIRM.
#ifndef CORVALITH_UPDATER_UPDATERENTITY_H
#define CORVALITH_UPDATER_UPDATERENTITY_H

#include <cstdint>
#include <functional>

#include "common/aErr.h"
#include "cpp/EntityClass.h"

namespace Tessaron {
namespace Corvalith {
class Module;
}
}  // namespace Tessaron

// The upgrade command and its options (the byte after the command).
constexpr uint8_t cmdUPGRADE = 0x5F;
constexpr uint8_t val_UPGRADE_INIT = 0;
constexpr uint8_t val_UPGRADE_DATA = 1;
constexpr uint8_t val_UPGRADE_LOAD = 2;
constexpr uint8_t val_UPGRADE_PREPARE = 3;
constexpr uint8_t val_UPGRADE_SUM = 4;
constexpr uint8_t val_UPGRADE_WRITE = 5;
constexpr uint8_t val_UPGRADE_REBOOT = 6;
constexpr uint8_t val_UPGRADE_STATUS = 7;
constexpr uint8_t val_UPGRADE_DATA_UEI = 10;

class UpdaterEntity : public Tessaron::Corvalith::EntityClass {
 public:
  // Payload bytes in one DATA packet: a 28-byte packet less command and option.
  static constexpr uint32_t kDataPayload = 26;
  // Unclear answers (none, or a wrong count) to one DATA packet or one
  // UEI-bytes chunk, before aErrPacket.
  static constexpr int kDataResendLimit = 10;
  // Replies of the right option but the wrong length skipped by one wait,
  // each followed by a fresh wait of the link's reply time.
  static constexpr int kStaleRepliesSkipped = 4;
  // SUM requests for one validation: a lost SUM reply is asked for again,
  // which is safe as no data goes in between.
  static constexpr int kSumTries = 2;
  // Bytes of the block's payload sent so far, and the payload's size.
  using TransferProgress = std::function<void(uint32_t done, uint32_t total)>;
  // Called with true on every poll of the wait for the link to drop after
  // REBOOT, and with false when the wait ends.
  using RebootWait = std::function<void(bool waiting)>;
  // Wait for the link to drop after REBOOT: polling step and bound, ms. The
  // link engine signals no drop, so the wait looks this often; the spinner
  // and the log move every kRebootSpinnerMs.
  static constexpr int32_t kRebootPollMs = 10;
  static constexpr int32_t kRebootSpinnerMs = 250;
  // Nothing tells that a module behind a router has gone, so with
  // noWaitOnReboot it gets this one pause to leave before it is asked what
  // it runs.
  static constexpr int32_t kRoutedRebootPauseMs = 250;
  static constexpr int32_t kRebootDropTimeoutMs = 30000;
  // A reply wait that ends when the link drops looks at the link this often, ms.
  static constexpr int32_t kDropCheckMs = 10;

  UpdaterEntity() = default;
  ~UpdaterEntity() override;

  void init(Tessaron::Corvalith::Module* module, uint8_t index, bool validate, bool noWaitOnReboot);

  // INIT. The receive's error; aErrPacket for a reply of 5 data bytes or fewer.
  [[nodiscard]] aErr LoaderInit();
  // PREPARE for the block (address first). On success *blockSize is the size
  // the module grants. The receive's error (typically aErrTimeout);
  // aErrInvalidOption for a non-zero status or a short reply.
  [[nodiscard]] aErr TransferPrepare(const uint8_t* data, uint32_t length, uint8_t flags,
                                     uint16_t* blockSize);
  // The loader payload (after the address) in one validated chunk.
  [[nodiscard]] aErr LoaderTransfer(const uint8_t* data, uint32_t length);
  // The firmware payload in chunks of blockSize, each validated then
  // written. aErrInvalidOption for a block size of 0 or a failed write; the
  // chunk's transfer error otherwise.
  [[nodiscard]] aErr FirmwareTransfer(const uint8_t* data, uint32_t length, uint16_t blockSize,
                                      const TransferProgress& progress);
  // WRITE of n bytes. The send's error; aErrInvalidOption for no reply or a
  // non-zero status.
  [[nodiscard]] aErr FirmwareWrite(uint16_t n);
  // LOAD. aErrNone when the module answers; aErrTimeout when it does not,
  // or when its link drops first, which means it will leave and come back
  // running the loader: the caller waits for it (Module::awaitReturn), then
  // calls AwaitLoadReply.
  [[nodiscard]] aErr LoaderStart();
  // The LOAD reply from a module that came back; aErrTimeout without one
  // (also when the link drops again meanwhile).
  [[nodiscard]] aErr AwaitLoadReply();
  // REBOOT, then waits (at most kRebootDropTimeoutMs) for the link to drop.
  // The send's result.
  [[nodiscard]] aErr LoaderReboot(const RebootWait& waiting);
  // Whether the module takes the data as a UEI-bytes set; sets useUEIData.
  // aErrNone when it does, aErrUnimplemented when the module says it does
  // not, else the query's transport error.
  [[nodiscard]] aErr CheckUEIDataSupport();
  // Switches the link to pooled packets when protocol features bit 31 is
  // set. The features read's error; aErrConnection without a link.
  [[nodiscard]] aErr CheckPooledPacketsSupport();

  bool getUseUEIData() const { return useUEIData != 0; }

  // Sends length payload bytes and, when validating, checks their sum.
  // *count grows by the packets accepted. A DATA packet (or UEI-bytes chunk)
  // without a clear answer is settled with SUM: the module's running sum
  // says whether it took the bytes (go on) or not (send them again); when it
  // cannot tell (bytes that add to 0, no SUM reply) aErrPacket, and the
  // caller starts the block again. aErrPacket as well for a SUM without
  // reply or kDataResendLimit unclear answers; aErrInvalidOption for a bad
  // status or checksum.
  [[nodiscard]] aErr _block_transfer(const uint8_t* data, uint32_t length, uint32_t* count);
  // The payload as one UEI-bytes set on option val_UPGRADE_DATA_UEI; adds
  // its bytes to *checksum and sets *count to 1.
  [[nodiscard]] aErr _block_transfer_uei_helper(const uint8_t* data, uint32_t length, uint32_t* count,
                                                uint32_t* checksum);

  uint8_t validate = 0;
  uint8_t noWaitOnReboot = 0;
  uint8_t useUEIData = 0;

 private:
  // Whether the module took the bytes of an unclearly answered DATA.
  enum class Taken : uint8_t { Yes, No, Unknown };

  // Drops queued upgrade replies: each came after its wait had ended, and
  // would be taken for the answer to the next request.
  void discardStale();
  // Drops stale replies, then sends cmdUPGRADE, option, then length bytes.
  [[nodiscard]] aErr send(uint8_t option, const uint8_t* payload, uint8_t length);
  // Awaits the reply beginning cmdUPGRADE, option with exactly shape data
  // bytes (0: any); *length its data length. Replies of another length
  // answer another request and are dropped.
  [[nodiscard]] aErr await(uint8_t option, uint8_t shape, uint8_t* length, uint8_t* reply);
  // Awaits the reply beginning cmdUPGRADE, option for the link's reply time,
  // ending early when the link drops: a module that leaves owes no reply on
  // this link. aErrTimeout for either.
  [[nodiscard]] aErr awaitUnlessDropped(uint8_t option, uint8_t* length, uint8_t* reply);
  // One SUM exchange: the status and the module's sum of the current chunk.
  [[nodiscard]] aErr querySum(uint8_t* status, uint32_t* sum);
  // Asks SUM whether the module took the n bytes at bytes after a chunk
  // sum of before.
  [[nodiscard]] Taken probe(uint32_t before, const uint8_t* bytes, uint32_t n);

  Tessaron::Corvalith::Module* module = nullptr;
};

#endif
