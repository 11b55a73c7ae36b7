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
#include <vector>

#include "tools/cli.h"
#include "tools/tcpclt/stack.h"
#include "tools/tcpclt/tcpclt_help.h"
#include "tools/tcpclt/view.h"

namespace {

constexpr int kCannotRun = 127;

// Where the preload tree and stackd are: beside an installed tcpclt
// (PREFIX/bin/tcpclt, PREFIX/lib/tcpclt/preload, PREFIX/sbin/stackd), else
// in the build tree, as the build compiled in. The installed tree is found
// from the program's own path, so that one unpacked anywhere (a package
// extracted into a scratch root) uses its own files.
struct Layout {
  std::string preload_dir;
  std::string stackd;
};

Layout layout() {
  char exe[PATH_MAX];
  if (realpath("/proc/self/exe", exe) != nullptr) {
    std::string bin = exe;
    bin.erase(bin.rfind('/'));
    std::string preload = bin + "/" TCPCLT_INSTALLED_PRELOAD;
    struct stat st;
    if (stat(preload.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      char real[PATH_MAX];
      if (realpath(preload.c_str(), real) != nullptr) preload = real;
      std::string stackd = bin + "/" TCPCLT_INSTALLED_STACKD;
      if (realpath(stackd.c_str(), real) != nullptr) stackd = real;
      return {preload, stackd};
    }
  }
  return {TCPCLT_PRELOAD_DIR, TCPCLT_STACKD};
}

struct Options {
  std::string dir;
  bool compat = false;
  bool large_sockets = false;
  bool fast_tcp = false;
  bool verbose = false;
  bool help = false;
};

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
bool set_preload(const std::string &preload_dir) {
  std::string entry = preload_dir + "/$LIB/libtcp_clt.so";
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

// The transport directory of a command, or the status of the usage error.
int check_dir(const std::string &who, const CLI::App &cmd, const Options &o) {
  if (cmd.count("--dir") && o.dir.empty()) return cli::usage_error(who, "option '--dir' needs a directory");
  return 0;
}

int cmd_run(const Options &o, std::vector<std::string> program_args) {
  if (program_args.empty()) return cli::usage_error("tcpclt run", "no program given");
  std::vector<char *> program;
  for (std::string &a : program_args) program.push_back(&a[0]);
  program.push_back(nullptr);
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
  Layout where = layout();
  const char *stackd = getenv("TCPCLT_STACKD");
  tcpclt::Started started;
  std::string reason;
  if (!tcpclt::ensure_stack(dir, stackd != nullptr && stackd[0] != '\0' ? stackd : where.stackd, &started,
                            &reason)) {
    fprintf(stderr, "tcpclt: cannot start stackd for %s: %s\n", dir.c_str(), reason.c_str());
    return kCannotRun;
  }
  if (started.now && started.pid != 0)
    fprintf(stderr, "tcpclt: started stackd (pid %d) for %s; its log is %s\n", static_cast<int>(started.pid),
            dir.c_str(), started.log.c_str());
  else if (started.now)
    fprintf(stderr, "tcpclt: started stackd for %s; its log is %s\n", dir.c_str(), started.log.c_str());
  else if (o.verbose) {
    if (pid_t pid = tcpclt::running_stackd(dir))
      fprintf(stderr, "tcpclt: stackd (pid %d) serves %s\n", static_cast<int>(pid), dir.c_str());
    else
      fprintf(stderr, "tcpclt: a stackd serves %s\n", dir.c_str());
  }
  if (!set_preload(where.preload_dir)) return kCannotRun;
  setenv("PTCPAUTO", "1", 1);
  if (o.compat) setenv("ZORN_COMPAT", "1", 1);
  if (o.large_sockets) setenv("ZORN_LARGE_SOCKETS", "1", 1);
  if (o.fast_tcp) setenv("ZORN_FAST_TCP", "1", 1);
  // In place: the program's exit status, signals and process id are then
  // exactly its own.
  execvp(program[0], program.data());
  int e = errno;
  fprintf(stderr, "tcpclt: %s: %s\n", program[0], strerror(e));
  return e == ENOENT ? kCannotRun : 126;
}

// The transport directory of a command that only looks: it must exist.
// Reports it when it does not, in one line.
bool existing_dir(const std::string &given, std::string *dir) {
  if (transport_dir(given, false, dir)) return true;
  const std::string &shown = dir->empty() ? given : *dir;
  if (errno == ENOENT)
    fprintf(stderr, "tcpclt: no stackd runs for %s: there is no such directory\n", shown.c_str());
  else
    fprintf(stderr, "tcpclt: %s: %s\n", shown.c_str(), strerror(errno));
  return false;
}

int cmd_stop(const Options &o) {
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

// Where the program begins in "tcpclt run [OPTIONS] -- PROGRAM...": the
// index after the "--" that ends run's options, or -1 when the command line
// has none (a program named without "--" begins at run's first word that is
// no option, which CLI11 finds itself).
int run_program_start(int argc, char **argv) {
  if (argc < 2 || strcmp(argv[1], "run") != 0) return -1;
  for (int i = 2; i < argc; i++) {
    if (strcmp(argv[i], "--") == 0) return i + 1;
    if (argv[i][0] != '-') return -1;
    if (strcmp(argv[i], "--dir") == 0) i++;
  }
  return -1;
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app("", "tcpclt");
  bool help = false, version = false;
  cli::help_flag(&app, &help);
  app.add_flag("--version", version);

  Options run_o;
  CLI::App *run = app.add_subcommand("run");
  cli::help_flag(run, &run_o.help);
  run->add_option("--dir", run_o.dir)->type_name("DIR");
  run->add_flag("--compat", run_o.compat);
  run->add_flag("--large-sockets", run_o.large_sockets);
  run->add_flag("--fast-tcp", run_o.fast_tcp);
  run->add_flag("-v,--verbose", run_o.verbose);
  // The first word that is no option of run begins the program.
  run->prefix_command();

  Options stop_o;
  CLI::App *stop = app.add_subcommand("stop");
  cli::help_flag(stop, &stop_o.help);
  stop->add_option("--dir", stop_o.dir)->type_name("DIR");

  Options status_o;
  bool status_json = false;
  CLI::App *status = app.add_subcommand("status");
  cli::help_flag(status, &status_o.help);
  status->add_option("--dir", status_o.dir)->type_name("DIR");
  status->add_flag("--json", status_json);

  Options stats_o;
  tcpclt::StatsOptions so;
  long pid = 0;
  CLI::App *stats = app.add_subcommand("stats");
  cli::help_flag(stats, &stats_o.help);
  stats->add_option("--dir", stats_o.dir)->type_name("DIR");
  stats->add_option("pid", pid)->type_name("PID");
  stats->add_flag("--all", so.all);
  stats->add_flag("--json", so.json);
  // --watch takes the interval when a number follows it directly.
  stats->add_option("--watch", so.interval_s)->type_name("SECONDS")->expected(0, 1)->default_str("1");
  stats->add_option("--count", so.count)->type_name("N");

  // Who reports a usage error: the command, when argv names one.
  std::string who = "tcpclt";
  for (const CLI::App *cmd : app.get_subcommands([](CLI::App *) { return true; }))
    if (argc > 1 && cmd->get_name() == argv[1]) who += " " + cmd->get_name();
  // The program after run's "--" is never the command line's own: CLI11
  // would still take its -h, --help and --version. The parser sees the
  // words up to that "--" only.
  int program_at = run_program_start(argc, argv);
  if (int rc = cli::parse(app, program_at < 0 ? argc : program_at - 1, argv, who)) return rc;

  if (run->parsed()) {
    if (run_o.help) {
      fputs(kTcpcltHelp_run, stdout);
      return 0;
    }
    if (int rc = check_dir(who, *run, run_o)) return rc;
    // Words after "--" are the parent's; words after the first that is no
    // option are run's own.
    std::vector<std::string> program = run->remaining();
    if (!program.empty() && program[0].size() > 1 && program[0][0] == '-')
      return cli::usage_error(who, cli::leftover(program));
    if (program_at >= 0) program.assign(argv + program_at, argv + argc);
    return cmd_run(run_o, program);
  }
  if (stop->parsed()) {
    if (stop_o.help) {
      fputs(kTcpcltHelp_stop, stdout);
      return 0;
    }
    if (int rc = check_dir(who, *stop, stop_o)) return rc;
    if (!stop->remaining().empty()) return cli::usage_error(who, cli::leftover(stop->remaining()));
    return cmd_stop(stop_o);
  }
  if (status->parsed()) {
    if (status_o.help) {
      fputs(kTcpcltHelp_status, stdout);
      return 0;
    }
    if (int rc = check_dir(who, *status, status_o)) return rc;
    if (!status->remaining().empty()) return cli::usage_error(who, cli::leftover(status->remaining()));
    std::string dir;
    if (!existing_dir(status_o.dir, &dir)) return 1;
    return tcpclt::cmd_status(dir, status_json);
  }
  if (stats->parsed()) {
    if (stats_o.help) {
      fputs(kTcpcltHelp_stats, stdout);
      return 0;
    }
    if (int rc = check_dir(who, *stats, stats_o)) return rc;
    if (!stats->remaining().empty()) return cli::usage_error(who, cli::leftover(stats->remaining()));
    if (stats->count("pid") == 0) return cli::usage_error(who, "no PID given");
    if (pid <= 0 || pid > INT32_MAX) return cli::usage_error(who, "'" + std::to_string(pid) + "' is no pid");
    so.pid = static_cast<pid_t>(pid);
    so.watch = stats->count("--watch") != 0;
    if (so.watch && !(so.interval_s >= 0.01 && so.interval_s <= 86400))
      return cli::usage_error(who, "--watch takes an interval from 0.01 to 86400 seconds");
    if (so.count < 0) return cli::usage_error(who, "--count takes a number of samples");
    std::string dir;
    if (!existing_dir(stats_o.dir, &dir)) return 1;
    return tcpclt::cmd_stats(dir, so);
  }
  if (help) {
    fputs(kTcpcltHelp_main, stdout);
    return 0;
  }
  if (version) {
    printf("tcpclt %s\n", TCP_VERSION);
    return 0;
  }
  if (!app.remaining().empty()) return cli::usage_error(who, cli::leftover(app.remaining(), "unknown command"));
  return cli::usage_error(who, "no command given");
}
