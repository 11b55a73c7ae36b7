// dup and dup2: a duplicate of a stack socket exists in the kernel (a
// duplicate of the placeholder or queue descriptor), in the stack (OP_DUP)
// and in the library (its own record and mark).
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/kernel/os_syscall.h"
#include "src/control/control_ops.h"
#include "src/events/events_ops.h"
#include "src/frame/exchange.h"
#include "src/frame/gate.h"
#include "src/frame/log.h"
#include "src/frame/request.h"
#include "src/frame/stats.h"
#include "src/frame/thread.h"
#include "src/socket/socket_ops.h"

using namespace tcp_proto;

namespace tcp {
namespace {

struct DupCounters {
  Stat kernel_failed;
  Stat emfile;
  Stat failed;
  const char *name;
};
const DupCounters kDupCounters = {kStatDupKernelFailed, kStatDupEmfile, kStatDupFailed, "dup"};
const DupCounters kDup2Counters = {kStatDup2KernelFailed, kStatDup2Emfile, kStatDup2Failed,
                                   "dup2"};

// Asks the stack to take nfd as a duplicate of oldfd (OP_DUP). 0, or the
// errno of the failure.
int request_dup(int oldfd, int nfd) {
  Request req(OP_DUP, oldfd);
  if (!req.ok()) return ENOMEM;
  req->b.i.value = nfd;
  if (req.call(kStatDupSendFailed, kStatDupWaitFailed) == -1) return errno;
  int err = req.error();
  count(kStatDupReply);
  return err;
}

// Gives back a new number that the stack has already taken as a duplicate.
void undo_dup(int nfd) {
  ErrnoSaver keep;
  if (zorn_cleanup(nfd, true) == -1) {
    FdLockGuard lock(nfd, "dup");
    if (lock.ok()) release_socket_record(nfd);
  }
  os_syscall_close(nfd);
}

// The stack duplication of dup, dup2 and dup3; flags are dup3's (O_CLOEXEC
// is set by the kernel's duplicate itself, the stack told after).
int dup_stack(int oldfd, int newfd, bool is_dup2, int flags = 0) {
  const DupCounters &c = is_dup2 ? kDup2Counters : kDupCounters;
  // A queue socket on the target number is closed through close first: its
  // queue has to be unbound while the number still holds it, and a
  // duplicate's share of its source's queue given back. A clean-up after the
  // kernel has replaced the number could do neither. A placeholder target
  // keeps the kernel's atomic replacement and the stale-mark clean-up below.
  if (is_dup2 && newfd != oldfd && fd_in_queue_map(newfd)) {
    ErrnoSaver keep;
    close(newfd);
  }
  int nfd = !is_dup2 ? os_syscall_dup(oldfd)
            : flags != 0 ? os_dup3(oldfd, newfd, flags)
                         : os_syscall_dup2(oldfd, newfd);
  if (nfd == -1) {
    count(c.kernel_failed);
    return -1;
  }
  if (!fd_number_allowed(nfd)) {
    os_syscall_close(nfd);
    count(c.emfile);
    return fail(EMFILE);
  }
  if (fd_owned(nfd)) forget_stale_socket(nfd);
  int err = request_dup(oldfd, nfd);
  if (err == 0 && !new_socket_record(nfd)) err = ENOMEM;
  if (err != 0) {
    os_syscall_close(nfd);
    count(c.failed);
    return fail(err);
  }
  if (!is_dup2) count(kStatDupStack);
  bool queue = fd_in_queue_map(oldfd);
  {
    FdLockGuard lock(oldfd, c.name);
    SocketRecord *old_rec = lock.record();
    if (old_rec == nullptr) {
      lock.unlock();
      undo_dup(nfd);
      return -1;
    }
    SocketRecord *rec = socket_record(nfd);
    rec->domain = old_rec->domain;
    rec->type = old_rec->type;
    rec->born = old_rec->born;
    if (queue) {
      rec->orig_fd = oldfd;
      rec->flags = SOCKREC_IS_DUP;
      rec->so_id |= old_rec->so_id;
    }
    mark_fd(nfd, queue ? FdKind::kQueue : FdKind::kPlaceholder);
    if (queue) {
      old_rec->dup_count++;
      if (fast_tcp_enabled && old_rec->type == 1) fast_tcp_record_init(nfd);
    }
  }
  if (is_dup2) count(kStatDup2Stack);
  return nfd;
}

// dup3 of a stack socket: the stack learns of close-on-exec as from fcntl,
// so that it drops the duplicate at exec as the kernel does.
int dup3_stack(int oldfd, int newfd, int flags) {
  int nfd = dup_stack(oldfd, newfd, true, flags);
  if (nfd < 0 || !(flags & O_CLOEXEC) || zorn_fcntl(nfd, F_SETFD, FD_CLOEXEC) == 0) return nfd;
  ErrnoSaver keep;
  close(nfd);
  return -1;
}

// The target of a dup2 is the application's to give: one of the library's
// own queues on it moves out of the way first. A source that is no
// descriptor leaves everything as it is, the kernel's dup2 then failing.
int clear_target(int oldfd, int newfd) {
  if (oldfd == newfd || os_syscall_fcntl(oldfd, F_GETFD, 0) == -1) return 0;
  return move_library_queue(newfd);
}

// A kernel descriptor duplicated onto newfd: a stack socket there is closed
// through close first, unless the source is no descriptor (the kernel then
// fails and leaves the target as it is).
int dup_kernel_onto(int oldfd, int newfd, int flags) {
  if (fd_owned(newfd)) {
    if (os_syscall_fcntl(oldfd, F_GETFD, 0) == -1) return -1;
    ErrnoSaver keep;
    close(newfd);
  }
  return adopt_kernel_fd(flags != 0 ? os_dup3(oldfd, newfd, flags) : os_syscall_dup2(oldfd, newfd));
}

int dup_kernel(int fd) {
  int nfd = os_syscall_dup(fd);
  if (nfd >= 0 && fd_owned(nfd)) forget_stale_socket(nfd);
  return nfd;
}

int dup2_call(int oldfd, int newfd) {
  Route route = gate_b();
  if (route == Route::kFail || clear_target(oldfd, newfd) != 0) return -1;
  if (route == Route::kKernel) {
    count(kStatDup2Kernel);
    return os_syscall_dup2(oldfd, newfd);
  }
  // As the kernel's dup2, the same number answers itself only when it is
  // open; and a target is left alone when the source is no descriptor.
  if (oldfd == newfd) {
    if (os_syscall_fcntl(oldfd, F_GETFD, 0) == -1) return -1;
    count(kStatDup2Same);
    return newfd;
  }
  if (fd_owned(oldfd)) return dup_stack(oldfd, newfd, true);
  return dup_kernel_onto(oldfd, newfd, 0);
}

int dup3_call(int oldfd, int newfd, int flags) {
  if ((flags & ~O_CLOEXEC) != 0 || oldfd == newfd) return fail(EINVAL);
  Route route = gate_b();
  if (route == Route::kFail || clear_target(oldfd, newfd) != 0) return -1;
  if (route == Route::kKernel) return os_dup3(oldfd, newfd, flags);
  if (fd_owned(oldfd)) return dup3_stack(oldfd, newfd, flags);
  return dup_kernel_onto(oldfd, newfd, flags);
}

}  // namespace
}  // namespace tcp

using namespace tcp;

extern "C" {

TCP_API int dup(int fd) {
  switch (gate_b(fd)) {
    case Route::kFail:
      return -1;
    case Route::kKernel:
      return dup_kernel(fd);
    case Route::kStack:
      break;
  }
  return dup_stack(fd, -1, false);
}

TCP_API int dup2(int oldfd, int newfd) {
  int r = dup2_call(oldfd, newfd);
  // What the number held before has gone from every epoll set.
  if (r >= 0 && oldfd != newfd) epoll_fd_closing(newfd);
  return r;
}

TCP_API int dup3(int oldfd, int newfd, int flags) {
  int r = dup3_call(oldfd, newfd, flags);
  if (r >= 0) epoll_fd_closing(newfd);
  return r;
}

}  // extern "C"
