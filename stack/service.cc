#include "stack/service.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include "platform/mts/log.h"

namespace stackd {

namespace {

std::string log_path;

// Opens path for appending and puts it on standard error.
bool log_to(const std::string &path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (dup2(fd, 2) < 0) {
    int e = errno;
    close(fd);
    errno = e;
    return false;
  }
  close(fd);
  return true;
}

// Whether standard error is the stream that the journal handed us: the
// JOURNAL_STREAM variable holds its device and inode ("DEV:INO").
bool stderr_is_journal() {
  const char *stream = getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long dev = 0, ino = 0;
  if (sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
  struct stat st;
  return fstat(2, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

}  // namespace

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
    // options resolve before this point.
  }
  return p[1];
}

void report(int fd, bool started) {
  // A daemon that could not start says nothing: the parent sees the pipe
  // end only when the daemon's last descriptor goes, at its exit, so that
  // nothing of it is left running once the parent's status says it failed.
  if (fd < 0 || !started) return;
  char status = 0;
  ssize_t n = write(fd, &status, 1);
  (void)n;
  close(fd);
}

void detach_stdio(bool with_stderr) {
  int null = open("/dev/null", O_RDWR);
  if (null < 0) return;
  for (int fd = 0; fd < (with_stderr ? 3 : 2); fd++) dup2(null, fd);
  if (null > 2) close(null);
}

int write_pid_file(const std::string &path) {
  std::string tmp = path + ".tmp";
  FILE *f = fopen(tmp.c_str(), "w");
  if (f == nullptr) return -1;
  fprintf(f, "%d\n", static_cast<int>(getpid()));
  if (fclose(f) != 0) return -1;
  return rename(tmp.c_str(), path.c_str());
}

bool open_log(const std::string &log_file, bool daemon) {
  if (!log_file.empty()) {
    if (!log_to(log_file)) return false;
    log_path = log_file;
    mts::log_set_target(mts::LogTarget::kStderr, true);
  } else if (daemon) {
    openlog("stackd", LOG_PID, LOG_DAEMON);
    mts::log_set_target(mts::LogTarget::kSyslog);
  }
  return true;
}

void log_to_journal_if_there() {
  if (stderr_is_journal()) mts::log_set_target(mts::LogTarget::kJournal);
}

bool reopen_log() {
  if (log_path.empty()) return true;
  return log_to(log_path);
}

void notify_manager(const char *state) {
  const char *path = getenv("NOTIFY_SOCKET");
  if (path == nullptr || (path[0] != '/' && path[0] != '@')) return;
  struct sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  size_t len = strlen(path);
  if (len >= sizeof sa.sun_path) return;
  memcpy(sa.sun_path, path, len);
  // A name that starts with '@' is in the abstract namespace.
  if (path[0] == '@') sa.sun_path[0] = '\0';
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  socklen_t salen = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + len);
  if (sendto(fd, state, strlen(state), MSG_NOSIGNAL, reinterpret_cast<struct sockaddr *>(&sa), salen) < 0)
    mts::logf(mts::kLogWarn, "cannot tell the service manager %s: %s", state, strerror(errno));
  close(fd);
}

}  // namespace stackd
