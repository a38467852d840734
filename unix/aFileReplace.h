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
