/* Socket lifecycle through whatever serves the process's sockets: TCP and
 * UDP sockets, SO_REUSEADDR, bind, listen, connect to a server on loopback
 * given by port, the names of both ends, close. Prints a few facts and
 * exits 0 when every call answered as a kernel would. */
#include "common.h"

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s SERVER_PORT\n", argv[0]);
    return 2;
  }
  int port = atoi(argv[1]);
  int lport;
  int l = listen_on(0, &lport);
  printf("listening on a port: %s\n", lport > 0 ? "yes" : "no");

  int u = socket(AF_INET, SOCK_DGRAM, 0);
  if (u < 0) die("socket udp");
  struct sockaddr_in ua = loopback(0);
  if (bind(u, (struct sockaddr *)&ua, sizeof ua) != 0) die("bind udp");
  socklen_t len = sizeof ua;
  if (getsockname(u, (struct sockaddr *)&ua, &len) != 0) die("getsockname udp");
  printf("udp bound: %s, length %u\n", ntohs(ua.sin_port) > 0 ? "yes" : "no", (unsigned)len);

  int c = connect_to(port);
  struct sockaddr_in peer, self;
  len = sizeof peer;
  if (getpeername(c, (struct sockaddr *)&peer, &len) != 0) die("getpeername");
  printf("peer port matches: %s\n", ntohs(peer.sin_port) == port ? "yes" : "no");
  len = sizeof self;
  if (getsockname(c, (struct sockaddr *)&self, &len) != 0) die("getsockname");
  printf("local address is loopback: %s\n", self.sin_addr.s_addr == htonl(INADDR_LOOPBACK) ? "yes" : "no");
  int type = 0;
  len = sizeof type;
  if (getsockopt(c, SOL_SOCKET, SO_TYPE, &type, &len) != 0) die("getsockopt");
  printf("SO_TYPE stream: %s\n", type == SOCK_STREAM ? "yes" : "no");

  /* A kernel answer for a port nobody listens on. */
  int r = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in none = loopback(lport);
  close(l);
  int rc = connect(r, (struct sockaddr *)&none, sizeof none);
  printf("connect to a closed port: %s\n", rc == -1 && errno == ECONNREFUSED ? "ECONNREFUSED" : strerror(errno));
  close(r);
  if (close(c) != 0 || close(u) != 0) die("close");
  printf("closed\n");
  return 0;
}
