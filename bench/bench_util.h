// Shared by the benchmarks that measure through a real stackd: a private
// stackd in a temporary directory, the library registered with it, and
// kernel peers that run in a child forked before registration and reach the
// kernel through the raw calls only (the library is linked into the
// benchmark itself).
#ifndef BENCH_BENCH_UTIL_H
#define BENCH_BENCH_UTIL_H

#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/kernel/os_syscall.h"

#ifndef STACKD_PATH
#define STACKD_PATH "stackd"
#endif

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

[[noreturn]] inline void die(const char *what) {
  fprintf(stderr, "bench: %s: %s\n", what, strerror(errno));
  exit(1);
}

inline struct sockaddr_in loopback(int port) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A kernel TCP listener on loopback, made with the raw calls.
inline int kernel_listener(int *port) {
  int fd = os_syscall_socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  os_syscall_setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = loopback(0);
  if (os_syscall_bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) die("bind");
  if (os_syscall_listen(fd, 1024) != 0) die("listen");
  socklen_t len = sizeof a;
  os_syscall_getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A private stackd; its directory is put in MTS_DIR.
class Stackd {
 public:
  Stackd() {
    char tmpl[] = "/tmp/bench-stackd.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) die("mkdtemp");
    dir_ = tmpl;
    std::string mts = dir_ + "/mts";
    pid_ = fork();
    if (pid_ == 0) {
      execl(STACKD_PATH, STACKD_PATH, "--dir", mts.c_str(), "--foreground", "--log-level", "error",
            static_cast<char *>(nullptr));
      _exit(127);
    }
    setenv("MTS_DIR", mts.c_str(), 1);
    unsetenv("PTCPAUTO");
  }
  ~Stackd() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    std::string rm = "rm -rf " + dir_;
    if (system(rm.c_str()) != 0) fprintf(stderr, "bench: could not remove %s\n", dir_.c_str());
  }
  // Registers this process; false when no stackd answered.
  bool register_process(const char *name) {
    for (int i = 0; i < 100; ++i) {
      if (tcp_clt_init(name) == 1) return true;
      usleep(20000);
    }
    return false;
  }

 private:
  std::string dir_;
  pid_t pid_;
};

inline void print_ratio(const char *what, const char *unit, double kernel, double stack) {
  printf("%-44s %14.0f %14.0f %8.2f\n", what, kernel, stack, kernel / stack);
  (void)unit;
}

inline void print_header(const char *unit) {
  printf("%-44s %14s %14s %8s\n", unit, "kernel", "through stack", "kernel/stack");
}

}  // namespace bench

#endif
