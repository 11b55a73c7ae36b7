// The datagram engine: every datagram a queue socket's host socket receives
// goes, one-way, to the socket's own queue, in the datagram message format
// the library unpacks (a 48-byte head with big-endian lengths, the control
// data, the data).
#ifndef STACK_DGRAM_H
#define STACK_DGRAM_H

#include <stddef.h>

namespace stackd {

class Server;
struct Socket;

// Datagrams taken from one socket per wake-up, so that a busy socket cannot
// starve the loop; the rest wait for the next round (epoll is
// level-triggered).
constexpr int kDgramBatch = 32;
// Room for the largest datagram a host socket hands over without jumbo
// frames: 65535 bytes (a raw IPv4 packet), 65507 of UDP over IPv4.
constexpr size_t kDgramMax = 65536;

// Delivers what s's host socket holds to its queue.
void dgram_readable(Server &server, Socket &s);

}  // namespace stackd

#endif
