// The link's lifecycle and packet interface: creation, initialisation,
// start, stop, reset and teardown, and the packet operations on its FIFOs.
// The table is in aLinkTable.cpp, the pipes in aLinkPipes.cpp, the packet
// debug buffer in aLinkPacketLog.cpp.
#include "common/aLink.h"

#include <chrono>
#include <mutex>

#include "common/aDebug.h"
#include "common/aLinkPrivate.h"
#include "common/aLinkTable.h"
#include "common/aPacketFifo.h"
#include "unix/aOS.h"
#include "unix/aStreamOS.h"

namespace {

using aLinkDetail::Link;
using aLinkDetail::LinkPtr;
using namespace aLinkDetail;

// Slice of a filtered wait, so a waiter notices a stopped link promptly.
constexpr int32_t kAwaitSliceMs = 100;

// A link whose stream failed owes nothing until it is rebuilt; one that only
// resynchronises may still deliver the reply to a request sent in step.
bool sAwaitsReply(const Link& link, int32_t timeoutMs) {
  if (!link.running.load()) return false;
  const linkStatus status = link.status.load();
  if (status == kLinkStatusRunning) return true;
  if (status != kLinkStatusSyncing) return false;
  const int64_t put = link.lastStepPutMs.load();
  return put != INT64_MIN && steadyMs() - put < timeoutMs;
}

// Frees what aLink_Init made; the stream too when freeStream is set. The
// result is that of destroying the outbound FIFO.
aErr sReleaseParts(Link& link, bool freeStream) {
  aPacketFifoId in = link.inFifo.exchange(0);
  aPacketFifoId out = link.outFifo.exchange(0);
  if (in) (void)aPacketFifo_Destroy(&in);
  aErr err = out ? aPacketFifo_Destroy(&out) : aErrNone;
  if (link.incoming) (void)aPacket_Destroy(&link.incoming);
  {
    std::lock_guard<std::mutex> lock(link.filterMutex);
    link.userFilter = nullptr;
    link.filterReference = nullptr;
  }
  aLinkDetail::destroyPacketLog(link);
  if (freeStream && link.stream) {
    aCorvalithDebug_Printf(aDEBUG_LINK, " Destroy stream\n");
    (void)aStream_Destroy(&link.stream);
  }
  return err;
}

// A link whose re-initialisation failed has no FIFOs to run on: free what
// was made and clear the check value, so later calls refuse it instead of
// using it half-built.
void sRetire(Link& link) {
  (void)sReleaseParts(link, true);
  link.check.store(0);
}

// Sets up the record; the caller holds link.control and the link is stopped.
aErr sInitLocked(Link& link, aStreamRef stream) {
  link.check.store(kLinkCheck);
  link.running.store(0);
  link.status.store(stream ? kLinkStatusStopped : kLinkStatusNoStream);
  link.stream = stream;
  link.inFifo.store(aPacketFifo_Create());
  link.outFifo.store(aPacketFifo_Create());
  link.incoming = aPacket_Create();
  link.pooled.store(false);
  link.logSize = 0;
  if (!link.inFifo.load() || !link.outFifo.load() || !link.incoming) return aErrMemory;
  return aErrNone;
}

aErr sTeardown(const LinkPtr& link) {
  aCorvalithDebug_Printf(aDEBUG_LINK, "aLink_Destroy(%d) destroy link item\n", static_cast<int>(link->id));
  std::lock_guard<std::mutex> control(link->control);
  {
    std::lock_guard<std::mutex> lock(link->filterMutex);
    link->userFilter = nullptr;
  }
  aErr err = aErrNone;
  if (link->check.load() == kLinkCheck) stopLocked(*link);
  void* server = nullptr;
  aLinkServerDestroyProc destroyServer = nullptr;
  aLinkRef parent = 0;
  takeServerAndParent(*link, &server, &destroyServer, &parent);
  if (server && destroyServer) destroyServer(&server);
  if (parent) (void)aLink_Destroy(&parent);
  err = sReleaseParts(*link, true);
  link->check.store(0);
  return err;
}

// Creation failed after the entry was made: take it out again.
void sDiscard(aLinkRef id) {
  LinkPtr extracted;
  changeUseCount(id, -1, true, &extracted);
  if (extracted) sTeardown(extracted);
}

// Initialise, give one use and start a new entry; on failure the entry is
// discarded and false returned. badInitTrace (may be null) is the creator's
// trace for an entry that vanished before initialisation.
bool sBringUp(aLinkRef id, aStreamRef stream, const char* badInitTrace) {
  if (aLink_Init(id, stream) != id) {
    // Only a vanished entry answers with another identifier.
    if (badInitTrace) aCorvalithDebug_Printf(aDEBUG_LINK, badInitTrace, aErrConnection);
    if (stream) (void)aStream_Destroy(&stream);
    sDiscard(id);
    return false;
  }
  changeUseCount(id, +1, false, nullptr);
  aErr err = aLink_Start(id);
  if (err != aErrNone) {
    sDiscard(id);
    return false;
  }
  return true;
}

aErr sRecreateStream(const Link& link, aStreamRef* stream) {
  switch (link.type) {
    case USB:
      aCorvalithDebug_Printf(aDEBUG_LINK, " recreate USB stream\n");
      return aStream_CreateUSB(link.words[0], stream);
    case TCPIP:
      aCorvalithDebug_Printf(aDEBUG_LINK, " recreate TCPIP stream\n");
      return aStream_CreateSocket(link.words[1], static_cast<uint16_t>(link.words[2]), stream);
    case AWEFT:
    case AWEFT_USB:
    case AWEFT_TCPIP:
    case AWEFT_SERIAL: {
      aCorvalithDebug_Printf(aDEBUG_LINK, " recreate aWeft stream\n");
      aLinkClientStreamProc proc = clientStreamProc();
      if (!proc) return aErrUnimplemented;
      return proc(link.words[0], static_cast<uint16_t>(link.words[1]), stream);
    }
    default:
      aCorvalithDebug_Printf(aDEBUG_LINK, " recreate invalid stream type\n");
      return aErrParam;
  }
}

}  // namespace

// ---- Creation.

namespace {

// Opens the stream of a new link; runs without the creation lock held, since
// a connect may wait for its bound.
using StreamOpener = aErr (*)(const uint32_t* words, const void* context, aStreamRef* stream);

// The one creation path. A device link (reuse set) is shared by every caller
// for the same device; the stream is opened outside the lock and a link that
// another caller made meanwhile wins, the surplus stream is closed again.
aLinkRef sCreateLink(uint32_t type, const uint32_t (&words)[3], bool reuse, StreamOpener open,
                     const void* context, aStreamRef given) {
  bool refused = false;
  if (reuse) {
    std::lock_guard<std::mutex> create(createMutex());
    aLinkRef id = reuseEntry(type, words[0], &refused);
    if (id || refused) return id;
  }
  aStreamRef stream = given;
  aErr err = open ? open(words, context, &stream) : aErrNone;
  std::unique_lock<std::mutex> create(createMutex());
  if (reuse) {
    aLinkRef id = reuseEntry(type, words[0], &refused);
    if (id || refused) {
      if (stream && err == aErrNone) (void)aStream_Destroy(&stream);
      return id;
    }
  }
  if (err != aErrNone || !stream) {
    aCorvalithDebug_Printf(aDEBUG_LINK, " link type %d: error creating stream %d\n", static_cast<int>(type),
                           err);
    return 0;
  }
  aLinkRef id = createEntry(type, words[0], words[1], words[2]);
  if (!sBringUp(id, stream, nullptr)) {
    aCorvalithDebug_Printf(aDEBUG_LINK, " leaving link creation (bad)(%08X)\n", words[0]);
    return 0;
  }
  create.unlock();
  // A USB device may be mid-packet from an earlier user; line up first. A
  // failed handshake is not fatal: the in-pipe keeps trying.
  if (type == USB) (void)aLink_Sync(id);
  return id;
}

aErr sOpenUSB(const uint32_t* words, const void*, aStreamRef* stream) {
  return aStream_CreateUSB(words[0], stream);
}

aErr sOpenSocket(const uint32_t* words, const void*, aStreamRef* stream) {
  return aStream_CreateSocket(words[1], static_cast<uint16_t>(words[2]), stream);
}

struct SerialTarget {
  const char* path;
  uint32_t baudIndex;
};

aErr sOpenSerial(const uint32_t*, const void* context, aStreamRef* stream) {
  const auto* target = static_cast<const SerialTarget*>(context);
  return aStream_CreateSerial_Packetized(target->path, target->baudIndex, false, 0, 0, stream);
}

}  // namespace

aLinkRef aLink_CreateUSB(uint32_t serialNumber) {
  aCorvalithDebug_Printf(aDEBUG_LINK, " aLink_CreateUSB(%08X)\n", serialNumber);
  return sCreateLink(USB, {serialNumber, 0, 0}, true, sOpenUSB, nullptr, nullptr);
}

aLinkRef aLink_CreateTCPIP(uint32_t serialNumber, uint32_t address, uint16_t port) {
  aCorvalithDebug_Printf(aDEBUG_LINK, "aLink_CreateTCPIP: SN: %d, address: %d, port: %d)\n",
                         static_cast<int>(serialNumber), static_cast<int>(address), port);
  return sCreateLink(TCPIP, {serialNumber, address, port}, true, sOpenSocket, nullptr, nullptr);
}

aLinkRef aLink_CreateSerial(uint32_t serialNumber, const char* path, uint32_t baudRate) {
  aCorvalithDebug_Printf(aDEBUG_LINK, " aLink_CreateSerial(%s)\n", path ? path : "(null)");
  const uint32_t baudIndex = aStream_SerialBaudIndex(baudRate);
  if (!path || baudIndex == UINT32_MAX) {
    aCorvalithDebug_Printf(aDEBUG_LINK, " leaving aLink_CreateSerial(%08X) ==> %d\n", serialNumber,
                           aErrParam);
    return 0;
  }
  const SerialTarget target{path, baudIndex};
  return sCreateLink(SERIAL, {serialNumber, 0, 0}, true, sOpenSerial, &target, nullptr);
}

aLinkRef aLink_Create(aStreamRef stream) {
  aCorvalithDebug_Printf(aDEBUG_LINK, "aLink_Create(%08X) OLD VERSION", kLinkStreamKey);
  if (!stream) return 0;
  return sCreateLink(kLinkTypeStream, {kLinkStreamKey, 0, 0}, false, nullptr, nullptr, stream);
}

// ---- Control.

aLinkRef aLink_Init(aLinkRef id, aStreamRef stream) {
  LinkPtr link = lookup(id);
  aCorvalithDebug_Printf(aDEBUG_LINK, "aLink_Init(%d, %p)\n", static_cast<int>(id),
                         static_cast<void*>(stream));
  if (!link) return 0;
  std::lock_guard<std::mutex> control(link->control);
  if (link->check.load() == kLinkCheck) {
    stopLocked(*link);
    aStreamRef old = link->stream;
    link->stream = nullptr;
    sReleaseParts(*link, false);
    if (old && old != stream) (void)aStream_Destroy(&old);
  }
  if (sInitLocked(*link, stream) != aErrNone) {
    link->stream = nullptr;  // the caller still owns it
    sReleaseParts(*link, false);
    link->check.store(0);
    return 0;
  }
  aCorvalithDebug_Printf(aDEBUG_LINK, " leaving aLink_Init(%d, %p)", static_cast<int>(id),
                         static_cast<void*>(stream));
  return id;
}

aErr aLink_Start(aLinkRef id) {
  aCorvalithDebug_Printf(aDEBUG_LINK, " aLink_Start(%d)\n", static_cast<int>(id));
  LinkPtr link = lookupLive(id);
  if (!link) return aErrParam;
  aErr err;
  {
    std::lock_guard<std::mutex> control(link->control);
    err = startLocked(*link);
  }
  if (err != aErrNone) {
    aCorvalithDebug_Printf(aDEBUG_LINK, " leaving aLink_Start(%d)==> error: %d\n", static_cast<int>(id), err);
  }
  return err;
}

aErr aLink_Stop(aLinkRef id) {
  aCorvalithDebug_Printf(aDEBUG_LINK, " aLink_Stop(%d)\n", static_cast<int>(id));
  LinkPtr link = lookupLive(id);
  if (!link) return aErrParam;
  aErr err;
  {
    std::lock_guard<std::mutex> control(link->control);
    err = stopLocked(*link);
  }
  aCorvalithDebug_Printf(aDEBUG_LINK, " leaving aLink_Stop(%d)==>%d\n", static_cast<int>(id), err);
  return err;
}

aErr aLink_Destroy(aLinkRef* id) {
  if (!id) return aErrParam;
  const aLinkRef target = *id;
  *id = 0;
  aCorvalithDebug_Printf(aDEBUG_LINK, "aLink_Destroy(%d)\n", static_cast<int>(target));
  LinkPtr extracted;
  int count = changeUseCount(target, -1, true, &extracted);
  if (count < 0) return aErrParam;
  if (!extracted) {
    aCorvalithDebug_Printf(aDEBUG_LINK, "aLink_Destroy use_count: %d\n", count);
    return aErrNone;
  }
  return sTeardown(extracted);
}

aErr aLink_ResetLink(aLinkRef id) {
  aCorvalithDebug_Printf(aDEBUG_LINK, "aLink_Reset(%d)\n", static_cast<int>(id));
  LinkPtr link = lookupLive(id);
  if (!link) return aErrParam;
  std::lock_guard<std::mutex> control(link->control);
  stopLocked(*link);
  sReleaseParts(*link, true);
  aStreamRef stream = nullptr;
  // One attempt: waiting for a module that is away is the caller's business
  // (Module::awaitReturn), and the control lock must not be held across it.
  const aErr err = sRecreateStream(*link, &stream);
  if (err != aErrNone) {
    // Stay stopped rather than run pipes over no stream; fresh FIFOs keep the
    // link usable for a later reset.
    aCorvalithDebug_Printf(aDEBUG_LINK, " ERROR - could not recreate stream: %d\n", err);
    if (sInitLocked(*link, nullptr) != aErrNone) sRetire(*link);
    return err;
  }
  if (sInitLocked(*link, stream) != aErrNone) {
    sRetire(*link);
    return aErrMemory;
  }
  return startLocked(*link);
}

aErr aLink_Reset(aLinkRef id) {
  return aLink_ResetLink(id);
}

aErr aLink_ForceRoute(aLinkRef id, bool on) {
  aCorvalithDebug_Printf(aDEBUG_LINK, " aLink_ForceRoute(%d)\n", static_cast<int>(id));
  LinkPtr link = lookup(id);
  if (!link) return aErrNotFound;
  if (link->check.load() != kLinkCheck) return aErrParam;
  const uint8_t flag = on ? 1 : 0;
  return putControl(*link, kLinkRouteAddress, 1, &flag);
}

linkStatus aLink_GetStatus(aLinkRef id) {
  LinkPtr link = lookupLive(id);
  return link ? link->status.load() : kLinkStatusNoStream;
}

uint32_t aLink_GetDropCount(aLinkRef id) {
  LinkPtr link = lookupLive(id);
  return link ? link->drops.load() : 0;
}

// ---- Packets.

aErr aLink_PutPacket(aLinkRef id, const aPacket* packet) {
  LinkPtr link = lookupLive(id);
  if (!link) return aErrParam;
  if (packet && link->running.load() && link->status.load() == kLinkStatusRunning) {
    link->lastStepPutMs.store(steadyMs());
  }
  if (packet && !link->pooled.load() && link->running.load() && link->outUp.load()) {
    // Stopping takes writeLock before the stream can go (sDrainOut), so a
    // running link's stream outlives this write.
    std::lock_guard<std::mutex> lock(link->writeLock);
    if (link->outPending.load() == 0 && link->running.load() && link->stream) {
      outDone(*link, writePacket(*link, packet));
      return aErrNone;
    }
  }
  return queueOut(*link, packet);
}

size_t aLink_GetOutboundLength(aLinkRef id) {
  LinkPtr link = lookupLive(id);
  return link ? aPacketFifo_GetLength(link->outFifo.load()) : 0;
}

aPacket* aLink_GetPacket(aLinkRef id) {
  LinkPtr link = lookupLive(id);
  return link ? aPacketFifo_Get(link->inFifo.load()) : nullptr;
}

aPacket* aLink_AwaitPacket(aLinkRef id, int32_t timeoutMs) {
  LinkPtr link = lookupLive(id);
  return link ? aPacketFifo_Await(link->inFifo.load(), timeoutMs) : nullptr;
}

aPacket* aLink_GetFirst(aLinkRef id, aPacketFilter filter, const void* reference) {
  LinkPtr link = lookupLive(id);
  return link ? aPacketFifo_GetFirst(link->inFifo.load(), filter, reference) : nullptr;
}

aPacket* aLink_AwaitFirst(aLinkRef id, aPacketFilter filter, const void* reference, int32_t timeoutMs) {
  LinkPtr link = lookupLive(id);
  if (!link) return nullptr;
  const auto start = std::chrono::steady_clock::now();
  const aPacketFifoId fifo = link->inFifo.load();
  // Carried over the slices, so each packet meets the filter once per wait.
  aPacketFifoCursor cursor;
  aPacket* found = nullptr;
  // Only the start needs the link in step, or the request before it: a stray
  // byte that makes the link resynchronise mid-wait, or between the request
  // and the wait, must not cost the caller a reply that comes after the
  // handshake. Bounded by the time-out: every slice waits or the loop ends,
  // and a destroyed FIFO (teardown, reset) ends it at once.
  bool waiting = sAwaitsReply(*link, timeoutMs);
  while (!found && waiting) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    if (elapsed >= timeoutMs) break;
    const int32_t remaining = static_cast<int32_t>(timeoutMs - elapsed);
    found = aPacketFifo_AwaitFirstFrom(fifo, filter, reference,
                                       remaining < kAwaitSliceMs ? remaining : kAwaitSliceMs, &cursor);
    waiting = link->running.load() && link->inFifo.load() == fifo;
  }
  // A reply that arrived just before the link dropped out of step is still
  // the caller's: hand over what is queued, only the waiting stops. Packets
  // the filter already refused are not offered again.
  if (!found) found = aPacketFifo_AwaitFirstFrom(fifo, filter, reference, 0, &cursor);
  return found;
}

bool aLink_AwaitsReply(aLinkRef id, int32_t timeoutMs) {
  LinkPtr link = lookupLive(id);
  return link && sAwaitsReply(*link, timeoutMs);
}

size_t aLink_DrainPackets(aLinkRef id, aPacketFilter filter, const void* reference) {
  LinkPtr link = lookupLive(id);
  return link ? aPacketFifo_DrainPackets(link->inFifo.load(), filter, reference) : 0;
}

aErr aLink_InstallUserPacketFilter(aLinkRef id, aPacketFilter filter, const void* reference) {
  LinkPtr link = lookupLive(id);
  if (!link) return aErrParam;
  std::lock_guard<std::mutex> lock(link->filterMutex);
  link->userFilter = filter;
  link->filterReference = filter ? reference : nullptr;
  return aErrNone;
}

aErr aLink_EnablePooledPackets(aLinkRef id, bool pooled) {
  LinkPtr link = lookupLive(id);
  if (!link) return aErrParam;
  link->pooled.store(pooled);
  return aErrNone;
}
