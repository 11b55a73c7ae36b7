/* Bytes between descriptors and many messages in one call, on TCP and UDP
 * sockets: sendfile from a file, splice from a pipe and into one,
 * sendmmsg and recvmmsg. Every byte is checked where it arrives. It prints
 * what every step found, so that a run on kernel sockets and a run through
 * a preloaded library can be compared line by line. */
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/uio.h>
#include <sys/wait.h>

#include "common.h"

static const char *yes(int v) { return v ? "yes" : "no"; }

/* The call is made while the arguments are evaluated, so errno here still belongs to it. It is
   named only for -1. */
static void answer(const char *what, long rc) {
  printf("%s: %ld %s\n", what, rc, rc == -1 ? strerror(errno) : "");
}

/* Reads exactly len bytes from fd; the FNV-1a of them. */
static uint64_t read_hash(int fd, size_t len) {
  /* Each read asks for at most what is left of len, so bytes meant for a later step stay in the
     descriptor. An end before len bytes counts as a failure. */
  static char buf[65536];
  uint64_t h = FNV_START;
  while (len > 0) {
    ssize_t n = read(fd, buf, len < sizeof buf ? len : sizeof buf);
    if (n <= 0) die("read");
    h = fnv(h, buf, (size_t)n);
    len -= (size_t)n;
  }
  return h;
}

static void tcp_pair(int *c, int *s) {
  int port;
  int l = listen_on(0, &port);
  *c = connect_to(port);
  *s = accept(l, NULL, NULL);
  if (*s < 0) die("accept");
  /* The accepted connection does not depend on its listener, which served this one pair only. */
  close(l);
}

static void files(int c, int s) {
  enum { kSize = 3 << 20 };
  static char content[kSize];
  /* i * 31 alone would repeat every 256 bytes. Adding i / 4096 shifts each block by one: byte 0 is
     0 and byte 4096 is 1, so data taken from a neighbouring block shows up in the hash. */
  for (size_t i = 0; i < sizeof content; ++i) content[i] = (char)(i * 31 + i / 4096);
  char path[] = "/tmp/data_calls.XXXXXX";
  int f = mkstemp(path);
  if (f < 0 || write(f, content, sizeof content) != (ssize_t)sizeof content) die("file");
  unlink(path);

  /* The receiver takes the bytes as they come, so that the sender never
   * waits on a full socket for long. */
  off_t off = 1000;
  size_t want = (1 << 20) + 123;
  /* Given an offset pointer, sendfile advances off and leaves the file position alone. Here off
     goes from 1000 to 1049699 while the position must still be 77. */
  lseek(f, 77, SEEK_SET);
  if (fork() == 0) {
    uint64_t h = read_hash(s, want);
    /* The verdict travels as the exit status, which the parent prints as intact only when it is 0. */
    _exit(h == fnv(FNV_START, content + 1000, want) ? 0 : 1);
  }
  size_t sent = 0;
  while (sent < want) {
    ssize_t n = sendfile(c, f, &off, want - sent);
    if (n <= 0) die("sendfile");
    sent += (size_t)n;
  }
  int status;
  wait(&status);
  printf("sendfile at an offset: %zu bytes, offset %ld, position %ld, bytes intact %s\n", sent, (long)off,
         (long)lseek(f, 0, SEEK_CUR), yes(status == 0));

  /* From 2 MiB, 1 MiB of the file is left. With no offset pointer sendfile uses and moves the
     position, so asking for 4 MiB stops at the end, 3145728, and the next call returns 0. */
  lseek(f, 2 << 20, SEEK_SET);
  if (fork() == 0) _exit(read_hash(s, 1 << 20) == fnv(FNV_START, content + (2 << 20), 1 << 20) ? 0 : 1);
  sent = 0;
  for (;;) {
    ssize_t n = sendfile(c, f, NULL, 4 << 20);
    if (n < 0) die("sendfile");
    if (n == 0) break;
    sent += (size_t)n;
  }
  wait(&status);
  printf("sendfile from the position to the end: %zu bytes, position %ld, bytes intact %s\n", sent,
         (long)lseek(f, 0, SEEK_CUR), yes(status == 0));
  answer("copy_file_range into a socket", (long)copy_file_range(f, NULL, c, NULL, 10, 0));
  close(f);
}

static void pipes(int c, int s) {
  int p[2];
  if (pipe(p) != 0) die("pipe");
  static char bytes[60000];
  for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = (char)(i * 7);
  /* Nobody reads the pipe yet, so the whole write has to fit in it; 60000 bytes stay below the
     usual 65536 of a Linux pipe. */
  if (write(p[1], bytes, sizeof bytes) != (ssize_t)sizeof bytes) die("write pipe");
  size_t moved = 0;
  /* The write end stays open, so a splice on the emptied pipe would block rather than return 0.
     Counting the bytes ends the loop before that. Nothing reads s until then either, so the
     connection has to hold all 60000 bytes. */
  while (moved < sizeof bytes) {
    ssize_t n = splice(p[0], NULL, c, NULL, sizeof bytes - moved, 0);
    if (n <= 0) die("splice");
    moved += (size_t)n;
  }
  printf("splice from a pipe: %zu bytes, intact %s\n", moved,
         yes(read_hash(s, sizeof bytes) == fnv(FNV_START, bytes, sizeof bytes)));

  if (write_all(s, bytes, 5000) != 0) die("write");
  moved = 0;
  while (moved < 5000) {
    /* Capping splice at 2500 - moved keeps it from passing the halfway mark, so both calls carry
       2500 bytes however short the single moves are. */
    ssize_t n = moved < 2500 ? splice(c, NULL, p[1], NULL, 2500 - moved, 0) : sendfile(p[1], c, NULL, 5000 - moved);
    if (n <= 0) die("splice into a pipe");
    moved += (size_t)n;
  }
  printf("splice and sendfile into a pipe: %zu bytes, intact %s\n", moved,
         yes(read_hash(p[0], 5000) == fnv(FNV_START, bytes, 5000)));
  close(p[0]);
  close(p[1]);
}

static void messages(int c, int s) {
  char a[] = "first ", b[] = "second ", d[] = "third";
  /* The lengths leave out the terminating zeros: 6 + 7 + 5 gives the 18 bytes read back below. */
  struct iovec iov[3] = {{a, 6}, {b, 7}, {d, 5}};
  struct mmsghdr m[3];
  memset(m, 0, sizeof m);
  for (int i = 0; i < 3; ++i) {
    m[i].msg_hdr.msg_iov = &iov[i];
    m[i].msg_hdr.msg_iovlen = 1;
  }
  answer("sendmmsg of three on a stream", sendmmsg(c, m, 3, 0));
  printf("their lengths: %u %u %u\n", m[0].msg_len, m[1].msg_len, m[2].msg_len);
  char got[18];
  size_t have = 0;
  while (have < sizeof got) {
    ssize_t n = read(s, got + have, sizeof got - have);
    if (n <= 0) die("read");
    have += (size_t)n;
  }
  printf("arrived in order: %s\n", yes(memcmp(got, "first second third", 18) == 0));

  int u = socket(AF_INET, SOCK_DGRAM, 0), v = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in ua = loopback(0);
  socklen_t len = sizeof ua;
  if (bind(u, (struct sockaddr *)&ua, sizeof ua) != 0 || getsockname(u, (struct sockaddr *)&ua, &len) != 0)
    die("udp");
  /* With v connected, the message headers need no destination address. */
  if (connect(v, (struct sockaddr *)&ua, sizeof ua) != 0) die("connect udp");
  char out[5][32];
  struct iovec oiov[5];
  struct mmsghdr om[5];
  memset(om, 0, sizeof om);
  for (int i = 0; i < 5; ++i) {
    snprintf(out[i], sizeof out[i], "datagram %d", i);
    oiov[i].iov_base = out[i];
    /* Each datagram has its own length, 11 to 15 bytes with the terminating zero, so msg_len also
       tells them apart. */
    oiov[i].iov_len = strlen(out[i]) + 1 + (size_t)i;
    om[i].msg_hdr.msg_iov = &oiov[i];
    om[i].msg_hdr.msg_iovlen = 1;
  }
  answer("sendmmsg of five datagrams", sendmmsg(v, om, 5, 0));
  char in[8][64];
  struct iovec iiov[8];
  struct mmsghdr im[8];
  int total = 0, intact = 1;
  while (total < 5) {
    memset(im, 0, sizeof im);
    for (int i = 0; i < 8; ++i) {
      iiov[i].iov_base = in[i];
      iiov[i].iov_len = sizeof in[i];
      im[i].msg_hdr.msg_iov = &iiov[i];
      im[i].msg_hdr.msg_iovlen = 1;
    }
    /* MSG_WAITFORONE blocks for the first datagram only. Without it the call would wait for eight
       when just five were sent. */
    int n = recvmmsg(u, im, 8, MSG_WAITFORONE, NULL);
    if (n <= 0) die("recvmmsg");
    /* total runs on across rounds and picks the sent datagram to compare with; the test total < 5
       comes first so that a surplus one never indexes past the arrays. */
    for (int i = 0; i < n; ++i, ++total)
      intact &= total < 5 && im[i].msg_len == oiov[total].iov_len && strcmp(in[i], out[total]) == 0;
  }
  printf("recvmmsg took %d datagrams, intact %s\n", total, yes(intact));
  answer("recvmmsg of an empty socket that does not wait", recvmmsg(u, im, 8, MSG_DONTWAIT, NULL));
  close(u);
  close(v);
}

/* The steps share one connection, so each must read all it sent, or the next would find leftover
   bytes. */
int main(void) {
  int c, s;
  tcp_pair(&c, &s);
  files(c, s);
  pipes(c, s);
  messages(c, s);
  return 0;
}
