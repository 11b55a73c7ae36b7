// Kernel calls of the hub and the event loop. They go to the system call
// instruction directly (os_raw_syscall): the fake stack runs inside test
// programs that contain the library, whose socket, close, fcntl, syscall...
// are the library's own entry points, and a hub thread must never land in
// them (the library could send a request to the very hub that is making
// the call).
#ifndef PLATFORM_MTS_SYS_H
#define PLATFORM_MTS_SYS_H

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace mts::sys {

int socket(int domain, int type, int protocol);
int bind(int fd, const struct sockaddr *addr, socklen_t len);
int listen(int fd, int backlog);
int connect(int fd, const struct sockaddr *addr, socklen_t len);
int accept4(int fd, int flags);
int close(int fd);
int fcntl(int fd, int cmd, long arg);
int ioctl(int fd, unsigned long request, void *arg);
ssize_t read(int fd, void *buf, size_t len);
ssize_t write(int fd, const void *buf, size_t len);
ssize_t sendmsg(int fd, const struct msghdr *msg, int flags);
ssize_t recvmsg(int fd, struct msghdr *msg, int flags);
int setsockopt(int fd, int level, int name, const void *val, socklen_t len);
int getsockopt(int fd, int level, int name, void *val, socklen_t *len);
int poll(struct pollfd *fds, nfds_t n, int timeout_ms);
// A memfd that can be sealed; seal_size() fixes its size for good, so that
// a process it is handed to cannot shrink it under the hub's mapping (the
// hub would fault on its next access there).
int memfd(const char *name);
int seal_size(int fd);
int ftruncate(int fd, off_t len);

// Descriptors the hub and the loop create are moved to floor or above when a
// floor is set (the fake stack keeps clear of the numbers tests use).
void set_fd_floor(int floor);
int fd_floor();
// Moves fd to the floor when it sits below it; answers the descriptor to use
// (fd itself when no floor is set or the move fails).
int lift(int fd);

}  // namespace mts::sys

#endif
