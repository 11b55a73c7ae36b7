// The cost of a kernel call through the library: write of one byte to a
// pipe and fcntl(F_GETFL), in a process without the library and in one with
// it preloaded, measured in the same run and printed as a ratio.
//
//   passthrough_bench LIBRARY [--registered]
//
// With --registered the preloaded process runs with PTCPAUTO=1, so every
// call goes through the gate of a registered process: against the stack
// that MTS_DIR names when it is set, otherwise against a private stackd of
// this build tree started for the run.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"

namespace {

double now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e9 + ts.tv_nsec;
}

// The worker: ns per call of each kind, best of several rounds. A worker
// that is to measure a registered process checks that its first gated call
// (fcntl; pipe has no gate) did register it: a process that is not
// registered would measure the unregistered gate.
int worker(bool registered) {
  int p[2];
  if (pipe(p) != 0 || fcntl(p[0], F_GETFL) < 0) return 1;
  if (registered) {
    auto setup_done = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "tcp_is_setup_done"));
    if (setup_done == nullptr || setup_done() != 1) {
      fprintf(stderr, "passthrough_bench: the preloaded worker did not register with the stack\n");
      return 1;
    }
  }
  const int n = 200000;
  char c = 'x';
  char sink[4096];
  double best_write = 1e18, best_fcntl = 1e18;
  for (int round = 0; round < 5; ++round) {
    double t0 = now_ns();
    for (int i = 0; i < n; ++i) {
      if (write(p[1], &c, 1) != 1) return 1;
      if ((i & 1023) == 1023 && read(p[0], sink, sizeof sink) <= 0) return 1;
    }
    double t1 = now_ns();
    while (read(p[0], sink, sizeof sink) == static_cast<ssize_t>(sizeof sink)) {
    }
    double t2 = now_ns();
    for (int i = 0; i < n; ++i)
      if (fcntl(p[0], F_GETFL) < 0) return 1;
    double t3 = now_ns();
    best_write = std::min(best_write, (t1 - t0) / n);
    best_fcntl = std::min(best_fcntl, (t3 - t2) / n);
  }
  printf("%.1f %.1f\n", best_write, best_fcntl);
  return 0;
}

bool run(const char *self, const std::string &preload, bool registered, double *w, double *f) {
  int out[2];
  if (pipe(out) != 0) return false;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    if (preload.empty()) {
      unsetenv("LD_PRELOAD");
      unsetenv("PTCPAUTO");
    } else {
      setenv("LD_PRELOAD", preload.c_str(), 1);
      if (registered) setenv("PTCPAUTO", "1", 1); else unsetenv("PTCPAUTO");
    }
    execl(self, self, registered ? "--registered-worker" : "--worker", (char *)nullptr);
    _exit(127);
  }
  close(out[1]);
  char buf[128] = {0};
  ssize_t len = read(out[0], buf, sizeof buf - 1);
  close(out[0]);
  int status;
  waitpid(pid, &status, 0);
  return len > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 && sscanf(buf, "%lf %lf", w, f) == 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1 && strcmp(argv[1], "--worker") == 0) return worker(false);
  if (argc > 1 && strcmp(argv[1], "--registered-worker") == 0) return worker(true);
  if (argc < 2 || argc > 3 || (argc > 2 && strcmp(argv[2], "--registered") != 0)) {
    fprintf(stderr, "usage: %s LIBRARY [--registered]\n", argv[0]);
    return 2;
  }
  bool registered = argc > 2;
  std::unique_ptr<bench::Stackd> stackd;
  if (registered && getenv("MTS_DIR") == nullptr) stackd = std::make_unique<bench::Stackd>();
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  // Alternate the two kinds of process so that both see the same machine.
  std::vector<double> kw, kf, lw, lf;
  for (int i = 0; i < 3; ++i) {
    double w, f;
    if (!run(self, "", false, &w, &f)) return 1;
    kw.push_back(w);
    kf.push_back(f);
    if (!run(self, argv[1], registered, &w, &f)) {
      fprintf(stderr, "the preloaded worker failed\n");
      return 1;
    }
    lw.push_back(w);
    lf.push_back(f);
  }
  double bkw = *std::min_element(kw.begin(), kw.end()), bkf = *std::min_element(kf.begin(), kf.end());
  double blw = *std::min_element(lw.begin(), lw.end()), blf = *std::min_element(lf.begin(), lf.end());
  const char *mode = registered ? "registered" : "unregistered";
  printf("pass-through (%s)       kernel ns/call   library ns/call   ratio\n", mode);
  printf("write 1 byte to a pipe   %14.1f   %15.1f   %5.2f\n", bkw, blw, blw / bkw);
  printf("fcntl(F_GETFL)           %14.1f   %15.1f   %5.2f\n", bkf, blf, blf / bkf);
  return 0;
}
