#include "src/frame/handover.h"

#include <errno.h>
#include <fcntl.h>

#include "platform/kernel/os_syscall.h"
#include "platform/sys/sys.h"
#include "src/frame/log.h"
#include "src/frame/request.h"
#include "src/frame/state.h"

using namespace tcp_proto;

namespace tcp {
namespace {

// The descriptors a new image takes as its standard streams.
constexpr int kStdDescriptors = 3;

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
  {
    FdLockGuard lock(fd, "handover");
    // The kernel replaces the placeholder on its number at once, and the
    // copy is inherited: dup2 leaves close-on-exec clear.
    if (host >= 0 && os_syscall_dup2(host, fd) == -1)
      syslog_log(kLogLevel, "handover: descriptor %d stays a placeholder, err %s\n", fd, strerror(errno));
    if (lock.ok() && socket_record(fd) != nullptr) release_socket_record(fd);
  }
  clear_fd_mark(fd);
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
    if (!fd_owned(fd) || fd_in_queue_map(fd)) continue;
    int flags = os_syscall_fcntl(fd, F_GETFD, 0);
    if (flags == -1 || (flags & FD_CLOEXEC) != 0) continue;
    handover_one(fd);
  }
}

}  // namespace tcp
