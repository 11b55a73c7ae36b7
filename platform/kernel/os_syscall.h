// The raw kernel calls. Each member issues one system call through the C
// library's generic syscall() and returns its result unchanged (-1 with
// errno on failure, never retried). Nothing in the library reaches the
// kernel any other way, because the library itself exports the C library's
// names. This layer is the floor of the tree: the library and the transport
// both stand on it, and it includes nothing of theirs.
#ifndef PLATFORM_KERNEL_OS_SYSCALL_H
#define PLATFORM_KERNEL_OS_SYSCALL_H

#include "tcp_clt/tcp_clt.h"

// Kernel calls the library needs beyond the exported family; internal.
int os_accept4(int fd, struct sockaddr *addr, socklen_t *addrlen, int flags);
int os_memfd_create(const char *name, unsigned int flags);
int os_ftruncate(int fd, long length);
pid_t os_getpid(void);
// mmap(addr, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0):
// the pages at addr become the file's. 0, or -1 with errno.
int os_map_fixed_shared(void *addr, size_t len, int fd);
// The same with private anonymous memory: the pages at addr become zeroed
// pages of this process alone.
int os_map_fixed_private(void *addr, size_t len);
// The inode of the file open on fd (statx). 0, or -1 with errno.
int os_fd_inode(int fd, uint64_t *ino);

#endif
