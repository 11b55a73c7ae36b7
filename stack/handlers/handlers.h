// One handler per request opcode; the table in table.cc names them.
#ifndef STACK_HANDLERS_HANDLERS_H
#define STACK_HANDLERS_HANDLERS_H

#include "stack/server.h"

namespace stackd {

void handle_hello(Server &server, Call &call);
void handle_register(Server &server, Call &call);
void handle_unregister(Server &server, Call &call);
void handle_fork(Server &server, Call &call);
void handle_execve(Server &server, Call &call);
void handle_socket(Server &server, Call &call);
void handle_cleanup(Server &server, Call &call);
void handle_dup(Server &server, Call &call);
void handle_handover(Server &server, Call &call);
// O_NONBLOCK is kept on the socket, close-on-exec on the descriptor's entry; F_SETFL ignores other
// flags yet answers 0.
void handle_fcntl(Server &server, Call &call);
void handle_ioctl(Server &server, Call &call);
// Send and receive time-outs are stored in the Socket, where parked calls take their deadlines,
// and are not passed to the host socket.
void handle_setsockopt(Server &server, Call &call);
// SO_ERROR takes a fast connect's error first, then a failed unsent write's, then the host
// socket's.
void handle_getsockopt(Server &server, Call &call);
void handle_bind(Server &server, Call &call);
void handle_listen(Server &server, Call &call);
void handle_connect(Server &server, Call &call);
void handle_shutdown(Server &server, Call &call);
void handle_getsockname(Server &server, Call &call);
void handle_getpeername(Server &server, Call &call);
void handle_accept(Server &server, Call &call);
// May move call into a parked request; at its time-out, bytes already taken are answered, EAGAIN
// only when there are none.
void handle_sendmsg(Server &server, Call &call);
void handle_recvmsg(Server &server, Call &call);
void handle_recv_get_data(Server &server, Call &call);
// The header's fd field holds the datagram's length here; each destination block names its own
// descriptor.
void handle_sendto_multidest(Server &server, Call &call);
void handle_vrf(Server &server, Call &call);
void handle_select(Server &server, Call &call);
void handle_cancel(Server &server, Call &call);
void handle_epoll_ctl(Server &server, Call &call);
void handle_stack_status(Server &server, Call &call);
void handle_read_stats(Server &server, Call &call);
// One-way, from SAP 764: never answered.
void handle_udp_raw_fast_send(Server &server, Call &call);

}  // namespace stackd

#endif
