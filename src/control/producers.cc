// open, pipe and socketpair and their variants (openat, creat, pipe2): kernel
// calls that never hand out a number the library still marks as a stack
// socket.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>

#include "platform/kernel/os_syscall.h"
#include "src/frame/gate.h"
#include "src/frame/log.h"
#include "src/socket/socket_ops.h"

namespace tcp {
namespace {

// Both numbers of a pair, the first first; -1 at once when one cannot be
// cleaned. The call then fails as a whole, so neither number is kept open
// behind the caller's back.
int clean_pair(int fds[2]) {
  for (int i = 0; i < 2; ++i) {
    if (fds[i] >= 0 && clean_stale_mark(fds[i]) != 0) {
      ErrnoSaver keep;
      os_syscall_close(fds[0]);
      os_syscall_close(fds[1]);
      return -1;
    }
  }
  return 0;
}

int open_kernel(const char *path, int flags, mode_t mode) {
  return adopt_kernel_fd(os_syscall_open(path, flags, mode));
}

// The mode that follows the flags, read only when they say it is there:
// O_TMPFILE creates a file too and needs its mode as much as O_CREAT.
mode_t mode_of(int flags, va_list ap) {
  bool needed = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
  return needed ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

int pair_kernel(int rc, int fds[2]) {
  if (rc < 0) return rc;
  if (clean_pair(fds) != 0) return -1;
  return rc;
}

}  // namespace
}  // namespace tcp

using namespace tcp;

extern "C" {

TCP_API int open(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_of(flags, ap);
  va_end(ap);
  return open_kernel(path, flags, mode);
}

TCP_API int open64(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_of(flags, ap);
  va_end(ap);
  return open_kernel(path, flags | O_LARGEFILE, mode);
}

TCP_API int openat(int dirfd, const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_of(flags, ap);
  va_end(ap);
  return adopt_kernel_fd(os_openat(dirfd, path, flags, mode));
}

TCP_API int openat64(int dirfd, const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_of(flags, ap);
  va_end(ap);
  return adopt_kernel_fd(os_openat(dirfd, path, flags | O_LARGEFILE, mode));
}

TCP_API int creat(const char *path, mode_t mode) {
  return open_kernel(path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

TCP_API int creat64(const char *path, mode_t mode) {
  return open_kernel(path, O_CREAT | O_WRONLY | O_TRUNC | O_LARGEFILE, mode);
}

TCP_API int pipe(int fds[2]) { return pair_kernel(os_syscall_pipe(fds), fds); }

TCP_API int pipe2(int fds[2], int flags) { return pair_kernel(os_pipe2(fds, flags), fds); }

TCP_API int socketpair(int domain, int type, int protocol, int fds[2]) {
  return pair_kernel(os_syscall_socketpair(domain, type, protocol, fds), fds);
}

}  // extern "C"
