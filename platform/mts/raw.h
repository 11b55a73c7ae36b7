// The few kernel calls the client side needs that the os_syscall_* layer
// does not provide. They go straight to the system call instruction
// (os_raw_syscall) so that nothing here can land on a name the library
// itself exports.
#ifndef PLATFORM_MTS_RAW_H
#define PLATFORM_MTS_RAW_H

#include <stddef.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/kernel/raw_syscall.h"

namespace mts_raw {

inline void *map_shared(int fd, size_t len) {
#if defined(__i386__)
  long r = os_raw_syscall(SYS_mmap2, 0, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
#else
  long r = os_raw_syscall(SYS_mmap, 0, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
#endif
  // os_raw_syscall has already turned a kernel error into -1 with errno.
  return r == -1 ? MAP_FAILED : reinterpret_cast<void *>(r);
}

inline int unmap(void *addr, size_t len) {
  return static_cast<int>(os_raw_syscall(SYS_munmap, addr, len));
}

// A forked child does not inherit the mapping at all.
inline int dont_fork(void *addr, size_t len) {
  return static_cast<int>(os_raw_syscall(SYS_madvise, addr, len, MADV_DONTFORK));
}

// dup2 would clear close-on-exec on the target; dup3 sets it as asked.
inline int dup3(int oldfd, int newfd, int flags) {
  return static_cast<int>(os_raw_syscall(SYS_dup3, oldfd, newfd, flags));
}

}  // namespace mts_raw

#endif
