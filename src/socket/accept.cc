// accept. A stack listener's new connection gets its descriptor from the
// library first (a placeholder, or for a fast TCP listener a queue of its
// own), its record next, and its mark only after the stack has answered.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/kernel/os_syscall.h"
#include "src/frame/exchange.h"
#include "src/frame/gate.h"
#include "src/frame/log.h"
#include "src/frame/queue.h"
#include "src/frame/request.h"
#include "src/frame/stats.h"
#include "src/ready/fast_tcp.h"
#include "src/socket/socket_ops.h"

using namespace tcp_proto;

namespace tcp {
namespace {

// Waits on a fast TCP listener's own queue for the stack's connection
// notice. The outcome is not the caller's: the OP_ACCEPT reply decides. The
// wait itself holds no lock, so that a close or another call on the
// listener is not held up by it; the notice is taken under the lock, into a
// handle of this call's own.
void wait_accept_notice(int fd) {
  fd = queue_source(fd);
  QueueWait wait;
  {
    FdLockGuard lock(fd, "zorn_fast_tcp_wait_for_acceptconn_msg");
    if (!lock.ok()) return;
    SocketRecord *rec = socket_record(fd);
    if (rec == nullptr) {
      count(kStatNoRecord);
      return;
    }
    wait = {(rec->flags & SOCKREC_NONBLOCK) != 0, rec->rcv.timeo, false};
  }
  // A second at a time: a listener closed by another thread does not end a
  // kernel wait on its descriptor, so its record is looked at again.
  int64_t deadline = deadline_after_s(wait.timeout);
  while (!wait.nonblock) {
    struct pollfd p = {fd, POLLIN, 0};
    if (os_syscall_poll(&p, 1, 0) > 0) break;
    if (wait_readable(fd, deadline, 1000) == -1) return;
    FdLockGuard lock(fd, "zorn_fast_tcp_wait_for_acceptconn_msg");
    if (!lock.ok() || socket_record(fd) == nullptr) return;
  }
  FdLockGuard lock(fd, "zorn_fast_tcp_wait_for_acceptconn_msg");
  SocketRecord *rec = lock.ok() ? socket_record(fd) : nullptr;
  if (rec == nullptr) return;
  uint8_t handle[kQueueHandleSize];
  const QueueWait now = {true, 0, false};
  if (tcp_socket_queue_recv(fd, handle, now) == -1) {
    if (errno != EINTR && errno != ENOMSG) count(kStatQueueRecvFailed);
    return;
  }
  uint32_t size;
  const uint8_t *payload = tcp_socket_queue_payload(handle, &size);
  if (size >= sizeof(FastRxMsg)) {
    FastRxMsg notice;
    memcpy(&notice, payload, sizeof notice);
    if (notice.type == kFastMsgNotice && (notice.notice_flags & kNoticeAcceptConn))
      rec->so_state = notice.state;
  }
  tcp_socket_queue_drop(fd, handle);
}

// Undoes a new descriptor that never became a stack socket.
int accept_failed(int nfd, bool fast, int err) {
  {
    FdLockGuard lock(nfd, "accept");
    SocketRecord *rec = socket_record(nfd);
    if (rec == nullptr) {
      count(kStatNoRecord);
    } else {
      free(rec->fast_tcp_buf);
      free(rec);
      socket_table[nfd] = nullptr;
    }
  }
  tcp_socket_fd_give_back(nfd, fast);
  return fail(err);
}

// Asks the stack for the listener's next connection on nfd (OP_ACCEPT) and
// copies its peer address out. 0, or the errno of the failure.
int request_accept(int fd, int nfd, QueueAddress where, struct sockaddr *addr, socklen_t *len) {
  Request req(OP_ACCEPT, fd);
  if (!req.ok()) return ENOMEM;
  req->b.accept.new_fd = nfd;
  uint32_t id = next_so_id();
  req->b.accept.so_id = id;
  req->b.accept.queue_node = where.node;
  req->b.accept.queue_sap = where.sap;
  {
    FdLockGuard lock(fd, "tcp_api_accept");
    if (!lock.ok()) return errno;
    if (fd_is_fast_tcp(fd)) socket_record(nfd)->so_id = id;
  }
  uint32_t capacity = 0;
  if (addr != nullptr) capacity = *len < 32 ? *len : 32;
  req->b.accept.addrlen = capacity;
  if (req.send() == -1 || req.wait() == -1) return errno;
  int err = req.error();
  if (err == 0 && addr != nullptr) {
    const StackReply *reply = req.reply();
    if (req.copy_out(addr, capacity, reply->b.accept.addr, reply->b.accept.addrlen) == -1) return errno;
    *len = reply->b.accept.addrlen;
  }
  FdLockGuard lock(fd, "tcp_api_accept");
  if (!lock.ok()) return errno;
  socket_record(nfd)->so_state |= 0x2;
  return err;
}

int accept_stack(int fd, struct sockaddr *addr, socklen_t *len) {
  if (addr != nullptr && len == nullptr) return fail(EFAULT);
  bool fast;
  {
    FdLockGuard lock(fd, "accept");
    if (!lock.ok()) return -1;
    fast = fd_is_fast_tcp(fd);
  }
  int nfd;
  QueueAddress where = {0, 0};
  if (!fast) {
    nfd = open("/dev/null", O_RDONLY, 0);
    if (nfd == -1) return -1;
    // Beyond the descriptor tables there is no record to make: the number
    // is refused as one the limit refuses.
    if (!fd_in_range(nfd)) {
      os_syscall_close(nfd);
      return fail(EMFILE);
    }
    if (fd_owned(nfd)) forget_stale_socket(nfd);
    if (!new_socket_record(nfd)) return accept_failed(nfd, false, ENOMEM);
  } else {
    // The new socket's queue is made before the connection notice is
    // taken: the stack queues one notice until a process asks for the
    // connection, so a notice taken by an accept that then fails for want
    // of a descriptor would leave the listener unreadable with the
    // connection still waiting, where the kernel's listener stays readable.
    nfd = tcp_socket_queue_bind("tcp socket");
    if (nfd < 0) return -1;
    if (!fd_in_range(nfd)) {
      tcp_socket_fd_give_back(nfd, true);
      return fail(EMFILE);
    }
    if (fd_owned(nfd)) forget_stale_socket(nfd);
    if (!new_socket_record(nfd)) return accept_failed(nfd, true, ENOMEM);
    where = tcp_socket_queue_address(nfd);
    fast_tcp_record_init(nfd);
    FdLockGuard lock(fd, "accept");
    SocketRecord *listener = lock.record();
    if (listener == nullptr) {
      lock.unlock();
      return accept_failed(nfd, true, errno);
    }
    socket_record(nfd)->domain = listener->domain;
    socket_record(nfd)->type = listener->type;
  }
  if (!fd_number_allowed(nfd)) return accept_failed(nfd, fast, EMFILE);
  if (fast) wait_accept_notice(fd);
  int err = request_accept(fd, nfd, where, addr, len);
  if (err != 0) return accept_failed(nfd, fast, err);
  mark_fd(nfd, fast ? FdKind::kQueue : FdKind::kPlaceholder);
  return nfd;
}

}  // namespace
}  // namespace tcp

using namespace tcp;

namespace {

int accept_with(int fd, struct sockaddr *addr, socklen_t *len, int flags) {
  switch (gate_a(fd)) {
    case Route::kFail:
      return -1;
    case Route::kKernel:
      return adopt_kernel_fd(flags == -1 ? os_syscall_accept(fd, addr, len)
                                         : os_accept4(fd, addr, len, flags));
    case Route::kStack:
      break;
  }
  int nfd = accept_stack(fd, addr, len);
  if (nfd < 0 || flags <= 0) return nfd;
  // accept4's flags are applied to the new socket as socket() applies them.
  if ((flags & SOCK_NONBLOCK) && fcntl(nfd, F_SETFL, O_NONBLOCK) != 0) {
    ErrnoSaver keep;
    close(nfd);
    return -1;
  }
  if ((flags & SOCK_CLOEXEC) && fcntl(nfd, F_SETFD, FD_CLOEXEC) != 0) {
    ErrnoSaver keep;
    close(nfd);
    return -1;
  }
  return nfd;
}

}  // namespace

extern "C" {

TCP_API int accept(int fd, struct sockaddr *addr, socklen_t *len) { return accept_with(fd, addr, len, -1); }

TCP_API int accept4(int fd, struct sockaddr *addr, socklen_t *len, int flags) {
  if (flags & ~(SOCK_NONBLOCK | SOCK_CLOEXEC)) return fail(EINVAL);
  return accept_with(fd, addr, len, flags);
}

}  // extern "C"
