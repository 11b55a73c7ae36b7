/* The library's own calls from a program of ours run through the stack:
 * the bulk receive over three connections holding 10, 0 and 20 bytes, the
 * multi-destination send from three datagram sockets to two kernel
 * receivers and a closed port, the VRF lookups of a stackd started with
 * --vrf blue=10, and a stream on a socket (fdopen) with its status (fstat).
 *   bulk_probe   (through tcpclt run, with a stackd started --vrf blue=10)
 * Its kernel receivers are made with the raw system call, which the
 * library does not see; every other call on them passes through it to the
 * kernel as on any kernel descriptor. The library's calls are weak
 * references, bound to the preloaded library. */
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include "common.h"

struct MultidestEntry {
  int32_t fd;
  const struct sockaddr *addr;
  uint32_t addrlen;
  uint32_t res0;
  uint32_t res1;
};

extern int zorn_recv_populate_fd(uint16_t fd, int32_t len) __attribute__((weak));
extern int zorn_recv_get_data(void) __attribute__((weak));
extern int zorn_recv(int fd, void *buf, int32_t offset, size_t len) __attribute__((weak));
extern int tarn_sendto_multidest(const void *buf, uint32_t len, int flags, struct MultidestEntry *entries,
                                 int32_t count) __attribute__((weak));
extern int ostro_vrf_nametoindex(const char *name) __attribute__((weak));
extern int ostro_vrf_indextoname(uint32_t index, char *dst, size_t size) __attribute__((weak));

static int failures;

#define EXPECT(cond, ...)                       \
  do {                                          \
    if (!(cond)) {                              \
      fprintf(stderr, "bulk_probe: " __VA_ARGS__); \
      fputc('\n', stderr);                      \
      failures++;                               \
    }                                           \
  } while (0)

static void wait_readable(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, 5000) != 1) die("poll");
}

static void bulk_receive(void) {
  int port;
  int l = listen_on(0, &port);
  int client[3], server[3];
  const char *sent[3] = {"0123456789", "", "abcdefghijklmnopqrst"};
  for (int i = 0; i < 3; ++i) {
    client[i] = connect_to(port);
    server[i] = accept(l, NULL, NULL);
    if (server[i] < 0) die("accept");
    if (write_all(server[i], sent[i], strlen(sent[i])) != 0) die("write");
  }
  wait_readable(client[0]);
  wait_readable(client[2]);
  for (int i = 0; i < 3; ++i)
    if (zorn_recv_populate_fd((uint16_t)client[i], 100) != 0) die("zorn_recv_populate_fd");
  if (zorn_recv_get_data() != 0) die("zorn_recv_get_data");
  char buf[128];
  int n = zorn_recv(client[2], buf, 0, sizeof buf);
  EXPECT(n == 20 && memcmp(buf, sent[2], 20) == 0, "the 20 bytes: %d", n);
  n = zorn_recv(client[1], buf, 0, sizeof buf);
  EXPECT(n == -1 && errno == EAGAIN, "nothing pending: %d, %s", n, strerror(errno));
  n = zorn_recv(client[0], buf, 0, 4);
  EXPECT(n == 4 && memcmp(buf, "0123", 4) == 0, "the first 4 of 10: %d", n);
  n = zorn_recv(client[0], buf, 4, sizeof buf);
  EXPECT(n == 6 && memcmp(buf, "456789", 6) == 0, "the last 6 of 10: %d", n);
  n = zorn_recv(client[0], buf, 0, sizeof buf);
  EXPECT(n == -1 && errno == EPERM, "the cycle is over: %d, %s", n, strerror(errno));
  for (int i = 0; i < 3; ++i) {
    close(client[i]);
    close(server[i]);
  }
  close(l);
}

/* A kernel datagram socket on loopback, made past the library. */
static int kernel_receiver(struct sockaddr_in *a) {
  int s = (int)syscall(SYS_socket, AF_INET, SOCK_DGRAM, 0);
  if (s < 0) die("kernel socket");
  *a = loopback(0);
  socklen_t len = sizeof *a;
  if (bind(s, (struct sockaddr *)a, sizeof *a) != 0 || getsockname(s, (struct sockaddr *)a, &len) != 0)
    die("kernel bind");
  return s;
}

static void multidest(void) {
  struct sockaddr_in to[3];
  int rx[2];
  for (int i = 0; i < 2; ++i) rx[i] = kernel_receiver(&to[i]);
  int closed;
  close(listen_on(0, &closed));
  to[2] = loopback(closed);
  struct MultidestEntry e[3];
  int fds[3];
  for (int i = 0; i < 3; ++i) {
    e[i].fd = fds[i] = socket(AF_INET, SOCK_DGRAM, 0);
    if (e[i].fd < 0) die("socket");
    e[i].addr = (const struct sockaddr *)&to[i];
    e[i].addrlen = sizeof to[i];
    e[i].res0 = e[i].res1 = 0xeeeeeeeeu;
  }
  int n = tarn_sendto_multidest("multi", 5, 0, e, 3);
  EXPECT(n == 3, "three destinations reached: %d, %s", n, strerror(errno));
  for (int i = 0; i < 3; ++i) EXPECT(e[i].res0 == 5 && e[i].res1 == 0, "destination %d: %u %u", i, e[i].res0, e[i].res1);
  for (int i = 0; i < 2; ++i) {
    wait_readable(rx[i]);
    char buf[16];
    ssize_t got = recv(rx[i], buf, sizeof buf, 0);
    EXPECT(got == 5 && memcmp(buf, "multi", 5) == 0, "receiver %d: %zd", i, got);
    close(rx[i]);
  }
  e[1].fd = 0;
  n = tarn_sendto_multidest("multi", 5, 0, e, 3);
  EXPECT(n == -1 && errno == EINVAL, "descriptor 0 stops the call: %d, %s", n, strerror(errno));
  for (int i = 0; i < 3; ++i) close(fds[i]);
}

static void vrf(void) {
  EXPECT(ostro_vrf_nametoindex("default") == 1, "default");
  EXPECT(ostro_vrf_nametoindex("blue") == 10, "blue");
  EXPECT(ostro_vrf_nametoindex("WildCard") == 65535, "the wildcard");
  errno = 0;
  EXPECT(ostro_vrf_nametoindex("green") == 0 && errno == ENODEV, "an unknown name: %s", strerror(errno));
  char name[40];
  EXPECT(ostro_vrf_indextoname(10, name, sizeof name) == 0 && strcmp(name, "blue") == 0, "number 10");
  EXPECT(ostro_vrf_indextoname(11, name, sizeof name) == ENXIO, "an unknown number");
}

static void stream(void) {
  int port;
  int l = listen_on(0, &port);
  int c = connect_to(port);
  int s = accept(l, NULL, NULL);
  if (s < 0) die("accept");
  struct stat st;
  EXPECT(fstat(c, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_size == 0, "fstat of a stack socket");
  FILE *f = fdopen(c, "r+");
  if (f == NULL) die("fdopen");
  EXPECT(fileno(f) == c, "fileno");
  fprintf(f, "line %d\n", 1);
  fflush(f);
  char buf[64];
  ssize_t n = read(s, buf, sizeof buf);
  EXPECT(n == 7 && memcmp(buf, "line 1\n", 7) == 0, "the peer reads the stream: %zd", n);
  if (write_all(s, "back\n", 5) != 0) die("write");
  EXPECT(fgets(buf, sizeof buf, f) != NULL && strcmp(buf, "back\n") == 0, "the stream reads the peer");
  EXPECT(fclose(f) == 0, "fclose");
  n = read(s, buf, sizeof buf);
  EXPECT(n == 0, "fclose closed the socket: %zd", n);
  close(s);
  close(l);
}

int main(void) {
  if (zorn_recv == NULL) {
    fprintf(stderr, "bulk_probe: not run with the library preloaded\n");
    return 2;
  }
  bulk_receive();
  multidest();
  vrf();
  stream();
  if (failures == 0) printf("bulk_probe: all held\n");
  return failures == 0 ? 0 : 1;
}
