// sendfile, sendfile64 and splice with a stack socket on one side. The
// kernel cannot move bytes into or out of a stack socket, whose descriptor
// is a placeholder or a transport queue, so the library moves them itself,
// a bounded piece at a time through its own send and receive roads, and
// takes from the source only what the other side took: no byte is lost on
// a short send or a short write. Which descriptors the kernel's calls take,
// and in what order they refuse the others, is kept: a file (or a block
// device) into a socket, a socket into a pipe, a pipe into a socket.
// copy_file_range needs nothing here: the kernel refuses the placeholder
// and the queue (no regular files) as it refuses a socket.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/kernel/os_syscall.h"
#include "src/data/data_ops.h"
#include "src/frame/gate.h"
#include "src/frame/log.h"

namespace tcp {
namespace {

constexpr size_t kPiece = 64 * 1024;
// The most bytes one call moves (the kernel's MAX_RW_COUNT).
constexpr size_t kMaxCount = 0x7ffff000;

// The route of a call on two descriptors: the stack's when either is a
// stack socket of a registered process.
Route pair_route(int a, int b) {
  Route route = gate_b();
  if (route == Route::kStack && !fd_owned(a) && !fd_owned(b)) return Route::kKernel;
  return route;
}

// One side as the kernel's splice sees it: its file type, whether it was
// opened for reading and for writing, and whether it does not wait. False
// with EBADF when fd is no descriptor (or one for a path only).
struct Side {
  mode_t type;
  bool readable;
  bool writable;
  bool nonblock;
};

bool side_of(int fd, Side *s) {
  // A stack socket's descriptor is open while the library holds it, and
  // whether a socket waits matters only on a pipe's side: no system call.
  if (fd_owned(fd)) {
    *s = {S_IFSOCK, true, true, false};
    return true;
  }
  int fl = os_syscall_fcntl(fd, F_GETFL, 0);
  if (fl == -1) return false;
  struct stat64 st;
  if ((fl & O_PATH) || os_syscall_fstat64(fd, &st) != 0) {
    errno = EBADF;
    return false;
  }
  int acc = fl & O_ACCMODE;
  *s = {static_cast<mode_t>(st.st_mode & S_IFMT), acc != O_WRONLY, acc != O_RDONLY,
        (fl & O_NONBLOCK) != 0};
  return true;
}

// A buffer of one piece, given back with the call.
class Piece {
 public:
  Piece() : buf_(static_cast<uint8_t *>(malloc(kPiece))) {}
  ~Piece() {
    ErrnoSaver keep;
    free(buf_);
  }
  Piece(const Piece &) = delete;
  Piece &operator=(const Piece &) = delete;
  uint8_t *data() const { return buf_; }

 private:
  uint8_t *buf_;
};

ssize_t send_piece(int fd, const void *buf, size_t len, int flags) {
  struct iovec piece = {const_cast<void *>(buf), len};
  struct msghdr msg;
  memset(&msg, 0, sizeof msg);
  msg.msg_iov = &piece;
  msg.msg_iovlen = 1;
  return sendmsg_stack(fd, &msg, flags, nullptr);
}

ssize_t recv_piece(int fd, void *buf, size_t len, int flags) {
  struct iovec piece = {buf, len};
  struct msghdr msg;
  memset(&msg, 0, sizeof msg);
  msg.msg_iov = &piece;
  msg.msg_iovlen = 1;
  return recvmsg_stack(fd, &msg, flags);
}

// Reads exactly len bytes that are known to be in the pipe.
bool drain(int fd, uint8_t *buf, size_t len) {
  while (len > 0) {
    ssize_t n = os_syscall_read(fd, buf, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// What a pipe takes now without waiting; -1 when it cannot be told.
long pipe_room(int fd) {
  int size = os_syscall_fcntl(fd, F_GETPIPE_SZ, 0);
  int used = 0;
  if (size < 0 || os_syscall_ioctl(fd, FIONREAD, &used) != 0) return -1;
  return static_cast<long>(size) - used;
}

// A file into a stack socket, from *pos on: each piece is read where the
// last one that the socket took whole ended, so a short send leaves the
// rest in the file. *pos ends after the last byte sent.
ssize_t file_to_socket(int sock, int file, int64_t *pos, size_t count) {
  if (count == 0) return 0;
  Piece buf;
  if (buf.data() == nullptr) return fail(ENOMEM);
  int saved = errno;
  size_t done = 0;
  while (done < count) {
    size_t want = count - done < kPiece ? count - done : kPiece;
    ssize_t n = os_pread64(file, buf.data(), want, *pos);
    if (n <= 0) {
      if (n < 0 && done == 0) return -1;
      break;
    }
    ssize_t sent = send_piece(sock, buf.data(), static_cast<size_t>(n), 0);
    if (sent < 0) {
      if (done == 0) return -1;
      break;
    }
    done += static_cast<size_t>(sent);
    *pos += sent;
    if (sent < n) break;
  }
  errno = saved;
  return static_cast<ssize_t>(done);
}

// A stack socket into a pipe: the bytes are looked at first (MSG_PEEK),
// and only what the pipe took is then received.
ssize_t socket_to_pipe(int sock, int pipe, size_t len, bool nonblock) {
  if (len > kPiece) len = kPiece;
  if (nonblock) {
    long room = pipe_room(pipe);
    if (room == 0) return fail(EAGAIN);
    if (room > 0 && static_cast<size_t>(room) < len) len = static_cast<size_t>(room);
  }
  Piece buf;
  if (buf.data() == nullptr) return fail(ENOMEM);
  ssize_t n = recv_piece(sock, buf.data(), len, MSG_PEEK);
  if (n <= 0) return n;
  ssize_t written = os_syscall_write(pipe, buf.data(), static_cast<size_t>(n));
  if (written <= 0) return written;
  return recv_piece(sock, buf.data(), static_cast<size_t>(written), 0);
}

// A pipe into a stack socket: the bytes are looked at through a copy of
// the pipe's contents (tee), and only what the socket took is then read
// out of the caller's pipe.
ssize_t pipe_to_socket(int pipe, int sock, size_t len, unsigned flags) {
  if (len > kPiece) len = kPiece;
  Piece buf;
  if (buf.data() == nullptr) return fail(ENOMEM);
  int copy[2];
  if (os_pipe2(copy, O_CLOEXEC) != 0) return -1;
  ssize_t n = os_tee(pipe, copy[1], len, flags & SPLICE_F_NONBLOCK);
  if (n > 0 && !drain(copy[0], buf.data(), static_cast<size_t>(n))) n = -1;
  {
    ErrnoSaver keep;
    os_syscall_close(copy[0]);
    os_syscall_close(copy[1]);
  }
  if (n <= 0) return n;
  ssize_t sent = send_piece(sock, buf.data(), static_cast<size_t>(n), (flags & SPLICE_F_MORE) ? MSG_MORE : 0);
  if (sent > 0 && !drain(pipe, buf.data(), static_cast<size_t>(sent))) return -1;
  return sent;
}

// sendfile with a stack socket on one side, as the kernel checks it.
// limit: the end of the offsets the caller's type can hold (0: none).
ssize_t sendfile_stack(int out, int in, int64_t *offset, size_t count, int64_t limit) {
  Side src, dst;
  if (!side_of(in, &src)) return -1;
  if (!src.readable) return fail(EBADF);
  bool seekable = src.type == S_IFREG || src.type == S_IFBLK;
  if (offset != nullptr && (src.type == S_IFIFO || src.type == S_IFSOCK)) return fail(ESPIPE);
  int64_t pos = offset != nullptr ? *offset : seekable ? os_lseek64(in, 0, SEEK_CUR) : 0;
  if (pos < 0) return fail(EINVAL);
  if (count > kMaxCount) count = kMaxCount;
  if (!side_of(out, &dst)) return -1;
  if (!dst.writable) return fail(EBADF);
  if (limit > 0 && pos + static_cast<int64_t>(count) > limit) {
    if (pos >= limit) return fail(EOVERFLOW);
    count = static_cast<size_t>(limit - pos);
  }
  if (dst.type == S_IFIFO) {
    // Into a pipe only a socket can be the source here: a file into a
    // pipe is the kernel's, and no stack socket is then involved.
    return socket_to_pipe(in, out, count, dst.nonblock);
  }
  if (!seekable || dst.type != S_IFSOCK) return fail(EINVAL);
  ssize_t n = file_to_socket(out, in, &pos, count);
  if (n < 0) return n;
  if (offset != nullptr) {
    *offset = pos;
  } else {
    ErrnoSaver keep;
    os_lseek64(in, pos, SEEK_SET);
  }
  return n;
}

ssize_t splice_stack(int in, int64_t *off_in, int out, int64_t *off_out, size_t len, unsigned flags) {
  Side src, dst;
  if (!side_of(in, &src) || !side_of(out, &dst)) return -1;
  bool from_pipe = src.type == S_IFIFO, to_pipe = dst.type == S_IFIFO;
  if ((from_pipe && off_in != nullptr) || (to_pipe && off_out != nullptr)) return fail(ESPIPE);
  if (!src.readable || !dst.writable) return fail(EBADF);
  // A socket has no offsets; the side that is no pipe here is the socket.
  if (from_pipe && dst.type == S_IFSOCK) {
    if (off_out != nullptr) return fail(EINVAL);
    return pipe_to_socket(in, out, len, flags | (src.nonblock ? SPLICE_F_NONBLOCK : 0));
  }
  if (to_pipe && src.type == S_IFSOCK) {
    if (off_in != nullptr) return fail(EINVAL);
    return socket_to_pipe(in, out, len, (flags & SPLICE_F_NONBLOCK) || dst.nonblock);
  }
  return fail(EINVAL);
}

}  // namespace
}  // namespace tcp

using namespace tcp;

extern "C" {

TCP_API ssize_t sendfile(int out_fd, int in_fd, off_t *offset, size_t count) {
  switch (pair_route(out_fd, in_fd)) {
    case Route::kFail:
      return -1;
    case Route::kKernel:
      return os_sendfile(out_fd, in_fd, offset, count);
    case Route::kStack:
      break;
  }
  if (may_be_null(offset) == nullptr) return sendfile_stack(out_fd, in_fd, nullptr, count, 0);
  // off_t is 32 bits on i386: the kernel keeps such a call below 2 GiB.
  int64_t pos = *offset;
  ssize_t n = sendfile_stack(out_fd, in_fd, &pos, count, sizeof(off_t) < 8 ? 0x7fffffff : 0);
  *offset = static_cast<off_t>(pos);
  return n;
}

TCP_API ssize_t sendfile64(int out_fd, int in_fd, off64_t *offset, size_t count) {
  switch (pair_route(out_fd, in_fd)) {
    case Route::kFail:
      return -1;
    case Route::kKernel:
      return os_sendfile64(out_fd, in_fd, reinterpret_cast<int64_t *>(offset), count);
    case Route::kStack:
      break;
  }
  return sendfile_stack(out_fd, in_fd, reinterpret_cast<int64_t *>(offset), count, 0);
}

TCP_API ssize_t splice(int fd_in, off64_t *off_in, int fd_out, off64_t *off_out, size_t len,
                       unsigned int flags) {
  // The kernel answers an empty splice before it looks at anything else.
  if (len == 0) return 0;
  if (flags & ~static_cast<unsigned>(SPLICE_F_MOVE | SPLICE_F_NONBLOCK | SPLICE_F_MORE | SPLICE_F_GIFT))
    return fail(EINVAL);
  switch (pair_route(fd_in, fd_out)) {
    case Route::kFail:
      return -1;
    case Route::kKernel:
      return os_splice(fd_in, reinterpret_cast<int64_t *>(off_in), fd_out,
                       reinterpret_cast<int64_t *>(off_out), len, flags);
    case Route::kStack:
      break;
  }
  return splice_stack(fd_in, reinterpret_cast<int64_t *>(off_in), fd_out,
                      reinterpret_cast<int64_t *>(off_out), len, flags);
}

}  // extern "C"
