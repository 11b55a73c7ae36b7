// fork + _exit + waitpid of a process holding 10 sockets: registered with
// the stack and holding stack sockets, against the same process before it
// registered, holding kernel sockets, in one run.
#include <sys/socket.h>

#include "bench/bench_util.h"

using namespace bench;

namespace {

double fork_rate() {
  uint64_t n = 0;
  auto t0 = Clock::now();
  while (seconds_since(t0) < 1.5) {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    if (pid < 0) die("fork");
    waitpid(pid, nullptr, 0);
    ++n;
  }
  return n / seconds_since(t0);
}

}  // namespace

int main() {
  int kernel_socks[10];
  for (int &fd : kernel_socks) fd = os_syscall_socket(AF_INET, SOCK_STREAM, 0);
  double k = fork_rate();
  for (int fd : kernel_socks) os_syscall_close(fd);

  Stackd stackd;
  if (!stackd.register_process("fork_bench")) die("no stackd answered");
  int stack_socks[10];
  for (int &fd : stack_socks)
    if ((fd = socket(AF_INET, SOCK_STREAM, 0)) < 0) die("socket");
  double s = fork_rate();
  for (int fd : stack_socks) close(fd);
  print_header("process lifecycle");
  print_ratio("fork+exit+wait with 10 sockets, forks/s", "", k, s);
  return 0;
}
