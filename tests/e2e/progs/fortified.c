/* A program built with _FORTIFY_SOURCE=2 and -O2, whose reads, receives,
 * polls, descriptor sets and opens are the C library's fortified names
 * (__read_chk, __recv_chk, __recvfrom_chk, __poll_chk, __ppoll_chk,
 * __fdelt_chk, __open_2): idle sockets must stay idle, bytes must arrive.
 * It prints what every step found, so that a run on kernel sockets and a
 * run through a preloaded library can be compared line by line. With the
 * argument "overflow" it reads more than its buffer holds, which must end
 * it as the C library ends such a program. */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <time.h>

#include "common.h"

#if !defined(_FORTIFY_SOURCE) || !defined(__OPTIMIZE__)
#error "built with -O2 -D_FORTIFY_SOURCE=2"
#endif

/* Counts the compiler cannot see, so that every call takes its fortified
 * name instead of being checked when it is built. */
static volatile size_t runtime_len = 64;
static volatile nfds_t runtime_nfds = 1;
static volatile int runtime_flags = O_RDONLY;

static const char *yes(int v) { return v ? "yes" : "no"; }

static void idle(int fd) {
  struct pollfd p[1] = {{fd, POLLIN, 0}};
  printf("poll of an idle socket: %d\n", poll(p, runtime_nfds, 50));
  struct timespec ts = {0, 50000000};
  sigset_t none;
  sigemptyset(&none);
  printf("ppoll of an idle socket: %d\n", ppoll(p, runtime_nfds, &ts, &none));
  fd_set rd;
  FD_ZERO(&rd);
  FD_SET(fd, &rd);
  printf("pselect of an idle socket: %d\n", pselect(fd + 1, &rd, NULL, NULL, &ts, &none));
}

static void ready(int fd) {
  struct pollfd p[1] = {{fd, POLLIN, 0}};
  int n = poll(p, runtime_nfds, 5000);
  printf("poll once bytes came: %d, POLLIN %s\n", n, yes(p[0].revents & POLLIN));
  fd_set rd;
  FD_ZERO(&rd);
  FD_SET(fd, &rd);
  struct timeval tv = {5, 0};
  n = select(fd + 1, &rd, NULL, NULL, &tv);
  printf("select once bytes came: %d, set %s\n", n, yes(FD_ISSET(fd, &rd)));
}

int main(int argc, char **argv) {
  int port;
  int l = listen_on(0, &port);
  int c = connect_to(port);
  int s = accept(l, NULL, NULL);
  if (s < 0) die("accept");
  char buf[64];
  if (argc > 1 && strcmp(argv[1], "overflow") == 0) {
    runtime_len = 65;
    write_all(c, "x", 1);
    ssize_t n = read(s, buf, runtime_len);
    printf("read %zd bytes into a buffer of 64\n", n);
    return 0;
  }
  idle(s);
  if (write_all(c, "first", 5) != 0) die("write");
  ready(s);
  ssize_t n = read(s, buf, runtime_len);
  printf("read: %zd '%.*s'\n", n, (int)(n > 0 ? n : 0), buf);
  idle(s);
  write_all(c, "second", 6);
  n = recv(s, buf, runtime_len, 0);
  printf("recv: %zd '%.*s'\n", n, (int)(n > 0 ? n : 0), buf);

  int u = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in ua = loopback(0), from;
  socklen_t len = sizeof ua;
  if (u < 0 || bind(u, (struct sockaddr *)&ua, sizeof ua) != 0 || getsockname(u, (struct sockaddr *)&ua, &len) != 0)
    die("udp");
  idle(u);
  if (sendto(u, "datagram", 8, 0, (struct sockaddr *)&ua, sizeof ua) != 8) die("sendto");
  ready(u);
  len = sizeof from;
  n = recvfrom(u, buf, runtime_len, 0, (struct sockaddr *)&from, &len);
  printf("recvfrom: %zd '%.*s' from its own port %s\n", n, (int)(n > 0 ? n : 0), buf,
         yes(len == sizeof from && from.sin_port == ua.sin_port));

  int f = open("/dev/null", runtime_flags);
  printf("open of /dev/null: %s\n", yes(f >= 0));
  return 0;
}
