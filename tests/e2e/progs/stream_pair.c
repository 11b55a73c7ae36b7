/* Streams a large amount of data both ways over one connection to an echo
 * peer, while a second connection of the same process carries small
 * request/replies, and checks every byte: stream_pair PORT MIB. */
#include <pthread.h>

#include "common.h"

static int port;
static long long total;
/* The sender thread updates sent_sum and the main thread got_sum. Main compares them after joining
   the sender, so neither needs a lock. */
static uint64_t sent_sum = FNV_START, got_sum = FNV_START;
static volatile int streaming = 1;

static void *sender(void *arg) {
  int fd = *(int *)arg;
  static char buf[65536];
  unsigned x = 12345;
  for (long long left = total; left > 0;) {
    size_t n = left < (long long)sizeof buf ? (size_t)left : sizeof buf;
    for (size_t i = 0; i < n; ++i) {
      /* The fixed seed and the wrap of unsigned arithmetic make the same bytes on every run. */
      x = x * 1103515245u + 12345u;
      buf[i] = (char)(x >> 16);
    }
    sent_sum = fnv(sent_sum, buf, n);
    if (write_all(fd, buf, n) != 0) die("stream write");
    left -= (long long)n;
  }
  /* Closing the write side alone tells the echo peer that the data has ended, while replies can
     still be read. Main's loop needs the end of file that follows, or it would wait for ever. */
  shutdown(fd, SHUT_WR);
  return NULL;
}

static void *chatter(void *arg) {
  (void)arg;
  int fd = connect_to(port);
  long rounds = 0;
  while (streaming) {
    char q[64], a[64];
    int len = snprintf(q, sizeof q, "request %ld", rounds);
    if (write_all(fd, q, (size_t)len) != 0) die("chat write");
    int got = 0;
    /* TCP may split a reply, so reads go on until as many bytes came back as were sent. */
    while (got < len) {
      ssize_t n = read(fd, a + got, (size_t)(len - got));
      if (n <= 0) die("chat read");
      got += (int)n;
    }
    if (memcmp(q, a, (size_t)len) != 0) {
      fprintf(stderr, "chat reply differs\n");
      exit(1);
    }
    ++rounds;
  }
  close(fd);
  printf("small request/replies: %ld\n", rounds);
  return NULL;
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s PORT MIB\n", argv[0]);
    return 2;
  }
  port = atoi(argv[1]);
  /* The shift turns MiB into bytes: 3 becomes 3145728. */
  total = atoll(argv[2]) << 20;
  int fd = connect_to(port);
  pthread_t s, c;
  pthread_create(&s, NULL, sender, &fd);
  pthread_create(&c, NULL, chatter, NULL);
  static char buf[65536];
  long long got = 0;
  /* Main reads while the sender writes. Sending everything first could fill the buffers both ways
     and block both ends. */
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die("stream read");
    if (n == 0) break;
    got_sum = fnv(got_sum, buf, (size_t)n);
    got += n;
  }
  pthread_join(s, NULL);
  streaming = 0;
  pthread_join(c, NULL);
  close(fd);
  printf("streamed %lld bytes each way: %s\n", got, got == total && got_sum == sent_sum ? "intact" : "CORRUPT");
  return got == total && got_sum == sent_sum ? 0 : 1;
}
