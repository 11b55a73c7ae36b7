// bind, listen, connect, shutdown, getsockname and getpeername: one request
// each for a stack socket.
#include <errno.h>
#include <string.h>

#include "platform/kernel/os_syscall.h"
#include "src/frame/exchange.h"
#include "src/frame/gate.h"
#include "src/frame/log.h"
#include "src/frame/request.h"
#include "src/frame/stats.h"

using namespace tcp_proto;

namespace tcp {
namespace {

constexpr uint32_t kAddrRoom = 32;

// The shortest AF_INET6 address (without its scope id).
constexpr uint32_t kInet6Min = 24;

// Copies at most 32 bytes of the caller's address into the request; the
// length sent is 32 for an AF_INET6 address. One too short to be an
// AF_INET6 address keeps its own length, so that the stack refuses it as a
// kernel would instead of reading zeros as the rest of it.
void put_addr(TcpMsg *msg, const struct sockaddr *addr, socklen_t len) {
  uint32_t n = len < kAddrRoom ? len : kAddrRoom;
  if (addr != nullptr && n > 0) memcpy(msg->b.addr.addr, addr, n);
  clear_sin_zero(msg->b.addr.addr);
  uint16_t family;
  memcpy(&family, msg->b.addr.addr, sizeof family);
  msg->b.addr.addrlen = family == AF_INET6 && n >= kInet6Min ? kAddrRoom : n;
}

int addr_call_stack(int opcode, int fd, const struct sockaddr *addr, socklen_t len) {
  // A kernel refuses a length no address has (a negative one among them)
  // and an address it cannot read before anything happens.
  if (len > sizeof(struct sockaddr_storage)) return fail(EINVAL);
  if (addr == nullptr && len > 0) return fail(EFAULT);
  Request req(opcode, fd);
  if (!req.ok()) return fail(ENOMEM);
  put_addr(req.msg(), addr, len);
  if (opcode == OP_BIND) count(kStatBindStack);
  if (req.call() == -1) return -1;
  if (opcode == OP_CONNECT) {
    // The state the stack reports is kept whatever the outcome.
    FdLockGuard lock(fd, "connect");
    SocketRecord *rec = lock.record();
    if (rec == nullptr) {
      lock.unlock();
      return -1;
    }
    rec->so_state = req.reply()->b.addr.so_state;
  }
  if (req.refused()) return -1;
  if (opcode == OP_CONNECT) count(kStatConnectStack);
  return 0;
}

int int_call_stack(int opcode, int fd, int value) {
  Request req(opcode, fd);
  if (!req.ok()) return fail(ENOMEM);
  req->b.i.value = value;
  if (opcode == OP_LISTEN) count(kStatListenStack);
  if (req.call_accepted() == -1) return -1;
  if (opcode == OP_SHUTDOWN) count(kStatShutdownStack);
  return 0;
}

int name_call_stack(int opcode, int fd, struct sockaddr *addr, socklen_t *len) {
  if (len == nullptr) return fail(EFAULT);
  if (static_cast<int>(*len) < 0) return fail(EINVAL);
  if (addr == nullptr && *len > 0) return fail(EFAULT);
  Request req(opcode, fd);
  if (!req.ok()) return fail(ENOMEM);
  uint32_t capacity = *len < kAddrRoom ? *len : kAddrRoom;
  req->b.addr.addrlen = capacity;
  if (req.call_accepted() == -1) return -1;
  // The length reported may exceed the caller's room, as a kernel reports
  // an address's whole length, but never the address field's 32 bytes.
  const StackReply *reply = req.reply();
  if (req.copy_out(addr, capacity, reply->b.addr.addr, reply->b.addr.addrlen) == -1) return -1;
  *len = reply->b.addr.addrlen;
  count(opcode == OP_GETSOCKNAME ? kStatGetsocknameStack : kStatGetpeernameStack);
  return 0;
}

}  // namespace
}  // namespace tcp

using namespace tcp;

extern "C" {

TCP_API int bind(int fd, const struct sockaddr *addr, socklen_t len) {
  switch (gate_a(fd)) {
    case Route::kFail:
      return -1;
    case Route::kKernel:
      count(kStatBindKernel);
      return os_syscall_bind(fd, addr, len);
    case Route::kStack:
      break;
  }
  return addr_call_stack(OP_BIND, fd, addr, len);
}

TCP_API int connect(int fd, const struct sockaddr *addr, socklen_t len) {
  switch (gate_a(fd)) {
    case Route::kFail:
      return -1;
    case Route::kKernel:
      count(kStatConnectKernel);
      return os_syscall_connect(fd, addr, len);
    case Route::kStack:
      break;
  }
  return addr_call_stack(OP_CONNECT, fd, addr, len);
}

TCP_API int listen(int fd, int backlog) {
  switch (gate_a(fd)) {
    case Route::kFail:
      return -1;
    case Route::kKernel:
      count(kStatListenKernel);
      return os_syscall_listen(fd, backlog);
    case Route::kStack:
      break;
  }
  return int_call_stack(OP_LISTEN, fd, backlog);
}

TCP_API int shutdown(int fd, int how) {
  switch (gate_b(fd)) {
    case Route::kFail:
      return -1;
    case Route::kKernel:
      count(kStatShutdownKernel);
      return os_syscall_shutdown(fd, how);
    case Route::kStack:
      break;
  }
  return int_call_stack(OP_SHUTDOWN, fd, how);
}

TCP_API int getsockname(int fd, struct sockaddr *addr, socklen_t *len) {
  switch (gate_a(fd)) {
    case Route::kFail:
      return -1;
    case Route::kKernel:
      return os_syscall_getsockname(fd, addr, len);
    case Route::kStack:
      break;
  }
  return name_call_stack(OP_GETSOCKNAME, fd, addr, len);
}

TCP_API int getpeername(int fd, struct sockaddr *addr, socklen_t *len) {
  switch (gate_a(fd)) {
    case Route::kFail:
      return -1;
    case Route::kKernel:
      return os_syscall_getpeername(fd, addr, len);
    case Route::kStack:
      break;
  }
  return name_call_stack(OP_GETPEERNAME, fd, addr, len);
}

}  // extern "C"
