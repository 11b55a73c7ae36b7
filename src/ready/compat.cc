// The compatibility select and the cancel message.
#include <errno.h>

#include "src/frame/gate.h"
#include "src/frame/log.h"
#include "src/frame/stats.h"
#include "src/kernel/os_syscall.h"
#include "src/ready/ready_ops.h"

using namespace tcp;

extern "C" {

TCP_API int select_common_compat(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                                 struct timeval *timeout, int large_sets, ReadyFdEntry *rlist,
                                 ReadyFdEntry *wlist) {
  switch (gate_b()) {
    case Route::kFail:
      return -1;
    case Route::kKernel:
      count(kStatSelectUnregistered);
      return os_syscall_select(nfds, readfds, writefds, exceptfds, timeout);
    case Route::kStack:
      break;
  }
  return select_common(nfds, readfds, writefds, exceptfds, timeout, large_sets != 0, rlist, wlist);
}

TCP_API int tcp_send_cancel_msg(int opcode) {
  (void)opcode;
  return fail(ENOSYS);
}

}  // extern "C"
