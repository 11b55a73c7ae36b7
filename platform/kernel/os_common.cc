// The kernel calls that have the same system call on both ABIs.
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/kernel/os_syscall.h"

extern "C" {

TCP_API pid_t os_syscall_fork(void) { return static_cast<pid_t>(syscall(SYS_fork)); }

TCP_API ssize_t os_syscall_read(int fd, void *buf, size_t count) {
  return syscall(SYS_read, fd, buf, count);
}

TCP_API ssize_t os_syscall_write(int fd, const void *buf, size_t count) {
  return syscall(SYS_write, fd, buf, count);
}

TCP_API int os_syscall_open(const char *path, int flags, mode_t mode) {
  return static_cast<int>(syscall(SYS_open, path, flags, mode));
}

TCP_API int os_syscall_close(int fd) { return static_cast<int>(syscall(SYS_close, fd)); }

TCP_API int os_syscall_execve(const char *path, char *const argv[], char *const envp[]) {
  return static_cast<int>(syscall(SYS_execve, path, argv, envp));
}

TCP_API int os_syscall_dup(int fd) { return static_cast<int>(syscall(SYS_dup, fd)); }

TCP_API int os_syscall_pipe(int fds[2]) { return static_cast<int>(syscall(SYS_pipe, fds)); }

TCP_API int os_syscall_ioctl(int fd, unsigned long request, void *arg) {
  return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
}

TCP_API int os_syscall_dup2(int oldfd, int newfd) {
  return static_cast<int>(syscall(SYS_dup2, oldfd, newfd));
}

TCP_API ssize_t os_syscall_readv(int fd, const struct iovec *iov, int iovcnt) {
  return syscall(SYS_readv, fd, iov, iovcnt);
}

TCP_API ssize_t os_syscall_writev(int fd, const struct iovec *iov, int iovcnt) {
  return syscall(SYS_writev, fd, iov, iovcnt);
}

TCP_API int os_syscall_poll(struct pollfd *fds, nfds_t nfds, int timeout) {
  return static_cast<int>(syscall(SYS_poll, fds, nfds, timeout));
}

}  // extern "C"
