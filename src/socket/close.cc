// close and the clean-up of stack sockets.
#include <errno.h>

#include "platform/kernel/os_syscall.h"
#include "src/events/events_ops.h"
#include "src/frame/exchange.h"
#include "src/frame/gate.h"
#include "src/frame/log.h"
#include "src/frame/request.h"
#include "src/frame/queue.h"
#include "src/frame/stats.h"
#include "src/frame/thread.h"
#include "src/socket/socket_ops.h"

using namespace tcp_proto;

namespace tcp {

int zorn_cleanup(int fd, bool release) {
  uint32_t answer;
  {
    Request req(OP_CLEANUP, fd);
    if (!req.ok()) return fail(ENOMEM);
    {
      FdLockGuard lock(fd, "zorn_cleanup");
      SocketRecord *rec = lock.record();
      if (rec == nullptr) return -1;
      req->b.cleanup.send_seq = release ? 0 : rec->send_seq;
    }
    if (req.call_accepted() == -1) return -1;
    answer = req.reply()->b.cleanup.answer;
  }
  if (release) {
    {
      FdLockGuard lock(fd, "zorn_cleanup");
      if (!lock.ok()) return -1;
      release_socket_record(fd);
    }
    clear_fd_mark(fd);
  }
  return static_cast<int>(answer);
}

void forget_stale_socket(int fd) {
  ErrnoSaver keep;
  if (zorn_cleanup(fd, true) != -1 || !fd_owned(fd)) return;
  // The stack has no socket under this number any more, or cannot be
  // asked. The kernel has just handed the number out, so the library's
  // view of it goes all the same: a kernel descriptor left marked would be
  // served by the stack.
  {
    FdLockGuard lock(fd, "zorn_cleanup");
    if (lock.ok() && socket_record(fd) != nullptr) release_socket_record(fd);
  }
  clear_fd_mark(fd);
}

namespace {

// A descriptor of a stack that has gone: its record and mark go, and its
// placeholder or dead queue is given back.
int close_stale(int fd) {
  {
    FdLockGuard lock(fd, "close");
    if (lock.ok() && socket_record(fd) != nullptr) release_socket_record(fd);
  }
  clear_stale_mark(fd);
  count(kStatCloseStack);
  return tcp_socket_fd_close(fd);
}

}  // namespace

int clean_stale_mark(int fd) {
  // A number the kernel hands out is no descriptor of a stack that has
  // gone, whatever the library noted under it.
  if (clear_stale_mark(fd)) {
    FdLockGuard lock(fd, "zorn_cleanup");
    if (lock.ok() && socket_record(fd) != nullptr) release_socket_record(fd);
  }
  if (!fd_owned(fd)) return 0;
  if (!tcp_setup_done && tcp_clt_init(nullptr) == 0) return fail(EACCES);
  forget_stale_socket(fd);
  return 0;
}

int adopt_kernel_fd(int fd) {
  if (fd < 0 || clean_stale_mark(fd) == 0) return fd;
  ErrnoSaver keep;
  os_syscall_close(fd);
  return -1;
}

namespace {

int close_dup_mts_socket(int fd);

// A queue socket that is not a duplicate: the queue goes with the last of
// its duplicates.
int close_mts_socket(int fd) {
  FdLockGuard lock(fd, "close_mts_socket");
  SocketRecord *rec = lock.record();
  if (rec == nullptr) return -1;
  if (rec->dup_count != 0) {
    rec->flags |= SOCKREC_CLOSE_PENDING;
    return 0;
  }
  release_socket_record(fd);
  lock.unlock();
  clear_fd_mark(fd);
  return tcp_socket_fd_give_back(fd, true);
}

// A duplicate of a queue socket: its descriptor is a kernel duplicate of the
// source's queue descriptor, so it goes back with a kernel close, while the
// queue stays bound for the source. The caller holds fd's lock.
int close_dup_mts_socket(int fd) {
  FdLockGuard lock(fd, "close_dup_mts_socket");
  SocketRecord *rec = lock.record();
  if (rec == nullptr) return -1;
  if (rec->dup_count != 0) {
    rec->flags |= SOCKREC_CLOSE_PENDING;
    return 0;
  }
  int src = rec->orig_fd;
  {
    FdLockGuard src_lock(src, "close_dup_mts_socket");
    SocketRecord *src_rec = src_lock.record();
    if (src_rec == nullptr) return -1;
    if (--src_rec->dup_count == 0 && (src_rec->flags & SOCKREC_CLOSE_PENDING)) {
      bool src_is_dup = src_rec->flags & SOCKREC_IS_DUP;
      src_lock.unlock();
      // A source that is itself a duplicate closes as any duplicate does,
      // so that its own source learns that one share of the queue has
      // gone; otherwise the root of a chain would wait for it forever.
      ErrnoSaver keep;
      if (src_is_dup)
        close_dup_mts_socket(src);
      else
        close_mts_socket(src);
    }
  }
  release_socket_record(fd);
  clear_fd_mark(fd);
  return os_syscall_close(fd);
}

int close_stack(int fd, bool was_queue) {
  {
    ErrnoSaver keep;
    zorn_cleanup(fd, false);
  }
  count(kStatCloseStack);
  FdLockGuard lock(fd, "close");
  if (!lock.ok()) return -1;
  SocketRecord *rec = socket_record(fd);
  if (was_queue && rec != nullptr)
    return (rec->flags & SOCKREC_IS_DUP) ? close_dup_mts_socket(fd) : close_mts_socket(fd);
  release_socket_record(fd);
  clear_fd_mark(fd);
  return os_syscall_close(fd);
}

}  // namespace

}  // namespace tcp

using namespace tcp;

extern "C" {

TCP_API int close(int fd) {
  bool was_queue = fd_in_queue_map(fd);
  // The library's own request queues are never closed by the application.
  if (fd_is_thread_queue(fd)) return 0;
  // Nor an epoll set's own; and a descriptor that goes leaves every set.
  if (epoll_fd_closing(fd)) return 0;
  if (fd_stale(fd)) return close_stale(fd);
  switch (gate_b(fd)) {
    case Route::kFail:
      return -1;
    case Route::kKernel:
      count(kStatCloseKernel);
      return os_syscall_close(fd);
    case Route::kStack:
      break;
  }
  return close_stack(fd, was_queue);
}

TCP_API int fio_close(void *cookie) {
  return close(static_cast<int>(reinterpret_cast<intptr_t>(cookie)));
}

}  // extern "C"
