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
#include <sys/socket.h>
#include <sys/uio.h>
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

// The calls a client makes, on kernel sockets (the raw calls) or on stack
// sockets (the library's entry points).
struct Calls {
  int (*socket_fn)(int, int, int);
  int (*connect_fn)(int, const struct sockaddr *, socklen_t);
  ssize_t (*write_fn)(int, const void *, size_t);
  ssize_t (*read_fn)(int, void *, size_t);
  ssize_t (*sendto_fn)(int, const void *, size_t, int, const struct sockaddr *, socklen_t);
  int (*close_fn)(int);
};

inline ssize_t stack_sendto(int fd, const void *b, size_t n, int f, const struct sockaddr *a, socklen_t l) {
  return sendto(fd, b, n, f, a, l);
}
inline ssize_t kernel_sendto(int fd, const void *b, size_t n, int f, const struct sockaddr *a, socklen_t l) {
  struct iovec piece = {const_cast<void *>(b), n};
  struct msghdr m = {};
  m.msg_name = const_cast<struct sockaddr *>(a);
  m.msg_namelen = l;
  m.msg_iov = &piece;
  m.msg_iovlen = 1;
  return os_syscall_sendmsg(fd, &m, f);
}

inline const Calls kKernel = {os_syscall_socket, os_syscall_connect, os_syscall_write, os_syscall_read,
                              kernel_sendto, os_syscall_close};
inline const Calls kStack = {socket, connect, write, read, stack_sendto, close};

inline int dial(const Calls &c, int port) {
  int fd = c.socket_fn(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = loopback(port);
  if (fd < 0 || c.connect_fn(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) die("connect");
  return fd;
}

inline void write_all(const Calls &c, int fd, const char *buf, size_t len) {
  while (len > 0) {
    ssize_t w = c.write_fn(fd, buf, len);
    if (w <= 0) die("write");
    buf += w;
    len -= static_cast<size_t>(w);
  }
}

// 64-byte round trips per second with an echo server for run seconds, or
// exactly count round trips.
inline double ping_pong(const Calls &c, int port, double run, uint64_t count = 0) {
  int fd = dial(c, port);
  char buf[64] = {1};
  uint64_t n = 0;
  auto t0 = Clock::now();
  do {
    for (int i = 0; i < 200 && (count == 0 || n < count); ++i, ++n) {
      write_all(c, fd, buf, sizeof buf);
      size_t got = 0;
      while (got < sizeof buf) {
        ssize_t r = c.read_fn(fd, buf + got, sizeof buf - got);
        if (r <= 0) die("read");
        got += static_cast<size_t>(r);
      }
    }
  } while (count != 0 ? n < count : seconds_since(t0) < run);
  double rate = n / seconds_since(t0);
  c.close_fn(fd);
  return rate;
}

// MiB per second of 64 KiB writes to a sink for run seconds, or exactly
// count writes.
inline double stream(const Calls &c, int port, double run, uint64_t count = 0) {
  int fd = dial(c, port);
  static char buf[64 << 10];
  uint64_t bytes = 0;
  uint64_t writes = 0;
  auto t0 = Clock::now();
  do {
    for (int i = 0; i < 16 && (count == 0 || writes < count); ++i, ++writes) {
      write_all(c, fd, buf, sizeof buf);
      bytes += sizeof buf;
    }
  } while (count != 0 ? writes < count : seconds_since(t0) < run);
  double mib = bytes / seconds_since(t0) / (1 << 20);
  c.close_fn(fd);
  return mib;
}

// A private stackd of this build tree, logging errors only, that serves
// once the constructor returns; MTS_DIR names its directory and PTCPAUTO is
// cleared, so that the library registers only when register_process asks.
// BENCH_STACKD_ARGS, words apart, are more of its options (--threads 1, to
// compare one figure between stackd's modes).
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
    if (const char *more = getenv("BENCH_STACKD_ARGS")) {
      std::string words(more);
      for (size_t at = 0; at < words.size();) {
        size_t end = words.find(' ', at);
        if (end == std::string::npos) end = words.size();
        if (end > at) o.args.push_back(words.substr(at, end - at));
        at = end + 1;
      }
    }
    return o;
  }
};

// Reads "--count WHAT N" (a fixed number of rounds of one figure, for
// counting system calls per message) into *what and *count; none leaves
// them empty. false, after a usage line naming the figures, for anything
// else.
inline bool count_args(int argc, char **argv, const char *figures, const char **what, uint64_t *count) {
  *what = "";
  *count = 0;
  if (argc == 4 && strcmp(argv[1], "--count") == 0) {
    *what = argv[2];
    *count = strtoull(argv[3], nullptr, 10);
    return true;
  }
  if (argc == 1) return true;
  fprintf(stderr, "usage: %s [--count %s N]\n", argv[0], figures);
  return false;
}

// Forks the kernel peers, which write their Ports to the pipe they are
// given and run until the benchmark ends, and reads those ports; the
// child's pid goes to *child.
template <typename Ports>
Ports start_peers(void (*peers)(int report), pid_t *child) {
  int pipefd[2];
  if (os_syscall_pipe(pipefd) != 0) die("pipe");
  *child = fork();
  if (*child == 0) peers(pipefd[1]);
  Ports p;
  if (os_syscall_read(pipefd[0], &p, sizeof p) != static_cast<ssize_t>(sizeof p)) die("peers");
  return p;
}

inline void print_ratio(const char *what, const char *unit, double kernel, double stack) {
  printf("%-44s %14.0f %14.0f %8.2f\n", what, kernel, stack, kernel / stack);
  (void)unit;
}

inline void print_header(const char *unit) {
  printf("%-44s %14s %14s %8s\n", unit, "kernel", "through stack", "kernel/stack");
}

}  // namespace bench

#endif
