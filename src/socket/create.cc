// socket, zorn_socket and prkt_socket: an internet socket is a stack socket
// on a descriptor of the library's making, a placeholder or its own queue.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "platform/kernel/os_syscall.h"
#include "platform/sys/sys.h"
#include "src/frame/exchange.h"
#include "src/frame/gate.h"
#include "src/frame/log.h"
#include "src/frame/queue.h"
#include "src/frame/register.h"
#include "src/frame/request.h"
#include "src/frame/stats.h"
#include "src/ready/fast_tcp.h"
#include "src/socket/socket_ops.h"

using namespace tcp_proto;

namespace tcp {

uint32_t next_so_id() {
  pthread_mutex_lock(&socket_seq_lock);
  socket_seq = socket_seq == 0 ? 1 : socket_seq + 1;
  uint32_t id = socket_seq;
  pthread_mutex_unlock(&socket_seq_lock);
  return id;
}

namespace {

// The descriptor a new internet socket lives on: its own queue for a
// datagram, raw or fast TCP socket, a placeholder otherwise.
int socket_descriptor(bool own_queue, int type, QueueAddress *where) {
  if (own_queue) {
    int fd = tcp_socket_queue_bind(type == SOCK_STREAM ? "tcp socket" : "udp socket");
    if (fd >= 0) *where = tcp_socket_queue_address(fd);
    return fd;
  }
  int fd = open("/dev/null", O_RDONLY, 0);
  if (fd < 0) count(kStatSocketDevNullFailed);
  return fd;
}

void give_back(int fd, bool own_queue) {
  ErrnoSaver keep;
  tcp_socket_fd_give_back(fd, own_queue);
}

// A number above 1023 is refused unless the caller asked for one (the top
// bit of type), and one beyond the descriptor tables always: a stack socket
// cannot live there. A refused number is given back, with EMFILE.
bool socket_number_allowed(int fd, int type, bool own_queue) {
  if (fd > 1023 && !(type & 0x80000000)) {
    {
      FdLockGuard lock(fd, "zorn_socket");
      release_socket_record(fd);
    }
  } else if (fd_in_range(fd)) {
    return true;
  }
  give_back(fd, own_queue);
  count(kStatSocketAbove1023);
  errno = EMFILE;
  return false;
}

// Tells the stack of the new socket (OP_SOCKET). 0, or the errno of the
// failure.
int request_socket(int fd, int domain, int type, int protocol, const void *context,
                   QueueAddress where) {
  Request req(OP_SOCKET, fd);
  if (!req.ok()) {
    count(kStatSocketNoBuffer);
    return ENOMEM;
  }
  req->b.socket.domain = domain;
  req->b.socket.type = type;
  req->b.socket.protocol = protocol;
  if (context != nullptr) memcpy(req->b.socket.context, context, 4);
  uint32_t id = next_so_id();
  req->b.socket.so_id = id;
  socket_record(fd)->so_id = id;
  req->b.socket.queue_node = where.node;
  req->b.socket.queue_sap = where.sap;
  if (req.call(kStatSocketSendFailed, kStatSocketWaitFailed) == -1) return errno;
  return req.error();
}

// The record learns what kind of socket it holds. The caller holds fd's
// lock.
void record_socket_kind(int fd, int domain, int type, bool own_queue) {
  SocketRecord *rec = socket_record(fd);
  if (type == SOCK_DGRAM) {
    count(kStatSocketDgram);
    rec->domain = domain;
    rec->type = 2;
    rec->orig_fd = -1;
  } else if (type == SOCK_RAW) {
    count(kStatSocketRaw);
  } else {
    count(kStatSocketStream);
    rec->domain = domain;
    rec->type = type;
    rec->orig_fd = -1;
    if (own_queue) fast_tcp_record_init(fd);
  }
}

}  // namespace

}  // namespace tcp

using namespace tcp;

extern "C" {

TCP_API int zorn_socket(int domain, int type, int protocol, const void *context) {
  int t = type & 0x7fffffff;
  if (domain != AF_INET && domain != AF_INET6)
    return adopt_kernel_fd(os_syscall_socket(domain, t, protocol));
  bool own_queue;
  int fd;
  for (int attempt = 0;; ++attempt) {
    if (!tcp_setup_done && tcp_clt_init(nullptr) == 0) return fail(EACCES);
    // Registration may have asked for fast TCP, which comes now.
    if (t == SOCK_STREAM) fast_tcp_prepare();
    own_queue = t == SOCK_DGRAM || t == SOCK_RAW || (t == SOCK_STREAM && fast_tcp_enabled);
    uint32_t epoch = __atomic_load_n(&stack_epoch, __ATOMIC_ACQUIRE);
    QueueAddress where = {0, 0};
    fd = socket_descriptor(own_queue, t, &where);
    if (fd < 0) return -1;
    if (!socket_number_allowed(fd, type, own_queue)) return -1;
    if (fd_owned(fd)) forget_stale_socket(fd);
    int err = new_socket_record(fd) ? request_socket(fd, domain, t, protocol, context, where) : ENOMEM;
    if (err == 0) break;
    {
      FdLockGuard lock(fd, "zorn_socket");
      release_socket_record(fd);
    }
    give_back(fd, own_queue);
    // The stack has gone under this request: a new socket is the next
    // stack's, which the process registers with first.
    if (err == ECONNRESET && attempt == 0 && __atomic_load_n(&stack_epoch, __ATOMIC_ACQUIRE) != epoch)
      continue;
    count(kStatSocketFailedAfterFd);
    return fail(err);
  }
  {
    FdLockGuard lock(fd, "zorn_socket");
    if (!lock.ok()) {
      give_back(fd, own_queue);
      return -1;
    }
    record_socket_kind(fd, domain, t, own_queue);
  }
  mark_fd(fd, own_queue ? FdKind::kQueue : FdKind::kPlaceholder);
  ptcpauto_env_set(1);
  ptcpauto_check = 1;
  count(kStatSocketCreated);
  return fd;
}

TCP_API int prkt_socket(int domain, int type, int protocol, uint16_t value) {
  uint32_t context = static_cast<uint32_t>(value) << 16;
  return zorn_socket(domain, type, protocol, &context);
}

TCP_API int socket(int domain, int type, int protocol) {
  uint8_t context[4];
  ksink_get_global_context(context);
  int fd = zorn_socket(domain, type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC), protocol, context);
  if (fd < 0) return fd;
  if (type & SOCK_NONBLOCK) {
    int rc = fcntl(fd, F_SETFL, O_NONBLOCK);
    if (rc != 0) {
      ErrnoSaver keep;
      close(fd);
      return rc;
    }
  }
  if (type & SOCK_CLOEXEC) {
    int rc = fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (rc != 0) {
      ErrnoSaver keep;
      close(fd);
      return rc;
    }
  }
  return fd;
}

}  // extern "C"
