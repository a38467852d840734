// The jobs that need only the local store and firmware files: opening the
// store, the local build list (-L), checking a firmware file (-C) and showing
// what the store knows about a device (-I).
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "common/Log.h"
#include "common/aText.h"
#include "unix/aDirectory.h"
#include "unix/aFile.h"
#include "updater/BirdFile.h"
#include "updater/History.h"
#include "updater/JobSteps.h"
#include "updater/KeyValueStore.h"
#include "updater/ShownText.h"
#include "updater/UpdateServerRequest.h"
#include "updater/Updater.h"
#include "updater/UpdaterStore.h"

namespace {

// Build names are file names cut at the first occurrence of this text; a name without it is kept
// whole.
const char* const kBirdExtension = ".bird";

}  // namespace

namespace {

// The device's stored builds with the version each file names (empty for a
// file that does not load).
std::map<std::string, std::string> sLocalBuilds(UpdaterStore& store, unsigned serialNumber) {
  std::map<std::string, std::string> builds;
  std::vector<UpdaterStoreItem> items;
  (void)store.FindLocalBuilds(serialNumber, items);
  for (const UpdaterStoreItem& item : items) {
    const std::string key = item.name.substr(0, item.name.find(kBirdExtension));
    std::string version;
    // An entry that is not valid is listed with an empty version without its file being opened.
    if (item.IsValid()) {
      const std::string path = item.basePath + "/" + item.name;
      // A file that does not load is listed with an empty version instead
      // of ending the listing.
      BirdFile file;
      file.path = path;
      if (file.Load() && !file.GetVersion().empty()) {
        version = ShownText(file.GetVersion());
        Log::log(DEBUG_Updater, "Found VERSION in birdfile: %s - Version: \n", path.c_str());
      } else {
        Log::log(DEBUG_Updater, "Could NOT file VERSION in birdfile: %s\n", path.c_str());
      }
    }
    // emplace keeps the first entry when two file names cut to the same key.
    builds.emplace(key, version);
  }
  return builds;
}

// Shows "-" only when both parts are empty; "1.2" and 300 give "1.2 (build 300)", an empty version
// with build 5 gives " (build 5)".
std::string sFirmwareText(const std::string& version, uint32_t build) {
  if (version.empty() && build == 0) return "-";
  return version + " (build " + std::to_string(build) + ")";
}

// The device's history, newest first, in columns as wide as their widest
// entry; a failure's cause on the line under it.
void sShowHistory(UpdaterDisplayInterface& display, const std::vector<HistoryRecord>& records,
                  size_t skipped) {
  const int info = UpdaterDisplayInterface::INFO;
  display.message(info, "History:");
  if (records.empty()) display.message(info, "    none");
  constexpr size_t kColumns = 9;
  typedef std::array<std::string, kColumns> Row;
  // rows[0] is the header, so the note for rows[i] is notes[i - 1].
  std::vector<Row> rows = {
      {"Time (UTC)", "Action", "Transport", "Before", "After", "Firmware", "Result", "Seconds", "Tool"}};
  std::vector<std::string> notes;  // message and cause of each row
  // Walked from the back, so the last record read is shown first.
  for (auto r = records.rbegin(); r != records.rend(); ++r) {
    char seconds[32];
    // Duration in seconds to one decimal: 1234 ms shows as 1.2.
    std::snprintf(seconds, sizeof seconds, "%.1f", r->durationMs / 1000.0);
    rows.push_back({ShownText(r->time), ShownText(r->action), ShownText(r->transport),
                    ShownText(sFirmwareText(r->beforeVersion, r->beforeBuild)),
                    ShownText(sFirmwareText(r->afterVersion, r->afterBuild)), ShownText(r->firmware),
                    ShownText(r->result), seconds, ShownText(r->tool)});
    std::string note;
    if (!r->message.empty()) note += "        message: " + ShownText(r->message);
    if (!r->cause.empty())
      note += std::string(note.empty() ? "" : "\n") + "        cause: " + ShownText(r->cause);
    notes.push_back(note);
  }
  // Widths include the header, so no column is narrower than its title.
  std::array<size_t, kColumns> widths{};
  for (const Row& row : rows) {
    for (size_t c = 0; c < kColumns; ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  // With no records the start index is already past the end, so not even the header line follows
  // "none".
  for (size_t i = records.empty() ? rows.size() : 0; i < rows.size(); ++i) {
    std::string line = "   ";
    for (size_t c = 0; c < kColumns; ++c) {
      line += ' ';
      line += rows[i][c];
      // Every column but the last is padded to its width plus one space: a 3-character cell in a
      // 10-wide column gets 8 spaces.
      if (c + 1 < kColumns) line.append(widths[c] - rows[i][c].size() + 1, ' ');
    }
    display.message(info, "%s", line.c_str());
    if (i > 0 && !notes[i - 1].empty()) display.message(info, "%s", notes[i - 1].c_str());
  }
  if (skipped > 0) display.message(info, "    %zu unreadable history line(s) skipped", skipped);
}

}  // namespace

// Opens the store for this call only; a store that fails to open gives an empty map.
std::map<std::string, std::string> Updater::Get_BuildListLocal(unsigned serialNumber) {
  updater_jobs::JobSteps steps(display, serverUrl, storePath, ueiBytesLoad);
  if (!steps.openStore("Get_BuildListLocal")) return {};
  return sLocalBuilds(steps.store(), serialNumber);
}

bool Updater::Check_BirdFile(const std::string& path) {
  const int info = UpdaterDisplayInterface::INFO;
  display.message(info, "BIRD file: %s", ShownText(path).c_str());
  BirdFile file;
  file.path = path;
  const bool loaded = file.Load();
  // Details appear only when the file loaded; validity is decided by UnusableReason either way.
  if (loaded) {
    display.message(info, "Format version: %04X", file.version);
    display.message(info, "Build: %u", file.GetBuild());
    display.message(info, "Version: %s", ShownText(file.GetVersion()).c_str());
    if (file.hasSerialOffsets) {
      display.message(info, "Serial number: generic");
    } else {
      display.message(info, "Serial number: %08X", file.GetSerialNumber());
    }
    display.message(info, "Model: %s", ShownText(file.GetModel()).c_str());
    display.message(info, "Blocks: %u", file.blockCount);
    display.message(info, "    %-15s %-6s %-11s %s", "Type", "Flags", "Length", "Address");
    for (const BirdBlock& block : file.blocks) {
      // Addresses are shown only for loader and firmware blocks; other types show "-".
      const bool addressed = block.type == BirdFile::BLOCK_LOADER || block.type == BirdFile::BLOCK_FIRMWARE;
      const std::string address = addressed ? aText_Hex32(block.address) : "-";
      display.message(info, "    %-15s %-6u %-11u %s", BirdFile::BlockTypeName(block.type), block.flags,
                      block.length, address.c_str());
    }
    if (file.hasSerialOffsets) {
      display.message(info, "Serial-number offsets: %08X (number), %08X (text)", file.serialNumberOffset,
                      file.descriptorOffset);
    }
    display.message(info, "File checksum: %08X", file.fileChecksum);
  }
  // An empty reason is the only valid case; any text fails the check and also becomes the
  // display's cause.
  const std::string problem = file.UnusableReason(loaded);
  if (!problem.empty()) {
    display.message(UpdaterDisplayInterface::ERROR, "File is not valid: %s", problem.c_str());
    display.cause(updater_jobs::BirdFileCause(path, problem));
    return false;
  }
  display.message(info, "File is valid");
  return true;
}

bool Updater::Read_StoredDevice(unsigned serialNumber, StoredDevice& device) {
  // Reset first, so a failed read leaves the caller an empty device.
  device = StoredDevice();
  updater_jobs::JobSteps steps(display, serverUrl, storePath, ueiBytesLoad);
  if (!steps.openStore("Show_StoredDevice")) return false;
  UpdaterStore* store = &steps.store();
  const std::string name = UpdaterStore::DeviceName(serialNumber);
  const std::string directory = store->BasePath() + "/" + name;
  // Only a device directory holds information; a stray file of that name
  // does not count. Nothing here writes: a missing settings file is reported,
  // not created.
  if (!store->FindDevice(name) || !aDirectory_Exists(directory.c_str())) {
    display.message(UpdaterDisplayInterface::ERROR, "No stored information for device [%08X]", serialNumber);
    display.cause(directory + ": no such device directory");
    return false;
  }
  const std::string settingsPath = directory + "/" + KeyValueStore::DEFAULT_FILENAME;
  // Opening and closing only tests that the file can be read; KeyValueStore then loads it by path.
  aFileRef probe = aFile_Open(settingsPath.c_str(), aFileModeReadOnly);
  if (probe != nullptr) {
    (void)aFile_Close(&probe);
    device.hasSettingsFile = true;
    device.settings = KeyValueStore(settingsPath).entries;
  }
  // The map orders builds by name; they are reordered by version for display.
  device.builds = UpdateServerRequest::SortBuildsByVersion(sLocalBuilds(*store, serialNumber));
  // History_Read also counts the lines it skipped, which the history display reports at its end.
  device.history = History_Read(directory, &device.skippedHistoryLines);
  return true;
}

bool Updater::Show_StoredDevice(unsigned serialNumber) {
  StoredDevice device;
  if (!Read_StoredDevice(serialNumber, device)) return false;
  const int info = UpdaterDisplayInterface::INFO;
  display.message(info, "Stored information for device [%08X]:", serialNumber);
  display.message(info, "Settings:");
  if (device.settings.empty()) display.message(info, "    none");
  for (const auto& entry : device.settings) {
    display.message(info, "    %s = %s", ShownText(entry.first).c_str(), ShownText(entry.second).c_str());
  }
  display.message(info, "Local builds:");
  const auto& builds = device.builds;
  if (builds.empty()) {
    display.message(info, "    none");
  } else {
    display.message(info, "    %-15.15s\t%-15.15s", "Build", "Version");
    for (const auto& build : builds) {
      // The version is not passed through ShownText again because sLocalBuilds already did;
      // %-15.15s pads and cuts each field to 15 characters.
      display.message(info, "    %-15.15s\t%-15.15s", ShownText(build.first).c_str(), build.second.c_str());
    }
  }
  sShowHistory(display, device.history, device.skippedHistoryLines);
  return true;
}
