/*
 * Keeps the firmware store in the file system. UpdaterStore makes sure its base directory exists
 * and then calls RemoveLeftovers, so stale temporaries are swept before any lookup. Devices are
 * found or added as base-directory entries named by DeviceName, and each yields an
 * UpdaterStoreItem whose path is basePath/name. Name lookups list one directory through
 * aDirectory_List with a callback that compares each entry's own name exactly. Failing to create a
 * directory throws std::runtime_error, while listing errors are ignored and read as "nothing
 * found".
 */
#include "updater/UpdaterStore.h"

#include <cstring>
#include <stdexcept>

#include "common/Log.h"
#include "common/aText.h"
#include "unix/aDirectory.h"
#include "unix/aFile.h"
#include "unix/aFileReplace.h"

namespace {

constexpr unsigned kDirectoryMode = 0755;

std::string sJoin(const std::string& first, const std::string& second) {
  return first + "/" + second;
}

// The entry's own name: the part of its full path after the last separator.
const char* sEntryName(const char* fullPath) {
  // The last '/' marks where the entry's own name starts: "store/40F5849A" gives "40F5849A", and a
  // path with no slash is returned whole.
  const char* slash = std::strrchr(fullPath, '/');
  return slash ? slash + 1 : fullPath;
}

bool sIsDotEntry(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

void sEnsureDirectory(const std::string& path) {
  if (aDirectory_Exists(path.c_str())) {
    Log::log(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
    return;
  }
  // A plain file at the path is reported by name here rather than as an error code from
  // aDirectory_Ensure.
  if (aFile_Exists(path.c_str())) {
    throw std::runtime_error("UpdaterStore: " + path + " exists and is a file");
  }
  const aErr err = aDirectory_Ensure(path.c_str(), kDirectoryMode);
  if (err != aErrNone) {
    throw std::runtime_error("UpdaterStore: Could not create directory " + path + " error " +
                             std::to_string(static_cast<int>(err)));
  }
  Log::log(DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path.c_str());
}

// Listing state of a name search. Matching is on the entry's own name only:
// a base path that happens to contain the searched text must not match.
struct NameSearch {
  // Points at the caller's string and is set by sSearch, so a NameSearch is only meaningful during
  // that call.
  const std::string* name;
  bool found = false;
  std::string fullPath;
  bool isDirectory = false;
};

bool sFindItem(const aDirectoryListData* data, void* ref) {
  auto* search = static_cast<NameSearch*>(ref);
  Log::log(DEBUG_Updater, "%s([%s], %d, %d) searching for %s\n", "_find_item", data->fullPath,
           static_cast<int>(data->isDirectory), static_cast<int>(data->size), search->name->c_str());
  const char* entry = sEntryName(data->fullPath);
  // Returning true lets the listing go on. A match records the path and kind and returns false.
  if (sIsDotEntry(entry) || *search->name != entry) return true;
  search->found = true;
  search->fullPath = data->fullPath;
  search->isDirectory = data->isDirectory != 0;
  return false;
}

bool sSearch(const std::string& directory, const std::string& name, NameSearch* search) {
  search->name = &name;
  (void)aDirectory_List(directory.c_str(), sFindItem, search);
  Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", search->found ? "Found" : "Not Found",
           name.c_str());
  return search->found;
}

struct BuildListing {
  std::string directory;
  std::vector<UpdaterStoreItem>* items;
};

bool sFindItems(const aDirectoryListData* data, void* ref) {
  auto* listing = static_cast<BuildListing*>(ref);
  Log::log(DEBUG_Updater, "%s([%s], %d, %d)\n", "_find_items", data->fullPath,
           static_cast<int>(data->isDirectory), static_cast<int>(data->size));
  const char* entry = sEntryName(data->fullPath);
  // Hidden entries (".", "..", ".settings", temporary files) are never builds.
  if (entry[0] == '.') return true;
  // Build items carry no settings; loading them would create files inside
  // what may be a firmware file's path.
  UpdaterStoreItem item;
  item.basePath = listing->directory;
  item.name = entry;
  item.kind = data->isDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE;
  listing->items->push_back(item);
  return true;
}

}  // namespace

UpdaterStoreItem::UpdaterStoreItem(const std::string& base, const std::string& entryName,
                                   store_item_t entryKind)
    : basePath(base), name(entryName), kind(entryKind) {
  // The three-argument constructor always tries to load basePath/name/DEFAULT_FILENAME. The store
  // only builds items this way for directory entries.
  const std::string settingsPath = sJoin(Path(), KeyValueStore::DEFAULT_FILENAME);
  // A failure stays in settings.readFailed, which callers check before they
  // record anything; the item is still listed.
  if (settings.Load(settingsPath.c_str()) != aErrNone) {
    Log::log(DEBUG_Updater, "Could not load %s\n", settingsPath.c_str());
  }
}

std::string UpdaterStoreItem::Path() const {
  return sJoin(basePath, name);
}

bool UpdaterStoreItem::FileExists(const std::string& fileName) const {
  NameSearch search;
  return sSearch(Path(), fileName, &search);
}

aErr UpdaterStoreItem::WriteFile(const std::string& fileName, const uint8_t* data, size_t length) {
  // Null data is refused before any file is touched.
  if (data == nullptr) return aErrNotFound;
  return aFile_Replace(sJoin(Path(), fileName).c_str(), data, length);
}

BirdFile UpdaterStoreItem::ReadBirdFile(const std::string& fileName) const {
  const std::string filePath = sJoin(Path(), fileName);
  // The header check comes before loading, so a bad file throws with its path instead of failing
  // inside BirdFile.
  if (!BirdFile::VerifyFile(filePath.c_str())) {
    throw std::runtime_error("Invalid bird " + filePath);
  }
  return BirdFile(filePath.c_str());
}

namespace {

bool sRemoveLeftoversIn(const aDirectoryListData* data, void* ref) {
  const char* entry = sEntryName(data->fullPath);
  // Only real subdirectories are swept. The "." and ".." entries would otherwise repeat the base
  // directory or leave the store.
  if (data->isDirectory && !sIsDotEntry(entry)) {
    *static_cast<size_t*>(ref) += aFile_RemoveStaleReplaceTemps(data->fullPath);
  }
  return true;
}

}  // namespace

UpdaterStore::UpdaterStore(const std::string& base) : basePath(base) {
  // The directory must exist before the sweep lists it.
  sEnsureDirectory(basePath);
  (void)RemoveLeftovers();
}

size_t UpdaterStore::RemoveLeftovers() const {
  size_t removed = aFile_RemoveStaleReplaceTemps(basePath.c_str());
  (void)aDirectory_List(basePath.c_str(), sRemoveLeftoversIn, &removed);
  if (removed > 0) Log::log(DEBUG_Updater, "UpdaterStore: removed %zu leftover temporary files.\n", removed);
  return removed;
}

std::string UpdaterStore::DeviceName(uint32_t serialNumber) {
  // Header contract: 0x40F5849A becomes "40F5849A", the same name used for lookups and for
  // creating directories.
  return aText_Hex32(serialNumber);
}

UpdaterStoreItem UpdaterStore::AddDevice(uint32_t serialNumber) {
  return AddDevice(DeviceName(serialNumber));
}

UpdaterStoreItem UpdaterStore::AddDevice(const std::string& name) {
  // sEnsureDirectory does nothing for an existing directory, so adding a known device again is
  // harmless.
  sEnsureDirectory(sJoin(basePath, name));
  return UpdaterStoreItem(basePath, name, STORE_ITEM_DIRECTORY);
}

bool UpdaterStore::FindDevice(uint32_t serialNumber, UpdaterStoreItem* item) const {
  return FindDevice(DeviceName(serialNumber), item);
}

bool UpdaterStore::FindDevice(const std::string& name, UpdaterStoreItem* item) const {
  NameSearch search;
  if (!sSearch(basePath, name, &search)) return false;
  if (item != nullptr) {
    const size_t slash = search.fullPath.rfind('/');
    // The parent is rebuilt from the path the listing reported; a path with no slash falls back to
    // basePath.
    const std::string parent = slash == std::string::npos ? basePath : search.fullPath.substr(0, slash);
    *item = UpdaterStoreItem(parent, sEntryName(search.fullPath.c_str()),
                             search.isDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE);
  }
  return true;
}

bool UpdaterStore::FindLocalBuilds(uint32_t serialNumber, std::vector<UpdaterStoreItem>& items) const {
  const std::string name = DeviceName(serialNumber);
  // An unknown device is not an error: items stays as it was and the result is still true.
  if (!FindDevice(name)) return true;
  BuildListing listing{sJoin(basePath, name), &items};
  (void)aDirectory_List(listing.directory.c_str(), sFindItems, &listing);
  return true;
}
