// What the other families ask of the event-loop calls.
#ifndef TCP_EVENTS_EVENTS_OPS_H
#define TCP_EVENTS_EVENTS_OPS_H

namespace tcp {

// For close, and for whatever else ends the application's use of a
// descriptor number (dup2 onto it, close_range): true when fd is one of an
// epoll set's own descriptors (its notice queue or eventfd), which the
// application cannot have opened and must not close; otherwise fd leaves
// every set's interest list and record, and the set of an epoll descriptor
// is released. Cheap while the process has no epoll set.
bool epoll_fd_closing(int fd);
// The same for every descriptor of [first, last] that the kernel is about
// to close at once (close_range), the sets' own descriptors excepted.
void epoll_range_closing(unsigned first, unsigned last);

}  // namespace tcp

#endif
