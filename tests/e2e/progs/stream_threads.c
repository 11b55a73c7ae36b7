/* Streams both ways over several connections at once and checks every
 * byte, also when one side is killed midway.
 *
 *   stream_threads server PORTFILE MIB CONNS PROGRESS [CLIENT_PROGRESS]
 *   stream_threads client PORT MIB CONNS PROGRESS [--until-broken]
 *   stream_threads sent PROGRESS CONNS
 *
 * Each of CONNS connections carries MIB/CONNS MiB each way, a sender and a
 * receiver thread at either end; the client begins each stream with its
 * connection's number. Every byte is compared with the stream its sender
 * made (a generator per connection and direction). PROGRESS is a file of
 * 2 * CONNS 64-bit counts, updated as the transfer goes: the bytes each
 * sender's writes have taken, then the bytes each receiver has checked.
 * A server given CLIENT_PROGRESS reads slowly, so that the buffers on the
 * way fill up, sends nothing (a socket closed with bytes unread resets its
 * connection and drops what it had queued, which would lose bytes on
 * kernel sockets too), takes a connection that ends early (its client
 * killed) as the end of that stream and, once every stream has ended,
 * checks that each connection brought at least what the client's writes
 * took (nothing a write accepted is lost, whatever happened to the
 * client). A client
 * with --until-broken takes a connection that breaks (its peer killed) as
 * the end of that stream; it writes its pid to PROGRESS.pid. `sent` prints
 * the total the client's writes took.
 * Exit status: 0 all is well, 1 a byte differs, 2 usage, 3 a stream ended
 * early, 4 bytes a write took never arrived. */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>

#include "common.h"

#define MAX_CONNS 64
#define BLOCK 65536

struct gen {
  uint32_t x;
};

static void gen_init(struct gen *g, uint32_t seed) { g->x = seed * 2654435761u + 1; }

static void gen_fill(struct gen *g, unsigned char *buf, size_t n) {
  for (size_t i = 0; i < n; i += 4) {
    g->x = g->x * 1103515245u + 12345u;
    uint32_t v = g->x ^ (g->x >> 15);
    size_t k = n - i < 4 ? n - i : 4;
    memcpy(buf + i, &v, k);
  }
}

static long long per_conn;
static int conns;
static int until_broken;
static int slow_reader;
static int one_way; /* the server only receives */
static volatile uint64_t *progress;  /* sent[conns], checked[conns] */
static int corrupt, short_stream;

static volatile uint64_t *map_progress(const char *path, int n, int create) {
  int fd = open(path, O_RDWR | (create ? O_CREAT | O_TRUNC : 0), 0600);
  if (fd < 0) die(path);
  size_t len = sizeof(uint64_t) * 2 * (size_t)n;
  if (create && ftruncate(fd, (off_t)len) != 0) die("ftruncate");
  void *p = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) die("mmap");
  close(fd);
  return (volatile uint64_t *)p;
}

struct side {
  int fd;
  int conn;
  uint32_t seed;
};

static void *sender(void *arg) {
  struct side *s = (struct side *)arg;
  static __thread unsigned char buf[BLOCK];
  struct gen g;
  gen_init(&g, s->seed);
  for (long long left = one_way ? 0 : per_conn; left > 0;) {
    size_t n = left < BLOCK ? (size_t)left : BLOCK;
    gen_fill(&g, buf, n);
    size_t off = 0;
    while (off < n) {
      ssize_t w = write(s->fd, buf + off, n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        if (!until_broken) {
          fprintf(stderr, "connection %d: write: %s\n", s->conn, strerror(errno));
          __sync_fetch_and_add(&short_stream, 1);
        }
        return NULL;
      }
      off += (size_t)w;
      __atomic_store_n(&progress[s->conn], __atomic_load_n(&progress[s->conn], __ATOMIC_RELAXED) + (uint64_t)w,
                       __ATOMIC_RELAXED);
    }
    left -= (long long)n;
  }
  shutdown(s->fd, SHUT_WR);
  return NULL;
}

static void *receiver(void *arg) {
  struct side *s = (struct side *)arg;
  static __thread unsigned char want[BLOCK], got[BLOCK];
  struct gen g;
  gen_init(&g, s->seed);
  long long done = 0;
  size_t have = 0, at = 0; /* bytes of want made, and checked */
  for (;;) {
    ssize_t n = read(s->fd, got, sizeof got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n;) {
      if (at == have) {
        long long left = per_conn - done - (long long)i;
        if (left <= 0) {
          fprintf(stderr, "connection %d: more bytes than were sent\n", s->conn);
          __sync_fetch_and_add(&corrupt, 1);
          return NULL;
        }
        have = left < BLOCK ? (size_t)left : BLOCK;
        gen_fill(&g, want, have);
        at = 0;
      }
      size_t k = have - at < (size_t)(n - i) ? have - at : (size_t)(n - i);
      if (memcmp(want + at, got + i, k) != 0) {
        fprintf(stderr, "connection %d: bytes differ after %lld\n", s->conn, done + i);
        __sync_fetch_and_add(&corrupt, 1);
        return NULL;
      }
      at += k;
      i += (ssize_t)k;
    }
    done += n;
    __atomic_store_n(&progress[conns + s->conn], (uint64_t)done, __ATOMIC_RELAXED);
    if (slow_reader) usleep(1000);
  }
  if (done != per_conn && !until_broken) {
    fprintf(stderr, "connection %d: the stream ended after %lld of %lld bytes\n", s->conn, done, per_conn);
    __sync_fetch_and_add(&short_stream, 1);
  }
  return NULL;
}

/* Runs both directions of a connection to their end. */
static void run_conn(int fd, int conn, uint32_t send_seed, uint32_t recv_seed, pthread_t *t) {
  struct side *out = malloc(sizeof *out), *in = malloc(sizeof *in);
  *out = (struct side){fd, conn, send_seed};
  *in = (struct side){fd, conn, recv_seed};
  pthread_create(&t[0], NULL, sender, out);
  pthread_create(&t[1], NULL, receiver, in);
}

static int finish(pthread_t *t, int n) {
  for (int i = 0; i < n; i++) pthread_join(t[i], NULL);
  if (corrupt) return 1;
  if (short_stream) return 3;
  return 0;
}

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc == 4 && strcmp(argv[1], "sent") == 0) {
    int n = atoi(argv[3]);
    volatile uint64_t *p = map_progress(argv[2], n, 0);
    unsigned long long total = 0;
    for (int i = 0; i < n; i++) total += p[i];
    printf("%llu\n", total);
    return 0;
  }
  if (argc < 6) {
    fprintf(stderr, "usage: %s server PORTFILE MIB CONNS PROGRESS [CLIENT_PROGRESS] | client PORT MIB CONNS "
                    "PROGRESS [--until-broken]\n", argv[0]);
    return 2;
  }
  conns = atoi(argv[4]);
  if (conns < 1 || conns > MAX_CONNS) return 2;
  per_conn = atoll(argv[3]) * 1048576LL / conns;
  progress = map_progress(argv[5], conns, 1);
  pthread_t t[2 * MAX_CONNS];
  if (strcmp(argv[1], "server") == 0) {
    until_broken = slow_reader = one_way = argc > 6;
    int port;
    int l = listen_on(0, &port);
    FILE *f = fopen(argv[2], "w");
    if (f == NULL) die("port file");
    fprintf(f, "%d\n", port);
    fclose(f);
    int seen[MAX_CONNS] = {0};
    for (int i = 0; i < conns; i++) {
      int fd = accept(l, NULL, NULL);
      if (fd < 0) die("accept");
      int32_t conn = -1;
      size_t got = 0;
      while (got < sizeof conn) {
        ssize_t r = read(fd, (char *)&conn + got, sizeof conn - got);
        if (r <= 0) die("connection number");
        got += (size_t)r;
      }
      if (conn < 0 || conn >= conns || seen[conn]++) {
        fprintf(stderr, "bad connection number %d\n", conn);
        return 1;
      }
      run_conn(fd, conn, 2000 + (uint32_t)conn, 1000 + (uint32_t)conn, &t[2 * i]);
    }
    int rc = finish(t, 2 * conns);
    if (rc == 0 && argc > 6) {
      volatile uint64_t *client = map_progress(argv[6], conns, 0);
      for (int i = 0; i < conns; i++) {
        if (progress[conns + i] < client[i]) {
          fprintf(stderr, "connection %d: the client's writes took %llu bytes, %llu arrived\n", i,
                  (unsigned long long)client[i], (unsigned long long)progress[conns + i]);
          rc = 4;
        }
      }
    }
    return rc;
  }
  if (strcmp(argv[1], "client") == 0) {
    until_broken = argc > 6 && strcmp(argv[6], "--until-broken") == 0;
    char pidfile[4096];
    snprintf(pidfile, sizeof pidfile, "%s.pid", argv[5]);
    FILE *pf = fopen(pidfile, "w");
    if (pf == NULL) die("pid file");
    fprintf(pf, "%d\n", (int)getpid());
    fclose(pf);
    int port = atoi(argv[2]);
    for (int i = 0; i < conns; i++) {
      int fd = connect_to(port);
      int32_t conn = i;
      if (write_all(fd, &conn, sizeof conn) != 0) die("connection number");
      run_conn(fd, i, 1000 + (uint32_t)i, 2000 + (uint32_t)i, &t[2 * i]);
    }
    return finish(t, 2 * conns);
  }
  return 2;
}
