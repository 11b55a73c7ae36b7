/* An inetd-style server of ours: inetd_cat PORT_FILE COUNT accepts COUNT
 * connections and runs /bin/cat on each through fork and execve, with the
 * connection as its standard input and output. */
#include <signal.h>
#include <sys/wait.h>

#include "common.h"

int main(int argc, char **argv, char **envp) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s PORT_FILE COUNT\n", argv[0]);
    return 2;
  }
  int port;
  int l = listen_on(0, &port);
  FILE *f = fopen(argv[1], "w");
  if (!f) die("port file");
  fprintf(f, "%d\n", port);
  fclose(f);
  int count = atoi(argv[2]);
  for (int i = 0; i < count; ++i) {
    int c = accept(l, NULL, NULL);
    if (c < 0) die("accept");
    pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      close(l);
      if (dup2(c, 0) < 0 || dup2(c, 1) < 0) die("dup2");
      close(c);
      char *args[] = {(char *)"cat", NULL};
      execve("/bin/cat", args, envp);
      die("execve");
    }
    close(c);
  }
  int status, bad = 0;
  while (wait(&status) > 0)
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) bad = 1;
  close(l);
  return bad;
}
