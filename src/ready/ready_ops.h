// The select routine shared by select, the library's larger select calls
// and poll, and the fast TCP checks it calls.
#ifndef TCP_READY_READY_OPS_H
#define TCP_READY_READY_OPS_H

#include <stdint.h>
#include <sys/select.h>
#include <sys/time.h>

#include "tcp_clt/tcp_clt.h"

namespace tcp {

int select_common(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                  struct timeval *timeout, bool large_sets, ReadyFdEntry *rlist,
                  ReadyFdEntry *wlist);

// The select of compatibility mode and of unregistered processes: no fast
// TCP, at most 64 (or 32) words.
int select_compat(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                  struct timeval *timeout, bool large_sets, ReadyFdEntry *rlist,
                  ReadyFdEntry *wlist);

}  // namespace tcp

#endif
