// sendmmsg and recvmmsg: many messages in one call, each taken by the
// library's own send or receive road, never by the kernel on the
// descriptor (a queue socket's descriptor is its transport queue), with
// the kernel's rules for a call that ends part of the way.
#include <errno.h>
#include <sys/socket.h>
#include <time.h>

#include "platform/kernel/os_syscall.h"
#include "src/data/data_ops.h"
#include "src/frame/clock.h"
#include "src/frame/gate.h"
#include "src/frame/log.h"

namespace tcp {
namespace {

// The most messages one call takes (UIO_MAXIOV); the kernel takes no more.
constexpr unsigned kMaxMessages = 1024;
// MSG_CMSG_COMPAT is the kernel's own mark of a 32-bit caller; a program
// that passes it is refused.
constexpr int kMsgCmsgCompat = static_cast<int>(0x80000000u);

size_t data_length(const struct msghdr &m) {
  size_t sum = 0;
  for (size_t i = 0; i < m.msg_iovlen; ++i) sum += m.msg_iov[i].iov_len;
  return sum;
}

int sendmmsg_stack(int fd, struct mmsghdr *vec, unsigned vlen, int flags) {
  if (flags & kMsgCmsgCompat) return fail(EINVAL);
  if (vlen > kMaxMessages) vlen = kMaxMessages;
  if (vlen > 0 && may_be_null(vec) == nullptr) return fail(EFAULT);
  int saved = errno;
  unsigned sent = 0;
  while (sent < vlen) {
    ssize_t n = sendmsg_stack(fd, &vec[sent].msg_hdr, flags, nullptr);
    if (n < 0) {
      // An error after the first message is the next call's to meet, as
      // the kernel leaves it: this one answers what was sent.
      if (sent == 0) return -1;
      errno = saved;
      break;
    }
    vec[sent].msg_len = static_cast<unsigned>(n);
    ++sent;
    // A stream that took part of a message takes the rest in a later call.
    if (static_cast<size_t>(n) < data_length(vec[sent - 1].msg_hdr)) break;
  }
  return static_cast<int>(sent);
}

// The error a receive met after the first message of an earlier call: the
// kernel keeps it on the socket for the next call, as the socket's pending
// error. 0 when none.
int take_kept_error(int fd) {
  FdLockGuard lock(fd, "recvmmsg");
  SocketRecord *rec = lock.record();
  if (rec == nullptr) return errno;
  int err = static_cast<int>(rec->so_error);
  rec->so_error = 0;
  return err;
}

void keep_error(int fd, int err) {
  FdLockGuard lock(fd, "recvmmsg");
  if (SocketRecord *rec = lock.record()) rec->so_error = static_cast<uint32_t>(err);
}

int recvmmsg_stack(int fd, struct mmsghdr *vec, unsigned vlen, int flags, struct timespec *timeout) {
  if (flags & kMsgCmsgCompat) return fail(EINVAL);
  timeout = may_be_null(timeout);
  if (timeout != nullptr && (timeout->tv_sec < 0 || timeout->tv_nsec < 0 || timeout->tv_nsec >= 1000000000L))
    return fail(EINVAL);
  if (int kept = take_kept_error(fd)) return fail(kept);
  if (vlen > kMaxMessages) vlen = kMaxMessages;
  if (vlen > 0 && may_be_null(vec) == nullptr) return fail(EFAULT);
  int64_t end = timeout != nullptr
                    ? monotonic_ns() + static_cast<int64_t>(timeout->tv_sec) * 1000000000 + timeout->tv_nsec
                    : 0;
  int each = flags & ~MSG_WAITFORONE;
  int saved = errno;
  unsigned got = 0;
  int err = 0;
  while (got < vlen) {
    ssize_t n = recvmsg_stack(fd, &vec[got].msg_hdr, each);
    if (n < 0) {
      err = errno;
      break;
    }
    vec[got].msg_len = static_cast<unsigned>(n);
    ++got;
    if (flags & MSG_WAITFORONE) each |= MSG_DONTWAIT;
    // The time-out is looked at only after a message has come, as the
    // kernel looks at it: a wait for the next one is not cut short.
    if (timeout != nullptr) {
      int64_t left = end - monotonic_ns();
      if (left < 0) left = 0;
      timeout->tv_sec = static_cast<time_t>(left / 1000000000);
      timeout->tv_nsec = static_cast<long>(left % 1000000000);
      if (left == 0) break;
    }
    if (vec[got - 1].msg_hdr.msg_flags & MSG_OOB) break;
  }
  if (err == 0) return static_cast<int>(got);
  if (got == 0) return fail(err);
  errno = saved;
  // Less than asked because a socket that does not wait had no more is no
  // error; any other is kept for the next call.
  if (err != EAGAIN) keep_error(fd, err);
  return static_cast<int>(got);
}

}  // namespace
}  // namespace tcp

using namespace tcp;

extern "C" {

TCP_API int sendmmsg(int fd, struct mmsghdr *vec, unsigned int vlen, int flags) {
  switch (gate_a(fd)) {
    case Route::kFail:
      return -1;
    case Route::kKernel:
      return os_sendmmsg(fd, vec, vlen, flags);
    case Route::kStack:
      break;
  }
  return sendmmsg_stack(fd, vec, vlen, flags);
}

TCP_API int recvmmsg(int fd, struct mmsghdr *vec, unsigned int vlen, int flags,
                     struct timespec *timeout) {
  switch (gate_a(fd)) {
    case Route::kFail:
      return -1;
    case Route::kKernel:
      return os_recvmmsg(fd, vec, vlen, flags, timeout);
    case Route::kStack:
      break;
  }
  return recvmmsg_stack(fd, vec, vlen, flags, timeout);
}

}  // extern "C"
