// setsockopt and getsockopt: every option of a stack socket is the stack's;
// queue sockets mirror five socket-level options into their record, which
// the library's own data path and waits read.
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/time.h>

#include "platform/kernel/os_syscall.h"
#include "src/frame/exchange.h"
#include "src/frame/gate.h"
#include "src/frame/log.h"
#include "src/frame/request.h"
#include "src/frame/stats.h"

using namespace tcp_proto;

namespace tcp {
namespace {

// Whole seconds, rounded up, of the caller's struct timeval: two 32-bit
// words on i386, but two 64-bit words on x86_64.
uint32_t timeo_seconds(const void *value) {
  struct timeval tv;
  memcpy(&tv, value, sizeof tv);
  return static_cast<uint32_t>(tv.tv_sec) + (tv.tv_usec != 0 ? 1 : 0);
}

int mirror_option(int fd, int name, const void *value, socklen_t len) {
  socklen_t need = (name == SO_RCVTIMEO || name == SO_SNDTIMEO) ? sizeof(struct timeval) : 4;
  if (value == nullptr || len < need) return fail(EINVAL);
  // A duplicate's options are its source's: one socket.
  FdLockGuard lock(queue_source(fd), "setsockopt");
  SocketRecord *rec = lock.record();
  if (rec == nullptr) return -1;
  int32_t v = 0;
  memcpy(&v, value, sizeof v);
  switch (name) {
    case SO_SNDBUF:
      if (!sock_buf_reserve(&rec->snd, static_cast<uint32_t>(v))) return fail(EINVAL);
      rec->flags |= SOCKREC_SNDBUF_SET;
      break;
    case SO_RCVBUF:
      if (!sock_buf_reserve(&rec->rcv, static_cast<uint32_t>(v))) return fail(EINVAL);
      break;
    case SO_OOBINLINE:
      if (v != 0)
        rec->oob_inline |= static_cast<int64_t>(v);
      else
        rec->oob_inline = 0;
      break;
    case SO_RCVTIMEO:
      rec->rcv.timeo = timeo_seconds(value);
      break;
    case SO_SNDTIMEO:
      rec->snd.timeo = timeo_seconds(value);
      break;
  }
  return 0;
}

bool mirrored(int level, int name) {
  return level == SOL_SOCKET && (name == SO_SNDBUF || name == SO_RCVBUF || name == SO_OOBINLINE ||
                                 name == SO_RCVTIMEO || name == SO_SNDTIMEO);
}

// Options after which a datagram send's answer may be an error the network
// reports later (an error queue), or depend on the path (its MTU).
bool makes_send_errors_late(int level, int name) {
  return (level == IPPROTO_IP && (name == IP_RECVERR || name == IP_MTU_DISCOVER)) ||
         (level == IPPROTO_IPV6 && (name == IPV6_RECVERR || name == IPV6_MTU_DISCOVER));
}

int setsockopt_stack(int fd, int level, int name, const void *value, socklen_t len) {
  SendChange change;
  if (makes_send_errors_late(level, name)) {
    FdLockGuard lock(fd, "setsockopt");
    if (SocketRecord *rec = lock.ok() ? socket_record(fd) : nullptr) rec->send_errors_late = 1;
  }
  {
    Request req(OP_SETSOCKOPT, fd);
    if (!req.ok()) return fail(ENOMEM);
    if (len > kOptMax) return fail(EINVAL);
    if (value == nullptr && len > 0) return fail(EFAULT);
    req->b.opt.level = level;
    req->b.opt.optname = name;
    req->b.opt.optlen = len;
    if (len > 0) memcpy(req->b.opt.value, value, len);
    count(kStatSetsockoptStack);
    if (req.call_accepted() == -1) return -1;
  }
  if (!fd_in_queue_map(fd) || !mirrored(level, name)) return 0;
  return mirror_option(fd, name, value, len);
}

int getsockopt_stack(int fd, int level, int name, void *value, socklen_t *len) {
  Request req(OP_GETSOCKOPT, fd);
  if (!req.ok()) return fail(ENOMEM);
  if (len == nullptr) return fail(EFAULT);
  if (*len > kOptMax) return fail(EINVAL);
  if (value == nullptr && *len > 0) return fail(EFAULT);
  uint32_t capacity = *len;
  req->b.opt.level = level;
  req->b.opt.optname = name;
  req->b.opt.optlen = capacity;
  if (req.call_accepted() == -1) return -1;
  // The length reported may exceed the caller's room, never the value
  // field's 256 bytes.
  const StackReply *reply = req.reply();
  if (req.copy_out(value, capacity, reply->b.opt.value, reply->b.opt.optlen) == -1) return -1;
  *len = reply->b.opt.optlen;
  count(kStatGetsockoptStack);
  return 0;
}

}  // namespace
}  // namespace tcp

using namespace tcp;

extern "C" {

TCP_API int setsockopt(int fd, int level, int name, const void *value, socklen_t len) {
  switch (gate_a(fd)) {
    case Route::kFail:
      return -1;
    case Route::kKernel:
      count(kStatSetsockoptKernel);
      return os_syscall_setsockopt(fd, level, name, value, len);
    case Route::kStack:
      break;
  }
  return setsockopt_stack(fd, level, name, value, len);
}

TCP_API int getsockopt(int fd, int level, int name, void *value, socklen_t *len) {
  switch (gate_a(fd)) {
    case Route::kFail:
      return -1;
    case Route::kKernel:
      count(kStatGetsockoptKernel);
      return os_syscall_getsockopt(fd, level, name, value, len);
    case Route::kStack:
      break;
  }
  return getsockopt_stack(fd, level, name, value, len);
}

}  // extern "C"
