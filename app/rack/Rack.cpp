/*
 * Updates a rack of modules by running the Updater program as child processes and reading their
 * JSON output. Discovery runs one Updater -D --json per transport and per router through
 * sRunCollect, parses the last output line with ParseDiscoveryDocument, merges duplicate serials
 * and asks the update server for each selected module's current build; RackState then compares
 * builds. The status command prints the result as a table or one JSON document. The update command
 * turns each module with an update available into a Job, starts up to o.jobs children with at most
 * one per router lane, and polls all their pipes in one loop, feeding stdout lines to sHandleEvent
 * and classifying each end with sFinish. A counter shared with sOnInterrupt stops new starts after
 * one interrupt and forwards SIGINT to the running children after a second.
 */
#include "Rack.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "updater/UpdateServerRequest.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// One discovery run (a USB or TCP/IP search, or a router's bus sweep of 126
// addresses), ms.
constexpr int kDiscoveryTimeoutMs = 120000;
// One module's download and update; a child past it is killed, ms.
constexpr int kUpdateTimeoutMs = 600000;
// A child that closed its output is reaped within this, else killed, ms.
constexpr int kReapTimeoutMs = 10000;
// How often the live lines are redrawn at most, ms (4 a second).
constexpr int kRedrawMs = 250;
// What is kept of a child's standard error, bytes.
constexpr size_t kMaxErrorBytes = 64 * 1024;
// A line of a child's standard output longer than this is dropped, bytes.
constexpr size_t kMaxLineBytes = 1024 * 1024;
// Written into the status document and into both update summary documents; events re-emitted from
// children keep their own fields.
constexpr int kJsonSchema = 1;

// Counted by sOnInterrupt, which sUpdate installs for SIGINT and SIGTERM: 0 lets jobs start, 1
// stops new starts, 2 or more also sends SIGINT to running children. It is volatile sig_atomic_t
// so the handler's writes are seen by the loop.
volatile sig_atomic_t gInterrupts = 0;

// Only counts; the update loop reads gInterrupts and decides what each count means.
void sOnInterrupt(int) {
  ++gInterrupts;
}

// Eight uppercase hex digits, zero-padded: 0x1A2B becomes "00001A2B". The same text is used in
// Updater arguments, tables, JSON and lane names, so equal numbers always give equal strings.
std::string sHex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", v);
  return text;
}

// Accepts 1 to 8 hex digits after an optional 0x or 0X and rejects zero, so "0x1a2b" gives 0x1A2B,
// while "0x", "00000000" and nine digits are refused. Eight digits always fit in 32 bits, so
// strtoul cannot overflow here.
bool sParseHex(const std::string& text, uint32_t* value) {
  std::string t = text;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t = t.substr(2);
  if (t.empty() || t.size() > 8 || t.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos)
    return false;
  *value = static_cast<uint32_t>(std::strtoul(t.c_str(), nullptr, 16));
  return *value != 0;
}

// Prefers an executable named Updater next to this program's own binary, found through
// /proc/self/exe; when that link cannot be read or no executable file is there, the bare name is
// left for execvp to look up.
std::string sUpdaterPath() {
  char self[PATH_MAX];
  // readlink does not add a terminator, hence one byte is kept free and the '\0' written below.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = '\0';
    std::string dir(self);
    dir = dir.substr(0, dir.rfind('/'));
    const std::string next = dir + "/Updater";
    if (::access(next.c_str(), X_OK) == 0) return next;
  }
  return "Updater";  // found on PATH by execvp
}

// An Updater child with its standard output and error on pipes, in its own
// process group so that a terminal's Ctrl-C reaches only this program, which
// decides what the children are told.
struct Child {
  // -1 before start and again after reap; reap and kill act on it only while it is positive.
  pid_t pid = -1;
  // Read ends of the child's stdout and stderr pipes; -1 once drain saw end of file or closePipes
  // ran, which is what open() tests.
  int out = -1;
  int err = -1;
  // The unfinished stdout line, kept until its newline arrives.
  std::string outBuffer;
  // At most kMaxErrorBytes of the child's stderr, the earliest ones; later bytes are discarded.
  std::string errText;
  Clock::time_point deadline;
  // Set by kill(); reap then sends SIGKILL at once instead of waiting for a normal end.
  bool timedOut = false;
  std::string killReason;

  // ownGroup: out of the terminal's reach (update jobs, which must not be
  // cut mid-write); otherwise a Ctrl-C ends the child with this program.
  [[nodiscard]] bool start(const std::vector<std::string>& args, int timeoutMs, bool ownGroup) {
    // O_CLOEXEC keeps every pipe end out of exec'd programs, including sibling children, so a pipe
    // reaches end of file as soon as its own child ends; dup2 onto 1 and 2 gives the child copies
    // without the flag.
    int o[2], e[2];
    if (::pipe2(o, O_CLOEXEC) != 0) return false;
    if (::pipe2(e, O_CLOEXEC) != 0) {
      ::close(o[0]);
      ::close(o[1]);
      return false;
    }
    // The pointers refer into args, which stays alive until execvp has copied them in the child.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid = ::fork();
    if (pid == 0) {
      // A child in its own group does not get the terminal's Ctrl-C. Ignored dispositions survive
      // exec, so SIGINT and SIGPIPE are put back to their defaults before running Updater.
      if (ownGroup) ::setpgid(0, 0);
      ::signal(SIGINT, SIG_DFL);
      ::signal(SIGPIPE, SIG_DFL);
      ::dup2(o[1], 1);
      ::dup2(e[1], 2);
      ::execvp(argv[0], argv.data());
      // Reached only when execvp failed; stderr is already the error pipe, so the parent collects
      // this text, and _exit skips this process's atexit handlers and stdio buffers.
      std::fprintf(stderr, "cannot run %s: %s\n", argv[0], std::strerror(errno));
      ::_exit(127);
    }
    ::close(o[1]);
    ::close(e[1]);
    // The write ends are closed above on both paths, so a failed fork only has the read ends left
    // to release.
    if (pid < 0) {
      ::close(o[0]);
      ::close(e[0]);
      return false;
    }
    out = o[0];
    err = e[0];
    // Each loop compares its clock with this deadline and calls kill() once it has passed.
    deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    return true;
  }

  // Reads what one pipe has; complete stdout lines go to onLine.
  template <typename OnLine>
  void drain(int* fd, bool isOut, OnLine&& onLine) {
    // One read per call; callers call only after poll reports the pipe ready, so the read does not
    // block.
    char chunk[8192];
    const ssize_t n = ::read(*fd, chunk, sizeof chunk);
    // Nothing to take now; the pipe stays open and the next poll tries again.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    // End of file or a read error closes the pipe; a last stdout line without a newline is still
    // passed on, so a final event is not lost.
    if (n <= 0) {
      ::close(*fd);
      *fd = -1;
      if (isOut && !outBuffer.empty()) onLine(outBuffer);
      if (isOut) outBuffer.clear();
      return;
    }
    if (!isOut) {
      // Appends only the room left: with 65530 bytes kept and 100 read, 6 are appended. The inner
      // min keeps the subtraction from wrapping below zero.
      errText.append(
          chunk, static_cast<size_t>(std::min<ssize_t>(
                     n, static_cast<ssize_t>(kMaxErrorBytes - std::min(kMaxErrorBytes, errText.size())))));
      return;
    }
    outBuffer.append(chunk, static_cast<size_t>(n));
    // Each complete line goes to onLine without its newline; the unfinished tail stays buffered.
    for (size_t end; (end = outBuffer.find('\n')) != std::string::npos;) {
      onLine(outBuffer.substr(0, end));
      outBuffer.erase(0, end + 1);
    }
    // A line past 1 MiB is thrown away; the rest of it, up to the next newline, then reaches
    // onLine as a line of its own.
    if (outBuffer.size() > kMaxLineBytes) outBuffer.clear();
  }

  bool open() const { return out >= 0 || err >= 0; }

  // Waits for the ended child, bounded; kills it past the bound. The exit
  // code, or -1 when it ended by a signal or had to be killed.
  int reap() {
    // Never started, or already reaped.
    if (pid <= 0) return -1;
    int status = 0;
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(kReapTimeoutMs);
    while (true) {
      // WNOHANG keeps the wait bounded: a child that closed its pipes but keeps running is killed
      // after kReapTimeoutMs.
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) break;
      // An error other than EINTR means this pid can no longer be waited for; it is given up with
      // -1.
      if (r < 0 && errno != EINTR) {
        pid = -1;
        return -1;
      }
      if (Clock::now() >= until || timedOut) {
        ::kill(pid, SIGKILL);
        // After SIGKILL a blocking wait, retried on EINTR, collects the child so no zombie is
        // left.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
        return -1;
      }
      // Nothing to wait on but the process itself: poll its end gently.
      ::poll(nullptr, 0, 20);
    }
    pid = -1;
    // The exit code when the child exited normally; -1 when a signal ended it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Ends a child that overstayed or cannot be watched; why becomes its cause.
  void kill(const std::string& why) {
    // Only signals and records the reason; closing the pipes and reaping are left to the caller.
    if (pid > 0) ::kill(pid, SIGKILL);
    timedOut = true;
    killReason = why;
  }
  void closePipes() {
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
    out = err = -1;
  }
};

// Runs a child to its end: its output, error text and exit code (-1 when it
// could not run, ended by a signal or overstayed timeoutMs).
int sRunCollect(const std::vector<std::string>& args, int timeoutMs, std::string* out, std::string* err) {
  // Not in its own group, so a terminal Ctrl-C during discovery ends this child too.
  Child c;
  if (!c.start(args, timeoutMs, false)) {
    *err = std::string("cannot start ") + args[0] + ": " + std::strerror(errno);
    return -1;
  }
  while (c.open()) {
    // Milliseconds left before the deadline; at zero or below the child is killed and collection
    // stops.
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - Clock::now()).count());
    if (left <= 0) {
      c.kill("timed out");
      break;
    }
    pollfd fds[2] = {{c.out, POLLIN, 0}, {c.err, POLLIN, 0}};
    // A closed pipe's descriptor is -1, which poll skips; an EINTR just runs the loop again.
    if (::poll(fds, 2, left) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // End of file shows up as POLLHUP or POLLIN, so drain reads 0 and closes that pipe.
      if (fds[i].fd >= 0 && fds[i].revents)
        c.drain(i == 0 ? &c.out : &c.err, i == 0, [&](const std::string& line) { *out += line + "\n"; });
    }
  }
  // Text left after a timeout break or without a final newline is still kept.
  if (!c.outBuffer.empty()) *out += c.outBuffer;
  c.closePipes();
  // A killed child gets -1 from reap and the timeout note below; 120000 ms reads as "120 s".
  const bool killed = c.timedOut;
  const int code = c.reap();
  *err = c.errText;
  if (killed) *err += args[0] + " did not finish within " + std::to_string(timeoutMs / 1000) + " s\n";
  return code;
}

// Trailing newlines and carriage returns are dropped first, so "a\nb\r\n" gives "b" and an empty
// text gives "".
std::string sLastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  const size_t at = t.rfind('\n');
  return at == std::string::npos ? t : t.substr(at + 1);
}

// Updater path first, then the given arguments, then -u and -i only when set.
std::vector<std::string> sUpdaterArgs(const RackOptions& o, std::vector<std::string> args) {
  args.insert(args.begin(), sUpdaterPath());
  if (!o.url.empty()) args.insert(args.end(), {"-u", o.url});
  if (!o.storeDir.empty()) args.insert(args.end(), {"-i", o.storeDir});
  return args;
}

// With no --only serials every module is selected.
bool sSelected(const RackOptions& o, uint32_t serial) {
  return o.only.empty() || std::find(o.only.begin(), o.only.end(), serial) != o.only.end();
}

// Every module found, the modules behind a router once and tagged with it,
// each with the server's current build. False with *error when a discovery
// run failed as a whole.
bool sDiscover(const RackOptions& o, std::vector<RackModule>* modules, std::string* error) {
  // Every run appends to found in run order: USB, TCP, then each router.
  std::vector<RackModule> found;
  auto run = [&](const std::vector<std::string>& args, const std::string& transport, uint32_t router) {
    std::string out, err, why;
    std::vector<std::string> withJson = args;
    withJson.push_back("--json");
    const int code = sRunCollect(sUpdaterArgs(o, withJson), kDiscoveryTimeoutMs, &out, &err);
    // The reason shown is the parser's, else the last stderr line, else the exit code.
    if (code != 0 || !ParseDiscoveryDocument(out, router, &found, &why)) {
      *error = "discovery (" + (router ? "router " + sHex(router) : transport) + ") failed: " +
               (!why.empty()   ? why
                : !err.empty() ? sLastLine(err)
                               : "exit code " + std::to_string(code));
      return false;
    }
    return true;
  };
  // The first failing run ends discovery; *modules is left untouched, so callers see no modules.
  if (o.usb && !run({"-D", "-t", "USB"}, "USB", 0)) return false;
  if (o.tcp && !run({"-D", "-t", "TCP"}, "TCP", 0)) return false;
  for (uint32_t router : o.routers) {
    if (!run({"-D", "-r", sHex(router)}, "", router)) return false;
  }
  // Behind a router wins over a direct listing of the same serial number.
  std::map<uint32_t, size_t> at;
  // The first sighting fixes the position; a later listing replaces it only when it came through a
  // router. A serial seen on USB and then via router 00000020 stays at the USB row's position but
  // carries the router entry.
  for (RackModule& m : found) {
    auto it = at.find(m.serial);
    if (it == at.end()) {
      at[m.serial] = modules->size();
      modules->push_back(m);
    } else if (m.router) {
      (*modules)[it->second] = m;
    }
  }
  for (RackModule& m : *modules) {
    // Modules left out by --only or already given a cause are not queried.
    if (!sSelected(o, m.serial) || !m.cause.empty()) continue;
    std::string build, firmware;
    if (!UpdateServerRequest::QueryBuild(m.serial, build, firmware,
                                         o.url.empty() ? nullptr : o.url.c_str())) {
      m.cause = "server query failed: " + UpdateServerRequest::LastFailure();
      continue;
    }
    // The build is read as decimal; text that is not a number gives 0 and so the cause below.
    m.current = static_cast<uint32_t>(std::strtoul(build.c_str(), nullptr, 10));
    if (m.current == 0) m.cause = "the server names no current build";
  }
  return true;
}

std::string sVersionBuild(const std::string& version, uint32_t build) {
  // "-" when nothing is known, otherwise as "1.2 (345)".
  if (version.empty() && build == 0) return "-";
  return version + " (" + std::to_string(build) + ")";
}

void sPrintTable(FILE* out, const std::vector<std::string>& header,
                 const std::vector<std::vector<std::string>>& rows) {
  // Each column is as wide as its widest cell; cells are separated by at least two spaces and the
  // last cell is not padded.
  std::vector<size_t> width(header.size());
  for (size_t i = 0; i < header.size(); ++i) width[i] = header[i].size();
  for (const auto& r : rows)
    for (size_t i = 0; i < r.size() && i < width.size(); ++i) width[i] = std::max(width[i], r[i].size());
  auto line = [&](const std::vector<std::string>& cells) {
    std::string text;
    for (size_t i = 0; i < cells.size(); ++i) {
      text += cells[i];
      if (i + 1 < cells.size()) text += std::string(width[i] - cells[i].size() + 2, ' ');
    }
    std::fprintf(out, "%s\n", text.c_str());
  };
  line(header);
  for (const auto& r : rows) line(r);
}

json sModuleJson(const RackModule& m) {
  // Absent router, current build or cause become JSON null rather than 0 or "".
  return json{{"serial", sHex(m.serial)},
              {"model", m.model},
              {"transport", m.transport},
              {"router", m.router ? json(sHex(m.router)) : json(nullptr)},
              {"version", m.version},
              {"build", m.build},
              {"current", m.current ? json(m.current) : json(nullptr)},
              {"state", RackState(m)},
              {"cause", m.cause.empty() ? json(nullptr) : json(m.cause)}};
}

int sStatus(const RackOptions& o) {
  std::vector<RackModule> modules;
  std::string error;
  const bool found = sDiscover(o, &modules, &error);
  // Discovery always covers every module; --only narrows only what is printed.
  modules.erase(std::remove_if(modules.begin(), modules.end(),
                               [&](const RackModule& m) { return !sSelected(o, m.serial); }),
                modules.end());
  if (o.json) {
    json doc{{"schema", kJsonSchema},
             {"command", "status"},
             {"ok", found},
             {"exit", found ? 0 : 1},
             {"modules", json::array()}};
    if (!found) doc["error"] = error;
    // On failed discovery the list is empty, since sDiscover fills no modules then.
    for (const RackModule& m : modules) doc["modules"].push_back(sModuleJson(m));
    std::printf("%s\n", doc.dump().c_str());
    return found ? 0 : 1;
  }
  if (!found) {
    std::fprintf(stderr, "Error: %s\n", error.c_str());
    return 1;
  }
  std::vector<std::vector<std::string>> rows;
  for (const RackModule& m : modules) {
    std::string state = RackState(m);
    if (!m.cause.empty()) state += " (" + m.cause + ")";
    rows.push_back({sHex(m.serial), m.model, m.router ? "router " + sHex(m.router) : m.transport,
                    sVersionBuild(m.version, m.build), m.current ? std::to_string(m.current) : "-", state});
  }
  if (rows.empty()) {
    std::printf("No modules found.\n");
    return 0;
  }
  sPrintTable(stdout, {"Serial", "Model", "Via", "Running", "Current", "State"}, rows);
  return 0;
}

// One module's update job and what its events said.
struct Job {
  RackModule module;
  Child child;
  bool started = false;
  bool ended = false;
  // Replaced by each "phase" event's name; shown on the live line until the job ends.
  std::string phase = "waiting";
  // From the latest "progress" event; the live line shows a percentage only when total is
  // non-zero.
  uint64_t done = 0, total = 0;
  double rate = 0;
  // Set by a "result" event, whose whole object sFinish reads for ok, to and cause.
  bool haveResult = false;
  json result;
  std::string lastError;
  std::string outcome;  // "updated", "failed", "interrupted", "not started"
  std::string cause;
  double seconds = 0;
  // Set when the child is started; sFinish measures the job's seconds from it.
  Clock::time_point began;
  std::string toVersion;
  uint32_t toBuild = 0;

  // A module behind a router shares its router's lane; a direct module has a lane of its own.
  // busyLanes allows one running job per lane, so one router's modules update one at a time.
  std::string lane() const { return sHex(module.router ? module.router : module.serial); }
};

std::string sLiveLine(const Job& j) {
  std::string line = sHex(j.module.serial) + "  ";
  // An ended job shows its outcome and cause instead of progress.
  if (j.ended) return line + j.outcome + (j.cause.empty() ? "" : ": " + j.cause);
  line += j.phase;
  if (j.started && j.total) {
    char text[64];
    // With done 420, total 1000 and rate 12345 this adds "   42%  12.3 kB/s".
    std::snprintf(text, sizeof text, "  %3u%%  %.1f kB/s", static_cast<unsigned>(j.done * 100 / j.total),
                  j.rate / 1000.0);
    line += text;
  }
  return line;
}

// A field of a child's event, or the fallback when it is missing or of
// another type: a child's output is read, never trusted.
std::string sText(const json& e, const char* key) {
  const auto it = e.find(key);
  // Missing keys and values of any other type both give "".
  return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
}
template <typename T>
T sNumber(const json& e, const char* key, T fallback) {
  const auto it = e.find(key);
  // Missing keys and non-numeric values both give the fallback.
  return it != e.end() && it->is_number() ? it->get<T>() : fallback;
}

void sHandleEvent(Job& j, const std::string& line, bool jsonOut) {
  // Lines that do not start with '{' are ignored; parsing without exceptions turns bad JSON into a
  // discarded value, which is skipped.
  if (line.empty() || line[0] != '{') return;
  json e = json::parse(line, nullptr, false);
  if (e.is_discarded() || !e.is_object()) return;
  const std::string kind = sText(e, "event");
  if (kind == "phase") {
    // An empty or missing name keeps the previous phase.
    if (!sText(e, "name").empty()) j.phase = sText(e, "name");
  } else if (kind == "progress") {
    j.done = sNumber<uint64_t>(e, "done", 0);
    j.total = sNumber<uint64_t>(e, "total", 0);
    j.rate = sNumber<double>(e, "rate", 0);
  } else if (kind == "message" && sText(e, "level") == "error") {
    // Only error-level messages are kept, and the latest one wins.
    j.lastError = sText(e, "text");
    if (!sText(e, "cause").empty()) j.lastError += ": " + sText(e, "cause");
  } else if (kind == "result") {
    j.haveResult = true;
    j.result = e;
  }
  if (jsonOut) {
    e["serial"] = sHex(j.module.serial);
    // In JSON mode every object event is re-emitted with "serial" added and flushed at once;
    // invalid UTF-8 is replaced instead of throwing during dump.
    std::printf("%s\n", e.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
    std::fflush(stdout);
  }
}

void sFinish(Job& j, int code, bool interrupted) {
  j.ended = true;
  j.seconds = std::chrono::duration<double>(Clock::now() - j.began).count();
  const auto okField = j.result.find("ok");
  // A zero exit with no result event counts as ok; with one, only a JSON true in its "ok" field
  // does.
  const bool ok = code == 0 && (!j.haveResult || (okField != j.result.end() && *okField == true));
  const auto to = j.result.find("to");
  if (j.haveResult && to != j.result.end() && to->is_object()) {
    j.toVersion = sText(*to, "version");
    j.toBuild = sNumber<uint32_t>(*to, "build", 0);
  }
  // With current 512, a reported to.build 512 or none at all gives "updated"; 511 gives "failed"
  // with the cause below.
  if (ok && (j.toBuild == 0 || j.toBuild == j.module.current)) {
    j.outcome = "updated";
    if (j.toBuild == 0) j.toBuild = j.module.current;
    return;
  }
  if (ok) {
    j.outcome = "failed";
    j.cause = "runs build " + std::to_string(j.toBuild) + " after the update, not the current " +
              std::to_string(j.module.current);
    return;
  }
  // interrupted is true only after a second interrupt was forwarded to the children.
  j.outcome = interrupted ? "interrupted" : "failed";
  // The cause is taken in this order: the kill reason, the result's cause, the last error message,
  // the last stderr line, the exit code.
  if (j.child.timedOut) {
    j.cause = j.child.killReason;
  } else if (!sText(j.result, "cause").empty()) {
    j.cause = sText(j.result, "cause");
  } else if (!j.lastError.empty()) {
    j.cause = j.lastError;
  } else if (!sLastLine(j.child.errText).empty()) {
    j.cause = sLastLine(j.child.errText);
  } else {
    j.cause = code < 0 ? "Updater ended abnormally" : "Updater exit code " + std::to_string(code);
  }
}

int sUpdate(const RackOptions& o) {
  // No SA_RESTART, so an interrupt wakes the poll below with EINTR and the loop sees the new count
  // at once. SIGPIPE is ignored so that printing to a departed reader fails a write instead of
  // ending the run.
  struct sigaction sa {};
  sa.sa_handler = sOnInterrupt;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  const Clock::time_point runStart = Clock::now();
  std::vector<RackModule> modules;
  std::string error;
  if (!sDiscover(o, &modules, &error)) {
    if (o.json)
      std::printf("%s\n", json{{"schema", kJsonSchema},
                               {"event", "summary"},
                               {"ok", false},
                               {"exit", 1},
                               {"error", error},
                               {"modules", json::array()}}
                              .dump()
                              .c_str());
    else
      std::fprintf(stderr, "Error: %s\n", error.c_str());
    return 1;
  }
  std::vector<Job> jobs;
  std::vector<const RackModule*> unknown;
  size_t selected = 0;
  // Only modules with an update available get a job; unknown ones are kept for the report, and the
  // rest are only counted in selected.
  for (const RackModule& m : modules) {
    if (!sSelected(o, m.serial)) continue;
    ++selected;
    const std::string state = RackState(m);
    if (state == "update available") {
      Job j;
      j.module = m;
      jobs.push_back(std::move(j));
    } else if (state == "unknown") {
      // Points into modules, which is not changed after this loop.
      unknown.push_back(&m);
    }
  }
  // An --only serial that discovery did not find sets the error and a non-zero exit, but the other
  // jobs still run; the last missing one is named.
  for (uint32_t serial : o.only) {
    if (std::none_of(modules.begin(), modules.end(), [&](const RackModule& m) { return m.serial == serial; }))
      error = "module " + sHex(serial) + " was not found";
  }

  // Live lines are drawn only when stdout is a terminal, and never in JSON or dry-run mode.
  const bool live = !o.json && !o.dryRun && ::isatty(1);
  size_t drawn = 0;
  Clock::time_point lastDraw;
  auto draw = [&](bool force) {
    // Forced draws always happen; others at most once per kRedrawMs.
    if (!live || (!force && Clock::now() - lastDraw < std::chrono::milliseconds(kRedrawMs))) return;
    lastDraw = Clock::now();
    // Moves the cursor up over the lines drawn last time, then rewrites and clears each one.
    if (drawn) std::printf("\033[%zuA", drawn);
    for (const Job& j : jobs) std::printf("\r\033[K%s\n", sLiveLine(j).c_str());
    drawn = jobs.size();
    std::fflush(stdout);
  };

  if (!o.dryRun) {
    std::set<std::string> busyLanes;
    size_t running = 0, next = 0;
    bool told = false;
    draw(true);
    while (true) {
      // next is the first unstarted job; starts stop once an interrupt has arrived, o.jobs are
      // running or no job is left.
      while (gInterrupts == 0 && running < o.jobs && next < jobs.size()) {
        // The first waiting job whose router lane is free.
        size_t pick = next;
        while (pick < jobs.size() && (jobs[pick].started || busyLanes.count(jobs[pick].lane()))) ++pick;
        // Every waiting job's lane is busy; the next ended job frees one.
        if (pick == jobs.size()) break;
        Job& j = jobs[pick];
        std::vector<std::string> args = {"-G", "-U", "-d", sHex(j.module.serial), "--json"};
        if (j.module.router) args.insert(args.end(), {"-r", sHex(j.module.router)});
        j.started = true;
        j.began = Clock::now();
        j.phase = "starting";
        // In its own group, so a terminal Ctrl-C never cuts an update; a child that cannot start
        // fails at once and takes no lane.
        if (!j.child.start(sUpdaterArgs(o, args), kUpdateTimeoutMs, true)) {
          j.ended = true;
          j.outcome = "failed";
          j.cause = std::string("cannot start Updater: ") + std::strerror(errno);
        } else {
          ++running;
          busyLanes.insert(j.lane());
        }
        while (next < jobs.size() && jobs[next].started) ++next;
      }
      // Nothing runs: every job ended, or an interrupt stopped new starts.
      if (running == 0) break;
      // A first interrupt only stops new starts; running jobs are told on the second.
      if (gInterrupts >= 2 && !told) {
        // A second Ctrl-C asks the running updates to stop; they end their
        // current write and report themselves interrupted.
        told = true;
        for (Job& j : jobs)
          if (j.started && !j.ended && j.child.pid > 0) ::kill(j.child.pid, SIGINT);
      }
      std::vector<pollfd> fds;
      // owners[i] names the job and pipe of fds[i], so poll results map back to jobs.
      std::vector<std::pair<Job*, bool>> owners;
      Clock::time_point soonest = Clock::now() + std::chrono::milliseconds(kRedrawMs);
      for (Job& j : jobs) {
        if (!j.started || j.ended || j.child.pid <= 0) continue;
        // An overdue child is killed and its pipes closed, so it counts as closed and is reaped
        // below without waiting.
        if (Clock::now() >= j.child.deadline) {
          j.child.kill("no result within " + std::to_string(kUpdateTimeoutMs / 1000) + " s; Updater killed");
          j.child.closePipes();
        }
        if (j.child.out >= 0) {
          fds.push_back({j.child.out, POLLIN, 0});
          owners.push_back({&j, true});
        }
        if (j.child.err >= 0) {
          fds.push_back({j.child.err, POLLIN, 0});
          owners.push_back({&j, false});
        }
        // soonest starts kRedrawMs ahead, so each wait ends within kRedrawMs and interrupts and
        // deadlines are checked at least four times a second.
        soonest = std::min(soonest, j.child.deadline);
      }
      const int waitMs = static_cast<int>(std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(soonest - Clock::now()).count()));
      // With no pipes left, poll only sleeps until the wait ends.
      if (::poll(fds.data(), fds.size(), live ? std::min(waitMs, kRedrawMs) : waitMs) < 0 && errno != EINTR) {
        // Cannot watch the children any more: end them rather than leave
        // them running unobserved; the loop then reaps them.
        const int why = errno;
        for (Job& j : jobs) {
          if (!j.started || j.ended || j.child.pid <= 0) continue;
          j.child.kill(std::string("cannot watch Updater: ") + std::strerror(why));
          j.child.closePipes();
        }
      }
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        Job& j = *owners[i].first;
        j.child.drain(owners[i].second ? &j.child.out : &j.child.err, owners[i].second,
                      [&](const std::string& line) { sHandleEvent(j, line, o.json); });
      }
      for (Job& j : jobs) {
        if (!j.started || j.ended || j.child.open()) continue;
        // reap may block up to kReapTimeoutMs for a child that closed its pipes but has not ended.
        sFinish(j, j.child.reap(), told);
        --running;
        busyLanes.erase(j.lane());
      }
      draw(false);
    }
    draw(true);
    // Jobs still unstarted here were held back by an interrupt.
    for (Job& j : jobs) {
      if (!j.started) {
        j.outcome = "not started";
        j.cause = "interrupted";
      }
    }
  }

  bool ok = unknown.empty() && error.empty();
  // A dry run leaves jobs unstarted, so only unknown modules and the error affect its result.
  for (const Job& j : jobs) ok = ok && (o.dryRun || j.outcome == "updated");
  const int code = ok ? 0 : 1;

  if (o.json) {
    json list = json::array();
    for (const Job& j : jobs) {
      list.push_back({{"serial", sHex(j.module.serial)},
                      {"model", j.module.model},
                      {"from", {{"version", j.module.version}, {"build", j.module.build}}},
                      {"to", o.dryRun    ? json{{"version", nullptr}, {"build", j.module.current}}
                             : j.toBuild ? json{{"version", j.toVersion}, {"build", j.toBuild}}
                                         : json(nullptr)},
                      {"result", o.dryRun ? "would update" : j.outcome},
                      {"cause", j.cause.empty() ? json(nullptr) : json(j.cause)},
                      {"seconds", j.seconds}});
    }
    for (const RackModule* m : unknown)
      list.push_back({{"serial", sHex(m->serial)},
                      {"model", m->model},
                      {"from", {{"version", m->version}, {"build", m->build}}},
                      {"to", nullptr},
                      {"result", "unknown"},
                      {"cause", m->cause},
                      {"seconds", 0}});
    // updated is filled in just below by counting the jobs whose outcome is "updated".
    json doc{{"schema", kJsonSchema}, {"event", "summary"}, {"ok", ok},       {"exit", code},
             {"selected", selected},  {"updated", 0},       {"modules", list}};
    doc["seconds"] = std::chrono::duration<double>(Clock::now() - runStart).count();
    doc["updated"] =
        std::count_if(jobs.begin(), jobs.end(), [](const Job& j) { return j.outcome == "updated"; });
    if (!error.empty()) doc["error"] = error;
    std::printf("%s\n", doc.dump().c_str());
    return code;
  }
  if (!error.empty()) std::fprintf(stderr, "Error: %s\n", error.c_str());
  // Also printed when every selected module is newer than the server.
  if (jobs.empty() && unknown.empty()) {
    std::printf("all %zu modules are up to date\n", selected);
    return code;
  }
  std::vector<std::vector<std::string>> rows;
  for (const Job& j : jobs) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", j.seconds);
    rows.push_back({sHex(j.module.serial), j.module.model, sVersionBuild(j.module.version, j.module.build),
                    o.dryRun ? std::to_string(j.module.current) : sVersionBuild(j.toVersion, j.toBuild),
                    o.dryRun ? "would update" : j.outcome, j.cause.empty() ? "-" : j.cause,
                    o.dryRun ? "-" : seconds});
  }
  for (const RackModule* m : unknown)
    rows.push_back(
        {sHex(m->serial), m->model, sVersionBuild(m->version, m->build), "-", "unknown", m->cause, "-"});
  sPrintTable(stdout, {"Serial", "Model", "From", "To", "Result", "Cause", "Seconds"}, rows);
  return code;
}

}  // namespace

std::string RackState(const RackModule& m) {
  // Unknown when a cause is set or either build is missing; otherwise builds 500, 512 and 520
  // against a current 512 give "update available", "up to date" and "newer than the server".
  if (!m.cause.empty() || m.current == 0 || m.build == 0) return "unknown";
  if (m.build == m.current) return "up to date";
  return m.build < m.current ? "update available" : "newer than the server";
}

// Appends to *modules without clearing it; false only when the last line holds no devices array.
// Entries that are not objects or lack a valid non-zero hex serial are skipped.
bool ParseDiscoveryDocument(const std::string& text, uint32_t router, std::vector<RackModule>* modules,
                            std::string* error) {
  // The document is the last line; anything before it is not ours to read.
  std::string line = text;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  const size_t lineStart = line.rfind('\n');
  if (lineStart != std::string::npos) line.erase(0, lineStart + 1);
  // Parsing without exceptions: bad JSON becomes a discarded value, which fails is_object.
  const json doc = json::parse(line, nullptr, false);
  if (!doc.is_object() || doc.find("devices") == doc.end() || !doc.find("devices")->is_array()) {
    *error = "Updater -D --json gave no device list";
    return false;
  }
  for (const json& d : *doc.find("devices")) {
    uint32_t serial = 0;
    if (!d.is_object() || !sParseHex(sText(d, "serial"), &serial)) continue;
    RackModule m;
    m.serial = serial;
    m.router = router;
    m.model = sText(d, "modelName");
    // "TCPIP" is shown as "TCP"; other transport names pass through.
    m.transport = sText(d, "transport") == "TCPIP" ? "TCP" : sText(d, "transport");
    const auto firmware = d.find("firmware");
    if (firmware != d.end() && firmware->is_object()) {
      m.version = sText(*firmware, "version");
      m.build = sNumber<uint32_t>(*firmware, "build", 0);
    }
    const int code = sNumber<int>(d, "error", 0);
    // A non-zero error keeps the module listed but gives it a cause, so RackState calls it
    // unknown.
    if (code != 0) m.cause = "error " + std::to_string(code) + ": Is someone else connected to this device?";
    modules->push_back(m);
  }
  return true;
}

std::string RackUsage() {
  return "Usage: corvalith-rack status [-t USB|TCP|ALL] [-r ROUTER]... [-u URL] [-i DIR] [--json]\n"
         "       corvalith-rack update [-t USB|TCP|ALL] [-r ROUTER]... [-u URL] [-i DIR] [--only SERIAL]...\n"
         "                             [--jobs N] [--dry-run] [--json]\n"
         "  status         every module found: running version and build, the server's current\n"
         "                 build, and its state (up to date, update available, newer than the\n"
         "                 server, unknown)\n"
         "  update         updates every module behind its current build (Updater -G -U), N at\n"
         "                 a time, one at a time per router; exit 0 when all end up to date\n"
         "  -t USB|TCP|ALL transports searched (default ALL)\n"
         "  -r ROUTER      also the modules on this routing module's network (hexadecimal)\n"
         "  -u URL         update server, passed to every Updater job\n"
         "  -i DIR         store directory, passed to every Updater job\n"
         "  --only SERIAL  only this module (may be repeated)\n"
         "  --jobs N       updates at once (default 8)\n"
         "  --dry-run      show what would be updated and stop\n"
         "  --json         JSON lines: each job's events tagged with \"serial\", then a summary\n"
         "  -h, --help     this text\n";
}

bool ParseRackArguments(int argc, const char* const argv[], RackOptions* o, std::string* error) {
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    // Help ends parsing at once and succeeds whatever follows it.
    if (a == "-h" || a == "--help") {
      o->help = true;
      return true;
    }
    // Only the first command word counts; a second one is reported as an unknown command.
    if (o->command == RackOptions::Command::None && (a == "status" || a == "update")) {
      o->command = a == "status" ? RackOptions::Command::Status : RackOptions::Command::Update;
      continue;
    }
    const bool takesValue =
        a == "-t" || a == "-r" || a == "-u" || a == "-i" || a == "--only" || a == "--jobs";
    if (takesValue && i + 1 >= argc) {
      *error = a + " needs a value";
      return false;
    }
    if (a == "-t") {
      const std::string v = argv[++i];
      if (v != "USB" && v != "TCP" && v != "TCPIP" && v != "ALL") {
        *error = "unknown transport: " + v;
        return false;
      }
      o->usb = v == "USB" || v == "ALL";
      // TCP, TCPIP and ALL turn TCP on; the last -t given wins.
      o->tcp = v != "USB";
    } else if (a == "-r" || a == "--only") {
      uint32_t serial = 0;
      // Same rules as sParseHex, so zero and longer than eight digits are rejected.
      if (!sParseHex(argv[++i], &serial)) {
        *error = "bad serial number: " + std::string(argv[i]);
        return false;
      }
      (a == "-r" ? o->routers : o->only).push_back(serial);
    } else if (a == "-u") {
      o->url = argv[++i];
    } else if (a == "-i") {
      o->storeDir = argv[++i];
    } else if (a == "--jobs") {
      const std::string v = argv[++i];
      // At most five digits keeps strtoul in range; "", "0" and "1a" all give 0, which is refused
      // along with anything above kRackMaxJobs.
      const unsigned long n =
          v.find_first_not_of("0123456789") == std::string::npos && !v.empty() && v.size() < 6
              ? std::strtoul(v.c_str(), nullptr, 10)
              : 0;
      if (n == 0 || n > kRackMaxJobs) {
        *error = "--jobs needs a number from 1 to " + std::to_string(kRackMaxJobs) + ": " + v;
        return false;
      }
      o->jobs = static_cast<unsigned>(n);
    } else if (a == "--json") {
      o->json = true;
    } else if (a == "--dry-run" && o->command == RackOptions::Command::Update) {
      o->dryRun = true;
    } else {
      *error = "unknown " + std::string(a[0] == '-' ? "option" : "command") + ": " + a;
      return false;
    }
  }
  if (o->command == RackOptions::Command::None) {
    *error = "give a command: status or update";
    return false;
  }
  return true;
}

int RunRack(const RackOptions& o) {
  // Status runs sStatus; every other command runs sUpdate.
  return o.command == RackOptions::Command::Status ? sStatus(o) : sUpdate(o);
}
