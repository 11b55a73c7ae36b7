// The hub's side of the thread queues' rings (platform/mts/ring.h): it
// takes requests from a request ring where they lie, publishes replies into
// the reply ring, and looks at the rings of the queues that were busy of
// late at every turn of the loop, so that a busy client needs no doorbell
// and the loop no wake-up; it says when it stops looking.
#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <mutex>

#include "platform/mts/hub.h"
#include "platform/mts/hub_pieces.h"
#include "platform/mts/log.h"
#include "platform/mts/sys.h"

namespace mts {

using mts_wire::Frame;

namespace {

// Requests taken from one ring at a turn, so that one busy client does not
// keep the others waiting.
constexpr int kRecordsPerTurn = 32;
constexpr int kIovMax = 64;

// Copies what the cursor hands out, len bytes, to dst.
void copy_pieces(PieceCursor *cur, uint8_t *dst, size_t len) {
  struct iovec iov[kIovMax];
  size_t done = 0;
  while (done < len) {
    int used = 0;
    if (cur->take(iov, kIovMax, &used, len - done) == 0) break;
    for (int i = 0; i < used; i++) {
      memcpy(dst + done, iov[i].iov_base, iov[i].iov_len);
      done += iov[i].iov_len;
    }
  }
}

}  // namespace

void Hub::make_rings(Conn *c, void *map, uint32_t req_size) {
  c->ctl = mts_ring::control(map);
  c->req_tail = 0;
  c->req_size = req_size;
  c->rep = {mts_ring::rep_ring(map), mts_ring::kRepRingSize, &c->ctl->rep_head, &c->ctl->rep_tail, 0};
  if (opts_.helpers != nullptr && opts_.helpers->running()) {
    c->wake = std::make_unique<WakeJob>();
    c->wake->fn = run_wake;
    c->wake->fd = c->fd;
    c->wake->ctl = c->ctl;
  }
}

void Hub::arm(Conn *c) {
  if (c->armed) return;
  c->armed = true;
  mts_ring::store(c->ctl->hub_polls, 1);
  armed_.push_back(c->id);
}

bool Hub::poll_rings() {
  bool worked = false;
  uint32_t cpu = mts_ring::this_cpu();
  // By index: a handler may arm more rings meanwhile.
  for (size_t i = 0; i < armed_.size();) {
    Conn *c = find(armed_[i]);
    if (c == nullptr || !c->armed) {
      armed_[i] = armed_.back();
      armed_.pop_back();
      continue;
    }
    if (poll_ring(c, cpu)) worked = true;
    i++;
  }
  return worked;
}

bool Hub::idle_rings() {
  // The loop is about to sleep: nothing it has decided on waits for a
  // helper that may not get a core soon.
  if (opts_.helpers != nullptr) opts_.helpers->run_waiting();
  for (ConnId id : armed_) {
    Conn *c = find(id);
    if (c != nullptr && c->armed) mts_ring::store(c->ctl->hub_polls, 0);
  }
  mts_ring::fence();
  // Published before the clients could see that nobody looks: taken now.
  bool pending = false;
  for (ConnId id : armed_) {
    Conn *c = find(id);
    if (c == nullptr || !c->armed || c->user_paused || c->pressure_paused) continue;
    if (mts_ring::load(c->ctl->req_head) != c->req_tail) pending = true;
  }
  if (pending) {
    for (ConnId id : armed_) {
      Conn *c = find(id);
      if (c != nullptr && c->armed) mts_ring::store(c->ctl->hub_polls, 1);
    }
    return false;
  }
  for (ConnId id : armed_) {
    Conn *c = find(id);
    if (c != nullptr) c->armed = false;
  }
  armed_.clear();
  return true;
}

bool Hub::poll_ring(Conn *c, uint32_t cpu) {
  ConnId id = c->id;
  if (c->cpu_told != cpu) {
    mts_ring::store(c->ctl->hub_cpu, cpu);
    c->cpu_told = cpu;
  }
  bool worked = !c->ring_out.empty() && drain_ring_out(c);
  if ((c = find(id)) == nullptr) return true;
  if (c->user_paused || c->pressure_paused) return worked;
  const uint8_t *base = mts_ring::req_ring(c->counters);
  for (int i = 0; i < kRecordsPerTurn; i++) {
    uint32_t head = mts_ring::load(c->ctl->req_head);
    if (head == c->req_tail) break;
    mts_ring::RecHead rh;
    if (!mts_ring::record_at(base, c->req_size, c->req_tail, head, &rh)) {
      bad(c, "request ring broken at %u (published up to %u)", c->req_tail, head);
      close_conn(id, nullptr);
      return true;
    }
    worked = true;
    uint32_t pos = c->req_tail;
    uint32_t next = pos + mts_ring::record_bytes(rh.size);
    // Taken: the next record is looked at next, whatever happens to the
    // room of this one.
    c->req_tail = next;
    bool held = false;
    if ((rh.kind & ~static_cast<uint32_t>(mts_ring::kRecDone)) == mts_ring::kRecMessage) {
      const uint8_t *rec = base + pos % c->req_size + sizeof(mts_ring::RecHead);
      Frame h;
      memcpy(&h, rec, sizeof h);
      stats_.packets_in++;
      LogClient client(c->cred.pid);
      if (h.version != mts_wire::kVersion || h.kind != mts_wire::kFrameData) {
        bad(c, "ring record of version %u kind %u", h.version, h.kind);
      } else {
        current_ = {id, pos, rec + sizeof h,
                    (h.flags & (mts_wire::kFlagFirst | mts_wire::kFlagMore)) == mts_wire::kFlagFirst, false};
        handle_data(c, h, rec + sizeof h, rh.size - sizeof h, true);
        held = current_.held;
        current_ = Current();
      }
      // The handler may have closed any connection, this one included.
      if ((c = find(id)) == nullptr) return true;
    }
    // Given back once handled, unless a handler keeps it: whatever else it
    // keeps it has copied.
    give_back(c, pos, next, held);
    if (c->user_paused || c->pressure_paused) break;
  }
  // A client that last ran on this processor and has nothing more to ask
  // waits for it: for the answer it may have just been given, or to send
  // its next request.
  if (cpu != 0 && mts_ring::load(c->ctl->req_head) == c->req_tail && mts_ring::load(c->ctl->client_cpu) == cpu)
    loop_.yield_soon();
  return worked;
}

void Hub::give_back(Conn *c, uint32_t pos, uint32_t next, bool kept) {
  if (kept || !c->kept.empty()) {
    c->kept.push_back({pos, next, !kept});
    return;
  }
  mts_ring::store(c->ctl->req_tail, next);
  mts_ring::fence();
  if (mts_ring::take_flag(c->ctl->client_waits_room)) wake_client(c);
}

void Hub::release_kept(ConnId id, uint32_t pos) {
  Conn *c = find(id);
  if (c == nullptr) return;
  for (Conn::Kept &k : c->kept)
    if (k.pos == pos) k.done = true;
  bool freed = false;
  while (!c->kept.empty() && c->kept.front().done) {
    mts_ring::store(c->ctl->req_tail, c->kept.front().next);
    c->kept.pop_front();
    freed = true;
  }
  if (!freed) return;
  mts_ring::fence();
  if (mts_ring::take_flag(c->ctl->client_waits_room)) wake_client(c);
}

std::shared_ptr<void> Hub::hold_current() {
  Conn *c = current_.conn != 0 ? find(current_.conn) : nullptr;
  if (c == nullptr || !current_.whole || current_.held) return nullptr;
  current_.held = true;
  ConnId id = current_.conn;
  uint32_t pos = current_.pos;
  Mapping *block = c->block;
  block->refs++;
  return std::shared_ptr<void>(const_cast<uint8_t *>(current_.data), [this, id, pos, block](void *) {
    release_kept(id, pos);
    unref(block);
  });
}

void Hub::unref(Mapping *m) {
  if (--m->refs != 0) return;
  munmap(m->addr, m->size);
  delete m;
}

int Hub::ring_send_to(Conn *d, Frame h, uint16_t flags, const struct iovec *pieces, size_t n, OwnedFd passed) {
  uint64_t total = h.msg_len;
  if (passed.fd >= 0) {
    // The descriptor goes ahead on the connection, so that it is there
    // whenever the client takes the message.
    Frame f = h;
    f.kind = mts_wire::kFrameFd;
    f.msg_len = 0;
    struct iovec iov = {&f, sizeof f};
    struct msghdr mh = {};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    PassFd pass;
    pass.attach(&mh, passed.fd);
    if (sys::sendmsg(d->fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
      int e = errno;
      logf(kLogDebug, "descriptor for SAP %u not sent: %s", h.dst_sap, strerror(e));
      errno = e;
      return -1;
    }
  }
  PieceCursor cur{pieces, n};
  bool direct = d->ring_out.empty() && !d->reserved;
  bool any = false;
  bool others = d->rep.head != mts_ring::load(d->ctl->rep_tail);
  uint64_t off = 0;
  bool first = true;
  uint32_t msg_bytes = static_cast<uint32_t>(total);
  d->out_msgs++;
  while (first || off < total) {
    uint32_t chunk = total - off < mts_ring::kRecordData ? static_cast<uint32_t>(total - off) : mts_ring::kRecordData;
    bool last = off + chunk >= total;
    h.flags = flags | (first ? mts_wire::kFlagFirst : 0) | (last ? 0 : mts_wire::kFlagMore) |
              (first && passed.fd >= 0 ? mts_wire::kFlagFd : 0);
    h.frag_off = static_cast<uint32_t>(off);
    uint32_t size = static_cast<uint32_t>(sizeof h) + chunk;
    uint8_t *p = direct ? d->rep.reserve(size) : nullptr;
    if (p != nullptr) {
      memcpy(p, &h, sizeof h);
      copy_pieces(&cur, p + sizeof h, chunk);
      d->rep.publish(size);
      any = true;
      if (last) {
        d->out_msgs--;
        account(d, msg_bytes);
      }
    } else {
      // Behind what already waits, in order, until the client gives room.
      direct = false;
      OutPacket op;
      op.bytes.resize(size);
      memcpy(op.bytes.data(), &h, sizeof h);
      copy_pieces(&cur, op.bytes.data() + sizeof h, chunk);
      op.msg_bytes = msg_bytes;
      op.last = last;
      d->out_bytes += size;
      d->ring_out.push_back(std::move(op));
    }
    off += chunk;
    first = false;
  }
  if (any) published(d, others);
  if (!d->ring_out.empty()) drain_ring_out(d);
  return 0;
}

bool Hub::reserve_reply(uint32_t dst_sap, uint32_t cap, ReplyRoom *room) {
  *room = ReplyRoom();
  auto it = saps_.find(dst_sap);
  Conn *d = it == saps_.end() ? nullptr : find(it->second);
  if (d == nullptr || d->ctl == nullptr || d->reserved || !d->ring_out.empty()) return false;
  if (cap > mts_ring::kRecordData) return false;
  bool others = d->rep.head != mts_ring::load(d->ctl->rep_tail);
  uint8_t *p = d->rep.reserve(static_cast<uint32_t>(sizeof(Frame)) + cap);
  if (p == nullptr) return false;
  d->reserved = true;
  room->data = p + sizeof(Frame);
  room->cap = cap;
  room->conn = d->id;
  room->dst_sap = dst_sap;
  room->others = others;
  return true;
}

int Hub::commit_reply(ReplyRoom *room, const SendHow &how, const void *head, uint32_t head_len,
                      uint32_t len) {
  Conn *d = room->open() ? find(room->conn) : nullptr;
  ReplyRoom taken = *room;
  *room = ReplyRoom();
  if (d == nullptr || !d->reserved) {
    errno = ENOENT;
    return -1;
  }
  d->reserved = false;
  if (len > taken.cap) len = taken.cap;
  if (head_len > len) head_len = len;
  memcpy(taken.data, head, head_len);
  Frame h = data_frame(how, taken.dst_sap, len);
  h.flags = how.flags | mts_wire::kFlagFirst;
  h.frag_off = 0;
  // The reservation's record starts a frame's length before the data.
  memcpy(taken.data - sizeof h, &h, sizeof h);
  d->rep.publish(static_cast<uint32_t>(sizeof h) + len);
  account(d, len);
  published(d, taken.others);
  if (!d->ring_out.empty()) drain_ring_out(d);
  return 0;
}

void Hub::cancel_reply(ReplyRoom *room) {
  Conn *d = room->open() ? find(room->conn) : nullptr;
  *room = ReplyRoom();
  if (d == nullptr || !d->reserved) return;
  // Nothing was published: a skip record the reservation wrote goes out
  // with the next record, as if that one had made it.
  d->reserved = false;
  if (!d->ring_out.empty()) drain_ring_out(d);
}

bool Hub::drain_ring_out(Conn *c) {
  // A reply written in place holds the ring's head: what waits goes after it.
  if (c->reserved) return false;
  bool moved = false;
  bool others = c->rep.head != mts_ring::load(c->ctl->rep_tail);
  for (int attempt = 0; attempt < 2 && !c->ring_out.empty(); attempt++) {
    while (!c->ring_out.empty()) {
      OutPacket &op = c->ring_out.front();
      uint32_t size = static_cast<uint32_t>(op.bytes.size());
      uint8_t *p = c->rep.reserve(size);
      if (p == nullptr) break;
      memcpy(p, op.bytes.data(), size);
      c->rep.publish(size);
      c->out_bytes -= size;
      if (op.last) {
        c->out_msgs--;
        account(c, op.msg_bytes);
      }
      c->ring_out.pop_front();
      others = others || moved;
      moved = true;
    }
    // The client gives room back and, seeing this, rings; the ring is
    // looked at once more after saying so, for room given back meanwhile.
    mts_ring::store(c->ctl->hub_waits_room, c->ring_out.empty() ? 0 : 1);
    mts_ring::fence();
  }
  if (moved) {
    published(c, others);
    if (c->pressure_paused && c->out_bytes <= opts_.high_water / 2) {
      // Taking requests again: the client that waits for room in its
      // request ring rings no doorbell.
      c->pressure_paused = false;
      update_events(c);
      arm(c);
    }
  }
  return moved;
}

void Hub::published(Conn *c, bool others) {
  // A receive that looks takes one message and goes: one that joins
  // others not given back yet needs its wake-up whoever looks.
  mts_ring::fence();
  if (others || mts_ring::load(c->ctl->client_looks) == 0) wake_client(c);
  // A client that has its answer is likely to ask again soon: the hub
  // looks at its ring without a doorbell while it is busy.
  arm(c);
}

namespace {

// Sends an empty packet to a client of the rings, counted as the Control
// says (send_empty): n decisions, one packet each.
void send_counted(int fd, mts_ring::Control *ctl, const struct msghdr *mh, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) {
    // A connection too full to take it is readable anyway.
    if (sys::sendmsg(fd, mh, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
      __atomic_add_fetch(&ctl->wakes_sent.v, 1, __ATOMIC_SEQ_CST);
  }
  __atomic_add_fetch(&ctl->wakes_done.v, n, __ATOMIC_SEQ_CST);
}

void wake_frame(Frame *w, struct iovec *iov, struct msghdr *mh, uint32_t token) {
  *w = Frame();
  w->version = mts_wire::kVersion;
  w->kind = mts_wire::kFrameWake;
  w->token = token;  // what it announces: the replies up to here
  *iov = {w, sizeof *w};
  *mh = msghdr();
  mh->msg_iov = iov;
  mh->msg_iovlen = 1;
}

}  // namespace

void Hub::send_empty(Conn *c, const struct msghdr *mh) {
  __atomic_add_fetch(&c->ctl->wakes_meant.v, 1, __ATOMIC_SEQ_CST);
  send_counted(c->fd, c->ctl, mh, 1);
}

void Hub::wake_client(Conn *c) {
  if (c->wake != nullptr) {
    // Counted as meant now, so that a receive that stops looking waits for
    // it to be sent (and reads it) rather than leave it to arrive after.
    __atomic_add_fetch(&c->ctl->wakes_meant.v, 1, __ATOMIC_SEQ_CST);
    c->wake->token.store(c->rep.head);
    c->wake->decided.fetch_add(1);
    opts_.helpers->submit(c->wake.get());
    return;
  }
  Frame w;
  struct iovec iov;
  struct msghdr mh;
  wake_frame(&w, &iov, &mh, c->rep.head);
  send_empty(c, &mh);
}

void Hub::run_wake(HelperJob *job) {
  WakeJob *j = static_cast<WakeJob *>(job);
  std::lock_guard<SpinLock> in_order(j->sending);
  uint32_t n = j->decided.exchange(0);
  if (n == 0) return;
  // Each packet announces the last reply decided on: one that announced an
  // earlier reply only would be read as stale sooner, which is all the
  // difference.
  Frame w;
  struct iovec iov;
  struct msghdr mh;
  wake_frame(&w, &iov, &mh, j->token.load());
  send_counted(j->fd, j->ctl, &mh, n);
}

void Hub::drop_wakes(Conn *c) {
  if (c->wake == nullptr) return;
  opts_.helpers->withdraw(c->wake.get());
  // Never sent: counted as done, so that nobody waits for them.
  uint32_t n = c->wake->decided.exchange(0);
  if (n != 0) __atomic_add_fetch(&c->ctl->wakes_done.v, n, __ATOMIC_SEQ_CST);
  c->wake.reset();
}

}  // namespace mts
