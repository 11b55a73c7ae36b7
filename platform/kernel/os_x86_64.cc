// The kernel layer on x86_64: every socket call is a system call of its
// own, select is select and the stat64 layout is the kernel's stat.
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/kernel/os_syscall.h"
#include "platform/kernel/raw_syscall.h"

extern "C" {

// Forwards socket, descriptor and file operations to the kernel, one trap per call through
// os_raw_syscall, which widens the arguments to long. The functions share no state and check
// nothing themselves, so a bad descriptor or pointer is judged by the kernel. A result from -4095
// to -1 becomes -1 with errno: a connect answered with -111 returns -1 and errno 111. Nothing is
// retried, so EINTR reaches the caller, which has to loop itself as open_queue does.
TCP_API int os_syscall_socket(int domain, int type, int protocol) {
  return static_cast<int>(os_raw_syscall(SYS_socket, domain, type, protocol));
}

TCP_API int os_syscall_bind(int fd, const struct sockaddr *addr, socklen_t addrlen) {
  return static_cast<int>(os_raw_syscall(SYS_bind, fd, addr, addrlen));
}

TCP_API int os_syscall_connect(int fd, const struct sockaddr *addr, socklen_t addrlen) {
  return static_cast<int>(os_raw_syscall(SYS_connect, fd, addr, addrlen));
}

TCP_API int os_syscall_listen(int fd, int backlog) {
  return static_cast<int>(os_raw_syscall(SYS_listen, fd, backlog));
}

// addrlen goes both ways: the caller sets the room in addr, the kernel stores the address's real
// length. The new descriptor is not close-on-exec; os_accept4 can set that in the same step.
TCP_API int os_syscall_accept(int fd, struct sockaddr *addr, socklen_t *addrlen) {
  return static_cast<int>(os_raw_syscall(SYS_accept, fd, addr, addrlen));
}

TCP_API int os_syscall_getsockname(int fd, struct sockaddr *addr, socklen_t *addrlen) {
  return static_cast<int>(os_raw_syscall(SYS_getsockname, fd, addr, addrlen));
}

TCP_API int os_syscall_getpeername(int fd, struct sockaddr *addr, socklen_t *addrlen) {
  return static_cast<int>(os_raw_syscall(SYS_getpeername, fd, addr, addrlen));
}

TCP_API int os_syscall_socketpair(int domain, int type, int protocol, int sv[2]) {
  return static_cast<int>(os_raw_syscall(SYS_socketpair, domain, type, protocol, sv));
}

TCP_API int os_syscall_shutdown(int fd, int how) {
  return static_cast<int>(os_raw_syscall(SYS_shutdown, fd, how));
}

TCP_API int os_syscall_setsockopt(int fd, int level, int optname, const void *optval,
                                  socklen_t optlen) {
  return static_cast<int>(os_raw_syscall(SYS_setsockopt, fd, level, optname, optval, optlen));
}

TCP_API int os_syscall_getsockopt(int fd, int level, int optname, void *optval,
                                  socklen_t *optlen) {
  return static_cast<int>(os_raw_syscall(SYS_getsockopt, fd, level, optname, optval, optlen));
}

// No flag is added here, so a caller that must not get SIGPIPE passes MSG_NOSIGNAL.
TCP_API ssize_t os_syscall_sendmsg(int fd, const struct msghdr *msg, int flags) {
  return os_raw_syscall(SYS_sendmsg, fd, msg, flags);
}

TCP_API ssize_t os_syscall_recvmsg(int fd, struct msghdr *msg, int flags) {
  return os_raw_syscall(SYS_recvmsg, fd, msg, flags);
}

TCP_API int os_syscall_fcntl(int fd, int cmd, long arg) {
  // There is no separate fcntl64 here: fcntl takes every command.
  return static_cast<int>(os_raw_syscall(SYS_fcntl, fd, cmd, arg));
}

// Linux overwrites the sets with what is ready and timeout with the time left, so a loop must
// refill them before each call.
TCP_API int os_syscall_select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                              struct timeval *timeout) {
  return static_cast<int>(os_raw_syscall(SYS_select, nfds, readfds, writefds, exceptfds, timeout));
}

TCP_API int os_syscall_fstat64(int fd, struct stat64 *buf) {
  return static_cast<int>(os_raw_syscall(SYS_fstat, fd, buf));
}

}  // extern "C"

int os_accept4(int fd, struct sockaddr *addr, socklen_t *addrlen, int flags) {
  return static_cast<int>(os_raw_syscall(SYS_accept4, fd, addr, addrlen, flags));
}

int os_fstatat64(int dirfd, const char *path, struct stat64 *buf, int flags) {
  return static_cast<int>(os_raw_syscall(SYS_newfstatat, dirfd, path, buf, flags));
}

// Answers the number of messages sent, not bytes; it can be less than vlen.
int os_sendmmsg(int fd, struct mmsghdr *vec, unsigned vlen, int flags) {
  return static_cast<int>(os_raw_syscall(SYS_sendmmsg, fd, vec, vlen, flags));
}

int os_recvmmsg(int fd, struct mmsghdr *vec, unsigned vlen, int flags, struct timespec *timeout) {
  return static_cast<int>(os_raw_syscall(SYS_recvmmsg, fd, vec, vlen, flags, timeout));
}

// With a null offset the kernel reads from in_fd's own position and moves it; otherwise it
// advances *offset instead.
ssize_t os_sendfile(int out_fd, int in_fd, off_t *offset, size_t count) {
  return os_raw_syscall(SYS_sendfile, out_fd, in_fd, offset, count);
}

// Same call as os_sendfile, since off_t is already 64 bits wide here.
ssize_t os_sendfile64(int out_fd, int in_fd, int64_t *offset, size_t count) {
  return os_raw_syscall(SYS_sendfile, out_fd, in_fd, offset, count);
}

ssize_t os_pread64(int fd, void *buf, size_t count, int64_t offset) {
  return os_raw_syscall(SYS_pread64, fd, buf, count, offset);
}

// Not narrowed to int: a position of 5 GiB would come back as 1 GiB.
int64_t os_lseek64(int fd, int64_t offset, int whence) {
  return os_raw_syscall(SYS_lseek, fd, offset, whence);
}
