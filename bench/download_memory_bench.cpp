// Peak memory of `Updater -G` fetching one large build from the local update
// server, beside curl's peak fetching the same reply into a file in the same
// run. The build is written by the test tree's own BIRD writer from data zlib
// cannot shrink, so the served file really is as large as asked.
//   download_memory_bench [--mib N]   build size in MiB (default 48)
// Prints the build and reply sizes, each program's peak RSS (wait4's
// ru_maxrss), the aim, and whether the Updater stored the file intact. Exit
// code 0 when both programs ran and the Updater's copy equals the served
// file, else 1.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/TempFiles.h"
#include "support/TestBird.h"
#include "support/UpdateServerProcess.h"

namespace {

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kDefaultBuildMiB = 48;
constexpr double kAimMiB = 32;
// A 48 MiB fetch over loopback takes seconds; this bounds a stuck program.
constexpr int kChildTimeoutMs = 180000;
constexpr size_t kBlockPayload = 4 * kMiB;  // firmware block size in the build
constexpr unsigned kBuild = 4800;
constexpr int kSizeRounds = 4;
constexpr uint32_t kSerial = 0x1A2B;
constexpr const char* kSerialText = "00001A2B";
constexpr const char* kFirmwareId = "standard";

struct Peak {
  bool ran = false;
  int exitCode = -1;
  long maxRssKiB = 0;
  std::string error;
};

// Runs path with args, standard output and error into logPath, proxies
// unset, and waits (bounded) for its end through a pidfd; the peak RSS
// comes from wait4.
Peak sRunMeasured(const std::string& path, const std::vector<std::string>& args, const std::string& logPath) {
  Peak peak;
  const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log < 0) {
    peak.error = logPath + ": " + std::strerror(errno);
    return peak;
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
      unsetenv(name);
    dup2(log, STDOUT_FILENO);
    dup2(log, STDERR_FILENO);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  close(log);
  if (pid < 0) {
    peak.error = std::string("fork: ") + std::strerror(errno);
    return peak;
  }
  const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  bool ended = false;
  if (pidFd >= 0) {
    pollfd p{pidFd, POLLIN, 0};
    int rc;
    do {
      rc = poll(&p, 1, kChildTimeoutMs);
    } while (rc < 0 && errno == EINTR);
    ended = rc > 0;
    close(pidFd);
  }
  if (!ended) {
    peak.error = pidFd < 0 ? "no pidfd to wait on" : path + " did not end within the time-out";
    kill(pid, SIGKILL);
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (!ended) return peak;
  peak.ran = WIFEXITED(status) && WEXITSTATUS(status) != 127;
  peak.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  peak.maxRssKiB = usage.ru_maxrss;
  if (!peak.ran) peak.error = path + " could not be run";
  return peak;
}

// A build of about mib MiB: firmware blocks of incompressible data, the
// payload trimmed so that the file lands on the size asked for (or within a
// few bytes of it).
std::vector<uint8_t> sBuild(size_t mib) {
  TestBird bird;
  bird.build = kBuild;
  bird.version = "9.9.9";
  bird.serial = kSerial;
  bird.model = "CV-HUB";
  const auto fill = [&bird](size_t payload) {
    bird.firmware.clear();
    uint32_t address = 0x08000000;
    for (size_t left = payload, seed = 1; left > 0; ++seed) {
      const size_t n = left < kBlockPayload ? left : kBlockPayload;
      bird.firmware.push_back({address, TestPayload(n, static_cast<uint32_t>(seed)), 0});
      address += static_cast<uint32_t>(n);
      left -= n;
    }
  };
  const size_t target = mib * kMiB;
  size_t payload = target - kMiB / 8;
  fill(payload);
  std::vector<uint8_t> bytes = bird.bytes();
  // zlib's overhead on stored data is nearly but not quite linear.
  for (int round = 0; round < kSizeRounds && bytes.size() != target; ++round) {
    payload = payload + target - bytes.size();
    fill(payload);
    bytes = bird.bytes();
  }
  return bytes;
}

double sMiB(double bytes) {
  return bytes / static_cast<double>(kMiB);
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = kDefaultBuildMiB;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mib") == 0 && i + 1 < argc) {
      mib = std::strtoul(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: %s [--mib N]\n", argv[0]);
      return 2;
    }
  }
  if (mib < 1 || mib > 1024) {
    std::fprintf(stderr, "--mib takes 1 to 1024\n");
    return 2;
  }

  TempDir temp;
  const std::string root = temp / "served";
  const std::string device = root + "/" + kSerialText;
  MakeDirectory(root);
  MakeDirectory(device);
  WriteText(device + "/firmware", std::string(kFirmwareId) + "\n");
  const std::string served = device + "/" + std::to_string(kBuild) + ".bird";
  {
    const std::vector<uint8_t> build = sBuild(mib);
    WriteBytes(served, build);
  }
  const size_t buildBytes = ReadBytes(served).size();
  const size_t replyBytes = 3 + (buildBytes + 2) / 3 * 4 + 1;  // "ok\n", base64, "\n"
  std::printf("build: %.2f MiB (%zu bytes); reply: %.2f MiB\n", sMiB(buildBytes), buildBytes,
              sMiB(replyBytes));

  UpdateServerProcess server(root, temp / "requests.log");
  if (!server.running()) {
    std::fprintf(stderr, "update server did not start: %s\n", server.startOutput().c_str());
    return 1;
  }

  const std::string query = server.url() + "?bld=" + std::to_string(kBuild) + "&fw=" + kFirmwareId +
                            "&no_cal=false&op=bird&sn=" + kSerialText + "&";
  const std::string curlOut = temp / "curl.reply";
  const Peak curl =
      sRunMeasured("/usr/bin/curl", {"-q", "-s", "-S", "-f", "-o", curlOut, query}, temp / "curl.log");
  const size_t curlGot = curl.ran && curl.exitCode == 0 ? ReadBytes(curlOut).size() : 0;
  std::remove(curlOut.c_str());

  const std::string storeParent = temp / "home";
  const Peak updater = sRunMeasured(
      CV_BINARY_DIR "/Updater",
      {"-G", "-d", kSerialText, "-b", std::to_string(kBuild), "-u", server.url(), "-i", storeParent},
      temp / "updater.log");
  const std::string stored = storeParent + "/updater/" + kSerialText + "/" + std::to_string(kBuild) + ".bird";
  const bool intact = updater.exitCode == 0 && ReadBytes(stored) == ReadBytes(served);

  std::printf("Updater -G peak RSS: %.1f MiB (aim: under %.0f MiB: %s); exit %d; stored intact: %s\n",
              sMiB(updater.maxRssKiB * 1024.0), kAimMiB,
              sMiB(updater.maxRssKiB * 1024.0) < kAimMiB ? "met" : "missed", updater.exitCode,
              intact ? "yes" : "no");
  std::printf("curl peak RSS, same reply to a file: %.1f MiB; exit %d; %zu of %zu bytes\n",
              sMiB(curl.maxRssKiB * 1024.0), curl.exitCode, curlGot, replyBytes);
  if (!updater.error.empty()) std::fprintf(stderr, "Updater: %s\n", updater.error.c_str());
  if (!curl.error.empty()) std::fprintf(stderr, "curl: %s\n", curl.error.c_str());
  if (!intact) std::fprintf(stderr, "Updater output:\n%s", ReadText(temp / "updater.log").c_str());
  return intact && curl.exitCode == 0 ? 0 : 1;
}
