/* Prints the libtcp_clt files mapped into this program under a line naming
 * its class ("== 64" or "== 32"), then executes the rest of its arguments.
 * Only raw system calls reach the kernel, so none of the preloaded library's
 * entry points run: the output shows the dynamic loader's choice alone. */
#include <fcntl.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

extern char **environ;

static void put(const char *s, size_t n) { syscall(SYS_write, 1, s, n); }

static void puts_raw(const char *s) { put(s, strlen(s)); }

int main(int argc, char **argv) {
  static char maps[1 << 18];
  size_t len = 0;
  long fd = syscall(SYS_open, "/proc/self/maps", O_RDONLY);
  if (fd < 0) return 111;
  for (;;) {
    long n = syscall(SYS_read, fd, maps + len, sizeof maps - 1 - len);
    if (n <= 0) break;
    len += (size_t)n;
  }
  syscall(SYS_close, fd);
  maps[len] = '\0';
  puts_raw(sizeof(void *) == 8 ? "== 64\n" : "== 32\n");
  const char *last = "";
  for (char *line = maps; *line != '\0';) {
    char *end = strchr(line, '\n');
    if (end != NULL) *end = '\0';
    const char *path = strchr(line, '/');
    /* One line per file: a library has several mappings in a row. */
    if (path != NULL && strstr(path, "libtcp_clt") != NULL && strcmp(path, last) != 0) {
      puts_raw(path);
      puts_raw("\n");
      last = path;
    }
    if (end == NULL) break;
    line = end + 1;
  }
  if (argc > 1) {
    syscall(SYS_execve, argv[1], argv + 1, environ);
    puts_raw("exec failed\n");
    return 127;
  }
  return 0;
}
