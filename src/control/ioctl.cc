// ioctl, fcntl and __fcntl.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/kernel/os_syscall.h"
#include "src/control/control_ops.h"
#include "src/frame/exchange.h"
#include "src/frame/gate.h"
#include "src/frame/log.h"
#include "src/frame/request.h"
#include "src/frame/stats.h"
#include "src/ready/fast_tcp.h"

using namespace tcp_proto;

namespace tcp {
namespace {

// Every request code travels as the code plus the one 32-bit word at the
// argument, and one word comes back.
// A fast TCP socket's bytes wait on its queue and in the message it holds,
// not in the host socket: FIONREAD counts them here. -1 when fd is no fast
// TCP socket (or has no record).
int fast_fionread(int fd, void *arg) {
  int source = queue_source(fd);
  FdLockGuard lock(source, "ioctl");
  if (!lock.ok() || !fd_is_fast_tcp(source)) return -1;
  int64_t n = fast_pending_bytes(source, socket_record(source));
  *static_cast<int *>(arg) = n > INT32_MAX ? INT32_MAX : static_cast<int>(n);
  return 0;
}

int ioctl_stack(int fd, unsigned long request, void *arg) {
  SendChange change;
  // A queue socket's descriptor is a real transport queue: the kernel
  // serves it. FIONBIO also sets the record's non-blocking flag, which the
  // library's own receive on the queue follows, as F_SETFL does: without it
  // a socket made non-blocking this way would wait in its receive forever.
  // A fast TCP socket is a stream socket of the stack's besides: the stack
  // hears of FIONBIO (its accept and connect answer at once on a
  // non-blocking socket) and answers the other codes but FIONREAD.
  bool fast = false;
  if (fd_in_queue_map(fd)) {
    {
      FdLockGuard lock(queue_source(fd), "ioctl");
      fast = lock.ok() && fd_is_fast_tcp(queue_source(fd));
    }
    if (fast && request == FIONREAD && arg != nullptr && fast_fionread(fd, arg) == 0) return 0;
    if (!fast || request == FIONBIO) {
      int rc = os_syscall_ioctl(fd, request, arg);
      if (rc == 0 && request == FIONBIO && arg != nullptr) {
        // A duplicate's flag is its source's: one socket.
        int source = queue_source(fd);
        FdLockGuard lock(source, "ioctl");
        if (SocketRecord *rec = lock.ok() ? socket_record(source) : nullptr) {
          if (*static_cast<int *>(arg) != 0)
            rec->flags |= SOCKREC_NONBLOCK;
          else
            rec->flags &= ~SOCKREC_NONBLOCK;
        }
      }
      if (rc != 0 || !fast) return rc;
    }
  }
  Request req(OP_IOCTL, fd);
  if (!req.ok()) return fail(ENOMEM);
  req->b.ctl.cmd = static_cast<uint32_t>(request);
  req->b.ctl.arg = arg != nullptr ? *static_cast<uint32_t *>(arg) : 0;
  if (req.call_accepted() == -1) return -1;
  if (arg != nullptr) *static_cast<uint32_t *>(arg) = req.reply()->b.ctl.arg;
  count(kStatIoctlStack);
  return 0;
}

int fcntl_stack(int fd, int cmd, long arg) {
  SendChange change;
  // F_DUPFD_CLOEXEC is F_DUPFD plus close-on-exec, and a common way to
  // duplicate; sent to the stack as it stands it would answer for a
  // descriptor that the kernel never made.
  if (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) {
    int nfd = os_syscall_fcntl(fd, cmd, arg);
    if (nfd == -1) {
      count(kStatFcntlDupfdFailed);
      return -1;
    }
    count(kStatFcntlDupfdKernel);
    nfd = dup2(fd, nfd);
    // dup2 leaves the copy without close-on-exec.
    if (nfd >= 0 && cmd == F_DUPFD_CLOEXEC && fcntl_stack(nfd, F_SETFD, FD_CLOEXEC) == -1) {
      ErrnoSaver keep;
      close(nfd);
      return -1;
    }
    return nfd;
  }
  if (cmd == F_SETFD) {
    if (os_syscall_fcntl(fd, F_SETFD, arg) == -1) {
      count(kStatFcntlSetfdFailed);
      return -1;
    }
    count(kStatFcntlSetfdKernel);
  }
  Request req(OP_FCNTL, fd);
  if (!req.ok()) return fail(ENOMEM);
  req->b.ctl.cmd = static_cast<uint32_t>(cmd);
  req->b.ctl.arg = static_cast<uint32_t>(arg);
  if (req.call_accepted() == -1) return -1;
  // Only F_GETOWN answers a negative number (a process group).
  int result = cmd == F_GETOWN ? req.result() : req.result_within(INT32_MAX);
  if (result == -1 && cmd != F_GETOWN) return -1;
  // A duplicate of a queue socket keeps its flags in its source's record.
  int source = fd_in_queue_map(fd) ? queue_source(fd) : fd;
  FdLockGuard lock(source, "zorn_fcntl");
  SocketRecord *rec = lock.record();
  if (rec == nullptr) return -1;
  // The stack's reply repeats the command and its argument; the record's
  // non-blocking flag follows them for queue sockets.
  const StackReply *reply = req.reply();
  if (fd_in_queue_map(fd) && reply->b.ctl.cmd == F_SETFL) {
    if (reply->b.ctl.arg & O_NONBLOCK)
      rec->flags |= SOCKREC_NONBLOCK;
    else
      rec->flags &= ~SOCKREC_NONBLOCK;
  }
  lock.unlock();
  count(kStatFcntlStack);
  return result;
}

}  // namespace

int zorn_fcntl(int fd, int cmd, long arg) {
  switch (gate_b(fd)) {
    case Route::kFail:
      return -1;
    case Route::kKernel:
      count(kStatFcntlKernel);
      return os_syscall_fcntl(fd, cmd, arg);
    case Route::kStack:
      break;
  }
  return fcntl_stack(fd, cmd, arg);
}

}  // namespace tcp

using namespace tcp;

extern "C" {

TCP_API int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  switch (gate_b(fd)) {
    case Route::kFail:
      return -1;
    case Route::kKernel:
      count(kStatIoctlKernel);
      return os_syscall_ioctl(fd, request, arg);
    case Route::kStack:
      break;
  }
  return ioctl_stack(fd, request, arg);
}

// The third argument of fcntl is one word: an integer or an address.
TCP_API int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  long arg = va_arg(ap, long);
  va_end(ap);
  return zorn_fcntl(fd, cmd, arg);
}

// The other spellings of the same call.
TCP_API int fcntl64(int fd, int cmd, ...) __attribute__((alias("fcntl")));
TCP_API int __fcntl(int fd, int cmd, ...) __attribute__((alias("fcntl")));

}  // extern "C"
