// Sockets and descriptors: OP_SOCKET, OP_CLEANUP, OP_DUP and OP_HANDOVER.
#include <fcntl.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/mts/log.h"
#include "stack/fast_tcp.h"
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
  server.stack().set_fd(*p, fd, e);
  if (type == SOCK_STREAM && sap != 0)
    fast_socket_init(*s, false);
  else
    server.stack().update_events(*s);
  call.answer(0);
}

void handle_cleanup(Server &server, Call &call) {
  Process *p = caller(server, call);
  if (p == nullptr) return;
  int fd = call.req().h.fd;
  FdEntry *e = caller_fd(server, call, *p, fd);
  if (e == nullptr) return;
  server.stack().erase_fd(*p, fd);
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
  server.stack().set_fd(*p, nfd, copy);
  call.answer(0);
}

namespace {

// Gives the host socket the application's own non-blocking flag and
// time-outs, which stackd otherwise keeps for its own waits only: the
// program that receives it uses them itself. Neither changes how stackd
// uses the socket for its other holders, since stackd never waits in a
// call on a stream socket: its receives and sends carry MSG_DONTWAIT, and a
// connected socket's connect or accept answers at once.
void give_application_settings(const Socket &s) {
  int fl = fcntl(s.host, F_GETFL);
  if (fl != -1) fcntl(s.host, F_SETFL, s.nonblock ? fl | O_NONBLOCK : fl & ~O_NONBLOCK);
  if (s.rcvtimeo.tv_sec != 0 || s.rcvtimeo.tv_usec != 0)
    setsockopt(s.host, SOL_SOCKET, SO_RCVTIMEO, &s.rcvtimeo, sizeof s.rcvtimeo);
  if (s.sndtimeo.tv_sec != 0 || s.sndtimeo.tv_usec != 0)
    setsockopt(s.host, SOL_SOCKET, SO_SNDTIMEO, &s.sndtimeo, sizeof s.sndtimeo);
}

}  // namespace

void handle_handover(Server &server, Call &call) {
  Process *p = caller(server, call);
  if (p == nullptr) return;
  int fd = call.req().h.fd;
  FdEntry *e = caller_fd(server, call, *p, fd);
  if (e == nullptr) return;
  SocketRef s = e->sock;
  // A datagram queue socket's data travels as messages on its queue, and a
  // listener or a connect under way needs calls that stackd makes when it
  // knows they will not wait: those stay with stackd. A fast TCP socket
  // goes while no byte read from the host socket waits on its queue or in
  // its backlog, and no socket while bytes it handed back to stackd wait
  // there (EBUSY otherwise: the library keeps it).
  bool fast = e->kind == kKindQueue && s->fast != nullptr;
  if ((e->kind != kKindPlaceholder && !fast) || s->type != SOCK_STREAM || s->listening) {
    call.answer(EOPNOTSUPP);
    return;
  }
  if ((fast && !fast_may_hand_over(*s)) || s->rx_first_off < s->rx_first.size() || s->rx_first_error != 0) {
    call.answer(EBUSY);
    return;
  }
  if (!s->unsent.empty()) {
    // Bytes the stack accepted go before anything the process writes to
    // the socket itself: the hand-over waits until they are written.
    auto w = std::make_unique<Parked>(std::move(call), p->pid);
    w->socks.push_back(s);
    w->events = EPOLLOUT;
    Server *srv = &server;
    w->retry = [srv, s](Parked &pk) {
      if (!s->unsent.empty()) return false;
      handle_handover(*srv, pk.call);
      return true;
    };
    w->withdraw = [](Parked &pk) { pk.call.answer(EINTR); };
    server.stack().park(std::move(w));
    return;
  }
  struct sockaddr_storage peer;
  socklen_t len = sizeof peer;
  if (getpeername(s->host, reinterpret_cast<struct sockaddr *>(&peer), &len) != 0) {
    call.answer(errno);
    return;
  }
  give_application_settings(*s);
  // The new holder reads the host socket itself from now on.
  if (fast) fast_handed_over(*s);
  // A request of the process still parked on the descriptor would go on
  // reading or writing a socket that the descriptor no longer names.
  server.stack().withdraw_named(p->pid, fd);
  call.answer_passing(s->host, 0);
  // The descriptor is gone from the process as a closed one is: the epoll
  // sets of the library that watched it forget it.
  server.stack().erase_fd(*p, fd);
  mts::logf(mts::kLogDebug, "pid %d: descriptor %d handed over", static_cast<int>(p->pid), fd);
}

}  // namespace stackd
