// fork + _exit + waitpid of a process holding 10 sockets: registered with
// the stack and holding stack sockets, against the same process before it
// registered, holding kernel sockets, in one run.
//
//   fork_bench [SOCKETS]     (10 sockets unless given)
#include <sys/socket.h>

#include <vector>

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

int main(int argc, char **argv) {
  int n = argc > 1 ? atoi(argv[1]) : 10;
  if (n < 0 || n > 1000) n = 10;
  std::vector<int> kernel_socks(n);
  for (int &fd : kernel_socks) fd = os_syscall_socket(AF_INET, SOCK_STREAM, 0);
  double k = fork_rate();
  for (int fd : kernel_socks) os_syscall_close(fd);

  Stackd stackd;
  if (!stackd.register_process("fork_bench")) die("no stackd answered");
  std::vector<int> stack_socks(n);
  for (int &fd : stack_socks)
    if ((fd = socket(AF_INET, SOCK_STREAM, 0)) < 0) die("socket");
  double s = fork_rate();
  for (int fd : stack_socks) close(fd);
  print_header("process lifecycle");
  char what[64];
  snprintf(what, sizeof what, "fork+exit+wait with %d sockets, forks/s", n);
  print_ratio(what, "", k, s);
  return 0;
}
