// Readiness of fast TCP sockets.
#include <errno.h>

#include "platform/kernel/os_syscall.h"
#include "src/frame/log.h"

using namespace tcp;

extern "C" {

TCP_API int select_fast_tcp_sockets(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                                    ReadyFdEntry *rlist, ReadyFdEntry *wlist, int *n_rl,
                                    int *n_wl) {
  (void)nfds;
  (void)readfds;
  (void)writefds;
  (void)exceptfds;
  (void)rlist;
  (void)wlist;
  (void)n_rl;
  (void)n_wl;
  return fail(ENOSYS);
}

TCP_API int zorn_socklib_populate_r_fd_list(int nfds, const fd_set *readfds, ReadyFdEntry *rlist) {
  (void)nfds;
  (void)readfds;
  (void)rlist;
  return fail(ENOSYS);
}

}  // extern "C"
