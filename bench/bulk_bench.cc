// The calls over many sockets at once against their one-socket forms,
// measured in one run: the bulk receive of 100 connections' data
// (zorn_recv_populate_fd, zorn_recv_get_data, zorn_recv) against 100 recv
// calls through the stack and 100 recv calls on kernel sockets, and the
// multi-destination send of one datagram to 16 destinations
// (tarn_sendto_multidest) against 16 sendto calls through the stack and 16
// on kernel sockets. The peers are kernel sockets in a child process.
//   bulk_bench [ROUNDS]
#include <poll.h>
#include <sys/socket.h>

#include <mutex>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "tcp_clt/tcp_clt.h"

using namespace bench;

namespace {

constexpr int kSockets = 100;
constexpr int kDests = 16;
constexpr size_t kBytes = 64;

struct Ports {
  int listener;
  int udp[kDests];
};

// The peers: a listener whose connections write kBytes to each of them
// whenever a byte comes on the command pipe (answering a byte once all
// went), and kDests UDP sinks. They run until the parent goes.
[[noreturn]] void peers(int report, int command, int done) {
  Ports p;
  int listener = kernel_listener(&p.listener);
  int udp[kDests];
  for (int i = 0; i < kDests; ++i) {
    udp[i] = os_syscall_socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = loopback(0);
    os_syscall_bind(udp[i], reinterpret_cast<struct sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    os_syscall_getsockname(udp[i], reinterpret_cast<struct sockaddr *>(&a), &len);
    p.udp[i] = ntohs(a.sin_port);
    std::thread([s = udp[i]] {
      char buf[2048];
      for (;;) os_syscall_read(s, buf, sizeof buf);
    }).detach();
  }
  os_syscall_write(report, &p, sizeof p);
  std::mutex lock;
  std::vector<int> conns;
  std::thread([listener, &lock, &conns, done] {
    for (;;) {
      int c = os_syscall_accept(listener, nullptr, nullptr);
      if (c < 0) continue;
      // Connections are made one at a time, each waiting for this answer.
      {
        std::lock_guard<std::mutex> g(lock);
        conns.push_back(c);
      }
      char ok = 1;
      os_syscall_write(done, &ok, 1);
    }
  }).detach();
  // The command is a group of kSockets connections, in the order made.
  char group, buf[kBytes] = {7};
  while (os_syscall_read(command, &group, 1) == 1) {
    std::lock_guard<std::mutex> g(lock);
    for (size_t i = 0; i < kSockets; ++i) {
      size_t at = static_cast<size_t>(group) * kSockets + i;
      if (at < conns.size()) os_syscall_write(conns[at], buf, sizeof buf);
    }
    os_syscall_write(done, &group, 1);
  }
  _exit(0);
}

struct Peer {
  int command;
  int done;
  // The peers write to the connections of group, and are done when this
  // returns.
  void ask(char group) {
    if (os_syscall_write(command, &group, 1) != 1 || os_syscall_read(done, &group, 1) != 1) die("peer");
  }
};

int dial(bool kernel, int port, Peer &peer) {
  int fd = kernel ? os_syscall_socket(AF_INET, SOCK_STREAM, 0) : socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = loopback(port);
  const struct sockaddr *sa = reinterpret_cast<const struct sockaddr *>(&a);
  if (fd < 0 || (kernel ? os_syscall_connect(fd, sa, sizeof a) : connect(fd, sa, sizeof a)) != 0) die("connect");
  char b;
  if (os_syscall_read(peer.done, &b, 1) != 1) die("accept");
  return fd;
}

struct Timing {
  double us = 0;      // per round, the receive alone
  uint64_t short_reads = 0;
};

// Rounds of: the peers write kBytes to every connection (untimed, and the
// bytes are in the receiving socket once the peer's writes are done), then
// one read of each connection, timed. by_bulk reads them with one fetch.
Timing receive_rounds(const std::vector<int> &fds, char group, Peer &peer, int rounds, bool by_bulk) {
  Timing t;
  char buf[kBytes];
  double total = 0;
  for (int r = 0; r < rounds; ++r) {
    peer.ask(group);
    auto t0 = Clock::now();
    if (by_bulk) {
      for (int fd : fds)
        if (zorn_recv_populate_fd(static_cast<uint16_t>(fd), kBytes) != 0) die("zorn_recv_populate_fd");
      if (zorn_recv_get_data() != 0) die("zorn_recv_get_data");
      for (int fd : fds)
        if (zorn_recv(fd, buf, 0, sizeof buf) != static_cast<int>(kBytes)) t.short_reads++;
    } else {
      for (int fd : fds)
        if (recv(fd, buf, sizeof buf, 0) != static_cast<ssize_t>(kBytes)) t.short_reads++;
    }
    total += seconds_since(t0);
    // What a short read left is read out, untimed, for the next round.
    if (t.short_reads != 0)
      for (int fd : fds)
        while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
  }
  t.us = total / rounds * 1e6;
  return t;
}

// Rounds of one datagram to each of kDests destinations, timed.
double send_rounds(const std::vector<int> &fds, const Ports &p, int rounds, int how) {
  struct sockaddr_in to[kDests];
  MultidestEntry e[kDests];
  for (int i = 0; i < kDests; ++i) {
    to[i] = loopback(p.udp[i]);
    e[i] = {fds[static_cast<size_t>(i)], reinterpret_cast<const struct sockaddr *>(&to[i]), sizeof to[i], 0, 0};
  }
  char buf[kBytes] = {3};
  auto t0 = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    if (how == 2) {
      if (tarn_sendto_multidest(buf, sizeof buf, 0, e, kDests) != kDests) die("tarn_sendto_multidest");
      continue;
    }
    for (int i = 0; i < kDests; ++i) {
      const struct sockaddr *sa = reinterpret_cast<const struct sockaddr *>(&to[i]);
      ssize_t n = sendto(fds[static_cast<size_t>(i)], buf, sizeof buf, how == 1 ? MSG_DONTWAIT : 0, sa, sizeof to[i]);
      if (n != static_cast<ssize_t>(kBytes)) die("sendto");
    }
  }
  return seconds_since(t0) / rounds * 1e6;
}

}  // namespace

int main(int argc, char **argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 1000;
  if (rounds <= 0) {
    fprintf(stderr, "usage: %s [ROUNDS]\n", argv[0]);
    return 2;
  }
  int report[2], command[2], done[2];
  if (os_syscall_pipe(report) != 0 || os_syscall_pipe(command) != 0 || os_syscall_pipe(done) != 0) die("pipe");
  pid_t child = fork();
  if (child == 0) peers(report[1], command[0], done[1]);
  Ports p;
  if (os_syscall_read(report[0], &p, sizeof p) != static_cast<ssize_t>(sizeof p)) die("peers");
  Peer peer{command[1], done[0]};
  Stackd stackd;
  if (!stackd.register_process("bulk_bench")) die("no stackd answered");

  std::vector<int> kernel_tcp, stack_tcp;
  for (int i = 0; i < kSockets; ++i) kernel_tcp.push_back(dial(true, p.listener, peer));
  for (int i = 0; i < kSockets; ++i) stack_tcp.push_back(dial(false, p.listener, peer));
  Timing k = receive_rounds(kernel_tcp, 0, peer, rounds, false);
  Timing s = receive_rounds(stack_tcp, 1, peer, rounds, false);
  Timing b = receive_rounds(stack_tcp, 1, peer, rounds, true);

  std::vector<int> kernel_udp, stack_udp;
  for (int i = 0; i < kDests; ++i) {
    kernel_udp.push_back(os_syscall_socket(AF_INET, SOCK_DGRAM, 0));
    stack_udp.push_back(socket(AF_INET, SOCK_DGRAM, 0));
    if (kernel_udp.back() < 0 || stack_udp.back() < 0) die("udp socket");
  }
  int send_rounds_n = rounds * 5;
  double sk = send_rounds(kernel_udp, p, send_rounds_n, 0);
  double ss = send_rounds(stack_udp, p, send_rounds_n, 0);
  double sd = send_rounds(stack_udp, p, send_rounds_n, 1);
  double sm = send_rounds(stack_udp, p, send_rounds_n, 2);

  // Rounds per second, kernel beside stack, in the table every benchmark
  // prints (and bench/run.py reads); then the three ways side by side, in
  // microseconds a round, written so that run.py takes them for no row.
  print_header("rounds/s");
  print_ratio("bulk receive of 100 sockets x 64 B, rounds/s", "", 1e6 / k.us, 1e6 / b.us);
  print_ratio("100 stack recv of 64 B, rounds/s", "", 1e6 / k.us, 1e6 / s.us);
  print_ratio("multidest send to 16 x 64 B, rounds/s", "", 1e6 / sk, 1e6 / sm);
  print_ratio("16 stack sendto of 64 B, rounds/s", "", 1e6 / sk, 1e6 / ss);
  printf("\n%d rounds of %d connections x %zu bytes; %d rounds of %d datagrams of %zu bytes\n", rounds, kSockets,
         kBytes, send_rounds_n, kDests, kBytes);
  printf("%-46s %10s %12s %10s\n", "per round", "kernel", "stack calls", "one call");
  printf("%-46s %8.1fus %10.1fus %8.1fus\n", "receive: 100 recv | 100 recv | bulk", k.us, s.us, b.us);
  printf("%-46s %10.2f %12.2f %10.2f\n", "  time against the kernel's", 1.0, s.us / k.us, b.us / k.us);
  printf("%-46s %10s %12s %10.2f\n", "  bulk, times faster than 100 stack recv", "", "", s.us / b.us);
  if (k.short_reads + s.short_reads + b.short_reads != 0)
    printf("  short reads: kernel %llu, stack %llu, bulk %llu\n", static_cast<unsigned long long>(k.short_reads),
           static_cast<unsigned long long>(s.short_reads), static_cast<unsigned long long>(b.short_reads));
  printf("%-46s %8.1fus %10.1fus %8.1fus\n", "send: 16 sendto | 16 sendto | multidest", sk, ss, sm);
  printf("%-46s %10.2f %12.2f %10.2f\n", "  time against the kernel's", 1.0, ss / sk, sm / sk);
  printf("%-46s %10s %12s %10.2f\n", "  multidest, times faster than 16 stack sendto", "", "", ss / sm);
  printf("%-46s %10s %10.1fus %10.2f\n", "  16 one-way sendto (MSG_DONTWAIT) | vs multidest", "", sd, sd / sm);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return 0;
}
