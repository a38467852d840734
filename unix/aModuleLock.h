// One writer per module across processes. Every job that writes a module (an
// update, a recovery, corvalith-ctl's writing commands) holds the module's
// lock from before its first write until the module is back; a second writer
// learns who holds it and fails without sending anything. Readers take no lock.
//
// The lock is an advisory flock on DIR/SERIAL.lock (SERIAL as %08X), so it
// ends with its process, also on SIGKILL, and is not inherited across exec.
// It is per open file: a process that takes the same module's lock twice
// finds it busy with its own pid.
#ifndef CORVALITH_UNIX_AMODULELOCK_H
#define CORVALITH_UNIX_AMODULELOCK_H

#include <cstdint>
#include <string>

#include "common/aErr.h"

// How long a second writer waits for the holder to let go, in ms.
constexpr uint32_t kModuleLockWaitMs = 3000;

typedef struct aModuleLockRecord* aModuleLockRef;

// Takes the writer lock of the module with this serial number, waiting at
// most waitMs (0: one try) for another holder to let go. Results:
//   aErrNone        *lock is set;
//   aErrBusy        another holder kept it; *holderPid (optional) is its pid,
//                   0 when unknown;
//   aErrPermission  the lock directory is unsafe (not ours, a symbolic link,
//                   or writable by group or others), errno EPERM;
//   aErrIO          the directory or the lock file cannot be made or opened,
//                   errno kept;
//   aErrParam       null lock or serial number 0;
//   aErrMemory      no memory for the handle.
// *lock is null on every failure.
[[nodiscard]] aErr aModuleLock_Acquire(uint32_t serialNumber, uint32_t waitMs, aModuleLockRef* lock,
                                       int* holderPid);
// Lets go of the lock and nulls *lock. aErrParam for a null or stale handle.
[[nodiscard]] aErr aModuleLock_Release(aModuleLockRef* lock);

// The directory the locks live in: $XDG_RUNTIME_DIR/corvalith when that
// variable names an absolute directory of ours that only we may write, else
// /tmp/corvalith-UID. Nothing is created.
[[nodiscard]] std::string aModuleLock_Directory();

// "40F5849A is being updated by another process (pid 1234)"; without the
// parenthesis when holderPid is 0.
[[nodiscard]] std::string aModuleLock_BusyText(uint32_t serialNumber, int holderPid);

#endif
