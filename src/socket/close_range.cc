// close_range and closefrom: the stack sockets of the range close as close
// closes them, the kernel closes the rest, and the library's own
// descriptors stay open under both. And syscall(), through which a program
// can close a descriptor without close.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/kernel/os_syscall.h"
#include "platform/kernel/raw_syscall.h"
#include "src/control/control_ops.h"
#include "src/events/events_ops.h"
#include "src/frame/gate.h"
#include "src/frame/log.h"

namespace tcp {
namespace {

constexpr unsigned kCloseRangeFlags = CLOSE_RANGE_UNSHARE | CLOSE_RANGE_CLOEXEC;

// The next stack socket in [from, to] that the application holds (one of
// a stack that has gone among them), or -1.
int next_stack_socket(int from, int to) {
  if (to >= FD_LIMIT) to = FD_LIMIT - 1;
  for (int fd = from; fd <= to; ++fd) {
    uint32_t word;
    {
      MapLock lock(false);
      int w = fd >> 5;
      word = (proxy_fd_map[w] | queue_fd_map[w] | stale_fd_map[w]) >> (fd & 31);
    }
    if (word == 0) {
      fd |= 31;
      continue;
    }
    if ((word & 1u) && !fd_is_library_own(fd)) return fd;
  }
  return -1;
}

// Each stack socket of the range closed, or made close-on-exec, through
// close or fcntl, so that the stack learns of it as from those.
void stack_sockets_in_range(unsigned first, unsigned last, bool cloexec) {
  if (first >= static_cast<unsigned>(FD_LIMIT)) return;
  int to = last >= static_cast<unsigned>(FD_LIMIT) ? FD_LIMIT - 1 : static_cast<int>(last);
  for (int fd = next_stack_socket(static_cast<int>(first), to); fd >= 0;
       fd = fd < to ? next_stack_socket(fd + 1, to) : -1) {
    ErrnoSaver keep;
    if (cloexec)
      zorn_fcntl(fd, F_SETFD, FD_CLOEXEC);
    else
      close(fd);
  }
}

// The kernel's close_range over [first, last] but around the library's own
// descriptors, one call per stretch between them.
int kernel_range(unsigned first, unsigned last, unsigned flags) {
  unsigned from = first;
  while (from <= static_cast<unsigned>(INT_MAX)) {
    int to = last > static_cast<unsigned>(INT_MAX) ? INT_MAX : static_cast<int>(last);
    int own = next_library_fd(static_cast<int>(from), to);
    if (own < 0) break;
    if (static_cast<unsigned>(own) > from && os_close_range(from, own - 1u, flags) == -1) return -1;
    from = own + 1u;
    if (static_cast<unsigned>(own) == last) return 0;
  }
  return os_close_range(from, last, flags);
}

int close_range_op(unsigned first, unsigned last, unsigned flags) {
  if (first > last || (flags & ~kCloseRangeFlags) != 0) return fail(EINVAL);
  // A shared descriptor table is unshared before anything in it changes,
  // so that the other holders keep every descriptor, stack sockets too.
  if ((flags & CLOSE_RANGE_UNSHARE) && os_unshare_files() == -1) return -1;
  flags &= ~CLOSE_RANGE_UNSHARE;
  stack_sockets_in_range(first, last, flags & CLOSE_RANGE_CLOEXEC);
  if (!(flags & CLOSE_RANGE_CLOEXEC)) epoll_range_closing(first, last);
  return kernel_range(first, last, flags);
}

// Without close_range in the kernel every number up to the descriptor
// limit is closed on its own, as the C library does.
void close_each_from(int lowfd) {
  long limit = os_nofile_limit();
  for (long fd = lowfd; fd < limit; ++fd) {
    int n = static_cast<int>(fd);
    if (!fd_is_library_own(n)) close(n);
  }
}

}  // namespace
}  // namespace tcp

using namespace tcp;

extern "C" {

TCP_API int close_range(unsigned int first, unsigned int last, int flags) {
  if (gate_b() == Route::kFail) return -1;
  return close_range_op(first, last, static_cast<unsigned>(flags));
}

TCP_API void closefrom(int lowfd) {
  ErrnoSaver keep;
  // A registration that fails leaves every descriptor to the kernel.
  gate_b();
  unsigned first = lowfd < 0 ? 0u : static_cast<unsigned>(lowfd);
  if (close_range_op(first, UINT_MAX, 0) == 0 || errno != ENOSYS) return;
  close_each_from(static_cast<int>(first));
}

// libuv (node's event loop) closes its descriptors with syscall(SYS_close,
// fd) rather than close: a stack socket closed that way must reach the
// stack as one closed with close does, or its connection stays open and
// its peer waits for an end that never comes. Any other descriptor is
// closed by the kernel at once, without the gate: a memory allocator that
// closes its files this way while it starts (jemalloc) must not be led
// into a registration, which allocates. Every other system call is made as
// asked, with the C library's convention for the result.
TCP_API long syscall(long number, ...) {
  long a[6];
  va_list ap;
  va_start(ap, number);
  for (long &v : a) v = va_arg(ap, long);
  va_end(ap);
  if (number == SYS_close) {
    int fd = static_cast<int>(a[0]);
    if (tcp_setup_done && (fd_owned(fd) || fd_stale(fd))) return close(fd);
  }
  return os_raw_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

}  // extern "C"
