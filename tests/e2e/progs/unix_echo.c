/* A small program of ours for both ABIs: a socketpair echo between a
 * parent and its forked child, a pipe, and a file read, printing what it
 * saw. Its output must not change when the library is preloaded. */
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

int main(int argc, char **argv) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 1;
  pid_t pid = fork();
  if (pid == 0) {
    char buf[64];
    ssize_t n = read(sv[1], buf, sizeof buf);
    for (ssize_t i = 0; i < n; ++i) buf[i] = buf[i] >= 'a' && buf[i] <= 'z' ? buf[i] - 32 : buf[i];
    if (write(sv[1], buf, (size_t)n) != n) _exit(1);
    _exit(0);
  }
  const char *msg = "hello through a socketpair";
  if (write(sv[0], msg, strlen(msg)) < 0) return 1;
  char buf[64] = {0};
  ssize_t n = read(sv[0], buf, sizeof buf - 1);
  int status;
  waitpid(pid, &status, 0);
  printf("echo: %.*s (child %d)\n", (int)n, buf, WEXITSTATUS(status));

  int p[2];
  if (pipe(p) != 0) return 1;
  if (write(p[1], "pipe ok", 7) != 7) return 1;
  n = read(p[0], buf, sizeof buf);
  printf("pipe: %.*s flags %d\n", (int)n, buf, fcntl(p[0], F_GETFL) & O_ACCMODE);

  if (argc > 1) {
    int fd = open(argv[1], O_RDONLY);
    n = fd >= 0 ? read(fd, buf, sizeof buf - 1) : -1;
    printf("file: %zd bytes\n", n);
    close(fd);
  }
  return 0;
}
