// Servers through the stack against the kernel, in one run: the
// accept-and-close rate of a listener, select over 2, 100 and 1000
// connected descriptors of which one is ready, and poll over 2 of which one
// is ready. Kernel clients and
// peers run in a child forked before registration, on the raw calls.
#include <poll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <thread>
#include <vector>

#include "bench/bench_util.h"

using namespace bench;

namespace {

constexpr double kRun = 1.5;

// Connects and closes in a loop to the port read from cmd, until told 0.
[[noreturn]] void dialer(int cmd) {
  for (;;) {
    int port;
    if (os_syscall_read(cmd, &port, sizeof port) != static_cast<ssize_t>(sizeof port) || port == 0) _exit(0);
    int stop_flag = 0;
    std::thread t([&] {
      struct sockaddr_in a = loopback(port);
      while (!__atomic_load_n(&stop_flag, __ATOMIC_RELAXED)) {
        int fd = os_syscall_socket(AF_INET, SOCK_STREAM, 0);
        if (os_syscall_connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0) {
          char c;
          os_syscall_read(fd, &c, 1);  // until the server closes
        }
        os_syscall_close(fd);
      }
    });
    os_syscall_read(cmd, &port, sizeof port);  // any word stops this round
    __atomic_store_n(&stop_flag, 1, __ATOMIC_RELAXED);
    t.join();
  }
}

// The peer of the select rounds: accepts everything and keeps it; a word on
// cmd makes the next connection it accepts readable (one byte).
[[noreturn]] void peer(int listener, int cmd) {
  bool arm = false;
  for (;;) {
    struct pollfd p[2] = {{listener, POLLIN, 0}, {cmd, POLLIN, 0}};
    if (os_syscall_poll(p, 2, -1) <= 0) continue;
    if (p[1].revents & POLLIN) {
      int word;
      if (os_syscall_read(cmd, &word, sizeof word) <= 0) _exit(0);
      arm = true;
    }
    if (p[0].revents & POLLIN) {
      int c = os_syscall_accept(listener, nullptr, nullptr);
      if (c >= 0 && arm) {
        os_syscall_write(c, "!", 1);
        arm = false;
      }
    }
  }
}

double accept_rate(bool stack, int cmd) {
  int port;
  int l;
  if (stack) {
    l = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = loopback(0);
    if (bind(l, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0 || listen(l, 1024) != 0) die("listen");
    socklen_t len = sizeof a;
    getsockname(l, reinterpret_cast<struct sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
  } else {
    l = kernel_listener(&port);
  }
  os_syscall_write(cmd, &port, sizeof port);
  uint64_t n = 0;
  auto t0 = Clock::now();
  while (seconds_since(t0) < kRun) {
    int c = stack ? accept(l, nullptr, nullptr) : os_syscall_accept(l, nullptr, nullptr);
    if (c < 0) die("accept");
    if (stack) close(c); else os_syscall_close(c);
    ++n;
  }
  double rate = n / seconds_since(t0);
  int stop = 1;
  os_syscall_write(cmd, &stop, sizeof stop);
  if (stack) close(l); else os_syscall_close(l);
  return rate;
}

// select (or poll) over n descriptors connected to the peer, the first one
// readable.
double select_rate(bool stack, int n, int peer_port, int peer_cmd, bool use_poll = false) {
  int word = 1;
  os_syscall_write(peer_cmd, &word, sizeof word);
  usleep(10000);
  std::vector<int> fds;
  struct sockaddr_in a = loopback(peer_port);
  int maxfd = 0;
  for (int i = 0; i < n; ++i) {
    int fd = stack ? socket(AF_INET, SOCK_STREAM, 0) : os_syscall_socket(AF_INET, SOCK_STREAM, 0);
    int rc = stack ? connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a)
                   : os_syscall_connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
    if (fd < 0 || rc != 0 || fd >= FD_SETSIZE) die("connect for select");
    fds.push_back(fd);
    if (fd > maxfd) maxfd = fd;
  }
  // Wait until the first connection's byte is there.
  fd_set r;
  FD_ZERO(&r);
  FD_SET(fds[0], &r);
  select(fds[0] + 1, &r, nullptr, nullptr, nullptr);
  uint64_t calls = 0;
  auto t0 = Clock::now();
  std::vector<struct pollfd> pfds;
  for (int fd : fds) pfds.push_back({fd, POLLIN, 0});
  while (use_poll && seconds_since(t0) < kRun) {
    if (poll(pfds.data(), pfds.size(), 1000) != 1) die("poll");
    ++calls;
  }
  while (!use_poll && seconds_since(t0) < kRun) {
    FD_ZERO(&r);
    for (int fd : fds) FD_SET(fd, &r);
    struct timeval tv = {1, 0};
    if (select(maxfd + 1, &r, nullptr, nullptr, &tv) != 1) die("select");
    ++calls;
  }
  double rate = calls / seconds_since(t0);
  for (int fd : fds) {
    if (stack) close(fd); else os_syscall_close(fd);
  }
  return rate;
}

}  // namespace

int main() {
  struct rlimit rl = {4096, 4096};
  setrlimit(RLIMIT_NOFILE, &rl);
  int cmd[2];
  if (os_syscall_pipe(cmd) != 0) die("pipe");
  pid_t d = fork();
  if (d == 0) dialer(cmd[0]);
  int peer_port;
  int pl = kernel_listener(&peer_port);
  int pcmd[2];
  if (os_syscall_pipe(pcmd) != 0) die("pipe");
  pid_t p = fork();
  if (p == 0) peer(pl, pcmd[0]);
  os_syscall_close(pl);

  Stackd stackd;
  if (!stackd.register_process("ready_bench")) die("no stackd answered");
  print_header("readiness and servers");
  double k = accept_rate(false, cmd[1]);
  double s = accept_rate(true, cmd[1]);
  print_ratio("accept and close, connections/s", "", k, s);
  for (int n : {2, 100, 1000}) {
    char what[64];
    snprintf(what, sizeof what, "select over %d, one ready, calls/s", n);
    double kr = select_rate(false, n, peer_port, pcmd[1]);
    double sr = select_rate(true, n, peer_port, pcmd[1]);
    print_ratio(what, "", kr, sr);
  }
  double kp = select_rate(false, 2, peer_port, pcmd[1], true);
  double sp = select_rate(true, 2, peer_port, pcmd[1], true);
  print_ratio("poll over 2, one ready, calls/s", "", kp, sp);
  int zero = 0;
  os_syscall_write(cmd[1], &zero, sizeof zero);
  kill(p, SIGKILL);
  kill(d, SIGKILL);
  waitpid(p, nullptr, 0);
  waitpid(d, nullptr, 0);
  return 0;
}
