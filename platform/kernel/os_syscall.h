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

#endif
