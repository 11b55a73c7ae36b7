// ppoll and pselect: poll and select with a signal mask that the kernel
// applies for the wait only, and their fortified names. The library's wait
// for kernel descriptors and for the stack's answer is the kernel's ppoll
// or pselect6 with the caller's mask, so a signal that the mask lets
// through ends the wait with EINTR as it would end the kernel's, and no
// signal slips in between a test and the wait.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <time.h>

#include "platform/kernel/os_syscall.h"
#include "src/frame/gate.h"
#include "src/frame/log.h"
#include "src/ready/ready_ops.h"

extern "C" void __chk_fail(void) __attribute__((noreturn));
extern "C" int __poll(struct pollfd *fds, nfds_t nfds, int timeout);

namespace tcp {
namespace {

// The kernel refuses a time-out that is no time.
bool valid(const struct timespec *ts) {
  return ts == nullptr || (ts->tv_sec >= 0 && ts->tv_nsec >= 0 && ts->tv_nsec < 1000000000L);
}

// A time-out in whole microseconds, rounded up so that a wait never ends
// before the caller's time; null for none.
struct timeval *to_timeval(const struct timespec *ts, struct timeval *tv) {
  if (ts == nullptr) return nullptr;
  tv->tv_sec = ts->tv_sec;
  tv->tv_usec = (ts->tv_nsec + 999) / 1000;
  if (tv->tv_usec == 1000000) {
    tv->tv_sec += 1;
    tv->tv_usec = 0;
  }
  return tv;
}

// The library's wait ends when the stack's answer arrives on the request
// queue, and an answer of nothing ready can come before the kernel's wait
// has let in a signal that the caller's mask unblocks and that was already
// pending. The kernel's own call would have ended with EINTR then, so a
// wait that found nothing lets such a signal in before it answers.
int nothing_ready(int n, const sigset_t *mask) {
  if (n != 0 || mask == nullptr) return n;
  struct timespec zero = {0, 0};
  if (os_pselect6(0, nullptr, nullptr, nullptr, &zero, mask) == -1 && errno == EINTR) return -1;
  return 0;
}

int ppoll_op(struct pollfd *fds, nfds_t nfds, const struct timespec *timeout, const sigset_t *mask) {
  // Neither call changes the caller's time-out, as the C library's own
  // does not: the kernel's writes go to a copy.
  struct timespec copy;
  struct timespec *ts = timeout != nullptr ? &(copy = *timeout) : nullptr;
  switch (poll_route(fds, nfds)) {
    case Route::kFail:
      return -1;
    case Route::kKernel:
      return os_ppoll(fds, nfds, ts, mask);
    case Route::kStack:
      break;
  }
  if (!valid(timeout)) return fail(EINVAL);
  struct timeval tv;
  return nothing_ready(poll_entries(fds, nfds, to_timeval(timeout, &tv), mask), mask);
}

int pselect_op(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
               const struct timespec *timeout, const sigset_t *mask) {
  struct timespec copy;
  struct timespec *ts = timeout != nullptr ? &(copy = *timeout) : nullptr;
  switch (gate_b()) {
    case Route::kFail:
      return -1;
    case Route::kKernel:
      return os_pselect6(nfds, readfds, writefds, exceptfds, ts, mask);
    case Route::kStack:
      break;
  }
  if (!valid(timeout)) return fail(EINVAL);
  struct timeval tv;
  struct timeval *tvp = to_timeval(timeout, &tv);
  int n = compat_mode
              ? select_compat(nfds, readfds, writefds, exceptfds, tvp, false, nullptr, nullptr, mask)
              : select_common(nfds, readfds, writefds, exceptfds, tvp, false, nullptr, nullptr, mask);
  return nothing_ready(n, mask);
}

}  // namespace
}  // namespace tcp

using namespace tcp;

extern "C" {

TCP_API int ppoll(struct pollfd *fds, nfds_t nfds, const struct timespec *timeout,
                  const sigset_t *mask) {
  return ppoll_op(fds, nfds, timeout, mask);
}

TCP_API int pselect(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                    const struct timespec *timeout, const sigset_t *mask) {
  return pselect_op(nfds, readfds, writefds, exceptfds, timeout, mask);
}

// The fortified names check the caller's array as the C library does.
TCP_API int __poll_chk(struct pollfd *fds, nfds_t nfds, int timeout, size_t fdslen) {
  if (fdslen / sizeof *fds < nfds) __chk_fail();
  return __poll(fds, nfds, timeout);
}

TCP_API int __ppoll_chk(struct pollfd *fds, nfds_t nfds, const struct timespec *timeout,
                        const sigset_t *mask, size_t fdslen) {
  if (fdslen / sizeof *fds < nfds) __chk_fail();
  return ppoll_op(fds, nfds, timeout, mask);
}

}  // extern "C"
