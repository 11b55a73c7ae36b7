// Addressing and connection: OP_BIND, OP_LISTEN, OP_CONNECT, OP_SHUTDOWN,
// OP_GETSOCKNAME and OP_GETPEERNAME, performed on the host socket.
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include "stack/fast_tcp.h"
#include "stack/handlers/common.h"
#include "stack/handlers/handlers.h"

namespace stackd {

using namespace tcp_proto;

namespace {

constexpr uint32_t kStateConnected = 0x2;

// The first port an unprivileged process may bind.
int unprivileged_port_start() {
  static int start = -1;
  if (start < 0) {
    start = 1024;
    if (FILE *f = fopen("/proc/sys/net/ipv4/ip_unprivileged_port_start", "r")) {
      if (fscanf(f, "%d", &start) != 1) start = 1024;
      fclose(f);
    }
  }
  return start;
}

int port_of(const uint8_t *addr) {
  uint16_t family, port;
  memcpy(&family, addr, 2);
  if (family != AF_INET && family != AF_INET6) return -1;
  memcpy(&port, addr + 2, 2);
  return ntohs(port);
}

socklen_t addr_len(const BodyAddr &a) { return a.addrlen > 32 ? 32 : a.addrlen; }

}  // namespace

void handle_bind(Server &server, Call &call) {
  Process *p = caller(server, call);
  if (p == nullptr) return;
  FdEntry *e = caller_fd(server, call, *p, call.req().h.fd);
  if (e == nullptr) return;
  const BodyAddr &a = call.req().b.addr;
  int port = port_of(a.addr);
  if (port > 0 && port < unprivileged_port_start() && client_lacks_privilege(call)) {
    call.answer(EACCES);
    return;
  }
  if (bind(e->sock->host, reinterpret_cast<const struct sockaddr *>(a.addr), addr_len(a)) != 0) {
    call.answer(errno);
    return;
  }
  call.answer(0);
}

void handle_listen(Server &server, Call &call) {
  Process *p = caller(server, call);
  if (p == nullptr) return;
  FdEntry *e = caller_fd(server, call, *p, call.req().h.fd);
  if (e == nullptr) return;
  if (listen(e->sock->host, call.req().b.i.value) != 0) {
    call.answer(errno);
    return;
  }
  e->sock->listening = true;
  // A fast TCP listener notices its connections on its queue.
  if (e->sock->fast) server.stack().update_events(*e->sock);
  call.answer(0);
}

namespace {

// The state word of a socket as the library keeps it.
uint32_t state_of(const Socket &s) {
  struct sockaddr_storage peer;
  socklen_t len = sizeof peer;
  return getpeername(s.host, reinterpret_cast<struct sockaddr *>(&peer), &len) == 0 ? kStateConnected : 0;
}

void answer_connect(Call &call, Socket &s, int err) {
  if (s.fast && err != EINPROGRESS && err != EALREADY) fast_connect_done(s, err);
  call.reply().b.addr.so_state = err == 0 ? state_of(s) : 0;
  call.answer(err);
}

// Answers a blocking connect whose handshake has ended: false while it is
// under way. Connecting again is how the host socket tells how its
// handshake ended, and it leaves the socket connected (or unconnected after
// a failure) as a kernel's blocking connect does. SO_ERROR alone would
// leave it connecting: the next connect would answer 0, not EISCONN.
bool connect_ended(Call &call, Socket &s) {
  const BodyAddr &a = call.req().b.addr;
  int r = connect(s.host, reinterpret_cast<const struct sockaddr *>(a.addr), addr_len(a));
  int err = r == 0 ? 0 : errno;
  if (err == EALREADY || err == EINPROGRESS) return false;
  s.connecting = false;
  answer_connect(call, s, err);
  return true;
}

}  // namespace

void handle_connect(Server &server, Call &call) {
  Process *p = caller(server, call);
  if (p == nullptr) return;
  FdEntry *e = caller_fd(server, call, *p, call.req().h.fd);
  if (e == nullptr) return;
  SocketRef s = e->sock;
  const BodyAddr &a = call.req().b.addr;
  if (connect(s->host, reinterpret_cast<const struct sockaddr *>(a.addr), addr_len(a)) == 0) {
    s->connecting = false;
    answer_connect(call, *s, 0);
    return;
  }
  int err = errno;
  // A connect while one is under way: a kernel answers EALREADY for a
  // non-blocking socket and waits for that handshake for a blocking one.
  if (err != EINPROGRESS && (err != EALREADY || s->nonblock)) {
    answer_connect(call, *s, err);
    return;
  }
  if (s->nonblock) {
    s->connecting = true;
    if (s->fast) fast_connect_started(*s);
    answer_connect(call, *s, EINPROGRESS);
    return;
  }
  // A handshake the kernel ended within the call (one over loopback, say)
  // is answered at once, without waiting for the loop to report it.
  if (err == EINPROGRESS && connect_ended(call, *s)) return;
  // A blocking connect waits until the host socket's connect completes.
  auto w = std::make_unique<Parked>(std::move(call), p->pid);
  w->socks.push_back(s);
  w->events = EPOLLOUT;
  w->retry = [](Parked &pk) { return connect_ended(pk.call, *pk.socks[0]); };
  if (s->sndtimeo.tv_sec != 0 || s->sndtimeo.tv_usec != 0) {
    w->deadline_ms = mts::EventLoop::now_ms() + s->sndtimeo.tv_sec * 1000 + s->sndtimeo.tv_usec / 1000;
    w->expire = [](Parked &pk) {
      pk.socks[0]->connecting = true;
      answer_connect(pk.call, *pk.socks[0], EINPROGRESS);
    };
  }
  server.stack().park(std::move(w));
}

void handle_shutdown(Server &server, Call &call) {
  Process *p = caller(server, call);
  if (p == nullptr) return;
  FdEntry *e = caller_fd(server, call, *p, call.req().h.fd);
  if (e == nullptr) return;
  Socket &s = *e->sock;
  int how = static_cast<int>(call.req().b.i.value);
  if (int err = s.fast ? fast_shutdown(s, how) : unsent_shutdown(server.stack(), s, how)) {
    call.answer(err);
    return;
  }
  // Waiters on this socket see the end of the stream or of sending.
  server.stack().wake(*e->sock);
  call.answer(0);
}

namespace {

void answer_name(Server &server, Call &call, bool peer) {
  Process *p = caller(server, call);
  if (p == nullptr) return;
  FdEntry *e = caller_fd(server, call, *p, call.req().h.fd);
  if (e == nullptr) return;
  struct sockaddr_storage ss;
  socklen_t len = sizeof ss;
  int rc = peer ? getpeername(e->sock->host, reinterpret_cast<struct sockaddr *>(&ss), &len)
                : getsockname(e->sock->host, reinterpret_cast<struct sockaddr *>(&ss), &len);
  if (rc != 0) {
    call.answer(errno);
    return;
  }
  BodyAddr &r = call.reply().b.addr;
  uint32_t capacity = call.req().b.addr.addrlen > 32 ? 32 : call.req().b.addr.addrlen;
  memcpy(r.addr, &ss, len < capacity ? len : capacity);
  r.addrlen = len;
  call.answer(0);
}

}  // namespace

void handle_getsockname(Server &server, Call &call) { answer_name(server, call, false); }
void handle_getpeername(Server &server, Call &call) { answer_name(server, call, true); }

}  // namespace stackd
