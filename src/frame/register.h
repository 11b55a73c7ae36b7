// Registration with the stack process, and teardown.
#ifndef TCP_FRAME_REGISTER_H
#define TCP_FRAME_REGISTER_H

#include <pthread.h>
#include <stdint.h>

namespace tcp {

// init_lock: a recursive mutex held for the whole of a registration, a
// teardown and the fast TCP switch; first in the lock order.
extern pthread_mutex_t init_lock;

// Registers the process; 1 when it is registered (or registration is
// already running on this thread), 0 when it failed.
int tcp_register(const char *name, uint32_t flags, const uint32_t *parent_tgid);

// Sends OP_HELLO and waits up to 30 seconds for a zero error; the reply is
// released on every path. 0 or -1.
int tcp_hello_probe();

// The connection to the stack was reset under a thread queue bound in
// epoch: the stack that served the process has gone. The first thread to
// see it (epoch still current) ends the registration, moves every stack
// socket to stale_fd_map and counts the epoch on, so that each thread
// binds a new queue on its next request; the process registers again on
// its next call (the PTCPAUTO gate, socket creation or tcp_clt_init), and
// a stack that still knows it hands its sockets back then. errno is kept.
void tcp_stack_lost(uint32_t epoch);

// Set from the loss of a stack until the next registration; while it is,
// the PTCPAUTO gate tries to register at most once a kStackQuietMs
// (next_register_ms) and lets the call go on without a stack when that
// fails.
extern int stack_lost;
extern int64_t next_register_ms;

// Leaves "PTCPAUTO=value" in the environment (ptcpauto_env).
void ptcpauto_env_set(int value);

}  // namespace tcp

#endif
