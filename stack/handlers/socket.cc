// Sockets and descriptors: OP_SOCKET, OP_CLEANUP and OP_DUP.
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/mts/log.h"
#include "stack/handlers/common.h"
#include "stack/handlers/handlers.h"

namespace stackd {

using namespace tcp_proto;

void handle_socket(Server &server, Call &call) {
  Process *p = caller(server, call);
  if (p == nullptr) return;
  const BodySocket &b = call.req().b.socket;
  int fd = call.req().h.fd;
  if (fd < 0 || fd >= static_cast<int>(kFdLimit)) {
    call.answer(EBADF);
    return;
  }
  if (b.domain != AF_INET && b.domain != AF_INET6) {
    call.answer(EAFNOSUPPORT);
    return;
  }
  int type = b.type & 0xf;
  if (type == SOCK_RAW && client_lacks_privilege(call)) {
    call.answer(EPERM);
    return;
  }
  uint32_t sap = b.queue_node == kStackNode ? b.queue_sap : 0;
  if (sap != 0) {
    // A queue socket's data goes to its own queue: that queue must be one
    // the calling process bound.
    if (server.stack().queue_owner(sap) != p->pid) {
      call.answer(EINVAL);
      return;
    }
  } else if (type == SOCK_DGRAM || type == SOCK_RAW) {
    call.answer(EINVAL);
    return;
  }
  int host = socket(b.domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, b.protocol);
  if (host < 0) {
    call.answer(errno);
    return;
  }
  SocketRef s = server.stack().make_socket(host, b.domain, type, b.protocol);
  s->so_id = b.so_id;
  s->queue_sap = sap;
  s->queue_owner = p->pid;
  FdEntry e;
  e.sock = s;
  e.kind = sap != 0 ? kKindQueue : kKindPlaceholder;
  p->fds[fd] = e;
  server.stack().update_events(*s);
  call.answer(0);
}

void handle_cleanup(Server &server, Call &call) {
  Process *p = caller(server, call);
  if (p == nullptr) return;
  int fd = call.req().h.fd;
  FdEntry *e = caller_fd(server, call, *p, fd);
  if (e == nullptr) return;
  server.stack().notices().forget_fd(p->pid, fd, *e->sock);
  p->fds.erase(fd);
  call.reply().b.cleanup.answer = 0;
  call.answer(0);
}

void handle_dup(Server &server, Call &call) {
  Process *p = caller(server, call);
  if (p == nullptr) return;
  int fd = call.req().h.fd;
  int nfd = call.req().b.i.value;
  FdEntry *e = caller_fd(server, call, *p, fd);
  if (e == nullptr) return;
  if (nfd < 0 || nfd >= static_cast<int>(kFdLimit)) {
    call.answer(EBADF);
    return;
  }
  FdEntry copy = *e;
  copy.cloexec = false;
  p->fds[nfd] = copy;
  call.answer(0);
}

}  // namespace stackd
