// The select routine shared by select, the library's larger select calls
// and poll.
#ifndef TCP_READY_READY_OPS_H
#define TCP_READY_READY_OPS_H

#include <sys/select.h>
#include <sys/time.h>

#include "tcp_clt/tcp_clt.h"

namespace tcp {

int select_common(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                  struct timeval *timeout, bool large_sets, ReadyFdEntry *rlist,
                  ReadyFdEntry *wlist);

}  // namespace tcp

#endif
