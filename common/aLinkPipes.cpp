// The link's pipe threads: the in-pipe with the synchronisation handshake and
// the heartbeat answers, the out-pipe, and starting and stopping them.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "common/aDebug.h"
#include "common/aLinkPrivate.h"
#include "common/aPacketFifo.h"
#include "unix/aOS.h"

namespace {

using aLinkDetail::Link;
using aLinkDetail::LinkPtr;
using namespace aLinkDetail;

// Bounds of start and synchronisation, ms.
constexpr int32_t kStartTimeoutMs = 2000;
// A start looks at the link once the in-pipe's first read is back, or after
// this long for a read that waits for data (USB: up to a second), ms.
constexpr int32_t kStartFirstReadMs = 10;
constexpr int32_t kSyncTimeoutMs = 2000;
constexpr int kSyncPackets = 6;
constexpr int32_t kIOErrorPauseMs = 100;
// A get that says "no data" sooner than this did not wait on its own, ms.
constexpr int kIdleReadMinMs = 1;
// Pause of the in-pipe after such a get, ms.
constexpr int32_t kIdleReadPauseMs = 5;
constexpr int32_t kOutPipeWaitMs = 1000;
// The longest the surplus handshake answers are waited for, ms.
constexpr int32_t kSyncSettleMs = 100;
constexpr size_t kPoolBlock = 4096;
// A pooled block takes another packet while it holds at most this many bytes,
// so the largest packet (30 bytes) still fits.
constexpr size_t kPoolFill = kPoolBlock - kMaxPacketBytes;
// How long the in-pipe lets a full inbound FIFO drain before overflowing
// it, ms.
constexpr int kFullFifoWaitMs = 50;

enum SyncState : uint8_t {
  kSyncStateInStep = 0,
  kSyncStateStart = 1,
  kSyncStateByte1 = 2,
  kSyncStateByte2 = 3,
  kSyncStateByte3 = 4,
  kSyncStateByte4 = 5,
};

const char* sSyncStateName(uint8_t state) {
  switch (state) {
    case kSyncStateStart:
      return "kSyncStateStart";
    case kSyncStateByte1:
      return "kSyncStateByte1";
    case kSyncStateByte2:
      return "kSyncStateByte2";
    case kSyncStateByte3:
      return "kSyncStateByte3";
    case kSyncStateByte4:
      return "kSyncStateByte4";
    default:
      return "kSyncStateInStep";
  }
}

// Waits until done() holds or timeoutMs pass; true when it held.
template <typename Done>
bool sAwaitEvent(Link& link, int32_t timeoutMs, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock<std::mutex> lock(link.eventMutex);
  return link.event.wait_until(lock, deadline, done);
}

// One (0xAD, 0) query answered.
void sSyncAnswered(Link& link) {
  int32_t owed = link.syncOwed.load();
  while (owed > 0 && !link.syncOwed.compare_exchange_weak(owed, owed - 1)) {
  }
  if (owed == 1) notifyEvent(link);
}

bool sIsSyncQuery(const aPacket* packet) {
  return packet->address == kLinkSyncAddress && packet->length == 0;
}

uint8_t sAcceptAll(const aPacket*, const void*) {
  return 1;
}

// A module answers the handshake's query with an empty packet.
uint8_t sIsSyncAnswer(const aPacket* packet, const void*) {
  return packet->length == 0 ? 1 : 0;
}

void sTracePacket(const char* who, const Link& link, const aPacket* packet) {
  if (!aCorvalithDebug_On(aDEBUG_PACKETS)) return;
  std::string bytes;
  char hex[4];
  for (uint8_t i = 0; i < packet->length; ++i) {
    std::snprintf(hex, sizeof hex, i ? " %02X" : "%02X", packet->data[i]);
    bytes += hex;
  }
  aCorvalithDebug_Printf(aDEBUG_PACKETS, " %s(%d) ADDR:%02X, LEN:%02X, [%s]\n", who,
                         static_cast<int>(link.id), packet->address, packet->length, bytes.c_str());
}

// ---- In-pipe.

void sSyncStart(Link& link) {
  setStatus(link, kLinkStatusSyncing);
  link.syncState = kSyncStateStart;
  aCorvalithDebug_Printf(aDEBUG_LINK, "%s\n", sSyncStateName(kSyncStateStart));
  (void)aPacket_Reset(link.incoming);
  aErr err = aErrNone;
  for (int i = 0; i < kSyncPackets; ++i) err = putControl(link, kLinkSyncAddress, 0, nullptr);
  if (err == aErrNone) {
    link.syncState = kSyncStateByte1;
    aCorvalithDebug_Printf(aDEBUG_LINK, "%s\n", sSyncStateName(kSyncStateByte1));
  }
  aCorvalithDebug_Printf(aDEBUG_LINK, "syncStart\n");
}

void sSyncEnter(Link& link, uint8_t state, const char* trace) {
  link.syncState = state;
  aCorvalithDebug_Printf(aDEBUG_LINK, "%s\n", trace ? trace : sSyncStateName(state));
}

void sSyncByte(Link& link, uint8_t byte) {
  aCorvalithDebug_Printf(aDEBUG_LINK, "sByte %d\n", byte);
  switch (link.syncState) {
    case kSyncStateStart:
      sSyncStart(link);
      break;
    case kSyncStateByte1:
      if (byte != 0 && (byte & 1) == 0) {
        link.syncAddress = byte;
        sSyncEnter(link, kSyncStateByte2, "sync2");
      } else {
        sSyncStart(link);
      }
      break;
    case kSyncStateByte2:
      if (byte == 0) sSyncAnswered(link);
      sSyncEnter(link, byte == 0 ? kSyncStateByte3 : kSyncStateStart, byte == 0 ? "sync3" : nullptr);
      break;
    case kSyncStateByte3:
      sSyncEnter(link, byte == link.syncAddress ? kSyncStateByte4 : kSyncStateStart,
                 byte == link.syncAddress ? "sync4" : nullptr);
      break;
    case kSyncStateByte4:
      if (byte == 0) {
        link.syncState = kSyncStateInStep;
        if (link.dropBeforeStep.exchange(false))
          (void)aPacketFifo_DrainPackets(link.inFifo.load(), sAcceptAll, nullptr);
        sSyncAnswered(link);
        setStatus(link, kLinkStatusRunning);
        aCorvalithDebug_Printf(aDEBUG_LINK, "synced\n");
      } else {
        sSyncEnter(link, kSyncStateStart, nullptr);
      }
      break;
    default:
      aCorvalithDebug_Printf(aDEBUG_LINK, "sync default\n");
      sSyncStart(link);
      break;
  }
}

// True when the packet was a heartbeat and has been answered.
bool sHandleHBBackChannel(Link& link, const aPacket* packet) {
  if (packet->length != 2 || packet->data[0] != 0 || link.heartbeatState != 0) return false;
  const uint8_t h = packet->data[1];
  if (h > 1) return false;
  aCorvalithDebug_Printf(aDEBUG_PACKETS,
                         " sHandleHBBackChannel(%d) ==> received HB packet [data size = %d][%d,%d]\n",
                         static_cast<int>(link.id), packet->length, packet->data[0], packet->data[1]);
  link.heartbeatState = h == 0 ? 2 : 3;
  aCorvalithDebug_Printf(aDEBUG_PACKETS, " sHandleHBBackChannel(%d) %s\n", static_cast<int>(link.id),
                         h == 0 ? "sending HB UP" : "sending HB DOWN");
  const uint8_t answer[2] = {0, static_cast<uint8_t>(h + 2)};
  putControl(link, packet->address, 2, answer);
  link.heartbeatState = 0;
  return true;
}

// A caller reading a long reply series takes packets as fast as it is
// scheduled, but an overflow empties the inbound FIFO under it and the
// series is lost. A full FIFO therefore gets a bounded moment to make room;
// with nobody reading, that costs one pause per FIFO's worth of packets.
void sAwaitRoom(Link& link) {
  const aPacketFifoId fifo = link.inFifo.load();
  for (int waitedMs = 0; waitedMs < kFullFifoWaitMs && link.running.load() &&
                         aPacketFifo_GetLength(fifo) >= kPacketFifoCapacity;
       ++waitedMs) {
    aTime_MSSleep(1);
  }
}

aErr sHandlePacket(Link& link) {
  aPacket* packet = link.incoming;
  sTracePacket("sHandlePacket", link, packet);
  const bool answer = packet->length == 0;
  aLinkDetail::logPacket(link, kLinkPacketLogIn, packet);
  bool consumed = false;
  {
    std::lock_guard<std::mutex> lock(link.filterMutex);
    if (link.userFilter) consumed = link.userFilter(packet, link.filterReference) != 0;
  }
  aErr err = aErrNone;
  if (!consumed && !sHandleHBBackChannel(link, packet)) {
    sAwaitRoom(link);
    err = aPacketFifo_Put(link.inFifo.load(), packet);
  }
  (void)aPacket_Reset(packet);
  // Counted once queued, so a settle that ends on it drains it too.
  if (answer) sSyncAnswered(link);
  return err;
}

void sNoteReadError(Link& link) {
  if (link.status.exchange(kLinkStatusIOError) != kLinkStatusIOError) link.drops.fetch_add(1);
  notifyEvent(link);
}

void* sInPipeProcess(void* ref) {
  Link& link = *static_cast<Link*>(ref);
  link.heartbeatState = 0;
  link.syncAddress = 1;
  link.syncState = kSyncStateInStep;
  link.inUp.store(1);
  setStatus(link, kLinkStatusRunning);
  aCorvalithDebug_Printf(aDEBUG_LINK, " sInPipeProcess(%d) -- syncing\n", static_cast<int>(link.id));
  while (link.running.load()) {
    uint8_t byte = 0;
    const auto asked = std::chrono::steady_clock::now();
    aErr err = aStream_Read(link.stream, &byte, 1);
    if (!link.firstReadBack.load()) {
      if (err != aErrNone && err != aErrNotReady) sNoteReadError(link);
      link.firstReadBack.store(1);
      notifyEvent(link);
    }
    if (err == aErrNotReady) {
      const bool interrupted = link.readInterrupted.exchange(false);
      const linkStatus status = link.status.load();
      // A read cut short to start the handshake is no idle read once the
      // handshake has started: it would send the six queries again.
      const bool started = interrupted && link.syncState != kSyncStateInStep;
      if ((status == kLinkStatusSyncing || status == kLinkStatusIOError) && !started) sSyncStart(link);
      // A stream that answers "no data" without waiting itself would make
      // this loop spin; give the core back for a moment instead, unless the
      // read was cut short on purpose.
      if (!interrupted &&
          std::chrono::steady_clock::now() - asked < std::chrono::milliseconds(kIdleReadMinMs)) {
        sAwaitEvent(link, kIdleReadPauseMs, [&link] { return !link.running.load(); });
      }
      continue;
    }
    if (err != aErrNone) {
      aCorvalithDebug_Printf(aDEBUG_LINK, " sInPipeProcess(%d) IO_ERROR [aStream_Read()==>%d]\n",
                             static_cast<int>(link.id), err);
      sNoteReadError(link);
      // A stop ends the pause at once.
      sAwaitEvent(link, kIOErrorPauseMs, [&link] { return !link.running.load(); });
      continue;
    }
    if (link.status.load() == kLinkStatusSyncing) {
      sSyncByte(link, byte);
      continue;
    }
    if (aPacket_AddByte(link.incoming, byte) != aErrNone || (link.incoming->address & 1)) {
      aCorvalithDebug_Printf(aDEBUG_LINK, "Out of sync\n");
      sSyncStart(link);
      continue;
    }
    if (aPacket_IsComplete(link.incoming) && sHandlePacket(link) != aErrNone) {
      setStatus(link, kLinkStatusError);
    }
  }
  aCorvalithDebug_Printf(aDEBUG_LINK, " sInPipeProcess(%d) terminating\n", static_cast<int>(link.id));
  return nullptr;
}

// ---- Out-pipe.

}  // namespace

namespace aLinkDetail {

void notifyEvent(Link& link) {
  // Taking the mutex orders the change before a waiter's predicate check.
  { std::lock_guard<std::mutex> lock(link.eventMutex); }
  link.event.notify_all();
}

void setStatus(Link& link, linkStatus status) {
  link.status.store(status);
  notifyEvent(link);
}

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---- Packets on the FIFOs.

// Every packet for the out-pipe goes through here, so outPending never
// counts fewer packets than are queued.
aErr queueOut(Link& link, const aPacket* packet) {
  link.outPending.fetch_add(1);
  const aErr err = aPacketFifo_Put(link.outFifo.load(), packet);
  if (err != aErrNone) link.outPending.fetch_sub(1);
  return err;
}

void outDone(Link& link, size_t packets) {
  // A drop of queued packets can race a put; never wrap below zero.
  size_t pending = link.outPending.load();
  while (!link.outPending.compare_exchange_weak(pending, pending > packets ? pending - packets : 0)) {
  }
}

aErr putControl(Link& link, uint8_t address, uint8_t length, const uint8_t* data) {
  static const uint8_t kNone = 0;
  aPacket* packet = aPacket_CreateWithData(address, length, length ? data : &kNone);
  if (!packet) return aErrMemory;
  aErr err = queueOut(link, packet);
  (void)aPacket_Destroy(&packet);
  return err;
}

// Writes first, and when pooling also what is queued behind it, as one
// block. The caller holds writeLock. Returns how many queued packets it took
// besides first.
size_t writePacket(Link& link, const aPacket* first) {
  uint8_t block[kPoolBlock];
  size_t used = 0;
  size_t taken = 0;
  int32_t queries = 0;
  const aPacket* packet = first;
  while (packet) {
    sTracePacket("sOutPipeProcess", link, packet);
    if (sIsSyncQuery(packet)) ++queries;
    size_t n = 0;
    if (aPacket_GetBytes(packet, block + used, sizeof block - used, &n) == aErrNone) used += n;
    aLinkDetail::logPacket(link, kLinkPacketLogOut, packet);
    if (packet != first) {
      aPacket* owned = const_cast<aPacket*>(packet);
      (void)aPacket_Destroy(&owned);
    }
    packet = nullptr;
    if (!link.pooled.load() || used > kPoolFill) break;
    packet = aPacketFifo_Get(link.outFifo.load());
    if (packet) ++taken;
  }
  if (used == 0) return taken;
  // Owed before the write: a quick module may answer before it returns.
  link.syncOwed.fetch_add(queries);
  aErr err = aStream_Write(link.stream, block, used);
  if (err != aErrNone) {
    if (queries) link.syncOwed.fetch_sub(queries);
    aCorvalithDebug_Printf(aDEBUG_LINK,
                           link.pooled.load() ? "sOutPipeProcess error writing pooled: %d\n"
                                              : "sOutPipeProcess error writing: %d\n",
                           err);
  }
  return taken;
}

}  // namespace aLinkDetail

namespace {

// Writes whatever is still queued, route-off included. Bounded by the FIFO's
// capacity; only ever one writer at a time (the out-pipe, or the stopper once
// the out-pipe has ended).
void sDrainOut(Link& link) {
  std::lock_guard<std::mutex> lock(link.writeLock);
  for (size_t i = 0; i < kPacketFifoCapacity; ++i) {
    aPacket* packet = aPacketFifo_Get(link.outFifo.load());
    if (!packet) break;
    outDone(link, 1 + writePacket(link, packet));
    (void)aPacket_Destroy(&packet);
  }
}

void* sOutPipeProcess(void* ref) {
  Link& link = *static_cast<Link*>(ref);
  link.outUp.store(1);
  notifyEvent(link);
  while (link.running.load()) {
    aPacket* packet = aPacketFifo_Await(link.outFifo.load(), kOutPipeWaitMs);
    if (!packet) continue;
    {
      std::lock_guard<std::mutex> lock(link.writeLock);
      outDone(link, 1 + writePacket(link, packet));
    }
    (void)aPacket_Destroy(&packet);
  }
  sDrainOut(link);
  aCorvalithDebug_Printf(aDEBUG_LINK, " sOutPipeProcess(%d) terminating\n", static_cast<int>(link.id));
  return nullptr;
}

// ---- Start, stop, teardown. Callers hold link.control.

// Ends and joins whatever pipe threads a failed start made.
void sAbandonStart(Link& link) {
  link.running.store(0);
  if (link.inThread) (void)aThread_Destroy(&link.inThread);
  if (link.outThread) (void)aThread_Destroy(&link.outThread);
  link.inUp.store(0);
  link.outUp.store(0);
  setStatus(link, kLinkStatusStopped);
}

}  // namespace

namespace aLinkDetail {

aErr startLocked(Link& link) {
  if (link.running.load() && link.inThread && link.outThread) return aErrNone;
  if (!link.stream) return aErrNotReady;
  link.running.store(1);
  setStatus(link, kLinkStatusStarting);
  link.heartbeatState = 0;
  link.inUp.store(0);
  link.outUp.store(0);
  link.firstReadBack.store(0);
  link.inThread = aThread_Create(sInPipeProcess, &link);
  link.outThread = link.inThread ? aThread_Create(sOutPipeProcess, &link) : nullptr;
  if (!link.inThread || !link.outThread) {
    sAbandonStart(link);
    return aErrResource;
  }
  (void)sAwaitEvent(link, kStartFirstReadMs, [&link] { return link.firstReadBack.load() != 0; });
  const bool up = sAwaitEvent(link, kStartTimeoutMs - kStartFirstReadMs, [&link] {
    return link.inUp.load() && link.outUp.load() && link.status.load() == kLinkStatusRunning;
  });
  const uint8_t on = 1;
  aErr err = up ? putControl(link, kLinkRouteAddress, 1, &on) : aErrIndexRange;
  if (err != aErrNone) sAbandonStart(link);
  return err;
}

aErr stopLocked(Link& link) {
  linkStatus status = link.status.load();
  if (status == kLinkStatusStopped || status == kLinkStatusStopping) return aErrNone;
  setStatus(link, kLinkStatusStopping);
  if (!link.inThread || !link.outThread) {
    setStatus(link, link.stream ? kLinkStatusStopped : kLinkStatusNoStream);
    return aErrNone;
  }
  // Running goes off first: the route-off put then wakes an out-pipe that
  // waits on its FIFO, and it leaves at once after flushing what is queued;
  // an in-pipe in one of its pauses leaves at once too.
  link.running.store(0);
  notifyEvent(link);
  // A transport whose gets wait long (a client stream: 1 s) lets the
  // in-pipe see running go off now rather than at its next byte.
  aStream_Interrupt(link.stream);
  const uint8_t off = 0;
  putControl(link, kLinkRouteAddress, 1, &off);
  aErr err = aErrNone;
  if (aThread_Destroy(&link.inThread) != 0) err = aErrUnknown;
  if (aThread_Destroy(&link.outThread) != 0) err = aErrUnknown;
  // The out-pipe may have seen running go off and drained before the
  // route-off above was queued; the module must still hear it.
  sDrainOut(link);
  link.inUp.store(0);
  link.outUp.store(0);
  (void)aPacket_Reset(link.incoming);
  setStatus(link, kLinkStatusStopped);
  link.heartbeatState = 0;
  return err;
}

// Frees what aLink_Init made; the stream too when freeStream is set. The
// result is that of destroying the outbound FIFO.

}  // namespace aLinkDetail

aErr aLink_Sync(aLinkRef id) {
  aCorvalithDebug_Printf(aDEBUG_LINK, " aLink_Sync(%d)\n", static_cast<int>(id));
  LinkPtr link = lookupLive(id);
  if (!link) return aErrParam;
  link->syncOwed.store(0);
  link->dropBeforeStep.store(true);
  setStatus(*link, kLinkStatusSyncing);
  {
    // The in-pipe starts the handshake at its next idle read or byte; end
    // the read now waiting (on USB up to a second) so that is at once.
    std::lock_guard<std::mutex> control(link->control);
    if (link->running.load() && link->stream) {
      link->readInterrupted.store(true);
      aStream_Interrupt(link->stream);
    }
  }
  const aErr err =
      sAwaitEvent(*link, kSyncTimeoutMs, [&link] { return link->status.load() == kLinkStatusRunning; })
          ? aErrNone
          : aErrNotReady;
  // Leftover handshake packets: unsent queries, then the surplus answers.
  outDone(*link, aPacketFifo_DrainPackets(link->outFifo.load(), sAcceptAll, nullptr));
  {
    // A query being written now counts as owed once this lock is ours.
    std::lock_guard<std::mutex> lock(link->writeLock);
  }
  sAwaitEvent(*link, kSyncSettleMs, [&link] { return link->syncOwed.load() <= 0 || !link->running.load(); });
  // In step, only the surplus answers go; without a handshake, everything.
  const bool inStep = !link->dropBeforeStep.exchange(false) && err == aErrNone;
  aPacketFifo_DrainPackets(link->inFifo.load(), inStep ? sIsSyncAnswer : sAcceptAll, nullptr);
  return err;
}
