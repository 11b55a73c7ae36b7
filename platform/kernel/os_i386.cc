// The kernel layer on the 32-bit x86 ABI: the socket calls go through the
// socketcall multiplexer with an argument block of 32-bit words; fcntl's
// large-file record locks go to fcntl64; select is _newselect.
#include <linux/net.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/kernel/os_syscall.h"
#include "platform/kernel/raw_syscall.h"

namespace {

// Issues the kernel calls whose form differs on 32-bit x86. Each socket function packs its
// arguments into a local array of unsigned long, turning pointers into integers with word, and
// hands the array to socketcall with the number of the operation. The file status, select, fcntl
// and sendfile calls go straight to os_raw_syscall, as do the positioned read and the seek, which
// split their 64-bit offsets. Nothing is stored between calls.
inline long word(const void *p) { return reinterpret_cast<long>(p); }

// The kernel takes as many words from args as the operation defines, by position: three for
// SYS_BIND, five for SYS_SETSOCKOPT. Each array must therefore hold the full count in the kernel's
// order. It is read during the call, so a caller's local is enough. An int also holds the byte
// counts of sendmsg and recvmsg, since ssize_t is 32 bits here.
inline int socketcall(int call, unsigned long *args) {
  return static_cast<int>(os_raw_syscall(SYS_socketcall, call, args));
}

}  // namespace

extern "C" {

TCP_API int os_syscall_socket(int domain, int type, int protocol) {
  unsigned long a[3] = {(unsigned long)domain, (unsigned long)type, (unsigned long)protocol};
  return socketcall(SYS_SOCKET, a);
}

TCP_API int os_syscall_bind(int fd, const struct sockaddr *addr, socklen_t addrlen) {
  unsigned long a[3] = {(unsigned long)fd, (unsigned long)word(addr), addrlen};
  return socketcall(SYS_BIND, a);
}

TCP_API int os_syscall_connect(int fd, const struct sockaddr *addr, socklen_t addrlen) {
  unsigned long a[3] = {(unsigned long)fd, (unsigned long)word(addr), addrlen};
  return socketcall(SYS_CONNECT, a);
}

TCP_API int os_syscall_listen(int fd, int backlog) {
  unsigned long a[2] = {(unsigned long)fd, (unsigned long)backlog};
  return socketcall(SYS_LISTEN, a);
}

TCP_API int os_syscall_accept(int fd, struct sockaddr *addr, socklen_t *addrlen) {
  // Here addrlen goes by address, unlike in bind and connect: the kernel reads the buffer's size
  // from it and writes the address's length back.
  unsigned long a[3] = {(unsigned long)fd, (unsigned long)word(addr), (unsigned long)word(addrlen)};
  return socketcall(SYS_ACCEPT, a);
}

TCP_API int os_syscall_getsockname(int fd, struct sockaddr *addr, socklen_t *addrlen) {
  unsigned long a[3] = {(unsigned long)fd, (unsigned long)word(addr), (unsigned long)word(addrlen)};
  return socketcall(SYS_GETSOCKNAME, a);
}

TCP_API int os_syscall_getpeername(int fd, struct sockaddr *addr, socklen_t *addrlen) {
  unsigned long a[3] = {(unsigned long)fd, (unsigned long)word(addr), (unsigned long)word(addrlen)};
  return socketcall(SYS_GETPEERNAME, a);
}

TCP_API int os_syscall_socketpair(int domain, int type, int protocol, int sv[2]) {
  unsigned long a[4] = {(unsigned long)domain, (unsigned long)type, (unsigned long)protocol,
                        (unsigned long)word(sv)};
  return socketcall(SYS_SOCKETPAIR, a);
}

TCP_API int os_syscall_shutdown(int fd, int how) {
  unsigned long a[2] = {(unsigned long)fd, (unsigned long)how};
  return socketcall(SYS_SHUTDOWN, a);
}

TCP_API int os_syscall_setsockopt(int fd, int level, int optname, const void *optval,
                                  socklen_t optlen) {
  unsigned long a[5] = {(unsigned long)fd, (unsigned long)level, (unsigned long)optname,
                        (unsigned long)word(optval), optlen};
  return socketcall(SYS_SETSOCKOPT, a);
}

TCP_API int os_syscall_getsockopt(int fd, int level, int optname, void *optval,
                                  socklen_t *optlen) {
  unsigned long a[5] = {(unsigned long)fd, (unsigned long)level, (unsigned long)optname,
                        (unsigned long)word(optval), (unsigned long)word(optlen)};
  return socketcall(SYS_GETSOCKOPT, a);
}

TCP_API ssize_t os_syscall_sendmsg(int fd, const struct msghdr *msg, int flags) {
  unsigned long a[3] = {(unsigned long)fd, (unsigned long)word(msg), (unsigned long)flags};
  return socketcall(SYS_SENDMSG, a);
}

TCP_API ssize_t os_syscall_recvmsg(int fd, struct msghdr *msg, int flags) {
  unsigned long a[3] = {(unsigned long)fd, (unsigned long)word(msg), (unsigned long)flags};
  return socketcall(SYS_RECVMSG, a);
}

// arg carries either a number or a pointer, which a 32-bit long can hold. F_SETLK64 (13) thus
// passes the address of a struct flock64, with 64-bit offsets; plain fcntl would refuse that
// command with EINVAL.
TCP_API int os_syscall_fcntl(int fd, int cmd, long arg) {
  // 12, 13 and 14 are F_GETLK64, F_SETLK64 and F_SETLKW64, which only
  // fcntl64 understands; every other command goes to fcntl.
  if (cmd == 12 || cmd == 13 || cmd == 14) return static_cast<int>(os_raw_syscall(SYS_fcntl64, fd, cmd, arg));
  return static_cast<int>(os_raw_syscall(SYS_fcntl, fd, cmd, arg));
}

TCP_API int os_syscall_select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                              struct timeval *timeout) {
  // The older select call on this ABI takes one pointer to a block of arguments; _newselect takes
  // the five separately. The kernel writes the time left back into timeout.
  return static_cast<int>(os_raw_syscall(SYS__newselect, nfds, readfds, writefds, exceptfds, timeout));
}

TCP_API int os_syscall_fstat64(int fd, struct stat64 *buf) {
  return static_cast<int>(os_raw_syscall(SYS_fstat64, fd, buf));
}

}  // extern "C"

int os_accept4(int fd, struct sockaddr *addr, socklen_t *addrlen, int flags) {
  unsigned long a[4] = {(unsigned long)fd, (unsigned long)word(addr), (unsigned long)word(addrlen),
                        (unsigned long)flags};
  return socketcall(SYS_ACCEPT4, a);
}

int os_fstatat64(int dirfd, const char *path, struct stat64 *buf, int flags) {
  return static_cast<int>(os_raw_syscall(SYS_fstatat64, dirfd, path, buf, flags));
}

int os_sendmmsg(int fd, struct mmsghdr *vec, unsigned vlen, int flags) {
  unsigned long a[4] = {(unsigned long)fd, (unsigned long)word(vec), vlen, (unsigned long)flags};
  return socketcall(SYS_SENDMMSG, a);
}

int os_recvmmsg(int fd, struct mmsghdr *vec, unsigned vlen, int flags, struct timespec *timeout) {
  unsigned long a[5] = {(unsigned long)fd, (unsigned long)word(vec), vlen, (unsigned long)flags,
                        (unsigned long)word(timeout)};
  return socketcall(SYS_RECVMMSG, a);
}

ssize_t os_sendfile(int out_fd, int in_fd, off_t *offset, size_t count) {
  return os_raw_syscall(SYS_sendfile, out_fd, in_fd, offset, count);
}

ssize_t os_sendfile64(int out_fd, int in_fd, int64_t *offset, size_t count) {
  return os_raw_syscall(SYS_sendfile64, out_fd, in_fd, offset, count);
}

// 64-bit offsets travel as two words, the low one first.
ssize_t os_pread64(int fd, void *buf, size_t count, int64_t offset) {
  // For offset 0x100000005 the low word is 5 and the high word 1. The cast to uint64_t before the
  // shift makes it a plain bit shift for a negative offset too.
  return os_raw_syscall(SYS_pread64, fd, buf, count, static_cast<uint32_t>(offset),
                 static_cast<uint32_t>(static_cast<uint64_t>(offset) >> 32));
}

int64_t os_lseek64(int fd, int64_t offset, int whence) {
  int64_t result;
  // The high word goes first here, the reverse of pread64: 5 GiB is 0x140000000, so 1 and then
  // 0x40000000. The new position may not fit the 32-bit return value, so the kernel stores it in
  // result through the pointer, and the call itself returns only 0 or -1.
  if (os_raw_syscall(SYS__llseek, fd, static_cast<uint32_t>(static_cast<uint64_t>(offset) >> 32),
              static_cast<uint32_t>(offset), &result, whence) != 0)
    return -1;
  return result;
}
