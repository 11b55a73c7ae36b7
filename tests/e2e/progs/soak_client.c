/* The client side of the soak (tools/soak.sh):
 *   soak_client PORT CONNECTIONS SECONDS [STACKD_PID]
 * opens CONNECTIONS connections to an echo server on 127.0.0.1:PORT and for
 * SECONDS keeps each of them busy: one chunk of 1 to 16384 bytes in flight
 * per connection, cut from a byte stream of its own, and every byte that
 * comes back is checked against that stream. It says when the connections
 * are up and, at the end, how many bytes it sent, how many came back
 * intact, wrong or not at all, and the resident size of itself and of
 * STACKD_PID then and at the end. Exit status 0 when every byte came back
 * intact. */
#include <poll.h>
#include <time.h>

#include "common.h"

#define MAXCONN 1000
#define MAXCHUNK 16384

struct conn {
  int fd;
  uint64_t sent;      /* stream offset of the next byte to send */
  uint64_t received;  /* stream offset of the next byte to come back */
};

/* Byte off of connection c's stream: a hash of (c, off / 8). */
static unsigned char stream_byte(int c, uint64_t off) {
  uint64_t x = ((uint64_t)c << 40) ^ (off >> 3);
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  x ^= x >> 31;
  return (unsigned char)(x >> ((off & 7) * 8));
}

static double now_s(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

/* VmRSS of pid (0: this process) in kB; -1 when unknown. */
static long rss_kb(long pid) {
  char path[64];
  if (pid == 0) snprintf(path, sizeof path, "/proc/self/status");
  else snprintf(path, sizeof path, "/proc/%ld/status", pid);
  FILE *f = fopen(path, "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
  fclose(f);
  return kb;
}

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s PORT CONNECTIONS SECONDS [STACKD_PID]\n", argv[0]);
    return 2;
  }
  int port = atoi(argv[1]);
  int n = atoi(argv[2]);
  double seconds = atof(argv[3]);
  long stackd = argc > 4 ? atol(argv[4]) : -1;
  if (n < 1 || n > MAXCONN) {
    fprintf(stderr, "%s: 1 to %d connections\n", argv[0], MAXCONN);
    return 2;
  }
  static struct conn conns[MAXCONN];
  static struct pollfd p[MAXCONN];
  for (int i = 0; i < n; ++i) {
    conns[i].fd = connect_to(port);
    p[i].fd = conns[i].fd;
    p[i].events = POLLIN;
  }
  long stackd_rss0 = stackd > 0 ? rss_kb(stackd) : -1, rss0 = rss_kb(0);
  printf("soak: %d connections up; RSS stackd %ld kB, client %ld kB\n", n, stackd_rss0, rss0);
  fflush(stdout);

  unsigned char buf[65536];
  uint64_t sent = 0, intact = 0, wrong = 0;
  uint32_t rnd = 12345;
  double start = now_s(), end = start + seconds, drain_end = 0;
  for (;;) {
    double t = now_s();
    int sending = t < end;
    if (!sending && drain_end == 0) drain_end = t + 30;
    int busy = 0;
    for (int i = 0; i < n; ++i) {
      struct conn *c = &conns[i];
      if (c->received == c->sent && sending) {
        rnd = rnd * 1103515245u + 12345u;
        size_t len = 1 + (rnd >> 8) % MAXCHUNK;
        for (size_t k = 0; k < len; ++k) buf[k] = stream_byte(i, c->sent + k);
        if (write_all(c->fd, buf, len) != 0) die("write");
        c->sent += len;
        sent += len;
      }
      if (c->received != c->sent) ++busy;
    }
    if (busy == 0 || (!sending && now_s() > drain_end)) break;
    int r = poll(p, (nfds_t)n, 1000);
    if (r < 0 && errno != EINTR) die("poll");
    for (int i = 0; i < n && r > 0; ++i) {
      if (p[i].revents == 0) continue;
      struct conn *c = &conns[i];
      uint64_t want = c->sent - c->received;
      ssize_t got = read(c->fd, buf, want < sizeof buf ? want : sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        fprintf(stderr, "soak: connection %d ended after %llu of %llu bytes: %s\n", i,
                (unsigned long long)c->received, (unsigned long long)c->sent,
                got == 0 ? "end of stream" : strerror(errno));
        return 1;
      }
      for (ssize_t k = 0; k < got; ++k) {
        if (buf[k] == stream_byte(i, c->received + (uint64_t)k)) ++intact;
        else ++wrong;
      }
      c->received += (uint64_t)got;
    }
  }
  uint64_t missing = 0;
  for (int i = 0; i < n; ++i) missing += conns[i].sent - conns[i].received;
  printf("soak: %.0f s: sent %llu bytes, received intact %llu, wrong %llu, missing %llu; "
         "RSS stackd %ld -> %ld kB, client %ld -> %ld kB\n",
         now_s() - start, (unsigned long long)sent, (unsigned long long)intact,
         (unsigned long long)wrong, (unsigned long long)missing, stackd_rss0,
         stackd > 0 ? rss_kb(stackd) : -1, rss0, rss_kb(0));
  for (int i = 0; i < n; ++i) close(conns[i].fd);
  return wrong == 0 && missing == 0 && intact == sent ? 0 : 1;
}
