// The select routine shared by select, the library's larger select calls
// and poll, and the fast TCP checks it calls.
#ifndef TCP_READY_READY_OPS_H
#define TCP_READY_READY_OPS_H

#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <sys/select.h>
#include <sys/time.h>

#include "src/frame/gate.h"
#include "tcp_clt/tcp_clt.h"

namespace tcp {

// mask: the signal mask the kernel applies while the call waits, as ppoll
// and pselect take it; null to wait under the caller's own.
int select_common(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                  struct timeval *timeout, bool large_sets, ReadyFdEntry *rlist,
                  ReadyFdEntry *wlist, const sigset_t *mask = nullptr);

// The select of compatibility mode and of unregistered processes: no fast
// TCP, at most 64 (or 32) words.
int select_compat(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                  struct timeval *timeout, bool large_sets, ReadyFdEntry *rlist,
                  ReadyFdEntry *wlist, const sigset_t *mask = nullptr);

// poll and ppoll: kFail when the gate fails, kKernel when the kernel's own
// poll answers (no stack socket among the entries, or no registration),
// kStack when poll_entries must.
Route poll_route(const struct pollfd *fds, nfds_t nfds);
// The entries waited on as select waits on their descriptors, with mask
// applied during the wait (null: the caller's own).
int poll_entries(struct pollfd *fds, nfds_t nfds, struct timeval *timeout, const sigset_t *mask);

}  // namespace tcp

#endif
