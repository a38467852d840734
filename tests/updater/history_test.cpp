// The device history file: fixed lines (made outside the product, CRCs by
// zlib's crc32 in a script) read field by field, records written and read
// back, and the lines a crash or a full disk leaves behind skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/TempFiles.h"
#include "updater/History.h"

namespace {

// A fixed update record: tab-separated fields starting with the format tag "v1", an empty cause
// field between "ok" and 20500, and a message whose escaped "\t" reads back as a real tab.
const std::string kUpdateLine =
    "v1\t2024-05-01T12:34:56Z\tupdate\tTCP/IP\t2.16.2\t1270\t2.16.3\t1280\tnext.bird\tok\t\t20500\t1.0.0\t"
    "bench\\tswap\td583facd";
// The message escapes "\n" and "\\", which parse to a newline and a single backslash; writing the
// parsed record must give back these exact bytes plus a newline.
const std::string kDifferentLine =
    "v1\t2024-05-03T09:15:00Z\tupdate\tUSB\t2.16.3\t1280\t2.10.3\t2410\t3140.bird\tdifferent\tcame back "
    "running "
    "2.10.3 (build 2410), expected 2.11.0 (build 3140)\t21000\t1.0.0\tline one\\nline two \\\\ "
    "done\td4045002";

// The cause holds a raw tab and an ESC byte, so the writer must escape both for the record to stay
// on one line and read back unchanged.
HistoryRecord sRecord(const std::string& result, const std::string& message) {
  HistoryRecord r;
  r.time = "2024-05-04T10:00:00Z";
  r.action = "recover";
  r.transport = "serial /dev/ttyS0";
  r.firmware = "7.bird";
  r.result = result;
  r.cause = "port\t/dev/ttyS0: \x1B[2Jgone";
  r.durationMs = 1234;
  r.tool = "1.0.0";
  r.message = message;
  return r;
}

}  // namespace

TEST(History, FixedLinesReadBackFieldByFieldAndAlteredOnesAreRefused) {
  HistoryRecord r;
  ASSERT_TRUE(History_ParseLine(kUpdateLine, r));
  EXPECT_EQ(r.time, "2024-05-01T12:34:56Z");
  EXPECT_EQ(r.transport, "TCP/IP");
  EXPECT_EQ(r.beforeVersion + "/" + std::to_string(r.beforeBuild), "2.16.2/1270");
  EXPECT_EQ(r.afterVersion + "/" + std::to_string(r.afterBuild), "2.16.3/1280");
  EXPECT_EQ(r.durationMs, 20500u);
  EXPECT_EQ(r.message, "bench\tswap");
  ASSERT_TRUE(History_ParseLine(kDifferentLine, r));
  EXPECT_EQ(r.result, "different");
  EXPECT_EQ(r.message, "line one\nline two \\ done");
  EXPECT_EQ(History_Line(r), kDifferentLine + "\n") << "the writer makes the same bytes";

  std::string altered = kUpdateLine;
  // Index 30 is the tab after "update" (tag 0–1, tab 2, time 3–22, tab 23, action 24–29), so this
  // line loses a field separator.
  altered[30] = 'x';
  // Also refused: a line cut at 60 bytes, one missing its last checksum character, one with
  // another format tag, and an empty line.
  const std::string refused[] = {altered, kUpdateLine.substr(0, 60),
                                 kUpdateLine.substr(0, kUpdateLine.size() - 1), "v2" + kUpdateLine.substr(2),
                                 ""};
  for (const std::string& line : refused) EXPECT_FALSE(History_ParseLine(line, r)) << line;
}

TEST(History, AppendsReadBackAndACutOffLineIsSkippedWithoutSwallowingTheNext) {
  TempDir dir;
  EXPECT_TRUE(History_Read(dir.path()).empty()) << "no file: no history";
  Failure why;
  ASSERT_TRUE(History_Append(dir.path(), sRecord("ok", "first"), why)) << why.cause;
  // What a full disk leaves: the start of a line without its newline.
  const std::string path = dir / kHistoryFileName;
  // Appends the first 50 bytes of a record with no newline after them.
  WriteText(path, ReadText(path) + kDifferentLine.substr(0, 50));
  size_t skipped = 0;
  std::vector<HistoryRecord> records = History_Read(dir.path(), &skipped);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(skipped, 1u);

  ASSERT_TRUE(History_Append(dir.path(), sRecord("failed", "second"), why)) << why.cause;
  records = History_Read(dir.path(), &skipped);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(skipped, 1u) << "the cut-off line stays one unreadable line";
  EXPECT_EQ(records[0].message, "first");
  EXPECT_EQ(records[1].message, "second");
  EXPECT_EQ(records[1].cause, "port\t/dev/ttyS0: \x1B[2Jgone");
  // Control bytes never reach the file raw: one line per record.
  const std::string text = ReadText(path);
  EXPECT_EQ(text.find('\x1B'), std::string::npos);
  // Three newlines: the first record, the cut-off fragment now ended by a newline, and the second
  // record.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
}

TEST(History, AnUnwritableDirectoryIsReportedWithThePath) {
  TempDir dir;
  Failure why;
  EXPECT_FALSE(History_Append(dir / "missing", sRecord("ok", ""), why));
  // The failure cause must name the full history-file path, not just the directory.
  EXPECT_NE(why.cause.find(dir / "missing/.history"), std::string::npos) << why.cause;
}
