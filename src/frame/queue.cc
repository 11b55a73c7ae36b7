/*
 * Binds the message queues that sockets live on and moves messages off them through the
 * transport's calls. A receive fills the caller's handle, the payload is read through that handle,
 * and a drop ends its use, so each successful receive needs a drop after the last look at the
 * payload. Apart from a counter of failed binds, nothing is remembered here between calls.
 */
#include "src/frame/queue.h"

#include <fcntl.h>
#include <poll.h>
#include <string.h>

#include "platform/kernel/os_syscall.h"
#include "platform/mts/mts.h"
#include "src/frame/stats.h"
#include "tcp_clt/protocol.h"

namespace tcp {

// Callers size their slots by kQueueHandleSize, so a larger transport handle would be written past
// the slot's end.
static_assert(kQueueHandleSize == kMtsHandleSize, "the transport's handle");

int tcp_socket_queue_bind(const char *name) {
  int q = mts_bind(kMtsBindSocket, -1, kMtsBindTemplate, name);
  if (q < 0) {
    count(kStatQueueBindFailed);
    return -1;
  }
  mts_sap_qlimit_hard_set(q, kSocketQueueLimit);
  return q;
}

int tcp_private_queue_bind(const char *name) {
  int q = mts_bind(kMtsBindSocket, -1, kMtsBindTemplate, name);
  if (q < 0) return -1;
  os_syscall_fcntl(q, F_SETFD, FD_CLOEXEC);
  return q;
}

QueueAddress tcp_socket_queue_address(int queue) {
  return QueueAddress{tcp_proto::kStackNode, mts_sap_get(queue)};
}

int tcp_socket_fd_give_back(int fd, bool own_queue) {
  return own_queue ? mts_unbind(fd, 0) : os_syscall_close(fd);
}

// A SAP of 0 is taken as no queue, which sends the descriptor to close instead of unbind.
int tcp_socket_fd_close(int fd) { return tcp_socket_fd_give_back(fd, mts_sap_get(fd) != 0); }

int tcp_socket_queue_recv(int queue, void *handle, const QueueWait &wait) {
  // Without a reason to hand options over, none are: the transport's
  // default is a receive that waits without limit.
  MtsRecvOptions opts = {1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  bool use_opts = false;
  if (wait.nonblock) {
    opts.mode = kMtsRecvNoWait;
    use_opts = true;
  }
  // A timeout of 0 sets no option, so it means no limit; an immediate return takes nonblock.
  if (wait.timeout != 0) {
    opts.timeout = wait.timeout;
    use_opts = true;
  }
  if (wait.peek) {
    opts.peek = 1;
    use_opts = true;
  }
  return mts_recv(queue, handle, use_opts ? &opts : nullptr);
}

const uint8_t *tcp_socket_queue_payload(const void *handle, uint32_t *size) {
  *size = mts_payload_size(handle);
  return static_cast<const uint8_t *>(mts_payload_get(handle));
}

uint32_t tcp_socket_queue_count(int queue) {
  uint8_t info[kMtsInfoSize];
  // A failed look answers 0 just as an empty queue does; tcp_socket_queue_usage tells the two
  // apart.
  if (mts_sap_info_get(queue, info) != 0) return 0;
  uint32_t n;
  memcpy(&n, info + kMtsInfoMsgsOffset, sizeof n);
  return n;
}

uint32_t tcp_socket_queue_arrived(int queue) {
  uint32_t n = 0;
  return mts_sap_arrived_get(queue, &n) == 0 ? n : 0;
}

bool tcp_socket_queue_counted_comes(int queue, int *budget_ms) {
  while (*budget_ms > 0) {
    if (tcp_socket_queue_count(queue) == 0) return false;
    // Paid before the poll, so an interrupted poll costs a round too. With a budget of 3 and a
    // message counted but never readable, three polls run, the caller's budget ends at 0 and the
    // answer is false.
    --*budget_ms;
    struct pollfd p = {queue, POLLIN, 0};
    if (os_syscall_poll(&p, 1, 1) == 1) return true;
  }
  return false;
}

int tcp_socket_queue_usage(int queue, uint32_t *msgs, uint32_t *bytes) {
  uint8_t info[kMtsInfoSize];
  if (mts_sap_info_get(queue, info) < 0) return -1;
  memcpy(msgs, info + kMtsInfoMsgsOffset, sizeof *msgs);
  memcpy(bytes, info + kMtsInfoBytesOffset, sizeof *bytes);
  return 0;
}

void tcp_socket_queue_drop(int queue, void *handle) { mts_drop(queue, handle); }

void tcp_socket_queue_keep_readable(int queue) { mts_nudge(queue); }

}  // namespace tcp
