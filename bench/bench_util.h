// Shared by the benchmarks that measure through a real stackd: a private
// stackd (tests/support's harness), the library registered with it, and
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
#include "tests/support/stackd_harness.h"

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

// A private stackd of this build tree, logging errors only, that serves
// once the constructor returns; MTS_DIR names its directory and PTCPAUTO is
// cleared, so that the library registers only when register_process asks.
class Stackd : public stack_test::Stackd {
 public:
  explicit Stackd(const char *binary = nullptr) : stack_test::Stackd(options(binary)) {
    unsetenv("PTCPAUTO");
    if (!start()) die("stackd did not start");
  }
  // Registers this process; false when the stack refused.
  bool register_process(const char *name) { return tcp_clt_init(name) == 1; }

 private:
  static stack_test::StackdOptions options(const char *binary) {
    stack_test::StackdOptions o;
    if (binary != nullptr) o.binary = binary;
    o.log_level = "error";
    return o;
  }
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
