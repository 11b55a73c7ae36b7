// OP_EPOLL_CTL: an epoll set of the library subscribes to (or changes, or
// ends) its interest in a stack socket; the notices follow on the set's
// notice queue.
#include "platform/mts/log.h"
#include "stack/handlers/common.h"
#include "stack/handlers/handlers.h"

namespace stackd {

using namespace tcp_proto;

void handle_epoll_ctl(Server &server, Call &call) {
  Process *p = caller(server, call);
  if (p == nullptr) return;
  Stack &stack = server.stack();
  const BodyEpollCtl &b = call.req().b.epoll;
  int fd = call.req().h.fd;
  // Not the call's subject: the subscription tells the socket's readiness
  // itself, once.
  FdEntry *e = stack.entry(*p, fd);
  if (e == nullptr) {
    call.answer(EBADF);
    return;
  }
  // Notices go to a queue of the caller's own only.
  if (b.queue_node != kStackNode || stack.queue_owner(b.queue_sap) != p->pid) {
    mts::logf(mts::kLogWarn, "pid %d: epoll notices for descriptor %d to SAP %u, not a queue of its own",
              static_cast<int>(p->pid), fd, b.queue_sap);
    call.answer(EINVAL);
    return;
  }
  uint32_t mask = 0, seq = 0;
  int err = stack.notices().subscribe(*p, fd, e->sock, b.op, b.queue_sap, b.events,
                                      (b.flags & kEpollPaged) != 0, &mask, &seq);
  call.reply().b.epoll.op = b.op;
  call.reply().b.epoll.events = b.events;
  call.reply().b.epoll.mask = mask;
  call.reply().b.epoll.seq = seq;
  // Whether falls go untold: only where the caller has a page to read them.
  call.reply().b.epoll.flags = (b.flags & kEpollPaged) != 0 && p->page != nullptr ? kEpollPaged : 0;
  call.answer(err);
}

}  // namespace stackd
