// tcpclt: runs unchanged programs with their internet sockets served by
// stackd, starting a private stackd for the transport directory when none
// answers there.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tools/tcpclt/stack.h"

namespace {

// Compiled in by the build: the preload tree (one libtcp_clt.so per
// expansion of the loader's $LIB) and the stackd next to this tool.
constexpr const char *kPreloadDir = TCPCLT_PRELOAD_DIR;
constexpr const char *kStackd = TCPCLT_STACKD;

constexpr int kUsageError = 2;
constexpr int kCannotRun = 127;

const char kMainHelp[] =
    "usage: tcpclt run [--dir DIR] [--compat] [--large-sockets] -- PROGRAM [ARGS...]\n"
    "       tcpclt stop [--dir DIR]\n"
    "\n"
    "Runs unchanged programs with their internet sockets served by stackd.\n"
    "\n"
    "commands:\n"
    "  run    make sure a stackd serves DIR, starting one in the background when\n"
    "         none answers, then run PROGRAM with libtcp_clt preloaded\n"
    "  stop   stop the stackd that 'tcpclt run' started for DIR\n"
    "\n"
    "DIR is the transport directory: $MTS_DIR when set, else\n"
    "$XDG_RUNTIME_DIR/tcpclt when that is set, else /tmp/tcpclt-UID.\n"
    "'tcpclt COMMAND --help' describes a command.\n";

const char kRunHelp[] =
    "usage: tcpclt run [--dir DIR] [--compat] [--large-sockets] -- PROGRAM [ARGS...]\n"
    "\n"
    "Makes sure a stackd serves the transport directory DIR, starting one in the\n"
    "background when none answers, and runs PROGRAM in place of tcpclt with\n"
    "libtcp_clt preloaded (the 32-bit or 64-bit build, whichever fits each\n"
    "program it runs), PTCPAUTO=1 and MTS_DIR=DIR. The exit status is PROGRAM's;\n"
    "127 when PROGRAM is not found or no stackd can be started.\n"
    "\n"
    "options:\n"
    "  --dir DIR         the transport directory (default: $MTS_DIR, else\n"
    "                    $XDG_RUNTIME_DIR/tcpclt, else /tmp/tcpclt-UID)\n"
    "  --compat          set ZORN_COMPAT=1: the library's compatibility mode\n"
    "  --large-sockets   set ZORN_LARGE_SOCKETS=1\n"
    "  --help            show this help\n"
    "\n"
    "environment:\n"
    "  TCPCLT_STACKD     the stackd program to start (default: the build's own)\n";

const char kStopHelp[] =
    "usage: tcpclt stop [--dir DIR]\n"
    "\n"
    "Stops the stackd that 'tcpclt run' started for the transport directory DIR\n"
    "(SIGTERM, then SIGKILL after 5 seconds). A stackd that tcpclt did not start\n"
    "is left running (status 1); none running is not an error.\n"
    "\n"
    "options:\n"
    "  --dir DIR   the transport directory (default as for 'tcpclt run')\n"
    "  --help      show this help\n";

struct Options {
  std::string dir;
  bool compat = false;
  bool large_sockets = false;
  bool help = false;
  int rest = 0;  // index of the first argument after the options
};

int usage_error(const char *command, const std::string &what) {
  fprintf(stderr, "tcpclt%s%s: %s\n", command[0] != '\0' ? " " : "", command, what.c_str());
  fprintf(stderr, "Try 'tcpclt%s%s --help'.\n", command[0] != '\0' ? " " : "", command);
  return kUsageError;
}

// Reads the options of command up to "--" or the first word that is not an
// option. Answers 0, or the status of a usage error it has reported.
int parse_options(const char *command, bool run, int argc, char **argv, Options *o) {
  int i = 0;
  for (; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--") {
      i++;
      break;
    }
    if (a.empty() || a[0] != '-') break;
    if (a == "--help" || a == "-h") {
      o->help = true;
    } else if (a == "--dir" || a.compare(0, 6, "--dir=") == 0) {
      if (a == "--dir") {
        if (i + 1 >= argc) return usage_error(command, "option '--dir' needs a directory");
        o->dir = argv[++i];
      } else {
        o->dir = a.substr(6);
      }
      if (o->dir.empty()) return usage_error(command, "option '--dir' needs a directory");
    } else if (run && a == "--compat") {
      o->compat = true;
    } else if (run && a == "--large-sockets") {
      o->large_sockets = true;
    } else {
      return usage_error(command, "unknown option '" + a + "'");
    }
  }
  o->rest = i;
  return 0;
}

// Whether execvp could find program at all, looked up as execvp does; a
// missing program is reported before a stackd is started for nothing.
bool program_exists(const char *program) {
  struct stat st;
  if (strchr(program, '/') != nullptr) return stat(program, &st) == 0;
  const char *path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "/bin:/usr/bin";
  for (size_t at = 0; at <= dirs.size();) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = end == at ? "." : dirs.substr(at, end - at);
    std::string file = dir + "/" + program;
    if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
    at = end + 1;
  }
  return false;
}

// The transport directory, absolute and resolved; created (mode 0700) when
// create is set and it is missing. Answers false with errno.
bool transport_dir(const std::string &given, bool create, std::string *dir) {
  if (!tcpclt::resolve_dir(given, dir)) return false;
  if (create && mkdir(dir->c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  if (stat(dir->c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  char real[PATH_MAX];
  if (realpath(dir->c_str(), real) == nullptr) return false;
  *dir = real;
  return setenv("MTS_DIR", real, 1) == 0;
}

// Prepends the preload entry to LD_PRELOAD, keeping the user's entries. The
// literal $LIB is expanded by the dynamic loader of each program, so a
// 32-bit program (and a 64-bit one that it executes, and the reverse) loads
// the build of its own class and never sees the other one.
bool set_preload() {
  std::string entry = std::string(kPreloadDir) + "/$LIB/libtcp_clt.so";
  if (entry.find_first_of(": \t") != std::string::npos) {
    fprintf(stderr, "tcpclt: the library path %s holds a separator of LD_PRELOAD\n", entry.c_str());
    return false;
  }
  const char *old = getenv("LD_PRELOAD");
  std::string value = entry;
  if (old != nullptr && old[0] != '\0') {
    std::string padded = std::string(":") + old + ":";
    for (char &c : padded)
      if (c == ' ' || c == '\t') c = ':';
    if (padded.find(":" + entry + ":") != std::string::npos) return true;
    value += ":";
    value += old;
  }
  return setenv("LD_PRELOAD", value.c_str(), 1) == 0;
}

int cmd_run(int argc, char **argv) {
  Options o;
  if (int rc = parse_options("run", true, argc, argv, &o)) return rc;
  if (o.help) {
    fputs(kRunHelp, stdout);
    return 0;
  }
  if (o.rest >= argc) return usage_error("run", "no program given");
  char **program = argv + o.rest;
  if (!program_exists(program[0])) {
    fprintf(stderr, "tcpclt: %s: %s\n", program[0], strerror(ENOENT));
    return kCannotRun;
  }
  std::string dir;
  if (!transport_dir(o.dir, true, &dir)) {
    fprintf(stderr, "tcpclt: cannot start stackd for %s: %s\n", dir.empty() ? o.dir.c_str() : dir.c_str(),
            strerror(errno));
    return kCannotRun;
  }
  const char *stackd = getenv("TCPCLT_STACKD");
  std::string reason;
  if (!tcpclt::ensure_stack(dir, stackd != nullptr && stackd[0] != '\0' ? stackd : kStackd, &reason)) {
    fprintf(stderr, "tcpclt: cannot start stackd for %s: %s\n", dir.c_str(), reason.c_str());
    return kCannotRun;
  }
  if (!set_preload()) return kCannotRun;
  setenv("PTCPAUTO", "1", 1);
  if (o.compat) setenv("ZORN_COMPAT", "1", 1);
  if (o.large_sockets) setenv("ZORN_LARGE_SOCKETS", "1", 1);
  // In place: the program's exit status, signals and process id are then
  // exactly its own.
  execvp(program[0], program);
  int e = errno;
  fprintf(stderr, "tcpclt: %s: %s\n", program[0], strerror(e));
  return e == ENOENT ? kCannotRun : 126;
}

int cmd_stop(int argc, char **argv) {
  Options o;
  if (int rc = parse_options("stop", false, argc, argv, &o)) return rc;
  if (o.help) {
    fputs(kStopHelp, stdout);
    return 0;
  }
  if (o.rest < argc) return usage_error("stop", std::string("unexpected argument '") + argv[o.rest] + "'");
  std::string dir;
  if (!transport_dir(o.dir, false, &dir)) {
    if (errno == ENOENT) {
      fprintf(stderr, "tcpclt: no stackd runs for %s\n", dir.empty() ? o.dir.c_str() : dir.c_str());
      return 0;
    }
    fprintf(stderr, "tcpclt: %s: %s\n", dir.empty() ? o.dir.c_str() : dir.c_str(), strerror(errno));
    return 1;
  }
  pid_t pid = 0;
  std::string reason;
  switch (tcpclt::stop_stack(dir, &pid, &reason)) {
    case tcpclt::StopOutcome::kStopped:
      return 0;
    case tcpclt::StopOutcome::kNoneRunning:
      fprintf(stderr, "tcpclt: no stackd runs for %s\n", dir.c_str());
      return 0;
    case tcpclt::StopOutcome::kNotOurs:
      if (pid != 0)
        fprintf(stderr, "tcpclt: the stackd for %s (pid %d) was not started by tcpclt; not stopping it\n",
                dir.c_str(), static_cast<int>(pid));
      else
        fprintf(stderr, "tcpclt: the stackd for %s was not started by tcpclt; not stopping it\n", dir.c_str());
      return 1;
    case tcpclt::StopOutcome::kFailed:
      break;
  }
  fprintf(stderr, "tcpclt: cannot stop stackd (pid %d) for %s: %s\n", static_cast<int>(pid), dir.c_str(),
          reason.c_str());
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return usage_error("", "no command given");
  std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    fputs(kMainHelp, stdout);
    return 0;
  }
  if (command == "run") return cmd_run(argc - 2, argv + 2);
  if (command == "stop") return cmd_stop(argc - 2, argv + 2);
  return usage_error("", (command[0] == '-' ? "unknown option '" : "unknown command '") + command + "'");
}
