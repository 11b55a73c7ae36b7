#include "src/frame/handover.h"

#include <errno.h>
#include <fcntl.h>

#include "platform/kernel/os_syscall.h"
#include "platform/mts/mts.h"
#include "platform/sys/sys.h"
#include "src/frame/queue.h"
#include "src/frame/log.h"
#include "src/frame/request.h"
#include "src/frame/state.h"

using namespace tcp_proto;

namespace tcp {
namespace {

// The descriptors a new image takes as its standard streams.
constexpr int kStdDescriptors = 3;

// A fast TCP socket goes over only while nothing of its stream waits in
// the library (a message queued or held, its end or an error taken): the
// new image reads the host socket, where those bytes no longer are. The
// stack refuses it besides while bytes it put on the queue are not told
// read.
bool fast_may_go(int fd) {
  int source = queue_source(fd);
  FdLockGuard lock(source, "handover");
  if (!lock.ok() || !fd_is_fast_tcp(source)) return false;
  const SocketRecord *rec = socket_record(source);
  return rec->rx_held == 0 && rec->rx_error == 0 && rec->so_error == 0 && !(rec->flags & SOCKREC_RX_END) &&
         tcp_socket_queue_count(source) == 0;
}

// Puts the stack's host socket of fd in fd's place. The stack forgets the
// descriptor as it answers; so does the library here, whatever happens, so
// that both keep the same view.
void handover_one(int fd) {
  int host;
  {
    Request req(OP_HANDOVER, fd);
    if (!req.ok() || req.call_accepted() == -1) return;
    host = req.take_fd();
  }
  // A fast TCP socket's own queue (not a duplicate's number) moves out of
  // the way first, and goes once the number is the host socket's.
  int queue = -1;
  if (fd_in_queue_map(fd) && mts_sap_get(fd) != 0) queue = mts_move(fd);
  int source = -1;
  {
    FdLockGuard lock(fd, "handover");
    // The kernel replaces the placeholder on its number at once, and the
    // copy is inherited: dup2 leaves close-on-exec clear.
    if (host >= 0 && os_syscall_dup2(host, fd) == -1)
      syslog_log(kLogLevel, "handover: descriptor %d stays a placeholder, err %s\n", fd, strerror(errno));
    SocketRecord *rec = lock.ok() ? socket_record(fd) : nullptr;
    if (rec != nullptr && fd_in_queue_map(fd) && (rec->flags & SOCKREC_IS_DUP)) source = rec->orig_fd;
    if (rec != nullptr) release_socket_record(fd);
  }
  // A duplicate's share of its source's queue goes with it.
  if (source >= 0) {
    FdLockGuard lock(source, "handover");
    SocketRecord *src = lock.record();
    if (src != nullptr && src->dup_count > 0) src->dup_count--;
  }
  clear_fd_mark(fd);
  if (queue >= 0) mts_unbind(queue, 0);
  if (host >= 0) {
    os_syscall_close(host);
  } else {
    // The process had no room for one more descriptor: the socket went
    // with the stack's view of it.
    syslog_log(kLogLevel, "handover: no socket came for descriptor %d\n", fd);
  }
}

}  // namespace

void tcp_handover_std() {
  ErrnoSaver keep;
  for (int fd = 0; fd < kStdDescriptors; fd++) {
    // Only a placeholder can be a socket the stack hands over; one that
    // goes with the exec is no concern of the new image.
    if (!fd_owned(fd) || (fd_in_queue_map(fd) && !fast_may_go(fd))) continue;
    int flags = os_syscall_fcntl(fd, F_GETFD, 0);
    if (flags == -1 || (flags & FD_CLOEXEC) != 0) continue;
    handover_one(fd);
  }
}

}  // namespace tcp
