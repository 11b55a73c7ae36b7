// The receive calls: every one ends in recvmsg, which takes one of four
// roads: the kernel, the fast TCP receive, a datagram on the socket's own
// queue, or an OP_RECVMSG request whose reply carries the data.
#include <errno.h>
#include <string.h>

#include "platform/kernel/os_syscall.h"
#include "src/data/data_ops.h"
#include "src/frame/exchange.h"
#include "src/frame/gate.h"
#include "src/frame/log.h"
#include "src/frame/queue.h"
#include "src/frame/request.h"
#include "src/frame/stats.h"

using namespace tcp_proto;

namespace tcp {
namespace {

constexpr size_t kMaxRecvPieces = 128;
// The largest datagram a receive can report (an IP datagram's length).
constexpr uint32_t kDatagramMax = 65535;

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

// The fast TCP road.
ssize_t recv_fast_tcp(int fd, struct msghdr *msg, int flags) {
  (void)fd;
  (void)msg;
  (void)flags;
  return fail(EOPNOTSUPP);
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
    SocketRecord *rec = socket_record(fd);
    if (fast_tcp_enabled && fd_in_queue_map(fd) && rec != nullptr && rec->type == 1) {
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
