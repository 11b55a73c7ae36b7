// The stack's readiness page (protocol.h), as the library reads it: the
// memfd passed with the registration's reply, mapped read-only over a
// region of the library's own, so that no reader ever faults, whatever
// registration does to the mapping meanwhile.
#ifndef TCP_FRAME_READY_PAGE_H
#define TCP_FRAME_READY_PAGE_H

#include <stdint.h>

namespace tcp {

// Maps the page the stack passed (page_fd; -1 when it passed none, which
// is detach) and closes page_fd. Called under init_lock.
void ready_page_attach(int page_fd);
// Reads no page from now on: the region holds zeros again. A forked child
// and a process whose stack went must not read a page that is not theirs.
void ready_page_detach();
// Whether a page is mapped.
bool ready_page_attached();
// What the page says of descriptor fd: true with the socket's poll bits in
// *mask, false when it cannot tell (not published, being written, no page).
bool ready_page_look(int fd, uint32_t *mask);

}  // namespace tcp

#endif
