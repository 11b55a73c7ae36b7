// A request/reply exchange through the library (OP_HELLO to a real stackd,
// as a Request: tcp_msg_alloc, send, blocking wait, release) against the raw
// SOCK_SEQPACKET ping-pong of the same sizes (852 bytes each way) between
// two processes, measured in the same run and printed as a ratio: once with
// the stack otherwise idle, once while another process keeps it busy with
// exchanges of its own.
//
//   exchange_bench [STACKD]     (default: the stackd of this build tree)
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "bench/bench_util.h"
#include "src/frame/register.h"
#include "src/frame/request.h"
#include "tcp_clt/protocol.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kSize = tcp_proto::kMsgSize;

void die(const char *what) {
  fprintf(stderr, "exchange_bench: %s: %s\n", what, strerror(errno));
  exit(1);
}

double rate(const std::function<void()> &round_trip) {
  for (int i = 0; i < 2000; i++) round_trip();
  uint64_t n = 0;
  auto t0 = Clock::now();
  double elapsed;
  do {
    for (int i = 0; i < 1000; i++) round_trip();
    n += 1000;
    elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  } while (elapsed < 1.5);
  return n / elapsed;
}

double raw_seqpacket() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) die("socketpair");
  pid_t pid = fork();
  if (pid == 0) {
    close(sv[0]);
    char buf[kSize];
    for (;;) {
      ssize_t n = recv(sv[1], buf, sizeof buf, 0);
      if (n <= 0 || send(sv[1], buf, static_cast<size_t>(n), 0) != n) _exit(0);
    }
  }
  close(sv[1]);
  char buf[kSize] = {0};
  double r = rate([&] {
    if (send(sv[0], buf, sizeof buf, 0) != static_cast<ssize_t>(sizeof buf)) die("send");
    if (recv(sv[0], buf, sizeof buf, 0) != static_cast<ssize_t>(sizeof buf)) die("recv");
  });
  close(sv[0]);
  waitpid(pid, nullptr, 0);
  return r;
}

double library_hello() {
  return rate([] {
    tcp::Request req(tcp_proto::OP_HELLO, 0);
    if (!req.ok() || req.call() != 0 || req.error() != 0) die("OP_HELLO");
  });
}

// A process of its own that keeps the stack busy with exchanges until it is
// killed; the fork handlers give it its own queue.
pid_t keep_busy() {
  pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    for (;;) {
      tcp::Request req(tcp_proto::OP_HELLO, 0);
      if (!req.ok() || req.call() != 0) _exit(1);
    }
  }
  return pid;
}

}  // namespace

int main(int argc, char **argv) {
  bench::Stackd stackd(argc > 1 ? argv[1] : nullptr);
  if (!stackd.register_process("exchange_bench")) die("no stackd answered");
  double raw = raw_seqpacket();
  double lib = library_hello();
  pid_t busy = keep_busy();
  double raw_busy = raw_seqpacket();
  double lib_busy = library_hello();
  kill(busy, SIGKILL);
  waitpid(busy, nullptr, 0);
  bench::print_header("request/reply of 852 bytes, round trips/s");
  // The "kernel" column is the raw SOCK_SEQPACKET ping-pong.
  bench::print_ratio("exchange with an idle stack vs raw SEQPACKET", "", raw, lib);
  bench::print_ratio("exchange with a busy stack vs raw SEQPACKET", "", raw_busy, lib_busy);
  return 0;
}
