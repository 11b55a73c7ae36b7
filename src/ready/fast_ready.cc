// Readiness of fast TCP sockets: what only the library knows. The kernel
// sees a fast TCP socket's queue, so data still queued is its to report;
// the library adds the bytes of a message it holds partly read, the end of
// a stream or an error already taken off the queue, and the room of the
// send window it keeps itself.
#include <errno.h>
#include <poll.h>
#include <string.h>

#include "platform/kernel/os_syscall.h"
#include "src/frame/queue.h"
#include "src/frame/log.h"
#include "src/frame/state.h"
#include "src/ready/fast_tcp.h"

using namespace tcp;

namespace tcp {
namespace {

// Each queued data message counts this many bytes beyond its data in the
// queue's byte count.
constexpr uint32_t kQueuedMsgOverhead = 112;

// Byte counts of the lists are 16-bit: a larger count is shown as the
// largest, not as its low bits.
uint16_t clamp16(int64_t n) { return n < 0 ? 0 : n > 0xffff ? 0xffff : static_cast<uint16_t>(n); }

void put_entry(ReadyFdEntry *list, int slot, int fd, int64_t bytes) {
  list[slot].fd = static_cast<uint16_t>(fd);
  list[slot].bytes = clamp16(bytes);
  list[slot].valid = 1;
}

// Descriptors below nfds, within the descriptor tables.
int fd_bound(int nfds) { return nfds < 0 ? 0 : nfds > FD_LIMIT ? FD_LIMIT : nfds; }

void clear_list(ReadyFdEntry *list, int nfds) {
  if (list != nullptr && nfds > 0) memset(list, 0, sizeof(ReadyFdEntry) * static_cast<size_t>(fd_bound(nfds)));
}

uint32_t held_bytes(const SocketRecord *rec) {
  return rec->rx_held && rec->rx_held_len > rec->rx_held_off ? rec->rx_held_len - rec->rx_held_off : 0;
}

// Readable without a message on the queue: a message held partly read, or
// a receive that answers at once (the end of the stream delivered, an error
// waiting to be reported).
bool readable(const SocketRecord *rec) {
  return rec->rx_held != 0 || (rec->flags & SOCKREC_RX_END) || rec->rx_error != 0 || rec->so_error != 0;
}

// Writable: connected with room for the low-water mark. A send also
// answers at once when an error waits or sending has ended, so a caller
// waiting to write hears of both.
bool writable(const SocketRecord *rec, int64_t space) {
  if (rec->so_error != 0 || (rec->so_state & 0x10)) return true;
  return (rec->so_state & 0x2) && static_cast<int64_t>(rec->snd.lowat) <= space;
}

// A word of the union of the sets: only descriptors named in some set are
// looked at.
uint32_t any_bits(uint32_t *const sets[3], int w) {
  uint32_t bits = 0;
  for (int k = 0; k < 3; ++k) bits |= sets[k][w];
  return bits;
}

}  // namespace

uint32_t fast_tcp_poll_bits(int fd, FastRoom *room) {
  if (room != nullptr) *room = FastRoom::kNone;
  int source = queue_source(fd);
  FdLockGuard lock(source, "fast_tcp_poll_bits");
  if (!lock.ok() || !fd_is_fast_tcp(source)) return 0;
  SocketRecord *rec = socket_record(source);
  fast_tcp_rx_start(source, rec);
  uint32_t msgs = 0, bytes = 0;
  if (tcp_socket_queue_usage(source, &msgs, &bytes) != 0) msgs = bytes = 0;
  int64_t data = static_cast<int64_t>(bytes) - static_cast<int64_t>(kQueuedMsgOverhead) * msgs;
  uint32_t bits = 0;
  if (msgs > 0 || readable(rec)) bits |= POLLIN;
  // The end of the stream: taken already, or all that a connected socket
  // has queued is messages without data (the end, or a notice before it).
  bool end = (rec->flags & SOCKREC_RX_END) || (rec->so_state & 0x20) ||
             ((rec->so_state & 0x2) && msgs > 0 && data <= 0 && rec->rx_held == 0);
  if (end) bits |= POLLIN | POLLRDHUP;
  if (end && (rec->so_state & 0x10)) bits |= POLLHUP;
  if (rec->so_error != 0 || rec->rx_error != 0) bits |= POLLERR;
  if (writable(rec, fast_send_space(rec))) bits |= POLLOUT;
  if (room != nullptr && (rec->flags & SOCKREC_SEND_FULL)) {
    if (bits & POLLOUT) {
      rec->flags &= ~SOCKREC_SEND_FULL;
      *room = FastRoom::kCame;
    } else {
      *room = FastRoom::kAwaited;
    }
  }
  return bits;
}

bool fast_tcp_queue_readable(int fd) {
  if (fast_tcp_poll_bits(fd) & (POLLIN | POLLERR | POLLHUP)) return true;
  int source = queue_source(fd);
  FdLockGuard lock(source, "fast_tcp_poll_bits");
  SocketRecord *rec = lock.ok() && fd_is_fast_tcp(source) ? socket_record(source) : nullptr;
  if (rec == nullptr || rec->rx_held) return true;
  // Nothing counted: the receive takes the empty packet off, or finds a
  // message after all, which it holds for the next receive.
  QueueWait now = {true, 0, false};
  if (tcp_socket_queue_recv(source, rec->rx_handle, now) != 0) return false;
  uint32_t size;
  const uint8_t *m = tcp_socket_queue_payload(rec->rx_handle, &size);
  tcp_proto::FastRxMsg head;
  memset(&head, 0, sizeof head);
  if (m != nullptr && size >= sizeof head) memcpy(&head, m, sizeof head);
  rec->rx_held = 1;
  rec->rx_held_len = head.type == tcp_proto::kFastMsgData ? head.data_len : 0;
  rec->rx_held_off = 0;
  tcp_socket_queue_keep_readable(source);
  rec->rx_nudged = 1;
  return true;
}

int64_t fast_pending_bytes(int fd, const SocketRecord *rec) {
  int64_t count = held_bytes(rec);
  uint32_t msgs, bytes;
  if (tcp_socket_queue_usage(fd, &msgs, &bytes) == 0) {
    int64_t queued = static_cast<int64_t>(bytes) - static_cast<int64_t>(kQueuedMsgOverhead) * msgs;
    if (queued > 0) count += queued;
  }
  return count;
}

}  // namespace tcp

extern "C" {

TCP_API int select_fast_tcp_sockets(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                                    ReadyFdEntry *rlist, ReadyFdEntry *wlist, int *n_rl,
                                    int *n_wl) {
  uint32_t empty[3][kMapWords];
  uint32_t *sets[3] = {reinterpret_cast<uint32_t *>(readfds), reinterpret_cast<uint32_t *>(writefds),
                       reinterpret_cast<uint32_t *>(exceptfds)};
  for (int k = 0; k < 3; ++k) {
    if (sets[k] == nullptr) {
      memset(empty[k], 0, sizeof empty[k]);
      sets[k] = empty[k];
    }
  }
  int reads = 0, writes = 0;
  if (n_rl != nullptr) *n_rl = 0;
  if (n_wl != nullptr) *n_wl = 0;
  clear_list(rlist, nfds);
  clear_list(wlist, nfds);
  zorn_fast_tcp_process_ctrl_q(0);
  bool ok = for_each_fd(fd_bound(nfds), [&](int w) { return any_bits(sets, w); }, [&](int fd) {
    // A duplicate is ready as the socket whose queue it shares.
    int source = queue_source(fd);
    FdLockGuard lock(source, "select_fast_tcp_sockets");
    if (!lock.ok()) return false;
    if (!fd_is_fast_tcp(source)) {
      for (int k = 0; k < 3; ++k) map_clear(sets[k], fd);
      return true;
    }
    SocketRecord *rec = socket_record(source);
    if (map_test(sets[0], fd)) {
      fast_tcp_rx_start(source, rec);
      if (readable(rec)) {
        if (rlist != nullptr) put_entry(rlist, reads, fd, held_bytes(rec));
        ++reads;
      } else {
        map_clear(sets[0], fd);
      }
    }
    if (map_test(sets[1], fd)) {
      int64_t space = fast_send_space(rec);
      if (writable(rec, space)) {
        if (wlist != nullptr) put_entry(wlist, writes, fd, space);
        ++writes;
      } else {
        map_clear(sets[1], fd);
      }
    }
    map_clear(sets[2], fd);
    return true;
  });
  if (!ok) return -1;
  if (n_rl != nullptr) *n_rl = reads;
  if (n_wl != nullptr) *n_wl = writes;
  return reads + writes;
}

TCP_API int zorn_socklib_populate_r_fd_list(int nfds, const fd_set *readfds, ReadyFdEntry *rlist) {
  clear_list(rlist, nfds);
  if (nfds < 1 || readfds == nullptr || rlist == nullptr || !fast_tcp_enabled) return 0;
  const uint32_t *set = reinterpret_cast<const uint32_t *>(readfds);
  int entries = 0;
  bool ok = for_each_fd(fd_bound(nfds), [&](int w) { return set[w]; }, [&](int fd) {
    int source = queue_source(fd);
    FdLockGuard lock(source, "zorn_socklib_populate_r_fd_list");
    if (!lock.ok()) return false;
    if (!fd_is_fast_tcp(source)) return true;
    fast_tcp_rx_start(source, socket_record(source));
    put_entry(rlist, entries++, fd, fast_pending_bytes(source, socket_record(source)));
    return true;
  });
  if (!ok) return -1;
  return entries;
}

}  // extern "C"
