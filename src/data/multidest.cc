// The multi-destination send: one datagram, attached once, to up to 16
// stack sockets each with a destination of its own, in one
// OP_SENDTO_MULTIDEST request; each destination's two result words come
// back into its entry.
#include <errno.h>
#include <signal.h>
#include <string.h>

#include "platform/kernel/os_syscall.h"
#include "src/frame/gate.h"
#include "src/frame/log.h"
#include "src/frame/request.h"
#include "src/frame/state.h"

using namespace tcp_proto;

namespace tcp {
namespace {

constexpr int kMsgBoundedWait = 8;

// A destination's block; false when the entry names no stack socket or no
// address that fits the block.
bool fill_block(const MultidestEntry &e, MultidestBlock *b) {
  if (e.fd == 0 || !fd_owned(e.fd) || e.addr == nullptr || e.addrlen == 0 || e.addrlen > sizeof b->addr)
    return false;
  b->fd = static_cast<uint32_t>(e.fd);
  // The length the caller gave travels as it is: an AF_INET6 address of 28
  // bytes is 28, not rounded up as a send's address is.
  memcpy(b->addr, e.addr, e.addrlen);
  b->addrlen = e.addrlen;
  return true;
}

void copy_results(const TcpMsg &m, MultidestEntry *entries, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    entries[i].res0 = m.b.multidest.dest[i].res0;
    entries[i].res1 = m.b.multidest.dest[i].res1;
  }
}

// The call's failure: a broken destination raises SIGPIPE as a kernel
// socket's send would, unless the caller asked for no signal.
int multidest_failed(int err, int flags) {
  if (err == EPIPE && !(flags & MSG_NOSIGNAL)) kill(main_pid, SIGPIPE);
  return fail(err);
}

int multidest_stack(const void *buf, uint32_t len, int flags, MultidestEntry *entries, int32_t count) {
  Request req(OP_SENDTO_MULTIDEST, static_cast<int32_t>(len));
  if (!req.ok()) return fail(ENOMEM);
  bool bounded = (flags & kMsgBoundedWait) != 0;
  flags &= ~kMsgBoundedWait;
  req->b.multidest.count = count;
  req->b.multidest.flags = static_cast<uint32_t>(flags);
  // Every destination is checked before anything leaves: one that fails
  // stops the call with no entry changed.
  for (int32_t i = 0; i < count; ++i)
    if (!fill_block(entries[i], &req->b.multidest.dest[i])) return fail(EINVAL);
  struct iovec piece = {const_cast<void *>(buf), len};
  if (req.send(&piece, 1) == -1) {
    int err = errno;
    copy_results(*req.msg(), entries, count);
    return multidest_failed(err, flags);
  }
  if (req.wait(!bounded) == -1) {
    // A stack that has gone is a reset connection to the sender.
    return fail(errno == ECONNRESET ? ECONNRESET : EIO);
  }
  copy_results(*req.reply(), entries, count);
  if (int err = req.error()) return multidest_failed(err, flags);
  // The result counts the destinations the datagram went to.
  return req.result_within(static_cast<uint32_t>(count));
}

}  // namespace
}  // namespace tcp

using namespace tcp;

extern "C" TCP_API int tarn_sendto_multidest(const void *buf, uint32_t len, int flags,
                                             struct MultidestEntry *entries, int32_t count) {
  if (ptcpauto_gate() != 0) return -1;
  if (count < 1 || count > kMultidestMax || buf == nullptr || len == 0 || entries == nullptr)
    return fail(EINVAL);
  return multidest_stack(buf, len, flags, entries, count);
}
