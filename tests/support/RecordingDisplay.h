// A display that keeps every message line, for checking what a user would see.
#ifndef CORVALITH_TESTS_SUPPORT_RECORDINGDISPLAY_H
#define CORVALITH_TESTS_SUPPORT_RECORDINGDISPLAY_H

#include <string>
#include <vector>

#include "updater/UpdaterDisplayInterface.h"

class RecordingDisplay final : public UpdaterDisplayInterface {
 public:
  void display_progress(bool) override {}
  void update_progress(double, const char*) override {}
  // "+label" for a turning spinner, "-label" for one that stopped.
  void update_spinner(bool running, const char* label) override {
    spins.push_back(std::string(running ? "+" : "-") + (label ? label : ""));
  }
  void info_message(const char* text) override { info.push_back(text); }
  // A failure's cause line goes to causes, without its "  cause: " lead.
  void error_message(const char* text) override {
    const std::string line = text;
    if (line.rfind(kCauseLead, 0) == 0) {
      causes.push_back(line.substr(sizeof kCauseLead - 1));
    } else {
      errors.push_back(line);
    }
  }

  static constexpr char kCauseLead[] = "  cause: ";
  std::vector<std::string> spins;
  std::vector<std::string> info;
  std::vector<std::string> errors;
  std::vector<std::string> causes;
};

#endif
