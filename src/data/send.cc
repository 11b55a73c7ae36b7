// The send calls: every one ends in zorn_sendmsg, which takes one of four
// roads: the kernel, the fast TCP send, the one-way datagram send, or an
// OP_SENDMSG request with the caller's data attached by reference.
//
// A blocking datagram send whose answer the library knows goes one-way as
// well: the stack answered the last request of the same shape on the socket
// (the same destination, at least as many bytes, no flags, control data or
// extra word) with all its bytes, and nothing that can change that answer
// has ended since (send_epoch): no option, flag, bind, connect or shutdown.
// The socket must be this process's alone (made since its last fork), a
// blocking unconnected datagram socket with no error queue and no path MTU
// discovery asked for, so that no error the network reports later is the
// answer of a send: what the stack would answer is then the length, and the
// stack sends the datagram as it would the request's, waiting for room
// behind the socket's earlier datagrams. After kKnownSends such sends (fewer
// when they are large) one is a request again, which answers only once the
// datagrams before it went and so keeps what the stack holds for a full
// host socket bounded.
#include <arpa/inet.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include "platform/kernel/os_syscall.h"
#include "src/data/data_ops.h"
#include "src/frame/exchange.h"
#include "src/frame/gate.h"
#include "src/frame/log.h"
#include "src/frame/request.h"
#include "src/frame/stats.h"
#include "src/ready/fast_tcp.h"

using namespace tcp_proto;

namespace tcp {
namespace {

constexpr int kMsgBoundedWait = 8;
// The sends a known answer allows before the stack is asked again: a send
// spends one, and one more for each whole 4 KiB it carries, so that what
// the stack may hold for a full host socket stays below about 1 MiB.
constexpr uint32_t kKnownSends = 256;
constexpr uint32_t kKnownBytesPerSend = 4096;
constexpr size_t kMaxSendPieces = 1024;
// A stream send larger than this goes to the stack in parts: the caller
// gets the count of the first part, as from a kernel socket that took part
// of a large write, so that no single message approaches the transport's
// limit.
constexpr uint32_t kStreamSendMax = 8u << 20;

int32_t total_length(const struct msghdr *msg) {
  uint32_t sum = 0;
  for (size_t i = 0; i < msg->msg_iovlen; ++i) sum += static_cast<uint32_t>(msg->msg_iov[i].iov_len);
  return static_cast<int32_t>(sum);
}

// A piece that names no memory but claims bytes: the kernel's EFAULT,
// before any part of the message has left.
bool pieces_readable(const struct msghdr *msg) {
  for (size_t i = 0; i < msg->msg_iovlen; ++i)
    if (msg->msg_iov[i].iov_base == nullptr && msg->msg_iov[i].iov_len != 0) return false;
  return true;
}

// The pieces of the first kStreamSendMax bytes, in a new array; the count
// through *n.
struct iovec *trim_pieces(const struct iovec *iov, size_t count, uint32_t *n) {
  struct iovec *out = static_cast<struct iovec *>(malloc((count + 1) * sizeof(struct iovec)));
  if (out == nullptr) return nullptr;
  uint32_t left = kStreamSendMax;
  size_t k = 0;
  for (size_t i = 0; i < count && left > 0; ++i) {
    size_t take = iov[i].iov_len < left ? iov[i].iov_len : left;
    out[k].iov_base = iov[i].iov_base;
    out[k].iov_len = take;
    left -= static_cast<uint32_t>(take);
    ++k;
  }
  *n = static_cast<uint32_t>(k);
  return out;
}

// A fast TCP socket's send buffer grows as a kernel's does while the
// application has not set its size: it starts at 16 KiB and doubles, up to
// kFastSndbufMax, each time a send finds it full while the stack holds none
// of the socket's bytes (its updates say so: mbcnt 0), that is while what
// limits the stream is the time the window takes to come back, not the
// peer. Its largest is a kernel's largest (tcp_wmem), what stackd can hold
// of a socket's bytes: a window no larger than the thread queue's request
// ring let a stream's host socket run dry while the sender waited for an
// update. True when it grew.
constexpr uint32_t kFastSndbufMax = 4u << 20;
bool grow_send_buffer(SocketRecord *rec) {
  if ((rec->flags & SOCKREC_SNDBUF_SET) || rec->snd.mbcnt != 0 || rec->snd.hiwat >= kFastSndbufMax)
    return false;
  uint32_t size = rec->snd.hiwat < kFastSndbufMax / 2 ? rec->snd.hiwat * 2 : kFastSndbufMax;
  if (size == 0) return false;
  rec->snd.hiwat = size;
  return true;
}

// The fast TCP road: within the window the library keeps itself. The
// window and the socket's state come from the stack's control messages,
// applied before each look; a blocking send that finds no room waits on
// the control queue, without the descriptor's lock, for at most its send
// time-out.
ssize_t send_fast_tcp(int fd, const struct msghdr *msg, int flags) {
  fd = queue_source(fd);
  uint64_t total = 0;
  for (size_t i = 0; i < msg->msg_iovlen; ++i) total += msg->msg_iov[i].iov_len;
  if (total > INT32_MAX) return fail(EINVAL);
  int64_t deadline = -1;
  for (;;) {
    uint32_t seen = ctrl_epoch();
    zorn_fast_tcp_process_ctrl_q(0);
    FdLockGuard lock(fd, "zorn_sendmsg");
    SocketRecord *rec = lock.record();
    if (rec == nullptr) return -1;
    if (rec->so_error != 0) {
      int err = static_cast<int>(rec->so_error);
      rec->so_error = 0;
      return fail(err);
    }
    if (rec->so_state & 0x10) return fail(EPIPE);
    int64_t space = fast_send_space(rec);
    if (static_cast<int64_t>(total) > space && grow_send_buffer(rec)) space = fast_send_space(rec);
    if (static_cast<int64_t>(total) <= space || static_cast<int64_t>(rec->snd.lowat) <= space) {
      if (static_cast<int64_t>(total) > space) rec->flags |= SOCKREC_SEND_FULL;
      return zorn_sendmsg_fast_tcp(fd, rec, msg, flags);
    }
    rec->flags |= SOCKREC_SEND_FULL;
    if ((rec->flags & SOCKREC_NONBLOCK) || (flags & MSG_DONTWAIT)) return fail(EAGAIN);
    if (deadline == -1) deadline = deadline_after_s(rec->snd.timeo);
    lock.unlock();
    if (ctrl_queue_wait(deadline, seen) == -1) {
      if (errno == ETIMEDOUT) return fail(EAGAIN);
      if (tcp_api_eintr_ret != 0 && manage_eintr(OP_SENDMSG) != 0) return fail(EINTR);
    }
  }
}

// The request's fields from the caller's flags, extra word and address.
void fill_send_request(TcpMsg *req, const struct msghdr *msg, int flags, const SendExtra *extra) {
  req->b.msg.flags = static_cast<uint32_t>(flags);
  if (extra != nullptr) {
    req->b.msg.extra32 = extra->value32;
    req->b.msg.extra16 = extra->value16;
    req->b.msg.has_extra = 1;
  }
  if (msg->msg_name != nullptr) {
    uint32_t n = msg->msg_namelen < 32 ? msg->msg_namelen : 32;
    memcpy(req->b.msg.addr, msg->msg_name, n);
    clear_sin_zero(req->b.msg.addr);
    req->b.msg.addrlen = n;
    // The family is read from the copy, whose bytes past a short address
    // are zero: the caller's buffer is never read beyond msg_namelen.
    uint16_t family;
    memcpy(&family, req->b.msg.addr, sizeof family);
    if (family == AF_INET6) req->b.msg.addrlen = 32;
  }
  req->b.msg.msg_flags = static_cast<uint32_t>(msg->msg_flags);
}

// The pieces attached to the request: the caller's own, or a copy of them
// cut to the first kStreamSendMax bytes of a large stream send, or led by
// the control data. The copy goes with the object.
class SendPieces {
 public:
  SendPieces() = default;
  ~SendPieces() {
    ErrnoSaver keep;
    free(copy_);
  }
  SendPieces(const SendPieces &) = delete;
  SendPieces &operator=(const SendPieces &) = delete;

  // Chooses the pieces and sets the request's data and control lengths.
  // False with ENOMEM when the copy cannot be made.
  bool make(int fd, const struct msghdr *msg, TcpMsg *req) {
    pieces = msg->msg_iov;
    count = static_cast<uint32_t>(msg->msg_iovlen);
    uint32_t data_len = static_cast<uint32_t>(total_length(msg));
    if (data_len > kStreamSendMax && msg->msg_control == nullptr && !fd_in_queue_map(fd)) {
      copy_ = trim_pieces(msg->msg_iov, msg->msg_iovlen, &count);
      if (copy_ == nullptr) return no_memory();
      pieces = copy_;
      data_len = kStreamSendMax;
    } else if (msg->msg_control != nullptr) {
      req->b.msg.control_len = static_cast<uint32_t>(msg->msg_controllen);
      copy_ = static_cast<struct iovec *>(malloc((msg->msg_iovlen + 1) * sizeof(struct iovec)));
      if (copy_ == nullptr) return no_memory();
      copy_[0].iov_base = msg->msg_control;
      copy_[0].iov_len = msg->msg_controllen;
      if (msg->msg_iovlen > 0) memcpy(copy_ + 1, msg->msg_iov, msg->msg_iovlen * sizeof(struct iovec));
      pieces = copy_;
      count += 1;
    }
    req->b.msg.data_len = data_len;
    return true;
  }

  const struct iovec *pieces = nullptr;
  uint32_t count = 0;

 private:
  static bool no_memory() {
    errno = ENOMEM;
    return false;
  }

  struct iovec *copy_ = nullptr;
};

// A queue socket that must not wait sends its datagram one-way, numbered
// from its record.
ssize_t send_oneway(int fd, Request &req, const SendPieces &p) {
  {
    FdLockGuard lock(fd, "zorn_sendmsg");
    SocketRecord *rec = lock.ok() ? socket_record(fd) : nullptr;
    if (rec == nullptr) {
      if (lock.ok()) count(kStatNoRecord);
      return fail(EBADF);
    }
    req->b.msg.so_id = rec->so_id;
    if (++rec->send_seq == 0) rec->send_seq = 1;
    req->b.msg.send_seq = rec->send_seq;
  }
  return zorn_udp_raw_fast_sendmsg(OP_UDP_RAW_FAST_SEND, req.msg(), p.pieces, p.count);
}

// A send the stack refused, or that never reached it: a broken stream
// raises SIGPIPE as a kernel socket's would.
ssize_t send_failed(int err, int flags) {
  if (err == EPIPE) {
    count(kStatSendEpipe);
    // A caller that asked for no signal gets the error only, as from a
    // kernel socket.
    if (!(flags & MSG_NOSIGNAL)) kill(main_pid, SIGPIPE);
  } else if (err == EMSGSIZE) {
    count(kStatSendEmsgsize);
  }
  count(kStatSendFailed);
  return fail(err);
}

// Whether a send has the shape whose answer can be known: a blocking
// datagram send to an address, no flags, no control data, no extra word.
bool known_shape(int fd, const struct msghdr *msg, int flags, const SendExtra *extra) {
  return flags == 0 && extra == nullptr && msg->msg_control == nullptr && msg->msg_name != nullptr &&
         msg->msg_namelen > 0 && fd_in_queue_map(fd);
}

// Whether fd's socket lets a send's answer be known (see the top of the
// file). The caller holds fd's lock.
bool known_socket(const SocketRecord *rec) {
  return rec->type == 2 && (rec->flags & (SOCKREC_NONBLOCK | SOCKREC_IS_DUP)) == 0 && rec->so_state == 0 &&
         rec->send_errors_late == 0 && rec->born != 0 &&
         rec->born == __atomic_load_n(&fork_generation, __ATOMIC_ACQUIRE);
}

// A send whose answer is known goes one-way: true with the call's answer in
// *answer; false when it must ask.
bool send_known(int fd, Request &req, const SendPieces &p, int flags, ssize_t *answer) {
  {
    FdLockGuard lock(fd, "zorn_sendmsg");
    SocketRecord *rec = lock.ok() ? socket_record(fd) : nullptr;
    if (rec == nullptr || !known_socket(rec)) return false;
    KnownSend &k = rec->known_send;
    const BodyMsg &b = req->b.msg;
    uint32_t cost = 1 + b.data_len / kKnownBytesPerSend;
    if (k.left < cost || k.epoch != __atomic_load_n(&send_epoch, __ATOMIC_ACQUIRE) || b.data_len > k.len ||
        b.addrlen != k.addrlen || memcmp(b.addr, k.addr, sizeof k.addr) != 0)
      return false;
    k.left -= cost;
    req->b.msg.so_id = rec->so_id;
  }
  ssize_t n = zorn_udp_raw_fast_sendmsg(OP_UDP_RAW_FAST_SEND, req.msg(), p.pieces, p.count);
  if (n < 0) {
    // As the request's send would have failed.
    tcp_queue_reset(tcp_api_get_thread_info());
    count(kStatSendmsgSendFailed);
    *answer = send_failed(errno, flags);
    return true;
  }
  *answer = n;
  return true;
}

// The stack sent all of a request's bytes, asked in epoch: the sends like
// it that follow know their answer.
void keep_known(int fd, const TcpMsg *req, uint32_t epoch) {
  FdLockGuard lock(fd, "zorn_sendmsg");
  SocketRecord *rec = lock.ok() ? socket_record(fd) : nullptr;
  if (rec == nullptr || !known_socket(rec)) return;
  KnownSend &k = rec->known_send;
  memcpy(k.addr, req->b.msg.addr, sizeof k.addr);
  k.addrlen = req->b.msg.addrlen;
  k.len = req->b.msg.data_len;
  k.epoch = epoch;
  uint32_t spent = 1 + k.len / kKnownBytesPerSend;
  k.left = spent < kKnownSends ? kKnownSends - spent : 0;
}

}  // namespace

ssize_t sendmsg_stack(int fd, const struct msghdr *msg, int flags, const SendExtra *extra) {
  if (msg == nullptr) return fail(EFAULT);
  if (msg->msg_iovlen > kMaxSendPieces) {
    count(kStatSendTooManyPieces);
    return fail(EINVAL);
  }
  if (msg->msg_iovlen > 0 && msg->msg_iov == nullptr) return fail(EFAULT);
  if (!pieces_readable(msg)) return fail(EFAULT);
  // A send that names an address may bind the socket, or connect it
  // (MSG_FASTOPEN).
  NameChange change(msg->msg_name != nullptr || (flags & MSG_FASTOPEN) != 0);
  {
    FdLockGuard lock(fd, "zorn_sendmsg");
    if (!lock.ok()) return -1;
    if (fd_is_fast_tcp(fd)) {
      lock.unlock();
      return send_fast_tcp(fd, msg, flags);
    }
  }
  Request req(OP_SENDMSG, fd);
  if (!req.ok()) return fail(ENOMEM);
  bool bounded = (flags & kMsgBoundedWait) != 0;
  flags &= ~kMsgBoundedWait;
  fill_send_request(req.msg(), msg, flags, extra);
  SendPieces p;
  if (!p.make(fd, msg, req.msg())) return -1;
  if (fd_in_queue_map(fd) && (flags & MSG_DONTWAIT)) return send_oneway(fd, req, p);
  bool known = known_shape(fd, msg, flags, extra);
  ssize_t answer;
  if (known && send_known(fd, req, p, flags, &answer)) return answer;
  // Read before the request leaves: a change ended while it is under way
  // leaves nothing known.
  uint32_t epoch = __atomic_load_n(&send_epoch, __ATOMIC_ACQUIRE);

  if (req.send(p.pieces, p.count) == -1) {
    count(kStatSendmsgSendFailed);
    return send_failed(errno, flags);
  }
  if (req.wait(!bounded) == -1) {
    count(kStatSendmsgWaitFailed);
    // A stack that has gone is a reset connection to the sender.
    return fail(errno == ECONNRESET ? ECONNRESET : EIO);
  }
  if (req.error() != 0) return send_failed(req.error(), flags);
  // The stack cannot have sent more than it was given.
  int32_t sent = req.result_within(req->b.msg.data_len);
  if (known && sent >= 0 && static_cast<uint32_t>(sent) == req->b.msg.data_len) keep_known(fd, req.msg(), epoch);
  return sent;
}

}  // namespace tcp

using namespace tcp;

extern "C" {

TCP_API ssize_t zorn_sendmsg(int fd, const struct msghdr *msg, int flags, const SendExtra *extra) {
  switch (gate_a(fd)) {
    case Route::kFail:
      return -1;
    case Route::kKernel:
      count(kStatSendmsgKernel);
      return os_syscall_sendmsg(fd, msg, flags);
    case Route::kStack:
      break;
  }
  return sendmsg_stack(fd, msg, flags, extra);
}

TCP_API ssize_t sendmsg(int fd, const struct msghdr *msg, int flags) {
  return zorn_sendmsg(fd, msg, flags, nullptr);
}

TCP_API ssize_t send(int fd, const void *buf, size_t len, int flags) {
  count(kStatSendCalled);
  struct iovec piece = {const_cast<void *>(buf), len};
  struct msghdr msg;
  memset(&msg, 0, sizeof msg);
  msg.msg_iov = &piece;
  msg.msg_iovlen = 1;
  return sendmsg(fd, &msg, flags);
}

TCP_API ssize_t zorn_sendto(int fd, const void *buf, size_t len, int flags, const struct sockaddr *addr,
                            socklen_t addrlen, const SendExtra *extra) {
  struct iovec piece = {const_cast<void *>(buf), len};
  struct msghdr msg;
  memset(&msg, 0, sizeof msg);
  msg.msg_name = const_cast<struct sockaddr *>(addr);
  msg.msg_namelen = addrlen;
  msg.msg_iov = &piece;
  msg.msg_iovlen = 1;
  return zorn_sendmsg(fd, &msg, flags, extra);
}

TCP_API ssize_t sendto(int fd, const void *buf, size_t len, int flags, const struct sockaddr *addr,
                       socklen_t addrlen) {
  count(kStatSendtoCalled);
  return zorn_sendto(fd, buf, len, flags, addr, addrlen, nullptr);
}

TCP_API ssize_t udp_sendto(int fd, const void *buf, size_t len, uint32_t addr, uint16_t port,
                           uint16_t pad1, uint16_t pad2) {
  uint8_t sa[16];
  memset(sa, 0, sizeof sa);
  uint16_t family = AF_INET;
  uint16_t nport = htons(port);
  uint32_t naddr = htonl(addr);
  memcpy(sa, &family, 2);
  memcpy(sa + 2, &nport, 2);
  memcpy(sa + 4, &naddr, 4);
  memcpy(sa + 8, &pad1, 2);
  memcpy(sa + 14, &pad2, 2);
  count(kStatUdpSendtoCalled);
  return sendto(fd, buf, len, 0, reinterpret_cast<const struct sockaddr *>(sa), sizeof sa);
}

TCP_API ssize_t writev(int fd, const struct iovec *iov, int iovcnt) {
  switch (gate_b(fd)) {
    case Route::kFail:
      return -1;
    case Route::kKernel:
      return os_syscall_writev(fd, iov, iovcnt);
    case Route::kStack:
      break;
  }
  if (iovcnt < 0) return fail(EINVAL);
  struct msghdr msg;
  memset(&msg, 0, sizeof msg);
  msg.msg_iov = const_cast<struct iovec *>(iov);
  msg.msg_iovlen = static_cast<size_t>(iovcnt);
  return sendmsg(fd, &msg, 0);
}

TCP_API ssize_t write(int fd, const void *buf, size_t len) {
  switch (gate_b(fd)) {
    case Route::kFail:
      return -1;
    case Route::kKernel:
      return os_syscall_write(fd, buf, len);
    case Route::kStack:
      break;
  }
  count(kStatWriteStack);
  return send(fd, buf, len, 0);
}

}  // extern "C"
