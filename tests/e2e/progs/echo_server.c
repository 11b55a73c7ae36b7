/* A server of ours that multiplexes its connections with select or with
 * poll: echo_server select|poll PORT_FILE [MAX_CONNECTIONS] [http]. It
 * writes its port to PORT_FILE and echoes every byte back, or with "http"
 * answers every HTTP request with a small page, keeping the connection; it
 * exits after MAX_CONNECTIONS connections have come and gone (0: never). */
#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>

#include "common.h"

#define MAXC 1000

static void write_port(const char *path, int port) {
  char tmp[4096];
  snprintf(tmp, sizeof tmp, "%s.tmp", path);
  FILE *f = fopen(tmp, "w");
  if (!f) die("port file");
  fprintf(f, "%d\n", port);
  fclose(f);
  if (rename(tmp, path) != 0) die("rename");
}

static int http_mode;
static char pending[FD_SETSIZE][4];  /* the last bytes of each connection */

static const char page[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 22\r\n"
    "Connection: keep-alive\r\n\r\nhello from the server\n";

/* Serves what is there; 0 to keep the connection, -1 when it ended. */
static int serve(int fd) {
  char buf[65536];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n <= 0) return -1;
  if (!http_mode) return write_all(fd, buf, (size_t)n);
  /* One answer per end of request headers, which may straddle reads. */
  for (ssize_t i = 0; i < n; ++i) {
    char *t = pending[fd];
    memmove(t, t + 1, 3);
    t[3] = buf[i];
    if (memcmp(t, "\r\n\r\n", 4) == 0 && write_all(fd, page, sizeof page - 1) != 0) return -1;
  }
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s select|poll PORT_FILE [MAX_CONNECTIONS] [http]\n", argv[0]);
    return 2;
  }
  int use_poll = strcmp(argv[1], "poll") == 0;
  long max = argc > 3 ? atol(argv[3]) : 0;
  http_mode = argc > 4 && strcmp(argv[4], "http") == 0;
  int port;
  int l = listen_on(0, &port);
  write_port(argv[2], port);
  int conns[MAXC];
  int n = 0;
  long done = 0;
  while (max == 0 || done < max || n > 0) {
    int ready[MAXC + 1];
    int nready = 0;
    if (use_poll) {
      struct pollfd p[MAXC + 1];
      p[0].fd = l;
      p[0].events = POLLIN;
      for (int i = 0; i < n; ++i) {
        p[i + 1].fd = conns[i];
        p[i + 1].events = POLLIN;
      }
      if (poll(p, (nfds_t)n + 1, -1) < 0) {
        if (errno == EINTR) continue;
        die("poll");
      }
      for (int i = 0; i <= n; ++i)
        if (p[i].revents) ready[nready++] = p[i].fd;
    } else {
      fd_set r;
      FD_ZERO(&r);
      FD_SET(l, &r);
      int maxfd = l;
      for (int i = 0; i < n; ++i) {
        FD_SET(conns[i], &r);
        if (conns[i] > maxfd) maxfd = conns[i];
      }
      if (select(maxfd + 1, &r, NULL, NULL, NULL) < 0) {
        if (errno == EINTR) continue;
        die("select");
      }
      if (FD_ISSET(l, &r)) ready[nready++] = l;
      for (int i = 0; i < n; ++i)
        if (FD_ISSET(conns[i], &r)) ready[nready++] = conns[i];
    }
    for (int k = 0; k < nready; ++k) {
      int fd = ready[k];
      if (fd == l) {
        int c = accept(l, NULL, NULL);
        if (c < 0) die("accept");
        if (n == MAXC || c >= FD_SETSIZE) {
          close(c);
          continue;
        }
        memset(pending[c], 0, sizeof pending[c]);
        conns[n++] = c;
        continue;
      }
      if (serve(fd) == 0) continue;
      close(fd);
      ++done;
      for (int i = 0; i < n; ++i)
        if (conns[i] == fd) {
          conns[i] = conns[--n];
          break;
        }
    }
  }
  close(l);
  return 0;
}
