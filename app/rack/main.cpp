/*
 * Parses the command line, printing the error and usage with exit code 2 on failure, or usage
 * alone for help, else returning RunRack's code.
 */
#include <cstdio>
#include <string>

#include "Rack.h"

int main(int argc, char** argv) {
  RackOptions options;
  std::string error;
  if (!ParseRackArguments(argc, argv, &options, &error)) {
    std::fprintf(stderr, "Error: %s\n%s", error.c_str(), RackUsage().c_str());
    return 2;
  }
  // Help is checked only after parsing succeeds, so a malformed line with help still exits 2.
  if (options.help) {
    std::fputs(RackUsage().c_str(), stdout);
    return 0;
  }
  return RunRack(options);
}
