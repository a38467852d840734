/*
 * Exercises the aFile wrappers and aFile_Replace on real files in a temporary directory. Each test
 * checks return codes and the file contents afterwards: the 4096-character path limit, refusal of
 * non-regular files without blocking, handle validity, mode rules, bounded seeks, line reads with
 * overrun, unbuffered and failing writes, delete errors and whole-file replacement through a
 * temporary. Tests needing an unprivileged user run the call in a child process and are skipped
 * where switching users is impossible.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "unix/aFile.h"
#include "unix/aFileReplace.h"
#include "unix/os_test_support.h"

namespace {

// Reads what is left from the handle's position, in small pieces.
std::string sReadRest(aFileRef file) {
  // Reads 7 bytes at a time until the first result other than aErrNone, such as end of file.
  std::string all;
  char chunk[7];
  size_t got = 0;
  // The 1000-read cap keeps the loop finite if end of file is never reported.
  for (int i = 0; i < 1000 && aFile_Read(file, chunk, sizeof chunk, &got) == aErrNone; ++i) {
    all.append(chunk, got);
  }
  return all;
}

// A path of exactly length characters naming dir/name, padded with doubled
// separators, which the system reads as one.
std::string sPaddedPath(const std::string& dir, const std::string& name, size_t length) {
  // The caller must pass a length of at least dir and name together; for dir /tmp/x (6), name f
  // and length 10 this gives 3 slashes: /tmp/x///f.
  const size_t slashes = length - dir.size() - name.size();
  return dir + std::string(slashes, '/') + name;
}

TEST(FileTest, ExistsOnlyForEntriesThatAreNotDirectories) {
  TempDir dir;
  const std::string file = dir.write("f", "x");
  EXPECT_TRUE(aFile_Exists(file.c_str()));
  // A directory is not a file, and a null or empty path is false.
  EXPECT_FALSE(aFile_Exists(dir.path().c_str())) << "a directory is not a file";
  EXPECT_FALSE(aFile_Exists((dir / "missing").c_str()));
  EXPECT_FALSE(aFile_Exists(nullptr));
  EXPECT_FALSE(aFile_Exists(""));
}

TEST(FileTest, PathLengthLimitIs4096Characters) {
  TempDir dir;
  dir.write("f", "data");
  // The kernel's own limit is one less than ours, so 4095 is the longest usable.
  const std::string usable = sPaddedPath(dir.path(), "f", 4095);
  ASSERT_EQ(usable.size(), 4095u);
  EXPECT_TRUE(aFile_Exists(usable.c_str()));
  aFileRef file = aFile_Open(usable.c_str(), aFileModeReadOnly);
  EXPECT_NE(file, nullptr);
  EXPECT_EQ(aFile_Close(&file), aErrNone);

  // 4097 characters are refused by the wrapper itself with aErrFileNameLength.
  const std::string tooLong = sPaddedPath(dir.path(), "f", 4097);
  EXPECT_FALSE(aFile_Exists(tooLong.c_str()));
  EXPECT_EQ(aFile_Open(tooLong.c_str(), aFileModeReadOnly), nullptr);
  EXPECT_EQ(aFile_Delete(tooLong.c_str()), aErrFileNameLength);
  // 4096 passes the wrapper's check; the system then refuses it with another error.
  EXPECT_NE(aFile_Delete(sPaddedPath(dir.path(), "f", 4096).c_str()), aErrFileNameLength)
      << "4096 characters are within the limit and go to the system";
  // Neither refused path deleted the file.
  EXPECT_TRUE(aFile_Exists(usable.c_str())) << "nothing may be deleted by refused paths";
  EXPECT_EQ(aFile_Delete(usable.c_str()), aErrNone);
  EXPECT_FALSE(aFile_Exists((dir / "f").c_str()));
}

TEST(FileTest, OpenRefusesBadArguments) {
  TempDir dir;
  const std::string file = dir.write("f", "x");
  EXPECT_EQ(aFile_Open(nullptr, aFileModeReadOnly), nullptr);
  EXPECT_EQ(aFile_Open("", aFileModeWriteOnly), nullptr);
  // Unknown or out-of-range modes return null and leave the file untouched.
  EXPECT_EQ(aFile_Open(file.c_str(), aFileModeUnknown), nullptr);
  EXPECT_EQ(aFile_Open(file.c_str(), static_cast<aFileMode>(9)), nullptr);
  EXPECT_EQ(aFile_Open((dir / "missing").c_str(), aFileModeReadOnly), nullptr);
  // A missing file for reading or a missing directory for writing gives null.
  EXPECT_EQ(aFile_Open((dir / "no/such/dir").c_str(), aFileModeWriteOnly), nullptr);
  EXPECT_EQ(ReadText(file), "x") << "a refused mode must not touch the file";
}

TEST(FileTest, OpenRefusesNonRegularFilesWithoutBlocking) {
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A blocking open of a FIFO without a peer would never return here.
  for (const char* path : {fifo.c_str(), dir.path().c_str()}) {
    for (aFileMode mode : {aFileModeReadOnly, aFileModeWriteOnly, aFileModeAppend}) {
      // Reset so the check below sees an errno set by this open.
      errno = 0;
      aFileRef file = aFile_Open(path, mode);
      EXPECT_EQ(file, nullptr) << path << " mode " << mode;
      EXPECT_NE(errno, 0) << path << " mode " << mode;
      // If an open unexpectedly succeeds, its handle is closed so the loop can go on.
      if (file) (void)aFile_Close(&file);
    }
  }
  struct stat st;
  ASSERT_EQ(stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO is left as it was";
  // Reading is limited to regular files, but append may open a character device.
  EXPECT_EQ(aFile_Open("/dev/null", aFileModeReadOnly), nullptr) << "reads come from regular files only";
  aFileRef sink = aFile_Open("/dev/null", aFileModeAppend);
  EXPECT_NE(sink, nullptr) << "a log may go to a character device";
  if (sink) {
    EXPECT_EQ(aFile_Close(&sink), aErrNone);
  }
}

TEST(FileTest, ClosedOrForgedHandlesAreRefused) {
  TempDir dir;
  aFileRef file = aFile_Open((dir / "f").c_str(), aFileModeWriteOnly);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(aFile_Close(&file), aErrNone);
  // Close nulls the handle, so a second close is a parameter error.
  EXPECT_EQ(file, nullptr) << "close must null the caller's handle";
  EXPECT_EQ(aFile_Close(&file), aErrParam);
  EXPECT_EQ(aFile_Close(nullptr), aErrParam);

  char buffer[8] = "x";
  size_t count = 99;
  size_t size = 99;
  EXPECT_EQ(aFile_Read(file, buffer, 1, &count), aErrParam);
  // Even a refused read sets the count to 0.
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(aFile_Write(file, "a", 1, &count), aErrParam);
  EXPECT_EQ(aFile_Seek(file, 0, 0), aErrParam);
  EXPECT_EQ(aFile_GetSize(file, &size), aErrParam);
  EXPECT_EQ(aFile_ReadLine(file, buffer, sizeof buffer, &count), aErrParam);
  // A refused line read leaves an empty string.
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(aFile_Printf(file, "%d", 1), aErrParam);
  EXPECT_EQ(aFile_SetUnbuffered(file), aErrParam);

  // A record without the validity mark (never opened, or closed) is refused
  // and must not be freed; the caller's handle is still nulled.
  alignas(16) unsigned char zeros[64] = {};
  // The zeroed record lacks the mark of an open handle.
  aFileRef forged = reinterpret_cast<aFileRef>(zeros);
  EXPECT_EQ(aFile_Read(forged, buffer, 1, nullptr), aErrParam);
  EXPECT_EQ(aFile_Write(forged, "a", 1, nullptr), aErrParam);
  EXPECT_EQ(aFile_Close(&forged), aErrParam);
  // Close nulls the caller's handle even when it refuses the record.
  EXPECT_EQ(forged, nullptr);
}

TEST(FileTest, WriteModeTruncatesAndRefusesReading) {
  TempDir dir;
  const std::string path = dir.write("f", "old contents that must go");
  aFileRef file = aFile_Open(path.c_str(), aFileModeWriteOnly);
  ASSERT_NE(file, nullptr);
  size_t count = 0;
  EXPECT_EQ(aFile_Write(file, "abc", 3, &count), aErrNone);
  EXPECT_EQ(count, 3u);
  // A zero-length write succeeds, but a null buffer with a size is refused.
  EXPECT_EQ(aFile_Write(file, "", 0, &count), aErrNone) << "nothing asked, nothing failed";
  EXPECT_EQ(aFile_Write(file, nullptr, 1, &count), aErrParam);
  EXPECT_EQ(aFile_Printf(file, "-%02d-%s", 7, "z"), aErrNone);
  char buffer[8];
  // A write-only handle refuses reading with aErrMode.
  EXPECT_EQ(aFile_Read(file, buffer, 1, &count), aErrMode);
  EXPECT_EQ(aFile_ReadLine(file, buffer, sizeof buffer, &count), aErrMode);
  EXPECT_EQ(aFile_Close(&file), aErrNone);
  EXPECT_EQ(ReadText(path), "abc-07-z");
}

TEST(FileTest, ReadModeRefusesWritingAndReportsEndOfFile) {
  TempDir dir;
  const std::string path = dir.write("f", "0123456789");
  aFileRef file = aFile_Open(path.c_str(), aFileModeReadOnly);
  ASSERT_NE(file, nullptr);
  // A read-only handle refuses writing, formatting and unbuffering.
  EXPECT_EQ(aFile_Write(file, "x", 1, nullptr), aErrMode);
  EXPECT_EQ(aFile_Printf(file, "x"), aErrMode);
  EXPECT_EQ(aFile_SetUnbuffered(file), aErrMode);

  char buffer[16] = {};
  size_t count = 0;
  EXPECT_EQ(aFile_Read(file, nullptr, 1, &count), aErrParam);
  EXPECT_EQ(aFile_Read(file, buffer, 4, &count), aErrNone);
  EXPECT_EQ(std::string(buffer, count), "0123");
  // After 4 of 10 bytes, asking for 16 gives the remaining 6 and aErrNone.
  EXPECT_EQ(aFile_Read(file, buffer, sizeof buffer, &count), aErrNone) << "a short read is no error";
  EXPECT_EQ(std::string(buffer, count), "456789");
  count = 42;
  // At the end the read reports aErrEOF and sets the count to 0.
  EXPECT_EQ(aFile_Read(file, buffer, sizeof buffer, &count), aErrEOF);
  EXPECT_EQ(count, 0u);
  // Zero bytes asked succeeds even at the end; a null count pointer is allowed.
  EXPECT_EQ(aFile_Read(file, buffer, 0, &count), aErrNone) << "zero bytes asked is not end of file";
  EXPECT_EQ(aFile_Read(file, buffer, 1, nullptr), aErrEOF);
  EXPECT_EQ(aFile_Close(&file), aErrNone);
  EXPECT_EQ(ReadText(path), "0123456789");
}

TEST(FileTest, AppendModeCreatesStartsAtTheEndAndAlwaysWritesThere) {
  TempDir dir;
  const std::string path = dir / "log";
  // Append creates the missing file and, on reopening, starts at its end.
  aFileRef file = aFile_Open(path.c_str(), aFileModeAppend);
  ASSERT_NE(file, nullptr) << "append creates a missing file";
  EXPECT_EQ(aFile_Write(file, "hello\n", 6, nullptr), aErrNone);
  EXPECT_EQ(aFile_Close(&file), aErrNone);

  file = aFile_Open(path.c_str(), aFileModeAppend);
  ASSERT_NE(file, nullptr);
  char buffer[32] = {};
  size_t count = 0;
  EXPECT_EQ(aFile_Read(file, buffer, sizeof buffer, &count), aErrEOF)
      << "positioned at the end after opening";
  // Seeking back lets the handle read what it holds.
  ASSERT_EQ(aFile_Seek(file, 0, 0), aErrNone);
  EXPECT_EQ(aFile_Read(file, buffer, 2, &count), aErrNone);
  EXPECT_EQ(std::string(buffer, count), "he");
  // Written in the middle of reading, still lands at the end.
  EXPECT_EQ(aFile_Write(file, "X", 1, nullptr), aErrNone);
  EXPECT_EQ(aFile_Printf(file, "%s\n", "world"), aErrNone);
  ASSERT_EQ(aFile_Seek(file, 0, 0), aErrNone);
  // Writes made after reading from position 2 still landed at the end.
  EXPECT_EQ(sReadRest(file), "hello\nXworld\n");
  // After sReadRest the position is at the end, so ReadLine reports end of file.
  EXPECT_EQ(aFile_ReadLine(file, buffer, sizeof buffer, &count), aErrEOF);
  EXPECT_EQ(aFile_Close(&file), aErrNone);
  EXPECT_EQ(ReadText(path), "hello\nXworld\n");
}

TEST(FileTest, SeekStaysWithinTheFile) {
  TempDir dir;
  const std::string path = dir.write("f", "0123456789");
  aFileRef file = aFile_Open(path.c_str(), aFileModeReadOnly);
  ASSERT_NE(file, nullptr);
  char c = 0;
  auto next = [&]() {
    size_t got = 0;
    return aFile_Read(file, &c, 1, &got) == aErrNone && got == 1 ? c : '!';
  };
  // In a ten-byte file: 3 from the start reads 3; that read moves to 4, plus 2 reads 6; end minus
  // 2 reads 8; end minus 10 reads 0.
  EXPECT_EQ(aFile_Seek(file, 3, 0), aErrNone);
  EXPECT_EQ(next(), '3');
  EXPECT_EQ(aFile_Seek(file, 2, 1), aErrNone);
  EXPECT_EQ(next(), '6');
  EXPECT_EQ(aFile_Seek(file, -2, 2), aErrNone);
  EXPECT_EQ(next(), '8');
  EXPECT_EQ(aFile_Seek(file, -10, 2), aErrNone);
  EXPECT_EQ(next(), '0');

  ASSERT_EQ(aFile_Seek(file, 4, 0), aErrNone);
  // From position 4 every target falls outside 0 to 10: 11, 4 + 7, 10 + 1, -1, 4 - 5 and 10 - 11.
  EXPECT_EQ(aFile_Seek(file, 11, 0), aErrRange) << "one byte beyond the size";
  EXPECT_EQ(aFile_Seek(file, 7, 1), aErrRange);
  EXPECT_EQ(aFile_Seek(file, 1, 2), aErrRange);
  EXPECT_EQ(aFile_Seek(file, -1, 0), aErrRange);
  EXPECT_EQ(aFile_Seek(file, -5, 1), aErrRange);
  EXPECT_EQ(aFile_Seek(file, -11, 2), aErrRange);
  // LONG_MAX from 4 overflows a long; it must be refused, not wrap round to a valid offset.
  EXPECT_EQ(aFile_Seek(file, LONG_MAX, 1), aErrRange) << "must not overflow into a valid target";
  EXPECT_EQ(aFile_Seek(file, LONG_MIN, 2), aErrRange);
  // Origins other than 0, 1 and 2 are parameter errors.
  EXPECT_EQ(aFile_Seek(file, 0, 3), aErrParam);
  EXPECT_EQ(next(), '4') << "refused moves leave the position where it was";

  // Offset 10 equals the size and is allowed; reading there is end of file.
  EXPECT_EQ(aFile_Seek(file, 10, 0), aErrNone) << "the end itself is a valid target";
  size_t got = 0;
  EXPECT_EQ(aFile_Read(file, &c, 1, &got), aErrEOF);
  EXPECT_EQ(aFile_Close(&file), aErrNone);
}

TEST(FileTest, GetSizeKeepsThePositionAndCountsUnflushedWrites) {
  TempDir dir;
  const std::string path = dir.write("f", "abcdef");
  aFileRef file = aFile_Open(path.c_str(), aFileModeReadOnly);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(aFile_Seek(file, 2, 0), aErrNone);
  size_t size = 0;
  // The size comes back without moving the position, so the next read still gives c.
  EXPECT_EQ(aFile_GetSize(file, &size), aErrNone);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(aFile_GetSize(file, nullptr), aErrParam);
  char c = 0;
  EXPECT_EQ(aFile_Read(file, &c, 1, nullptr), aErrNone);
  EXPECT_EQ(c, 'c');
  EXPECT_EQ(aFile_Close(&file), aErrNone);

  file = aFile_Open((dir / "g").c_str(), aFileModeWriteOnly);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(aFile_Printf(file, "%05d", 42), aErrNone);
  // Five formatted bytes not yet flushed are already counted.
  EXPECT_EQ(aFile_GetSize(file, &size), aErrNone);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(aFile_Close(&file), aErrNone);
}

TEST(FileTest, ReadLineKeepsNewlinesAndReportsOverrunAndEnd) {
  TempDir dir;
  const std::string path = dir.write("f", "abcdefghij\nxy\n\nlast");
  aFileRef file = aFile_Open(path.c_str(), aFileModeReadOnly);
  ASSERT_NE(file, nullptr);
  char small[5];
  size_t length = 99;
  // The 5-byte buffer holds 4 characters and the terminator, so the 10-character line comes back
  // as abcd and efgh, each aErrOverrun, then ij with its newline.
  EXPECT_EQ(aFile_ReadLine(file, small, sizeof small, &length), aErrOverrun);
  EXPECT_STREQ(small, "abcd") << "the part read stays, terminated";
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(aFile_ReadLine(file, small, sizeof small, &length), aErrOverrun);
  EXPECT_STREQ(small, "efgh");
  EXPECT_EQ(aFile_ReadLine(file, small, sizeof small, &length), aErrNone);
  EXPECT_STREQ(small, "ij\n");
  EXPECT_EQ(length, 3u);

  char buffer[64];
  EXPECT_EQ(aFile_ReadLine(file, buffer, sizeof buffer, &length), aErrNone);
  EXPECT_STREQ(buffer, "xy\n");
  EXPECT_EQ(aFile_ReadLine(file, buffer, sizeof buffer, &length), aErrNone);
  EXPECT_STREQ(buffer, "\n");
  EXPECT_EQ(length, 1u);
  // Exactly fills the buffer at the end of the file: complete, not an overrun.
  EXPECT_EQ(aFile_ReadLine(file, small, sizeof small, &length), aErrNone);
  EXPECT_STREQ(small, "last");
  length = 99;
  // At the end the buffer is emptied and the length set to 0.
  EXPECT_EQ(aFile_ReadLine(file, buffer, sizeof buffer, &length), aErrEOF);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(aFile_ReadLine(file, nullptr, 4, &length), aErrParam);
  // A null buffer or a zero size is a parameter error.
  EXPECT_EQ(aFile_ReadLine(file, buffer, 0, &length), aErrParam);
  EXPECT_EQ(aFile_Close(&file), aErrNone);

  const std::string empty = dir.write("empty", "");
  file = aFile_Open(empty.c_str(), aFileModeReadOnly);
  ASSERT_NE(file, nullptr);
  // An empty file gives aErrEOF at once; the length pointer may be null.
  EXPECT_EQ(aFile_ReadLine(file, buffer, sizeof buffer, nullptr), aErrEOF);
  EXPECT_EQ(aFile_Close(&file), aErrNone);
}

TEST(FileTest, UnbufferedWritesAreVisibleAtOnce) {
  TempDir dir;
  const std::string path = dir / "packets.log";
  aFileRef file = aFile_Open(path.c_str(), aFileModeWriteOnly);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(aFile_SetUnbuffered(file), aErrNone);
  EXPECT_EQ(aFile_Printf(file, "pkt %d\n", 1), aErrNone);
  // Unbuffered writes reach the file before close, so ReadText sees them.
  EXPECT_EQ(ReadText(path), "pkt 1\n") << "another reader sees it before close";
  EXPECT_EQ(aFile_Close(&file), aErrNone);

  aFileRef append = aFile_Open(path.c_str(), aFileModeAppend);
  ASSERT_NE(append, nullptr);
  EXPECT_EQ(aFile_SetUnbuffered(append), aErrNone);
  EXPECT_EQ(aFile_Write(append, "pkt 2\n", 6, nullptr), aErrNone);
  EXPECT_EQ(ReadText(path), "pkt 1\npkt 2\n");
  EXPECT_EQ(aFile_Close(&append), aErrNone);
}

TEST(FileTest, DataThatNeverReachesTheDiskIsReported) {
  // /dev/full refuses every write with "no space left".
  if (!aFile_Exists("/dev/full")) {
    GTEST_SKIP() << "no /dev/full here";
  }
  aFileRef buffered = aFile_Open("/dev/full", aFileModeWriteOnly);
  ASSERT_NE(buffered, nullptr);
  // Buffered, the write only fills the stream's buffer and succeeds.
  EXPECT_EQ(aFile_Write(buffered, "abc", 3, nullptr), aErrNone) << "still in the stream's buffer";
  // The flush at close hits the error and reports aErrIO, yet the handle is still nulled.
  EXPECT_EQ(aFile_Close(&buffered), aErrIO) << "the lost bytes surface at close";
  EXPECT_EQ(buffered, nullptr);

  aFileRef direct = aFile_Open("/dev/full", aFileModeWriteOnly);
  ASSERT_NE(direct, nullptr);
  ASSERT_EQ(aFile_SetUnbuffered(direct), aErrNone);
  size_t written = 99;
  // Unbuffered, the error shows at once with 0 written, for Printf too.
  EXPECT_EQ(aFile_Write(direct, "abc", 3, &written), aErrIO);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(aFile_Printf(direct, "%d", 12345), aErrIO);
  // Nothing is left unflushed, so close succeeds.
  EXPECT_EQ(aFile_Close(&direct), aErrNone);
}

TEST(FileTest, DeleteRemovesOnlyFilesAndNamesTheReason) {
  TempDir dir;
  const std::string path = dir.write("f", "x");
  EXPECT_EQ(aFile_Delete(path.c_str()), aErrNone);
  EXPECT_FALSE(aFile_Exists(path.c_str()));
  // A second delete finds nothing; a null path is a parameter error.
  EXPECT_EQ(aFile_Delete(path.c_str()), aErrNotFound);
  EXPECT_EQ(aFile_Delete(nullptr), aErrParam);

  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  // A directory is not deleted and gives aErrIO.
  EXPECT_EQ(aFile_Delete((dir / "d").c_str()), aErrIO);
  struct stat st;
  EXPECT_EQ(stat((dir / "d").c_str(), &st), 0) << "an empty directory must survive";
}

TEST(FileTest, DeleteWithoutRightsIsAPermissionError) {
  if (!CanSwitchUser()) {
    GTEST_SKIP() << "needs root to act as an unprivileged user";
  }
  TempDir dir;
  // Mode 0755 denies others write access to the directory, so the unprivileged user cannot remove
  // the entry.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string path = dir.write("f", "x");
  // The child's exit code carries the aErr returned by the call.
  const ChildResult child = RunInChild(kNobodyUid, [&] { return aFile_Delete(path.c_str()); });
  ASSERT_TRUE(child.finished);
  EXPECT_EQ(child.exitCode, aErrPermission);
  EXPECT_TRUE(aFile_Exists(path.c_str()));
}

TEST(FileTest, ReplaceSwapsTheWholeFileAndKeepsItsMode) {
  TempDir dir;
  const std::string path = dir.write("settings", "old contents that are longer");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  int sysError = -1;
  // Replacing a longer file leaves only the new bytes, keeps mode 0640 and reports system error 0.
  EXPECT_EQ(aFile_Replace(path.c_str(), "new", 3, &sysError), aErrNone);
  EXPECT_EQ(sysError, 0);
  EXPECT_EQ(ReadText(path), "new");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A missing target is created, even with no data.
  EXPECT_EQ(aFile_Replace((dir / "fresh").c_str(), "", 0), aErrNone) << "creates, empty data included";
  EXPECT_EQ(ReadText(dir / "fresh"), "");
  // Only the real names remain; no temporary file is left.
  EXPECT_EQ(ListNames(dir.path()), (std::vector<std::string>{"fresh", "settings"})) << "no temporary left";

  // Piece by piece: the old file stays whole until the commit, a discard
  // leaves nothing, and a temporary held elsewhere moves into a directory
  // made after it was opened.
  aFileReplacement r;
  ASSERT_EQ(aFile_ReplaceOpen(path.c_str(), nullptr, &r), aErrNone);
  // The temporary's base name is one aFile_IsReplaceTemp recognises.
  EXPECT_TRUE(aFile_IsReplaceTemp(r.temp.substr(r.temp.rfind('/') + 1).c_str()));
  ASSERT_EQ(aFile_ReplaceWrite(&r, "pie", 3), aErrNone);
  ASSERT_EQ(aFile_ReplaceWrite(&r, "ces", 3), aErrNone);
  ASSERT_EQ(aFile_ReplaceSync(&r), aErrNone);
  EXPECT_EQ(ReadText(r.temp), "pieces");
  // Until commit, the temporary holds the new bytes and the target the old ones.
  EXPECT_EQ(ReadText(path), "new");
  ASSERT_EQ(aFile_ReplaceCommit(&r), aErrNone);
  EXPECT_EQ(ReadText(path), "pieces");
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(aFile_ReplaceOpen(path.c_str(), nullptr, &r), aErrNone);
  ASSERT_EQ(aFile_ReplaceWrite(&r, "lost", 4), aErrNone);
  // Discarding leaves the target as it was.
  aFile_ReplaceDiscard(&r);
  EXPECT_EQ(ReadText(path), "pieces");
  // The temporary is made in dir while later does not exist yet; the commit after MakeDirectory
  // moves it there.
  ASSERT_EQ(aFile_ReplaceOpen((dir / "later/f").c_str(), dir.path().c_str(), &r), aErrNone);
  ASSERT_EQ(aFile_ReplaceWrite(&r, "moved", 5), aErrNone);
  MakeDirectory(dir / "later");
  ASSERT_EQ(aFile_ReplaceCommit(&r), aErrNone);
  EXPECT_EQ(ReadText(dir / "later/f"), "moved");
  EXPECT_EQ(ListNames(dir.path()), (std::vector<std::string>{"fresh", "later", "settings"}));
}

TEST(FileTest, RefusedReplaceLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  const std::string path = dir.write("f", "kept");
  MakeDirectory(dir / "d");
  struct Case {
    const char* what;
    std::string path;
    const void* data;
    size_t size;
    aErr result;
    int sysError;
  };
  // Each case names the error and system code a refused replace must return; an empty path string
  // stands for a null path.
  const Case cases[] = {
      {"null path", "", "x", 1, aErrParam, EINVAL},
      {"null data with a size", path, nullptr, 1, aErrParam, EINVAL},
      {"no file name", dir.path() + "/", "x", 1, aErrParam, EINVAL},
      {"dot name", dir / ".", "x", 1, aErrParam, EINVAL},
      {"a directory", dir / "d", "x", 1, aErrNotFound, EISDIR},
      {"missing directory", dir / "none/f", "x", 1, aErrNotFound, ENOENT},
  };
  for (const Case& c : cases) {
    int sysError = 0;
    const char* target = c.path.empty() ? nullptr : c.path.c_str();
    EXPECT_EQ(aFile_Replace(target, c.data, c.size, &sysError), c.result) << c.what;
    EXPECT_EQ(sysError, c.sysError) << c.what;
  }
  EXPECT_EQ(ReadText(path), "kept");
  // No case changed the old file or left a temporary in either directory.
  EXPECT_EQ(ListNames(dir.path()), (std::vector<std::string>{"d", "f"}));
  EXPECT_EQ(ListNames(dir / "d"), std::vector<std::string>{});
}

TEST(FileTest, ReplaceWithoutWriteRightsIsRefused) {
  if (!CanSwitchUser()) {
    GTEST_SKIP() << "needs root to act as an unprivileged user";
  }
  TempDir dir;
  // Mode 0777 lets anyone rename over entries in the directory.
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  const std::string path = dir.write("f", "kept");
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  // The directory lets anyone rename over the file; the file's own mode must
  // still be honoured.
  const ChildResult child = RunInChild(kNobodyUid, [&] { return aFile_Replace(path.c_str(), "x", 1); });
  ASSERT_TRUE(child.finished);
  // The file's own 0444 mode still refuses the unprivileged replace with aErrNotFound, and the
  // content stays.
  EXPECT_EQ(child.exitCode, aErrNotFound);
  EXPECT_EQ(ReadText(path), "kept");
  EXPECT_EQ(ListNames(dir.path()), std::vector<std::string>{"f"});
}

}  // namespace
