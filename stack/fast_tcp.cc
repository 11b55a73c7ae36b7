#include "stack/fast_tcp.h"

#include <errno.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "platform/mts/log.h"
#include "stack/handlers/common.h"
#include "stack/server.h"
#include "stack/state.h"
#include "tcp_clt/protocol.h"

namespace stackd {

using namespace tcp_proto;

namespace {

// The loop runs one socket's work at a time: one buffer serves every read.
uint8_t recv_buf[kFastRecvChunk];

bool connected(const FastTcp &f) { return (f.state & kStateConnected) != 0; }

mts::SendHow oneway_from(uint32_t sap) {
  mts::SendHow how;
  how.flags = mts_wire::kFlagOneway;
  how.opcode = kMtsOpcode;
  how.src_sap = sap;
  return how;
}

// A message for the socket's queue: the head (data, notice or urgent data)
// with the socket's descriptor-independent fields.
FastRxMsg rx_head(const Socket &s, uint16_t type) {
  FastRxMsg h;
  memset(&h, 0, sizeof h);
  h.format = kFormat;
  h.type = type;
  h.length = sizeof h;
  h.so_id = s.so_id;
  return h;
}

// Puts a message on the socket's queue, behind any the queue refused
// before. False when it could not go now (it waits in the backlog, or the
// queue is gone and nothing more will).
bool to_queue(Socket &s, const FastRxMsg &head, const uint8_t *data, size_t len) {
  FastTcp &f = *s.fast;
  if (s.queue_sap == 0) return false;
  if (f.backlog.empty()) {
    struct iovec pieces[2] = {{const_cast<FastRxMsg *>(&head), sizeof head}, {const_cast<uint8_t *>(data), len}};
    if (s.stack.hub().send(s.queue_sap, oneway_from(kSapFastTcp), pieces, len > 0 ? 2 : 1) == 0) return true;
    if (errno == ENOENT) {
      // SAPs are never reused: the queue is gone for good, and the socket's
      // data with it; its sending goes on for the processes that hold it.
      mts::logf(mts::kLogInfo, "socket %u: queue SAP %u gone, receiving stops", s.so_id, s.queue_sap);
      s.queue_sap = 0;
      return false;
    }
  }
  // The queue is full: kept, in order, for when the library has read.
  std::vector<uint8_t> m(sizeof head + len);
  memcpy(m.data(), &head, sizeof head);
  if (len > 0) memcpy(m.data() + sizeof head, data, len);
  f.backlog.push_back(std::move(m));
  return false;
}

// Sends what the queue refused before; true when nothing is left waiting.
bool flush_backlog(Socket &s) {
  FastTcp &f = *s.fast;
  while (!f.backlog.empty() && s.queue_sap != 0) {
    std::vector<uint8_t> &m = f.backlog.front();
    struct iovec piece = {m.data(), m.size()};
    if (s.stack.hub().send(s.queue_sap, oneway_from(kSapFastTcp), &piece, 1) != 0) {
      if (errno != ENOENT) return false;
      s.queue_sap = 0;
      break;
    }
    f.backlog.pop_front();
  }
  if (s.queue_sap == 0) f.backlog.clear();
  return f.backlog.empty();
}

void send_ctrl(Stack &stack, uint32_t ctrl_sap, const CtrlMsg &m, int fd) {
  struct iovec piece = {const_cast<CtrlMsg *>(&m), sizeof m};
  if (stack.hub().send(ctrl_sap, oneway_from(kSapFastTcp), &piece, 1) != 0)
    mts::logf(mts::kLogDebug, "control message for descriptor %d to SAP %u not sent: %s", fd, ctrl_sap,
              strerror(errno));
}

CtrlMsg ctrl_head(const Socket &s, uint16_t type, int fd) {
  CtrlMsg m;
  memset(&m, 0, sizeof m);
  m.format = kFormat;
  m.type = type;
  m.fd = static_cast<uint32_t>(fd);
  m.so_id = s.so_id;
  return m;
}

// Tells every process that holds s on its own queue the socket's state,
// with err as its pending error (0: none).
void tell_state(Socket &s, int err) {
  for (const auto &kv : s.stack.processes()) {
    const Process &p = *kv.second;
    if (p.ctrl_sap == 0) continue;
    for (const auto &fe : p.fds) {
      if (fe.second.sock.get() != &s || fe.second.kind != kKindQueue) continue;
      CtrlMsg m = ctrl_head(s, CTRL_MSG_STATE, fe.first);
      m.error = static_cast<uint32_t>(err);
      m.state = s.fast->state;
      send_ctrl(s.stack, p.ctrl_sap, m, fe.first);
    }
  }
}

void send_window_updates(Stack &stack);

// Runs send_window_updates once at the end of this turn, or at the end of
// a later one (a timer that is due at once: the loop does not sleep).
void window_updates_at(Stack &stack, bool later) {
  bool &due = later ? stack.window_updates_later : stack.window_updates_now;
  if (due) return;
  due = true;
  auto run = [&stack, &due] {
    due = false;
    send_window_updates(stack);
  };
  if (later)
    stack.loop().add_timer(0, run);
  else
    stack.loop().defer(run);
}

// The window updates of the sockets whose host socket took bytes: one per
// (process, descriptor) that sent them, at most one a turn. A sender that
// is still sending, with less than half of what it has in flight taken,
// is told at a later turn: it has window left, and a stream of large
// writes is then told once for several of them rather than once a write.
// One that sent nothing since is told now, so that a sender that waits for
// room never waits past the turn that follows. An update the control
// queue refuses is kept for a later turn, so that no sender's window stays
// closed.
void send_window_updates(Stack &stack) {
  std::vector<Socket *> due(stack.window_due.begin(), stack.window_due.end());
  stack.window_due.clear();
  bool again = false;
  bool held = false;
  for (Socket *s : due) {
    FastTcp &f = *s->fast;
    for (auto it = f.taken.begin(); it != f.taken.end();) {
      FastTcp::Sender &snd = it->second;
      Process *p = stack.find(it->first.first);
      if (p == nullptr || p->ctrl_sap == 0) {
        // Nobody to tell: the sender has gone, or has no control queue.
        it = f.taken.erase(it);
        continue;
      }
      if (snd.untold == 0) {
        ++it;
        continue;
      }
      if (snd.sending && snd.untold < snd.in_flight / 2) {
        snd.sending = false;
        held = true;
        ++it;
        continue;
      }
      CtrlMsg m = ctrl_head(*s, CTRL_MSG_WINDOW, it->first.second);
      m.mbmax = kFastSendBuffer;
      m.mbcnt = static_cast<uint32_t>(s->unsent.bytes);
      m.cc_taken = snd.untold;
      struct iovec piece = {&m, sizeof m};
      if (stack.hub().send(p->ctrl_sap, oneway_from(kSapFastTcp), &piece, 1) != 0 && errno == ENOBUFS) {
        again = true;
        ++it;
        continue;
      }
      snd.in_flight -= snd.untold < snd.in_flight ? snd.untold : snd.in_flight;
      snd.untold = 0;
      snd.sending = false;
      ++it;
    }
    for (auto it = f.taken.begin(); it != f.taken.end(); ++it) {
      if (it->second.untold != 0) {
        stack.window_due.insert(s);
        break;
      }
    }
  }
  if (again)
    stack.loop().add_timer(10, [&stack] { send_window_updates(stack); });
  else if (held)
    window_updates_at(stack, true);
}

void credit(Socket &s, pid_t pid, int fd, size_t n) {
  if (n == 0) return;
  s.fast->taken[{pid, fd}].untold += static_cast<uint32_t>(n);
  s.stack.window_due.insert(&s);
  window_updates_at(s.stack, false);
}

// The oldest n bytes owed to senders have gone (or are dropped).
void credit_owed(Socket &s, size_t n) {
  std::deque<FastTcp::Owed> &owed = s.fast->owed;
  while (n > 0 && !owed.empty()) {
    FastTcp::Owed &o = owed.front();
    size_t k = o.bytes < n ? o.bytes : n;
    credit(s, o.pid, o.fd, k);
    o.bytes -= k;
    n -= k;
    if (o.bytes == 0) owed.pop_front();
  }
}

// Sending has ended for good (an error, or a shutdown): every holder learns
// it can send no more.
void close_sending(Socket &s, int err) {
  FastTcp &f = *s.fast;
  bool told = f.send_closed;
  f.send_closed = true;
  f.state |= kStateCantSend;
  if (!told) tell_state(s, 0);
  if (err != 0 && err != EPIPE)
    mts::logf(mts::kLogDebug, "socket %u: sending failed: %s", s.so_id, strerror(err));
}

// Writes as much of data as the host socket takes now. The bytes written,
// or -1 with errno when the host socket failed.
ssize_t write_host(Socket &s, const uint8_t *data, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = send(s.host, data + done, len - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// ring: the hub whose ring request, being handled now, holds data where it
// lies; null when the data is the message's own.
void send_data(Socket &s, pid_t pid, int fd, const uint8_t *data, size_t len, mts::Hub *ring) {
  FastTcp &f = *s.fast;
  if (len == 0) return;
  if (f.send_closed || s.unsent.shut_wr) {
    // The library learns of it from the state update; the bytes it sent
    // meanwhile come back to its window.
    credit(s, pid, fd, len);
    return;
  }
  // Bytes that lie in the client's ring stay there until the end of the
  // loop's turn, when the host socket takes them with the others of the
  // turn in one write: a stream of large messages costs a write per turn
  // rather than per message, and a reader of the host socket's peer is
  // woken less often. What the host socket does not take then is copied.
  // The sender's window bounds what it can leave there. A hold is taken
  // only to be kept: one let go while its request is handled would never
  // give the ring's room back.
  if (ring != nullptr && s.unsent.error == 0 && !s.unsent.broken) {
    if (std::shared_ptr<void> keep = ring->hold_current()) {
      f.owed.push_back({pid, fd, len});
      unsent_add_kept(s.stack, s, data, len, std::move(keep));
      return;
    }
  }
  size_t done = 0;
  if (s.unsent.empty()) {
    ssize_t n = write_host(s, data, len);
    if (n < 0) {
      int err = errno;
      credit(s, pid, fd, len);
      close_sending(s, err);
      return;
    }
    done = static_cast<size_t>(n);
    credit(s, pid, fd, done);
  }
  if (done < len) {
    f.owed.push_back({pid, fd, len - done});
    unsent_add(s.stack, s, data + done, len - done);
  }
}

// The stream ended with an error: the library reads it after the data
// before it, and sending ends too.
void receive_failed(Socket &s, int err) {
  FastTcp &f = *s.fast;
  if (!f.ended) {
    FastRxMsg h = rx_head(s, kFastMsgNotice);
    h.error = static_cast<uint32_t>(err);
    h.state = f.state;
    to_queue(s, h, nullptr, 0);
    f.ended = true;
  }
  close_sending(s, err);
}

// Urgent data: its byte goes to the queue as a notice, where the stream
// has got to.
void read_urgent(Socket &s) {
  FastTcp &f = *s.fast;
  uint8_t byte;
  ssize_t n = recv(s.host, &byte, 1, MSG_OOB | MSG_DONTWAIT);
  if (n != 1) {
    // Read inline (SO_OOBINLINE): the byte comes with the data.
    if (n < 0 && errno == EINVAL) f.oob_inline = true;
    return;
  }
  FastRxMsg h = rx_head(s, kFastMsgData);
  h.oob_flags = kOobUrgent;
  h.oob_byte = byte;
  h.state = f.state | kStateAtMark;
  to_queue(s, h, nullptr, 0);
}

// Whether the next byte of the stream is the urgent mark. A read stops
// there, and one that starts there steps over the urgent byte and lets it
// go: the byte is taken first.
bool at_mark(const Socket &s) {
  int at = 0;
  return ioctl(s.host, SIOCATMARK, &at) == 0 && at != 0;
}

// Moves what the host socket received to the queue, within the window;
// urgent is whether the host socket reported urgent data.
void pump(Socket &s, bool urgent) {
  FastTcp &f = *s.fast;
  if (!connected(f) || f.ended || !flush_backlog(s) || !f.started || f.stopped) return;
  for (int i = 0; i < kFastRecvBatch && f.in_flight < f.window && f.backlog.empty(); i++) {
    if (urgent && !f.oob_inline && at_mark(s)) {
      read_urgent(s);
      urgent = false;
    }
    size_t room = f.window - f.in_flight;
    if (room > sizeof recv_buf) room = sizeof recv_buf;
    ssize_t n = recv(s.host, recv_buf, room, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      receive_failed(s, errno);
      return;
    }
    FastRxMsg h = rx_head(s, kFastMsgData);
    h.length = static_cast<uint32_t>(sizeof h + static_cast<size_t>(n));
    h.data_len = static_cast<uint32_t>(n);
    h.rcv_cc = static_cast<uint32_t>(f.in_flight + static_cast<size_t>(n));
    to_queue(s, h, recv_buf, static_cast<size_t>(n));
    f.in_flight += static_cast<size_t>(n);
    if (n == 0) {
      f.ended = true;
      return;
    }
    // A short read took what there was (a read that met the mark of urgent
    // data stops there too): the next is for the next event, which reports
    // the urgent data, rather than one that would step over the mark.
    if (static_cast<size_t>(n) < room) break;
  }
  if (urgent && !f.oob_inline && at_mark(s)) read_urgent(s);
}

// A listener with a connection waiting: one notice on its queue until a
// process asks for the connection.
void notice_connection(Socket &s) {
  FastTcp &f = *s.fast;
  if (f.notice_queued || !flush_backlog(s)) return;
  FastRxMsg h = rx_head(s, kFastMsgNotice);
  h.notice_flags = kNoticeAcceptConn;
  to_queue(s, h, nullptr, 0);
  f.notice_queued = true;
}

int socket_error(const Socket &s) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(s.host, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

bool host_connected(const Socket &s) {
  struct sockaddr_storage peer;
  socklen_t len = sizeof peer;
  return getpeername(s.host, reinterpret_cast<struct sockaddr *>(&peer), &len) == 0;
}

}  // namespace

void fast_socket_init(Socket &s, bool is_connected) {
  s.fast = std::make_unique<FastTcp>();
  if (is_connected) s.fast->state = kStateConnected;
  s.stack.update_events(s);
}

uint32_t fast_events(const Socket &s) {
  if (!s.fast || s.fast->handed_over) return 0;
  const FastTcp &f = *s.fast;
  if (s.listening) return !f.notice_queued && s.queue_sap != 0 ? static_cast<uint32_t>(EPOLLIN) : 0u;
  uint32_t w = 0;
  if (f.connecting) w |= EPOLLOUT;
  if (connected(f) && !f.ended && f.started && !f.stopped && s.queue_sap != 0 && f.backlog.empty() && f.in_flight < f.window)
    w |= EPOLLIN | (f.oob_inline ? 0u : static_cast<uint32_t>(EPOLLPRI));
  return w;
}

bool fast_may_hand_over(const Socket &s) {
  const FastTcp &f = *s.fast;
  return connected(f) && !f.connecting && f.in_flight == 0 && f.backlog.empty() && !f.ended;
}

void fast_handed_over(Socket &s) {
  s.fast->handed_over = true;
  s.stack.update_events(s);
}

void fast_on_events(Socket &s, uint32_t ev) {
  FastTcp &f = *s.fast;
  if (f.handed_over) {
    s.stack.update_events(s);
    return;
  }
  if (s.listening) {
    if (ev & EPOLLIN) notice_connection(s);
    s.stack.update_events(s);
    return;
  }
  if (f.connecting && (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
    int err = socket_error(s);
    if (err != 0 || host_connected(s)) fast_connect_done(s, err);
  }
  if (connected(f)) {
    if (ev & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLPRI)) pump(s, (ev & EPOLLPRI) != 0);
    // An error the window kept pump from reading is taken here, or the
    // loop would report it at every turn.
    if ((ev & EPOLLERR) && !f.ended) {
      int err = socket_error(s);
      if (err != 0) receive_failed(s, err);
    }
  }
  s.stack.update_events(s);
}

void fast_on_message(Server &server, const mts::Message &m) {
  ServerCounters &counters = server.counters();
  FastTxMsg head;
  const char *why = nullptr;
  Process *p = server.stack().find(m.cred.pid);
  FdEntry *e = nullptr;
  if (!read_at(m.data, m.size, 0, &head) || head.format != kFormat) {
    why = "shorter than its head, or of another format";
  } else if (p == nullptr || !p->registered) {
    why = "process not registered";
  } else if ((e = server.stack().entry(*p, static_cast<int>(head.fd))) == nullptr || !e->sock->fast ||
             e->kind != kKindQueue) {
    why = "descriptor not a fast TCP socket of the process";
  } else if (head.so_id != 0 && head.so_id != e->sock->so_id) {
    // A record rebuilt at registration may not know its id (0); any other
    // id names a socket the descriptor no longer holds.
    why = "socket id differs";
  } else if (head.type == kFastTxData) {
    if (uint64_t{sizeof head} + head.data_len > m.size) {
      why = "data length beyond the message";
    } else {
      // Sending asks the loop for what it needs itself: EPOLLOUT only when
      // the host socket has not taken the bytes.
      counters.fast_sent_bytes += head.data_len;
      if (head.data_len != 0) {
        FastTcp::Sender &snd = e->sock->fast->taken[{p->pid, static_cast<int>(head.fd)}];
        snd.in_flight = head.snd_cc;
        snd.sending = true;
      }
      send_data(*e->sock, p->pid, static_cast<int>(head.fd), m.data + sizeof head, head.data_len,
                m.shared ? &server.hub() : nullptr);
      return;
    }
  } else if (head.type == kFastTxStart) {
    e->sock->fast->started = true;
  } else if (head.type == kFastTxWindow) {
    FastTcp &f = *e->sock->fast;
    f.started = true;
    uint32_t read = head.snd_mbmax;
    f.in_flight -= read < f.in_flight ? read : f.in_flight;
    flush_backlog(*e->sock);
  } else {
    why = "unknown type";
  }
  if (why != nullptr) {
    counters.ignored_fast_tcp++;
    mts::logf(mts::kLogDebug, "%zu-byte fast TCP message from pid %d ignored: %s", m.size,
              static_cast<int>(m.cred.pid), why);
    return;
  }
  server.stack().update_events(*e->sock);
}

void fast_connect_done(Socket &s, int err) {
  FastTcp &f = *s.fast;
  bool watched = f.connecting;
  f.connecting = false;
  if (err == 0) {
    f.state = kStateConnected;
    if (watched) tell_state(s, 0);
  } else if (watched) {
    // The error is told once: to the library now, and kept for SO_ERROR,
    // which this look at the host socket has cleared.
    f.connect_error = err;
    tell_state(s, err);
  }
  s.stack.update_events(s);
}

void fast_connect_started(Socket &s) {
  s.fast->connecting = true;
  s.stack.update_events(s);
}

void fast_accept_asked(Socket &listener) {
  listener.fast->notice_queued = false;
  listener.stack.update_events(listener);
}

int fast_shutdown(Socket &s, int how) {
  // What was sent before the shutdown still goes first (Unsent), then the
  // end of the stream.
  int err = unsent_shutdown(s.stack, s, how);
  if (err != 0) return err;
  if (how != SHUT_RD) close_sending(s, 0);
  s.stack.update_events(s);
  return 0;
}

int fast_take_connect_error(Socket &s) {
  FastTcp &f = *s.fast;
  if (f.connect_error == 0) return -1;
  int err = f.connect_error;
  f.connect_error = 0;
  return err;
}

void fast_set_rcvbuf(Socket &s, int bytes) {
  uint32_t w = bytes < 0 ? kFastRecvWindowMin : static_cast<uint32_t>(bytes);
  if (w < kFastRecvWindowMin) w = kFastRecvWindowMin;
  if (w > kFastRecvWindowMax) w = kFastRecvWindowMax;
  s.fast->window = w;
  s.stack.update_events(s);
}

void fast_unsent_written(Socket &s, size_t n) { credit_owed(s, n); }

void fast_unsent_failed(Socket &s, int err) {
  size_t all = 0;
  for (const FastTcp::Owed &o : s.fast->owed) all += o.bytes;
  credit_owed(s, all);
  close_sending(s, err);
}

namespace {

// The caller's fast TCP socket that a kSocklibStop or kSocklibProxy names;
// null when answered.
Socket *socklib_target(Server &server, Call &call, Process &p) {
  const BodySocklib &b = call.req().b.socklib;
  FdEntry *e = caller_fd(server, call, p, static_cast<int>(b.fd));
  if (e == nullptr) return nullptr;
  Socket &s = *e->sock;
  if (!s.fast || e->kind != kKindQueue || s.listening || (b.so_id != 0 && b.so_id != s.so_id)) {
    call.answer(EINVAL);
    return nullptr;
  }
  return &s;
}

void socklib_stop(Server &server, Call &call, Process &p) {
  Socket *s = socklib_target(server, call, p);
  if (s == nullptr) return;
  FastTcp &f = *s->fast;
  if (!f.stopped) {
    f.stopped = true;
    // Behind everything put on the queue, the backlog included: what comes
    // before it is all the library has to give back.
    FastRxMsg h = rx_head(*s, kFastMsgNotice);
    h.notice_flags = kNoticeStopped;
    h.state = f.state;
    to_queue(*s, h, nullptr, 0);
  }
  s->stack.update_events(*s);
  mts::logf(mts::kLogDebug, "pid %d: socket %u stops reading for its queue", static_cast<int>(p.pid), s->so_id);
  call.answer(0);
}

void socklib_proxy(Server &server, Call &call, Process &p) {
  Socket *s = socklib_target(server, call, p);
  if (s == nullptr) return;
  const BodySocklib &b = call.req().b.socklib;
  if (!s->fast->stopped || b.error > static_cast<uint32_t>(kErrnoMax) || b.data_len > call.extra().size()) {
    call.answer(EINVAL);
    return;
  }
  s->rx_first.assign(call.extra().data(), call.extra().data() + b.data_len);
  s->rx_first_off = 0;
  s->rx_first_error = static_cast<int>(b.error);
  s->rd_empty = false;
  for (auto &kv : p.fds)
    if (kv.second.sock.get() == s) kv.second.kind = kKindPlaceholder;
  // A proxied socket from now on, to every holder: window updates owed to
  // the senders are let go with the engine.
  s->stack.window_due.erase(s);
  s->fast.reset();
  s->queue_sap = 0;
  s->stack.update_events(*s);
  mts::logf(mts::kLogDebug, "pid %d: socket %u proxied, %u bytes handed back", static_cast<int>(p.pid), s->so_id,
            b.data_len);
  call.answer(0);
}

}  // namespace

void handle_socklib_init(Server &server, Call &call) {
  Process *p = caller(server, call);
  if (p == nullptr) return;
  const BodySocklib &b = call.req().b.socklib;
  if (b.op == kSocklibStop) {
    socklib_stop(server, call, *p);
    return;
  }
  if (b.op == kSocklibProxy) {
    socklib_proxy(server, call, *p);
    return;
  }
  const mts::QueueInfo *q = server.stack().queue(b.sap);
  // The control queue must be one the calling process bound.
  if (b.node != kStackNode || q == nullptr || q->cred.pid != p->pid) {
    call.answer(EINVAL);
    return;
  }
  p->ctrl_sap = b.sap;
  mts::logf(mts::kLogDebug, "pid %d: fast TCP control queue SAP %u", static_cast<int>(p->pid), b.sap);
  call.answer(0);
}

}  // namespace stackd
