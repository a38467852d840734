// The error channel of the Updater's jobs: what went wrong below a job, as
// the library's code plus a cause a user can act on (a path and its errno
// text, an HTTP status or libcurl's words, an aErr name, a serial number).
// Steps fill one in and pass it up; the job's boundary shows the Parts'
// message first and the cause on the line after it.
#ifndef CORVALITH_UPDATER_FAILURE_H
#define CORVALITH_UPDATER_FAILURE_H

#include <string>

#include "common/aErr.h"

struct Failure {
  aErr err = aErrNone;
  std::string cause;

  // Replaces what is known with a new code and cause.
  void set(aErr code, std::string why) {
    err = code;
    cause = std::move(why);
  }
  // Puts context in front of the cause as it rises ("module 40F5849A: ").
  void prefix(const std::string& context) { cause = cause.empty() ? context : context + ": " + cause; }
  [[nodiscard]] bool failed() const { return err != aErrNone || !cause.empty(); }
};

// "[26, aErrCancel] The operation was cancelled": code, name and description.
std::string Failure_AErrText(aErr err);
// "PATH: strerror(errnum)".
std::string Failure_ErrnoText(const std::string& path, int errnum);

#endif
