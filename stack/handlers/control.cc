// Descriptor and option control: OP_FCNTL, OP_IOCTL, OP_SETSOCKOPT and
// OP_GETSOCKOPT, answered as a kernel answers them for the host socket,
// with the non-blocking flag, close-on-exec and the two time-outs kept by
// stackd for its own waits.
#include <fcntl.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "stack/fast_tcp.h"
#include "stack/handlers/common.h"
#include "stack/handlers/handlers.h"

namespace stackd {

using namespace tcp_proto;

void handle_fcntl(Server &server, Call &call) {
  Process *p = caller(server, call);
  if (p == nullptr) return;
  FdEntry *e = caller_fd(server, call, *p, call.req().h.fd);
  if (e == nullptr) return;
  uint32_t cmd = call.req().b.ctl.cmd;
  uint32_t arg = call.req().b.ctl.arg;
  call.reply().b.ctl.cmd = cmd;
  call.reply().b.ctl.arg = arg;
  switch (cmd) {
    case F_GETFL:
      call.answer(0, static_cast<uint32_t>(O_RDWR | (e->sock->nonblock ? O_NONBLOCK : 0)));
      return;
    case F_SETFL:
      e->sock->nonblock = (arg & O_NONBLOCK) != 0;
      call.answer(0);
      return;
    case F_GETFD:
      call.answer(0, e->cloexec ? FD_CLOEXEC : 0);
      return;
    case F_SETFD:
      e->cloexec = (arg & FD_CLOEXEC) != 0;
      call.answer(0);
      return;
    default:
      // Locks, owners and signals have no meaning for a stack socket.
      call.answer(EINVAL);
      return;
  }
}

void handle_ioctl(Server &server, Call &call) {
  Process *p = caller(server, call);
  if (p == nullptr) return;
  FdEntry *e = caller_fd(server, call, *p, call.req().h.fd);
  if (e == nullptr) return;
  uint32_t request = call.req().b.ctl.cmd;
  int value = static_cast<int>(call.req().b.ctl.arg);
  switch (request) {
    case FIONBIO:
      e->sock->nonblock = value != 0;
      call.answer(0);
      return;
    case FIONREAD:
    case SIOCOUTQ:
    case SIOCATMARK:
      if (ioctl(e->sock->host, request, &value) != 0) {
        call.answer(errno);
        return;
      }
      // What the stack holds for the host socket is queued as well.
      if (request == SIOCOUTQ) value += static_cast<int>(e->sock->unsent.bytes);
      if (request == FIONREAD) value += static_cast<int>(e->sock->rx_first.size() - e->sock->rx_first_off);
      call.reply().b.ctl.arg = static_cast<uint32_t>(value);
      call.answer(0);
      return;
    default:
      // Only requests whose argument is one integer travel; the others
      // cannot be served.
      call.answer(ENOTTY);
      return;
  }
}

namespace {

// A time value as the client's ABI spells it: two 32-bit words (i386) or
// two 64-bit words (x86_64), told apart by the length.
bool read_timeval(const uint8_t *v, uint32_t len, struct timeval *tv) {
  if (len >= 8 && len < 16) {
    int32_t w[2];
    memcpy(w, v, sizeof w);
    tv->tv_sec = w[0];
    tv->tv_usec = w[1];
    return true;
  }
  if (len >= 16) {
    int64_t w[2];
    memcpy(w, v, sizeof w);
    tv->tv_sec = w[0];
    tv->tv_usec = w[1];
    return true;
  }
  return false;
}

// A kernel cuts the value to the room given and answers that length; the
// first four bytes (the low word of the seconds) read the same in both
// layouts, so a room under 8 bytes needs no choice.
uint32_t write_timeval(uint8_t *v, uint32_t capacity, const struct timeval &tv) {
  if (capacity < 16) {
    int32_t w[2] = {static_cast<int32_t>(tv.tv_sec), static_cast<int32_t>(tv.tv_usec)};
    uint32_t len = capacity < sizeof w ? capacity : sizeof w;
    memcpy(v, w, len);
    return len;
  }
  int64_t w[2] = {tv.tv_sec, tv.tv_usec};
  memcpy(v, w, sizeof w);
  return 16;
}

// Options a kernel grants only with a network privilege: a client without
// one must not get them through stackd's rights.
bool needs_privilege(const BodySockopt &o, uint32_t len) {
  if (o.level == SOL_SOCKET) {
    if (o.optname == SO_BINDTODEVICE || o.optname == SO_MARK) return true;
    if (o.optname == SO_PRIORITY && len >= 4) {
      int prio;
      memcpy(&prio, o.value, sizeof prio);
      return prio < 0 || prio > 6;
    }
    return false;
  }
  if (o.level == IPPROTO_IP) return o.optname == IP_TRANSPARENT;
  if (o.level == IPPROTO_IPV6) return o.optname == IPV6_TRANSPARENT;
  return false;
}

}  // namespace

void handle_setsockopt(Server &server, Call &call) {
  Process *p = caller(server, call);
  if (p == nullptr) return;
  FdEntry *e = caller_fd(server, call, *p, call.req().h.fd);
  if (e == nullptr) return;
  const BodySockopt &o = call.req().b.opt;
  uint32_t len = o.optlen > kOptMax ? kOptMax : o.optlen;
  if (o.level == SOL_SOCKET && (o.optname == SO_RCVTIMEO || o.optname == SO_SNDTIMEO)) {
    struct timeval tv;
    if (!read_timeval(o.value, len, &tv) || tv.tv_usec < 0 || tv.tv_usec >= 1000000) {
      call.answer(len < 8 ? EINVAL : EDOM);
      return;
    }
    (o.optname == SO_RCVTIMEO ? e->sock->rcvtimeo : e->sock->sndtimeo) = tv;
    call.answer(0);
    return;
  }
  if (needs_privilege(o, len) && client_lacks_privilege(call)) {
    call.answer(EPERM);
    return;
  }
  if (setsockopt(e->sock->host, o.level, o.optname, o.value, len) != 0) {
    call.answer(errno);
    return;
  }
  // A fast TCP socket's receive buffer is its window on the queue.
  if (e->sock->fast && o.level == SOL_SOCKET && o.optname == SO_RCVBUF && len >= sizeof(int)) {
    int bytes;
    memcpy(&bytes, o.value, sizeof bytes);
    fast_set_rcvbuf(*e->sock, bytes);
  }
  call.answer(0);
}

void handle_getsockopt(Server &server, Call &call) {
  Process *p = caller(server, call);
  if (p == nullptr) return;
  FdEntry *e = caller_fd(server, call, *p, call.req().h.fd);
  if (e == nullptr) return;
  const BodySockopt &o = call.req().b.opt;
  uint32_t capacity = o.optlen > kOptMax ? kOptMax : o.optlen;
  BodySockopt &r = call.reply().b.opt;
  r.level = o.level;
  r.optname = o.optname;
  if (o.level == SOL_SOCKET && (o.optname == SO_RCVTIMEO || o.optname == SO_SNDTIMEO)) {
    r.optlen = write_timeval(r.value, capacity,
                             o.optname == SO_RCVTIMEO ? e->sock->rcvtimeo : e->sock->sndtimeo);
    call.answer(0);
    return;
  }
  if (o.level == SOL_SOCKET && o.optname == SO_ERROR && e->sock->fast) {
    // How a watched connect ended: its error, which that look at the host
    // socket cleared, read once as a kernel's is.
    int err = fast_take_connect_error(*e->sock);
    if (err > 0) {
      uint32_t n = capacity < sizeof err ? capacity : sizeof err;
      memcpy(r.value, &err, n);
      r.optlen = n;
      call.answer(0);
      return;
    }
  }
  if (o.level == SOL_SOCKET && o.optname == SO_ERROR && e->sock->unsent.error != 0) {
    // A failed write of accepted bytes is the socket's pending error, read
    // once as a kernel's is.
    int err = e->sock->unsent.error;
    e->sock->unsent.error = 0;
    uint32_t n = capacity < sizeof err ? capacity : sizeof err;
    memcpy(r.value, &err, n);
    r.optlen = n;
    call.answer(0);
    return;
  }
  // The client's room, not stackd's: a kernel cuts the value to it and
  // answers the cut length, which the library hands on as optlen.
  socklen_t len = capacity;
  if (getsockopt(e->sock->host, o.level, o.optname, r.value, &len) != 0) {
    call.answer(errno);
    return;
  }
  r.optlen = len;
  call.answer(0);
}

}  // namespace stackd
