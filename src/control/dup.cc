// dup and dup2: a duplicate of a stack socket exists in the kernel (a
// duplicate of the placeholder or queue descriptor), in the stack (OP_DUP)
// and in the library (its own record and mark).
#include <errno.h>
#include <unistd.h>

#include "src/frame/exchange.h"
#include "src/frame/gate.h"
#include "src/frame/log.h"
#include "src/frame/stats.h"
#include "src/frame/thread.h"
#include "src/kernel/os_syscall.h"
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

int dup_stack(int oldfd, int newfd, bool is_dup2) {
  const DupCounters &c = is_dup2 ? kDup2Counters : kDupCounters;
  int nfd = is_dup2 ? os_syscall_dup2(oldfd, newfd) : os_syscall_dup(oldfd);
  if (nfd == -1) {
    count(c.kernel_failed);
    return -1;
  }
  if (!fd_number_allowed(nfd)) {
    os_syscall_close(nfd);
    count(c.emfile);
    return fail(EMFILE);
  }
  if (fd_owned(nfd)) {
    ErrnoSaver keep;
    zorn_cleanup(nfd, true);
  }
  int err;
  TcpMsg *msg = tcp_msg_alloc();
  if (msg == nullptr) {
    err = ENOMEM;
  } else {
    msg->h.req_mark = 1;
    msg->h.fd = oldfd;
    msg->b.i.value = nfd;
    StackReply *reply;
    if (tcp_send_request(OP_DUP, msg) == -1) {
      count(kStatDupSendFailed);
      err = errno;
      tcp_release_reply();
    } else if (tcp_wait_msg_manage_eintr(OP_DUP, &reply, true, nullptr) == -1) {
      count(kStatDupWaitFailed);
      err = errno;
    } else {
      err = reply->h.error;
      tcp_release_reply();
      count(kStatDupReply);
    }
  }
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
    if (!lock.ok()) return -1;
    SocketRecord *old_rec = socket_record(oldfd);
    if (old_rec == nullptr) {
      count(kStatNoRecord);
      return fail(EBADF);
    }
    SocketRecord *rec = socket_record(nfd);
    rec->domain = old_rec->domain;
    rec->type = old_rec->type;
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

int dup_kernel(int fd) {
  int nfd = os_syscall_dup(fd);
  if (nfd >= 0 && fd_owned(nfd)) {
    ErrnoSaver keep;
    zorn_cleanup(nfd, true);
  }
  return nfd;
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
  Route route = gate_b();
  if (route == Route::kFail) return -1;
  if (route == Route::kKernel) {
    count(kStatDup2Kernel);
    return os_syscall_dup2(oldfd, newfd);
  }
  if (oldfd == newfd) {
    count(kStatDup2Same);
    return newfd;
  }
  if (fd_owned(oldfd)) return dup_stack(oldfd, newfd, true);
  if (fd_owned(newfd)) {
    ErrnoSaver keep;
    close(newfd);
  }
  int rc = os_syscall_dup2(oldfd, newfd);
  if (rc >= 0 && clean_stale_mark(rc) != 0) return -1;
  return rc;
}

}  // extern "C"
