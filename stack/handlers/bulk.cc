// OP_RECV_GET_DATA: what up to 100 stream sockets hold now, fetched in one
// request and answered in one reply (the entries, then their data). Nothing
// waits: a socket with nothing pending gets EAGAIN in its entry.
#include <string.h>
#include <sys/socket.h>

#include <vector>

#include "platform/mts/log.h"
#include "stack/handlers/common.h"
#include "stack/handlers/handlers.h"

namespace stackd {

using namespace tcp_proto;

namespace {

// Takes up to e->len bytes from the socket into dst and sets the entry's
// fetched length and status.
void fetch(Stack &stack, Process &p, BulkEntry *e, uint8_t *dst, std::vector<Socket *> *touched) {
  uint16_t wanted = e->len;
  e->len = 0;
  e->status = 0;
  memset(e->unused, 0, sizeof e->unused);
  FdEntry *fe = stack.entry(p, e->fd);
  int err = 0;
  if (fe == nullptr) {
    err = EBADF;
  } else if (fe->kind == kKindQueue || fe->sock->queue_sap != 0) {
    err = EOPNOTSUPP;
  } else if (wanted > 0) {
    ssize_t n;
    do {
      n = recv(fe->sock->host, dst, wanted, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) e->len = static_cast<uint16_t>(n);
    else err = errno == EWOULDBLOCK ? EAGAIN : errno;
    touched->push_back(fe->sock.get());
  }
  e->status = static_cast<uint8_t>(err & 0xff);
}

}  // namespace

void handle_recv_get_data(Server &server, Call &call) {
  Process *p = caller(server, call);
  if (p == nullptr) return;
  int32_t count = call.req().h.fd;
  if (count < 1 || count > kBulkMax || call.extra().size() < size_t(count) * sizeof(BulkEntry)) {
    mts::logf(mts::kLogWarn, "pid %d: bulk receive of %d entries carries %zu bytes",
              static_cast<int>(p->pid), count, call.extra().size());
    call.answer(EINVAL);
    return;
  }
  std::vector<BulkEntry> entries(static_cast<size_t>(count));
  memcpy(entries.data(), call.extra().data(), entries.size() * sizeof(BulkEntry));
  uint32_t total = 0;
  for (const BulkEntry &e : entries) total += e.len;
  if (total > kBulkTotalMax) {
    call.answer(E2BIG);
    return;
  }
  std::vector<uint8_t> data(total);
  std::vector<Socket *> touched;
  size_t used = 0;
  for (BulkEntry &e : entries) {
    fetch(server.stack(), *p, &e, data.data() + used, &touched);
    used += e.len;
  }
  // Each socket read is a change the epoll sets watching it must hear of
  // before the answer leaves.
  for (Socket *s : touched) server.refresh_readiness(*s);
  struct iovec tail[2] = {{entries.data(), entries.size() * sizeof(BulkEntry)}, {data.data(), used}};
  call.answer(0, static_cast<uint32_t>(count), tail, used > 0 ? 2 : 1);
}

}  // namespace stackd
