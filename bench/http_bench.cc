// HTTP requests per second of our select server (echo_server in http mode)
// under a keep-alive load from a kernel client, run once on kernel sockets
// and once through the stack (preloaded, with a private stackd), in one run.
//
//   http_bench ECHO_SERVER LIBRARY STACKD
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/stackd_harness.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kClients = 4;
constexpr double kRun = 2.0;

// Polls for the port file up to 200 times, 20 ms apart, so it gives up after about 4 s and answers
// -1. A file that exists but holds no positive number yet counts as not ready and is tried again.
int wait_port(const std::string &file) {
  for (int i = 0; i < 200; ++i) {
    if (FILE *f = fopen(file.c_str(), "r")) {
      int port = 0;
      bool ok = fscanf(f, "%d", &port) == 1;
      fclose(f);
      if (ok && port > 0) return port;
    }
    usleep(20000);
  }
  return -1;
}

// Keep-alive GETs on one connection until stop; answers the count.
uint64_t client(int port, const std::atomic<bool> &stop) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) return 0;
  static const char req[] = "GET / HTTP/1.1\r\nHost: bench\r\n\r\n";
  char buf[4096];
  uint64_t n = 0;
  // Zero until the first complete header has been parsed, then kept for every later request on
  // this connection.
  size_t want = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    if (write(fd, req, sizeof req - 1) != static_cast<ssize_t>(sizeof req - 1)) break;
    // The answer is a fixed page: its size is learnt from the first one.
    size_t got = 0;
    // Only one request is outstanding at a time, so each answer starts at buf[0] and nothing of
    // the next one can be read along with it.
    while (want == 0 || got < want) {
      ssize_t r = read(fd, buf + got, sizeof buf - got);
      if (r <= 0) return n;
      got += static_cast<size_t>(r);
      if (want == 0) {
        const char *end = static_cast<const char *>(memmem(buf, got, "\r\n\r\n", 4));
        const char *len = static_cast<const char *>(memmem(buf, got, "Content-Length: ", 16));
        // The size covers header, blank line and body: with the blank line found at offset 60 and
        // a Content-Length of 5, want is 60 + 4 + 5 = 69. Until both are in the buffer, want stays
        // 0 and reading goes on.
        if (end != nullptr && len != nullptr) want = static_cast<size_t>(end + 4 - buf) + atoi(len + 16);
      }
    }
    ++n;
  }
  close(fd);
  return n;
}

// Starts the server as a child with env added, loads it with kClients threads for about kRun
// seconds and answers requests per second. The answer is 0 when the server never publishes a port.
double measure(const char *server, const std::vector<std::string> &env) {
  char tmpl[] = "/tmp/http-bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 0;
  std::string portfile = std::string(tmpl) + "/port";
  pid_t pid = fork();
  if (pid == 0) {
    // putenv keeps the pointer it is given, hence the copy. This runs in the child, so a preload
    // set here reaches the server but not the clients in the parent.
    for (const auto &e : env) putenv(strdup(e.c_str()));
    execl(server, server, "select", portfile.c_str(), "0", "http", static_cast<char *>(nullptr));
    // Reached only when execl fails; the parent then finds no port and reports a rate of 0.
    _exit(127);
  }
  int port = wait_port(portfile);
  double rate = 0;
  if (port > 0) {
    std::atomic<bool> stop{false};
    std::vector<uint64_t> counts(kClients);
    std::vector<std::thread> threads;
    auto t0 = Clock::now();
    // Each thread writes only its own slot of counts, which is sized beforehand; i is captured by
    // value because the loop goes on changing it.
    for (int i = 0; i < kClients; ++i) threads.emplace_back([&, i] { counts[i] = client(port, stop); });
    std::this_thread::sleep_for(std::chrono::duration<double>(kRun));
    stop = true;
    for (auto &t : threads) t.join();
    // Taken after the joins, so requests that finish after stop is set are counted together with
    // the time they took.
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    uint64_t total = 0;
    for (uint64_t c : counts) total += c;
    rate = total / secs;
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  std::string rm = std::string("rm -rf ") + tmpl;
  if (system(rm.c_str()) != 0) fprintf(stderr, "http_bench: could not remove %s\n", tmpl);
  return rate;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s ECHO_SERVER LIBRARY STACKD\n", argv[0]);
    return 2;
  }
  stack_test::StackdOptions o;
  o.binary = argv[3];
  o.log_level = "error";
  // Only the server measured through the stack is told its directory.
  o.set_mts_dir = false;
  stack_test::Stackd stackd(o);
  if (!stackd.start()) {
    fprintf(stderr, "http_bench: stackd did not start:\n%s", stackd.log().c_str());
    return 1;
  }
  double kernel = measure(argv[1], {});
  double stack = measure(argv[1], {"LD_PRELOAD=" + std::string(argv[2]), "PTCPAUTO=1", "MTS_DIR=" + stackd.dir()});
  printf("%-44s %14s %14s %8s\n", "select server, HTTP keep-alive", "kernel", "through stack", "kernel/stack");
  // The ratio is kernel over stack, so above 1 the kernel is faster: 50000 against 25000 prints
  // 2.00. A stack rate of 0 prints 0.00 and makes the exit status 1.
  printf("%-44s %14.0f %14.0f %8.2f\n", "requests/s, 4 kernel clients", kernel, stack,
         stack > 0 ? kernel / stack : 0.0);
  return stack > 0 ? 0 : 1;
}
