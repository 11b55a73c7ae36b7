// Helpers of the tcpclt tests: running a command with a time-out and
// capturing its output, a temporary transport directory per test, and
// finding the stackd processes that serve it. A stackd of a test's own comes
// from tests/support's harness.
#ifndef TESTS_E2E_TCPCLT_TEST_UTIL_H
#define TESTS_E2E_TCPCLT_TEST_UTIL_H

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/stackd_harness.h"

namespace tcpclt_test {

extern "C" char **environ;

struct Result {
  int status = -1;  // as waitpid gives it
  bool timed_out = false;
  std::string out;
  std::string err;

  int code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }
};

using stack_test::now_ms;
using stack_test::sleep_ms;

// The test's environment with env applied: "NAME=VALUE" sets, "NAME" unsets.
inline std::vector<std::string> make_env(const std::vector<std::string> &env) {
  std::vector<std::string> out;
  auto name_of = [](const std::string &s) { return s.substr(0, s.find('=')); };
  for (char **e = environ; *e != nullptr; e++) {
    std::string cur = *e;
    bool replaced = false;
    for (const std::string &c : env) replaced = replaced || name_of(c) == name_of(cur);
    if (!replaced) out.push_back(cur);
  }
  for (const std::string &c : env)
    if (c.find('=') != std::string::npos) out.push_back(c);
  return out;
}

// Runs argv[0] (an absolute path) with the environment changes env, stdin
// from /dev/null, and collects its output. The whole run is bounded; a
// command that outlives timeout_s is killed and reported as timed out. Safe
// to call from several threads: the child only calls exec after fork.
inline Result run_cmd(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
                      int timeout_s = 30) {
  Result r;
  std::vector<std::string> envs = make_env(env);
  std::vector<char *> args, envp;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string &e : envs) envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);
  int po[2], pe[2];
  if (pipe2(po, O_CLOEXEC) != 0 || pipe2(pe, O_CLOEXEC) != 0) return r;
  int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(null, 0);
    dup2(po[1], 1);
    dup2(pe[1], 2);
    execve(args[0], args.data(), envp.data());
    _exit(126);
  }
  close(null);
  close(po[1]);
  close(pe[1]);
  struct pollfd fds[2] = {{po[0], POLLIN, 0}, {pe[0], POLLIN, 0}};
  std::string *sinks[2] = {&r.out, &r.err};
  int64_t deadline = now_ms() + int64_t{timeout_s} * 1000;
  int open_fds = 2;
  while (open_fds > 0) {
    int64_t left = deadline - now_ms();
    if (left <= 0) {
      r.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        open_fds--;
      }
    }
  }
  for (auto &f : fds)
    if (f.fd >= 0) close(f.fd);
  waitpid(pid, &r.status, 0);
  return r;
}

inline bool read_text(const std::string &path, std::string *out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
  close(fd);
  return true;
}

inline pid_t read_pid(const std::string &path) {
  std::string text;
  return read_text(path, &text) ? static_cast<pid_t>(atoi(text.c_str())) : 0;
}

inline bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A process that ended but was not reaped counts as gone.
inline bool alive(pid_t pid) {
  std::string stat;
  if (pid <= 0 || !read_text("/proc/" + std::to_string(pid) + "/stat", &stat)) return false;
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// The live processes named stackd that were given "--dir DIR".
inline std::vector<pid_t> stackds_for(const std::string &dir) {
  std::vector<pid_t> found;
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (struct dirent *e = readdir(proc)) {
    pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    std::string cmd;
    if (pid <= 0 || !read_text("/proc/" + std::to_string(pid) + "/cmdline", &cmd)) continue;
    std::vector<std::string> args;
    for (size_t at = 0; at < cmd.size();) {
      size_t end = cmd.find('\0', at);
      if (end == std::string::npos) end = cmd.size();
      args.push_back(cmd.substr(at, end - at));
      at = end + 1;
    }
    if (args.empty()) continue;
    std::string base = args[0].substr(args[0].rfind('/') + 1);
    bool named = false;
    for (size_t i = 1; i + 1 < args.size(); i++) named = named || (args[i] == "--dir" && args[i + 1] == dir);
    if (base == "stackd" && named && alive(pid)) found.push_back(pid);
  }
  closedir(proc);
  return found;
}

inline std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Each test gets its own transport directory, dir(), inside a temporary
// directory top() and named as the default under XDG_RUNTIME_DIR=top()
// would be; whatever stackd serves it is gone when the test ends.
class TcpcltTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *name : {"MTS_DIR", "PTCPAUTO", "ZORN_COMPAT", "ZORN_LARGE_SOCKETS", "LD_PRELOAD"})
      unsetenv(name);
    char tmpl[] = "/tmp/tcpclt-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    char real[PATH_MAX];
    ASSERT_NE(realpath(tmpl, real), nullptr);
    top_ = real;
    dir_ = top_ + "/tcpclt";
  }

  void TearDown() override {
    run_cmd({TCPCLT_BIN, "stop", "--dir", dir_});
    for (pid_t pid : stackds_for(dir_)) {
      ADD_FAILURE() << "stackd " << pid << " left running for " << dir_;
      kill(pid, SIGKILL);
    }
    run_cmd({"/bin/rm", "-rf", top_});
  }

  // tcpclt with args, in the test's environment changed by env.
  Result tcpclt(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
    std::vector<std::string> argv = {TCPCLT_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_cmd(argv, env);
  }

  // "tcpclt run --dir DIR -- program..."
  Result run(const std::vector<std::string> &program, const std::vector<std::string> &env = {}) {
    std::vector<std::string> args = {"run", "--dir", dir_, "--"};
    args.insert(args.end(), program.begin(), program.end());
    return tcpclt(args, env);
  }

  // The line of a run that started the stackd (pid) for the directory.
  std::string started_line(pid_t pid) const {
    return "tcpclt: started stackd (pid " + std::to_string(pid) + ") for " + dir_ + "; its log is " + dir_ +
           "/stackd.log\n";
  }

  // A stackd of the test's own for dir() (which must exist), not started
  // yet, logging at level to top()/stackd.log. The programs find the
  // directory through tcpclt, never through this process's environment.
  // The program is the one TCPCLT_STACKD names when it is set, as tcpclt's
  // would be (make test's sanitizer pass sets it).
  std::unique_ptr<stack_test::Stackd> own_stackd(const char *level) const {
    stack_test::StackdOptions o;
    const char *named = getenv("TCPCLT_STACKD");
    if (named != nullptr && named[0] != '\0') o.binary = named;
    o.dir = dir_;
    o.log = top_ + "/stackd.log";
    o.log_level = level;
    o.set_mts_dir = false;
    return std::make_unique<stack_test::Stackd>(o);
  }

  const std::string &dir() const { return dir_; }
  std::string path(const char *name) const { return dir_ + "/" + name; }
  const std::string &top() const { return top_; }

 private:
  std::string top_;
  std::string dir_;
};

}  // namespace tcpclt_test

#endif
