// The link table: entries keyed by transport, identifiers that are never
// reused, and the use counts by which users of one device share its link.
#include <atomic>
#include <list>
#include <memory>
#include <mutex>

#include "common/aDebug.h"
#include "common/aLinkPrivate.h"
#include "common/aLinkTable.h"

namespace {

using aLinkDetail::Link;
using aLinkDetail::LinkPtr;

// The mutex guards the list, the identifier counter and every use count; it
// is never held while calling out of this file.
std::mutex gTableMutex;
std::list<LinkPtr> gTable;  // newest first
uint32_t gNextId = 1;
// Serialises creation so two callers cannot both make a link for one device.
std::mutex gCreateMutex;
std::atomic<aLinkClientStreamProc> gClientStreamProc{nullptr};

}  // namespace

namespace aLinkDetail {

LinkPtr lookup(aLinkRef id) {
  if (id == 0) return nullptr;
  std::lock_guard<std::mutex> lock(gTableMutex);
  for (const LinkPtr& link : gTable) {
    if (link->id == id) return link;
  }
  return nullptr;
}

LinkPtr lookupLive(aLinkRef id) {
  LinkPtr link = lookup(id);
  if (link && link->check.load() != kLinkCheck) return nullptr;
  return link;
}

aLinkRef createEntry(uint32_t type, uint32_t w0, uint32_t w1, uint32_t w2) {
  auto link = std::make_shared<Link>();
  link->type = type;
  link->words[0] = w0;
  link->words[1] = w1;
  link->words[2] = w2;
  std::lock_guard<std::mutex> lock(gTableMutex);
  // Identifiers are never reused; 0 is skipped when the counter wraps.
  if (gNextId == 0) gNextId = 1;
  link->id = gNextId++;
  gTable.push_front(link);
  aCorvalithDebug_Printf(aDEBUG_LINK, " sCreate2: ident0: %d, ident1: %d, ident2: %d, type: %d, new id: %d\n",
                         static_cast<int>(w0), static_cast<int>(w1), static_cast<int>(w2),
                         static_cast<int>(type), static_cast<int>(link->id));
  return link->id;
}

// Changes the use count; the new count, or -1 for an unknown link. When the
// count reaches 0 and extractAtZero is set, the entry leaves the table and is
// handed to *extracted.
int changeUseCount(aLinkRef id, int delta, bool extractAtZero, LinkPtr* extracted) {
  std::lock_guard<std::mutex> lock(gTableMutex);
  for (auto it = gTable.begin(); it != gTable.end(); ++it) {
    if ((*it)->id != id) continue;
    Link& link = **it;
    link.useCount = static_cast<int16_t>(link.useCount + delta);
    int count = link.useCount;
    aCorvalithDebug_Printf(aDEBUG_LINK, " sChangeUseCount(%d, %+d) ==> %d\n", static_cast<int>(id), delta,
                           count);
    if (count <= 0 && extractAtZero) {
      if (extracted) *extracted = *it;
      aCorvalithDebug_Printf(aDEBUG_LINK, "sExtractEntry() Links: head=%p, nextID=%d",
                             static_cast<void*>(gTable.front().get()), static_cast<int>(gNextId));
      gTable.erase(it);
      aCorvalithDebug_Printf(aDEBUG_LINK, "  sExtractEntry(%d) -  %d remaining\n", static_cast<int>(id),
                             static_cast<int>(gTable.size()));
      if (gTable.empty()) aCorvalithDebug_Printf(aDEBUG_LINK, "NO MORE LINKS");
    }
    return count;
  }
  return -1;
}

// The existing link for a device, with one more use; 0 when there is none.
// *refused is set when the device is served by a device server.
aLinkRef reuseEntry(uint32_t type, uint32_t serial, bool* refused) {
  *refused = false;
  std::lock_guard<std::mutex> lock(gTableMutex);
  for (const LinkPtr& link : gTable) {
    if (link->type != type || link->words[0] != serial) continue;
    if (link->server) {
      aCorvalithDebug_Printf(
          aDEBUG_LINK,
          "This device is already being used as a \"SERVER\". \nYou must connect by \"CLIENT\" ");
      *refused = true;
      return 0;
    }
    ++link->useCount;
    aCorvalithDebug_Printf(aDEBUG_LINK, "Using already created object:(0x%08X, running:%d, state=%d)",
                           link->id, link->running.load(), link->status.load());
    return link->id;
  }
  return 0;
}

std::mutex& createMutex() {
  return gCreateMutex;
}

void takeServerAndParent(Link& link, void** server, aLinkServerDestroyProc* destroy, aLinkRef* parent) {
  std::lock_guard<std::mutex> lock(gTableMutex);
  std::swap(*server, link.server);
  std::swap(*destroy, link.serverDestroy);
  std::swap(*parent, link.parent);
}

aLinkClientStreamProc clientStreamProc() {
  return gClientStreamProc.load();
}

}  // namespace aLinkDetail

using namespace aLinkDetail;

aLinkRef aLink_CreateEntry(uint32_t type, uint32_t word0, uint32_t word1, uint32_t word2) {
  return createEntry(type, word0, word1, word2);
}

aLinkRef aLink_FindEntry(uint32_t type, uint32_t word0) {
  std::lock_guard<std::mutex> lock(gTableMutex);
  for (const LinkPtr& link : gTable) {
    if (link->type == type && link->words[0] == word0) return link->id;
  }
  return 0;
}

aErr aLink_AddUse(aLinkRef id) {
  return changeUseCount(id, +1, false, nullptr) < 0 ? aErrParam : aErrNone;
}

int aLink_GetUseCount(aLinkRef id) {
  std::lock_guard<std::mutex> lock(gTableMutex);
  for (const LinkPtr& link : gTable) {
    if (link->id == id) return link->useCount;
  }
  return -1;
}

aErr aLink_AttachServer(aLinkRef id, void* server, aLinkServerDestroyProc destroy) {
  LinkPtr link = lookup(id);
  if (!link) return aErrParam;
  std::lock_guard<std::mutex> lock(gTableMutex);
  link->server = server;
  link->serverDestroy = destroy;
  return aErrNone;
}

aErr aLink_SetParent(aLinkRef id, aLinkRef parent) {
  LinkPtr link = lookup(id);
  if (!link) return aErrParam;
  std::lock_guard<std::mutex> lock(gTableMutex);
  link->parent = parent;
  return aErrNone;
}

void aLink_SetClientStreamProc(aLinkClientStreamProc proc) {
  gClientStreamProc.store(proc);
}
