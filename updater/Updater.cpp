/*
 * Builds Updater objects, either from raw settings or as a copy of another Updater's settings that
 * reports through a different display.
 */
#include "updater/Updater.h"

// A null url or path is stored as an empty string.
Updater::Updater(const char* url, const char* path, UpdaterDisplayInterface& disp)
    : serverUrl(url ? url : ""), storePath(path ? path : ""), display(disp) {}

Updater::Updater(const Updater& settings, UpdaterDisplayInterface& disp)
    : serverUrl(settings.serverUrl),
      storePath(settings.storePath),
      display(disp),
      ueiBytesLoad(settings.ueiBytesLoad),
      buildNamed(settings.buildNamed),
      historyMessage(settings.historyMessage),
      toolVersion(settings.toolVersion) {}
