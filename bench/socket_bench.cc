// Proxied socket calls against the kernel's, in one run: getsockname (one
// request and its reply) on a connected socket, and socket + connect +
// close to a loopback listener (three exchanges and the host socket's
// handshake). The kernel's figures come from the raw calls on kernel
// sockets; the listener and the peer are kernel sockets in a child forked
// before registration.
//
//   socket_bench     (a private stackd of this build tree)
#include <sys/socket.h>

#include <algorithm>

#include "bench/bench_util.h"

using namespace bench;

namespace {

constexpr double kRun = 1.5;

// Accepts and closes every connection until the parent goes.
[[noreturn]] void acceptor(int listener) {
  for (;;) {
    int c = os_syscall_accept(listener, nullptr, nullptr);
    if (c >= 0) os_syscall_close(c);
  }
}

template <typename F>
double per_second(F op) {
  for (int i = 0; i < 200; ++i) op();
  uint64_t n = 0;
  auto t0 = Clock::now();
  while (seconds_since(t0) < kRun) {
    for (int i = 0; i < 100; ++i) op();
    n += 100;
  }
  return n / seconds_since(t0);
}

double names(bool stack, int fd) {
  return per_second([&] {
    struct sockaddr_in a;
    socklen_t len = sizeof a;
    struct sockaddr *sa = reinterpret_cast<struct sockaddr *>(&a);
    if ((stack ? getsockname(fd, sa, &len) : os_syscall_getsockname(fd, sa, &len)) != 0) die("getsockname");
  });
}

double connects(bool stack, int port) {
  struct sockaddr_in a = loopback(port);
  struct sockaddr *sa = reinterpret_cast<struct sockaddr *>(&a);
  return per_second([&] {
    int fd = stack ? socket(AF_INET, SOCK_STREAM, 0) : os_syscall_socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) die("socket");
    if ((stack ? connect(fd, sa, sizeof a) : os_syscall_connect(fd, sa, sizeof a)) != 0) die("connect");
    if ((stack ? close(fd) : os_syscall_close(fd)) != 0) die("close");
  });
}

int connected(bool stack, int port) {
  struct sockaddr_in a = loopback(port);
  int fd = stack ? socket(AF_INET, SOCK_STREAM, 0) : os_syscall_socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr *sa = reinterpret_cast<struct sockaddr *>(&a);
  if (fd < 0 || (stack ? connect(fd, sa, sizeof a) : os_syscall_connect(fd, sa, sizeof a)) != 0) die("connect");
  return fd;
}

}  // namespace

int main() {
  int port;
  int listener = kernel_listener(&port);
  pid_t child = fork();
  if (child == 0) acceptor(listener);
  os_syscall_close(listener);

  // Kernel and stack rounds alternate so that both see the same machine.
  Stackd stackd;
  bool registered = false;
  double k_names = 0, s_names = 0, k_conn = 0, s_conn = 0;
  for (int round = 0; round < 2; ++round) {
    int kfd = connected(false, port);
    k_names = std::max(k_names, names(false, kfd));
    os_syscall_close(kfd);
    k_conn = std::max(k_conn, connects(false, port));
    if (!registered && !(registered = stackd.register_process("socket_bench"))) die("no stackd answered");
    int sfd = connected(true, port);
    s_names = std::max(s_names, names(true, sfd));
    close(sfd);
    s_conn = std::max(s_conn, connects(true, port));
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  print_header("calls/s");
  print_ratio("getsockname of a connected socket", "", k_names, s_names);
  print_ratio("socket+connect+close to a loopback listener", "", k_conn, s_conn);
  return 0;
}
