// epoll_wait through the stack against the kernel, in one run: a set of
// 1000 idle connected sockets of which one becomes ready per round (the
// peer writes a byte on the next connection; the program takes it from
// epoll_wait and reads it). It prints the time of one epoll_wait that
// sleeps until the byte's event, the time of one epoll_wait that finds it
// already there (time-out 0), and the whole round, in nanoseconds, with
// the ratio of the stack's time to the kernel's. The peer runs in a child forked before
// registration, on the raw calls.
//   epoll_bench [connections] [rounds]
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>

#include <vector>

#include "bench/bench_util.h"

using namespace bench;

namespace {

// Accepts every connection and answers each with one byte, so that the
// program knows the order; a word k on cmd writes one byte on the k-th.
[[noreturn]] void peer(int listener, int cmd) {
  std::vector<int> conns;
  for (;;) {
    struct pollfd p[2] = {{listener, POLLIN, 0}, {cmd, POLLIN, 0}};
    if (os_syscall_poll(p, 2, -1) <= 0) continue;
    if (p[0].revents & POLLIN) {
      int c = os_syscall_accept(listener, nullptr, nullptr);
      if (c >= 0) {
        conns.push_back(c);
        os_syscall_write(c, "a", 1);
      }
    }
    if (p[1].revents & POLLIN) {
      int k;
      if (os_syscall_read(cmd, &k, sizeof k) != static_cast<ssize_t>(sizeof k) || k < 0) _exit(0);
      if (static_cast<size_t>(k) < conns.size()) os_syscall_write(conns[static_cast<size_t>(k)], "!", 1);
    }
  }
}

struct Times {
  double sleeping_us;  // an epoll_wait that sleeps until the event
  double ready_us;     // an epoll_wait that finds the event there
  double round_us;     // command, event, read
};

int64_t now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The peer's connections are numbered in the order it accepted them, over
// both measurements: base is the number of the first of this one.
Times measure(bool stack, int n, int rounds, int port, int cmd, int base) {
  std::vector<int> fds;
  struct sockaddr_in a = loopback(port);
  int ep = stack ? epoll_create1(0) : os_epoll_create1(0);
  for (int i = 0; i < n; ++i) {
    int fd = stack ? socket(AF_INET, SOCK_STREAM, 0) : os_syscall_socket(AF_INET, SOCK_STREAM, 0);
    int rc = stack ? connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a)
                   : os_syscall_connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
    char c;
    if (fd < 0 || rc != 0 || (stack ? read(fd, &c, 1) : os_syscall_read(fd, &c, 1)) != 1) die("connect");
    struct epoll_event e;
    e.events = EPOLLIN;
    e.data.u64 = static_cast<uint64_t>(i);
    if ((stack ? epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e) : os_epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e)) != 0)
      die("epoll_ctl");
    fds.push_back(fd);
  }
  auto wait = [&](struct epoll_event *ev, int timeout) {
    return stack ? epoll_wait(ep, ev, 8, timeout) : os_epoll_pwait(ep, ev, 8, timeout, nullptr);
  };
  auto take = [&](int k) {
    char c;
    if ((stack ? read(fds[k], &c, 1) : os_syscall_read(fds[k], &c, 1)) != 1) die("read");
  };
  int64_t sleeping = 0, ready = 0, round = 0;
  for (int r = 0; r < 2 * rounds; ++r) {
    int k = (r * 7) % n;
    int which = base + k;
    struct epoll_event ev[8];
    int64_t t0 = now_ns();
    os_syscall_write(cmd, &which, sizeof which);
    bool zero = r >= rounds;
    int got;
    int64_t t1;
    if (!zero) {
      t1 = now_ns();
      got = wait(ev, 5000);
      sleeping += now_ns() - t1;
    } else {
      // Long enough for the byte (and the stack's notice) to be there; an
      // early call is repeated and not counted.
      usleep(300);
      for (;;) {
        t1 = now_ns();
        got = wait(ev, 0);
        int64_t t2 = now_ns();
        if (got != 0) {
          ready += t2 - t1;
          break;
        }
        usleep(100);
      }
    }
    if (got != 1 || ev[0].data.u64 != static_cast<uint64_t>(k)) die("epoll_wait answered another event");
    take(k);
    if (!zero) round += now_ns() - t0;
  }
  for (int fd : fds) {
    if (stack) close(fd); else os_syscall_close(fd);
  }
  if (stack) close(ep); else os_syscall_close(ep);
  return {sleeping / 1e3 / rounds, ready / 1e3 / rounds, round / 1e3 / rounds};
}

void print_times(const char *what, double kernel_us, double stack_us) {
  printf("%-60s %12.0f %12.0f %8.2f\n", what, kernel_us * 1e3, stack_us * 1e3, stack_us / kernel_us);
}

}  // namespace

int main(int argc, char **argv) {
  int n = argc > 1 ? atoi(argv[1]) : 1000;
  int rounds = argc > 2 ? atoi(argv[2]) : 3000;
  struct rlimit rl = {4096, 4096};
  setrlimit(RLIMIT_NOFILE, &rl);
  int port;
  int pl = kernel_listener(&port);
  int cmd[2];
  // Close-on-exec: the stackd started later must not keep the peer alive.
  if (os_pipe2(cmd, O_CLOEXEC) != 0) die("pipe");
  pid_t p = fork();
  if (p == 0) peer(pl, cmd[0]);
  os_syscall_close(pl);

  Stackd stackd;
  if (!stackd.register_process("epoll_bench")) die("no stackd answered");
  Times k = measure(false, n, rounds, port, cmd[1], 0);
  Times s = measure(true, n, rounds, port, cmd[1], n);
  char what[96];
  printf("%-60s %12s %12s %8s\n", "nanoseconds", "kernel", "through stack", "stack/kernel");
  snprintf(what, sizeof what, "epoll_wait sleeping until one of %d is ready", n);
  print_times(what, k.sleeping_us, s.sleeping_us);
  snprintf(what, sizeof what, "epoll_wait finding one of %d ready (time-out 0)", n);
  print_times(what, k.ready_us, s.ready_us);
  snprintf(what, sizeof what, "epoll round of %d: the peer's byte, its event, the read", n);
  print_times(what, k.round_us, s.round_us);
  int stop = -1;
  os_syscall_write(cmd[1], &stop, sizeof stop);
  waitpid(p, nullptr, 0);
  return 0;
}
