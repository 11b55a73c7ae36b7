// The receive calls: every one ends in recvmsg, which takes one of four
// roads: the kernel, the fast TCP receive, a datagram on the socket's own
// queue, or an OP_RECVMSG request whose reply carries the data.
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <string.h>

#include "platform/kernel/os_syscall.h"
#include "src/data/data_ops.h"
#include "src/frame/exchange.h"
#include "src/frame/gate.h"
#include "src/frame/log.h"
#include "src/frame/queue.h"
#include "src/frame/request.h"
#include "src/frame/stats.h"
#include "src/ready/fast_tcp.h"

using namespace tcp_proto;

namespace tcp {
namespace {

constexpr size_t kMaxRecvPieces = 128;
// The largest datagram a receive can report (an IP datagram's length).
constexpr uint32_t kDatagramMax = 65535;
constexpr int kRecheckMs = 1000;
// How long, in polls of a millisecond, a receive waits for a message that
// its queue's count shows before the queue holds it.
constexpr int kCountedMessageMs = 1000;

// Copies data into the caller's pieces in order; answers the bytes copied.
size_t scatter(const struct msghdr *msg, const uint8_t *data, size_t len) {
  size_t done = 0;
  for (size_t i = 0; i < msg->msg_iovlen && done < len; ++i) {
    size_t n = msg->msg_iov[i].iov_len < len - done ? msg->msg_iov[i].iov_len : len - done;
    if (n > 0) memcpy(msg->msg_iov[i].iov_base, data + done, n);
    done += n;
  }
  return done;
}

// A piece that names no memory but has room: the kernel's EFAULT, before
// anything is asked of the stack or taken from the queue.
bool pieces_writable(const struct msghdr *msg) {
  if (msg->msg_iovlen > 0 && msg->msg_iov == nullptr) return false;
  for (size_t i = 0; i < msg->msg_iovlen; ++i)
    if (msg->msg_iov[i].iov_base == nullptr && msg->msg_iov[i].iov_len != 0) return false;
  return true;
}

int32_t capacity_of(const struct msghdr *msg) {
  uint32_t sum = 0;
  for (size_t i = 0; i < msg->msg_iovlen; ++i) sum += static_cast<uint32_t>(msg->msg_iov[i].iov_len);
  return static_cast<int32_t>(sum);
}

// The control messages of a datagram, which the stack delivers whole and
// in this program's layout, put into the caller's buffer as the kernel
// puts them: each message whole while it fits; the first that does not is
// cut to the room left, its length saying so; none once the room left is
// less than a header; MSG_CTRUNC (through *ctrunc) for every one cut or
// left out, a missing buffer included. The padding after a message is not
// written. Answers the bytes used.
size_t put_control(const struct msghdr *msg, const uint8_t *control, size_t len, bool *ctrunc) {
  uint8_t *out = static_cast<uint8_t *>(msg->msg_control);
  size_t room = out != nullptr ? msg->msg_controllen : 0;
  size_t used = 0;
  struct msghdr in;
  memset(&in, 0, sizeof in);
  in.msg_control = const_cast<uint8_t *>(control);
  in.msg_controllen = len;
  for (struct cmsghdr *c = CMSG_FIRSTHDR(&in); c != nullptr; c = CMSG_NXTHDR(&in, c)) {
    const uint8_t *at = reinterpret_cast<const uint8_t *>(c);
    if (c->cmsg_len < CMSG_LEN(0) || c->cmsg_len > static_cast<size_t>(control + len - at)) break;
    size_t left = room - used;
    if (left < sizeof(struct cmsghdr)) {
      *ctrunc = true;
      break;
    }
    size_t data = c->cmsg_len - CMSG_LEN(0);
    size_t cmlen = CMSG_LEN(data);
    if (cmlen > left) {
      *ctrunc = true;
      cmlen = left;
    }
    struct cmsghdr head;
    memset(&head, 0, sizeof head);
    head.cmsg_len = cmlen;
    head.cmsg_level = c->cmsg_level;
    head.cmsg_type = c->cmsg_type;
    memcpy(out + used, &head, sizeof head);
    memcpy(out + used + CMSG_LEN(0), CMSG_DATA(c), cmlen - CMSG_LEN(0));
    used += CMSG_SPACE(data) < left ? CMSG_SPACE(data) : left;
  }
  return used;
}

// Copies n bytes into the caller's pieces from byte offset at of their
// concatenation on.
void scatter_at(const struct msghdr *msg, uint64_t at, const uint8_t *data, size_t n) {
  for (size_t i = 0; i < msg->msg_iovlen && n > 0; ++i) {
    size_t room = msg->msg_iov[i].iov_len;
    if (at >= room) {
      at -= room;
      continue;
    }
    size_t k = room - at < n ? room - static_cast<size_t>(at) : n;
    memcpy(static_cast<uint8_t *>(msg->msg_iov[i].iov_base) + at, data, k);
    data += k;
    n -= k;
    at = 0;
  }
}

// One fast TCP receive: what the caller asked for and what it has had.
struct FastRecv {
  struct msghdr *msg;
  uint64_t capacity;
  bool peek;
  bool waitall;
  uint64_t delivered = 0;  // bytes copied into the caller's pieces
  uint32_t consumed = 0;   // of those, taken off the stream and not yet told to the stack
  // The call slept and the queue woke it: the next pass takes what made it
  // readable even when the count shows nothing (an empty packet that the
  // transport sent late to keep it readable), so that the wait sleeps
  // again instead of turning.
  bool woke = false;
};

// How a pass over the queue ended: with the call's answer (value, errno as
// it stands), or with nothing more to take now.
enum class PassEnd { kAnswer, kDrained, kAgain };
struct Pass {
  PassEnd end;
  ssize_t value;
};

Pass answer(ssize_t value) { return Pass{PassEnd::kAnswer, value}; }
Pass answer_error(int err) {
  errno = err;
  return Pass{PassEnd::kAnswer, -1};
}

// An end met after bytes were delivered: the bytes are the answer, the end
// the next call's (it stays recorded in the record).
Pass delivered_first(const FastRecv &r, Pass end) {
  if (r.delivered > 0) return answer(static_cast<ssize_t>(r.delivered));
  return end;
}

// What the stream has become is kept in the record (its end delivered, an
// error still to be reported): every further receive answers at once, so
// the queue's descriptor stays readable as a kernel socket's would.
void note_end(int fd, SocketRecord *rec) {
  rec->flags |= SOCKREC_RX_END;
  tcp_socket_queue_keep_readable(fd);
}

// The receive's answer before any message: an error or end already known.
bool answer_known(int fd, SocketRecord *rec, const FastRecv &r, Pass *out) {
  if (rec->so_error != 0) {
    if (r.delivered > 0) {
      *out = answer(static_cast<ssize_t>(r.delivered));
      return true;
    }
    errno = static_cast<int>(rec->so_error);
    rec->so_error = 0;
    *out = answer(0);
    return true;
  }
  if (rec->rx_error != 0) {
    if (r.delivered > 0) {
      *out = answer(static_cast<ssize_t>(r.delivered));
      return true;
    }
    int err = static_cast<int>(rec->rx_error);
    rec->rx_error = 0;
    note_end(fd, rec);
    *out = answer_error(err);
    return true;
  }
  if ((rec->flags & SOCKREC_RX_END) || (rec->so_state & 0x20)) {
    errno = 0;
    *out = delivered_first(r, answer(0));
    return true;
  }
  return false;
}

// A held message keeps the queue's descriptor readable; the empty packet
// that may leave behind is taken by the receive that finishes the message.
void keep_readable_while_held(int fd, SocketRecord *rec) {
  tcp_socket_queue_keep_readable(fd);
  rec->rx_nudged = 1;
}

void drop_current(int fd, SocketRecord *rec) {
  tcp_socket_queue_drop(fd, rec->rx_handle);
  rec->rx_held = rec->rx_held_len = rec->rx_held_off = 0;
}

// Takes what the socket's queue holds now, without waiting, into the
// caller's pieces. The caller holds the descriptor's lock. Every length a
// message claims is held to what it carries.
Pass fast_pass(int fd, SocketRecord *rec, FastRecv &r) {
  Pass known;
  if (answer_known(fd, rec, r, &known)) return known;
  uint32_t queued, queued_bytes;
  if (tcp_socket_queue_usage(fd, &queued, &queued_bytes) != 0) {
    count(kStatQueueRecvFailed);
    return delivered_first(r, answer(-1));
  }
  // As many messages as are queued (and one held), none of them waited
  // for: a queue whose count shows nothing costs no system call, and the
  // hub counts a message before it writes it, so that a descriptor made
  // readable by one always finds it counted. A pass after a wake-up takes
  // one more: what made the queue readable (the empty packet that keeps it
  // so, come after the message it was for).
  uint64_t limit = uint64_t{queued} + (rec->rx_held ? 1 : 0) + (rec->rx_nudged || r.woke ? 1 : 0);
  rec->rx_nudged = 0;
  r.woke = false;
  int budget = kCountedMessageMs;
  for (uint64_t taken = 0; r.delivered < r.capacity && taken < limit;) {
    if (!rec->rx_held) {
      QueueWait now = {true, 0, false};
      if (tcp_socket_queue_recv(fd, rec->rx_handle, now) == -1) {
        // Nothing taken yet although the count showed messages: the first
        // of them is on its way, and an answer of nothing now would tell a
        // caller whom readiness sent here that the socket has no data.
        if (errno == ENOMSG && taken == 0 && r.delivered == 0 && tcp_socket_queue_counted_comes(fd, &budget)) continue;
        if (errno == ENOMSG || errno == EINTR) break;
        count(kStatQueueRecvFailed);
        return delivered_first(r, answer(-1));
      }
    }
    uint32_t size;
    const uint8_t *m = tcp_socket_queue_payload(rec->rx_handle, &size);
    if (size < sizeof(FastRxMsg)) {
      drop_current(fd, rec);
      return delivered_first(r, answer_error(EINVAL));
    }
    count(kStatQueueDataMsg);
    FastRxMsg head;
    memcpy(&head, m, sizeof head);
    if (head.type == kFastMsgData && (head.oob_flags & kOobUrgent)) {
      // Urgent data: the notice carries the byte and the state at the mark.
      rec->so_state = head.state;
      if (rec->fast_tcp_buf != nullptr) {
        rec->fast_tcp_buf[44] = head.oob_flags;
        rec->fast_tcp_buf[45] = head.oob_byte;
      }
      drop_current(fd, rec);
      return Pass{PassEnd::kAgain, 0};
    }
    if (head.type == kFastMsgData) {
      if (uint64_t{sizeof head} + head.data_len > size) {
        drop_current(fd, rec);
        syslog_log(kLogLevel, "zorn_recvmsg_fast_tcp: data message claims more than it carries\n");
        return delivered_first(r, answer_error(EPROTO));
      }
      if (head.data_len == 0) {
        drop_current(fd, rec);
        note_end(fd, rec);
        errno = 0;
        return delivered_first(r, answer(0));
      }
      uint32_t start = rec->rx_held ? rec->rx_held_off : 0;
      if (start > head.data_len) start = head.data_len;
      uint64_t n = head.data_len - start;
      if (n > r.capacity - r.delivered) n = r.capacity - r.delivered;
      scatter_at(r.msg, r.delivered, m + sizeof head + start, static_cast<size_t>(n));
      r.delivered += n;
      if (r.peek) {
        // Peeked bytes stay: the message is held where it was.
        if (!rec->rx_held) {
          rec->rx_held = 1;
          rec->rx_held_len = head.data_len;
          rec->rx_held_off = 0;
          keep_readable_while_held(fd, rec);
        }
        return answer(static_cast<ssize_t>(r.delivered));
      }
      r.consumed += static_cast<uint32_t>(n);
      if (start + n >= head.data_len) {
        drop_current(fd, rec);
        ++taken;
        continue;
      }
      rec->rx_held = 1;
      rec->rx_held_len = head.data_len;
      rec->rx_held_off = start + static_cast<uint32_t>(n);
      keep_readable_while_held(fd, rec);
      break;
    }
    if (head.type == kFastMsgNotice) {
      drop_current(fd, rec);
      ++taken;
      if (head.notice_flags & kNoticeState) {
        rec->so_state = head.state;
        note_end(fd, rec);
        errno = 0;
        return delivered_first(r, answer(0));
      }
      // A connection notice belongs to a listener; elsewhere it says
      // nothing.
      if (head.error == 0 && (head.notice_flags & kNoticeAcceptConn)) continue;
      if (head.error == 0 || head.error > 4095) {
        syslog_log(kLogLevel, "zorn_recvmsg_fast_tcp: notice with error %u\n", head.error);
        return delivered_first(r, answer_error(EPROTO));
      }
      if (r.delivered > 0) {
        rec->rx_error = head.error;
        tcp_socket_queue_keep_readable(fd);
        return answer(static_cast<ssize_t>(r.delivered));
      }
      note_end(fd, rec);
      return answer_error(static_cast<int>(head.error));
    }
    count(kStatFastUnknownType);
    drop_current(fd, rec);
    return delivered_first(r, answer_error(ENOBUFS));
  }
  return Pass{PassEnd::kDrained, 0};
}

// The out-of-band byte of the last urgent-data notice, while the socket is
// at the mark and the byte is not read inline.
ssize_t fast_oob_read(int fd, struct msghdr *msg, uint64_t capacity) {
  FdLockGuard lock(fd, "zorn_recvmsg_fast_tcp");
  SocketRecord *rec = lock.record();
  if (rec == nullptr) return -1;
  if (!(rec->so_state & 0x40) || (rec->oob_inline & (0x2 | 0x8)) || rec->fast_tcp_buf == nullptr)
    return fail(EINVAL);
  uint8_t oob_flags = rec->fast_tcp_buf[44];
  if (oob_flags & kOobGone) return fail(EINVAL);
  if (!(oob_flags & kOobUrgent)) return fail(EAGAIN);
  // No room: nothing is delivered, as from a kernel socket.
  if (capacity == 0) return 0;
  scatter_at(msg, 0, &rec->fast_tcp_buf[45], 1);
  return 1;
}

// Tells the stack what the call took off the stream, so that it can send
// more. Its result is not looked at; errno is kept.
void tell_consumed(int fd, const SocketRecord *rec, FastRecv &r, bool always) {
  if (r.consumed == 0 && !always) return;
  ErrnoSaver keep;
  fast_tcp_send_window(fd, rec, r.consumed);
  r.consumed = 0;
}

// The fast TCP road: data messages from the socket's own queue, taken under
// the descriptor's lock and waited for without it, so that a sender or a
// close on another thread is never held up by a receive. A message that
// does not fit stays held in the record for the next call; an end or an
// error met after bytes were delivered is left for the next call.
ssize_t recv_fast_tcp(int fd, struct msghdr *msg, int flags) {
  fd = queue_source(fd);
  zorn_fast_tcp_process_ctrl_q(0);
  uint64_t capacity = 0;
  for (size_t i = 0; i < msg->msg_iovlen; ++i) capacity += msg->msg_iov[i].iov_len;
  if (capacity > INT32_MAX) {
    count(kStatRecvNegativeCapacity);
    return fail(EINVAL);
  }
  // A stream has no source address or control data to hand over.
  if (msg->msg_name != nullptr) msg->msg_namelen = 0;
  msg->msg_controllen = 0;
  msg->msg_flags = 0;
  if (flags & MSG_OOB) return fast_oob_read(fd, msg, capacity);
  FastRecv r = {msg, capacity, (flags & MSG_PEEK) != 0, (flags & MSG_WAITALL) && !(flags & MSG_PEEK)};
  int64_t deadline = -1;
  uint32_t so_id = 0;
  for (;;) {
    FdLockGuard lock(fd, "zorn_recvmsg_fast_tcp");
    SocketRecord *rec = lock.record();
    // Closed (or replaced by another socket) while this call waited.
    if (rec == nullptr || (deadline != -1 && so_id != 0 && rec->so_id != so_id)) {
      if (r.delivered > 0) return static_cast<ssize_t>(r.delivered);
      return fail(EBADF);
    }
    if (deadline == -1) {
      deadline = deadline_after_s(rec->rcv.timeo);
      so_id = rec->so_id;
      fast_tcp_rx_start(fd, rec);
    }
    Pass p = fast_pass(fd, rec, r);
    if (p.end == PassEnd::kAgain) continue;
    if (p.end == PassEnd::kAnswer) {
      tell_consumed(fd, rec, r, false);
      return p.value;
    }
    bool enough = r.delivered >= r.capacity || (r.delivered > 0 && !r.waitall);
    if (enough) {
      tell_consumed(fd, rec, r, true);
      return static_cast<ssize_t>(r.delivered);
    }
    bool nonblock = (rec->flags & SOCKREC_NONBLOCK) || (flags & MSG_DONTWAIT);
    // The stack sends more only within the window: what was taken is told
    // before the wait.
    tell_consumed(fd, rec, r, false);
    if (nonblock) return r.delivered > 0 ? static_cast<ssize_t>(r.delivered) : fail(EAGAIN);
    lock.unlock();
    // A second at a time: a descriptor closed by another thread does not
    // end a kernel wait on it, so the record is looked at again.
    if (wait_readable(fd, deadline, kRecheckMs) == -1) {
      bool give_up = errno == ETIMEDOUT || (tcp_api_eintr_ret != 0 && manage_eintr(OP_RECVMSG) != 0);
      if (give_up) {
        if (r.delivered > 0) return static_cast<ssize_t>(r.delivered);
        return fail(errno == ETIMEDOUT ? EAGAIN : EINTR);
      }
    } else {
      r.woke = true;
    }
    zorn_fast_tcp_process_ctrl_q(0);
  }
}

// Road 4: the data comes back inside the stack's reply, after its head.
ssize_t recv_request(int fd, struct msghdr *msg, int flags) {
  if (msg->msg_iovlen > kMaxRecvPieces) return fail(EINVAL);
  msg->msg_controllen = 0;
  Request req(OP_RECVMSG, fd);
  if (!req.ok()) return fail(ENOMEM);
  req->b.msg.flags = static_cast<uint32_t>(flags);
  uint32_t addr_capacity = 0;
  if (msg->msg_name != nullptr) addr_capacity = msg->msg_namelen < 32 ? msg->msg_namelen : 32;
  req->b.msg.addrlen = addr_capacity;
  req->b.msg.msg_flags = static_cast<uint32_t>(msg->msg_flags);
  int32_t capacity = msg->msg_iovlen > 0 ? capacity_of(msg) : 0;
  if (capacity < 0) {
    count(kStatRecvNegativeCapacity);
    return fail(EINVAL);
  }
  req->b.msg.data_len = static_cast<uint32_t>(capacity);
  if (req.call(kStatRecvmsgSendFailed, kStatRecvmsgWaitFailed) == -1) return -1;
  if (req.error() != 0) {
    count(kStatRecvmsgError);
    return fail(req.error());
  }
  // The data is bounded by the room asked for and by what the reply really
  // carries, the address by the 32 bytes of its field, and the count by the
  // room: only a caller that asked for a datagram's real length with
  // MSG_TRUNC may hear of more, never more than a datagram has.
  const StackReply *reply = req.reply();
  uint32_t room = static_cast<uint32_t>(capacity);
  uint32_t data_len = reply->b.msg.data_len;
  if (!req.length_within(data_len, room, "data length")) return -1;
  const uint8_t *data = req.bytes(kReplyDataOffset, data_len);
  if (data == nullptr) {
    syslog_log(kLogLevel, "recvmsg: reply claims %u bytes of data and carries %u\n", data_len,
               req.reply_size() - static_cast<uint32_t>(kReplyDataOffset));
    return fail(EPROTO);
  }
  uint32_t most = room;
  if (flags & MSG_TRUNC) most = room > kDatagramMax ? room : kDatagramMax;
  int32_t n = req.result_within(most);
  if (n == -1) return -1;
  if (msg->msg_name != nullptr) {
    if (req.copy_out(msg->msg_name, addr_capacity, reply->b.msg.addr, reply->b.msg.addrlen) == -1)
      return -1;
    msg->msg_namelen = reply->b.msg.addrlen;
  }
  msg->msg_flags = static_cast<int>(reply->b.msg.msg_flags);
  if (msg->msg_iovlen != 0 && data_len > 0) scatter(msg, data, data_len);
  count(kStatRecvmsgAnswered);
  return n;
}

// Road 3: the next datagram message on the socket's own queue.
ssize_t recv_datagram(int fd, struct msghdr *msg, int flags) {
  fd = queue_source(fd);
  QueueWait wait;
  {
    FdLockGuard lock(fd, "zorn_recvmsg_fast_path");
    SocketRecord *rec = lock.record();
    if (rec == nullptr) return -1;
    // MSG_DONTWAIT and MSG_PEEK act as on a kernel socket.
    wait.nonblock = (rec->flags & SOCKREC_NONBLOCK) || (flags & MSG_DONTWAIT);
    wait.timeout = rec->rcv.timeo;
    wait.peek = (flags & MSG_PEEK) != 0;
  }
  uint8_t handle[kQueueHandleSize];
  if (tcp_socket_queue_recv(fd, handle, wait) == -1) {
    int err = errno;
    {
      FdLockGuard lock(fd, "zorn_recvmsg_fast_path");
      if (lock.record() == nullptr) return -1;
    }
    // An empty queue of a socket that does not wait, and an expired
    // receive time-out, answer EAGAIN as a kernel socket does.
    if ((wait.nonblock && err == ENOMSG) || err == ETIMEDOUT) err = EAGAIN;
    if (err == EINTR) return fail(EINTR);
    count(kStatQueueRecvFailed);
    return fail(err);
  }
  uint32_t size;
  const uint8_t *payload = tcp_socket_queue_payload(handle, &size);
  Dgram dgram;
  DgramCheck check = decode_dgram(payload, size, &dgram);
  if (check != kDgramShort) count(kStatQueueDataMsg);
  if (check != kDgramOk) {
    tcp_socket_queue_drop(fd, handle);
    if (check != kDgramOverclaims) return fail(EAGAIN);
    // Both lengths are bounded by what the message really carries.
    syslog_log(kLogLevel, "zorn_recvmsg_fast_path: datagram message claims more than it carries\n");
    return fail(EPROTO);
  }
  if (msg->msg_name != nullptr) {
    uint16_t family;
    memcpy(&family, dgram.addr, sizeof family);
    uint32_t n = family == AF_INET ? 16 : 32;
    if (n > msg->msg_namelen) n = msg->msg_namelen;
    // The padding is cleared in a copy: a caller's buffer shorter than an
    // AF_INET address is never written past its length.
    uint8_t addr[sizeof(DgramMsg::addr)];
    memcpy(addr, dgram.addr, sizeof addr);
    clear_sin_zero(addr);
    memcpy(msg->msg_name, addr, n);
    msg->msg_namelen = family == AF_INET ? 16 : 28;
  }
  bool ctrunc = false;
  msg->msg_controllen = put_control(msg, dgram.control, dgram.control_len, &ctrunc);
  uint32_t data_len = dgram.data_len;
  size_t copied = 0;
  if (msg->msg_iovlen != 0 && data_len > 0) copied = scatter(msg, dgram.data, data_len);
  tcp_socket_queue_drop(fd, handle);
  // Bytes that do not fit are discarded. As a kernel socket does, the call
  // answers the bytes it delivered and marks the rest as cut off, unless
  // the caller asked for the datagram's real length with MSG_TRUNC.
  msg->msg_flags = (copied < data_len ? MSG_TRUNC : 0) | (ctrunc ? MSG_CTRUNC : 0);
  if (flags & MSG_TRUNC) return static_cast<ssize_t>(data_len);
  return static_cast<ssize_t>(copied);
}

}  // namespace

ssize_t recvmsg_stack(int fd, struct msghdr *msg, int flags) {
  if (msg == nullptr || !pieces_writable(msg)) return fail(EFAULT);
  {
    FdLockGuard lock(fd, "recvmsg");
    if (!lock.ok()) return -1;
    if (fd_is_fast_tcp(fd)) {
      lock.unlock();
      return recv_fast_tcp(fd, msg, flags);
    }
  }
  if (!fd_in_queue_map(fd)) return recv_request(fd, msg, flags);
  return recv_datagram(fd, msg, flags);
}

}  // namespace tcp

using namespace tcp;

extern "C" {

TCP_API ssize_t recvmsg(int fd, struct msghdr *msg, int flags) {
  switch (gate_a(fd)) {
    case Route::kFail:
      return -1;
    case Route::kKernel:
      count(kStatRecvmsgKernel);
      return os_syscall_recvmsg(fd, msg, flags);
    case Route::kStack:
      break;
  }
  return recvmsg_stack(fd, msg, flags);
}

TCP_API ssize_t recv(int fd, void *buf, size_t len, int flags) {
  count(kStatRecvCalled);
  struct iovec piece = {buf, len};
  struct msghdr msg;
  memset(&msg, 0, sizeof msg);
  msg.msg_iov = &piece;
  msg.msg_iovlen = 1;
  return recvmsg(fd, &msg, flags);
}

TCP_API ssize_t recvfrom(int fd, void *buf, size_t len, int flags, struct sockaddr *addr,
                         socklen_t *addrlen) {
  struct iovec piece = {buf, len};
  struct msghdr msg;
  memset(&msg, 0, sizeof msg);
  msg.msg_name = addr;
  msg.msg_namelen = (addr != nullptr && addrlen != nullptr) ? *addrlen : 0;
  msg.msg_iov = &piece;
  msg.msg_iovlen = 1;
  ssize_t n = recvmsg(fd, &msg, flags);
  if (addr != nullptr && addrlen != nullptr && n != -1) *addrlen = msg.msg_namelen;
  count(kStatRecvfromCalled);
  return n;
}

TCP_API ssize_t readv(int fd, const struct iovec *iov, int iovcnt) {
  switch (gate_b(fd)) {
    case Route::kFail:
      return -1;
    case Route::kKernel:
      return os_syscall_readv(fd, iov, iovcnt);
    case Route::kStack:
      break;
  }
  if (iovcnt < 0) return fail(EINVAL);
  count(kStatReadvStack);
  struct msghdr msg;
  memset(&msg, 0, sizeof msg);
  msg.msg_iov = const_cast<struct iovec *>(iov);
  msg.msg_iovlen = static_cast<size_t>(iovcnt);
  return recvmsg(fd, &msg, 0);
}

TCP_API ssize_t read(int fd, void *buf, size_t len) {
  switch (gate_b(fd)) {
    case Route::kFail:
      return -1;
    case Route::kKernel:
      return os_syscall_read(fd, buf, len);
    case Route::kStack:
      break;
  }
  count(kStatReadStack);
  return recv(fd, buf, len, 0);
}

}  // extern "C"
