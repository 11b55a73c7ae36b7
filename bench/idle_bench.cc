// What an idle stack costs: stackd's CPU while its clients are connected but
// idle, and stackd's resident memory plus the transport's shared memory with
// 1000 idle connections. Two client processes take part, each holding 500
// connected stack sockets, with threads blocked in a receive, in select and
// in poll on them (their requests parked in stackd). These figures have no
// kernel counterpart; the kernel column shows the goal.
//
//   idle_bench     (a private stackd of this build tree)
#include <poll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"

using namespace bench;

namespace {

constexpr int kConnections = 1000;
constexpr int kClients = 2;

// Accepts and keeps every connection until killed.
[[noreturn]] void holder(int listener) {
  std::vector<int> kept;
  for (;;) {
    int c = os_syscall_accept(listener, nullptr, nullptr);
    if (c >= 0) kept.push_back(c);
  }
}

// CPU time (user + system) of pid, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream rest(text.substr(paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / sysconf(_SC_CLK_TCK);
}

// Sums the kB of the lines of a /proc file that begin with key, for the
// mappings whose name line contains name (all of them when name is empty).
double kib_of(pid_t pid, const char *file, const char *key, const char *name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  bool in = name[0] == '\0';
  double kib = 0;
  size_t klen = strlen(key);
  while (std::getline(f, line)) {
    // A mapping's first line starts with its address range.
    if (name[0] != '\0' && line.find('-') < 16 && line.find(':') != std::string::npos &&
        isxdigit(static_cast<unsigned char>(line[0])) && line.compare(0, klen, key) != 0)
      in = line.find(name) != std::string::npos;
    if (in && line.compare(0, klen, key) == 0) kib += atof(line.c_str() + klen);
  }
  return kib;
}

// A client process: n connections to port, a thread blocked on a receive,
// one in select and one in poll; it writes a byte on ready when all are in
// place and waits to be killed.
pid_t idle_client(int port, int n, int ready) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  std::vector<int> fds;
  struct sockaddr_in a = loopback(port);
  for (int i = 0; i < n; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) die("idle connect");
    fds.push_back(fd);
  }
  std::thread([fd = fds[0]] {
    char c;
    read(fd, &c, 1);
  }).detach();
  std::thread([fd = fds[1]] {
    fd_set r;
    FD_ZERO(&r);
    FD_SET(fd, &r);
    select(fd + 1, &r, nullptr, nullptr, nullptr);
  }).detach();
  std::thread([fd = fds[2]] {
    struct pollfd p = {fd, POLLIN, 0};
    poll(&p, 1, -1);
  }).detach();
  usleep(200000);
  os_syscall_write(ready, "!", 1);
  for (;;) pause();
}

}  // namespace

int main() {
  struct rlimit rl = {4096, 4096};
  setrlimit(RLIMIT_NOFILE, &rl);
  int port;
  int listener = kernel_listener(&port);
  pid_t keeper = fork();
  if (keeper == 0) holder(listener);
  os_syscall_close(listener);

  Stackd stackd;
  if (!stackd.register_process("idle_bench")) die("no stackd answered");
  int ready[2];
  if (os_syscall_pipe(ready) != 0) die("pipe");
  std::vector<pid_t> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(idle_client(port, kConnections / kClients, ready[1]));
  for (int i = 0; i < kClients; ++i) {
    char c;
    if (os_syscall_read(ready[0], &c, 1) != 1) die("idle client");
  }
  // Settled: what the loop does now is what idleness costs.
  usleep(500000);
  double c0 = cpu_seconds(stackd.pid());
  auto t0 = Clock::now();
  sleep(3);
  double cpu = (cpu_seconds(stackd.pid()) - c0) / seconds_since(t0) * 100;

  // stackd's resident memory counts the shared pages it touched; the
  // clients' shared mappings add what only they touched (an upper bound:
  // a page both touched counts twice).
  double kib = kib_of(stackd.pid(), "status", "VmRSS:", "");
  for (pid_t c : clients) kib += kib_of(c, "smaps", "Rss:", "memfd:");
  kib += kib_of(getpid(), "smaps", "Rss:", "memfd:");

  for (pid_t c : clients) {
    kill(c, SIGKILL);
    waitpid(c, nullptr, 0);
  }
  kill(keeper, SIGKILL);
  waitpid(keeper, nullptr, 0);
  printf("%-44s %14s %14s %8s\n", "idle stack", "goal", "through stack", "");
  printf("%-44s %14s %14.2f %8s\n", "stackd CPU with idle clients, % of a core", "< 1", cpu, "-");
  printf("%-44s %14s %14.1f %8s\n", "stackd RSS + shared memory, 1000 idle, MiB", "<= 64", kib / 1024, "-");
  return 0;
}
