/*
 * Formats the two kinds of cause a Failure carries: an aErr as code, name and description, or a
 * path with errno text.
 */
#include "updater/Failure.h"

#include <cstring>

std::string Failure_AErrText(aErr err) {
  return "[" + std::to_string(static_cast<unsigned>(err)) + ", " + aError_GetErrorText(err) + "] " +
         aError_GetErrorDescription(err);
}

std::string Failure_ErrnoText(const std::string& path, int errnum) {
  return path + ": " + std::strerror(errnum);
}
