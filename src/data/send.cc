// The send calls: every one ends in zorn_sendmsg.
#include <errno.h>
#include <string.h>
#include <arpa/inet.h>

#include "src/frame/gate.h"
#include "src/frame/log.h"
#include "src/frame/stats.h"
#include "src/kernel/os_syscall.h"

namespace tcp {
namespace {

ssize_t sendmsg_stack(int fd, const struct msghdr *msg, int flags, const SendExtra *extra) {
  (void)fd;
  (void)msg;
  (void)flags;
  (void)extra;
  return fail(ENOSYS);
}

}  // namespace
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
