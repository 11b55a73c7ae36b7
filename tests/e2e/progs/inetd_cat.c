/* An inetd-style server of ours: inetd_cat PORT_FILE COUNT [PREREAD]
 * accepts COUNT connections and runs /bin/cat on each through fork and
 * execve, with the connection as its standard input and output. With
 * PREREAD the child first reads up to that many bytes of the stream in small
 * pieces and writes them back itself, and cat also inherits a duplicate of
 * the connection on descriptor 5: the new image takes the stream where the
 * old one left it, from what the old one had left unread. */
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
  long preread = argc > 3 ? atol(argv[3]) : 0;
  for (int i = 0; i < count; ++i) {
    int c = accept(l, NULL, NULL);
    if (c < 0) die("accept");
    pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      close(l);
      /* Pieces smaller than what arrives at once: what is left of a
       * message stays in the old image's hands. */
      char buf[1000];
      for (long done = 0; done < preread;) {
        size_t want = preread - done < (long)sizeof buf ? (size_t)(preread - done) : sizeof buf;
        ssize_t n = read(c, buf, want);
        if (n <= 0) die("read before the exec");
        if (write_all(c, buf, (size_t)n) != 0) die("write before the exec");
        done += n;
      }
      if (dup2(c, 0) < 0 || dup2(c, 1) < 0) die("dup2");
      if (preread > 0 && dup2(c, 5) < 0) die("dup2");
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
