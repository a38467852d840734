/*
 * Wraps the engine's C link API in the C++ Link class, whose impl holds an optional spec, the
 * aWeft configuration, a name, the engine link identifier (atomic) and a packet logger. Connecting
 * runs discoverAndConnect → discoveryAndConnectHelper → setLinkSpecifier → connect → connectHelper
 * → linkCreateHelper. The engine link is then polled by waitForLink until it runs or fails. Sends
 * and receives build aPackets and pass them through aLink_PutPacket and aLink_AwaitFirst with the
 * prefix and address filters defined here. The destructor and disconnect call stopStreaming before
 * the engine link is destroyed, and clear linkId with exchange(0), so only one caller destroys a
 * given identifier.
 */
#include "cpp/Link.h"

#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "common/aDebug.h"
#include "common/aDiscovery.h"
#include "cpp/LinkImpl.h"
#include "unix/aOS.h"

namespace Tessaron {
namespace Corvalith {

namespace {

// Together with the poll period below, a link that is still coming up gets about 200 × 10 ms = 2 s
// before connect gives up.
constexpr int kWaitForLinkRounds = 200;
constexpr int32_t kWaitForLinkPollMs = 10;
// Pause of the packet-log writer when nothing is buffered, in ms.
constexpr int32_t kPacketLogIdleMs = 5;
// Largest record the engine's packet debug buffer holds.
constexpr uint32_t kPacketLogRecordMax = 255;
// Record kind whose bytes the log writer prints as characters; enablePacketLog uses it for its
// START marker.
constexpr uint8_t kPacketLogText = 3;
// Largest baud-rate port name, with room for the terminator.
constexpr size_t kPortNameBuffer = kLinkSpecPortNameSize + 1;

// Writes one buffered record of the link's packet debug buffer as a text
// line: "LENGTH > 0xAD 0x0 " for a sent packet, "<" for received ones and
// text, whose bytes are written as characters.
void sPacketLogProc(aFileRef file, uint32_t reference) {
  uint8_t kind = 0;
  // Starts at the buffer's capacity, so the read cannot return more bytes than the buffer holds;
  // the loop below prints however many bytes it leaves.
  uint32_t length = kPacketLogRecordMax;
  uint8_t buffer[kPacketLogRecordMax];
  const aErr err = aLink_PacketDebug_Read(reference, &kind, &length, buffer);
  if (err != aErrNone) {
    // Nothing buffered, or the link went away: idle instead of spinning.
    aTime_MSSleep(kPacketLogIdleMs);
    return;
  }
  (void)aFile_Printf(file, "%d %s ", static_cast<int>(length), kind == kLinkPacketLogOut ? ">" : "<");
  for (uint32_t i = 0; i < length; ++i) {
    if (kind == kPacketLogText) {
      (void)aFile_Printf(file, "%c", buffer[i]);
    } else {
      (void)aFile_Printf(file, "0x%X ", buffer[i]);
    }
  }
  (void)aFile_Printf(file, "\r\n");
}

// A byte-prefix match for inbound packets; a length of 0 matches every packet.
struct MatchReference {
  const uint8_t* match;
  uint8_t length;
};

uint8_t sMatchFilter(const aPacket* packet, const void* reference) {
  const MatchReference* m = static_cast<const MatchReference*>(reference);
  // A packet shorter than the prefix never matches: with match {0x12, 0x05}, data 0x12 0x05 0x01
  // passes but a lone 0x12 does not.
  if (packet->length < m->length) return 0;
  return m->length == 0 || std::memcmp(packet->data, m->match, m->length) == 0;
}

// Accepts any zero-length packet, which is the form of reply getModuleAddress takes the module's
// address from.
uint8_t sAddressReplyFilter(const aPacket* packet, const void*) {
  return packet->length == 0;
}

// Carries the caller's spec to fill and the model filter into the enumeration callback.
struct EnumerateReference {
  linkSpec* spec;
  uint8_t model;
};

// Takes the first device, of the filter model when that is not 0.
bool sTakeFirst(const linkSpec* found, uint8_t* counted, void* ref) {
  EnumerateReference* e = static_cast<EnumerateReference*>(ref);
  // Returning true skips a device of another model and lets the enumeration go on; the first match
  // is copied and false is returned.
  if (e->model != 0 && found->model != e->model) return true;
  std::memcpy(e->spec, found, sizeof(linkSpec));
  *counted = 1;
  return false;
}

// Module addresses must be even and non-zero: 2 and 4 pass, while 0, 1 and 3 give aErrPacket in
// send and receive.
bool sModuleAddressOk(uint8_t module) {
  return module != 0 && (module & 1) == 0;
}

// The statuses waitForLink keeps polling through; any other status ends the wait.
bool sComingUp(linkStatus status) {
  return status == kLinkStatusStopped || status == kLinkStatusStarting || status == kLinkStatusSyncing;
}

}  // namespace

// ---- Link::impl

Link::impl::impl(Link* owner, const char* linkName) : link(owner) {
  if (linkName != nullptr) {
    // The name is cut at kLinkMaxName characters. hasName keeps a null name apart from an empty
    // one, so getName returns null only when no name was given.
    name.assign(linkName, strnlen(linkName, kLinkMaxName));
    hasName = true;
  }
}

Link::impl::~impl() {
  // Before the engine link goes: the filter refers to this impl.
  stopStreaming(true);
  aLinkRef id = linkId.exchange(0);
  if (id != 0) (void)aLink_Destroy(&id);
  spec.reset();
  destroyLogger();
}

void Link::impl::destroyLogger() {
  // loggerMutex also guards logger in enablePacketLog and disablePacketLog, so teardown cannot
  // race with creation.
  std::lock_guard<std::mutex> lock(loggerMutex);
  if (logger != nullptr) (void)aLogger_Destroy(&logger);
}

bool Link::impl::connected() const {
  const aLinkRef id = linkId.load();
  // Only kLinkStatusRunning counts as connected, so setLinkSpecifier and setConfig still go
  // through while a link is starting or syncing.
  return id != 0 && aLink_GetStatus(id) == kLinkStatusRunning;
}

aErr Link::impl::linkCreateHelper(const linkSpec& s, aLinkRef reference) {
  // No lock here: the engine serialises creation per device and connects
  // without holding its own lock, so one unreachable module cannot stall
  // links to other modules.
  if (s.type < USB || s.type > AWEFT_SERIAL) return aErrMode;
  // Read for every type but used only by the IP-based branches.
  const uint16_t port = static_cast<uint16_t>(s.t.ip.ipPort);
  if (isAWEFT(s.type)) {
    // An aWeft link is a client of a server, passed the other link's identifier (or 0) as
    // reference, and is allowed only when config.enabled is set.
    if (!config.enabled) return aErrConfiguration;
    linkId.store(aLink_CreateClient(s.t.ip.ipAddress, port, reference));
    return aErrNone;
  }
  aLinkRef id = 0;
  switch (s.type) {
    case USB:
      id = aLink_CreateUSB(s.serialNumber);
      break;
    case TCPIP:
      id = aLink_CreateTCPIP(s.serialNumber, s.t.ip.ipAddress, port);
      break;
    case SERIAL: {
      // The buffer is one byte longer and zero-filled, so the name is terminated even when the
      // spec's field uses all kLinkSpecPortNameSize bytes.
      char portName[kPortNameBuffer] = {};
      std::memcpy(portName, s.t.serial.portName, kLinkSpecPortNameSize);
      id = aLink_CreateSerial(s.serialNumber, portName, s.t.serial.baudRate);
      break;
    }
    // Other in-range types leave id at 0, which connectHelper reports as aErrConnection.
    default:
      break;
  }
  if (id != 0 && config.enabled) {
    // Shared: the device link goes behind a device server and this link
    // talks to it as one more client.
    aCorvalithDebug_Printf(aDEBUG_LINK, "Creating Server: real_stem id: %d\n", static_cast<int>(id));
    aLinkRef client =
        aLink_CreateServer(id, &config.assignedPort, &config.networkInterface, config.localOnly);
    aCorvalithDebug_Printf(aDEBUG_LINK, "Creating Server: m_stem id: %d\n", static_cast<int>(client));
    // When the server cannot be made, the device link is destroyed and id becomes 0, so connect
    // fails with aErrConnection.
    if (client == 0) {
      aCorvalithDebug_Printf(aDEBUG_LINK, "Failed to create server\n");
      (void)aLink_Destroy(&id);
    }
    id = client;
  }
  linkId.store(id);
  return aErrNone;
}

aErr Link::impl::waitForLink(int rounds) const {
  const aLinkRef id = linkId.load();
  linkStatus status = aLink_GetStatus(id);
  switch (status) {
    case kLinkStatusRunning:
      return aErrNone;
    // A stopping link gives aErrBusy, the failure statuses give aErrConnection, and an
    // unrecognised status falls to aErrDuplicate.
    case kLinkStatusStopping:
      return aErrBusy;
    case kLinkStatusNoStream:
    case kLinkStatusIOError:
    case kLinkStatusError:
      return aErrConnection;
    case kLinkStatusStopped:
    case kLinkStatusStarting:
    case kLinkStatusSyncing:
      // Only a link still coming up is worth waiting for; one that fails on
      // the way (I/O error, stream gone) is given up at once.
      for (int i = 0; i < rounds && sComingUp(status); ++i) {
        aTime_MSSleep(kWaitForLinkPollMs);
        status = aLink_GetStatus(id);
      }
      return status == kLinkStatusRunning ? aErrNone : aErrConnection;
    default:
      return aErrDuplicate;
  }
}

aErr Link::impl::connectHelper(aLinkRef reference) {
  if (!spec) return aErrConfiguration;
  const aErr err = linkCreateHelper(*spec, reference);
  if (err != aErrNone) return err;
  // linkCreateHelper returns aErrNone even when creation yielded no link; this check catches that.
  if (linkId.load() == 0) return aErrConnection;
  return waitForLink(kWaitForLinkRounds);
}

aErr Link::impl::discoveryAndConnectHelper(linkType type, uint32_t serialNumber, uint8_t model) {
  linkSpec* found = nullptr;
  // A serial number selects one module; 0 takes the first enumerated device of the model, or of
  // any model when the model is 0.
  if (serialNumber != 0) {
    found = aDiscovery_FindModule(type, serialNumber, config.networkInterface);
  } else {
    found = aLinkSpec_Create(type);
    if (found == nullptr) return aErrResource;
    found->model = model;
    EnumerateReference ref{found, model};
    // A count of 0 means no device matched, so the blank spec is freed.
    if (aDiscovery_EnumerateModules(type, sTakeFirst, &ref, config.networkInterface) == 0) {
      (void)aLinkSpec_Destroy(&found);
    }
  }
  if (found == nullptr) return aErrNotFound;
  // A connected link keeps its spec; connect then refuses it.
  (void)link->setLinkSpecifier(*found);
  (void)aLinkSpec_Destroy(&found);
  return link->connect();
}

// ---- Link

Link::Link(const char* name) : m_impl(new (std::nothrow) impl(this, name)) {}

Link::Link(const linkSpec& spec, const char* name) : Link(name) {
  // When either allocation fails the spec stays unset, and connect later returns
  // aErrConfiguration.
  if (m_impl) m_impl->spec.reset(new (std::nothrow) linkSpec(spec));
}

Link::~Link() = default;

aErr Link::discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model) {
  if (!m_impl) return aErrInitialization;
  aErr err = m_impl->discoveryAndConnectHelper(type, serialNumber, model);
  const bool retry = err == aErrNotFound || err == aErrInitialization || err == aErrConnection;
  const bool fallbackType = type == USB || type == TCPIP || isAWEFT(type);
  // Only a not-found, initialisation or connection failure is retried, once, with the other
  // transport: aWeft types fall back to USB, while USB and TCPIP fall back to AWEFT, using the
  // same serial number and model.
  if (retry && fallbackType && m_impl->config.fallback) {
    const linkType other = isAWEFT(type) ? USB : AWEFT;
    aCorvalithDebug_Printf(aDEBUG_LINK, "Executing Fallback - old type: %d - new type: %d\n",
                           static_cast<int>(type), static_cast<int>(other));
    err = m_impl->discoveryAndConnectHelper(other, serialNumber, model);
  }
  return err;
}

aErr Link::connect() {
  if (!m_impl) return aErrInitialization;
  // An existing engine link is never replaced; disconnect must come first.
  if (m_impl->linkId.load() != 0) return aErrConnection;
  return m_impl->connectHelper(0);
}

aErr Link::connectThroughLinkModule(Link* other) {
  if (!m_impl) return aErrInitialization;
  if (other == nullptr || !other->m_impl) return aErrInitialization;
  const aLinkRef otherId = other->m_impl->linkId.load();
  if (otherId == 0) return aErrInitialization;
  // This link never holds the other link's identifier without a use of its
  // own: a failed creation must not leave it able to release the other's.
  if (m_impl->linkId.load() != 0) return aErrConnection;
  return m_impl->connectHelper(otherId);
}

bool Link::isConnected() const {
  return m_impl && m_impl->connected();
}

linkStatus Link::getStatus() const {
  if (!m_impl) return kLinkStatusError;
  const aLinkRef id = m_impl->linkId.load();
  // No engine link also reports kLinkStatusError, the same as an engine error.
  return id == 0 ? kLinkStatusError : aLink_GetStatus(id);
}

uint32_t Link::getDropCount() const {
  if (!m_impl) return 0;
  const aLinkRef id = m_impl->linkId.load();
  return id == 0 ? 0 : aLink_GetDropCount(id);
}

aErr Link::disconnect() {
  if (!m_impl) return aErrNone;
  // The packet log copies this engine link only; a new link starts afresh.
  m_impl->destroyLogger();
  // The values and callbacks belong to this engine link; a new one starts
  // without streams, as the module does.
  m_impl->stopStreaming(true);
  // exchange(0) clears the identifier before destruction, so other calls see 0 and cannot reuse a
  // destroyed link; disconnect always succeeds.
  aLinkRef id = m_impl->linkId.exchange(0);
  if (id != 0) (void)aLink_Destroy(&id);
  return aErrNone;
}

aErr Link::reset() {
  if (!m_impl) return aErrNone;
  const aLinkRef id = m_impl->linkId.load();
  if (id != 0) {
    (void)aLink_Reset(id);
    // Called after every reset of an existing link; the reset's own result is ignored.
    m_impl->restoreStreamFilter();
  }
  return aErrNone;
}

aErr Link::getModuleAddress(uint8_t* address) {
  // Zeroed first, so every failure path leaves the address at 0.
  if (address != nullptr) *address = 0;
  if (address == nullptr) return aErrParam;
  if (!isConnected()) return aErrNotReady;
  const aLinkRef id = m_impl->linkId.load();
  const uint8_t none = 0;
  aPacket* query = aPacket_CreateWithData(kLinkSyncAddress, 0, &none);
  if (query == nullptr) return aErrResource;
  aCorvalithDebug_Printf(aDEBUG_LINK, "getModuleAddress");
  const aErr err = aLink_PutPacket(id, query);
  (void)aPacket_Destroy(&query);
  if (err != aErrNone) return aErrNotReady;
  aCorvalithDebug_Printf(aDEBUG_LINK, "getModuleAddress wait");
  // The address field of the first zero-length packet within kLinkReplyTimeoutMs is taken as the
  // module's address.
  aPacket* reply = aLink_AwaitFirst(id, sAddressReplyFilter, nullptr, kLinkReplyTimeoutMs);
  if (reply == nullptr) return aErrNotReady;
  *address = reply->address;
  (void)aPacket_Destroy(&reply);
  return aErrNone;
}

aErr Link::sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data) {
  if (!isConnected()) return aErrConnection;
  // The command byte goes before the data, so the packet length is length + 1: command 0x12 with 2
  // data bytes is a 3-byte packet.
  if (length > kLinkMaxCommandData || (length > 0 && data == nullptr)) return aErrParam;
  if (!sModuleAddressOk(module)) return aErrPacket;
  uint8_t bytes[kMaxPacketData];
  bytes[0] = command;
  if (length > 0) std::memcpy(bytes + 1, data, length);
  aPacket* packet = aPacket_CreateWithData(module, static_cast<uint8_t>(length + 1), bytes);
  if (packet == nullptr) return aErrResource;
  const aErr err = aLink_PutPacket(m_impl->linkId.load(), packet);
  (void)aPacket_Destroy(&packet);
  return err;
}

aErr Link::receivePacket(uint8_t module, const uint8_t* match, uint8_t* length, uint8_t* out) {
  return receivePacket(module, match, length, out, kLinkReplyTimeoutMs);
}

aErr Link::receivePacket(uint8_t module, const uint8_t* match, uint8_t* length, uint8_t* out,
                         int32_t timeoutMs) {
  // As receiveUEI: a reply queued before the link lost step is delivered.
  if (!m_impl || m_impl->linkId.load() == 0) return aErrConnection;
  // *length enters as the match prefix length and leaves as the received length, so out must hold
  // a whole packet.
  if (length == nullptr || out == nullptr || *length > kMaxPacketData || (*length > 0 && match == nullptr)) {
    return aErrParam;
  }
  if (!sModuleAddressOk(module)) return aErrPacket;
  MatchReference ref{match, *length};
  // Sampled before waiting, so a null result counts as a timeout when a reply was owed and as a
  // lost connection otherwise.
  const bool inStep = aLink_AwaitsReply(m_impl->linkId.load(), timeoutMs);
  aPacket* packet = aLink_AwaitFirst(m_impl->linkId.load(), sMatchFilter, &ref, timeoutMs);
  if (packet == nullptr) return inStep ? aErrTimeout : aErrConnection;
  *length = packet->length;
  std::memcpy(out, packet->data, packet->length);
  (void)aPacket_Destroy(&packet);
  return aErrNone;
}

aErr Link::dropMatchingPackets(const uint8_t* match, uint8_t length, size_t* dropped) {
  if (!m_impl || m_impl->linkId.load() == 0) return aErrConnection;
  if (length > kMaxPacketData || (length > 0 && match == nullptr)) return aErrParam;
  MatchReference ref{match, length};
  // Every queued inbound packet starting with the prefix is discarded; a length of 0 discards them
  // all.
  const size_t n = aLink_DrainPackets(m_impl->linkId.load(), sMatchFilter, &ref);
  if (dropped != nullptr) *dropped = n;
  return aErrNone;
}

aErr Link::getLinkSpecifier(linkSpec* spec) const {
  if (spec == nullptr) return aErrParam;
  if (!m_impl || !m_impl->spec) return aErrNotFound;
  *spec = *m_impl->spec;
  return aErrNone;
}

aErr Link::setLinkSpecifier(const linkSpec& spec) {
  if (!m_impl) return aErrInitialization;
  // Refused only while running; a spec can be swapped while the link is starting.
  if (isConnected()) return aErrBusy;
  std::unique_ptr<linkSpec> copy(new (std::nothrow) linkSpec(spec));
  if (!copy) return aErrResource;
  m_impl->spec = std::move(copy);
  return aErrNone;
}

const char* Link::getName() const {
  return m_impl && m_impl->hasName ? m_impl->name.c_str() : nullptr;
}

aErr Link::getConfig(aWeftConfig* config) const {
  if (config == nullptr) return aErrParam;
  if (!m_impl) return aErrInitialization;
  *config = m_impl->config;
  return aErrNone;
}

aErr Link::setConfig(const aWeftConfig& config) {
  if (!m_impl) return aErrInitialization;
  // Refused while running with aErrMode, which differs from setLinkSpecifier's aErrBusy.
  if (isConnected()) return aErrMode;
  m_impl->config = config;
  return aErrNone;
}

aErr Link::enablePooledPackets(bool enable) {
  if (!m_impl) return aErrInitialization;
  // With no engine link, identifier 0 is passed on to the engine.
  return aLink_EnablePooledPackets(m_impl->linkId.load(), enable);
}

aErr Link::enablePacketLog(const char* path) {
  if (!m_impl) return aErrInitialization;
  const aLinkRef id = m_impl->linkId.load();
  if (id == 0) return aErrConfiguration;
  aErr err = aLink_PacketDebug_Enable(id);
  if (err != aErrNone) return err;
  std::lock_guard<std::mutex> lock(m_impl->loggerMutex);
  // The logger is created once and reused by later enables; the path applies only on creation.
  if (m_impl->logger == nullptr) {
    m_impl->logger = aLogger_Create(id, sPacketLogProc, path);
    if (m_impl->logger == nullptr) return aErrResource;
  }
  err = aLogger_Enable(m_impl->logger);
  if (err != aErrNone) return err;
  static const char kStart[] = "START";
  // sizeof includes the terminator, so the marker record is 6 bytes.
  return aLink_PacketDebug_Write(id, kPacketLogText, sizeof kStart, reinterpret_cast<const uint8_t*>(kStart));
}

aErr Link::disablePacketLog() {
  if (!m_impl) return aErrInitialization;
  const aLinkRef id = m_impl->linkId.load();
  if (id == 0) return aErrConfiguration;
  // Both are disabled even if the first fails; the engine's error takes precedence in the result.
  const aErr err = aLink_PacketDebug_Disable(id);
  std::lock_guard<std::mutex> lock(m_impl->loggerMutex);
  const aErr loggerErr = m_impl->logger != nullptr ? aLogger_Disable(m_impl->logger) : aErrNone;
  return err != aErrNone ? err : loggerErr;
}

aLinkRef Link::getLinkRef() const {
  return m_impl ? m_impl->linkId.load() : 0;
}

}  // namespace Corvalith
}  // namespace Tessaron
