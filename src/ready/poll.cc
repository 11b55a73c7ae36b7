// poll and __poll. Without a stack socket among the entries the kernel's own
// poll answers. Otherwise the entries become three descriptor sets for the
// library's select, which serves kernel descriptors and stack sockets alike,
// and the ready sets become the entries' returned events.
#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include "platform/kernel/os_syscall.h"
#include "src/frame/gate.h"
#include "src/frame/log.h"
#include "src/ready/ready_ops.h"

extern "C" int __poll(struct pollfd *fds, nfds_t nfds, int timeout);

namespace tcp {
namespace {

constexpr short kReadEvents = POLLIN | POLLRDNORM;
constexpr short kWriteEvents = POLLOUT | POLLWRNORM;

bool entries_hold_stack_socket(const struct pollfd *fds, nfds_t nfds) {
  for (nfds_t i = 0; i < nfds; ++i)
    if (fd_owned(fds[i].fd)) return true;
  return false;
}

inline void set_bit(uint32_t *set, int fd) { set[fd >> 5] |= 1u << (fd & 31); }
inline bool test_bit(const uint32_t *set, int fd) { return (set[fd >> 5] >> (fd & 31)) & 1u; }

// An entry whose descriptor the process does not hold.
bool closed(int fd) { return !fd_owned(fd) && os_syscall_fcntl(fd, F_GETFD, 0) == -1 && errno == EBADF; }

int poll_stack(struct pollfd *fds, nfds_t nfds, struct timeval *tvp, const sigset_t *mask) {
  uint32_t sets[3][kMapWords];
  int invalid = 0;
  for (;;) {
    memset(sets, 0, sizeof sets);
    int maxfd = -1;
    for (nfds_t i = 0; i < nfds; ++i) {
      int fd = fds[i].fd;
      // Negative descriptors are skipped, as the standard says; a closed
      // descriptor is reported, not allowed to fail the whole call.
      if (fd < 0 || fds[i].revents == POLLNVAL) continue;
      if (fd >= FD_LIMIT) return fail(EINVAL);
      if (fd > maxfd) maxfd = fd;
      if (fds[i].events & kReadEvents) {
        set_bit(sets[0], fd);
        set_bit(sets[2], fd);
      }
      if (fds[i].events & kWriteEvents) {
        set_bit(sets[1], fd);
        set_bit(sets[2], fd);
      }
    }
    if (maxfd < 0 && invalid > 0) return invalid;
    int r = select_common(maxfd + 1, reinterpret_cast<fd_set *>(sets[0]),
                          reinterpret_cast<fd_set *>(sets[1]), reinterpret_cast<fd_set *>(sets[2]),
                          tvp, true, nullptr, nullptr, mask);
    if (r == -1 && errno == EBADF) {
      int found = 0;
      for (nfds_t i = 0; i < nfds; ++i) {
        if (fds[i].fd >= 0 && fds[i].revents != POLLNVAL && closed(fds[i].fd)) {
          fds[i].revents = POLLNVAL;
          ++found;
        }
      }
      if (found == 0) return -1;
      invalid += found;
      continue;
    }
    for (nfds_t i = 0; i < nfds; ++i) {
      int fd = fds[i].fd;
      if (fds[i].revents == POLLNVAL && fd >= 0) continue;
      short ev = 0;
      if (fd >= 0 && r >= 0) {
        if (test_bit(sets[0], fd)) ev |= kReadEvents;
        if (test_bit(sets[1], fd)) ev |= kWriteEvents;
        if (test_bit(sets[2], fd)) ev |= POLLERR;
      }
      fds[i].revents = ev;
    }
    return r < 0 ? r : r + invalid;
  }
}

}  // namespace

Route poll_route(const struct pollfd *fds, nfds_t nfds) {
  if (ptcpauto_gate() != 0) return Route::kFail;
  if (!tcp_setup_done || fds == nullptr || !entries_hold_stack_socket(fds, nfds)) return Route::kKernel;
  return Route::kStack;
}

int poll_entries(struct pollfd *fds, nfds_t nfds, struct timeval *timeout, const sigset_t *mask) {
  if (nfds > 1024) return fail(EINVAL);
  for (nfds_t i = 0; i < nfds; ++i) fds[i].revents = 0;
  return poll_stack(fds, nfds, timeout, mask);
}

}  // namespace tcp

using namespace tcp;

extern "C" {

TCP_API int __poll(struct pollfd *fds, nfds_t nfds, int timeout) {
  switch (poll_route(fds, nfds)) {
    case Route::kFail:
      return -1;
    case Route::kKernel:
      return os_syscall_poll(fds, nfds, timeout);
    case Route::kStack:
      break;
  }
  struct timeval tv = {timeout / 1000, (timeout % 1000) * 1000};
  return poll_entries(fds, nfds, timeout >= 0 ? &tv : nullptr, nullptr);
}

TCP_API int poll(struct pollfd *fds, nfds_t nfds, int timeout) { return __poll(fds, nfds, timeout); }

}  // extern "C"
