/* A server of ours that hands each connection it accepts to a child made
 * one way or another: spawn_server PORT_FILE CHILD MODE... accepts one
 * connection per MODE, in order, and gives it to the child CHILD (fd_child,
 * as "CHILD 3 MODE" with the connection at descriptor 3) or, for "exec", to
 * /bin/echo as its standard input and output. The parent closes its own
 * copy right after the child is made, and checks the child's status. */
#include <fcntl.h>
#include <libgen.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "common.h"

extern char **environ;

static const char *child;

static int check_status(const char *mode, int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
  fprintf(stderr, "%s: child status %#x\n", mode, status);
  return 1;
}

static int reap(const char *mode, pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) die("waitpid");
  return check_status(mode, status);
}

/* Moves conn to descriptor 3, inherited. */
static void to_three(int conn) {
  if (conn == 3) return;
  if (dup2(conn, 3) != 3) die("dup2");
  close(conn);
}

static int serve(const char *mode, int conn) {
  char *args[] = {(char *)child, "3", (char *)mode, NULL};
  char command[512];
  snprintf(command, sizeof command, "%s 3 %s", child, mode);
  pid_t pid;
  if (strcmp(mode, "spawn") == 0) {
    /* The connection stays close-on-exec: the file action gives it to the
     * child. */
    fcntl(conn, F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, conn, 3);
    posix_spawn_file_actions_addopen(&fa, 5, "/dev/null", O_RDONLY, 0);
    int rc = posix_spawn(&pid, child, &fa, NULL, args, environ);
    close(conn);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      errno = rc;
      die("posix_spawn");
    }
    return reap(mode, pid);
  }
  if (strcmp(mode, "spawnp") == 0) {
    to_three(conn);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    char copy[512];
    snprintf(copy, sizeof copy, "%s", child);
    char *name = basename(copy);
    int rc = posix_spawnp(&pid, name, NULL, &attr, args, environ);
    close(3);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      errno = rc;
      die("posix_spawnp");
    }
    return reap(mode, pid);
  }
  if (strcmp(mode, "system") == 0 || strcmp(mode, "shell") == 0) {
    to_three(conn);
    /* A command that is not the shell's last: the shell makes a child for
     * it instead of becoming it. */
    if (strcmp(mode, "shell") == 0) strcat(command, "; true");
    int status = system(command);
    close(3);
    return check_status(mode, status);
  }
  if (strcmp(mode, "popen") == 0) {
    to_three(conn);
    FILE *out = popen(command, "r");
    close(3);
    if (out == NULL) die("popen");
    char line[128] = "";
    if (fgets(line, sizeof line, out) == NULL || strcmp(line, "done popen\n") != 0) {
      fprintf(stderr, "popen: read \"%s\"\n", line);
      pclose(out);
      return 1;
    }
    return check_status(mode, pclose(out));
  }
  if (strcmp(mode, "vfork") == 0 || strcmp(mode, "exec") == 0) {
    pid = strcmp(mode, "vfork") == 0 ? vfork() : fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      if (strcmp(mode, "exec") == 0) {
        dup2(conn, 0);
        dup2(conn, 1);
        close(conn);
        execl("/bin/echo", "echo", "exec", (char *)NULL);
      } else {
        dup2(conn, 3);
        execv(child, args);
      }
      _exit(127);
    }
    close(conn);
    return reap(mode, pid);
  }
  fprintf(stderr, "unknown mode %s\n", mode);
  return 1;
}

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s PORT_FILE CHILD MODE...\n", argv[0]);
    return 2;
  }
  child = argv[2];
  int port;
  int l = listen_on(0, &port);
  fcntl(l, F_SETFD, FD_CLOEXEC);
  FILE *f = fopen(argv[1], "w");
  if (!f) die("port file");
  fprintf(f, "%d\n", port);
  fclose(f);
  int bad = 0;
  for (int i = 3; i < argc; i++) {
    int conn = accept(l, NULL, NULL);
    if (conn < 0) die("accept");
    bad |= serve(argv[i], conn);
  }
  close(l);
  return bad;
}
