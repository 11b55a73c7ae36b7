// The hand-over of stack sockets to a new program image: before an exec, a
// proxied stream socket that the new image inherits as its standard input,
// output or error is replaced, on its number, by the stack's own host
// socket, so that the new program reads and writes the socket itself,
// whether it uses the library or not, and whatever road its C library's
// stdio takes to the kernel.
#ifndef TCP_FRAME_HANDOVER_H
#define TCP_FRAME_HANDOVER_H

namespace tcp {

// Hands over every such socket on descriptors 0 to 2 (OP_HANDOVER), a fast
// TCP socket too while nothing of its stream waits in the library. A
// socket the stack keeps (a datagram queue socket, a listener, one not
// connected, a fast TCP socket with bytes on its queue) or that cannot be
// handed over stays a stack socket. The process must be registered.
void tcp_handover_std();

// Makes every fast TCP socket that the new image inherits (a descriptor of
// it without close-on-exec) a proxied one, before the exec: the new image
// cannot take over what the library holds and counts of its queue. The
// stack stops reading for the queue (kSocklibStop); the bytes of the
// stream not delivered yet (a message held, those queued up to the stack's
// notice that nothing follows) and an error still to report go back to the
// stack (kSocklibProxy), whose receives on the socket give them first; the
// socket's descriptors become placeholders on their numbers. A socket the
// stack will not stop (a listener) stays as it is. The process must be
// registered.
void tcp_fast_proxy_inherited();

}  // namespace tcp

#endif
