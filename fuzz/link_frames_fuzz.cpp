// Feeds a running link the bytes a peer sends, cut into frames the way the
// network client stream hands a device server's frames to the link's reader
// (an empty frame answers aErrIndexRange once). Whatever arrives, the link
// neither crashes nor hangs, every packet it queues is well formed and a run
// of bytes the peer sent, and the synchronisation handshake always brings it
// back in step.
//
// One link serves every input: starting a link per input costs its start-up
// poll, which would keep this target at a few dozen inputs a second. After
// an input's frames the peer brings the reader back to where a fresh link
// starts (in step, no partial packet): odd bytes until the reader gives up
// step, then the handshake answer. The peer serves bytes the moment they are
// there, so the reader never sits in a pause of its own.
//
// Input: frames, each a length byte and that many bytes. A length of 0 as
// the first byte is an empty frame, but only the first time in a process: it
// costs the reader a 100 ms pause, and mutations make such inputs often
// enough to cut the rate tenfold. Other lengths of 0 are skipped.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>

#include "common/aLink.h"
#include "common/aPacket.h"
#include "common/aPacketFifo.h"
#include "common/aStream.h"

namespace {

// Keeps an input's packets below the inbound FIFO's capacity, so the reader
// never waits for room.
constexpr size_t kMaxInput = 1024;
// Bound on the reader taking every frame and the handshake; a healthy link
// needs well under a millisecond.
constexpr auto kDrainBound = std::chrono::seconds(10);
// Longest wait of an idle read; new frames or a stop end it at once. Longer
// than the reader's own idle threshold, so it never adds a pause.
constexpr auto kIdleWait = std::chrono::milliseconds(50);
// An odd byte completes any partial packet (at most a length byte and 28
// data bytes) and then breaks step; more means the reader never gave it up.
constexpr int kMaxFiller = 31;
constexpr uint8_t kFiller = 0x01;
// From any handshake state two odd bytes lead to waiting for the answer,
// which is address, 0, address, 0. A reader that gave up step on a filler
// byte already waits for it.
constexpr uint8_t kHandshake[] = {kFiller, kFiller, 0x02, 0x00, 0x02, 0x00};
constexpr size_t kHandshakeAnswer = 2;
constexpr int kHandshakeTries = 3;

void sCheck(bool ok) {
  if (!ok) std::abort();
}

enum class Phase { Idle, Frames, Filler, Handshake, Settle };

struct Peer {
  std::mutex m;
  std::condition_variable cv;
  Phase phase = Phase::Idle;
  std::deque<std::string> frames;
  size_t position = 0;
  int filler = 0;
  size_t handshake = 0;
  int tries = 0;
  bool stopping = false;
  // Set once the reader is back in step after the input, or has failed to.
  bool done = false;
  bool inStep = false;
  aLinkRef link = 0;
};

Peer* sPeer = nullptr;

// Called by the reader with its previous byte fully handled, so the link's
// status is the one that byte left.
aErr sGet(uint8_t* byte, void* ref) {
  Peer& peer = *static_cast<Peer*>(ref);
  std::unique_lock<std::mutex> lock(peer.m);
  for (;;) {
    if (peer.stopping) return aErrNotReady;
    switch (peer.phase) {
      case Phase::Idle:
        if (!peer.cv.wait_for(lock, kIdleWait, [&] { return peer.phase != Phase::Idle || peer.stopping; })) {
          return aErrNotReady;
        }
        continue;
      case Phase::Frames: {
        if (peer.frames.empty()) {
          peer.phase = Phase::Filler;
          peer.filler = 0;
          continue;
        }
        const std::string& frame = peer.frames.front();
        if (frame.empty()) {
          peer.frames.pop_front();
          return aErrIndexRange;
        }
        *byte = static_cast<uint8_t>(frame[peer.position++]);
        if (peer.position == frame.size()) {
          peer.frames.pop_front();
          peer.position = 0;
        }
        return aErrNone;
      }
      case Phase::Filler:
        if (aLink_GetStatus(peer.link) == kLinkStatusSyncing) {
          peer.phase = Phase::Handshake;
          peer.handshake = peer.filler == 0 ? 0 : kHandshakeAnswer;
          continue;
        }
        if (peer.filler++ == kMaxFiller) {
          peer.done = true;
          peer.phase = Phase::Idle;
          peer.cv.notify_all();
          continue;
        }
        *byte = kFiller;
        return aErrNone;
      case Phase::Handshake:
        *byte = kHandshake[peer.handshake++];
        if (peer.handshake == sizeof kHandshake) peer.phase = Phase::Settle;
        return aErrNone;
      case Phase::Settle:
        peer.inStep = aLink_GetStatus(peer.link) == kLinkStatusRunning;
        if (!peer.inStep && ++peer.tries < kHandshakeTries) {
          peer.phase = Phase::Filler;
          peer.filler = 0;
          continue;
        }
        peer.done = true;
        peer.phase = Phase::Idle;
        peer.cv.notify_all();
        continue;
    }
  }
}

void sInterrupt(void* ref) {
  Peer& peer = *static_cast<Peer*>(ref);
  std::lock_guard<std::mutex> lock(peer.m);
  peer.stopping = true;
  peer.cv.notify_all();
}

aErr sWrite(const uint8_t*, size_t, void*) {
  return aErrNone;
}

aErr sDelete(void*) {
  return aErrNone;
}

// The link's threads must end before the statics they use go.
void sStopLink() {
  sCheck(aLink_Destroy(&sPeer->link) == aErrNone);
}

Peer& sStartLink() {
  sPeer = new Peer;
  aStreamRef stream = aStream_Create(sGet, nullptr, sWrite, sDelete, sPeer);
  sCheck(stream != nullptr && aStream_SetInterrupt(stream, sInterrupt) == aErrNone);
  // The reader idles until frames arrive, so the id is stored before it
  // can ask for the status.
  sPeer->link = aLink_Create(stream);
  sCheck(sPeer->link != 0 && aLink_GetStatus(sPeer->link) == kLinkStatusRunning);
  std::atexit(sStopLink);
  return *sPeer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  static Peer& peer = sStartLink();
  static bool ioErrorTaken = false;
  std::deque<std::string> frames;
  std::string sent;
  for (size_t at = 0; at < size;) {
    const size_t n = data[at++];
    std::string frame(reinterpret_cast<const char*>(data + at), std::min(n, size - at));
    at += frame.size();
    if (frame.empty()) {
      if (at != 1 || ioErrorTaken) continue;
      ioErrorTaken = true;
    }
    sent += frame;
    frames.push_back(frame);
  }
  // Filler completes a partial packet, so it can end one.
  sent.append(static_cast<size_t>(kMaxFiller), static_cast<char>(kFiller));
  {
    std::unique_lock<std::mutex> lock(peer.m);
    peer.frames = std::move(frames);
    peer.position = 0;
    peer.tries = 0;
    peer.done = false;
    peer.inStep = false;
    peer.phase = Phase::Frames;
    peer.cv.notify_all();
    sCheck(peer.cv.wait_for(lock, kDrainBound, [&] { return peer.done; }));
    sCheck(peer.inStep);
  }
  for (size_t i = 0; i <= kPacketFifoCapacity; ++i) {
    aPacket* packet = aLink_GetPacket(peer.link);
    if (!packet) break;
    sCheck(i < kPacketFifoCapacity);
    sCheck(packet->address != 0 && (packet->address & 1) == 0 && packet->length <= kMaxPacketData);
    std::string image{static_cast<char>(packet->address), static_cast<char>(packet->length)};
    image.append(reinterpret_cast<const char*>(packet->data), packet->length);
    sCheck(sent.find(image) != std::string::npos);
    sCheck(aPacket_Destroy(&packet) == aErrNone);
  }
  return 0;
}
