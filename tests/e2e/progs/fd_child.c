/* A child of ours that uses a socket it inherited: fd_child FD WORD reads
 * "ping WORD" from descriptor FD, answers "pong WORD" on it and says
 * "done WORD" on its standard output. */
#include "common.h"

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s FD WORD\n", argv[0]);
    return 2;
  }
  int fd = atoi(argv[1]);
  char want[128], got[128];
  snprintf(want, sizeof want, "ping %s\n", argv[2]);
  size_t n = 0;
  while (n < strlen(want)) {
    ssize_t r = read(fd, got + n, strlen(want) - n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) die("read");
    n += (size_t)r;
  }
  if (memcmp(got, want, n) != 0) {
    fprintf(stderr, "fd_child: got %.*s", (int)n, got);
    return 1;
  }
  /* dprintf: the C library would write it past the library. */
  if (dprintf(fd, "pong %s\n", argv[2]) < 0) die("dprintf");
  printf("done %s\n", argv[2]);
  return 0;
}
