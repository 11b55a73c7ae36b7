// fdopen, the stream adapters, and __fxstat/__fxstat64.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/kernel/os_syscall.h"
#include "platform/sys/sys.h"
#include "src/control/control_ops.h"
#include "src/frame/gate.h"
#include "src/frame/log.h"

extern "C" int __fxstat(int ver, int fd, struct stat *buf);
extern "C" int __fxstat64(int ver, int fd, struct stat64 *buf);

namespace tcp {
namespace {

const cookie_io_functions_t kStreamFunctions = {fio_read, fio_write, nullptr, fio_close};

int cookie_fd(void *cookie) { return static_cast<int>(reinterpret_cast<intptr_t>(cookie)); }

}  // namespace

void socket_stat(struct stat64 *buf) {
  memset(buf, 0, sizeof *buf);
  buf->st_mode = kSocketMode;
}

}  // namespace tcp

using namespace tcp;

extern "C" {

TCP_API ssize_t fio_read(void *cookie, char *buf, size_t size) { return read(cookie_fd(cookie), buf, size); }

TCP_API ssize_t fio_write(void *cookie, const char *buf, size_t size) {
  return write(cookie_fd(cookie), buf, size);
}

TCP_API FILE *fdopen(int fd, const char *mode) {
  const char *auto_env = getenv("PTCPAUTO");
  if (auto_env != nullptr && strtol(auto_env, nullptr, 10) != 0 && !tcp_setup_done &&
      tcp_clt_init(nullptr) == 0) {
    errno = EACCES;
    return nullptr;
  }
  if (!fd_owned(fd)) return ksink_sys_fdopen(fd, mode);
  FILE *stream = fopencookie(reinterpret_cast<void *>(static_cast<intptr_t>(fd)), mode,
                             kStreamFunctions);
  if (stream != nullptr) stream->_fileno = fd;
  return stream;
}

TCP_API int __fxstat64(int ver, int fd, struct stat64 *buf) {
  (void)ver;
  if (!fd_owned(fd)) return os_syscall_fstat64(fd, buf);
  if (buf != nullptr) socket_stat(buf);
  return 0;
}

TCP_API int __fxstat(int ver, int fd, struct stat *buf) {
  struct stat64 st;
  int rc = __fxstat64(ver, fd, &st);
  if (rc != 0) return rc;
  // The status is written into the caller's structure only here, after
  // the larger call has answered into its own: without one the answer is
  // the kernel's for a buffer that is not there.
  if (buf == nullptr) return fail(EFAULT);
#if defined(__i386__)
  // The 32-bit layout: inode, size and block count must fit.
  buf->st_dev = st.st_dev;
  if (st.st_ino != 0) {
    buf->st_ino = static_cast<ino_t>(st.st_ino);
    if (static_cast<uint64_t>(buf->st_ino) != st.st_ino) return fail(EOVERFLOW);
  } else {
    buf->st_ino = st.__st_ino;
  }
  buf->st_mode = st.st_mode;
  buf->st_nlink = st.st_nlink;
  buf->st_uid = st.st_uid;
  buf->st_gid = st.st_gid;
  buf->st_rdev = st.st_rdev;
  buf->st_size = static_cast<off_t>(st.st_size);
  if (static_cast<int64_t>(buf->st_size) != st.st_size) return fail(EOVERFLOW);
  buf->st_blksize = st.st_blksize;
  buf->st_blocks = static_cast<blkcnt_t>(st.st_blocks);
  if (static_cast<int64_t>(buf->st_blocks) != st.st_blocks) return fail(EOVERFLOW);
  buf->st_atim.tv_sec = st.st_atim.tv_sec;
  buf->st_mtim.tv_sec = st.st_mtim.tv_sec;
  buf->st_ctim.tv_sec = st.st_ctim.tv_sec;
#else
  // Here the two layouts are the same.
  memcpy(buf, &st, sizeof *buf);
#endif
  return 0;
}

}  // extern "C"
