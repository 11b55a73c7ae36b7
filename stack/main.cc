// stackd: the stack process. Options, daemonizing and the pid file; the
// rest is the Server's.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/mts/frame.h"
#include "platform/mts/log.h"
#include "stack/server.h"

namespace {

void usage(FILE *out) {
  fprintf(out,
          "usage: stackd [--dir DIR] [--foreground] [--log-level LEVEL]\n"
          "  --dir DIR          transport directory (default: $MTS_DIR, else\n"
          "                     $XDG_RUNTIME_DIR/tcpclt, else /tmp/tcpclt-UID)\n"
          "  --foreground       stay in the foreground (default: become a daemon)\n"
          "  --log-level LEVEL  error, warn, info (default) or debug\n");
}

int write_pid_file(const std::string &path) {
  std::string tmp = path + ".tmp";
  FILE *f = fopen(tmp.c_str(), "w");
  if (f == nullptr) return -1;
  fprintf(f, "%d\n", static_cast<int>(getpid()));
  if (fclose(f) != 0) return -1;
  return rename(tmp.c_str(), path.c_str());
}

// Detaches from the terminal. The parent stays until the daemon reports
// whether it could start, so that its exit status tells the caller.
// Answers, in the daemon, the descriptor to report on.
int daemonize() {
  int p[2];
  if (pipe(p) != 0) {
    perror("stackd: pipe");
    exit(1);
  }
  pid_t pid = fork();
  if (pid < 0) {
    perror("stackd: fork");
    exit(1);
  }
  if (pid > 0) {
    close(p[1]);
    char status = 1;
    ssize_t n;
    do {
      n = read(p[0], &status, 1);
    } while (n < 0 && errno == EINTR);
    _exit(n == 1 ? status : 1);
  }
  close(p[0]);
  setsid();
  if (chdir("/") != 0) {
    // The working directory only matters for relative paths, which the
    // directory option resolves before this point.
  }
  return p[1];
}

void report(int fd, char status) {
  if (fd < 0) return;
  ssize_t n = write(fd, &status, 1);
  (void)n;
  close(fd);
}

void detach_stdio() {
  int null = open("/dev/null", O_RDWR);
  if (null < 0) return;
  for (int fd = 0; fd < 3; fd++) dup2(null, fd);
  if (null > 2) close(null);
}

}  // namespace

int main(int argc, char **argv) {
  static const struct option opts[] = {
      {"dir", required_argument, nullptr, 'd'},
      {"foreground", no_argument, nullptr, 'f'},
      {"log-level", required_argument, nullptr, 'l'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  std::string dir;
  bool foreground = false;
  int level = mts::kLogInfo;
  for (;;) {
    int c = getopt_long(argc, argv, "d:fl:h", opts, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'd':
        dir = optarg;
        break;
      case 'f':
        foreground = true;
        break;
      case 'l':
        if (!mts::log_parse_level(optarg, &level)) {
          fprintf(stderr, "stackd: unknown log level %s\n", optarg);
          return 2;
        }
        break;
      case 'h':
        usage(stdout);
        return 0;
      default:
        usage(stderr);
        return 2;
    }
  }
  if (optind != argc) {
    usage(stderr);
    return 2;
  }
  if (dir.empty()) {
    char buf[PATH_MAX];
    if (mts_wire::dir_path(buf, sizeof(buf), false) != 0) {
      fprintf(stderr, "stackd: transport directory name too long\n");
      return 2;
    }
    dir = buf;
  } else if (dir[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd)) != nullptr) dir = std::string(cwd) + "/" + dir;
  }
  mts::log_set_name("stackd");
  mts::log_set_level(level);

  int report_fd = foreground ? -1 : daemonize();
  stackd::ServerOptions so;
  so.dir = dir;
  stackd::Server server(so);
  if (server.start() != 0) {
    mts::logf(mts::kLogError, "cannot start in %s: %s", dir.c_str(), strerror(errno));
    report(report_fd, 1);
    return 1;
  }
  std::string pid_file = dir + "/stackd.pid";
  if (write_pid_file(pid_file) != 0)
    mts::logf(mts::kLogWarn, "cannot write %s: %s", pid_file.c_str(), strerror(errno));
  if (!foreground) detach_stdio();
  report(report_fd, 0);
  mts::logf(mts::kLogInfo, "serving %s", dir.c_str());
  int r = server.run();
  unlink(pid_file.c_str());
  return r == 0 ? 0 : 1;
}
