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
#include "src/frame/stats.h"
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

}  // namespace tcp

using namespace tcp;

extern "C" {

TCP_API int zorn_socket(int domain, int type, int protocol, const void *context) {
  int t = type & 0x7fffffff;
  if (domain != AF_INET && domain != AF_INET6) {
    int fd = os_syscall_socket(domain, t, protocol);
    if (fd < 0) return fd;
    if (clean_stale_mark(fd) != 0) {
      ErrnoSaver keep;
      os_syscall_close(fd);
      return -1;
    }
    return fd;
  }
  if (!tcp_setup_done && tcp_clt_init(nullptr) == 0) return fail(EACCES);

  int fd;
  QueueAddress where = {0, 0};
  bool own_queue = t == SOCK_DGRAM || t == SOCK_RAW || (t == SOCK_STREAM && fast_tcp_enabled);
  if (own_queue) {
    fd = tcp_socket_queue_bind(t == SOCK_STREAM ? "tcp socket" : "udp socket");
    if (fd < 0) return -1;
    where = tcp_socket_queue_address(fd);
  } else {
    fd = open("/dev/null", O_RDONLY, 0);
    if (fd < 0) {
      count(kStatSocketDevNullFailed);
      return -1;
    }
  }
  auto give_back_raw = [&]() {
    ErrnoSaver keep;
    tcp_socket_fd_give_back(fd, own_queue);
  };
  if (fd > 1023 && !(type & 0x80000000)) {
    {
      FdLockGuard lock(fd, "zorn_socket");
      release_socket_record(fd);
    }
    give_back_raw();
    count(kStatSocketAbove1023);
    return fail(EMFILE);
  }
  if (!fd_in_range(fd)) {
    // Beyond the descriptor tables a stack socket cannot live.
    give_back_raw();
    count(kStatSocketAbove1023);
    return fail(EMFILE);
  }
  if (fd_owned(fd)) forget_stale_socket(fd);
  int err = 0;
  if (!new_socket_record(fd)) {
    err = ENOMEM;
  } else {
    TcpMsg *msg = tcp_msg_alloc();
    if (msg == nullptr) {
      count(kStatSocketNoBuffer);
      err = ENOMEM;
    } else {
      msg->h.req_mark = 1;
      msg->h.fd = fd;
      msg->b.socket.domain = domain;
      msg->b.socket.type = t;
      msg->b.socket.protocol = protocol;
      if (context != nullptr) memcpy(msg->b.socket.context, context, 4);
      uint32_t id = next_so_id();
      msg->b.socket.so_id = id;
      socket_record(fd)->so_id = id;
      msg->b.socket.queue_node = where.node;
      msg->b.socket.queue_sap = where.sap;
      StackReply *reply;
      if (tcp_send_request(OP_SOCKET, msg) == -1) {
        count(kStatSocketSendFailed);
        err = errno;
        tcp_release_reply();
      } else if (tcp_wait_msg_manage_eintr(OP_SOCKET, &reply, true, nullptr) == -1) {
        count(kStatSocketWaitFailed);
        err = errno;
      } else {
        err = reply->h.error;
        tcp_release_reply();
      }
    }
  }
  if (err != 0) {
    {
      FdLockGuard lock(fd, "zorn_socket");
      release_socket_record(fd);
    }
    give_back_raw();
    count(kStatSocketFailedAfterFd);
    return fail(err);
  }
  {
    FdLockGuard lock(fd, "zorn_socket");
    if (!lock.ok()) {
      give_back_raw();
      return -1;
    }
    SocketRecord *rec = socket_record(fd);
    if (t == SOCK_DGRAM) {
      count(kStatSocketDgram);
      rec->domain = domain;
      rec->type = 2;
      rec->orig_fd = -1;
    } else if (t == SOCK_RAW) {
      count(kStatSocketRaw);
    } else {
      count(kStatSocketStream);
      rec->domain = domain;
      rec->type = t;
      rec->orig_fd = -1;
      if (own_queue) fast_tcp_record_init(fd);
    }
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
