#include "src/frame/handover.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

#include "platform/kernel/os_syscall.h"
#include "platform/mts/mts.h"
#include "platform/sys/sys.h"
#include "src/frame/queue.h"
#include "src/frame/log.h"
#include "src/frame/request.h"
#include "src/frame/state.h"
#include "src/ready/fast_tcp.h"

using namespace tcp_proto;

namespace tcp {
namespace {

// The descriptors a new image takes as its standard streams.
constexpr int kStdDescriptors = 3;

// A fast TCP socket goes over only while nothing of its stream waits in
// the library (a message queued or held, its end or an error taken): the
// new image reads the host socket, where those bytes no longer are. The
// stack refuses it besides while bytes it put on the queue are not told
// read.
bool fast_may_go(int fd) {
  int source = queue_source(fd);
  FdLockGuard lock(source, "handover");
  if (!lock.ok() || !fd_is_fast_tcp(source)) return false;
  const SocketRecord *rec = socket_record(source);
  return rec->rx_held == 0 && rec->rx_error == 0 && rec->so_error == 0 && !(rec->flags & SOCKREC_RX_END) &&
         tcp_socket_queue_count(source) == 0;
}

// Puts the stack's host socket of fd in fd's place. The stack forgets the
// descriptor as it answers; so does the library here, whatever happens, so
// that both keep the same view.
void handover_one(int fd) {
  int host;
  {
    Request req(OP_HANDOVER, fd);
    if (!req.ok() || req.call_accepted() == -1) return;
    host = req.take_fd();
  }
  // A fast TCP socket's own queue (not a duplicate's number) moves out of
  // the way first, and goes once the number is the host socket's.
  int queue = -1;
  if (fd_in_queue_map(fd) && mts_sap_get(fd) != 0) queue = mts_move(fd);
  int source = -1;
  {
    FdLockGuard lock(fd, "handover");
    // The kernel replaces the placeholder on its number at once, and the
    // copy is inherited: dup2 leaves close-on-exec clear.
    if (host >= 0 && os_syscall_dup2(host, fd) == -1)
      syslog_log(kLogLevel, "handover: descriptor %d stays a placeholder, err %s\n", fd, strerror(errno));
    SocketRecord *rec = lock.ok() ? socket_record(fd) : nullptr;
    if (rec != nullptr && fd_in_queue_map(fd) && (rec->flags & SOCKREC_IS_DUP)) source = rec->orig_fd;
    if (rec != nullptr) release_socket_record(fd);
  }
  // A duplicate's share of its source's queue goes with it.
  if (source >= 0) {
    FdLockGuard lock(source, "handover");
    SocketRecord *src = lock.record();
    if (src != nullptr && src->dup_count > 0) src->dup_count--;
  }
  clear_fd_mark(fd);
  if (queue >= 0) mts_unbind(queue, 0);
  if (host >= 0) {
    os_syscall_close(host);
  } else {
    // The process had no room for one more descriptor: the socket went
    // with the stack's view of it.
    syslog_log(kLogLevel, "handover: no socket came for descriptor %d\n", fd);
  }
}

// How long a socket's queue is read for the stack's notice that nothing
// follows: a stack that sends none leaves the socket with what came.
constexpr int64_t kStopWaitMs = 5000;

// The stream's bytes taken back from the library, in order.
struct Gathered {
  uint8_t *data = nullptr;
  size_t len = 0;
  size_t cap = 0;
  uint32_t error = 0;
  bool stopped = false;  // the stack's notice came: nothing more will
  bool failed = false;   // no memory: the socket stays as it is

  ~Gathered() { free(data); }
  void add(const uint8_t *p, size_t n) {
    if (n == 0 || failed) return;
    if (len + n > cap) {
      size_t want = cap == 0 ? 65536 : cap;
      while (want < len + n) want *= 2;
      void *grown = realloc(data, want);
      if (grown == nullptr) {
        failed = true;
        return;
      }
      data = static_cast<uint8_t *>(grown);
      cap = want;
    }
    memcpy(data + len, p, n);
    len += n;
  }
  void take_error(uint32_t err) {
    if (error == 0 && err != 0 && err <= static_cast<uint32_t>(tcp_proto::kErrnoMax)) error = err;
  }
};

// One message of the queue into g. Urgent data is let go (the host socket
// keeps its mark), and so is a state notice (the host socket tells the
// end again).
void gather_message(const uint8_t *m, uint32_t size, Gathered *g) {
  FastRxMsg head;
  if (size < sizeof head) return;
  memcpy(&head, m, sizeof head);
  if (head.type == kFastMsgData && !(head.oob_flags & kOobUrgent)) {
    uint64_t n = head.data_len;
    if (sizeof head + n > size) n = size - sizeof head;
    g->add(m + sizeof head, static_cast<size_t>(n));
  } else if (head.type == kFastMsgNotice) {
    if (head.notice_flags & kNoticeStopped) g->stopped = true;
    else if (!(head.notice_flags & (kNoticeState | kNoticeAcceptConn))) g->take_error(head.error);
  }
}

// What the record of the queue's source holds of the stream (a message
// held, an error not reported yet), then the queue's messages up to the
// stack's notice that nothing follows; named is a descriptor of the socket
// that the stack knows. Each pass takes what is there under the source's
// lock; the waits are without it.
void gather_stream(int source, int named, Gathered *g) {
  int64_t deadline = clock_ms() + kStopWaitMs;
  bool first = true;
  while (!g->stopped && !g->failed) {
    {
      FdLockGuard lock(source, "exec");
      SocketRecord *rec = lock.record();
      if (rec == nullptr) return;
      if (first) {
        first = false;
        if (rec->rx_held) {
          uint32_t size;
          const uint8_t *m = tcp_socket_queue_payload(rec->rx_handle, &size);
          FastRxMsg head;
          if (m != nullptr && size >= sizeof head) {
            memcpy(&head, m, sizeof head);
            uint32_t end = head.data_len <= size - sizeof head ? head.data_len : size - sizeof head;
            if (rec->rx_held_off < end) g->add(m + sizeof head + rec->rx_held_off, end - rec->rx_held_off);
          }
          tcp_socket_queue_drop(source, rec->rx_handle);
          rec->rx_held = rec->rx_held_len = rec->rx_held_off = 0;
        }
        g->take_error(rec->rx_error);
        rec->rx_error = 0;
      }
      uint32_t taken = 0;
      for (;;) {
        uint8_t handle[kQueueHandleSize];
        QueueWait now = {true, 0, false};
        if (tcp_socket_queue_recv(source, handle, now) == -1) break;
        uint32_t size;
        const uint8_t *m = tcp_socket_queue_payload(handle, &size);
        size_t before = g->len;
        if (m != nullptr) gather_message(m, size, g);
        taken += static_cast<uint32_t>(g->len - before);
        tcp_socket_queue_drop(source, handle);
        if (g->stopped) break;
      }
      // What was taken goes off the window, and the update lets the stack
      // put there what the queue refused before (its notice among it).
      if (!g->stopped) fast_tcp_send_window(named, rec, taken);
    }
    if (g->stopped) return;
    if (clock_ms() >= deadline) {
      syslog_log(kLogLevel, "exec: no end of the queue of descriptor %d from the stack\n", named);
      return;
    }
    wait_readable(source, deadline, 100);
  }
}

// The descriptors of the fast TCP socket whose own queue is source: those
// the application holds (its source unless the application has closed it,
// its duplicates), and whether the new image inherits any of them.
struct Names {
  int fds[64];
  int n = 0;
  bool inherited = false;
  bool has(int fd) const {
    for (int i = 0; i < n; i++)
      if (fds[i] == fd) return true;
    return false;
  }
};

Names names_of(int source, const uint32_t *marks) {
  Names out;
  for (int fd = 0; fd < FD_LIMIT && out.n < 64; ++fd) {
    if (!map_test(marks, fd) || queue_source(fd) != source) continue;
    {
      FdLockGuard lock(fd, "exec");
      SocketRecord *rec = lock.ok() ? socket_record(fd) : nullptr;
      if (rec == nullptr || (rec->flags & SOCKREC_CLOSE_PENDING)) continue;
    }
    out.fds[out.n++] = fd;
    int flags = os_syscall_fcntl(fd, F_GETFD, 0);
    if (flags != -1 && !(flags & FD_CLOEXEC)) out.inherited = true;
  }
  return out;
}

// The record of a proxied stream socket on fd, in place of the fast one.
// The caller holds fd's lock.
void proxied_record(int fd) {
  SocketRecord *rec = socket_record(fd);
  if (rec == nullptr) return;
  int32_t domain = rec->domain;
  int64_t oob_inline = rec->oob_inline;
  uint32_t so_state = rec->so_state;
  uint32_t so_id = rec->so_id;
  // The fast record's buffer goes while the number is still marked a queue.
  release_socket_record(fd);
  clear_fd_mark(fd);
  if (!new_socket_record(fd)) return;
  rec = socket_record(fd);
  rec->domain = domain;
  rec->type = 1;
  rec->oob_inline = oob_inline;
  rec->so_state = so_state;
  rec->so_id = so_id;
  mark_fd(fd, FdKind::kPlaceholder);
}

// Puts a placeholder on each of the socket's numbers, where its queue (or a
// kernel duplicate of it) was, keeping its close-on-exec flag; the queue
// itself is given back.
void become_placeholders(int source, const Names &names) {
  int queue = names.has(source) ? mts_move(source) : -1;
  for (int i = 0; i < names.n; i++) {
    int fd = names.fds[i];
    FdLockGuard lock(fd, "exec");
    int flags = os_syscall_fcntl(fd, F_GETFD, 0);
    int ph = os_openat(AT_FDCWD, "/dev/null", O_RDONLY | O_CLOEXEC, 0);
    if (ph < 0 || os_syscall_dup2(ph, fd) == -1)
      syslog_log(kLogLevel, "exec: descriptor %d keeps its queue, err %s\n", fd, strerror(errno));
    if (ph >= 0) os_syscall_close(ph);
    if (flags != -1 && (flags & FD_CLOEXEC)) os_syscall_fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (lock.ok()) proxied_record(fd);
  }
  if (queue < 0) {
    // A source the application has closed: the library's own number.
    FdLockGuard lock(source, "exec");
    if (lock.ok() && socket_record(source) != nullptr) release_socket_record(source);
    clear_fd_mark(source);
    queue = source;
  }
  mts_unbind(queue, 0);
}

void proxy_one(int source, const uint32_t *marks) {
  Names names = names_of(source, marks);
  if (!names.inherited) return;
  int named = names.fds[0];
  uint32_t so_id;
  {
    FdLockGuard lock(source, "exec");
    SocketRecord *rec = lock.record();
    if (rec == nullptr) return;
    so_id = rec->so_id;
  }
  {
    Request stop(OP_SOCKLIB_INIT, 0);
    if (!stop.ok()) return;
    stop->b.socklib.op = kSocklibStop;
    stop->b.socklib.fd = static_cast<uint32_t>(named);
    stop->b.socklib.so_id = so_id;
    if (stop.call_accepted() == -1) return;
  }
  Gathered g;
  gather_stream(source, named, &g);
  if (g.failed) {
    syslog_log(kLogLevel, "exec: no memory for the stream of descriptor %d\n", named);
    return;
  }
  Request req(OP_SOCKLIB_INIT, 0);
  if (!req.ok()) return;
  req->b.socklib.op = kSocklibProxy;
  req->b.socklib.fd = static_cast<uint32_t>(named);
  req->b.socklib.so_id = so_id;
  req->b.socklib.error = g.error;
  req->b.socklib.data_len = static_cast<uint32_t>(g.len);
  struct iovec piece = {g.data, g.len};
  if (req.send(g.len > 0 ? &piece : nullptr, g.len > 0 ? 1 : 0) == -1 || req.wait() == -1) return;
  if (req.error() != 0) {
    syslog_log(kLogLevel, "exec: the stack kept descriptor %d a fast TCP socket, err %s\n", named,
               strerror(req.error()));
    return;
  }
  req.release();
  become_placeholders(source, names);
}

}  // namespace

void tcp_fast_proxy_inherited() {
  if (!fast_tcp_enabled) return;
  ErrnoSaver keep;
  uint32_t marks[kMapWords];
  {
    MapLock lock(false);
    memcpy(marks, queue_fd_map, sizeof marks);
  }
  int done[64];
  int n_done = 0;
  for (int fd = 0; fd < FD_LIMIT && n_done < 64; ++fd) {
    if (!map_test(marks, fd) || !fd_is_fast_tcp(fd)) continue;
    int source = queue_source(fd);
    bool seen = false;
    for (int i = 0; i < n_done; i++) seen = seen || done[i] == source;
    if (seen) continue;
    done[n_done++] = source;
    proxy_one(source, marks);
  }
}

void tcp_handover_std() {
  ErrnoSaver keep;
  for (int fd = 0; fd < kStdDescriptors; fd++) {
    // Only a placeholder can be a socket the stack hands over; one that
    // goes with the exec is no concern of the new image.
    if (!fd_owned(fd) || (fd_in_queue_map(fd) && !fast_may_go(fd))) continue;
    int flags = os_syscall_fcntl(fd, F_GETFD, 0);
    if (flags == -1 || (flags & FD_CLOEXEC) != 0) continue;
    handover_one(fd);
  }
}

}  // namespace tcp
