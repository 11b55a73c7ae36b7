// OP_SENDTO_MULTIDEST: one datagram to up to 16 datagram sockets of the
// sender, each with a destination of its own, answered once with each
// destination's bytes and errno. A blocking socket whose send buffer is
// full is waited for, as a blocking sendto waits; the request is answered
// when every destination has had its send.
#include <netinet/in.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <memory>
#include <vector>

#include "platform/mts/log.h"
#include "stack/handlers/common.h"
#include "stack/handlers/handlers.h"
#include "stack/handlers/park.h"

namespace stackd {

using namespace tcp_proto;

namespace {

struct Dest {
  SocketRef sock;
  struct sockaddr_storage addr;
  socklen_t addr_len = 0;
  bool nonblock = false;
  bool pending = false;
};

struct MultidestJob {
  pid_t pid = 0;
  std::vector<Dest> dests;
  size_t len = 0;
  int flags = 0;
  int64_t deadline_ms = 0;  // the earliest send time-out of the sockets waited for
};

// The destination address for the kernel, or the errno of a block that
// holds none: its length within the block and at least its family's
// address.
int dest_address(const MultidestBlock &b, Dest *d) {
  if (b.addrlen == 0 || b.addrlen > sizeof b.addr) return EINVAL;
  uint16_t family;
  memcpy(&family, b.addr, sizeof family);
  socklen_t need;
  if (family == AF_INET) need = sizeof(struct sockaddr_in);
  else if (family == AF_INET6) need = sizeof(struct sockaddr_in6);
  else return EINVAL;
  if (b.addrlen < need) return EINVAL;
  memset(&d->addr, 0, sizeof d->addr);
  memcpy(&d->addr, b.addr, need);
  d->addr_len = need;
  return 0;
}

void set_result(Call &call, size_t i, uint32_t sent, int err) {
  MultidestBlock &r = call.reply().b.multidest.dest[i];
  r.res0 = sent;
  r.res1 = static_cast<uint32_t>(err);
}

// Sends to each pending destination whose socket takes the datagram now.
// True when none is left pending.
bool send_pending(Call &call, MultidestJob &j) {
  const uint8_t *data = call.extra().data();
  bool left = false;
  for (size_t i = 0; i < j.dests.size(); ++i) {
    Dest &d = j.dests[i];
    if (!d.pending) continue;
    ssize_t n;
    do {
      n = sendto(d.sock->host, data, j.len, j.flags, reinterpret_cast<struct sockaddr *>(&d.addr), d.addr_len);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN && !d.nonblock) {
      left = true;
      continue;
    }
    d.pending = false;
    if (n < 0) set_result(call, i, 0, errno);
    else set_result(call, i, static_cast<uint32_t>(n), 0);
  }
  return !left;
}

void end_pending(Call &call, MultidestJob &j, int err) {
  for (size_t i = 0; i < j.dests.size(); ++i)
    if (j.dests[i].pending) {
      j.dests[i].pending = false;
      set_result(call, i, 0, err);
    }
}

// The answer: the number of destinations reached, and an error only when
// none was, the first destination's.
void answer_multidest(Server &server, Call &call, const MultidestJob &j) {
  uint32_t reached = 0;
  int first_err = 0;
  for (size_t i = 0; i < j.dests.size(); ++i) {
    const MultidestBlock &r = call.reply().b.multidest.dest[i];
    if (r.res1 == 0) reached++;
    else if (first_err == 0) first_err = static_cast<int>(r.res1);
    if (j.dests[i].sock) server.refresh_readiness(*j.dests[i].sock);
  }
  call.answer(reached > 0 ? 0 : first_err, reached);
}

// Waits for room on the pending destinations' sockets. A retry that
// finishes some of them but not all parks the request again on the rest,
// so that a socket already served is not watched for room it has.
void park_pending(Server &server, Call &&call, std::shared_ptr<MultidestJob> j) {
  auto w = std::make_unique<Parked>(std::move(call), j->pid);
  size_t pending = 0;
  for (const Dest &d : j->dests)
    if (d.pending) {
      w->socks.push_back(d.sock);
      pending++;
    }
  w->events = EPOLLOUT;
  w->retry = [&server, j, pending](Parked &pk) {
    if (send_pending(pk.call, *j)) {
      answer_multidest(server, pk.call, *j);
      return true;
    }
    size_t left = 0;
    for (const Dest &d : j->dests) left += d.pending ? 1 : 0;
    if (left == pending) return false;
    park_pending(server, std::move(pk.call), j);
    return true;
  };
  w->deadline_ms = j->deadline_ms;
  w->expire = [&server, j](Parked &pk) {
    end_pending(pk.call, *j, EAGAIN);
    answer_multidest(server, pk.call, *j);
  };
  w->withdraw = [&server, j](Parked &pk) {
    end_pending(pk.call, *j, EINTR);
    answer_multidest(server, pk.call, *j);
  };
  server.stack().park(std::move(w));
}

}  // namespace

void handle_sendto_multidest(Server &server, Call &call) {
  Process *p = caller(server, call);
  if (p == nullptr) return;
  const BodyMultidest &b = call.req().b.multidest;
  uint32_t len = static_cast<uint32_t>(call.req().h.fd);
  if (b.count < 1 || b.count > kMultidestMax || len > call.extra().size()) {
    mts::logf(mts::kLogWarn, "pid %d: multi-destination send to %d destinations of %u bytes carries %zu",
              static_cast<int>(p->pid), b.count, len, call.extra().size());
    call.answer(EINVAL);
    return;
  }
  auto j = std::make_shared<MultidestJob>();
  j->pid = p->pid;
  j->len = len;
  bool dontwait = (b.flags & MSG_DONTWAIT) != 0;
  j->flags = (static_cast<int>(b.flags) & ~kSendFlagsDropped) | MSG_NOSIGNAL | MSG_DONTWAIT;
  j->dests.resize(static_cast<size_t>(b.count));
  // The reply carries the request's blocks back with their result words.
  call.reply().b.multidest = b;
  for (size_t i = 0; i < j->dests.size(); ++i) {
    const MultidestBlock &blk = b.dest[i];
    Dest &d = j->dests[i];
    set_result(call, i, 0, 0);
    FdEntry *e = server.stack().entry(*p, static_cast<int>(blk.fd));
    int err = 0;
    if (e == nullptr) err = EBADF;
    else if (e->sock->type != SOCK_DGRAM && e->sock->type != SOCK_RAW) err = EOPNOTSUPP;
    else err = dest_address(blk, &d);
    if (err != 0) {
      set_result(call, i, 0, err);
      continue;
    }
    d.sock = e->sock;
    d.nonblock = dontwait || d.sock->nonblock;
    d.pending = true;
  }
  if (send_pending(call, *j)) {
    answer_multidest(server, call, *j);
    return;
  }
  for (const Dest &d : j->dests) {
    if (!d.pending) continue;
    int64_t at = deadline_after(d.sock->sndtimeo);
    if (at != 0 && (j->deadline_ms == 0 || at < j->deadline_ms)) j->deadline_ms = at;
  }
  park_pending(server, std::move(call), j);
}

}  // namespace stackd
