// System services of the network operating system that the library relies
// on, in the form this project gives them on Linux.
#ifndef PLATFORM_SYS_SYS_H
#define PLATFORM_SYS_SYS_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

// A doubly linked list through the first two words of each element.
struct RQueueLink {
  RQueueLink *next;
  RQueueLink *prev;
};
struct RQueue {
  RQueueLink *head;
  RQueueLink *tail;
};

extern "C" {

uint16_t sysmgr_vdc_get(void);
uint32_t ksink_get_epid(pid_t pid);
// Copies the name of process pid (at most 32 bytes and a NUL) into buf;
// answers the name's length, 0 when the process has none.
int ksink_get_name_by_pid(pid_t pid, char *buf, size_t size);
void ksink_get_global_context(void *context);
int ksink_snprintf(char *buf, size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Copies at most size - 1 bytes of src and always NUL-terminates.
void ksink_strcpy(char *dst, size_t size, const char *src);
// The C library's own fdopen, past the library's.
FILE *ksink_sys_fdopen(int fd, const char *mode);
// The next definition of name after the library's own (dlsym RTLD_NEXT).
void *sys_next_symbol(const char *name);
void syslog_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int tsp_should_sched_yield(void);

void rqueue_init(RQueue *q);
void renqueue(RQueue *q, void *elem);
void runqueue(RQueue *q, void *elem);

}  // extern "C"

// The C library's own definition of name, found past the library's, which
// exports many of the same names: looked up on first use and kept in
// *cache. Null when the C library has none.
template <typename Fn>
inline Fn libc_next(const char *name, Fn *cache) {
  Fn fn = __atomic_load_n(cache, __ATOMIC_ACQUIRE);
  if (fn == nullptr) {
    fn = reinterpret_cast<Fn>(sys_next_symbol(name));
    if (fn != nullptr) __atomic_store_n(cache, fn, __ATOMIC_RELEASE);
  }
  return fn;
}

#endif
