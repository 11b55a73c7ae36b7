/* Descriptor calls of current programs on TCP sockets: closefrom and
 * close_range (at start-up, as daemons call them, and over open sockets),
 * dup3, pipe2 and the status calls. It prints what every step found, so
 * that a run on kernel sockets and a run through a preloaded library can be
 * compared line by line. */
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>

#include "common.h"

static const char *yes(int v) { return v ? "yes" : "no"; }

/* A call's answer and errno, printed after the call has been made. */
static void answer(const char *what, int rc) {
  printf("%s: %d %s\n", what, rc, rc == -1 ? strerror(errno) : "");
}

static int is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

/* A connected pair through a listener of its own; the listener through *l. */
static void pair(int *l, int *c, int *s) {
  int port;
  *l = listen_on(0, &port);
  *c = connect_to(port);
  *s = accept(*l, NULL, NULL);
  if (*s < 0) die("accept");
}

/* Whether bytes written on one end arrive at the other. */
static int carries(int from, int to) {
  char out[] = "through", in[sizeof out];
  if (write_all(from, out, sizeof out) != 0) return 0;
  size_t got = 0;
  while (got < sizeof in) {
    ssize_t n = read(to, in + got, sizeof in - got);
    if (n <= 0) return 0;
    got += (size_t)n;
  }
  return memcmp(in, out, sizeof out) == 0;
}

static void status(int fd) {
  struct stat st;
  struct stat64 st64;
  struct statx sx;
  printf("fstat S_ISSOCK: %s\n", yes(fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)));
  printf("fstat64 S_ISSOCK: %s\n", yes(fstat64(fd, &st64) == 0 && S_ISSOCK(st64.st_mode)));
  printf("fstatat S_ISSOCK: %s\n", yes(fstatat(fd, "", &st, AT_EMPTY_PATH) == 0 && S_ISSOCK(st.st_mode)));
  printf("statx S_ISSOCK: %s\n",
         yes(statx(fd, "", AT_EMPTY_PATH, STATX_TYPE, &sx) == 0 && S_ISSOCK(sx.stx_mode)));
  answer("fstatat of a path under a socket", fstatat(fd, "x", &st, 0));
  char path[] = "/tmp/fd_calls.XXXXXX";
  int f = mkstemp(path);
  if (f < 0 || write(f, "0123456789", 10) != 10) die("file");
  int regular = fstat(f, &st) == 0 && S_ISREG(st.st_mode);
  printf("fstat of a file: regular %s, size %ld\n", yes(regular), (long)st.st_size);
  unlink(path);
  close(f);
}

int main(void) {
  /* A daemon's first call: nothing of the program's above 2 stays open. */
  closefrom(3);
  int l, c, s;
  pair(&l, &c, &s);
  printf("a connection after closefrom(3) carries bytes: %s\n", yes(carries(c, s)));
  status(c);

  answer("dup3 onto 40", dup3(c, 40, O_CLOEXEC));
  printf("40 is close-on-exec: %s, carries bytes %s\n", yes(fcntl(40, F_GETFD) == FD_CLOEXEC),
         yes(carries(40, s)));
  answer("dup3 onto itself", dup3(c, c, 0));
  answer("dup3 with O_NONBLOCK", dup3(c, 41, O_NONBLOCK));
  int p[2];
  answer("pipe2", pipe2(p, O_CLOEXEC));
  printf("both ends close-on-exec: %s\n", yes(fcntl(p[0], F_GETFD) == FD_CLOEXEC && fcntl(p[1], F_GETFD) == FD_CLOEXEC));

  /* Sockets and a pipe high up, then closefrom over them. */
  if (dup2(c, 50) != 50 || dup2(p[0], 51) != 51 || dup2(s, 52) != 52) die("dup2");
  closefrom(50);
  printf("closefrom(50) closed 50 51 52: %s %s %s\n", yes(!is_open(50)), yes(!is_open(51)), yes(!is_open(52)));
  printf("the originals still carry bytes: %s\n", yes(carries(c, s)));

  answer("close_range 9 to 8", close_range(9, 8, 0));
  answer("close_range CLOEXEC over the sockets", close_range(c, s, CLOSE_RANGE_CLOEXEC));
  printf("both close-on-exec: %s\n", yes(fcntl(c, F_GETFD) == FD_CLOEXEC && fcntl(s, F_GETFD) == FD_CLOEXEC));
  answer("close_range from 3", close_range(3, ~0u, 0));
  printf("everything closed: %s\n", yes(!is_open(l) && !is_open(c) && !is_open(s) && !is_open(40)));
  pair(&l, &c, &s);
  printf("a new connection carries bytes: %s\n", yes(carries(s, c)));
  return 0;
}
