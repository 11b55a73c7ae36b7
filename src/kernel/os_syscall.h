// The raw kernel calls. Each member issues one system call through the C
// library's generic syscall() and returns its result unchanged (-1 with
// errno on failure, never retried). Nothing in the library reaches the
// kernel any other way, because the library itself exports the C library's
// names.
#ifndef TCP_KERNEL_OS_SYSCALL_H
#define TCP_KERNEL_OS_SYSCALL_H

#include "tcp_clt/tcp_clt.h"

#define TCP_API __attribute__((visibility("default")))

// Kernel calls the library needs beyond the exported family; internal.
int os_accept4(int fd, struct sockaddr *addr, socklen_t *addrlen, int flags);

#endif
