// accept.
#include <errno.h>

#include "src/frame/gate.h"
#include "src/frame/log.h"
#include "src/frame/stats.h"
#include "src/kernel/os_syscall.h"
#include "src/socket/socket_ops.h"

namespace tcp {
namespace {

int accept_stack(int fd, struct sockaddr *addr, socklen_t *len) {
  (void)fd;
  (void)addr;
  (void)len;
  return fail(ENOSYS);
}

}  // namespace
}  // namespace tcp

using namespace tcp;

extern "C" TCP_API int accept(int fd, struct sockaddr *addr, socklen_t *len) {
  switch (gate_a(fd)) {
    case Route::kFail:
      return -1;
    case Route::kKernel: {
      int nfd = os_syscall_accept(fd, addr, len);
      if (nfd < 0) return nfd;
      if (clean_stale_mark(nfd) != 0) {
        // The accepted connection would otherwise be lost to the caller.
        ErrnoSaver keep;
        os_syscall_close(nfd);
        return -1;
      }
      return nfd;
    }
    case Route::kStack:
      break;
  }
  return accept_stack(fd, addr, len);
}
