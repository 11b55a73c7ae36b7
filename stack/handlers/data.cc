// The data path: OP_SENDMSG, OP_RECVMSG and the one-way
// OP_UDP_RAW_FAST_SEND, performed on the host socket. The host socket never
// blocks: a blocking call that cannot complete now is parked on the socket
// and continued as the loop reports room or data.
#include <netinet/in.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <memory>
#include <vector>

#include "platform/mts/log.h"
#include "stack/ancillary.h"
#include "stack/handlers/common.h"
#include "stack/handlers/handlers.h"
#include "stack/handlers/park.h"

namespace stackd {

using namespace tcp_proto;

namespace {

// One receive answers at most this much; a stream gives the rest to the
// next receive, as a kernel hands out less than was asked.
constexpr size_t kRecvMax = 4u << 20;

constexpr int kRecvFlagsPassed = MSG_PEEK | MSG_OOB | MSG_TRUNC | MSG_ERRQUEUE;

uint8_t *scratch() {
  static std::vector<uint8_t> buf(kRecvMax);
  return buf.data();
}

struct SendJob {
  SocketRef sock;
  struct sockaddr_storage dest;
  socklen_t dest_len = 0;
  std::vector<uint8_t> control;  // host layout
  size_t data_off = 0;           // the data's place in the call's attached bytes
  size_t len = 0;
  size_t done = 0;
  int flags = 0;
  bool stream = false;
  int err = 0;
  uint64_t id = 0;  // once parked
};

// The destination's length for the kernel: an internet address has its
// family's length whatever the library rounded it to.
socklen_t dest_length(const BodyMsg &b) {
  if (b.addrlen == 0) return 0;
  uint32_t given = b.addrlen > sizeof b.addr ? sizeof b.addr : b.addrlen;
  uint16_t family;
  memcpy(&family, b.addr, sizeof family);
  if (family == AF_INET && given >= sizeof(struct sockaddr_in)) return sizeof(struct sockaddr_in);
  if (family == AF_INET6 && given >= sizeof(struct sockaddr_in6)) return sizeof(struct sockaddr_in6);
  return given;
}

// Checks a send request against what it carries and fills j. 0, or the
// errno to answer.
int prepare_send(Server &server, const Call &call, Socket &s, SendJob *j) {
  const BodyMsg &b = call.req().b.msg;
  uint64_t need = uint64_t{b.control_len} + b.data_len;
  if (need > call.extra().size()) {
    mts::logf(call.oneway() ? mts::kLogDebug : mts::kLogWarn,
              "pid %d: send of %u control and %u data bytes carries %zu",
              static_cast<int>(call.cred().pid), b.control_len, b.data_len, call.extra().size());
    return EINVAL;
  }
  if (b.control_len != 0) {
    bool client32 = client_is_32bit(server.stack(), call.cred().pid);
    if (!control_from_client(call.extra().data(), b.control_len, client32, &j->control)) return EINVAL;
    if (client_lacks_privilege(call) && control_needs_privilege(j->control)) return EPERM;
  }
  memset(&j->dest, 0, sizeof j->dest);
  memcpy(&j->dest, b.addr, sizeof b.addr);
  j->dest_len = dest_length(b);
  j->data_off = b.control_len;
  j->len = b.data_len;
  j->stream = s.type == SOCK_STREAM;
  j->flags = (static_cast<int>(b.flags) & ~kSendFlagsDropped) | MSG_NOSIGNAL | MSG_DONTWAIT;
  return 0;
}

// Writes what the host socket takes now: a stream continues where the last
// call stopped, a datagram leaves whole or not at all. false when it would
// block with the request incomplete; true when it is complete, j->err
// holding its error (0: j->done bytes went).
bool send_some(const uint8_t *attached, SendJob *j) {
  const uint8_t *data = attached + j->data_off;
  for (;;) {
    struct iovec iov = {const_cast<uint8_t *>(data + j->done), j->len - j->done};
    struct msghdr mh;
    memset(&mh, 0, sizeof mh);
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    if (j->done == 0) {
      // Address and control data go with the first bytes only.
      if (j->dest_len != 0) {
        mh.msg_name = &j->dest;
        mh.msg_namelen = j->dest_len;
      }
      if (!j->control.empty()) {
        mh.msg_control = j->control.data();
        mh.msg_controllen = j->control.size();
      }
    }
    ssize_t n = sendmsg(j->sock->host, &mh, j->flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return false;
      // Bytes already written are the answer; the error is the next call's,
      // as a kernel reports it.
      j->err = j->done > 0 ? 0 : errno;
      return true;
    }
    j->done += static_cast<size_t>(n);
    if (!j->stream || j->done >= j->len) return true;
  }
}

// Whether part of a stream send may be left with the stack: plain bytes,
// with no address, control data or urgent flag, of a send that would wait
// for room, or of any send while bytes already wait (which it must follow).
bool may_leave(const SendJob &j, bool nonblock) {
  return j.stream && j.dest_len == 0 && j.control.empty() && (j.flags & MSG_OOB) == 0 &&
         (!nonblock || !j.sock->unsent.empty());
}

// Moves a stream send on: written to the host socket while nothing waits
// before it, the rest left with the stack as far as there is room. True
// when it is complete (j->err holding its error, 0 when j->done bytes
// went), false when it must wait for room.
bool send_progress(Stack &stack, const uint8_t *attached, SendJob *j, bool nonblock) {
  Socket &s = *j->sock;
  if (j->stream && (s.unsent.error != 0 || s.unsent.shut_wr)) {
    // A failed write of accepted bytes is reported once, by the next send;
    // after a shutdown of sending every send is refused.
    if (j->done == 0) {
      j->err = s.unsent.error != 0 ? s.unsent.error : EPIPE;
      s.unsent.error = 0;
    }
    return true;
  }
  if (s.unsent.empty() && send_some(attached, j)) return true;
  if (!may_leave(*j, nonblock)) return false;
  size_t take = j->len - j->done;
  if (take > s.unsent.room()) take = s.unsent.room();
  unsent_add(stack, s, attached + j->data_off + j->done, take);
  j->done += take;
  return j->done == j->len;
}

void answer_send(Call &call, const SendJob &j) {
  if (j.err != 0) call.answer(j.err);
  else call.answer(0, static_cast<uint32_t>(j.done));
}

// A request that ends without completing: its bytes so far, or err.
void answer_send_short(Call &call, const SendJob &j, int err) {
  if (j.done > 0) call.answer(0, static_cast<uint32_t>(j.done));
  else call.answer(err);
}

struct RecvJob {
  SocketRef sock;
  int flags = 0;  // for the host
  size_t cap = 0;
  uint32_t addr_cap = 0;
  bool stream = false;
  bool waitall = false;
  bool carry = true;  // false: a stream's MSG_TRUNC discards the bytes
  std::vector<uint8_t> buf;  // what a MSG_WAITALL receive has gathered
  size_t got = 0;
  struct sockaddr_storage from;
  socklen_t from_len = 0;
  int msg_flags = 0;
};

// The reply's body: whence, the flags, how many bytes it carries.
void fill_recv_reply(Call &call, const RecvJob &j, size_t carried) {
  BodyMsg &r = call.reply().b.msg;
  size_t alen = j.from_len;
  if (alen > j.addr_cap) alen = j.addr_cap;
  if (alen > sizeof r.addr) alen = sizeof r.addr;
  memcpy(r.addr, &j.from, alen);
  r.addrlen = j.from_len;
  r.msg_flags = static_cast<uint32_t>(j.msg_flags);
  r.data_len = static_cast<uint32_t>(carried);
}

// in_place: data lies in the room the call reserved for its tail.
void answer_recv(Call &call, const RecvJob &j, size_t result, const uint8_t *data, size_t carried,
                 bool in_place = false) {
  fill_recv_reply(call, j, carried);
  if (in_place) {
    call.answer_in_place(0, static_cast<uint32_t>(result), carried);
    return;
  }
  struct iovec tail = {const_cast<uint8_t *>(data), carried};
  call.answer(0, static_cast<uint32_t>(result), carried > 0 ? &tail : nullptr, carried > 0 ? 1 : 0);
}

const uint8_t *recv_data(const RecvJob &j) { return j.waitall ? j.buf.data() : scratch(); }

// The bytes handed back by the library of a fast TCP socket made proxied
// (Socket::rx_first) go before the host socket's, then the error it had
// still to tell. true when that answered the request.
bool recv_first(Call &call, RecvJob *j) {
  Socket &s = *j->sock;
  if (!j->stream || (j->flags & (MSG_OOB | MSG_ERRQUEUE))) return false;
  size_t left = s.rx_first.size() - s.rx_first_off;
  if (left == 0 && s.rx_first_error == 0) return false;
  uint8_t *dst = scratch();
  if (j->waitall) {
    if (j->buf.size() < j->cap) j->buf.resize(j->cap);
    dst = j->buf.data();
  }
  size_t n = left < j->cap - j->got ? left : j->cap - j->got;
  if (n > 0) memcpy(dst + j->got, s.rx_first.data() + s.rx_first_off, n);
  j->got += n;
  if (!(j->flags & MSG_PEEK)) {
    s.rx_first_off += n;
    if (s.rx_first_off == s.rx_first.size()) {
      std::vector<uint8_t>().swap(s.rx_first);
      s.rx_first_off = 0;
    }
  }
  bool more = s.rx_first_off < s.rx_first.size();
  if (!more && s.rx_first_error != 0 && j->got == 0) {
    int err = s.rx_first_error;
    if (!(j->flags & MSG_PEEK)) s.rx_first_error = 0;
    call.answer(err);
    return true;
  }
  // A receive that waits for all it asked takes the host socket's next.
  if (j->waitall && j->got < j->cap && !more && s.rx_first_error == 0) return false;
  if (j->got == 0) return false;
  answer_recv(call, *j, j->got, dst, j->carry ? j->got : 0);
  return true;
}

// One recvmsg from the host socket into j's buffer at dst; EINTR is
// taken again.
ssize_t recv_host(RecvJob *j, uint8_t *dst) {
  struct iovec iov = {dst + j->got, j->cap - j->got};
  struct msghdr mh;
  memset(&mh, 0, sizeof mh);
  mh.msg_name = &j->from;
  mh.msg_namelen = sizeof j->from;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  ssize_t n;
  do {
    n = recvmsg(j->sock->host, &mh, j->flags | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) {
    j->from_len = mh.msg_namelen;
    j->msg_flags = mh.msg_flags;
  }
  return n;
}

// Takes what the host socket holds now and answers when the request is
// complete (data, end of stream, an error; for MSG_WAITALL the whole
// capacity). false when it would block with the request incomplete.
bool recv_some(Call &call, RecvJob *j) {
  if (recv_first(call, j)) return true;
  // A receive that its first read answers, whatever it finds, reads
  // straight into its reply in the client's reply ring, so that its bytes
  // are copied once, by the kernel: not one that gathers for MSG_WAITALL
  // over several reads (and may wait between them), nor one that carries
  // nothing (a stream's MSG_TRUNC). Without a ring or room in it the bytes
  // go through the scratch buffer.
  uint8_t *room = !j->waitall && j->carry ? call.reserve_tail(j->cap) : nullptr;
  for (;;) {
    uint8_t *dst = room != nullptr ? room : scratch();
    if (j->waitall) {
      if (j->buf.size() < j->cap) j->buf.resize(j->cap);
      dst = j->buf.data();
    }
    ssize_t n = recv_host(j, dst);
    if (n < 0) {
      int err = errno;
      if (room != nullptr) call.release_tail();
      if (err == EAGAIN) {
        if ((j->flags & (MSG_OOB | MSG_ERRQUEUE)) == 0) j->sock->rd_empty = true;
        return false;
      }
      if (j->got > 0) answer_recv(call, *j, j->got, dst, j->carry ? j->got : 0);
      else call.answer(err);
      return true;
    }
    if (!j->stream) {
      // A datagram's answer may be its real length (MSG_TRUNC); only what
      // fitted travels.
      size_t carried = static_cast<size_t>(n) < j->cap ? static_cast<size_t>(n) : j->cap;
      answer_recv(call, *j, static_cast<size_t>(n), dst, carried, room != nullptr);
      return true;
    }
    j->got += static_cast<size_t>(n);
    // Less than there was room for: the host socket held no more.
    if (n > 0 && j->got < j->cap && (j->flags & (MSG_PEEK | MSG_OOB | MSG_ERRQUEUE)) == 0)
      j->sock->rd_empty = true;
    if (n == 0 || !j->waitall || j->got >= j->cap) {
      answer_recv(call, *j, j->got, dst, j->carry ? j->got : 0, room != nullptr);
      return true;
    }
  }
}

void answer_recv_short(Call &call, const RecvJob &j, int err) {
  if (j.got > 0) answer_recv(call, j, j.got, recv_data(j), j.carry ? j.got : 0);
  else call.answer(err);
}

}  // namespace

void handle_sendmsg(Server &server, Call &call) {
  Process *p = caller(server, call);
  if (p == nullptr) return;
  FdEntry *e = caller_fd(server, call, *p, call.req().h.fd);
  if (e == nullptr) return;
  Stack &stack = server.stack();
  SendJob now;
  now.sock = e->sock;
  Socket &s = *now.sock;
  if (int err = prepare_send(server, call, s, &now)) {
    call.answer(err);
    return;
  }
  bool nonblock = s.nonblock || (call.req().b.msg.flags & MSG_DONTWAIT) != 0;
  // Blocking stream sends are written whole, one after the other: a send
  // that finds others waiting for room queues behind them, and one that
  // must not wait finds no room. A datagram goes after those the socket's
  // one-way sends left waiting.
  bool queued = stack.parked_before(s, now.stream ? OP_SENDMSG : OP_UDP_RAW_FAST_SEND, 0);
  if (queued && nonblock) {
    call.answer(EAGAIN);
    return;
  }
  // Plain bytes of a blocking send that lie in the client's ring, with room
  // for them all: they stay there, the send is answered now and the host
  // socket takes them at the end of the turn, while the client goes on.
  if (!queued && !nonblock && may_leave(now, false) && now.len != 0 && now.len <= s.unsent.room() &&
      s.unsent.error == 0 && !s.unsent.shut_wr && !s.unsent.broken) {
    if (std::shared_ptr<void> keep = call.keep_extra()) {
      unsent_add_kept(stack, s, call.extra().data() + now.data_off, now.len, std::move(keep));
      call.answer(0, static_cast<uint32_t>(now.len));
      return;
    }
  }
  if (!queued && send_progress(stack, call.extra().data(), &now, nonblock)) {
    answer_send(call, now);
    return;
  }
  if (nonblock) {
    answer_send_short(call, now, EAGAIN);
    return;
  }
  auto j = std::make_shared<SendJob>(std::move(now));
  auto w = std::make_unique<Parked>(std::move(call), p->pid);
  w->socks.push_back(j->sock);
  w->events = EPOLLOUT;
  w->retry = [j, &stack](Parked &pk) {
    if (stack.parked_before(*j->sock, j->stream ? OP_SENDMSG : OP_UDP_RAW_FAST_SEND, j->id)) return false;
    if (!send_progress(stack, pk.call.extra().data(), j.get(), false)) return false;
    answer_send(pk.call, *j);
    return true;
  };
  w->deadline_ms = deadline_after(s.sndtimeo);
  w->expire = [j](Parked &pk) { answer_send_short(pk.call, *j, EAGAIN); };
  w->withdraw = [j](Parked &pk) { answer_send_short(pk.call, *j, EINTR); };
  j->id = stack.park(std::move(w));
}

namespace {

// A one-way send has gone, or failed: counted, and a failure logged.
void oneway_done(Server &server, const Call &call, Socket *s, const char *why, int err) {
  ServerCounters &counters = server.counters();
  if (why == nullptr && err == 0) {
    counters.dgram_sent++;
    s->dgram_sent++;
    return;
  }
  counters.dgram_send_failed++;
  if (s != nullptr) s->dgram_send_failed++;
  mts::logf(mts::kLogDebug, "pid %d: one-way send on descriptor %d (sequence %u) failed: %s",
            static_cast<int>(call.cred().pid), call.req().h.fd, call.req().b.msg.send_seq,
            why != nullptr ? why : strerror(err));
}

// A one-way send of a blocking socket that asked to wait (the library
// knew its answer) waits for room as the request would have, behind the
// socket's earlier ones, and is then counted.
void park_oneway(Server &server, Call &call, SendJob now) {
  Stack &stack = server.stack();
  auto j = std::make_shared<SendJob>(std::move(now));
  pid_t pid = call.cred().pid;
  auto w = std::make_unique<Parked>(std::move(call), pid);
  w->socks.push_back(j->sock);
  w->events = EPOLLOUT;
  w->retry = [j, &server, &stack](Parked &pk) {
    if (stack.parked_before(*j->sock, OP_UDP_RAW_FAST_SEND, j->id)) return false;
    if (!send_some(pk.call.extra().data(), j.get())) return false;
    oneway_done(server, pk.call, j->sock.get(), nullptr, j->err);
    return true;
  };
  w->expire = [](Parked &) {};
  w->withdraw = [](Parked &) {};
  j->id = stack.park(std::move(w));
}

}  // namespace

void handle_udp_raw_fast_send(Server &server, Call &call) {
  // Nobody waits for an answer: failures are counted and logged only.
  const TcpMsg &req = call.req();
  pid_t pid = call.cred().pid;
  Process *p = server.stack().find(pid);
  FdEntry *e = p != nullptr && p->registered ? server.stack().entry(*p, req.h.fd) : nullptr;
  const char *why = nullptr;
  int err = 0;
  SendJob j;
  if (e == nullptr) {
    why = p != nullptr && p->registered ? "descriptor not held" : "process not registered";
  } else if (e->sock->type == SOCK_STREAM) {
    why = "not a datagram socket";
  } else if (req.b.msg.so_id != 0 && req.b.msg.so_id != e->sock->so_id) {
    // A record rebuilt at registration may not know its id (0); any other
    // id names a socket the descriptor no longer holds.
    why = "socket id differs";
  } else if ((err = prepare_send(server, call, *e->sock, &j)) == 0) {
    j.sock = e->sock;
    // Without MSG_DONTWAIT the sender is a blocking send whose answer the
    // library knew: it waits for room, in order, as a request would.
    bool waits = (req.b.msg.flags & MSG_DONTWAIT) == 0 && !e->sock->nonblock;
    if (waits && server.stack().parked_before(*e->sock, OP_UDP_RAW_FAST_SEND, 0)) {
      park_oneway(server, call, std::move(j));
      return;
    }
    if (send_some(call.extra().data(), &j)) {
      err = j.err;
    } else if (waits) {
      park_oneway(server, call, std::move(j));
      return;
    } else {
      err = EAGAIN;
    }
  }
  oneway_done(server, call, e != nullptr ? e->sock.get() : nullptr, why, err);
}

void handle_recvmsg(Server &server, Call &call) {
  Process *p = caller(server, call);
  if (p == nullptr) return;
  FdEntry *e = caller_fd(server, call, *p, call.req().h.fd);
  if (e == nullptr) return;
  const BodyMsg &b = call.req().b.msg;
  RecvJob now;
  now.sock = e->sock;
  Socket &s = *now.sock;
  int flags = static_cast<int>(b.flags);
  now.flags = flags & kRecvFlagsPassed;
  now.cap = b.data_len < kRecvMax ? b.data_len : kRecvMax;
  now.addr_cap = b.addrlen;
  now.stream = s.type == SOCK_STREAM;
  // A peek that waited for the whole capacity would find its bytes still
  // there at every wake-up: it answers what is there, as a plain peek.
  now.waitall = now.stream && (flags & MSG_WAITALL) && !(flags & MSG_PEEK);
  now.carry = !(now.stream && (flags & MSG_TRUNC));
  // Urgent data and the error queue are never waited for, by a kernel
  // either.
  bool may_wait = !s.nonblock && !(flags & (MSG_DONTWAIT | MSG_OOB | MSG_ERRQUEUE));
  // A receive that would wait anyway, on a socket known to be empty, waits
  // without asking the host socket first: the loop reports its input.
  bool known_empty = may_wait && s.rd_empty && (s.events & EPOLLIN) != 0 && s.rx_first.empty() &&
                     s.rx_first_error == 0;
  if (!known_empty && recv_some(call, &now)) return;
  if (!may_wait) {
    answer_recv_short(call, now, EAGAIN);
    return;
  }
  auto j = std::make_shared<RecvJob>(std::move(now));
  auto w = std::make_unique<Parked>(std::move(call), p->pid);
  w->socks.push_back(j->sock);
  w->events = EPOLLIN;
  w->retry = [j](Parked &pk) { return recv_some(pk.call, j.get()); };
  w->deadline_ms = deadline_after(s.rcvtimeo);
  w->expire = [j](Parked &pk) { answer_recv_short(pk.call, *j, EAGAIN); };
  w->withdraw = [j](Parked &pk) { answer_recv_short(pk.call, *j, EINTR); };
  server.stack().park(std::move(w));
}

}  // namespace stackd
