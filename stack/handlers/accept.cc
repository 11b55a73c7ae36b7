// OP_ACCEPT: a connection taken from the host listener becomes a socket of
// the caller's, under the descriptor the library made for it.
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "platform/mts/log.h"
#include "stack/fast_tcp.h"
#include "stack/handlers/common.h"
#include "stack/handlers/handlers.h"
#include "stack/handlers/park.h"

namespace stackd {

using namespace tcp_proto;

namespace {

struct AcceptJob {
  SocketRef listener;
  pid_t pid;
  int new_fd;
  uint32_t so_id;
  uint32_t sap;  // the new socket's own queue; 0 for a placeholder
  uint32_t addr_cap;
};

// Takes a pending connection and answers; false when none is pending.
bool try_accept(Stack &stack, Call &call, const AcceptJob &j) {
  struct sockaddr_storage peer;
  socklen_t len;
  int host;
  do {
    len = sizeof peer;
    host = accept4(j.listener->host, reinterpret_cast<struct sockaddr *>(&peer), &len,
                   SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (host < 0 && errno == EINTR);
  if (host < 0) {
    if (errno == EAGAIN) return false;
    call.answer(errno);
    return true;
  }
  Process *p = stack.find(j.pid);
  if (p == nullptr) {
    // The process went while the request waited; the connection goes with
    // it, as with a process that dies holding it.
    close(host);
    return true;
  }
  const Socket &l = *j.listener;
  SocketRef s = stack.make_socket(host, l.domain, l.type, l.protocol);
  s->so_id = j.so_id;
  s->queue_sap = j.sap;
  s->queue_owner = j.pid;
  // The kernel gives a new connection the listener's time-outs.
  s->rcvtimeo = l.rcvtimeo;
  s->sndtimeo = l.sndtimeo;
  FdEntry e;
  e.sock = s;
  e.kind = j.sap != 0 ? kKindQueue : kKindPlaceholder;
  stack.set_fd(*p, j.new_fd, e);
  if (j.sap != 0 && s->type == SOCK_STREAM)
    fast_socket_init(*s, true);
  else
    stack.update_events(*s);
  BodyAccept &r = call.reply().b.accept;
  size_t n = len;
  if (n > j.addr_cap) n = j.addr_cap;
  if (n > sizeof r.addr) n = sizeof r.addr;
  memcpy(r.addr, &peer, n);
  r.addrlen = len;
  call.answer(0);
  return true;
}

}  // namespace

void handle_accept(Server &server, Call &call) {
  Process *p = caller(server, call);
  if (p == nullptr) return;
  FdEntry *e = caller_fd(server, call, *p, call.req().h.fd);
  if (e == nullptr) return;
  const BodyAccept &b = call.req().b.accept;
  if (b.new_fd < 0 || b.new_fd >= static_cast<int>(kFdLimit)) {
    call.answer(EBADF);
    return;
  }
  Stack &stack = server.stack();
  auto j = std::make_shared<AcceptJob>();
  j->listener = e->sock;
  j->pid = p->pid;
  j->new_fd = b.new_fd;
  j->so_id = b.so_id;
  j->sap = b.queue_node == kStackNode ? b.queue_sap : 0;
  j->addr_cap = b.addrlen;
  // The new socket's data goes to its own queue: one the caller bound.
  if (j->sap != 0 && stack.queue_owner(j->sap) != p->pid) {
    call.answer(EINVAL);
    return;
  }
  // A fast TCP listener's notice is used up: the next connection waiting
  // has one of its own.
  if (j->listener->fast) fast_accept_asked(*j->listener);
  if (try_accept(stack, call, *j)) return;
  if (j->listener->nonblock) {
    call.answer(EAGAIN);
    return;
  }
  auto w = std::make_unique<Parked>(std::move(call), p->pid);
  w->socks.push_back(j->listener);
  w->events = EPOLLIN;
  w->retry = [j, &stack](Parked &pk) { return try_accept(stack, pk.call, *j); };
  w->deadline_ms = deadline_after(j->listener->rcvtimeo);
  w->expire = [](Parked &pk) { pk.call.answer(EAGAIN); };
  w->withdraw = [](Parked &pk) { pk.call.answer(EINTR); };
  stack.park(std::move(w));
}

}  // namespace stackd
