// fstat, fstatat, statx and their large-file names, which current C
// libraries' programs call in place of __fxstat: a stack socket is
// described as __fxstat describes it, everything else by the kernel.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include "platform/kernel/os_syscall.h"
#include "src/control/control_ops.h"
#include "src/frame/gate.h"
#include "src/frame/log.h"

namespace tcp {
namespace {

// Whether dirfd and path name a stack socket itself: the empty path with
// AT_EMPTY_PATH (or no path at all, which the kernel takes as empty then).
// Any other path is resolved by the kernel against the placeholder, which,
// being no directory, fails as the socket would.
bool names_stack_socket(int dirfd, const char *path, int flags) {
  path = may_be_null(path);
  return (flags & AT_EMPTY_PATH) && (path == nullptr || path[0] == '\0') && fd_owned(dirfd);
}

// Each call asks the kernel first, the placeholder standing in for a stack
// socket: its flags, its mask and its buffer are refused, or taken, as the
// kernel takes them for any descriptor. The socket's own answer then
// replaces the placeholder's.
int fstatat64_op(int dirfd, const char *path, struct stat64 *buf, int flags) {
  int rc = os_fstatat64(dirfd, path, buf, flags);
  if (rc == 0 && names_stack_socket(dirfd, path, flags)) socket_stat(buf);
  return rc;
}

#if defined(__i386__)
// The 64-bit status in the program's 32-bit struct stat, as the C library
// fills it: every field checked to fit before anything is written
// (EOVERFLOW), the padding cleared.
int stat_from64(const struct stat64 &st, struct stat *buf) {
  if (st.st_ino != static_cast<ino_t>(st.st_ino) || st.st_size != static_cast<off_t>(st.st_size) ||
      st.st_blocks != static_cast<blkcnt_t>(st.st_blocks))
    return fail(EOVERFLOW);
  memset(buf, 0, sizeof *buf);
  buf->st_dev = st.st_dev;
  buf->st_ino = static_cast<ino_t>(st.st_ino);
  buf->st_mode = st.st_mode;
  buf->st_nlink = st.st_nlink;
  buf->st_uid = st.st_uid;
  buf->st_gid = st.st_gid;
  buf->st_rdev = st.st_rdev;
  buf->st_size = static_cast<off_t>(st.st_size);
  buf->st_blksize = st.st_blksize;
  buf->st_blocks = static_cast<blkcnt_t>(st.st_blocks);
  buf->st_atim = st.st_atim;
  buf->st_mtim = st.st_mtim;
  buf->st_ctim = st.st_ctim;
  return 0;
}
#endif

int fstatat_op(int dirfd, const char *path, struct stat *buf, int flags) {
#if defined(__i386__)
  struct stat64 st;
  if (fstatat64_op(dirfd, path, may_be_null(buf) != nullptr ? &st : nullptr, flags) != 0) return -1;
  return stat_from64(st, buf);
#else
  static_assert(sizeof(struct stat) == sizeof(struct stat64), "one layout");
  return fstatat64_op(dirfd, path, reinterpret_cast<struct stat64 *>(buf), flags);
#endif
}

int statx_op(int dirfd, const char *path, int flags, unsigned mask, struct statx *buf) {
  int rc = os_statx(dirfd, path, flags, mask, buf);
  if (rc != 0 || !names_stack_socket(dirfd, path, flags)) return rc;
  memset(buf, 0, sizeof *buf);
  buf->stx_mask = STATX_BASIC_STATS;
  buf->stx_mode = static_cast<uint16_t>(kSocketMode);
  return 0;
}

}  // namespace
}  // namespace tcp

using namespace tcp;

extern "C" {

TCP_API int fstat(int fd, struct stat *buf) { return fstatat_op(fd, "", buf, AT_EMPTY_PATH); }

TCP_API int fstat64(int fd, struct stat64 *buf) { return fstatat64_op(fd, "", buf, AT_EMPTY_PATH); }

TCP_API int fstatat(int dirfd, const char *path, struct stat *buf, int flags) {
  return fstatat_op(dirfd, path, buf, flags);
}

TCP_API int fstatat64(int dirfd, const char *path, struct stat64 *buf, int flags) {
  return fstatat64_op(dirfd, path, buf, flags);
}

TCP_API int statx(int dirfd, const char *path, int flags, unsigned int mask, struct statx *buf) {
  return statx_op(dirfd, path, flags, mask, buf);
}

}  // extern "C"
