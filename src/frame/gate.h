// The PTCPAUTO gate at the top of every exported call, in its two shapes.
#ifndef TCP_FRAME_GATE_H
#define TCP_FRAME_GATE_H

#include <errno.h>

#include "src/frame/lifecycle.h"
#include "src/frame/state.h"

namespace tcp {

// Reads PTCPAUTO and registers the process when it asks for it; -1 with
// EACCES when that registration fails.
int ptcpauto_gate_slow();

inline int ptcpauto_gate() {
  if (tcp_setup_done || !(ptcpauto_check || fork_registration_owed)) return 0;
  return ptcpauto_gate_slow();
}

enum class Route { kKernel, kStack, kFail };

// A descriptor of a stack that has gone answers as a reset connection.
inline bool stale_refused(int fd) {
  if (!fd_stale(fd)) return false;
  errno = ECONNRESET;
  return true;
}

// Shape A: the ownership test decides; a stack socket needs a registered
// process (EACCES) and a mark that is still there (EBADF).
inline Route gate_a(int fd) {
  if (ptcpauto_gate() != 0 || stale_refused(fd)) return Route::kFail;
  if (!fd_owned(fd)) return Route::kKernel;
  if (!tcp_setup_done) {
    errno = EACCES;
    return Route::kFail;
  }
  if (!fd_owned(fd)) {
    errno = EBADF;
    return Route::kFail;
  }
  return Route::kStack;
}

// Shape B: an unregistered process goes to the kernel without any test;
// otherwise the ownership test decides, once.
inline Route gate_b(int fd) {
  if (ptcpauto_gate() != 0 || stale_refused(fd)) return Route::kFail;
  if (!tcp_setup_done) return Route::kKernel;
  return fd_owned(fd) ? Route::kStack : Route::kKernel;
}

// Shape B for calls without a descriptor: kKernel when unregistered,
// kStack when registered.
inline Route gate_b() {
  if (ptcpauto_gate() != 0) return Route::kFail;
  return tcp_setup_done ? Route::kStack : Route::kKernel;
}

}  // namespace tcp

#endif
