// The receive calls: every one ends in recvmsg.
#include <errno.h>
#include <string.h>

#include "src/frame/gate.h"
#include "src/frame/log.h"
#include "src/frame/stats.h"
#include "src/kernel/os_syscall.h"

namespace tcp {
namespace {

ssize_t recvmsg_stack(int fd, struct msghdr *msg, int flags) {
  (void)fd;
  (void)msg;
  (void)flags;
  return fail(ENOSYS);
}

}  // namespace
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
