// The one way tests and benchmarks run a stackd: the build tree's binary
// (STACKD_BIN, or one given), in a transport directory of its own, its
// standard error in a log file, in the foreground. It counts as started once
// its pid file names it, which stackd writes when its hub listens. It is
// stopped with SIGTERM and its exit status answered; in the sanitizer tree
// stackd is instrumented itself, so a fault or a leak there ends it with a
// failing status and a report in its log. A stackd that does not end in
// time is killed.
//
// Without gtest: benchmarks use it too.
#ifndef TESTS_SUPPORT_STACKD_HARNESS_H
#define TESTS_SUPPORT_STACKD_HARNESS_H

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace stack_test {

inline int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

inline void sleep_ms(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

struct StackdOptions {
  // The binary; empty: the build tree's (STACKD_BIN).
  std::string binary;
  // The transport directory; empty: "mts" in a temporary directory of the
  // Stackd's own, removed with it.
  std::string dir;
  // --log-level; empty: stackd's own default.
  std::string log_level = "debug";
  // stackd's standard error; empty: stackd.log beside the directory.
  std::string log;
  // Whether MTS_DIR names the directory while the Stackd lives, for the
  // clients of the process; the value it had comes back afterwards.
  bool set_mts_dir = true;
  // More of stackd's options, after those above.
  std::vector<std::string> args;
  // Environment variables ("NAME=VALUE") set for stackd.
  std::vector<std::string> env;
};

class Stackd {
 public:
  explicit Stackd(StackdOptions o = StackdOptions()) : o_(std::move(o)) {
#ifdef STACKD_BIN
    if (o_.binary.empty()) o_.binary = STACKD_BIN;
#endif
    if (o_.dir.empty()) {
      char tmpl[] = "/tmp/stackd-XXXXXX";
      if (mkdtemp(tmpl) == nullptr) {
        perror("stackd harness: mkdtemp");
        abort();
      }
      private_ = tmpl;
      o_.dir = private_ + "/mts";
    }
    if (o_.log.empty()) o_.log = o_.dir.substr(0, o_.dir.rfind('/')) + "/stackd.log";
    if (o_.set_mts_dir) {
      const char *old = getenv("MTS_DIR");
      had_mts_dir_ = old != nullptr;
      if (had_mts_dir_) old_mts_dir_ = old;
      setenv("MTS_DIR", o_.dir.c_str(), 1);
    }
  }
  ~Stackd() {
    stop();
    if (o_.set_mts_dir) {
      if (had_mts_dir_) setenv("MTS_DIR", old_mts_dir_.c_str(), 1);
      else unsetenv("MTS_DIR");
    }
    if (!private_.empty()) {
      std::string cmd = "rm -rf " + private_;
      if (system(cmd.c_str()) != 0) {
        // A leftover directory in /tmp harms nobody.
      }
    }
  }
  Stackd(const Stackd &) = delete;
  Stackd &operator=(const Stackd &) = delete;

  // Starts stackd in the foreground and waits until it serves (true), it
  // ends, or wait_ms pass.
  bool start(int wait_ms = 15000) {
    std::vector<std::string> args = {"--foreground"};
    if (!o_.log_level.empty()) args.insert(args.end(), {"--log-level", o_.log_level});
    args.insert(args.end(), o_.args.begin(), o_.args.end());
    pid_ = spawn(args);
    started_ = pid_ > 0 && wait_ready(wait_ms);
    return started_;
  }
  bool started() const { return started_; }

  // Runs the binary with "--dir DIR" and args, its standard error appended
  // to the log and the options' environment added, and answers its pid; the
  // caller waits for it. The program never runs under the library, whatever
  // this process's environment says.
  pid_t spawn(const std::vector<std::string> &args) const {
    std::vector<std::string> argv = {o_.binary, "--dir", o_.dir};
    argv.insert(argv.end(), args.begin(), args.end());
    auto name_of = [](const std::string &e) { return e.substr(0, e.find('=')); };
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; e++) {
      std::string name = name_of(*e);
      bool given = name == "LD_PRELOAD" || name == "PTCPAUTO";
      for (const std::string &g : o_.env) given = given || name_of(g) == name;
      if (!given) env.push_back(*e);
    }
    env.insert(env.end(), o_.env.begin(), o_.env.end());
    std::vector<char *> av, ev;
    for (const std::string &a : argv) av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    for (const std::string &e : env) ev.push_back(const_cast<char *>(e.c_str()));
    ev.push_back(nullptr);
    int log = open(o_.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_t pid = fork();
    if (pid == 0) {
      // Only what is safe between fork and exec in a threaded process.
      if (log >= 0) dup2(log, 2);
      execve(av[0], av.data(), ev.data());
      _exit(127);
    }
    if (log >= 0) close(log);
    return pid;
  }

  // Ends the stackd that start() began: SIGTERM (and SIGCONT, should a test
  // have stopped it), then SIGKILL once wait_ms pass. Answers its exit
  // status, -1 when it did not exit by itself (a signal, a sanitizer's
  // abort, killed) or none runs.
  int stop(int wait_ms = 10000) {
    if (pid_ <= 0) return -1;
    // SIGCONT goes only to a stackd that a signal has stopped: one that is
    // ending already may be under the leak checker, which attaches to it
    // with a SIGSTOP of its own and waits for that stop, forever once a
    // SIGCONT has cancelled it.
    siginfo_t si;
    si.si_pid = 0;
    if (waitid(P_PID, static_cast<id_t>(pid_), &si, WSTOPPED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid_ &&
        si.si_code == CLD_STOPPED)
      kill(pid_, SIGCONT);
    kill(pid_, SIGTERM);
    int status = 0;
    pid_t r = 0;
    for (int64_t end = now_ms() + wait_ms; (r = waitpid(pid_, &status, WNOHANG)) == 0;) {
      if (now_ms() >= end) {
        fprintf(stderr, "stackd harness: stackd %d did not end after SIGTERM; killed\n", static_cast<int>(pid_));
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
      }
      sleep_ms(5);
    }
    pid_ = -1;
    return r > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Running: not ended, whether reaped or not (nothing is reaped here, so
  // that stop() still gets the status).
  bool alive() const {
    if (pid_ <= 0) return false;
    siginfo_t si;
    si.si_pid = 0;
    return waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == 0;
  }
  pid_t pid() const { return pid_; }
  const std::string &dir() const { return o_.dir; }

  std::string log() const {
    std::string text;
    int fd = open(o_.log.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
  }
  // Waits up to ms for text to appear in the log.
  bool log_shows(const std::string &text, int ms = 3000) const {
    for (int64_t end = now_ms() + ms;; sleep_ms(20)) {
      if (log().find(text) != std::string::npos) return true;
      if (now_ms() >= end) return false;
    }
  }

 private:
  // The pid file names this stackd once its hub listens.
  bool wait_ready(int wait_ms) {
    std::string pid_file = o_.dir + "/stackd.pid";
    for (int64_t end = now_ms() + wait_ms; now_ms() < end; sleep_ms(5)) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      FILE *f = fopen(pid_file.c_str(), "re");
      if (f == nullptr) continue;
      int pid = 0;
      bool named = fscanf(f, "%d", &pid) == 1 && pid == pid_;
      fclose(f);
      if (named) return true;
    }
    return false;
  }

  StackdOptions o_;
  std::string private_;
  std::string old_mts_dir_;
  bool had_mts_dir_ = false;
  pid_t pid_ = -1;
  bool started_ = false;
};

}  // namespace stack_test

#endif
