// What goes with aFile_Replace (aFile.h): the temporary files it leaves when
// its process is killed, a check that a replacement could be written at all,
// and an advisory lock for read-modify-write cycles of one file across
// processes.
#ifndef CORVALITH_UNIX_AFILEREPLACE_H
#define CORVALITH_UNIX_AFILEREPLACE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/aErr.h"

// Whether name (an entry name, no directory) is a temporary file of
// aFile_Replace (".NAME.tmpPID-N"); *pid (optional) gets the writer's pid.
[[nodiscard]] bool aFile_IsReplaceTemp(const char* name, pid_t* pid = nullptr);

// Removes the temporary files of aFile_Replace in directory whose writing
// process no longer exists (a process of another user still counts as
// alive). Returns how many were removed; a directory that cannot be listed
// removes nothing.
size_t aFile_RemoveStaleReplaceTemps(const char* directory);

// aFile_Replace written piece by piece, for contents too large to hold: open
// a temporary sibling, write as the data comes, then commit (flush, rename
// over the target) or discard (the temporary file is removed). tempDir, when
// given, holds the temporary file instead of the target's directory (which
// may not exist yet); it must be on the target's file system. The target's
// existing permissions are kept. Results and *sysError as for aFile_Replace;
// after any failure the replacement is discarded.
struct aFileReplacement {
  int fd = -1;
  std::string temp;    // path of the temporary file while open
  std::string target;  // path it replaces
  bool keepMode = false;
  mode_t mode = 0;
};
[[nodiscard]] aErr aFile_ReplaceOpen(const char* target, const char* tempDir, aFileReplacement* r,
                                     int* sysError = nullptr);
[[nodiscard]] aErr aFile_ReplaceWrite(aFileReplacement* r, const void* data, size_t size,
                                      int* sysError = nullptr);
// Flushes what was written to disk; the temporary file stays for reading
// (r->temp) until commit or discard.
[[nodiscard]] aErr aFile_ReplaceSync(aFileReplacement* r, int* sysError = nullptr);
// Syncs (when not yet done), closes and renames over the target.
[[nodiscard]] aErr aFile_ReplaceCommit(aFileReplacement* r, int* sysError = nullptr);
// Closes and removes the temporary file; harmless when nothing is open.
void aFile_ReplaceDiscard(aFileReplacement* r);

// Whether aFile_Replace could write size bytes in place of path now: a
// temporary sibling of that size is written, flushed and removed again. When
// the directory of path does not exist yet, its nearest existing ancestor is
// tried (the directory would be made there). Results and *sysError as for
// aFile_Replace; nothing is left behind.
[[nodiscard]] aErr aFile_CheckReplace(const char* path, size_t size, int* sysError = nullptr);

// An exclusive advisory lock (flock) on the file at path, created when
// missing and left in place. Waits at most waitMs for another holder;
// aErrBusy when it kept the lock, aErrIO (with *sysError) when the file
// cannot be opened or locked. The lock ends with aFile_Unlock or with the
// process.
struct aFileLock {
  int fd = -1;
};
[[nodiscard]] aErr aFile_Lock(const char* path, uint32_t waitMs, aFileLock* lock, int* sysError = nullptr);
void aFile_Unlock(aFileLock* lock);

#endif
