// The kernel calls that have the same system call on both ABIs.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "platform/kernel/os_syscall.h"
#include "platform/kernel/raw_syscall.h"

extern "C" {

// Passes each call's arguments to os_raw_syscall in the kernel's order and narrows the long that
// comes back to the caller's return type. The os_syscall_ group has C linkage and is exported; the
// functions after it serve the library itself. Fixed mappings share map_fixed, the size and inode
// queries share fd_statx, and the waits with a signal mask share kKernelSigsetBytes. No state is
// kept between calls. Since fork is issued directly, handlers registered with pthread_atfork do
// not run.
TCP_API pid_t os_syscall_fork(void) { return static_cast<pid_t>(os_raw_syscall(SYS_fork)); }

TCP_API ssize_t os_syscall_read(int fd, void *buf, size_t count) {
  return os_raw_syscall(SYS_read, fd, buf, count);
}

TCP_API ssize_t os_syscall_write(int fd, const void *buf, size_t count) {
  return os_raw_syscall(SYS_write, fd, buf, count);
}

TCP_API int os_syscall_open(const char *path, int flags, mode_t mode) {
  return static_cast<int>(os_raw_syscall(SYS_open, path, flags, mode));
}

// Linux releases the descriptor even when close reports EINTR, so a caller must not repeat the
// call: the number may already belong to another file.
TCP_API int os_syscall_close(int fd) { return static_cast<int>(os_raw_syscall(SYS_close, fd)); }

TCP_API int os_syscall_execve(const char *path, char *const argv[], char *const envp[]) {
  return static_cast<int>(os_raw_syscall(SYS_execve, path, argv, envp));
}

TCP_API int os_syscall_dup(int fd) { return static_cast<int>(os_raw_syscall(SYS_dup, fd)); }

TCP_API int os_syscall_pipe(int fds[2]) { return static_cast<int>(os_raw_syscall(SYS_pipe, fds)); }

TCP_API int os_syscall_ioctl(int fd, unsigned long request, void *arg) {
  return static_cast<int>(os_raw_syscall(SYS_ioctl, fd, request, arg));
}

TCP_API int os_syscall_dup2(int oldfd, int newfd) {
  return static_cast<int>(os_raw_syscall(SYS_dup2, oldfd, newfd));
}

TCP_API ssize_t os_syscall_readv(int fd, const struct iovec *iov, int iovcnt) {
  return os_raw_syscall(SYS_readv, fd, iov, iovcnt);
}

TCP_API ssize_t os_syscall_writev(int fd, const struct iovec *iov, int iovcnt) {
  return os_raw_syscall(SYS_writev, fd, iov, iovcnt);
}

TCP_API int os_syscall_poll(struct pollfd *fds, nfds_t nfds, int timeout) {
  return static_cast<int>(os_raw_syscall(SYS_poll, fds, nfds, timeout));
}

}  // extern "C"

int os_memfd_create(const char *name, unsigned int flags) {
  return static_cast<int>(os_raw_syscall(SYS_memfd_create, name, flags));
}

int os_ftruncate(int fd, long length) { return static_cast<int>(os_raw_syscall(SYS_ftruncate, fd, length)); }

pid_t os_getpid(void) { return static_cast<pid_t>(os_raw_syscall(SYS_getpid)); }

namespace {

// MAP_FIXED replaces whatever was mapped in the range, so the caller must own all of it, and addr
// must be page-aligned. The result is the address as a long, negative on i386 for a high address
// such as 0xb7000000; callers therefore test for exactly -1, which no page-aligned address can
// equal.
long map_fixed(void *addr, size_t len, int prot, int flags, int fd) {
#if defined(__i386__)
  // mmap2 counts its offset in 4096-byte units where mmap counts bytes; the offset here is zero,
  // which means the same to both.
  return os_raw_syscall(SYS_mmap2, addr, len, prot, flags | MAP_FIXED, fd, 0);
#else
  return os_raw_syscall(SYS_mmap, addr, len, prot, flags | MAP_FIXED, fd, 0);
#endif
}

constexpr int kReadWrite = PROT_READ | PROT_WRITE;

// statx has one layout on both ABIs, where fstat has two.
long fd_statx(int fd, unsigned mask, struct statx *stx) {
  return os_raw_syscall(SYS_statx, fd, "", AT_EMPTY_PATH, mask, stx);
}

}  // namespace

int os_map_fixed_shared(void *addr, size_t len, int fd) {
  return map_fixed(addr, len, kReadWrite, MAP_SHARED, fd) == -1 ? -1 : 0;
}

int os_map_fixed_private(void *addr, size_t len) {
  return map_fixed(addr, len, kReadWrite, MAP_PRIVATE | MAP_ANONYMOUS, -1) == -1 ? -1 : 0;
}

int os_map_fixed_shared_readonly(void *addr, size_t len, int fd) {
  return map_fixed(addr, len, PROT_READ, MAP_SHARED, fd) == -1 ? -1 : 0;
}

int os_fd_size(int fd, uint64_t *size) {
  struct statx stx;
  if (fd_statx(fd, STATX_SIZE, &stx) != 0) return -1;
  *size = stx.stx_size;
  return 0;
}

int os_fd_inode(int fd, uint64_t *ino) {
  struct statx stx;
  if (fd_statx(fd, STATX_INO, &stx) != 0) return -1;
  *ino = stx.stx_ino;
  return 0;
}

namespace {

// The kernel's sigset_t is _NSIG bits; glibc's is larger and the kernel
// refuses any other size.
constexpr size_t kKernelSigsetBytes = _NSIG / 8;

}  // namespace

int os_close_range(unsigned first, unsigned last, unsigned flags) {
  return static_cast<int>(os_raw_syscall(SYS_close_range, first, last, flags));
}

int os_dup3(int oldfd, int newfd, int flags) {
  return static_cast<int>(os_raw_syscall(SYS_dup3, oldfd, newfd, flags));
}

int os_pipe2(int fds[2], int flags) { return static_cast<int>(os_raw_syscall(SYS_pipe2, fds, flags)); }

int os_openat(int dirfd, const char *path, int flags, mode_t mode) {
  return static_cast<int>(os_raw_syscall(SYS_openat, dirfd, path, flags, mode));
}

// Gives the calling thread its own copy of the descriptor table; what it opens or closes
// afterwards no longer shows in threads that shared the old table.
int os_unshare_files() { return static_cast<int>(os_raw_syscall(SYS_unshare, CLONE_FILES)); }

long os_nofile_limit() {
  struct rlimit64 lim;
  if (os_raw_syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &lim) != 0) return -1;
  // The limit is 64 bits wide and may be the all-ones "unlimited" value, which a 32-bit long
  // cannot hold. Anything above 2147483647 is cut to that number, while 1024 comes back as 1024,
  // and -1 stays free to mean failure.
  return lim.rlim_cur > 0x7fffffffu ? 0x7fffffffL : static_cast<long>(lim.rlim_cur);
}

int os_statx(int dirfd, const char *path, int flags, unsigned mask, struct statx *buf) {
  return static_cast<int>(os_raw_syscall(SYS_statx, dirfd, path, flags, mask, buf));
}

int os_pselect6(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                struct timespec *timeout, const sigset_t *mask) {
  // The sixth argument is a pair: the mask's address and its size.
  struct {
    const sigset_t *set;
    // With _NSIG at 65, one more than the highest signal, the integer division gives 65 / 8 = 8
    // bytes, one bit for each of 64 signals.
    size_t size;
  } sig = {mask, kKernelSigsetBytes};
  // A null mask is passed as a null pair, which leaves the thread's signal mask as it is during
  // the wait.
  return static_cast<int>(
      os_raw_syscall(SYS_pselect6, nfds, readfds, writefds, exceptfds, timeout, mask ? &sig : nullptr));
}

int os_ppoll(struct pollfd *fds, nfds_t nfds, struct timespec *timeout, const sigset_t *mask) {
  return static_cast<int>(os_raw_syscall(SYS_ppoll, fds, nfds, timeout, mask, kKernelSigsetBytes));
}

ssize_t os_splice(int in_fd, int64_t *in_off, int out_fd, int64_t *out_off, size_t len,
                  unsigned flags) {
  return os_raw_syscall(SYS_splice, in_fd, in_off, out_fd, out_off, len, flags);
}

ssize_t os_tee(int in_fd, int out_fd, size_t len, unsigned flags) {
  return os_raw_syscall(SYS_tee, in_fd, out_fd, len, flags);
}

int os_epoll_create(int size) { return static_cast<int>(os_raw_syscall(SYS_epoll_create, size)); }

int os_epoll_create1(int flags) { return static_cast<int>(os_raw_syscall(SYS_epoll_create1, flags)); }

int os_epoll_ctl(int epfd, int op, int fd, struct epoll_event *event) {
  return static_cast<int>(os_raw_syscall(SYS_epoll_ctl, epfd, op, fd, event));
}

int os_epoll_pwait(int epfd, struct epoll_event *events, int maxevents, int timeout, const sigset_t *sigmask) {
  return static_cast<int>(os_raw_syscall(SYS_epoll_pwait, epfd, events, maxevents, timeout, sigmask, kKernelSigsetBytes));
}

#ifndef SYS_epoll_pwait2
// For system headers that lack the name; 441 is the call's number on both x86 ABIs. A kernel
// without the call answers -1 with ENOSYS.
#define SYS_epoll_pwait2 441
#endif

int os_epoll_pwait2(int epfd, struct epoll_event *events, int maxevents, const struct OsTimespec64 *timeout,
                    const sigset_t *sigmask) {
  return static_cast<int>(
      os_raw_syscall(SYS_epoll_pwait2, epfd, events, maxevents, timeout, sigmask, kKernelSigsetBytes));
}

int os_eventfd(unsigned int initval, int flags) { return static_cast<int>(os_raw_syscall(SYS_eventfd2, initval, flags)); }
