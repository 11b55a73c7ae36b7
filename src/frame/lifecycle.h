// The process lifecycle: the fork-handler lists and the three handlers that
// registration installs.
#ifndef TCP_FRAME_LIFECYCLE_H
#define TCP_FRAME_LIFECYCLE_H

#include <stdint.h>
#include <sys/types.h>

namespace tcp {

// Set in a forked child whose parent tells the stack of it (OP_FORK) and
// needs nothing back from it: the child registers (as the child of
// owed_parent_tgid) at the gate of its first call of the library, as a
// PTCPAUTO process does, so that a child that ends without one costs the
// stack nothing. Registration needs system calls that a process's own
// restrictions may forbid (a privilege-separated child's descriptor limit
// and system call filter): a child that restricts itself before any call
// of the library cannot register afterwards. Written under init_lock, or in the child before it runs; read without a
// lock.
extern int fork_registration_owed;
extern uint32_t owed_parent_tgid;

// Whether the hub saw this process connect under the id the kernel gives
// it here (its pid namespace is the stack's, or maps the same ids): then
// the kernel's id of a child names it for the stack as well. Set by each
// registration.
extern int stack_sees_own_pid;

// Called by the owed registration, under init_lock, with its answer: what
// child_init does after a registration of its own.
void child_registration_done(int registered);

void tcp_fork_prepare(void *);
void tcp_fork_parent(void *child_pid);
void child_init(void *);

// The C library's fork, found past the library's own.
pid_t libc_fork();

}  // namespace tcp

#endif
