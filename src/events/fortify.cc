// The fortified entry points that programs built with _FORTIFY_SOURCE call
// in place of the plain names: each checks the caller's buffer as the C
// library does (__chk_fail when the call would write past it) and then is
// the plain call, so that a stack socket is served the same either way.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/kernel/os_syscall.h"

extern "C" void __chk_fail(void) __attribute__((noreturn));

namespace tcp {
namespace {

// The C library's end of a fortified call whose arguments are wrong: the
// message on standard error, then abort.
[[noreturn]] void fortify_fail(const char *message) {
  static const char head[] = "*** ";
  static const char tail[] = " ***: terminated\n";
  size_t len = 0;
  while (message[len] != '\0') ++len;
  os_syscall_write(2, head, sizeof head - 1);
  os_syscall_write(2, message, len);
  os_syscall_write(2, tail, sizeof tail - 1);
  abort();
}

// open's mode is read only with O_CREAT or O_TMPFILE; the fortified open
// is called where the program gave none.
void check_open_flags(int flags) {
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE)
    fortify_fail("invalid open call: O_CREAT or O_TMPFILE without mode");
}

}  // namespace
}  // namespace tcp

using namespace tcp;

extern "C" {

TCP_API ssize_t __read_chk(int fd, void *buf, size_t len, size_t buflen) {
  if (len > buflen) __chk_fail();
  return read(fd, buf, len);
}

TCP_API ssize_t __recv_chk(int fd, void *buf, size_t len, size_t buflen, int flags) {
  if (len > buflen) __chk_fail();
  return recv(fd, buf, len, flags);
}

TCP_API ssize_t __recvfrom_chk(int fd, void *buf, size_t len, size_t buflen, int flags,
                               struct sockaddr *addr, socklen_t *addrlen) {
  if (len > buflen) __chk_fail();
  return recvfrom(fd, buf, len, flags, addr, addrlen);
}

// FD_SET and its kin of a fortified program: a descriptor a set cannot hold
// ends the program, as in the C library.
TCP_API long int __fdelt_chk(long int fd) {
  if (fd < 0 || fd >= FD_SETSIZE) __chk_fail();
  return fd / __NFDBITS;
}

TCP_API int __open_2(const char *path, int flags) {
  check_open_flags(flags);
  return open(path, flags);
}

TCP_API int __open64_2(const char *path, int flags) {
  check_open_flags(flags);
  return open64(path, flags);
}

TCP_API int __openat_2(int dirfd, const char *path, int flags) {
  check_open_flags(flags);
  return openat(dirfd, path, flags);
}

TCP_API int __openat64_2(int dirfd, const char *path, int flags) {
  check_open_flags(flags);
  return openat64(dirfd, path, flags);
}

}  // extern "C"
