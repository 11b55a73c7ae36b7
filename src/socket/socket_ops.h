// Operations of the socket lifecycle family shared with other families.
#ifndef TCP_SOCKET_SOCKET_OPS_H
#define TCP_SOCKET_SOCKET_OPS_H

#include <stdint.h>

namespace tcp {

// The next so_id from socket_seq, skipping 0.
uint32_t next_so_id();

// Has the stack forget fd (OP_CLEANUP); with release, also frees the
// record and the mark. Answers the stack's answer word, or -1 with errno.
int zorn_cleanup(int fd, bool release);

// Has the stack forget the old socket on fd, a number the kernel has just
// handed out while the library still marks it, and drops the library's
// record and mark of it even when the stack refuses. errno is kept.
void forget_stale_socket(int fd);

// The stale-mark clean-up of every call that gets a new descriptor number
// from the kernel: when fd is still marked as a stack socket, register if
// need be and have the stack forget the old socket. 0, or -1 with EACCES
// when the registration fails; fd is then still open, the caller's to give
// back.
int clean_stale_mark(int fd);

// A descriptor the kernel has just made for the caller (negative: the
// kernel's failure, passed on), with its stale mark cleaned. Answers fd, or
// -1 with fd closed when the clean-up fails: the caller would otherwise
// lose it.
int adopt_kernel_fd(int fd);

}  // namespace tcp

#endif
