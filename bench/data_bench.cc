// The data path through the stack against the kernel, measured in one run:
// 64-byte ping-pong round trips over a TCP connection, stream throughput
// with 64 KiB writes and with 64 KiB reads, and UDP datagrams per second with blocking and
// MSG_DONTWAIT sends, and the aggregate round trips of 8 processes
// ping-ponging at once. The peers are kernel sockets in a child process; the
// same client code runs once on kernel sockets (the raw calls) and once on
// stack sockets (the library's entry points).
//
//   data_bench                      every figure
//   data_bench --count [kernel-]ping|stream|stream-in|procs N
//                                   only N round trips (or N 64 KiB writes,
//                                   N 64 KiB reads that fill their buffer,
//                                   or N round trips in each of 8 processes)
//                                   through the stack (or on the kernel),
//                                   for counting system calls and context
//                                   switches per message
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <thread>
#include <vector>

#include "bench/bench_util.h"

using namespace bench;

namespace {

constexpr double kRun = 1.5;

struct Ports {
  int echo;
  int sink;
  int source;
  int udp;
};

// The kernel peers: an echo server, a sink that reads everything, a source
// that writes 64 KiB at a time until its client goes, a UDP sink. They run
// until the parent goes.
[[noreturn]] void peers(int report) {
  Ports p;
  int echo = kernel_listener(&p.echo);
  int sink = kernel_listener(&p.sink);
  int source = kernel_listener(&p.source);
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
  std::thread([source] {
    for (;;) {
      int c = os_syscall_accept(source, nullptr, nullptr);
      if (c < 0) continue;
      std::thread([c] {
        static thread_local char buf[1 << 16];
        // Without SIGPIPE: the client closes while bytes are on the way.
        while (kernel_sendto(c, buf, sizeof buf, MSG_NOSIGNAL, nullptr, 0) > 0) {
        }
        os_syscall_close(c);
      }).detach();
    }
  }).detach();
  char buf[2048];
  for (;;) os_syscall_read(udp, buf, sizeof buf);
}

// MiB per second of 64 KiB reads from a source that writes as fast as it
// can, for run seconds, or exactly count reads that fill their buffer.
double stream_in(const Calls &c, int port, double run, uint64_t count = 0) {
  int fd = dial(c, port);
  static char buf[64 << 10];
  uint64_t bytes = 0;
  uint64_t reads = 0;
  auto t0 = Clock::now();
  do {
    for (int i = 0; i < 16 && (count == 0 || reads < count); ++i) {
      ssize_t r = c.read_fn(fd, buf, sizeof buf);
      if (r <= 0) die("read");
      bytes += static_cast<uint64_t>(r);
      if (static_cast<size_t>(r) == sizeof buf) ++reads;
    }
  } while (count != 0 ? reads < count : seconds_since(t0) < run);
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

// The aggregate round trips per second of n processes ping-ponging at once,
// each on its own connection. The children are forked from this process
// (registered with the stack when c is the stack's calls) and start
// together.
double ping_pong_processes(const Calls &c, int port, int n, uint64_t count = 0) {
  auto *rates = static_cast<double *>(
      mmap(nullptr, sizeof(double) * n, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  int go[2];
  if (rates == MAP_FAILED || os_syscall_pipe(go) != 0) die("shared rates");
  std::vector<pid_t> kids;
  for (int i = 0; i < n; ++i) {
    pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      char start;
      os_syscall_close(go[1]);
      if (os_syscall_read(go[0], &start, 1) != 0) _exit(1);
      rates[i] = ping_pong(c, port, kRun, count);
      _exit(0);
    }
    kids.push_back(pid);
  }
  os_syscall_close(go[0]);
  os_syscall_close(go[1]);  // end of file: every child starts
  double total = 0;
  for (int i = 0; i < n; ++i) {
    int status = 0;
    waitpid(kids[i], &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("ping-pong child");
    total += rates[i];
  }
  munmap(rates, sizeof(double) * n);
  return total;
}

}  // namespace

int main(int argc, char **argv) {
  uint64_t count;
  const char *what;
  if (!count_args(argc, argv, "[kernel-]ping|stream|stream-in|procs", &what, &count)) return 2;
  pid_t child;
  Ports p = start_peers<Ports>(peers, &child);
  Stackd stackd;
  if (!stackd.register_process("data_bench")) die("no stackd answered");
  if (count != 0) {
    bool kernel = strncmp(what, "kernel-", 7) == 0;
    const Calls &c = kernel ? kKernel : kStack;
    const char *figure = what + (kernel ? 7 : 0);
    if (strcmp(figure, "stream") == 0) stream(c, p.sink, kRun, count);
    else if (strcmp(figure, "stream-in") == 0) stream_in(c, p.source, kRun, count);
    else if (strcmp(figure, "procs") == 0) ping_pong_processes(c, p.echo, 8, count);
    else ping_pong(c, p.echo, kRun, count);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return 0;
  }

  print_header("data path");
  print_ratio("64-byte ping-pong, round trips/s", "", ping_pong(kKernel, p.echo, kRun),
              ping_pong(kStack, p.echo, kRun));
  print_ratio("stream with 64 KiB writes, MiB/s", "", stream(kKernel, p.sink, kRun),
              stream(kStack, p.sink, kRun));
  print_ratio("stream with 64 KiB reads, MiB/s", "", stream_in(kKernel, p.source, kRun),
              stream_in(kStack, p.source, kRun));
  print_ratio("UDP 64-byte datagrams/s, blocking send", "", datagrams(kKernel, p.udp, 0),
              datagrams(kStack, p.udp, 0));
  print_ratio("UDP 64-byte datagrams/s, MSG_DONTWAIT send", "", datagrams(kKernel, p.udp, MSG_DONTWAIT),
              datagrams(kStack, p.udp, MSG_DONTWAIT));
  print_ratio("8 processes ping-ponging, aggregate round trips/s", "",
              ping_pong_processes(kKernel, p.echo, 8), ping_pong_processes(kStack, p.echo, 8));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return 0;
}
