/* A UDP client of ours for both ABIs: udp_client PORT COUNT exchanges
 * COUNT datagrams of growing sizes with an echo server on 127.0.0.1:PORT,
 * first on a blocking socket, then on a non-blocking one waited on with
 * select, and checks every datagram and its source address. */
#include <fcntl.h>
#include <sys/select.h>

#include "common.h"

static int exchange(int fd, int port, int count, int nonblocking) {
  struct sockaddr_in to = loopback(port);
  static char out[65536], in[65536];
  for (int i = 0; i < count; ++i) {
    size_t len = 1 + (size_t)i * 997 % 60000;
    for (size_t k = 0; k < len; ++k) out[k] = (char)(i + k);
    if (sendto(fd, out, len, 0, (struct sockaddr *)&to, sizeof to) != (ssize_t)len) die("sendto");
    if (nonblocking) {
      fd_set r;
      FD_ZERO(&r);
      FD_SET(fd, &r);
      struct timeval tv = {5, 0};
      if (select(fd + 1, &r, NULL, NULL, &tv) != 1) die("select");
    }
    struct sockaddr_in from;
    socklen_t flen = sizeof from;
    ssize_t n = recvfrom(fd, in, sizeof in, 0, (struct sockaddr *)&from, &flen);
    if (n != (ssize_t)len || memcmp(in, out, len) != 0) {
      fprintf(stderr, "datagram %d differs (%zd of %zu bytes)\n", i, n, len);
      return 1;
    }
    if (flen != sizeof from || from.sin_port != to.sin_port || from.sin_addr.s_addr != to.sin_addr.s_addr) {
      fprintf(stderr, "datagram %d from the wrong address\n", i);
      return 1;
    }
  }
  if (nonblocking) {
    ssize_t n = recv(fd, in, sizeof in, 0);
    if (n != -1 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      fprintf(stderr, "an empty non-blocking socket answered %zd\n", n);
      return 1;
    }
  }
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s PORT COUNT\n", argv[0]);
    return 2;
  }
  int port = atoi(argv[1]), count = atoi(argv[2]);
  int b = socket(AF_INET, SOCK_DGRAM, 0);
  int nb = socket(AF_INET, SOCK_DGRAM, 0);
  if (b < 0 || nb < 0) die("socket");
  if (fcntl(nb, F_SETFL, fcntl(nb, F_GETFL) | O_NONBLOCK) != 0) die("fcntl");
  int bad = exchange(b, port, count, 0) || exchange(nb, port, count, 1);
  close(b);
  close(nb);
  printf("udp: %d datagrams each way on a blocking and a non-blocking socket: %s\n", count, bad ? "FAILED" : "intact");
  return bad;
}
