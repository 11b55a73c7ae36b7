// The raw kernel calls. Each member issues one system call with the system
// call instruction (os_raw_syscall, raw_syscall.h) and returns its result
// unchanged (-1 with errno on failure, never retried). Nothing in the
// library reaches the kernel any other way, because the library itself
// exports the C library's names, syscall() among them. This layer is the floor of the tree: the library and the transport
// both stand on it, and it includes nothing of theirs.
#ifndef PLATFORM_KERNEL_OS_SYSCALL_H
#define PLATFORM_KERNEL_OS_SYSCALL_H

#include "tcp_clt/tcp_clt.h"

// Kernel calls the library needs beyond the exported family; internal.
int os_accept4(int fd, struct sockaddr *addr, socklen_t *addrlen, int flags);
int os_memfd_create(const char *name, unsigned int flags);
int os_ftruncate(int fd, long length);
pid_t os_getpid(void);
// mmap(addr, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0):
// the pages at addr become the file's. 0, or -1 with errno.
int os_map_fixed_shared(void *addr, size_t len, int fd);
// The same with private anonymous memory: the pages at addr become zeroed
// pages of this process alone.
int os_map_fixed_private(void *addr, size_t len);
// The file's pages at addr, shared but readable only (PROT_READ).
int os_map_fixed_shared_readonly(void *addr, size_t len, int fd);
// The size of the file open on fd (statx). 0, or -1 with errno.
int os_fd_size(int fd, uint64_t *size);
// The inode of the file open on fd (statx). 0, or -1 with errno.
int os_fd_inode(int fd, uint64_t *ino);

// Descriptors: close_range as the kernel takes it (unsigned bounds), the
// flag-taking dup and pipe, openat, unsharing the descriptor table, and the
// soft descriptor limit (RLIMIT_NOFILE).
int os_close_range(unsigned first, unsigned last, unsigned flags);
int os_dup3(int oldfd, int newfd, int flags);
int os_pipe2(int fds[2], int flags);
int os_openat(int dirfd, const char *path, int flags, mode_t mode);
int os_unshare_files();
long os_nofile_limit();

// File status: fstatat into the 64-bit layout (the kernel's stat on
// x86_64, stat64 on i386) and statx.
struct statx;
int os_fstatat64(int dirfd, const char *path, struct stat64 *buf, int flags);
int os_statx(int dirfd, const char *path, int flags, unsigned mask, struct statx *buf);

// Waits with a signal mask that the kernel applies for the wait only. The
// kernel writes the time left back into the time-out.
struct timespec;
int os_pselect6(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                struct timespec *timeout, const sigset_t *mask);
int os_ppoll(struct pollfd *fds, nfds_t nfds, struct timespec *timeout, const sigset_t *mask);

// Several messages in one call.
struct mmsghdr;
int os_sendmmsg(int fd, struct mmsghdr *vec, unsigned vlen, int flags);
int os_recvmmsg(int fd, struct mmsghdr *vec, unsigned vlen, int flags, struct timespec *timeout);

// Bytes between descriptors, and the positioned read and the seek of the
// 64-bit offsets they need. os_sendfile takes the ABI's off_t (32 bits on
// i386, where the kernel keeps such a call below 2 GiB).
ssize_t os_sendfile(int out_fd, int in_fd, off_t *offset, size_t count);
ssize_t os_sendfile64(int out_fd, int in_fd, int64_t *offset, size_t count);
ssize_t os_splice(int in_fd, int64_t *in_off, int out_fd, int64_t *out_off, size_t len,
                  unsigned flags);
ssize_t os_tee(int in_fd, int out_fd, size_t len, unsigned flags);
ssize_t os_pread64(int fd, void *buf, size_t count, int64_t offset);
int64_t os_lseek64(int fd, int64_t offset, int whence);

// epoll and eventfd. The signal masks are the kernel's (8 bytes); the
// precise wait's time-out is the kernel's 64-bit timespec on both ABIs.
struct epoll_event;
struct OsTimespec64 {
  int64_t tv_sec;
  int64_t tv_nsec;
};
int os_epoll_create(int size);
int os_epoll_create1(int flags);
int os_epoll_ctl(int epfd, int op, int fd, struct epoll_event *event);
int os_epoll_pwait(int epfd, struct epoll_event *events, int maxevents, int timeout,
                   const sigset_t *sigmask);
int os_epoll_pwait2(int epfd, struct epoll_event *events, int maxevents,
                    const struct OsTimespec64 *timeout, const sigset_t *sigmask);
int os_eventfd(unsigned int initval, int flags);

#endif
