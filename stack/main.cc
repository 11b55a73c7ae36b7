// stackd: the stack process. Its command line, then the service around the
// Server (background, pid file, log, the service manager).
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/mts/frame.h"
#include "platform/mts/log.h"
#include "stack/server.h"
#include "stack/service.h"
#include "stack/stackd_help.h"
#include "tools/cli.h"

namespace {

// The loop's thread and four helpers: enough to take the clients' wake-ups
// and the host writes off the loop with several busy clients (8 processes
// ping-ponging went faster with four than with two).
constexpr int kDefaultThreads = 5;
constexpr int kMaxThreads = 64;

// stackd holds a host socket for every stack socket of every client and a
// connection for each of their queues, so the soft descriptor limit that a
// shell or the service manager leaves it (often 1024) would refuse
// connections long before the clients reach their own limits. Its loop
// waits with epoll, never select, so it takes all that the hard limit
// allows.
void raise_descriptor_limit() {
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  rlim_t was = lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
    mts::logf(mts::kLogWarn, "descriptor limit stays %llu: %s", static_cast<unsigned long long>(was),
              strerror(errno));
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app("", "stackd");
  bool help = false, version = false, foreground = false;
  std::string dir, level_name, log_file;
  std::vector<std::string> vrf_args;
  int threads = kDefaultThreads;
  cli::help_flag(&app, &help);
  app.add_flag("--version", version);
  app.add_option("--dir", dir)->type_name("DIR");
  app.add_flag("--foreground", foreground);
  app.add_option("--log-level", level_name)->type_name("LEVEL");
  app.add_option("--log-file", log_file)->type_name("FILE");
  app.add_option("--vrf", vrf_args)->type_name("NAME=NUMBER")->allow_extra_args(false);
  app.add_option("--threads", threads)->type_name("N");
  if (int rc = cli::parse(app, argc, argv, "stackd")) return rc;
  if (help) {
    fputs(kStackdHelp_main, stdout);
    return 0;
  }
  if (version) {
    printf("stackd %s\n", TCP_VERSION);
    return 0;
  }
  if (!app.remaining().empty()) return cli::usage_error("stackd", cli::leftover(app.remaining()));
  int level = mts::kLogInfo;
  if (!level_name.empty() && !mts::log_parse_level(level_name.c_str(), &level))
    return cli::usage_error("stackd", "unknown log level '" + level_name + "'");
  if (app.count("--dir") && dir.empty()) return cli::usage_error("stackd", "option '--dir' needs a directory");
  if (threads < 1 || threads > kMaxThreads)
    return cli::usage_error("stackd", "--threads: a number from 1 to " + std::to_string(kMaxThreads));
  if (app.count("--log-file") && log_file.empty())
    return cli::usage_error("stackd", "option '--log-file' needs a file");
  stackd::ServerOptions so;
  for (const std::string &arg : vrf_args) {
    std::string name, why;
    uint32_t number = 0;
    if (!stackd::parse_vrf(arg, &name, &number, &why) || !so.vrfs.add(name, number, &why))
      return cli::usage_error("stackd", "--vrf: " + why);
  }
  char cwd[PATH_MAX];
  bool have_cwd = getcwd(cwd, sizeof(cwd)) != nullptr;
  if (dir.empty()) {
    char buf[PATH_MAX];
    if (mts_wire::dir_path(buf, sizeof(buf), false) != 0) {
      fprintf(stderr, "stackd: transport directory name too long\n");
      return 2;
    }
    dir = buf;
  } else if (dir[0] != '/' && have_cwd) {
    dir = std::string(cwd) + "/" + dir;
  }
  if (!log_file.empty() && log_file[0] != '/' && have_cwd) log_file = std::string(cwd) + "/" + log_file;
  mts::log_set_name("stackd");
  mts::log_set_level(level);
  if (log_file.empty()) stackd::log_to_journal_if_there();
  raise_descriptor_limit();

  int report_fd = foreground ? -1 : stackd::daemonize();
  so.dir = dir;
  so.version = TCP_VERSION;
  so.threads = threads;
  stackd::Server server(so);
  if (server.start() != 0) {
    mts::logf(mts::kLogError, "cannot start in %s: %s", dir.c_str(), strerror(errno));
    stackd::report(report_fd, false);
    return 1;
  }
  // Until here the log went to standard error, so that whoever started
  // stackd sees why it could not start.
  if (!stackd::open_log(log_file, !foreground)) {
    mts::logf(mts::kLogError, "cannot open the log file %s: %s", log_file.c_str(), strerror(errno));
    stackd::report(report_fd, false);
    return 1;
  }
  server.loop().add_signal(SIGHUP, [] {
    if (!stackd::reopen_log())
      mts::logf(mts::kLogError, "SIGHUP: cannot reopen the log file: %s", strerror(errno));
    else
      mts::logf(mts::kLogInfo, "SIGHUP: log reopened");
  });
  std::string pid_file = dir + "/stackd.pid";
  if (stackd::write_pid_file(pid_file) != 0)
    mts::logf(mts::kLogWarn, "cannot write %s: %s", pid_file.c_str(), strerror(errno));
  if (!foreground) stackd::detach_stdio(log_file.empty());
  stackd::report(report_fd, true);
  mts::logf(mts::kLogInfo, "stackd %s serving %s", TCP_VERSION, dir.c_str());
  stackd::notify_manager("READY=1");
  int r = server.run();
  stackd::notify_manager("STOPPING=1");
  unlink(pid_file.c_str());
  return r == 0 ? 0 : 1;
}
