// The kernel calls that have the same system call on both ABIs.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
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

int os_memfd_create(const char *name, unsigned int flags) {
  return static_cast<int>(syscall(SYS_memfd_create, name, flags));
}

int os_ftruncate(int fd, long length) { return static_cast<int>(syscall(SYS_ftruncate, fd, length)); }

pid_t os_getpid(void) { return static_cast<pid_t>(syscall(SYS_getpid)); }

namespace {

long map_fixed(void *addr, size_t len, int flags, int fd) {
#if defined(__i386__)
  return syscall(SYS_mmap2, addr, len, PROT_READ | PROT_WRITE, flags | MAP_FIXED, fd, 0);
#else
  return syscall(SYS_mmap, addr, len, PROT_READ | PROT_WRITE, flags | MAP_FIXED, fd, 0);
#endif
}

}  // namespace

int os_map_fixed_shared(void *addr, size_t len, int fd) { return map_fixed(addr, len, MAP_SHARED, fd) == -1 ? -1 : 0; }

int os_map_fixed_private(void *addr, size_t len) {
  return map_fixed(addr, len, MAP_PRIVATE | MAP_ANONYMOUS, -1) == -1 ? -1 : 0;
}

int os_fd_inode(int fd, uint64_t *ino) {
  // statx has one layout on both ABIs, where fstat has two.
  struct statx stx;
  if (syscall(SYS_statx, fd, "", AT_EMPTY_PATH, STATX_INO, &stx) != 0) return -1;
  *ino = stx.stx_ino;
  return 0;
}
