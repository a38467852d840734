// The link record shared by the link engine's source files. Not for callers.
#ifndef CORVALITH_COMMON_ALINKPRIVATE_H
#define CORVALITH_COMMON_ALINKPRIVATE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/aLink.h"
#include "common/aLinkTable.h"
#include "common/aPacketFifo.h"
#include "unix/aOS.h"

namespace aLinkDetail {

// The packet debug buffer: a byte ring of records (kind, length, bytes).
// Guarded by Link::logMutex; the pipes take it too, since both write records.
struct PacketLog {
  std::vector<uint8_t> ring;
  size_t read = 0;
  size_t write = 0;
  bool enabled = false;
};

// One table entry and its link record. Table fields (id, type, words,
// useCount, parent, server) are guarded by the table mutex; the record is
// (re)built under `control`, which serialises start, stop, reset and teardown.
// Status, running and the "up" flags are polled across threads, hence atomic.
struct Link {
  aLinkRef id = 0;
  uint32_t type = 0;
  uint32_t words[3] = {0, 0, 0};
  int16_t useCount = 0;
  aLinkRef parent = 0;
  void* server = nullptr;
  aLinkServerDestroyProc serverDestroy = nullptr;

  std::atomic<uint16_t> check{0};
  std::mutex control;
  std::atomic<uint8_t> running{0};
  std::atomic<linkStatus> status{kLinkStatusNoStream};
  // Times the stream failed under a running link; a reboot that is over
  // before anyone polls the status still moves it on.
  std::atomic<uint32_t> drops{0};
  // Steady-clock milliseconds of the last packet put while the link ran in
  // step: its reply is owed even if the link loses step before anyone waits.
  std::atomic<int64_t> lastStepPutMs{INT64_MIN};
  std::atomic<uint8_t> inUp{0};
  std::atomic<uint8_t> outUp{0};
  // Set once the in-pipe's first read has come back, after a failed one has
  // put the status to 6: a start does not call a failing stream running.
  std::atomic<uint8_t> firstReadBack{0};
  // Signalled whenever status, running, the "up" flags or syncOwed change,
  // so start, stop, synchronisation and the in-pipe's pauses end on the
  // event rather than at their next poll.
  std::mutex eventMutex;
  std::condition_variable event;
  // (0xAD, 0) queries written and not yet answered: the settle after a
  // handshake lasts until the surplus answers are in.
  std::atomic<int32_t> syncOwed{0};
  // Set by a caller that interrupted the in-pipe's read on purpose, so the
  // in-pipe does not take the early "no data" for a stream that never waits.
  std::atomic<bool> readInterrupted{false};
  // Set by aLink_Sync: the in-pipe empties the inbound FIFO at the moment it
  // gets in step, so what came before the handshake is dropped and what
  // follows it (a reply the module owed from before a drop) is kept.
  std::atomic<bool> dropBeforeStep{false};
  std::atomic<aPacketFifoId> inFifo{0};
  std::atomic<aPacketFifoId> outFifo{0};
  aStreamRef stream = nullptr;
  aThread inThread = nullptr;
  aThread outThread = nullptr;

  // In-pipe state (Start and Stop touch it only while the pipes are down).
  aPacket* incoming = nullptr;
  uint8_t heartbeatState = 0;  // 0 idle, 2 answering "up", 3 answering "down"
  uint8_t syncState = 0;
  uint8_t syncAddress = 1;

  std::mutex filterMutex;
  aPacketFilter userFilter = nullptr;
  const void* filterReference = nullptr;

  std::atomic<bool> pooled{false};
  // One writer on the stream at a time. A sender finding nothing queued or
  // being written (outPending 0) writes its packet itself instead of waking
  // the out-pipe: one thread hand-off less per request.
  std::mutex writeLock;
  std::atomic<size_t> outPending{0};  // put on the outbound FIFO, not yet written

  std::mutex logMutex;
  std::unique_ptr<PacketLog> log;
  std::atomic<bool> hasLog{false};  // lets the pipes skip the mutex when there is no log
  int32_t logSize = 0;
};

typedef std::shared_ptr<Link> LinkPtr;

// Check value of an initialised link record.
constexpr uint16_t kLinkCheck = 0xCEED;

// ---- The table (aLinkTable.cpp).

// The entry with this identifier, initialised or not, or null.
LinkPtr lookup(aLinkRef id);
// The initialised link with this identifier, or null. The caller's reference
// keeps the record alive even if the link is destroyed meanwhile.
LinkPtr lookupLive(aLinkRef id);
// Adds an entry with use count 0; its identifier.
aLinkRef createEntry(uint32_t type, uint32_t w0, uint32_t w1, uint32_t w2);
// Changes the use count; the new count, or -1 for an unknown link. When the
// count reaches 0 and extractAtZero is set, the entry leaves the table and is
// handed to *extracted.
int changeUseCount(aLinkRef id, int delta, bool extractAtZero, LinkPtr* extracted);
// The existing link for a device, with one more use; 0 when there is none.
// *refused is set when the device is served by a device server.
aLinkRef reuseEntry(uint32_t type, uint32_t serial, bool* refused);
// Serialises creation so two callers cannot both make a link for one device.
std::mutex& createMutex();
// Takes the device server and the parent link out of the entry.
void takeServerAndParent(Link& link, void** server, aLinkServerDestroyProc* destroy, aLinkRef* parent);
aLinkClientStreamProc clientStreamProc();

// ---- The pipes (aLinkPipes.cpp).

int64_t steadyMs();
// Queues a packet for the out-pipe; every packet for it goes through here,
// so outPending never counts fewer packets than are queued.
aErr queueOut(Link& link, const aPacket* packet);
// Marks packets taken off the outbound FIFO as written.
void outDone(Link& link, size_t packets);
// Queues a link-control packet.
aErr putControl(Link& link, uint8_t address, uint8_t length, const uint8_t* data);
// Writes first, and when pooling also what is queued behind it, as one
// block. The caller holds writeLock. Returns how many queued packets it took
// besides first.
size_t writePacket(Link& link, const aPacket* first);
// Stores the status and wakes whoever waits on the link's events.
void setStatus(Link& link, linkStatus status);
// Wakes whoever waits on the link's events; call after changing what they
// wait for.
void notifyEvent(Link& link);
// Start and stop the pipes; the caller holds link.control.
aErr startLocked(Link& link);
aErr stopLocked(Link& link);

// ---- The packet debug buffer (aLinkPacketLog.cpp).

// Records a packet in the link's debug buffer when it has one.
void logPacket(Link& link, uint8_t kind, const aPacket* packet);
// Frees the debug buffer.
void destroyPacketLog(Link& link);

}  // namespace aLinkDetail

#endif
