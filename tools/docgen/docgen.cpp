// Build-time generator of the manual pages and the bash completion. The
// Updater's page and completion come from its usage text and option table
// (linked, not copied); the other programs' pages from the help text each
// prints, so no page can say something the program does not.
//
//   docgen updater-man OUT.1
//   docgen updater-completion OUT
//   docgen help-man NAME SUMMARY OUT.1 PROGRAM [ARG...]
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/Parameters.h"
#include "app/Usage.h"

namespace {

// A help text is a screenful or two; more means the program is broken.
constexpr size_t kMaxHelpBytes = 1 << 20;
// Usage entries: five spaces, the option column, "- " and the text.
constexpr size_t kEntryIndent = 5;
// The option column is 25 characters wide, so text starts at column 30: in "     -d <device>"
// padded to 30 and then "- Device", the column trims to "-d <device>" and the text to "Device".
constexpr size_t kOptionColumn = 25;
// Samples: two spaces, the command padded to 31 columns, its explanation.
constexpr size_t kSampleColumn = 31;

// A trailing newline adds no empty last line, while blank lines inside the text are kept.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Strips spaces only; tabs stay, so lines laid out with tabs would not trim.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// A blank or all-space line counts as indented by its whole length.
size_t Indent(const std::string& s) {
  size_t n = s.find_first_not_of(' ');
  return n == std::string::npos ? s.size() : n;
}

// Text for a roff text line: dashes are minus signs (options are typed),
// backslashes printable, and a leading dot or quote is not a request.
std::string Roff(const std::string& text) {
  std::string out;
  // ".x-y" becomes "\&.x\-y"; the zero-width \& before a leading dot or quote keeps roff from
  // reading the line as a request.
  if (!text.empty() && (text[0] == '.' || text[0] == '\'')) out = "\\&";
  for (char c : text) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  return out;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Title line: uppercase name, section 1, an empty date field, a source string with
// CORVALITH_VERSION, and the manual name; NAME follows as "name \- summary".
std::string Header(const std::string& name, const std::string& summary) {
  std::string out = ".TH " + Upper(name) + " 1 \"\" \"Corvalith Updater " + std::string(CORVALITH_VERSION) +
                    "\" \"User Commands\"\n";
  out += ".SH NAME\n" + Roff(name) + " \\- " + Roff(summary) + "\n";
  return out;
}

// "-i <dir>" as bold option and italic argument.
std::string OptionTerm(const std::string& column) {
  // Words come from >>, which skips runs of spaces, so each w has a first character; "-i <dir> or
  // -I" gives bold -i, italic <dir>, plain or, bold -I.
  std::string out;
  std::istringstream words(column);
  bool first = true;
  for (std::string w; words >> w; first = false) {
    if (!first) out += ' ';
    bool isOption = w[0] == '-';
    bool isWord = w == "or";
    out += isOption ? "\\fB" + Roff(w) + "\\fR" : isWord ? w : "\\fI" + Roff(w) + "\\fR";
  }
  return out;
}

// One option entry: the trimmed option column and its text lines, the first from the entry line,
// the rest from continuation lines.
struct UsageEntry {
  std::string column;  // "-d <device>"
  std::vector<std::string> text;
};

// A usage section: its heading without the colon, and its entries.
struct UsageBlock {
  std::string heading;
  std::vector<UsageEntry> entries;
};

// The first description line becomes the page summary.
struct ParsedUsage {
  std::vector<std::string> synopsis;
  std::vector<std::string> description;
  std::vector<UsageBlock> blocks;
  std::vector<UsageEntry> samples;  // column is the command line
};

// A heading is indented one or two spaces and ends in a colon, such as "  Options:"; lines at
// indent 5 never qualify.
bool IsHeading(const std::string& line) {
  return !line.empty() && Indent(line) <= 2 && Indent(line) >= 1 && line.back() == ':';
}

// Reads the usage text line by line as a small state machine. Lines before "Application Usage:"
// are ignored; after it, nonblank lines form the synopsis until the first blank line, then the
// description until a heading. Each heading opens a new block, except one starting "Sample usage",
// which switches to samples.
ParsedUsage ParseUsage(const std::string& usage) {
  ParsedUsage parsed;
  enum { Start, Synopsis, Description, Entries, Samples } where = Start;
  for (const std::string& line : Lines(usage)) {
    std::string trimmed = Trim(line);
    if (line.rfind("Application Usage:", 0) == 0) {
      where = Synopsis;
      continue;
    }
    if (IsHeading(line)) {
      bool samples = trimmed.rfind("Sample usage", 0) == 0;
      where = samples ? Samples : Entries;
      // Entries is entered only right after a block is pushed, so the Entries case always has a
      // block to append to.
      if (!samples) parsed.blocks.push_back({trimmed.substr(0, trimmed.size() - 1), {}});
      continue;
    }
    if (trimmed.empty()) {
      if (where == Synopsis) where = Description;
      continue;
    }
    switch (where) {
      case Start:
        break;
      case Synopsis:
        parsed.synopsis.push_back(trimmed);
        break;
      case Description:
        parsed.description.push_back(trimmed);
        break;
      case Entries: {
        auto& entries = parsed.blocks.back().entries;
        // An entry line starts at exactly column 5 and runs past column 30; any other nonblank
        // line continues the last entry, and one before a block's first entry is dropped.
        if (Indent(line) == kEntryIndent && line.size() > kEntryIndent + kOptionColumn) {
          std::string rest = line.substr(kEntryIndent + kOptionColumn);
          // The "- " separator is optional; text without it is kept as it is.
          if (rest.rfind("- ", 0) == 0) rest = rest.substr(2);
          entries.push_back({Trim(line.substr(kEntryIndent, kOptionColumn)), {Trim(rest)}});
        } else if (!entries.empty()) {
          entries.back().text.push_back(trimmed);
        }
        break;
      }
      case Samples:
        // A sample starts left of column 31: its first 31 characters are the command and the rest,
        // possibly empty, its explanation; lines indented to 31 or more continue the last sample.
        if (Indent(line) < kSampleColumn) {
          std::string command = Trim(line.substr(0, std::min(line.size(), kSampleColumn)));
          std::vector<std::string> text;
          if (line.size() > kSampleColumn) text.push_back(Trim(line.substr(kSampleColumn)));
          parsed.samples.push_back({command, text});
        } else if (!parsed.samples.empty()) {
          parsed.samples.back().text.push_back(trimmed);
        }
        break;
    }
  }
  return parsed;
}

// Joins with .br so each source line keeps its own line on the page instead of being filled
// together.
std::string Paragraph(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += ".br\n";
    out += Roff(lines[i]) + "\n";
  }
  return out;
}

std::string UpdaterMan() {
  ParsedUsage usage = ParseUsage(UsageText(true, true));
  // The first description line is the summary, so the paragraphs below start at index 1; with no
  // description the fixed summary is used.
  std::string summary = usage.description.empty() ? "Corvalith firmware tool" : usage.description.front();
  std::string out = Header("Updater", summary);
  // The synopsis is set in no-fill mode so its lines are not joined.
  out += ".SH SYNOPSIS\n.nf\n";
  for (const std::string& line : usage.synopsis) out += Roff(line) + "\n";
  out += ".fi\n.SH DESCRIPTION\n";
  out += "Discovers, updates and recovers the firmware of Corvalith modules attached over USB or Ethernet.\n";
  for (size_t i = 1; i < usage.description.size(); ++i) out += ".PP\n" + Roff(usage.description[i]) + "\n";
  for (const UsageBlock& block : usage.blocks) {
    out += ".SS " + Roff(block.heading) + "\n";
    for (const UsageEntry& entry : block.entries) {
      // Each entry is a tagged paragraph: the option term as tag, its text lines as body.
      out += ".TP\n" + OptionTerm(entry.column) + "\n" + Paragraph(entry.text);
    }
  }
  out += ".SH EXIT STATUS\n0 on success, 1 on failure.\n";
  out +=
      ".SH FILES\n.TP\n\\fI~/.tessaron/updater\\fR\nThe local store: one directory per device serial "
      "number.\n";
  out +=
      ".TP\n\\fI60\\-corvalith.rules\\fR\n"
      "In the udev rules directory: gives the logged-in user and the group plugdev access to the modules.\n";
  out += ".SH EXAMPLES\n";
  for (const UsageEntry& sample : usage.samples) {
    out += ".TP\n\\fBUpdater " + Roff(sample.column) + "\\fR\n" + Paragraph(sample.text);
  }
  out +=
      ".SH SEE ALSO\n\\fBcorvalith\\-ctl\\fR(1), \\fBcorvalith\\-share\\fR(1), \\fBbirdtool\\fR(1), "
      "\\fBcorvalith\\-update\\-server\\fR(1)\n";
  return out;
}

// The help text goes in unfilled and only escaped, so its layout matches the terminal output line
// for line.
std::string HelpMan(const std::string& name, const std::string& summary, const std::string& help) {
  std::string out = Header(name, summary);
  out += ".SH DESCRIPTION\nThe text below is what \\fB" + Roff(name) + " \\-\\-help\\fR prints.\n.PP\n.nf\n";
  for (const std::string& line : Lines(help)) out += line.empty() ? "\n" : Roff(line) + "\n";
  out += ".fi\n.SH SEE ALSO\n\\fBUpdater\\fR(1)\n";
  return out;
}

// Values an option takes, as completion offers them.
enum class ValueKind { None, Words, Serial, Port, File, Directory };

std::string Quote(const std::string& s) {
  return "'" + s + "'";
}

// Builds the completion in two passes. First the usage entries decide what value each option
// takes, from the placeholder words in its column or else a bracketed list of uppercase words in
// its first text line. Then the option table decides which options are offered and which take a
// value, and the script gets one case branch per value kind with the full option list as fallback.
std::string UpdaterCompletion() {
  std::string usage = UsageText(true, true);
  ParsedUsage parsed = ParseUsage(usage);
  std::map<std::string, std::pair<ValueKind, std::string>> kinds;
  for (const UsageBlock& block : parsed.blocks) {
    for (const UsageEntry& entry : block.entries) {
      // The first word of the column is the option; the rest of the line, such as " <device>", is
      // the placeholder.
      std::istringstream words(entry.column);
      std::string option, placeholder;
      words >> option;
      std::getline(words, placeholder);
      std::string text = entry.text.empty() ? "" : entry.text.front();
      ValueKind kind = ValueKind::None;
      std::string list;
      size_t open = text.find('['), close = text.find(']');
      // "serial port" must be tested before plain "serial", or a port option would complete serial
      // numbers; "director" matches directory and directories.
      if (placeholder.find("serial port") != std::string::npos) {
        kind = ValueKind::Port;
      } else if (placeholder.find("device") != std::string::npos ||
                 placeholder.find("serial") != std::string::npos) {
        kind = ValueKind::Serial;
      } else if (placeholder.find("director") != std::string::npos) {
        kind = ValueKind::Directory;
      } else if (placeholder.find("file") != std::string::npos) {
        kind = ValueKind::File;
      } else if (open != std::string::npos && close != std::string::npos && close > open + 1) {
        // "[USB,TCP,RECOVER]": the values the option takes.
        list = text.substr(open + 1, close - open - 1);
        // Only uppercase letters and commas qualify: "[USB,TCP,RECOVER]" becomes "USB TCP RECOVER"
        // for compgen -W, while lowercase, digits or spaces leave the kind None.
        bool words = true;
        for (char c : list) words = words && (std::isupper(static_cast<unsigned char>(c)) || c == ',');
        if (words) {
          for (char& c : list)
            if (c == ',') c = ' ';
          kind = ValueKind::Words;
        }
      }
      // A later entry for the same option replaces an earlier one.
      kinds[option] = {kind, list};
    }
  }

  size_t count = 0;
  const OptionDef* table = UpdaterOptionTable(&count);
  std::vector<std::string> options;
  std::map<ValueKind, std::vector<std::string>> byKind;
  std::vector<std::string> freeValues;
  std::map<std::string, std::string> wordLists;
  for (size_t i = 0; i < count; ++i) {
    // The check below searches the whole usage text for the name as a substring, so a name found
    // only inside a longer word still counts.
    std::string name = table[i].name;
    // Options the usage text never mentions are not offered.
    if (usage.find(name) == std::string::npos) continue;
    options.push_back(name);
    // Options without a value only join the final word list.
    if (!table[i].takesValue) continue;
    auto found = kinds.find(name);
    ValueKind kind = found == kinds.end() ? ValueKind::None : found->second.first;
    // A value-taking option of no known kind gets an empty reply, so the shell offers nothing
    // rather than option names.
    if (kind == ValueKind::Words)
      wordLists[name] = found->second.second;
    else if (kind == ValueKind::None)
      freeValues.push_back(name);
    else
      byKind[kind].push_back(name);
  }
  // Joins names into a bash case pattern such as '-d'|'-s'.
  auto alternatives = [](const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : "|") + Quote(n);
    return out;
  };

  // The serial helper honours an earlier "-i DIR" on the command line, expands a leading ~, and
  // offers subdirectories of DIR/updater whose names are exactly eight hex digits. When bash
  // splits "-d=X" at "=", a lone "=" as cur is emptied and prev steps back to the option.
  std::string out =
      "# bash completion for Updater, generated from its option table and usage text.\n"
      "\n"
      "# Serial numbers of the devices in the local store (-i DIR: DIR/updater).\n"
      "_corvalith_updater_serials()\n"
      "{\n"
      "    local store=\"${HOME}/.tessaron\" i entry name\n"
      "    for ((i = 1; i < ${#COMP_WORDS[@]} - 1; i++)); do\n"
      "        [[ ${COMP_WORDS[i]} == -i ]] && store=${COMP_WORDS[i + 1]}\n"
      "    done\n"
      "    store=${store/#\\~/$HOME}/updater\n"
      "    local -a serials=()\n"
      "    for entry in \"$store\"/*/; do\n"
      "        name=${entry%/}\n"
      "        name=${name##*/}\n"
      "        [[ $name =~ ^[0-9A-Fa-f]{8}$ ]] && serials+=(\"$name\")\n"
      "    done\n"
      "    COMPREPLY=($(compgen -W \"${serials[*]}\" -- \"$1\"))\n"
      "}\n"
      "\n"
      "_corvalith_updater()\n"
      "{\n"
      "    local cur=${COMP_WORDS[COMP_CWORD]} prev=\n"
      "    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}\n"
      "    # -d=SERIAL: bash splits the word at \"=\".\n"
      "    if [[ $cur == = ]]; then\n"
      "        cur=\n"
      "    elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then\n"
      "        prev=${COMP_WORDS[COMP_CWORD - 2]}\n"
      "    fi\n"
      "    case $prev in\n";
  // Each word-list option gets its own branch since each has its own list; the other kinds share
  // one branch per kind.
  for (const auto& [name, list] : wordLists) {
    out += "        " + Quote(name) + ")\n            COMPREPLY=($(compgen -W '" + list +
           "' -- \"$cur\"))\n            return\n            ;;\n";
  }
  if (!byKind[ValueKind::Serial].empty())
    out += "        " + alternatives(byKind[ValueKind::Serial]) +
           ")\n            _corvalith_updater_serials \"$cur\"\n            return\n            ;;\n";
  // Port options offer USB plus every existing device node matching the listed patterns.
  if (!byKind[ValueKind::Port].empty())
    out += "        " + alternatives(byKind[ValueKind::Port]) +
           ")\n            local -a ports=(USB)\n"
           "            local port\n"
           "            for port in /dev/ttyUSB* /dev/ttyACM* /dev/ttyS* /dev/serial/by-id/*; do\n"
           "                [[ -e $port ]] && ports+=(\"$port\")\n"
           "            done\n"
           "            COMPREPLY=($(compgen -W \"${ports[*]}\" -- \"$cur\"))\n"
           "            return\n            ;;\n";
  if (!byKind[ValueKind::File].empty())
    out += "        " + alternatives(byKind[ValueKind::File]) +
           ")\n            compopt -o filenames 2>/dev/null\n"
           "            COMPREPLY=($(compgen -f -- \"$cur\"))\n            return\n            ;;\n";
  if (!byKind[ValueKind::Directory].empty())
    out += "        " + alternatives(byKind[ValueKind::Directory]) +
           ")\n            compopt -o filenames 2>/dev/null\n"
           "            COMPREPLY=($(compgen -d -- \"$cur\"))\n            return\n            ;;\n";
  if (!freeValues.empty())
    out += "        " + alternatives(freeValues) +
           ")\n            COMPREPLY=()\n            return\n            ;;\n";
  // Every mentioned option is offered when the previous word matched no branch.
  std::string all;
  for (const std::string& n : options) all += (all.empty() ? "" : " ") + n;
  out +=
      "    esac\n"
      "    COMPREPLY=($(compgen -W '" +
      all +
      "' -- \"$cur\"))\n"
      "}\n"
      "\n"
      "complete -F _corvalith_updater Updater\n";
  return out;
}

// Standard output of PROGRAM ARGS (its exit status does not matter: some
// programs end help with a non-zero code).
bool RunForHelp(char** argv, std::string& out) {
  // execv does no PATH search, so argv[0] must be a path; argv must end with a null pointer.
  int fds[2];
  if (pipe(fds) != 0) return false;
  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    dup2(fds[1], STDOUT_FILENO);
    // After dup2 the child closes both pipe ends, leaving only its stdout on the write end.
    close(fds[0]);
    close(fds[1]);
    execv(argv[0], argv);
    // execv returns only on failure; exit code 127 tells the parent the program never ran.
    std::fprintf(stderr, "docgen: cannot run %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
  }
  // The parent must close its write end, or read would never see end of file.
  close(fds[1]);
  char buffer[4096];
  bool ok = true;
  for (;;) {
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
    // More than kMaxHelpBytes, 1 << 20 = 1048576 bytes, stops reading and fails the run.
    if (out.size() > kMaxHelpBytes) {
      ok = false;
      break;
    }
  }
  // Closing the read end before waiting matters when reading stopped early: a child still writing
  // then gets an error instead of blocking on a full pipe while the parent waits.
  close(fds[0]);
  int status = 0;
  // waitpid is retried on EINTR so the child is reaped.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Any exit status passes except 127, provided some output arrived within the limit.
  return ok && !out.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 127);
}

// Closing before the check flushes the stream, so an error in the final write shows in the stream
// state.
bool Write(const char* path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  file.close();
  if (!file) std::fprintf(stderr, "docgen: cannot write %s: %s\n", path, std::strerror(errno));
  return static_cast<bool>(file);
}

// Exit code 2 marks a wrong command line, apart from 1 for a failed run.
int Usage() {
  std::fprintf(stderr,
               "usage: docgen updater-man OUT\n"
               "       docgen updater-completion OUT\n"
               "       docgen help-man NAME SUMMARY OUT PROGRAM [ARG...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  std::string mode = argv[1];
  if (mode == "updater-man") return Write(argv[2], UpdaterMan()) ? 0 : 1;
  if (mode == "updater-completion") return Write(argv[2], UpdaterCompletion()) ? 0 : 1;
  // help-man with fewer than six arguments falls through to the usage message.
  if (mode == "help-man" && argc >= 6) {
    std::string help;
    // argv + 5 is PROGRAM and its arguments, ending at argv[argc], a null pointer as execv
    // requires.
    if (!RunForHelp(argv + 5, help)) {
      std::fprintf(stderr, "docgen: %s printed no help text\n", argv[5]);
      return 1;
    }
    // The page is written only after help text was captured, so a failing program leaves OUT
    // untouched.
    return Write(argv[4], HelpMan(argv[2], argv[3], help)) ? 0 : 1;
  }
  return Usage();
}
