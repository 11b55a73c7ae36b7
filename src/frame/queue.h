// The queues of stack sockets. A datagram, raw or fast TCP socket lives on a
// queue of its own, bound by the library and written by the stack; its
// descriptor is the socket's descriptor. Every other stack socket sits on a
// placeholder descriptor. These routines are the socket family's only way
// to the transport.
#ifndef TCP_FRAME_QUEUE_H
#define TCP_FRAME_QUEUE_H

#include <stddef.h>
#include <stdint.h>

namespace tcp {

// A received message's handle, as the transport fills it.
constexpr size_t kQueueHandleSize = 29;

// The hard limit, in messages, of every socket's own queue.
constexpr uint32_t kSocketQueueLimit = 16384;

struct QueueAddress {
  uint32_t node;
  uint32_t sap;
};

// Binds a socket's own queue ("udp socket" or "tcp socket") with the hard
// limit; the queue descriptor, or -1 with the bind's errno (counted).
int tcp_socket_queue_bind(const char *name);

// Binds a queue of the library's own that the stack writes to (an epoll
// set's notice queue): without a limit, since what the stack sends there
// must never be dropped, and close-on-exec, since a new program image has
// no use for it. The descriptor, or -1 with the bind's errno.
int tcp_private_queue_bind(const char *name);

// The queue's address as the stack is told it: the stack node and the
// queue's SAP.
QueueAddress tcp_socket_queue_address(int queue);

// Gives back a descriptor of the library's making that never became, or no
// longer is, a stack socket: a socket's own queue is unbound, a placeholder
// closed. Answers what that answers.
int tcp_socket_fd_give_back(int fd, bool own_queue);

// Gives back a descriptor whatever it holds now: a queue of the transport
// is unbound, any other descriptor (a placeholder, a duplicate of a queue)
// closed.
int tcp_socket_fd_close(int fd);

// How a receive on a socket's queue waits: not at all (ENOMSG when empty),
// at most timeout seconds (ETIMEDOUT), or without limit; peek leaves the
// message queued.
struct QueueWait {
  bool nonblock;
  uint32_t timeout;
  bool peek;
};

// Receives the next message of a socket's queue into handle, a
// kQueueHandleSize slot that then holds the message until
// tcp_socket_queue_drop. 0, or -1 with the transport's errno (EINTR
// included: the caller decides).
int tcp_socket_queue_recv(int queue, void *handle, const QueueWait &wait);

// The received message and its size, valid until it is dropped.
const uint8_t *tcp_socket_queue_payload(const void *handle, uint32_t *size);

// The messages the queue holds now, as its count says: those the hub has
// taken for it as well, so a receive that does not wait may still find
// none (the descriptor turns readable once it is there).
uint32_t tcp_socket_queue_count(int queue);

// How many messages have arrived on the queue since it was bound, a
// modular count that only grows (0 when the descriptor is no queue): a
// packet that made the descriptor readable brought a message only when it
// moved. The hub counts a message here before it counts it queued, so a
// look at the queue's count and then at this one finds every message of
// the first in the second.
uint32_t tcp_socket_queue_arrived(int queue);

// Whether the queue comes to hold the message that its count shows, for a
// receive that did not wait and found none: the hub counts a message
// before it writes it. Waits on the queue's descriptor, in polls of a
// millisecond, while the count shows something and *budget_ms lasts.
bool tcp_socket_queue_counted_comes(int queue, int *budget_ms);

// The messages and bytes queued on a socket's queue, as the transport
// counts them. 0, or -1 with the transport's errno.
int tcp_socket_queue_usage(int queue, uint32_t *msgs, uint32_t *bytes);

// Keeps the queue's descriptor readable while the library keeps something
// of it outside the queue (a message read in part, an end already taken),
// so that the kernel's select, poll and epoll see it readable as the
// socket is.
void tcp_socket_queue_keep_readable(int queue);

// Gives a received message back to the queue.
void tcp_socket_queue_drop(int queue, void *handle);

}  // namespace tcp

#endif
