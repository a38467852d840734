// The history-line parser over untrusted bytes. A line that parses must be
// written back by History_Line to the same bytes (the writer escapes what the
// reader unescapes, and the CRC covers both).
#include <cstdint>
#include <string>

#include "updater/History.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  HistoryRecord record;
  if (!History_ParseLine(line, record)) return 0;
  // Fields past the writer's cap are cut when written, so only lines within
  // it must come back whole.
  for (const std::string* field :
       {&record.time, &record.action, &record.transport, &record.beforeVersion, &record.afterVersion,
        &record.firmware, &record.result, &record.cause, &record.tool, &record.message}) {
    if (field->size() > kHistoryFieldCapBytes) return 0;
  }
  const std::string written = History_Line(record);
  HistoryRecord again;
  if (!History_ParseLine(written.substr(0, written.size() - 1), again)) __builtin_trap();
  if (History_Line(again) != written) __builtin_trap();
  return 0;
}
