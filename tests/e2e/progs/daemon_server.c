/* A server of ours that daemonizes: daemon_server PORT_FILE COUNT. The
 * parent returns at once; the daemon echoes COUNT connections, one at a
 * time, then exits. */
#include "common.h"

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s PORT_FILE COUNT\n", argv[0]);
    return 2;
  }
  int port;
  int l = listen_on(0, &port);
  char path[4096];
  if (argv[1][0] != '/' && getcwd(path, sizeof path)) {
    strncat(path, "/", sizeof path - strlen(path) - 1);
    strncat(path, argv[1], sizeof path - strlen(path) - 1);
  } else {
    snprintf(path, sizeof path, "%s", argv[1]);
  }
  if (daemon(0, 0) != 0) die("daemon");
  FILE *f = fopen(path, "w");
  if (!f) _exit(1);
  fprintf(f, "%d\n", port);
  fclose(f);
  int count = atoi(argv[2]);
  for (int i = 0; i < count; ++i) {
    int c = accept(l, NULL, NULL);
    if (c < 0) _exit(1);
    char buf[4096];
    ssize_t n;
    while ((n = read(c, buf, sizeof buf)) > 0)
      if (write_all(c, buf, (size_t)n) != 0) break;
    close(c);
  }
  return 0;
}
