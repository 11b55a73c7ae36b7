/* Readiness of TCP sockets beside a pipe: select and poll report every
 * descriptor that is ready, whichever kind is ready first. It prints what
 * every step found, so that a run on kernel sockets and a run through a
 * preloaded library can be compared line by line. */
#include <poll.h>
#include <sys/select.h>

#include "common.h"

/* A connected pair through a listener of its own, which is closed. */
static void pair(int *c, int *s) {
  int port;
  int l = listen_on(0, &port);
  *c = connect_to(port);
  *s = accept(l, NULL, NULL);
  if (*s < 0) die("accept");
  close(l);
}

/* Which of fds are in the set, as a line. */
static void members(const char *what, const fd_set *set, const int *fds, const char *const *names, int n) {
  printf("  %s:", what);
  for (int i = 0; i < n; ++i)
    if (FD_ISSET(fds[i], set)) printf(" %s", names[i]);
  printf("\n");
}

/* select over the pipe's reading end and the client's socket: reading for
 * both, writing for the socket. */
static void select_both(const char *what, int pr, int c, int sec) {
  fd_set rd, wr;
  FD_ZERO(&rd);
  FD_ZERO(&wr);
  FD_SET(pr, &rd);
  FD_SET(c, &rd);
  FD_SET(c, &wr);
  struct timeval tv = {sec, 0};
  int n = select((pr > c ? pr : c) + 1, &rd, &wr, NULL, &tv);
  printf("select, %s: %d\n", what, n);
  const int fds[] = {pr, c};
  const char *const names[] = {"pipe", "socket"};
  members("readable", &rd, fds, names, 2);
  members("writable", &wr, fds, names, 2);
}

/* What an entry's returned events say of reading and writing: the kernel's
 * poll sets only the bits asked for, the library's the pairs (POLLIN with
 * POLLRDNORM) that its select stands for. */
static const char *events(short revents) {
  int in = (revents & (POLLIN | POLLRDNORM)) != 0, out = (revents & (POLLOUT | POLLWRNORM)) != 0;
  return in && out ? "in out" : in ? "in" : out ? "out" : "none";
}

/* The answer is only told apart from 0: the library's poll counts the ready
 * bits of its select, where the kernel's counts entries. */
static void poll_both(const char *what, int pr, int c, int ms) {
  struct pollfd p[2] = {{pr, POLLIN, 0}, {c, POLLIN | POLLOUT, 0}};
  int n = poll(p, 2, ms);
  printf("poll, %s: %s; pipe %s, socket %s\n", what, n > 0 ? "ready" : n == 0 ? "none" : "failed",
         events(p[0].revents), events(p[1].revents));
}

/* Waits until fd is readable. */
static void await_input(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, 5000) != 1) die("no input");
}

int main(void) {
  int c, s, p[2];
  pair(&c, &s);
  if (pipe(p) != 0) die("pipe");

  select_both("nothing to read", p[0], c, 0);
  poll_both("nothing to read", p[0], c, 0);

  /* The pipe is readable: the writable socket is still reported. */
  if (write(p[1], "x", 1) != 1) die("write");
  select_both("the pipe readable, the socket writable", p[0], c, 5);
  select_both("the same with no time to wait", p[0], c, 0);
  poll_both("the pipe readable, the socket writable", p[0], c, 5000);

  /* Both readable. */
  if (write_all(s, "y", 1) != 0) die("send");
  await_input(c);
  select_both("both readable", p[0], c, 5);
  poll_both("both readable", p[0], c, 5000);

  /* The socket alone readable. */
  char b;
  if (read(p[0], &b, 1) != 1) die("read");
  select_both("the socket readable", p[0], c, 5);
  poll_both("the socket readable", p[0], c, 5000);
  if (read(c, &b, 1) != 1) die("recv");

  /* The peer gone: the socket reads its end at once, beside the pipe. */
  if (write(p[1], "z", 1) != 1) die("write");
  close(s);
  await_input(c);
  select_both("the peer gone, the pipe readable", p[0], c, 5);
  poll_both("the peer gone, the pipe readable", p[0], c, 5000);
  return 0;
}
