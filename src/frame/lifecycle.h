// The process lifecycle: the fork-handler lists and the three handlers that
// registration installs.
#ifndef TCP_FRAME_LIFECYCLE_H
#define TCP_FRAME_LIFECYCLE_H

#include <sys/types.h>

namespace tcp {

void tcp_fork_prepare(void *);
void tcp_fork_parent(void *child_pid);
void child_init(void *);

// The C library's fork, found past the library's own.
pid_t libc_fork();

}  // namespace tcp

#endif
