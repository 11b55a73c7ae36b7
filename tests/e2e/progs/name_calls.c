/* getsockname and getpeername as a socket's life changes them: unbound,
 * bound, connected, asked again and again, with little room, after the
 * peer resets or both directions end, on a datagram socket that a send
 * binds and a connect moves. It prints what every step found (ports only
 * as zero, or as the same as a port seen before, since they differ from
 * run to run), so that a run on kernel sockets and a run through a
 * preloaded library can be compared line by line. */
#include <poll.h>
#include <sys/select.h>

#include "common.h"

static int last_port;

/* One answer: the call's result, then the address as far as it came (the
 * first room bytes of it). */
static void show(const char *what, int rc, const struct sockaddr_in *a, socklen_t len, socklen_t room) {
  if (rc != 0) {
    printf("%s: -1 %s\n", what, strerror(errno));
    return;
  }
  socklen_t got = len < room ? len : room;
  printf("%s: length %u", what, (unsigned)len);
  if (got >= 2) printf(", family %d", a->sin_family);
  if (got >= 4) {
    int port = ntohs(a->sin_port);
    printf(", port %s", port == 0 ? "0" : port == last_port ? "the same" : "another");
    if (port != 0) last_port = port;
  }
  char ip[INET_ADDRSTRLEN] = "?";
  if (got >= 8) printf(", %s", inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip));
  printf("\n");
}

static void name(const char *what, int fd, int peer, socklen_t room) {
  struct sockaddr_in a[2];
  memset(a, 0, sizeof a);
  socklen_t len = room;
  int rc = peer ? getpeername(fd, (struct sockaddr *)a, &len) : getsockname(fd, (struct sockaddr *)a, &len);
  show(what, rc, a, len, room);
}

/* Waits with select until fd can be read (or written). */
static void await(int fd, int out) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd, &set);
  struct timeval tv = {5, 0};
  if (select(fd + 1, out ? NULL : &set, out ? &set : NULL, NULL, &tv) != 1) die("not ready");
}
static void await_input(int fd) { await(fd, 0); }
static void await_output(int fd) { await(fd, 1); }

int main(void) {
  int port;
  int l = listen_on(0, &port);
  name("listener", l, 0, sizeof(struct sockaddr_in));
  name("listener again", l, 0, sizeof(struct sockaddr_in));
  name("listener's peer", l, 1, sizeof(struct sockaddr_in));

  int c = socket(AF_INET, SOCK_STREAM, 0);
  if (c < 0) die("socket");
  name("unbound", c, 0, sizeof(struct sockaddr_in));
  name("unbound's peer", c, 1, sizeof(struct sockaddr_in));
  struct sockaddr_in to = loopback(port);
  if (connect(c, (struct sockaddr *)&to, sizeof to) != 0) die("connect");
  int s = accept(l, NULL, NULL);
  if (s < 0) die("accept");
  name("connected", c, 0, sizeof(struct sockaddr_in));
  name("connected again", c, 0, sizeof(struct sockaddr_in));
  name("with room for 4 bytes", c, 0, 4);
  name("with no room", c, 0, 0);
  name("with room to spare", c, 0, 64);
  name("the peer", c, 1, sizeof(struct sockaddr_in));
  name("the peer again", c, 1, sizeof(struct sockaddr_in));
  name("the accepted one", s, 0, sizeof(struct sockaddr_in));
  name("the accepted one's peer", s, 1, sizeof(struct sockaddr_in));

  /* Selected on while connected, then the peer resets the connection:
   * its address is gone once the reset is seen. */
  await_output(c);
  name("the peer while selected on", c, 1, sizeof(struct sockaddr_in));
  struct linger hard = {1, 0};
  if (setsockopt(s, SOL_SOCKET, SO_LINGER, &hard, sizeof hard) != 0) die("linger");
  close(s);
  await_input(c);
  name("the peer after a reset", c, 1, sizeof(struct sockaddr_in));
  name("the socket after a reset", c, 0, sizeof(struct sockaddr_in));
  close(c);

  /* Both directions end: sending shut down here, then the peer closes. */
  c = connect_to(port);
  s = accept(l, NULL, NULL);
  if (s < 0) die("accept");
  await_output(c);
  name("the peer before the end", c, 1, sizeof(struct sockaddr_in));
  if (shutdown(c, SHUT_WR) != 0) die("shutdown");
  name("the peer after shutting sending down", c, 1, sizeof(struct sockaddr_in));
  await_input(s);
  close(s);
  await_input(c);
  char b;
  printf("the end of the stream: %zd\n", read(c, &b, 1));
  name("the peer after both ends", c, 1, sizeof(struct sockaddr_in));
  close(c);

  /* A datagram socket: a send binds it, a connect gives it an address. */
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  if (u < 0) die("socket");
  struct sockaddr_in any;
  memset(&any, 0, sizeof any);
  any.sin_family = AF_INET;
  if (bind(u, (struct sockaddr *)&any, sizeof any) != 0) die("bind");
  name("datagram, bound to any address", u, 0, sizeof(struct sockaddr_in));
  if (connect(u, (struct sockaddr *)&to, sizeof to) != 0) die("connect");
  name("datagram, connected", u, 0, sizeof(struct sockaddr_in));
  name("datagram's peer", u, 1, sizeof(struct sockaddr_in));
  close(u);
  u = socket(AF_INET, SOCK_DGRAM, 0);
  name("datagram, new", u, 0, sizeof(struct sockaddr_in));
  if (sendto(u, "x", 1, 0, (struct sockaddr *)&to, sizeof to) != 1) die("sendto");
  name("datagram, after a send", u, 0, sizeof(struct sockaddr_in));
  close(u);
  close(l);
  return 0;
}
