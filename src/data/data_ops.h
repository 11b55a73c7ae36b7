// Operations of the data family shared with other families.
#ifndef TCP_DATA_DATA_OPS_H
#define TCP_DATA_DATA_OPS_H

#include <sys/socket.h>
#include <sys/types.h>

#include "tcp_clt/tcp_clt.h"

namespace tcp {

// The send road of a stack socket, after the gate: the bytes sent, or -1
// with errno (EPIPE raising SIGPIPE unless flags hold MSG_NOSIGNAL).
ssize_t sendmsg_stack(int fd, const struct msghdr *msg, int flags, const SendExtra *extra);

// The receive road of a stack socket, after the gate.
ssize_t recvmsg_stack(int fd, struct msghdr *msg, int flags);

}  // namespace tcp

#endif
