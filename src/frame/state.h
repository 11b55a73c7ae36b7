// Process-wide state: the flags that steer the library, the three descriptor
// bitmaps, the per-descriptor locks and the SocketRecord of each stack
// socket. This is the library's descriptor table.
#ifndef TCP_FRAME_STATE_H
#define TCP_FRAME_STATE_H

#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>

#include "tcp_clt/protocol.h"

namespace tcp {
struct SockBufAcct {
  uint32_t cc;
  uint32_t hiwat;
  uint32_t mbcnt;
  uint32_t mbmax;
  uint32_t lowat;
  uint32_t timeo;
};
constexpr size_t kHandleRoom = 29;
// What the stack last answered getsockname or getpeername with (the
// address and its length), and the name_epoch it was asked in; epoch 0:
// nothing kept.
struct CachedName {
  uint8_t addr[32];
  uint32_t len;
  uint32_t epoch;
};
// What the stack last answered a blocking datagram send with, when it sent
// all of it: the destination as the request carried it, the length, the
// send_epoch it was asked in (0: nothing known), and how many more sends
// like it may go without asking.
struct KnownSend {
  uint8_t addr[32];
  uint32_t addrlen;
  uint32_t len;
  uint32_t epoch;
  uint32_t left;
};
}  // namespace tcp

// The library's record of one stack socket, owned by socket_table and
// guarded by its descriptor's lock.
struct SocketRecord {
  tcp::SockBufAcct rcv;
  tcp::SockBufAcct snd;
  int32_t domain;
  int32_t type;
  int64_t oob_inline;
  uint32_t so_state;
  uint32_t so_id;
  int32_t orig_fd;
  uint32_t dup_count;
  uint32_t so_error;
  uint16_t flags;
  uint8_t rx_handle[tcp::kHandleRoom];
  uint32_t rx_held;
  uint32_t rx_held_len;
  uint32_t rx_held_off;
  uint8_t *fast_tcp_buf;
  uint32_t send_seq;
  // Fast TCP: the error of an error notice met after the same receive had
  // delivered bytes, which it answered; the next receive reports it.
  uint32_t rx_error;
  // The fork_generation in which the record was made (a duplicate's is its
  // source's); 0 for a socket the process found at registration.
  uint32_t born;
  tcp::CachedName names[2];  // getsockname's, getpeername's
  tcp::KnownSend known_send;
  // An option was set that makes the socket's datagram sends answer what
  // the network reports later (an error queue) or what the path allows.
  uint8_t send_errors_late;
  // Fast TCP: the queue was asked to stay readable for a held message (an
  // empty packet may wait there, which a receive drops).
  uint32_t rx_nudged;
};

namespace tcp {

// The descriptor tables cover the descriptors of the protocol's 312-word
// maps.
constexpr int kMapWords = static_cast<int>(tcp_proto::kMapWords);
constexpr int FD_LIMIT = kMapWords * 32;

// Flags: plain words written under init_lock (or by socket creation) and
// read without a lock.
extern int tcp_setup_done;
extern int init_in_progress;
extern int ptcpauto_check;
extern int compat_mode;
extern int large_sockets;
extern int fast_tcp_enabled;
extern pid_t main_pid;
extern uint32_t main_epid;
extern uint32_t msg_tgid;
extern char process_name[64];
extern uint32_t hello_seq;
extern char ptcpauto_env[64];

// The descriptor bitmaps (bit fd % 32 of word fd / 32). Guarded by
// fd_map_lock, a reader/writer lock taken with the holder's cancellation
// disabled, never held across a request, a wait or another lock; a
// descriptor lock may be held while it is taken, never the reverse.
extern uint32_t proxy_fd_map[kMapWords];
extern uint32_t queue_fd_map[kMapWords];
extern uint32_t stream_fd_map[kMapWords];
extern pthread_rwlock_t fd_map_lock;

// Descriptors of a stack that has gone: the stack sockets of the process
// when its connection to the stack was reset. They stay open on their
// placeholder or dead queue, are in neither proxy_fd_map nor queue_fd_map,
// and answer ECONNRESET, as a kernel socket whose peer reset the
// connection, until they are closed. Guarded by fd_map_lock; while
// stale_fd_count is 0 no frame looks at the map.
extern uint32_t stale_fd_map[kMapWords];
extern uint32_t stale_fd_count;

// What lets getsockname and getpeername answer from a record (the names it
// keeps): name_epoch changes when any call that can change a socket's name
// ends (names_changed), fork_generation in parent and child at every fork,
// after which a socket made before may be shared with another process,
// which can bind or connect it. Neither is ever 0; both are read and
// written atomically, under no lock.
extern uint32_t name_epoch;
extern uint32_t fork_generation;
void names_changed();
// send_epoch changes when any call ends that can change what a datagram
// send answers (an option, a flag, an address, a connection); never 0, and
// read and written atomically, under no lock.
extern uint32_t send_epoch;
void sends_changed();
void fork_happened();
// Marks the end of a call that may change a socket's name (when it may):
// the names kept are asked for again afterwards.
// Marks the end of a call that may change what a datagram send answers.
class SendChange {
 public:
  SendChange() = default;
  ~SendChange() { sends_changed(); }
  SendChange(const SendChange &) = delete;
  SendChange &operator=(const SendChange &) = delete;
};

class NameChange {
 public:
  explicit NameChange(bool may = true) : may_(may) {}
  ~NameChange() {
    if (may_) names_changed();
  }
  NameChange(const NameChange &) = delete;
  NameChange &operator=(const NameChange &) = delete;

 private:
  bool may_;
};

// socket_seq: the source of so_id. Guarded by socket_seq_lock (recursive),
// which sits after the descriptor locks in the lock order.
extern uint32_t socket_seq;
extern pthread_mutex_t socket_seq_lock;

constexpr uint16_t SOCKREC_NONBLOCK = 1;
constexpr uint16_t SOCKREC_IS_DUP = 2;
constexpr uint16_t SOCKREC_CLOSE_PENDING = 4;
// Fast TCP: the stream's end (or its error) has been delivered; every
// further receive answers 0 at once, as a kernel socket's does.
constexpr uint16_t SOCKREC_RX_END = 8;
// The application set the socket's send buffer (SO_SNDBUF): a fast TCP
// socket's window keeps that size.
constexpr uint16_t SOCKREC_SNDBUF_SET = 16;
// Fast TCP: a send found no room in the window (it answered EAGAIN or sent
// part); the room that comes next is an edge for an edge-triggered epoll
// entry, as a kernel socket's freed buffer is.
constexpr uint16_t SOCKREC_SEND_FULL = 32;
// Fast TCP: the stack has been asked to read the host socket for the
// socket's queue (kFastTxStart), with the first receive or look at the
// socket's readiness.
constexpr uint16_t SOCKREC_RX_STARTED = 64;
constexpr size_t kFastTcpBufSize = 48;

using ::SocketRecord;

// One per descriptor number: a recursive mutex (the close and release paths
// lock a descriptor they already hold) and, for diagnosis only, the thread
// holding it.
struct FdLock {
  pthread_mutex_t mutex;
  pthread_t owner_tid;
};
extern FdLock *fd_lock_table;
// The descriptors whose lock has ever been taken, each marked before its
// first lock and never cleared: the only locks a forked child can find
// held by a thread of its parent.
extern uint32_t fd_lock_used[kMapWords];
extern SocketRecord **socket_table;

// Holds fd_map_lock for reading or writing with cancellation disabled for
// the whole hold.
class MapLock {
 public:
  explicit MapLock(bool write) {
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state_);
    if (write)
      pthread_rwlock_wrlock(&fd_map_lock);
    else
      pthread_rwlock_rdlock(&fd_map_lock);
  }
  ~MapLock() {
    pthread_rwlock_unlock(&fd_map_lock);
    int ignored;
    pthread_setcancelstate(cancel_state_, &ignored);
  }
  MapLock(const MapLock &) = delete;
  MapLock &operator=(const MapLock &) = delete;

 private:
  int cancel_state_;
};

using tcp_proto::map_clear;
using tcp_proto::map_set;
using tcp_proto::map_test;
inline bool fd_in_range(int fd) { return fd >= 0 && fd < FD_LIMIT; }

// What a descriptor number is, as far as the library knows.
enum class FdKind { kKernel, kPlaceholder, kQueue };
FdKind fd_kind(int fd);

// The ownership test of every exported frame: below FD_LIMIT and marked in
// proxy_fd_map or queue_fd_map, read under the read lock.
inline bool fd_owned(int fd) {
  if (!fd_in_range(fd)) return false;
  MapLock lock(false);
  return map_test(proxy_fd_map, fd) || map_test(queue_fd_map, fd);
}
bool fd_in_queue_map(int fd);

inline bool fd_stale(int fd) {
  if (__atomic_load_n(&stale_fd_count, __ATOMIC_RELAXED) == 0 || !fd_in_range(fd)) return false;
  MapLock lock(false);
  return map_test(stale_fd_map, fd);
}
// Moves every stack socket of proxy_fd_map and queue_fd_map into
// stale_fd_map and empties the three maps; answers how many moved.
uint32_t stale_all_sockets();
// Forgets the stale marks of the descriptors the maps mark again (a stack
// that answers for them after all).
void unstale_marked_sockets();
// Forgets fd's stale mark; true when it had one.
bool clear_stale_mark(int fd);

// The library's own descriptors, which the application never sees: the
// thread queues, the fast TCP control queue, the pipe of a fork hand-shake,
// the queue of a queue socket that the application has closed while its
// duplicates still use it, and any descriptor a family holds privately
// (library_fd_hold). Calls that close or change descriptors by range leave
// them alone.
bool fd_is_library_own(int fd);
// The smallest of them in [from, to], or -1.
int next_library_fd(int from, int to);
// Registers a descriptor that a family keeps for itself, and gives it back
// before the family closes it. library_fd_hold answers false when memory
// runs out.
bool library_fd_hold(int fd);
void library_fd_release(int fd);
// Guards the descriptors families hold; taken alone, never with another
// lock.
extern pthread_mutex_t library_fd_lock;

// The descriptor whose queue a duplicate of a queue socket shares: the
// root of its chain of duplicates (fd itself for any other descriptor).
// The transport knows a queue by the descriptor it was bound on, and the
// library keeps one socket's receive state, window and flags in that
// descriptor's record, so every duplicate works through it. Takes each
// descriptor's lock in turn; the caller holds none.
int queue_source(int fd);

// A fast TCP socket: while fast TCP is on, a stream socket whose descriptor
// is its own queue. The caller holds the descriptor's lock.
bool fd_is_fast_tcp(int fd);

// Sets the descriptor's mark in one map under the write lock.
void mark_fd(int fd, FdKind kind);
void clear_fd_mark(int fd);

bool fd_number_allowed(int fd);
int sock_buf_reserve(SockBufAcct *side, uint32_t size);
int fast_tcp_record_init(int fd);
void clear_sin_zero(void *addr);
// The caller holds the descriptor's lock.
void release_socket_record(int fd);

// Makes fd_lock_table and socket_table when they do not exist yet (they
// live as long as the process image), with a zero-filled record for every
// descriptor then marked. False when memory runs out.
bool tables_create();

// Makes a zero-filled record for fd (orig_fd -1) and stores it; false when
// there is no memory.
bool new_socket_record(int fd);
inline SocketRecord *socket_record(int fd) {
  return socket_table != nullptr && fd_in_range(fd) ? socket_table[fd] : nullptr;
}

// The descriptor-lock idiom: lock, note the holder's thread id from its
// ThreadInfo, work, clear it and unlock. When the ThreadInfo cannot be had
// the lock logs "<op>: tcp_api_get_thread_info failed, err ..." and is given
// up at once; ok() then answers false.
class FdLockGuard {
 public:
  FdLockGuard(int fd, const char *op);
  ~FdLockGuard() { unlock(); }
  FdLockGuard(const FdLockGuard &) = delete;
  FdLockGuard &operator=(const FdLockGuard &) = delete;
  bool ok() const { return held_; }
  // The locked descriptor's record. Null when the lock is not held (errno
  // as locking left it) or the descriptor has no record (counted, errno
  // EBADF).
  SocketRecord *record();
  void unlock();

 private:
  int fd_;
  bool held_;
};

}  // namespace tcp

#endif
