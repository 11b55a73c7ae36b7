// bind, listen, connect, shutdown, getsockname and getpeername: one request
// each for a stack socket, but for a name the stack has told already.
//
// getsockname and getpeername of a stream socket answer again what the
// stack answered last, kept in the socket's record, for as long as nothing
// can have changed it: the record was made in this process since its last
// fork (a socket shared with another process may be bound or connected
// there), and no call that can change a socket's name (bind, connect,
// listen, shutdown, a send that names an address) has ended since it was
// asked. A peer also goes away without any call of the process (a reset,
// the end of both directions), which the kernel then answers with
// ENOTCONN: its address is answered again only while the stack's readiness
// page shows the socket without a hang-up or an error.
#include <errno.h>
#include <poll.h>
#include <string.h>

#include "platform/kernel/os_syscall.h"
#include "src/frame/exchange.h"
#include "src/frame/gate.h"
#include "src/frame/log.h"
#include "src/frame/ready_page.h"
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
  NameChange change;
  SendChange send_change;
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
  NameChange change;
  SendChange send_change;
  Request req(opcode, fd);
  if (!req.ok()) return fail(ENOMEM);
  req->b.i.value = value;
  if (opcode == OP_LISTEN) count(kStatListenStack);
  if (req.call_accepted() == -1) return -1;
  if (opcode == OP_SHUTDOWN) count(kStatShutdownStack);
  return 0;
}

// Whether fd's record may answer for its socket's names: a stream socket's
// (a proxied one, or fast TCP) made in this process since its last fork.
// The caller holds fd's lock.
bool names_kept(int fd, const SocketRecord *rec) {
  return rec->born != 0 && rec->born == __atomic_load_n(&fork_generation, __ATOMIC_ACQUIRE) &&
         (!fd_in_queue_map(fd) || rec->type == SOCK_STREAM);
}

// Answers the name from fd's record, as the stack answered it: false when
// the record cannot tell.
bool name_from_record(int which, int fd, struct sockaddr *addr, socklen_t *len) {
  if (which == 1) {
    uint32_t mask;
    if (!ready_page_look(fd, &mask) || (mask & (POLLHUP | POLLERR)) != 0) return false;
  }
  FdLockGuard lock(fd, which == 0 ? "getsockname" : "getpeername");
  SocketRecord *rec = lock.ok() ? socket_record(fd) : nullptr;
  if (rec == nullptr || !names_kept(fd, rec)) return false;
  const CachedName &kept = rec->names[which];
  if (kept.epoch == 0 || kept.epoch != __atomic_load_n(&name_epoch, __ATOMIC_ACQUIRE)) return false;
  uint32_t capacity = *len < kAddrRoom ? *len : kAddrRoom;
  uint32_t n = kept.len < capacity ? kept.len : capacity;
  if (n > 0) memcpy(addr, kept.addr, n);
  *len = kept.len;
  return true;
}

// Keeps a whole name the stack answered, asked in epoch.
void name_into_record(int which, int fd, const uint8_t *addr, uint32_t len, uint32_t epoch) {
  FdLockGuard lock(fd, which == 0 ? "getsockname" : "getpeername");
  SocketRecord *rec = lock.ok() ? socket_record(fd) : nullptr;
  if (rec == nullptr || !names_kept(fd, rec)) return;
  CachedName &kept = rec->names[which];
  memcpy(kept.addr, addr, len);
  kept.len = len;
  kept.epoch = epoch;
}

int name_call_stack(int opcode, int fd, struct sockaddr *addr, socklen_t *len) {
  if (len == nullptr) return fail(EFAULT);
  if (static_cast<int>(*len) < 0) return fail(EINVAL);
  if (addr == nullptr && *len > 0) return fail(EFAULT);
  int which = opcode == OP_GETSOCKNAME ? 0 : 1;
  Stat done = opcode == OP_GETSOCKNAME ? kStatGetsocknameStack : kStatGetpeernameStack;
  if (name_from_record(which, fd, addr, len)) {
    count(done);
    return 0;
  }
  // Read before the request leaves: a name changed while it is under way
  // is not kept as the current one.
  uint32_t epoch = __atomic_load_n(&name_epoch, __ATOMIC_ACQUIRE);
  Request req(opcode, fd);
  if (!req.ok()) return fail(ENOMEM);
  uint32_t capacity = *len < kAddrRoom ? *len : kAddrRoom;
  req->b.addr.addrlen = capacity;
  if (req.call_accepted() == -1) return -1;
  // The length reported may exceed the caller's room, as a kernel reports
  // an address's whole length, but never the address field's 32 bytes.
  const StackReply *reply = req.reply();
  uint32_t full = reply->b.addr.addrlen;
  if (req.copy_out(addr, capacity, reply->b.addr.addr, full) == -1) return -1;
  *len = full;
  // Only a name the reply carries whole can answer for itself later.
  if (full <= capacity) name_into_record(which, fd, reply->b.addr.addr, full, epoch);
  count(done);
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
