/* Makes a few calls and prints, for each, its errno (0 when it succeeded)
 * and how many milliseconds it took: an internet socket, fcntl on standard
 * input, and the socket again. */
#include <fcntl.h>
#include <time.h>

#include "common.h"

static long long now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void report(const char *what, int rc) {
  static long long last;
  long long t = now_ms();
  if (last == 0) last = t;
  printf("%s %d %lld\n", what, rc < 0 ? errno : 0, t - last);
  last = now_ms();
}

int main(void) {
  report("start", 0);
  int s = socket(AF_INET, SOCK_STREAM, 0);
  report("socket", s);
  report("fcntl", fcntl(0, F_GETFL));
  s = socket(AF_INET, SOCK_STREAM, 0);
  report("socket", s);
  return 0;
}
