// Fast TCP against the kernel and against the request road (fast TCP off),
// measured in one run: 64-byte ping-pong round trips, stream throughput
// with 64 KiB writes, and the aggregate throughput of 1000 connections
// written to in turn with 4 KiB writes. The peers are kernel sockets in a
// child process; the same client code runs on kernel sockets (the raw
// calls) and on stack sockets (the library's entry points), first with
// fast TCP off, then on.
//
//   fast_tcp_bench                   every figure
//   fast_tcp_bench --count ping|stream N
//                                    only N round trips (or N 64 KiB writes)
//                                    through fast TCP, for counting system
//                                    calls and context switches per message
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "src/frame/state.h"

using namespace bench;

namespace {

constexpr double kRun = 1.5;
constexpr int kConnections = 1000;
constexpr size_t kMessage = 4096;

struct Ports {
  int echo;
  int sink;
};

// The kernel peers: an echo server (a thread per connection) and a sink
// that reads every connection it accepts, one epoll loop for all. They run
// until the parent goes.
[[noreturn]] void peers(int report) {
  Ports p;
  int echo = kernel_listener(&p.echo);
  int sink = kernel_listener(&p.sink);
  os_syscall_write(report, &p, sizeof p);
  std::thread([echo] {
    for (;;) {
      int c = os_syscall_accept(echo, nullptr, nullptr);
      if (c < 0) continue;
      std::thread([c] {
        char buf[1 << 16];
        for (;;) {
          ssize_t n = os_syscall_read(c, buf, sizeof buf);
          if (n <= 0) break;
          if (os_syscall_write(c, buf, static_cast<size_t>(n)) != n) break;
        }
        os_syscall_close(c);
      }).detach();
    }
  }).detach();
  int ep = epoll_create1(0);
  struct epoll_event ev = {EPOLLIN, {.fd = sink}};
  epoll_ctl(ep, EPOLL_CTL_ADD, sink, &ev);
  static char buf[1 << 16];
  struct epoll_event ready[256];
  for (;;) {
    int n = epoll_wait(ep, ready, 256, -1);
    for (int i = 0; i < n; i++) {
      int fd = ready[i].data.fd;
      if (fd == sink) {
        int c = os_syscall_accept(sink, nullptr, nullptr);
        if (c < 0) continue;
        struct epoll_event cev = {EPOLLIN, {.fd = c}};
        epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        continue;
      }
      if (os_syscall_read(fd, buf, sizeof buf) <= 0) {
        epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        os_syscall_close(fd);
      }
    }
  }
}

// The aggregate MiB per second of kConnections connections written to in
// turn, kMessage bytes at a time, for kRun seconds.
double many(const Calls &c, int port) {
  std::vector<int> fds;
  for (int i = 0; i < kConnections; i++) fds.push_back(dial(c, port));
  static char buf[kMessage];
  uint64_t bytes = 0;
  auto t0 = Clock::now();
  do {
    for (int fd : fds) {
      write_all(c, fd, buf, sizeof buf);
      bytes += sizeof buf;
    }
  } while (seconds_since(t0) < kRun);
  double mib = bytes / seconds_since(t0) / (1 << 20);
  for (int fd : fds) c.close_fn(fd);
  return mib;
}

}  // namespace

int main(int argc, char **argv) {
  uint64_t count;
  const char *what;
  if (!count_args(argc, argv, "ping|stream", &what, &count)) return 2;
  struct rlimit rl = {kConnections * 2 + 256, kConnections * 2 + 256};
  setrlimit(RLIMIT_NOFILE, &rl);
  pid_t child;
  Ports p = start_peers<Ports>(peers, &child);
  // Each connection of many() is a stack socket, descriptor numbers beyond
  // 1023 included.
  setenv("ZORN_LARGE_SOCKETS", "1", 1);
  Stackd stackd;
  if (!stackd.register_process("fast_tcp_bench")) die("no stackd answered");
  double off[3] = {0, 0, 0};
  if (count == 0) {
    off[0] = ping_pong(kStack, p.echo, kRun);
    off[1] = stream(kStack, p.sink, kRun);
    off[2] = many(kStack, p.sink);
  }
  uint8_t options[32] = {1};
  if (zorn_socklib_init(options) != 0 || !tcp::fast_tcp_enabled) die("fast TCP refused");
  if (count != 0) {
    if (strcmp(what, "stream") == 0)
      stream(kStack, p.sink, kRun, count);
    else
      ping_pong(kStack, p.echo, kRun, count);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return 0;
  }
  double kernel[3] = {ping_pong(kKernel, p.echo, kRun), stream(kKernel, p.sink, kRun),
                      many(kKernel, p.sink)};
  double on[3] = {ping_pong(kStack, p.echo, kRun), stream(kStack, p.sink, kRun),
                  many(kStack, p.sink)};

  print_header("fast TCP");
  print_ratio("fast TCP 64-byte ping-pong, round trips/s", "", kernel[0], on[0]);
  print_ratio("fast TCP stream with 64 KiB writes, MiB/s", "", kernel[1], on[1]);
  print_ratio("fast TCP 1000 connections, 4 KiB writes, aggregate MiB/s", "", kernel[2], on[2]);
  print_ratio("fast TCP off: 64-byte ping-pong, round trips/s", "", kernel[0], off[0]);
  print_ratio("fast TCP off: stream with 64 KiB writes, MiB/s", "", kernel[1], off[1]);
  print_ratio("fast TCP off: 1000 connections, 4 KiB writes, aggregate MiB/s", "", kernel[2], off[2]);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return 0;
}
