/*
 * Supplies small system services on top of Linux and the C library: process names from /proc,
 * bounded string helpers, logging through syslog, lookup of later symbol definitions and an
 * intrusive queue. File access goes through the os_syscall_ functions. The queue functions take no
 * lock and allocate nothing, so callers own the elements and serialise access.
 */
#include "platform/sys/sys.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/kernel/os_syscall.h"

extern "C" {

uint16_t sysmgr_vdc_get(void) { return 1; }

uint32_t ksink_get_epid(pid_t pid) { return static_cast<uint32_t>(pid); }

int ksink_get_name_by_pid(pid_t pid, char *buf, size_t size) {
  if (buf == nullptr || size == 0) return 0;
  char path[48];
  snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
  int fd = os_syscall_open(path, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return 0;
  char name[33];
  ssize_t n = os_syscall_read(fd, name, 32);
  os_syscall_close(fd);
  // The trailing newline is stripped below: "bash\n" reads as 5 bytes and leaves 4. With size 3,
  // only "ba" and the NUL are stored and 2 is returned.
  if (n <= 0) return 0;
  while (n > 0 && (name[n - 1] == '\n' || name[n - 1] == '\0')) --n;
  if (n == 0) return 0;
  size_t len = static_cast<size_t>(n) < size - 1 ? static_cast<size_t>(n) : size - 1;
  memcpy(buf, name, len);
  buf[len] = '\0';
  return static_cast<int>(len);
}

void ksink_get_global_context(void *context) { memset(context, 0, 4); }

int ksink_snprintf(char *buf, size_t size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

void ksink_strcpy(char *dst, size_t size, const char *src) {
  if (size == 0) return;
  // A null src gives an empty string. The bounded strnlen also means src needs no NUL within its
  // first size - 1 bytes.
  size_t n = src ? strnlen(src, size - 1) : 0;
  if (n) memcpy(dst, src, n);
  dst[n] = '\0';
}

FILE *ksink_sys_fdopen(int fd, const char *mode) {
  static FILE *(*real)(int, const char *);
  auto fn = libc_next("fdopen", &real);
  return fn != nullptr ? fn(fd, mode) : nullptr;
}

void *sys_next_symbol(const char *name) { return dlsym(RTLD_NEXT, name); }

void syslog_log(int level, const char *fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  // The text goes through "%s" so that percent signs already in it are not taken as conversions.
  syslog(level, "%s", line);
  const char *mirror = getenv("ZORN_LOG");
  if (mirror != nullptr && strcmp(mirror, "stderr") == 0) {
    // Measured again because n is the untruncated length: a 600-byte message has n = 600 but only
    // 511 bytes in line.
    size_t len = strnlen(line, sizeof line);
    os_syscall_write(2, line, len);
  }
}

int tsp_should_sched_yield(void) { return 0; }

void rqueue_init(RQueue *q) { q->head = q->tail = nullptr; }

// The element's first two words become its links, so it must not be in a queue already.
void renqueue(RQueue *q, void *elem) {
  RQueueLink *l = static_cast<RQueueLink *>(elem);
  l->next = nullptr;
  l->prev = q->tail;
  if (q->tail) q->tail->next = l; else q->head = l;
  q->tail = l;
}

void runqueue(RQueue *q, void *elem) {
  RQueueLink *l = static_cast<RQueueLink *>(elem);
  // A null prev means elem is either the head or not queued; the latter returns with nothing
  // changed. Clearing both links at the end makes a repeated removal harmless in the same way.
  if (l->prev) l->prev->next = l->next; else if (q->head == l) q->head = l->next; else return;
  if (l->next) l->next->prev = l->prev; else q->tail = l->prev;
  l->next = l->prev = nullptr;
}

}  // extern "C"
