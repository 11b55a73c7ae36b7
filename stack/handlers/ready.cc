// Readiness: OP_SELECT over the caller's stack sockets, and OP_CANCEL,
// which withdraws a parked request of the same thread queue.
#include <linux/sockios.h>
#include <poll.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <map>
#include <memory>
#include <vector>

#include "platform/mts/log.h"
#include "stack/handlers/common.h"
#include "stack/handlers/handlers.h"
#include "stack/handlers/park.h"
#include "tcp_clt/tcp_clt.h"

namespace stackd {

using namespace tcp_proto;

namespace {

constexpr int kRead = 0, kWrite = 1;

// What the kernel's select counts as ready in each set.
constexpr const uint32_t (&kPollSet)[3] = kSelectSetBits;
constexpr uint32_t kEpollSet[3] = {EPOLLIN, EPOLLOUT, EPOLLPRI};

struct Watch {
  int fd;
  size_t sock;    // index into SelectJob::socks
  uint8_t asked;  // bit per set
};

struct SelectJob {
  std::vector<Watch> watches;  // ascending descriptors
  std::vector<SocketRef> socks;
  bool want_rlist = false;
  bool want_wlist = false;
};

// The list entry is the one of the library's public header, which the
// library copies to its caller as it comes.
static_assert(sizeof(ReadyFdEntry) == kReadyEntrySize, "ready entry");

uint16_t clamp16(long v) { return static_cast<uint16_t>(v < 0 ? 0 : v > 65535 ? 65535 : v); }

uint16_t readable_bytes(const Socket &s) {
  int n = 0;
  // A listening socket has no byte count (EINVAL): 0.
  if (ioctl(s.host, FIONREAD, &n) != 0) return 0;
  return clamp16(n);
}

uint16_t send_space(const Socket &s) {
  int sndbuf = 0, queued = 0;
  socklen_t len = sizeof sndbuf;
  if (getsockopt(s.host, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len) != 0) return 0;
  if (ioctl(s.host, SIOCOUTQ, &queued) != 0) queued = 0;
  queued += static_cast<int>(s.unsent.bytes);
  return clamp16(static_cast<long>(sndbuf) - queued);
}

// The select's state now: the ready sets, the count, the lists and, per
// socket, what poll reported.
struct Ready {
  Ready() { memset(sets, 0, sizeof sets); }
  uint32_t sets[3][kMapWords];
  uint32_t count = 0;
  std::vector<ReadyFdEntry> rlist, wlist;
  std::vector<short> revents;
};

void evaluate(const SelectJob &j, Ready *r) {
  std::vector<struct pollfd> pfds(j.socks.size());
  for (size_t i = 0; i < j.socks.size(); i++) pfds[i] = {j.socks[i]->host, POLLIN | POLLOUT | POLLPRI, 0};
  if (!pfds.empty() && poll(pfds.data(), pfds.size(), 0) < 0) {
    for (auto &pf : pfds) pf.revents = 0;
  }
  r->revents.resize(pfds.size());
  for (size_t i = 0; i < pfds.size(); i++) {
    pfds[i].revents = unsent_revents(*j.socks[i], pfds[i].revents);
    r->revents[i] = pfds[i].revents;
  }
  for (const Watch &w : j.watches) {
    short re = pfds[w.sock].revents;
    for (int set = 0; set < 3; set++) {
      if (!(w.asked & (1u << set)) || !(re & kPollSet[set])) continue;
      map_set(r->sets[set], w.fd);
      r->count++;
    }
    const Socket &s = *j.socks[w.sock];
    if (j.want_rlist && map_test(r->sets[kRead], w.fd))
      r->rlist.push_back({static_cast<uint16_t>(w.fd), readable_bytes(s), 0, 1, 0});
    if (j.want_wlist && map_test(r->sets[kWrite], w.fd))
      r->wlist.push_back({static_cast<uint16_t>(w.fd), send_space(s), 0, 1, 0});
  }
}

void answer_select(Call &call, const Ready &r) {
  call.reply().b.select.n_read = static_cast<uint32_t>(r.rlist.size());
  call.reply().b.select.n_write = static_cast<uint32_t>(r.wlist.size());
  struct iovec tail[3] = {
      {const_cast<uint32_t *>(&r.sets[0][0]), sizeof r.sets},
      {const_cast<ReadyFdEntry *>(r.rlist.data()), r.rlist.size() * sizeof(ReadyFdEntry)},
      {const_cast<ReadyFdEntry *>(r.wlist.data()), r.wlist.size() * sizeof(ReadyFdEntry)},
  };
  call.answer(0, r.count, tail, 3);
}

void answer_now(Call &call, const SelectJob &j) {
  Ready r;
  evaluate(j, &r);
  answer_select(call, r);
}

}  // namespace

void handle_select(Server &server, Call &call) {
  Process *p = caller(server, call);
  if (p == nullptr) return;
  const TcpMsg &req = call.req();
  const BodySelect &b = req.b.select;
  int nfds = req.h.fd;
  if (nfds < 0 || call.extra().size() < 3 * kMapBytes ||
      (b.has_timeout && b.tv_usec >= 1000000)) {
    mts::logf(mts::kLogWarn, "pid %d: select of %d descriptors with %zu bytes of sets, time-out %u.%06u refused",
              static_cast<int>(p->pid), nfds, call.extra().size(), b.tv_sec, b.tv_usec);
    call.answer(EINVAL);
    return;
  }
  int limit = nfds < static_cast<int>(kFdLimit) ? nfds : static_cast<int>(kFdLimit);
  uint32_t asked[3][kMapWords];
  memcpy(asked, call.extra().data(), sizeof asked);
  auto j = std::make_shared<SelectJob>();
  j->want_rlist = b.want_rlist != 0;
  j->want_wlist = b.want_wlist != 0;
  std::map<Socket *, size_t> index;
  for (int fd = 0; fd < limit; fd++) {
    uint8_t bits = 0;
    for (int set = 0; set < 3; set++)
      if (map_test(asked[set], fd)) bits |= static_cast<uint8_t>(1u << set);
    if (bits == 0) continue;
    FdEntry *e = server.stack().entry(*p, fd);
    if (e == nullptr) {
      call.answer(EBADF);
      return;
    }
    auto it = index.find(e->sock.get());
    if (it == index.end()) {
      it = index.emplace(e->sock.get(), j->socks.size()).first;
      j->socks.push_back(e->sock);
    }
    j->watches.push_back({fd, it->second, bits});
  }
  // The process selects on these: its readiness page shows them from now
  // on, so that its next select can answer without asking while one is
  // ready.
  for (const Watch &wa : j->watches) server.stack().notices().publish(*p, wa.fd, *j->socks[wa.sock]);
  // The answer below polls the host sockets afresh: the page shows what it
  // says before it leaves, or the process's next look at the page could
  // find a socket that this answer reported ready not ready yet (its host
  // event not taken by the loop yet).
  for (const SocketRef &sock : j->socks) server.stack().notices().refresh(*sock);
  Ready now;
  evaluate(*j, &now);
  bool zero_time = b.has_timeout && b.tv_sec == 0 && b.tv_usec == 0;
  if (now.count > 0 || zero_time) {
    answer_select(call, now);
    return;
  }
  auto w = std::make_unique<Parked>(std::move(call), p->pid);
  w->socks = j->socks;
  w->sock_events.assign(j->socks.size(), 0);
  for (const Watch &wa : j->watches)
    for (int set = 0; set < 3; set++)
      if (wa.asked & (1u << set)) w->sock_events[wa.sock] |= kEpollSet[set];
  Stack *stack = &server.stack();
  w->retry = [j, stack](Parked &pk) {
    Ready r;
    evaluate(*j, &r);
    if (r.count > 0) {
      answer_select(pk.call, r);
      return true;
    }
    // A hang-up or error that none of the sets counts (a socket watched
    // for urgent data only) would wake the loop at every turn: such a
    // socket is no longer watched.
    for (size_t i = 0; i < r.revents.size() && i < pk.sock_events.size(); i++) {
      if ((r.revents[i] & (POLLHUP | POLLERR)) && pk.sock_events[i] != 0) {
        pk.sock_events[i] = 0;
        stack->update_events(*pk.socks[i]);
      }
    }
    return false;
  };
  if (b.has_timeout) {
    w->deadline_ms = deadline_after(b.tv_sec, b.tv_usec);
    w->expire = [](Parked &pk) { answer_select(pk.call, Ready()); };
  }
  w->withdraw = [j](Parked &pk) { answer_now(pk.call, *j); };
  stack->park(std::move(w));
}

void handle_cancel(Server &server, Call &call) {
  // The sender waits for the withdrawn request's answer, never for one to
  // the cancel itself.
  call.decline();
  uint32_t token = call.req().b.cancel.token;
  if (!server.stack().withdraw(call.sap(), token))
    mts::logf(mts::kLogDebug, "pid %d: nothing parked to withdraw for token %u (opcode %d)",
              static_cast<int>(call.cred().pid), token, call.req().h.fd);
}

}  // namespace stackd
