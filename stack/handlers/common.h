// What the handlers share: finding the calling process and the socket a
// request names, and the privilege check.
#ifndef STACK_HANDLERS_COMMON_H
#define STACK_HANDLERS_COMMON_H

#include <errno.h>
#include <sys/socket.h>

#include "stack/server.h"
#include "stack/state.h"

namespace stackd {

// The registered process that sent the call; answers EACCES and null when
// the process is not registered.
Process *caller(Server &server, Call &call);

// The socket the caller holds under fd, which becomes the call's subject;
// answers EBADF and null when it holds none there (a request may only name
// the sender's own descriptors).
FdEntry *caller_fd(Server &server, Call &call, Process &p, int fd);

// Send flags never handed to the host socket: the value of the library's
// private MSG_BOUNDED_WAIT (which it removes before it sends), and
// zero-copy, whose pages would stay in the kernel's hands after the
// request's buffer is gone.
constexpr int kSendFlagsDropped = 8 | MSG_ZEROCOPY;

// True when stackd has rights its client lacks: operations that need a
// privilege are then refused to the client.
bool client_lacks_privilege(const Call &call);

}  // namespace stackd

#endif
