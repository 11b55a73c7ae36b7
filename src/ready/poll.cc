// poll and __poll.
#include <errno.h>

#include "src/frame/gate.h"
#include "src/frame/log.h"
#include "src/kernel/os_syscall.h"

extern "C" int __poll(struct pollfd *fds, nfds_t nfds, int timeout);

namespace tcp {
namespace {

bool entries_hold_stack_socket(const struct pollfd *fds, nfds_t nfds) {
  for (nfds_t i = 0; i < nfds; ++i)
    if (fd_owned(fds[i].fd)) return true;
  return false;
}

}  // namespace
}  // namespace tcp

using namespace tcp;

extern "C" {

TCP_API int __poll(struct pollfd *fds, nfds_t nfds, int timeout) {
  // Without a stack socket among the entries the kernel's own poll gives
  // the exact standard answer.
  if (ptcpauto_gate() != 0) return -1;
  if (!tcp_setup_done || fds == nullptr || !entries_hold_stack_socket(fds, nfds))
    return os_syscall_poll(fds, nfds, timeout);
  return fail(ENOSYS);
}

TCP_API int poll(struct pollfd *fds, nfds_t nfds, int timeout) { return __poll(fds, nfds, timeout); }

}  // extern "C"
