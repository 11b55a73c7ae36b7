#include "tools/tcpclt/stack.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "platform/mts/frame.h"
#include "platform/mts/mts.h"
#include "tcp_clt/protocol.h"
#include "tools/tcpclt/query.h"

namespace tcpclt {

namespace {

constexpr int kStartWaitMs = 5000;
constexpr int kTermWaitMs = 5000;
constexpr int kKillWaitMs = 2000;
constexpr int kPidFileWaitMs = 1000;
// How long tcpclt run waits for a stack's answer (the bind and OP_HELLO
// each), in whole seconds.
constexpr uint32_t kProbeWaitMs = 1000;

int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

void sleep_ms(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

std::string path_in(const std::string &dir, const char *name) { return dir + "/" + name; }

bool read_file(const std::string &path, std::string *out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
  close(fd);
  return n == 0;
}

// A pid file holds a decimal pid and a newline; anything else counts as none.
pid_t read_pid_file(const std::string &path) {
  std::string text;
  if (!read_file(path, &text)) return 0;
  char *end = nullptr;
  long v = strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || (*end != '\0' && *end != '\n') || v <= 0 || v > INT_MAX) return 0;
  return static_cast<pid_t>(v);
}

// Replaces path with text in one step.
bool write_file(const std::string &path, const std::string &text) {
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = close(fd) == 0 && ok;
  if (ok && rename(tmp.c_str(), path.c_str()) == 0) return true;
  unlink(tmp.c_str());
  return false;
}

bool write_pid_file(const std::string &path, pid_t pid) {
  return write_file(path, std::to_string(pid) + "\n");
}

// A stackd that tcpclt starts carries kStartMark=TOKEN in its environment,
// and the marker says "start TOKEN" from before the start until the
// stackd's pid replaces it: a tcpclt interrupted meanwhile still leaves a
// stackd that stop knows as its own.
constexpr const char *kStartMark = "TCPCLT_START";

std::string start_token() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return std::to_string(getpid()) + "." + std::to_string(ts.tv_sec) + "." + std::to_string(ts.tv_nsec);
}

// The token of a marker written before a start; empty for any other.
std::string marker_token(const std::string &path) {
  std::string text;
  if (!read_file(path, &text) || text.compare(0, 6, "start ") != 0) return std::string();
  size_t end = text.find('\n');
  return text.substr(6, end == std::string::npos ? std::string::npos : end - 6);
}

bool carries_token(pid_t pid, const std::string &token) {
  std::string env;
  if (token.empty() || !read_file("/proc/" + std::to_string(pid) + "/environ", &env)) return false;
  const std::string want = std::string(kStartMark) + "=" + token;
  for (size_t at = 0; at < env.size();) {
    size_t end = env.find('\0', at);
    if (end == std::string::npos) end = env.size();
    if (env.compare(at, end - at, want) == 0) return true;
    at = end + 1;
  }
  return false;
}

// A process that has ended but not been reaped yet (stackd's parent after
// it went to the background is init, which may be slow to reap) counts as
// gone: it holds no socket any more.
bool process_gone(pid_t pid) {
  std::string stat;
  if (!read_file("/proc/" + std::to_string(pid) + "/stat", &stat)) return true;
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z';
}

// Whether pid is a live stackd started for dir: its argv[0] is named
// stackd and it was given "--dir DIR" (or "--dir=DIR"). The argument check
// keeps a reused pid, or the stackd of another directory, from passing.
bool is_stackd_for(pid_t pid, const std::string &dir) {
  std::string cmd;
  if (pid <= 0 || !read_file("/proc/" + std::to_string(pid) + "/cmdline", &cmd)) return false;
  std::vector<std::string> args;
  for (size_t at = 0; at < cmd.size();) {
    size_t end = cmd.find('\0', at);
    if (end == std::string::npos) end = cmd.size();
    args.push_back(cmd.substr(at, end - at));
    at = end + 1;
  }
  if (args.empty()) return false;
  size_t slash = args[0].rfind('/');
  if (args[0].compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, "stackd") != 0)
    return false;
  bool named = false;
  for (size_t i = 1; i < args.size() && !named; i++)
    named = args[i] == "--dir=" + dir || (args[i] == "--dir" && i + 1 < args.size() && args[i + 1] == dir);
  return named && !process_gone(pid);
}

bool wait_gone(pid_t pid, int ms) {
  for (int64_t end = now_ms() + ms; !process_gone(pid); sleep_ms(20))
    if (now_ms() >= end) return false;
  return true;
}

bool terminate(pid_t pid) {
  if (kill(pid, SIGTERM) != 0 && errno == ESRCH) return true;
  if (wait_gone(pid, kTermWaitMs)) return true;
  kill(pid, SIGKILL);
  return wait_gone(pid, kKillWaitMs);
}

// Whether something listens on the hub's socket; a socket file without a
// listener is what a killed stackd leaves behind.
bool hub_listens(const std::string &path) {
  struct sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return false;
  memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool up = connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) == 0 || errno != ECONNREFUSED;
  close(fd);
  return up;
}

// What a stackd that ended leaves that it had no chance to remove.
void clean_after(const std::string &dir, pid_t pid) {
  std::string pid_file = path_in(dir, kPidFile);
  if (read_pid_file(pid_file) == pid) unlink(pid_file.c_str());
  std::string hub = path_in(dir, mts_wire::kHubSocketName);
  struct stat st;
  if (lstat(hub.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && !hub_listens(hub)) unlink(hub.c_str());
  unlink(path_in(dir, kMarkerFile).c_str());
}

std::string last_line(const std::string &text) {
  size_t end = text.find_last_not_of(" \t\r\n");
  if (end == std::string::npos) return std::string();
  size_t nl = text.rfind('\n', end);
  size_t start = nl == std::string::npos ? 0 : nl + 1;
  return text.substr(start, end + 1 - start);
}

std::string describe_exit(int status, const std::string &errtext) {
  std::string line = last_line(errtext);
  if (!line.empty()) return line;
  if (WIFEXITED(status)) return "stackd exited with status " + std::to_string(WEXITSTATUS(status));
  return "stackd was killed by signal " + std::to_string(WTERMSIG(status));
}

// Reads what is there without waiting; false once the writers have gone.
bool drain(int fd, std::string *text) {
  char buf[1024];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    if (text->size() < 8192) text->append(buf, static_cast<size_t>(n));
  return n != 0;
}

// Records the stackd just started, so that stop knows it as tcpclt's own,
// and answers its pid. stackd may answer a moment before its pid file is
// written.
pid_t mark_started(const std::string &dir) {
  pid_t pid = 0;
  for (int64_t end = now_ms() + kPidFileWaitMs; (pid = running_stackd(dir)) == 0 && now_ms() < end;)
    sleep_ms(20);
  if (pid == 0 || !write_pid_file(path_in(dir, kMarkerFile), pid))
    fprintf(stderr, "tcpclt: warning: cannot record the stackd started for %s; 'tcpclt stop' will not stop it\n",
            dir.c_str());
  return pid;
}

// Runs "stackd --dir DIR --log-level info --log-file DIR/stackd.log", which
// goes to the background by itself, and waits until the stack answers.
// stackd's standard error is a pipe until it detaches, so that whatever it
// says when it cannot start becomes the reason given.
bool start_stackd(const std::string &dir, const std::string &stackd, Started *started, std::string *reason) {
  std::string log = path_in(dir, kLogFile);
  const std::string token = start_token();
  if (!write_file(path_in(dir, kMarkerFile), "start " + token + "\n"))
    fprintf(stderr, "tcpclt: warning: cannot record the stackd started for %s; 'tcpclt stop' will not stop it\n",
            dir.c_str());
  int ep[2];
  if (pipe2(ep, O_CLOEXEC) != 0) {
    *reason = strerror(errno);
    return false;
  }
  pid_t child = fork();
  if (child < 0) {
    *reason = strerror(errno);
    close(ep[0]);
    close(ep[1]);
    return false;
  }
  if (child == 0) {
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
    }
    dup2(ep[1], 2);
    // A tcpclt that itself runs under the library (a run inside a run) must
    // not hand stackd a reason to register with itself.
    unsetenv("PTCPAUTO");
    setenv(kStartMark, token.c_str(), 1);
    const char *args[] = {stackd.c_str(), "--dir", dir.c_str(), "--log-level", "info", "--log-file", log.c_str(),
                          nullptr};
    execv(args[0], const_cast<char *const *>(args));
    dprintf(2, "%s: %s\n", stackd.c_str(), strerror(errno));
    _exit(127);
  }
  close(ep[1]);
  fcntl(ep[0], F_SETFL, O_NONBLOCK);
  std::string errtext;
  bool detached = false;
  bool ready = false;
  bool pipe_open = true;
  int status = 0;
  for (int64_t end = now_ms() + kStartWaitMs; !ready;) {
    if (pipe_open) pipe_open = drain(ep[0], &errtext);
    if (!detached) {
      pid_t r = waitpid(child, &status, WNOHANG);
      if (r == child) {
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
          drain(ep[0], &errtext);
          close(ep[0]);
          *reason = describe_exit(status, errtext);
          return false;
        }
        detached = true;
      }
    }
    if (detached && stack_answers(1)) ready = true;
    else if (now_ms() >= end) break;
    else if (pipe_open) {
      struct pollfd p = {ep[0], POLLIN, 0};
      poll(&p, 1, 50);
    } else {
      sleep_ms(50);
    }
  }
  drain(ep[0], &errtext);
  close(ep[0]);
  if (ready) {
    started->now = true;
    started->pid = mark_started(dir);
    started->log = log;
    return true;
  }
  if (!detached) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    *reason = "stackd did not go to the background";
  } else {
    std::string line = last_line(errtext);
    *reason = line.empty() ? "stackd did not answer within 5 seconds" : line;
  }
  if (pid_t p = running_stackd(dir)) {
    terminate(p);
    clean_after(dir, p);
  }
  return false;
}

}  // namespace

bool resolve_dir(const std::string &given, std::string *dir) {
  if (given.empty()) {
    char buf[PATH_MAX];
    if (mts_wire::dir_path(buf, sizeof buf, false) != 0) return false;
    *dir = buf;
  } else {
    *dir = given;
  }
  if ((*dir)[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return false;
    *dir = std::string(cwd) + "/" + *dir;
  }
  while (dir->size() > 1 && dir->back() == '/') dir->pop_back();
  return true;
}

namespace {

// OP_HELLO: kAnswered only for an answer with error 0.
Asked hello(unsigned wait_s) {
  std::vector<uint8_t> reply;
  tcp_proto::MsgHeader h;
  Asked how = ask(tcp_proto::OP_HELLO, 1, wait_s, &reply);
  if (how == Asked::kAnswered && !(tcp_proto::decode_header(reply.data(), reply.size(), &h) && h.error == 0))
    return Asked::kFailed;
  return how;
}

}  // namespace

bool stack_answers(unsigned wait_s) { return hello(wait_s) == Asked::kAnswered; }

std::string leftover_of_stack(const std::string &dir) {
  std::string hub = path_in(dir, mts_wire::kHubSocketName);
  struct stat st;
  if (lstat(hub.c_str(), &st) != 0) return std::string();
  if (hub_listens(hub)) return "something listens on " + hub + " but does not answer";
  pid_t pid = read_pid_file(path_in(dir, kPidFile));
  if (pid != 0 && process_gone(pid))
    return "its socket was left by a stackd that ended (pid " + std::to_string(pid) + ")";
  return "its socket was left by a stackd that ended";
}

DirLock::~DirLock() {
  if (fd_ >= 0) close(fd_);
}

bool DirLock::take(const std::string &dir) {
  fd_ = open(path_in(dir, kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return false;
  while (flock(fd_, LOCK_EX) != 0)
    if (errno != EINTR) return false;
  return true;
}

pid_t running_stackd(const std::string &dir) {
  pid_t pid = read_pid_file(path_in(dir, kPidFile));
  if (is_stackd_for(pid, dir)) return pid;
  // No usable pid file (not written yet, or stale): look for the process.
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return 0;
  pid = 0;
  while (struct dirent *e = readdir(proc)) {
    char *end = nullptr;
    long v = strtol(e->d_name, &end, 10);
    if (*end == '\0' && v > 0 && is_stackd_for(static_cast<pid_t>(v), dir)) {
      pid = static_cast<pid_t>(v);
      break;
    }
  }
  closedir(proc);
  return pid;
}

bool ensure_stack(const std::string &dir, const std::string &stackd, Started *started, std::string *reason) {
  // A hub that takes the connection answers a bind at once: one that does
  // not within kProbeWaitMs is hung, and is told so within that time.
  mts_bind_wait_set(kProbeWaitMs);
  Asked first = hello(kProbeWaitMs / 1000);
  if (first == Asked::kAnswered) return true;
  DirLock lock;
  if (!lock.take(dir)) {
    *reason = strerror(errno);
    return false;
  }
  // Probe again under the lock: another tcpclt may have started one while
  // this one waited for the lock, and a second stackd must never start. A
  // stack that took the first probe and kept silent is not asked twice.
  if (first != Asked::kNoAnswer && stack_answers(kProbeWaitMs / 1000)) return true;
  if (pid_t old = running_stackd(dir)) {
    *reason = "stackd (pid " + std::to_string(old) + ") runs there but does not answer";
    return false;
  }
  std::string marker = path_in(dir, kMarkerFile);
  unlink(marker.c_str());
  if (start_stackd(dir, stackd, started, reason)) return true;
  unlink(marker.c_str());
  return false;
}

StopOutcome stop_stack(const std::string &dir, pid_t *pid, std::string *reason) {
  *pid = 0;
  DirLock lock;
  if (!lock.take(dir)) {
    *reason = strerror(errno);
    return StopOutcome::kFailed;
  }
  std::string marker = path_in(dir, kMarkerFile);
  pid_t ours = read_pid_file(marker);
  if (ours == 0) {
    // A start that did not get as far as the stackd's pid.
    pid_t running = running_stackd(dir);
    if (carries_token(running, marker_token(marker))) ours = running;
  }
  if (is_stackd_for(ours, dir)) {
    *pid = ours;
    if (!terminate(ours)) {
      *reason = "it did not end after SIGKILL";
      return StopOutcome::kFailed;
    }
    clean_after(dir, ours);
    return StopOutcome::kStopped;
  }
  unlink(marker.c_str());
  *pid = running_stackd(dir);
  if (*pid != 0 || stack_answers(1)) return StopOutcome::kNotOurs;
  return StopOutcome::kNoneRunning;
}

}  // namespace tcpclt
