// Control data (ancillary messages) between a client's layout and the host
// kernel's. stackd is a 64-bit program; a 32-bit client lays a cmsghdr out
// as three 32-bit words with 4-byte alignment, and carries the old-style
// timestamps as 32-bit words. A 64-bit client's layout is the host's.
#ifndef STACK_ANCILLARY_H
#define STACK_ANCILLARY_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <vector>

namespace stackd {

class Stack;

// Whether the process runs a 32-bit program, from its executable's ELF
// class; remembered per program image. False when it cannot be told.
bool client_is_32bit(Stack &stack, pid_t pid);

// Writes the host's control data of mh in the client's layout into out, at
// most cap bytes, whole messages only (the ones that do not fit are left
// out, as a kernel truncates). Answers the bytes written.
size_t control_to_client(const struct msghdr &mh, bool client32, uint8_t *out, size_t cap);

// Turns the client's control data into the host's layout. false (with
// errno EINVAL) when a message's length does not fit the data, or when a
// 32-bit client's data holds no whole message header.
bool control_from_client(const uint8_t *in, size_t len, bool client32, std::vector<uint8_t> *out);

// True when host-layout control data asks for something that needs a
// privilege (a mark, a high priority, IPv6 extension headers).
bool control_needs_privilege(const std::vector<uint8_t> &control);

}  // namespace stackd

#endif
