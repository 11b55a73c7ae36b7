/* IPv6 control messages of datagram sockets: hop limit and traffic class
 * on send and on receive, and how a receive fills control buffers of many
 * sizes. It prints what every call answered, so that a run on kernel
 * sockets and a run through a preloaded library can be compared line by
 * line. */
#include <netinet/in.h>
#include <sys/uio.h>

#include "common.h"

static int rx, tx;
static struct sockaddr_in6 rx_addr;

static void on(int fd, int name) {
  int one = 1;
  if (setsockopt(fd, IPPROTO_IPV6, name, &one, sizeof one) != 0) die("setsockopt");
}

/* Sends one datagram with the given control data; prints the answer. */
static void send_with(const char *what, const void *control, size_t len) {
  char data[] = "ping";
  struct iovec iov = {data, sizeof data};
  struct msghdr m;
  memset(&m, 0, sizeof m);
  m.msg_name = &rx_addr;
  m.msg_namelen = sizeof rx_addr;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = (void *)control;
  m.msg_controllen = len;
  ssize_t n = sendmsg(tx, &m, 0);
  printf("send %-22s %zd %s\n", what, n, n < 0 ? strerror(errno) : "");
}

/* Control data of one or two int-valued IPv6 messages. */
static size_t ints(unsigned char *buf, int t1, int v1, int t2, int v2) {
  memset(buf, 0, 2 * CMSG_SPACE(sizeof(int)));
  struct cmsghdr *c = (struct cmsghdr *)buf;
  c->cmsg_level = IPPROTO_IPV6;
  c->cmsg_type = t1;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &v1, sizeof v1);
  if (t2 < 0) return CMSG_SPACE(sizeof(int));
  c = (struct cmsghdr *)(buf + CMSG_SPACE(sizeof(int)));
  c->cmsg_level = IPPROTO_IPV6;
  c->cmsg_type = t2;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &v2, sizeof v2);
  return 2 * CMSG_SPACE(sizeof(int));
}

/* Receives one datagram into a control buffer of len bytes (none at all
 * when len is negative) and prints the answer, the flags, the control
 * length, the messages as a program walks them and every byte of the
 * buffer, written or not. */
static void recv_into(const char *what, long len) {
  unsigned char control[256];
  memset(control, 0xaa, sizeof control);
  char data[64];
  struct iovec iov = {data, sizeof data};
  struct msghdr m;
  memset(&m, 0, sizeof m);
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = len < 0 ? NULL : control;
  m.msg_controllen = len < 0 ? 0 : (size_t)len;
  ssize_t n = recvmsg(rx, &m, 0);
  printf("recv %-12s %3ld: %zd%s ctrunc=%d trunc=%d controllen=%zu", what, len, n,
         n < 0 ? strerror(errno) : "", !!(m.msg_flags & MSG_CTRUNC), !!(m.msg_flags & MSG_TRUNC),
         (size_t)m.msg_controllen);
  if (len > 0 && m.msg_controllen > 0) {
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); c != NULL; c = CMSG_NXTHDR(&m, c)) {
      int v = -1;
      if (c->cmsg_len >= CMSG_LEN(sizeof(int))) memcpy(&v, CMSG_DATA(c), sizeof v);
      printf(" [%d %d len %zu value %d]", c->cmsg_level, c->cmsg_type, (size_t)c->cmsg_len, v);
    }
  }
  printf(" |");
  for (long i = 0; i < len && i < (long)sizeof control; ++i) printf("%02x", control[i]);
  printf("\n");
}

int main(void) {
  rx = socket(AF_INET6, SOCK_DGRAM, 0);
  tx = socket(AF_INET6, SOCK_DGRAM, 0);
  if (rx < 0 || tx < 0) die("socket");
  memset(&rx_addr, 0, sizeof rx_addr);
  rx_addr.sin6_family = AF_INET6;
  rx_addr.sin6_addr = in6addr_loopback;
  if (bind(rx, (struct sockaddr *)&rx_addr, sizeof rx_addr) != 0) die("bind");
  socklen_t alen = sizeof rx_addr;
  if (getsockname(rx, (struct sockaddr *)&rx_addr, &alen) != 0) die("getsockname");

  unsigned char c[64];
  /* Nothing asked for: no control data, whatever the buffer. */
  send_with("plain", NULL, 0);
  recv_into("nothing-asked", 64);

  on(rx, IPV6_RECVHOPLIMIT);
  on(rx, IPV6_RECVTCLASS);
  const size_t hdr = CMSG_LEN(0), one_len = CMSG_LEN(sizeof(int)), one = CMSG_SPACE(sizeof(int));
  const long sizes[] = {-1, 0, 1, (long)hdr - 1, (long)hdr, (long)one_len - 1, (long)one_len,
                        (long)one - 1, (long)one, (long)(one + hdr) - 1, (long)(one + hdr),
                        (long)(one + one_len) - 1, (long)(one + one_len), (long)(2 * one) - 1,
                        (long)(2 * one), 64};
  for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
    send_with("hoplimit+tclass", c, ints(c, IPV6_HOPLIMIT, 7, IPV6_TCLASS, 0x28));
    recv_into("both", sizes[i]);
  }
  /* One message of each kind on send, the sticky defaults for the other. */
  int hops = 9, tclass = 0x10;
  if (setsockopt(tx, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops) != 0) die("hops");
  if (setsockopt(tx, IPPROTO_IPV6, IPV6_TCLASS, &tclass, sizeof tclass) != 0) die("tclass");
  send_with("sticky", NULL, 0);
  recv_into("sticky", 64);
  send_with("hoplimit", c, ints(c, IPV6_HOPLIMIT, 3, -1, 0));
  recv_into("hoplimit", 64);
  send_with("tclass", c, ints(c, IPV6_TCLASS, 0x48, -1, 0));
  recv_into("tclass", 64);
  /* The kernel's defaults asked for by -1. */
  send_with("defaults", c, ints(c, IPV6_HOPLIMIT, -1, IPV6_TCLASS, -1));
  recv_into("defaults", 64);
  /* Values and lengths the kernel refuses. */
  send_with("hoplimit-256", c, ints(c, IPV6_HOPLIMIT, 256, -1, 0));
  send_with("tclass-256", c, ints(c, IPV6_TCLASS, 256, -1, 0));
  send_with("tclass--2", c, ints(c, IPV6_TCLASS, -2, -1, 0));
  size_t l = ints(c, IPV6_HOPLIMIT, 5, -1, 0);
  ((struct cmsghdr *)c)->cmsg_len = CMSG_LEN(2);
  send_with("hoplimit-short", c, l);
  ((struct cmsghdr *)c)->cmsg_len = hdr - 1;
  send_with("header-short", c, l);
  ((struct cmsghdr *)c)->cmsg_len = l + 8;
  send_with("len-past-end", c, l);
  send_with("control-1-byte", c, 1);
  /* Only the first of two refused: nothing is sent. */
  send_with("second-bad", c, ints(c, IPV6_HOPLIMIT, 5, IPV6_TCLASS, 999));
  /* The datagram after the refusals is the next one received. */
  send_with("after", c, ints(c, IPV6_HOPLIMIT, 11, -1, 0));
  recv_into("after", 64);
  return 0;
}
