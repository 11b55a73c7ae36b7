// The data path through the stack against the kernel, measured in one run:
// 64-byte ping-pong round trips over a TCP connection, stream throughput
// with 64 KiB writes, and UDP datagrams per second with blocking and
// MSG_DONTWAIT sends. The peers are kernel sockets in a child process; the
// same client code runs once on kernel sockets (the raw calls) and once on
// stack sockets (the library's entry points).
#include <pthread.h>
#include <sys/socket.h>

#include <thread>

#include "bench/bench_util.h"

using namespace bench;

namespace {

constexpr double kRun = 1.5;

struct Ports {
  int echo;
  int sink;
  int udp;
};

// The kernel peers: an echo server, a sink that reads everything, a UDP
// sink. They run until the parent goes.
[[noreturn]] void peers(int report) {
  Ports p;
  int echo = kernel_listener(&p.echo);
  int sink = kernel_listener(&p.sink);
  int udp = os_syscall_socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in a = loopback(0);
  os_syscall_bind(udp, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  os_syscall_getsockname(udp, reinterpret_cast<struct sockaddr *>(&a), &len);
  p.udp = ntohs(a.sin_port);
  os_syscall_write(report, &p, sizeof p);
  auto serve = [](int listener, bool echo_back) {
    for (;;) {
      int c = os_syscall_accept(listener, nullptr, nullptr);
      if (c < 0) continue;
      std::thread([c, echo_back] {
        static thread_local char buf[1 << 16];
        for (;;) {
          ssize_t n = os_syscall_read(c, buf, sizeof buf);
          if (n <= 0) break;
          if (echo_back && os_syscall_write(c, buf, static_cast<size_t>(n)) != n) break;
        }
        os_syscall_close(c);
      }).detach();
    }
  };
  std::thread(serve, echo, true).detach();
  std::thread(serve, sink, false).detach();
  char buf[2048];
  for (;;) os_syscall_read(udp, buf, sizeof buf);
}

// The calls a client makes, on kernel sockets or on stack sockets.
struct Calls {
  int (*socket_fn)(int, int, int);
  int (*connect_fn)(int, const struct sockaddr *, socklen_t);
  ssize_t (*write_fn)(int, const void *, size_t);
  ssize_t (*read_fn)(int, void *, size_t);
  ssize_t (*sendto_fn)(int, const void *, size_t, int, const struct sockaddr *, socklen_t);
  int (*close_fn)(int);
};

ssize_t stack_sendto(int fd, const void *b, size_t n, int f, const struct sockaddr *a, socklen_t l) {
  return sendto(fd, b, n, f, a, l);
}
ssize_t kernel_sendto(int fd, const void *b, size_t n, int f, const struct sockaddr *a, socklen_t l) {
  struct iovec piece = {const_cast<void *>(b), n};
  struct msghdr m = {};
  m.msg_name = const_cast<struct sockaddr *>(a);
  m.msg_namelen = l;
  m.msg_iov = &piece;
  m.msg_iovlen = 1;
  return os_syscall_sendmsg(fd, &m, f);
}

const Calls kKernel = {os_syscall_socket, os_syscall_connect, os_syscall_write, os_syscall_read,
                       kernel_sendto, os_syscall_close};
const Calls kStack = {socket, connect, write, read, stack_sendto, close};

int dial(const Calls &c, int port) {
  int fd = c.socket_fn(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = loopback(port);
  if (fd < 0 || c.connect_fn(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) die("connect");
  return fd;
}

double ping_pong(const Calls &c, int port) {
  int fd = dial(c, port);
  char buf[64] = {1};
  uint64_t n = 0;
  auto t0 = Clock::now();
  do {
    for (int i = 0; i < 200; ++i, ++n) {
      if (c.write_fn(fd, buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) die("write");
      size_t got = 0;
      while (got < sizeof buf) {
        ssize_t r = c.read_fn(fd, buf + got, sizeof buf - got);
        if (r <= 0) die("read");
        got += static_cast<size_t>(r);
      }
    }
  } while (seconds_since(t0) < kRun);
  double rate = n / seconds_since(t0);
  c.close_fn(fd);
  return rate;
}

double stream(const Calls &c, int port) {
  int fd = dial(c, port);
  static char buf[64 << 10];
  uint64_t bytes = 0;
  auto t0 = Clock::now();
  do {
    for (int i = 0; i < 16; ++i) {
      ssize_t w = c.write_fn(fd, buf, sizeof buf);
      if (w <= 0) die("stream write");
      bytes += static_cast<uint64_t>(w);
    }
  } while (seconds_since(t0) < kRun);
  double mib = bytes / seconds_since(t0) / (1 << 20);
  c.close_fn(fd);
  return mib;
}

double datagrams(const Calls &c, int port, int flags) {
  int fd = c.socket_fn(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) die("udp socket");
  struct sockaddr_in a = loopback(port);
  char buf[64] = {2};
  uint64_t sent = 0;
  auto t0 = Clock::now();
  do {
    for (int i = 0; i < 200; ++i)
      if (c.sendto_fn(fd, buf, sizeof buf, flags, reinterpret_cast<struct sockaddr *>(&a), sizeof a) ==
          static_cast<ssize_t>(sizeof buf))
        ++sent;
  } while (seconds_since(t0) < kRun);
  double rate = sent / seconds_since(t0);
  c.close_fn(fd);
  return rate;
}

}  // namespace

int main() {
  int pipefd[2];
  if (os_syscall_pipe(pipefd) != 0) die("pipe");
  pid_t child = fork();
  if (child == 0) peers(pipefd[1]);
  Ports p;
  if (os_syscall_read(pipefd[0], &p, sizeof p) != static_cast<ssize_t>(sizeof p)) die("peers");
  Stackd stackd;
  if (!stackd.register_process("data_bench")) die("no stackd answered");

  print_header("data path");
  print_ratio("64-byte ping-pong, round trips/s", "", ping_pong(kKernel, p.echo), ping_pong(kStack, p.echo));
  print_ratio("stream with 64 KiB writes, MiB/s", "", stream(kKernel, p.sink), stream(kStack, p.sink));
  print_ratio("UDP 64-byte datagrams/s, blocking send", "", datagrams(kKernel, p.udp, 0),
              datagrams(kStack, p.udp, 0));
  print_ratio("UDP 64-byte datagrams/s, MSG_DONTWAIT send", "", datagrams(kKernel, p.udp, MSG_DONTWAIT),
              datagrams(kStack, p.udp, MSG_DONTWAIT));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return 0;
}
