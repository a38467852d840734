// KeyValueStore::Load over a settings file of untrusted bytes, read from
// disk the way the store reads it (line buffer, over-long lines, NUL bytes,
// no final newline). Loading a readable file succeeds; every entry is
// trimmed and free of "=", NUL and line ends; and saving what was loaded and
// loading that again gives the same entries, except those whose written line
// the reader skips by rule (a key starting with "#", or "=" alone).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "updater/KeyValueStore.h"

namespace {

void sCheck(bool ok) {
  if (!ok) std::abort();
}

bool sIsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool sTrimmed(const std::string& text) {
  return text.empty() || (!sIsSpace(text.front()) && !sIsSpace(text.back()));
}

// A private directory for the two files, made once per process; a plain
// array, so it outlives the exit handler that removes it.
char sDir[] = "/tmp/settings_load_fuzz.XXXXXX";

void sRemoveDirectory() {
  const std::string dir(sDir);
  (void)std::remove((dir + "/loaded").c_str());
  (void)std::remove((dir + "/saved").c_str());
  (void)rmdir(sDir);
}

std::string sDirectory() {
  static const bool made = mkdtemp(sDir) != nullptr && std::atexit(sRemoveDirectory) == 0;
  sCheck(made);
  return sDir;
}

void sWrite(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  sCheck(f != nullptr);
  sCheck(size == 0 || std::fwrite(data, 1, size, f) == size);
  sCheck(std::fclose(f) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string loaded = sDirectory() + "/loaded";
  const std::string saved = sDirectory() + "/saved";
  sWrite(loaded, data, size);

  KeyValueStore store;
  sCheck(store.Load(loaded.c_str()) == aErrNone);
  sCheck(!store.readFailed && !store.modified);
  for (const auto& [key, value] : store.entries) {
    for (const std::string* text : {&key, &value}) {
      sCheck(sTrimmed(*text));
      sCheck(text->find('\0') == std::string::npos && text->find('\n') == std::string::npos);
    }
    sCheck(key.find('=') == std::string::npos);
  }

  sCheck(store.Save(saved.c_str()) == aErrNone);
  KeyValueStore again;
  sCheck(again.Load(saved.c_str()) == aErrNone);
  size_t skipped = 0;
  for (const auto& [key, value] : store.entries) {
    if ((!key.empty() && key[0] == '#') || (key.empty() && value.empty())) {
      ++skipped;
      sCheck(again.entries.count(key) == 0);
      continue;
    }
    const auto it = again.entries.find(key);
    sCheck(it != again.entries.end() && it->second == value);
  }
  sCheck(again.entries.size() + skipped == store.entries.size());
  return 0;
}
