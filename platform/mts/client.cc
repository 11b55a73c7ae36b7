// The client side of the message transport, linked into libtcp_clt.
//
// Built without the C++ runtime: no exceptions, no static constructors, no
// new/delete. The kernel is reached through os_syscall_* and, for the calls
// that layer lacks, the raw system call (raw.h); never through a name the library
// exports, since those are the library's own interposed entry points.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "platform/kernel/os_syscall.h"
#include "platform/mts/frame.h"
#include "platform/mts/mts.h"
#include "platform/mts/raw.h"
#include "platform/mts/ring.h"

namespace {

using mts_wire::Counters;
using mts_wire::Frame;

// Guards a queue's buffer cache and the process-wide buffer pool: a few
// instructions at a time, never across a system call. A spin lock rather
// than a mutex so that a forked child can simply reset it.
struct SpinLock {
  int v;
  void lock() {
    while (__atomic_exchange_n(&v, 1, __ATOMIC_ACQUIRE) != 0) {
      for (int i = 0; __atomic_load_n(&v, __ATOMIC_RELAXED) != 0; i++) {
        if (i > 100) sched_yield(); else __builtin_ia32_pause();
      }
    }
  }
  void unlock() { __atomic_store_n(&v, 0, __ATOMIC_RELEASE); }
};

// A receive buffer; the payload handed to the caller is data[].
struct RxBuf {
  uint32_t cap;
  uint32_t pooled;  // 1: packet-sized, goes back to a cache when dropped
  int32_t fd;       // the descriptor that came with the message, or -1
  uint32_t pad;     // keeps data 16-byte aligned on both ABIs
  uint8_t data[];
};

// A message that a peek had to take off the connection: the kernel's buffer
// may not hold all the fragments of a large message at once, so it cannot
// be peeked at where it lies. It stays counted as queued and the next
// receive answers it first. Guarded by the queue's held_lock.
struct Held {
  RxBuf *buf;
  uint32_t size;
  uint32_t token;
  uint32_t flags;  // the handle's flags word
  uint32_t src;
  Held *next;
};

constexpr size_t kPoolMax = 64;
constexpr int kIovMax = 64;
uint32_t bind_wait_ms = kMtsBindWaitMs;
constexpr int kMaxFd = 1 << 20;
constexpr int kBlockShift = 10;
constexpr int kBlockSize = 1 << kBlockShift;

// Per-descriptor state of a queue. A slot is never freed, so a stale read
// races with nothing worse than a wrong answer; sap is published last at
// bind (release) and cleared first at unbind.
struct QueueState {
  uint32_t sap;          // 0: the descriptor is not a queue
  uint32_t tgid;
  int32_t kind;
  int32_t arg;
  uint32_t tmpl[6];
  char name[33];
  pid_t owner;           // the process that bound it
  Counters *counters;    // the shared counter block
  size_t map_size;       // of the shared block that counters starts
  uint32_t quiet_ms;     // mts_recv_quiet_set: the kernel's receive time-out
  // A thread queue's rings (platform/mts/ring.h), in the shared block after
  // the counters; ctl is null for a queue without them. req is the
  // producer's side of the request ring, guarded by send_lock; rep_rd is
  // where the next reply is taken, guarded by ring_lock with the giving
  // back of replies. ring_gen tells a handle of these rings from one of
  // rings this descriptor had before.
  mts_ring::Control *ctl;
  uint8_t *rep_base;
  mts_ring::Producer req;
  uint32_t rep_rd;
  uint8_t ring_gen;
  uint32_t spin_ns;      // the spin of a receive (kSpinNs), 0 before the first
  SpinLock ring_lock;
  // Guards the reading of wake-up packets, a few system calls long.
  pthread_mutex_t wake_lock;
  // A descriptor that came ahead of its ring message (kFrameFd), and the
  // token of that message; guarded by wake_lock.
  int32_t ring_fd;
  uint32_t ring_fd_token;
  SpinLock cache_lock;
  RxBuf *cache;          // one cached packet buffer
  struct Held *held;     // messages a peek took off the connection, oldest first
  // Guards held; it may be kept across the copy of a held message and the
  // duplication of its descriptor, which a spin lock must not.
  pthread_mutex_t held_lock;
  // Held across the fragments of one large message, so that the hub never
  // sees two senders' fragments interleaved on this connection. Threads of
  // another process sharing the queue are not covered: two processes must
  // not send messages larger than one packet on one queue at the same time.
  pthread_mutex_t send_lock;
  // A thread queue a forked child inherited, bound afresh at its first use
  // there (queue_of); a dead socket holds its number meanwhile.
  uint8_t rebind_due;
};

// table_lock guards binding, unbinding, block allocation and the fork
// hand-over. Recursive, because both the pthread_atfork registration and a
// caller of mts_fork_prepare may take it for the same fork. It is taken
// before a queue's cache_lock, never after.
pthread_mutex_t table_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
QueueState *table[kMaxFd >> kBlockShift];
SpinLock pool_lock;
RxBuf *pool[kPoolMax];
size_t pool_count;
uint32_t next_token_value;
uint16_t current_vdc = 1;
pthread_once_t atfork_once = PTHREAD_ONCE_INIT;

QueueState *slot(int fd) {
  if (fd < 0 || fd >= kMaxFd) return nullptr;
  QueueState *block = __atomic_load_n(&table[fd >> kBlockShift], __ATOMIC_ACQUIRE);
  return block == nullptr ? nullptr : &block[fd & (kBlockSize - 1)];
}

// The queue's state when fd is a bound queue; errno EBADF otherwise.
QueueState *bound_state(int fd) {
  QueueState *st = slot(fd);
  if (st == nullptr || __atomic_load_n(&st->sap, __ATOMIC_ACQUIRE) == 0) {
    errno = EBADF;
    return nullptr;
  }
  return st;
}

int rebind_locked(int fd, QueueState *st);

// bound_state of a queue about to be used: one that a forked child
// inherited is bound afresh first. Null with errno when it cannot be.
QueueState *queue_of(int fd) {
  QueueState *st = bound_state(fd);
  if (st == nullptr || __atomic_load_n(&st->rebind_due, __ATOMIC_ACQUIRE) == 0) return st;
  pthread_mutex_lock(&table_lock);
  int r = 0;
  if (st->rebind_due) r = rebind_locked(fd, st);
  int e = errno;
  pthread_mutex_unlock(&table_lock);
  errno = e;
  return r == 0 ? st : nullptr;
}

// Caller holds table_lock.
QueueState *slot_alloc(int fd) {
  QueueState **ref = &table[fd >> kBlockShift];
  if (*ref == nullptr) {
    QueueState *block = static_cast<QueueState *>(calloc(kBlockSize, sizeof(QueueState)));
    if (block == nullptr) return nullptr;
    for (int i = 0; i < kBlockSize; i++) {
      pthread_mutex_init(&block[i].send_lock, nullptr);
      pthread_mutex_init(&block[i].held_lock, nullptr);
      pthread_mutex_init(&block[i].wake_lock, nullptr);
      block[i].ring_fd = -1;
    }
    __atomic_store_n(ref, block, __ATOMIC_RELEASE);
  }
  return &(*ref)[fd & (kBlockSize - 1)];
}

int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

uint32_t next_token() {
  uint32_t t;
  do {
    t = __atomic_add_fetch(&next_token_value, 1, __ATOMIC_RELAXED);
  } while (t == 0);
  return t;
}

// How long a receive may wait.
struct Wait {
  enum Kind { kForever, kNone, kUntil } kind;
  int64_t deadline_ms;
};

// Waits until fd is ready for events (or hung up: the next call reports
// that). 0, or -1 with errno ETIMEDOUT or the poll's (EINTR).
int wait_fd(int fd, short events, const Wait &w) {
  for (;;) {
    int timeout = -1;
    if (w.kind == Wait::kUntil) {
      int64_t left = w.deadline_ms - now_ms();
      if (left <= 0) {
        errno = ETIMEDOUT;
        return -1;
      }
      timeout = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    }
    struct pollfd p = {fd, events, 0};
    int r = os_syscall_poll(&p, 1, timeout);
    if (r < 0) return -1;
    if (r > 0) return 0;
  }
}

// Waits without giving up on EINTR: for the remaining fragments of a message
// already under way, which must not be abandoned half-way.
int wait_fd_uninterrupted(int fd, short events) {
  const Wait forever = {Wait::kForever, 0};
  for (;;) {
    if (wait_fd(fd, events, forever) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

ssize_t send_packet(int fd, struct iovec *iov, int iovcnt) {
  struct msghdr mh;
  memset(&mh, 0, sizeof(mh));
  mh.msg_iov = iov;
  mh.msg_iovlen = iovcnt;
  return os_syscall_sendmsg(fd, &mh, MSG_NOSIGNAL);
}

ssize_t recv_packet(int fd, struct iovec *iov, int iovcnt, int flags, int *msg_flags) {
  struct msghdr mh;
  memset(&mh, 0, sizeof(mh));
  mh.msg_iov = iov;
  mh.msg_iovlen = iovcnt;
  ssize_t n = os_syscall_recvmsg(fd, &mh, flags);
  *msg_flags = mh.msg_flags;
  return n;
}

// recv_packet for the first packet of a message, which may bring one
// descriptor along (SCM_RIGHTS): it is stored in *passed, close-on-exec,
// after whatever *passed held is closed. A peek installs a copy of it each
// time, which the peeked message owns.
ssize_t recv_first_packet(int fd, struct iovec *iov, int iovcnt, int flags, int *msg_flags,
                          int *passed) {
  if (*passed >= 0) os_syscall_close(*passed);
  *passed = -1;
  union {
    struct cmsghdr align;
    char buf[CMSG_SPACE(sizeof(int))];
  } control;
  struct msghdr mh;
  memset(&mh, 0, sizeof(mh));
  mh.msg_iov = iov;
  mh.msg_iovlen = iovcnt;
  mh.msg_control = control.buf;
  mh.msg_controllen = sizeof(control.buf);
  ssize_t n = os_syscall_recvmsg(fd, &mh, flags | MSG_CMSG_CLOEXEC);
  *msg_flags = mh.msg_flags;
  if (n < 0) return n;
  for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // The hub passes at most one; any further one is nobody's.
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; i++) {
      int got;
      memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      if (*passed < 0) *passed = got;
      else os_syscall_close(got);
    }
  }
  return n;
}

// The errno a failed send reports to the transport's caller.
int send_errno(int e) {
  if (e == EAGAIN || e == EWOULDBLOCK) return EBUSY;
  if (e == EPIPE) return ECONNRESET;
  return e;
}

void frame_init(Frame *h, uint8_t kind) {
  memset(h, 0, sizeof(*h));
  h->version = mts_wire::kVersion;
  h->kind = kind;
}

// The connection and handshake of a new queue.
struct Bound {
  int fd;
  uint32_t sap;
  uint32_t tgid;
  Counters *counters;
  size_t map_size;
};

void unmap_block(Counters *c, size_t size) {
  if (c != nullptr) mts_raw::unmap(c, size);
}

constexpr int kAnsweredError = -2;

// Reads the hub's answer to a bind; 0, or -1 with errno, or kAnsweredError
// with errno the error the hub answered.
int read_bind_answer(int fd, Bound *out) {
  Frame h;
  mts_wire::BindAnswer ans;
  union {
    struct cmsghdr align;
    char buf[CMSG_SPACE(sizeof(int))];
  } control;
  const Wait w = {Wait::kUntil, now_ms() + __atomic_load_n(&bind_wait_ms, __ATOMIC_RELAXED)};
  bool reset_seen = false;
  for (;;) {
    if (wait_fd(fd, POLLIN, w) != 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    struct iovec iov[2] = {{&h, sizeof(h)}, {&ans, sizeof(ans)}};
    struct msghdr mh;
    memset(&mh, 0, sizeof(mh));
    mh.msg_iov = iov;
    mh.msg_iovlen = 2;
    mh.msg_control = control.buf;
    mh.msg_controllen = sizeof(control.buf);
    ssize_t n = os_syscall_recvmsg(fd, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // A pending reset is reported once, ahead of an answer that may still
      // be queued behind it.
      if (errno == ECONNRESET && !reset_seen) {
        reset_seen = true;
        continue;
      }
      return -1;
    }
    int memfd = -1;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
          c->cmsg_len == CMSG_LEN(sizeof(int)))
        memcpy(&memfd, CMSG_DATA(c), sizeof(int));
    }
    if (n == 0) {
      errno = ECONNREFUSED;
      return -1;
    }
    if (static_cast<size_t>(n) < sizeof(h) + sizeof(ans) || h.kind != mts_wire::kFrameBindAnswer) {
      if (memfd >= 0) os_syscall_close(memfd);
      errno = EPROTO;
      return -1;
    }
    if (ans.error != 0) {
      if (memfd >= 0) os_syscall_close(memfd);
      errno = ans.error;
      return kAnsweredError;
    }
    // The kernel drops a passed descriptor that the process has no room
    // for (MSG_CTRUNC): the queue cannot be made for want of a descriptor,
    // as a socket could not be.
    if (memfd < 0 && (mh.msg_flags & MSG_CTRUNC) != 0) {
      errno = EMFILE;
      return -1;
    }
    bool rings = mts_ring::req_ring_of(ans.counters_size) != 0;
    if (memfd < 0 || ans.sap == 0 || (!rings && ans.counters_size != mts_wire::kCountersSize)) {
      if (memfd >= 0) os_syscall_close(memfd);
      errno = EPROTO;
      return -1;
    }
    size_t size = ans.counters_size;
    void *map = mts_raw::map_shared(memfd, size);
    int map_errno = errno;
    os_syscall_close(memfd);
    if (map == MAP_FAILED) {
      errno = map_errno;
      return -1;
    }
    // A forked child never shares the rings of its parent's thread queue:
    // they are not even mapped in it, and the child binds its own.
    if (rings) mts_raw::dont_fork(map, size);
    out->sap = ans.sap;
    out->tgid = ans.tgid;
    out->counters = static_cast<Counters *>(map);
    out->map_size = size;
    return 0;
  }
}

// The hub's socket as the last queue that reached it found it. A program
// may clear its environment after it has started (nginx's workers keep only
// the variables their configuration names), and the queues it binds then
// belong with the ones it has: without MTS_DIR the hub it last reached
// stays its hub. Written under table_lock by whoever connected last.
char last_hub[sizeof(sockaddr_un::sun_path)];

int hub_path(char *buf, size_t size) {
  const char *dir = getenv("MTS_DIR");
  bool named = dir != nullptr && dir[0] != '\0';
  pthread_mutex_lock(&table_lock);
  bool known = !named && last_hub[0] != '\0' && strlen(last_hub) < size;
  if (known) memcpy(buf, last_hub, strlen(last_hub) + 1);
  pthread_mutex_unlock(&table_lock);
  if (known) return 0;
  return mts_wire::dir_path(buf, size, true);
}

void hub_reached(const char *path) {
  pthread_mutex_lock(&table_lock);
  size_t n = strlen(path);
  if (n < sizeof last_hub) memcpy(last_hub, path, n + 1);
  pthread_mutex_unlock(&table_lock);
}

// The request ring a thread queue asks for. A thread that streams one-way
// messages writes on into it while stackd writes what came before to the
// host socket from the ring; an i386 process, whose hundreds of threads may
// each have a queue within 3 GiB of address space, asks for half.
constexpr uint16_t kReqRingKib = sizeof(void *) == 8 ? 1024 : 512;

// Connects to the hub and announces a queue. 0, or -1 with errno (the
// connect's own errno when no hub listens).
int open_queue(int kind, int arg, const uint32_t tmpl[6], const char *name, Bound *out) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  if (hub_path(addr.sun_path, sizeof(addr.sun_path)) != 0) return -1;
  int type = SOCK_SEQPACKET | (kind == kMtsBindThread ? SOCK_CLOEXEC : 0);
  int fd = os_syscall_socket(AF_UNIX, type, 0);
  if (fd < 0) return -1;
  if (fd >= kMaxFd) {
    os_syscall_close(fd);
    errno = EMFILE;
    return -1;
  }
  int size = mts_wire::kSocketBuffer;
  os_syscall_setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  os_syscall_setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));

  int r;
  do {
    r = os_syscall_connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr));
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    int e = errno;
    os_syscall_close(fd);
    errno = e;
    return -1;
  }

  Frame h;
  frame_init(&h, mts_wire::kFrameBind);
  mts_wire::BindRequest req;
  memset(&req, 0, sizeof(req));
  req.kind = kind;
  req.arg = arg;
  if (tmpl != nullptr) memcpy(req.tmpl, tmpl, sizeof(req.tmpl));
  req.vdc = __atomic_load_n(&current_vdc, __ATOMIC_RELAXED);
  req.req_ring_kib = kReqRingKib;
  if (name != nullptr) {
    size_t i = 0;
    for (; i < 32 && name[i] != '\0'; i++) req.name[i] = name[i];
  }
  struct iovec iov[2] = {{&h, sizeof(h)}, {&req, sizeof(req)}};
  ssize_t n;
  do {
    n = send_packet(fd, iov, 2);
  } while (n < 0 && errno == EINTR);
  int send_err = n < 0 ? errno : 0;
  // A hub that refuses the client answers and closes at once, so the send
  // may find the connection closed while the answer is waiting.
  if (send_err == 0 || send_err == EPIPE || send_err == ECONNRESET) {
    int r = read_bind_answer(fd, out);
    if (r == 0 && send_err == 0) {
      out->fd = fd;
      hub_reached(addr.sun_path);
      return 0;
    }
    if (r == 0) unmap_block(out->counters, out->map_size);
    if (r == kAnsweredError || send_err == 0) send_err = errno;
  }
  os_syscall_close(fd);
  errno = send_errno(send_err);
  return -1;
}

// Takes the shared block of a new binding; the rings start empty.
void attach_block(QueueState *st, const Bound &b) {
  st->counters = b.counters;
  st->map_size = b.map_size;
  st->ctl = nullptr;
  st->ring_gen++;
  uint32_t req_size = mts_ring::req_ring_of(b.map_size);
  if (req_size == 0) return;
  void *region = b.counters;
  mts_ring::Control *ctl = mts_ring::control(region);
  st->rep_base = mts_ring::rep_ring(region);
  st->req = {mts_ring::req_ring(region), req_size, &ctl->req_head, &ctl->req_tail, mts_ring::load(ctl->req_head)};
  st->rep_rd = mts_ring::load(ctl->rep_tail);
  if (st->ring_fd >= 0) os_syscall_close(st->ring_fd);
  st->ring_fd = -1;
  st->ctl = ctl;
}

// Lets go of the shared block (the descriptor is no longer this queue).
void detach_block(QueueState *st) {
  st->ctl = nullptr;
  unmap_block(st->counters, st->map_size);
  st->counters = nullptr;
  if (st->ring_fd >= 0) os_syscall_close(st->ring_fd);
  st->ring_fd = -1;
}

void fill_state(QueueState *st, int kind, int arg, const uint32_t tmpl[6], const char *name,
                const Bound &b) {
  st->tgid = b.tgid;
  st->kind = kind;
  st->arg = arg;
  if (tmpl != nullptr) memcpy(st->tmpl, tmpl, sizeof(st->tmpl));
  else memset(st->tmpl, 0, sizeof(st->tmpl));
  memset(st->name, 0, sizeof(st->name));
  if (name != nullptr) {
    for (size_t i = 0; i < 32 && name[i] != '\0'; i++) st->name[i] = name[i];
  }
  st->owner = getpid();
  st->quiet_ms = 0;
  attach_block(st, b);
  __atomic_store_n(&st->sap, b.sap, __ATOMIC_RELEASE);
}

int set_quiet(int fd, uint32_t ms) {
  struct timeval tv = {static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  return os_syscall_setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

RxBuf *buf_get(QueueState *st) {
  RxBuf *b = nullptr;
  st->cache_lock.lock();
  b = st->cache;
  st->cache = nullptr;
  st->cache_lock.unlock();
  if (b != nullptr) return b;
  pool_lock.lock();
  if (pool_count > 0) b = pool[--pool_count];
  pool_lock.unlock();
  if (b != nullptr) return b;
  b = static_cast<RxBuf *>(malloc(sizeof(RxBuf) + mts_wire::kPacketData));
  if (b == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  b->cap = mts_wire::kPacketData;
  b->pooled = 1;
  b->fd = -1;
  return b;
}

// st may be null (the queue has gone): the buffer goes to the pool. A
// descriptor that came with the message and that nobody took goes with it.
void buf_put(QueueState *st, RxBuf *b) {
  if (b->fd >= 0) {
    int e = errno;
    os_syscall_close(b->fd);
    b->fd = -1;
    errno = e;
  }
  if (b->pooled == 0) {
    free(b);
    return;
  }
  if (st != nullptr && __atomic_load_n(&st->sap, __ATOMIC_ACQUIRE) != 0) {
    st->cache_lock.lock();
    bool kept = st->cache == nullptr;
    if (kept) st->cache = b;
    st->cache_lock.unlock();
    if (kept) return;
  }
  pool_lock.lock();
  bool pooled = pool_count < kPoolMax;
  if (pooled) pool[pool_count++] = b;
  pool_lock.unlock();
  if (!pooled) free(b);
}

// Handle layout, the same on both ABIs: magic at 0, the payload pointer in
// 8 bytes at 4, then size, token, flags and the sender's SAP.
constexpr size_t kHOffPayload = 4;
constexpr size_t kHOffSize = 12;
constexpr size_t kHOffToken = 16;
constexpr size_t kHOffFlags = 20;
constexpr size_t kHOffSrc = 24;
static_assert(kHOffSrc + 4 <= kMtsHandleSize, "handle fits");
constexpr uint32_t kHandleSent = 1;      // filled by mts_send: nothing owned
constexpr uint32_t kHandleReceived = 2;  // owns an RxBuf

uint32_t h_get32(const void *h, size_t off) {
  uint32_t v;
  memcpy(&v, static_cast<const uint8_t *>(h) + off, 4);
  return v;
}

void h_put32(void *h, size_t off, uint32_t v) { memcpy(static_cast<uint8_t *>(h) + off, &v, 4); }

void *h_payload(const void *h) {
  uint64_t v;
  memcpy(&v, static_cast<const uint8_t *>(h) + kHOffPayload, 8);
  return reinterpret_cast<void *>(static_cast<uintptr_t>(v));
}

void h_fill(void *h, const void *payload, uint32_t size, uint32_t token, uint32_t flags,
            uint32_t src) {
  uint64_t p = reinterpret_cast<uintptr_t>(payload);
  h_put32(h, 0, kMtsHandleMagic);
  memcpy(static_cast<uint8_t *>(h) + kHOffPayload, &p, 8);
  h_put32(h, kHOffSize, size);
  h_put32(h, kHOffToken, token);
  h_put32(h, kHOffFlags, flags);
  h_put32(h, kHOffSrc, src);
}

// Walks the logical concatenation of a message and its attached pieces and
// hands out up to one packet's worth as iovecs.
struct Cursor {
  const void *payload;
  size_t len;
  const struct iovec *pieces;
  size_t npieces;
  size_t seg;   // 0 the payload, 1 + i piece i
  size_t off;   // offset inside the current segment

  bool segment(size_t i, const uint8_t **base, size_t *n) const {
    if (i == 0) {
      *base = static_cast<const uint8_t *>(payload);
      *n = len;
      return true;
    }
    if (i - 1 >= npieces) return false;
    *base = static_cast<const uint8_t *>(pieces[i - 1].iov_base);
    *n = pieces[i - 1].iov_len;
    return true;
  }

  // Fills iov (room entries) with at most limit bytes; answers the bytes.
  size_t take(struct iovec *iov, int room, int *used, size_t limit) {
    size_t bytes = 0;
    *used = 0;
    const uint8_t *base;
    size_t n;
    while (bytes < limit && *used < room && segment(seg, &base, &n)) {
      size_t left = n - off;
      if (left == 0) {
        seg++;
        off = 0;
        continue;
      }
      size_t chunk = left < limit - bytes ? left : limit - bytes;
      iov[*used].iov_base = const_cast<uint8_t *>(base + off);
      iov[*used].iov_len = chunk;
      (*used)++;
      bytes += chunk;
      off += chunk;
    }
    return bytes;
  }
};

// Sends one message as one packet or as fragments. 0, or -1 with errno.
int send_message(int fd, QueueState *st, Frame *h, Cursor *cur, uint64_t total) {
  struct iovec iov[kIovMax];
  iov[0].iov_base = h;
  iov[0].iov_len = sizeof(*h);
  int used = 0;
  size_t chunk = cur->take(iov + 1, kIovMax - 1, &used, mts_wire::kPacketData);
  if (chunk == total) {
    h->flags |= mts_wire::kFlagFirst;
    if (send_packet(fd, iov, 1 + used) < 0) {
      errno = send_errno(errno);
      return -1;
    }
    return 0;
  }

  pthread_mutex_lock(&st->send_lock);
  uint64_t off = 0;
  bool first = true;
  int result = 0;
  for (;;) {
    uint16_t keep = h->flags & (mts_wire::kFlagOneway | mts_wire::kFlagReply);
    h->flags = keep | (first ? mts_wire::kFlagFirst : 0) |
               (off + chunk < total ? mts_wire::kFlagMore : 0);
    h->frag_off = static_cast<uint32_t>(off);
    ssize_t n;
    for (;;) {
      n = send_packet(fd, iov, 1 + used);
      if (n >= 0 || first) break;
      // Part of the message has left: finish it whatever happens meanwhile.
      if (errno == EINTR) continue;
      if (errno == EAGAIN && wait_fd_uninterrupted(fd, POLLOUT) == 0) continue;
      break;
    }
    if (n < 0) {
      result = -1;
      errno = send_errno(errno);
      break;
    }
    first = false;
    off += chunk;
    if (off >= total) break;
    chunk = cur->take(iov + 1, kIovMax - 1, &used, mts_wire::kPacketData);
  }
  int e = errno;
  pthread_mutex_unlock(&st->send_lock);
  errno = e;
  return result;
}

// A receive in progress (one handle's worth).
struct RecvCall {
  int fd;
  QueueState *st;
  Wait wait;
  bool peek;
};

// Receives the rest of a fragmented message into big, after its first
// packet (already there, got bytes). Waits as long as it takes: the hub
// sends a message's fragments back to back. 0, or -1 with errno.
int recv_rest(int fd, const Frame &first, RxBuf *big, size_t got, size_t total) {
  while (got < total) {
    Frame h;
    struct iovec iov[2] = {{&h, sizeof(h)}, {big->data + got, total - got}};
    int mf = 0;
    ssize_t n = recv_packet(fd, iov, 2, MSG_DONTWAIT, &mf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && wait_fd_uninterrupted(fd, POLLIN) == 0) continue;
      return -1;
    }
    if (n == 0) {
      errno = ECONNRESET;
      return -1;
    }
    size_t len = static_cast<size_t>(n) < sizeof(h) ? 0 : static_cast<size_t>(n) - sizeof(h);
    bool more = (h.flags & mts_wire::kFlagMore) != 0;
    if ((mf & MSG_TRUNC) != 0 || static_cast<size_t>(n) < sizeof(h) ||
        h.kind != mts_wire::kFrameData || (h.flags & mts_wire::kFlagFirst) != 0 ||
        h.frag_off != got || h.token != first.token || h.msg_len != first.msg_len ||
        h.att_len != first.att_len || len == 0 || more != (got + len < total)) {
      errno = EPROTO;
      return -1;
    }
    got += len;
  }
  return 0;
}

RxBuf *buf_alloc(uint64_t size) {
  RxBuf *b = static_cast<RxBuf *>(malloc(sizeof(RxBuf) + size));
  if (b == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  b->cap = static_cast<uint32_t>(size);
  b->pooled = 0;
  b->fd = -1;
  return b;
}

// A copy of a held message for a peek, with a duplicate of the descriptor
// it brings, which the copy owns as a peeked message does.
RxBuf *held_copy(const Held *m) {
  RxBuf *copy = buf_alloc(m->size);
  if (copy == nullptr) return nullptr;
  memcpy(copy->data, m->buf->data, m->size);
  if (m->buf->fd >= 0) copy->fd = os_syscall_fcntl(m->buf->fd, F_DUPFD_CLOEXEC, 0);
  return copy;
}

// Answers the oldest held message of the queue into handle: itself, or a
// copy for a peek. 1 when there was one, 0 when none, -1 with ENOMEM.
int take_held(QueueState *st, bool peek, void *handle) {
  if (__atomic_load_n(&st->held, __ATOMIC_ACQUIRE) == nullptr) return 0;
  pthread_mutex_lock(&st->held_lock);
  Held *m = st->held;
  if (m != nullptr && !peek) st->held = m->next;
  RxBuf *copy = m != nullptr && peek ? held_copy(m) : nullptr;
  uint32_t size = m != nullptr ? m->size : 0;
  if (peek && m != nullptr && copy != nullptr)
    h_fill(handle, copy->data, size, m->token, m->flags, m->src);
  pthread_mutex_unlock(&st->held_lock);
  if (m == nullptr) return 0;
  if (peek) return copy != nullptr ? 1 : -1;
  h_fill(handle, m->buf->data, size, m->token, m->flags, m->src);
  // Claimed and taken at once: it was counted as queued all along.
  __atomic_sub_fetch(&st->counters->msgs, 1, __ATOMIC_SEQ_CST);
  __atomic_sub_fetch(&st->counters->bytes, size, __ATOMIC_SEQ_CST);
  free(m);
  return 1;
}

void drop_held(QueueState *st) {
  pthread_mutex_lock(&st->held_lock);
  Held *m = st->held;
  st->held = nullptr;
  pthread_mutex_unlock(&st->held_lock);
  while (m != nullptr) {
    Held *next = m->next;
    buf_put(nullptr, m->buf);
    free(m);
    m = next;
  }
}

// Asks the hub for an empty packet on fd's connection when nothing else is
// queued there.
ssize_t send_nudge(int fd) {
  Frame nudge;
  frame_init(&nudge, mts_wire::kFrameNudge);
  struct iovec iov = {&nudge, sizeof(nudge)};
  struct msghdr mh;
  memset(&mh, 0, sizeof(mh));
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  return os_syscall_sendmsg(fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Keeps a message a peek took (buf, which it then owns) and answers a copy
// into handle. 0, or -1 with ENOMEM: the message is lost then, and no
// longer counted as queued.
int hold(const RecvCall &c, RxBuf *buf, uint32_t size, uint32_t token, uint32_t flags, uint32_t src,
         void *handle) {
  Held *m = static_cast<Held *>(malloc(sizeof(Held)));
  if (m != nullptr) *m = Held{buf, size, token, flags, src, nullptr};
  RxBuf *copy = m != nullptr ? held_copy(m) : nullptr;
  if (copy == nullptr) {
    free(m);
    buf_put(c.st, buf);
    __atomic_sub_fetch(&c.st->counters->msgs, 1, __ATOMIC_SEQ_CST);
    __atomic_sub_fetch(&c.st->counters->bytes, size, __ATOMIC_SEQ_CST);
    errno = ENOMEM;
    return -1;
  }
  pthread_mutex_lock(&c.st->held_lock);
  Held **tail = &c.st->held;
  while (*tail != nullptr) tail = &(*tail)->next;
  __atomic_store_n(tail, m, __ATOMIC_RELEASE);
  pthread_mutex_unlock(&c.st->held_lock);
  // The descriptor stays readable for what it now holds: the hub sends an
  // empty packet when nothing else is queued on the connection.
  send_nudge(c.fd);
  h_fill(handle, copy->data, size, token, flags, src);
  return 0;
}

bool is_nudge(const Frame &h, ssize_t n) {
  return n == static_cast<ssize_t>(sizeof(h)) && h.version == mts_wire::kVersion &&
         h.kind == mts_wire::kFrameNudge;
}


// The rings of a thread queue (platform/mts/ring.h).

// How long a receive spins on the reply ring before it sleeps on the
// descriptor. It starts at kSpinNs and follows what the waits of the queue
// take: a reply that came soon after the spin ended doubles it (up to
// kSpinMaxNs), one that came long after halves it (down to kSpinMinNs), so
// that a queue whose answers come quickly spins for them and one that waits
// long (a receive on an idle socket) hardly spins at all.
constexpr int64_t kSpinNs = 50000;
constexpr int64_t kSpinMinNs = 5000;
constexpr int64_t kSpinMaxNs = 250000;
// A spin gives up the processor this often. A wake-up through a socket
// asks the kernel to run the woken task on the waker's processor when none
// is idle, so that on a busy machine the hub, woken by this thread's
// doorbell, can sit behind it on the same processor; a spin that never
// yields would keep it from serving the request the spin waits for until
// the spin ends (250 us a message in a 64 KiB stream on a loaded machine).
constexpr int64_t kSpinYieldNs = 5000;
constexpr uint32_t kHandleRing = 4;  // the payload lies in the reply ring

int64_t now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Sends an empty frame of kind on the connection, never waiting; a full
// connection already holds what makes the other side look. False when the
// other side has gone.
bool ring_signal(int fd, uint8_t kind) {
  int e = errno;
  Frame h;
  frame_init(&h, kind);
  struct iovec iov = {&h, sizeof(h)};
  struct msghdr mh;
  memset(&mh, 0, sizeof(mh));
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  ssize_t n = os_syscall_sendmsg(fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
  bool gone = n < 0 && (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN);
  errno = e;
  return !gone;
}

// The descriptor of a queue with rings is readable whenever a reply waits
// in the ring and no receive looks at it: the hub sends a wake-up
// (kFrameWake, its token the ring's head after the reply) for what it
// publishes while no receive looks, and for a reply that joins others not
// yet given back (a receive takes only one). A receive that has taken a
// reply and stops looking reads the wake-ups that announced only what has
// been taken (and nudges, once nothing waits), so that the descriptor is
// not left readable with nothing to receive. It first lets the hub finish
// the wake-ups it had decided on before the receive began to look, so that
// none of them arrives after this. The counts spare the system calls when
// there is nothing to read.
void stop_looking(int fd, QueueState *st) {
  mts_ring::Control *ctl = st->ctl;
  mts_ring::store(ctl->client_looks, 0);
  mts_ring::fence();
  int64_t give_up = 0;
  for (int i = 0; mts_ring::load(ctl->wakes_done) != mts_ring::load(ctl->wakes_meant); i++) {
    // A few microseconds of the hub's; a hub that died meanwhile is not
    // waited for long.
    if (i < 100) {
      __builtin_ia32_pause();
      continue;
    }
    if (give_up == 0) give_up = now_ms() + 100;
    if (now_ms() > give_up) break;
    sched_yield();
  }
  if (mts_ring::load(ctl->wakes_sent) != mts_ring::load(ctl->wakes_taken) &&
      pthread_mutex_trylock(&st->wake_lock) == 0) {
    int e = errno;
    while (mts_ring::load(ctl->wakes_sent) != mts_ring::load(ctl->wakes_taken)) {
      Frame h;
      struct iovec iov = {&h, sizeof(h)};
      int mf = 0;
      ssize_t n = recv_packet(fd, &iov, 1, MSG_DONTWAIT | MSG_PEEK, &mf);
      if (n != static_cast<ssize_t>(sizeof(h)) || h.version != mts_wire::kVersion) break;
      uint32_t rd = __atomic_load_n(&st->rep_rd, __ATOMIC_RELAXED);
      bool waiting = mts_ring::load(ctl->rep_head) != rd ||
                     __atomic_load_n(&st->held, __ATOMIC_ACQUIRE) != nullptr;
      bool stale = (h.kind == mts_wire::kFrameWake && static_cast<int32_t>(h.token - rd) <= 0) ||
                   (h.kind == mts_wire::kFrameNudge && !waiting);
      if (!stale) break;
      if (recv_packet(fd, &iov, 1, MSG_DONTWAIT, &mf) != static_cast<ssize_t>(sizeof(h))) break;
      mts_ring::store(ctl->wakes_taken, mts_ring::load(ctl->wakes_taken) + 1);
    }
    pthread_mutex_unlock(&st->wake_lock);
    errno = e;
  }
}

void start_looking(QueueState *st) {
  mts_ring::store(st->ctl->client_looks, 1);
  mts_ring::fence();
}

// Waits for a packet on the connection of a queue with rings and reads it:
// 0 when it was a wake-up or a nudge (look at the ring again), or a
// descriptor that comes ahead of its message (kept); -1 with errno
// ETIMEDOUT, EINTR, ECONNRESET, or EPROTO for anything else, which the hub
// never sends there.
int ring_wait(const RecvCall &c) {
  QueueState *st = c.st;
  if (c.wait.kind == Wait::kUntil && wait_fd(c.fd, POLLIN, c.wait) != 0) return -1;
  Frame h;
  uint8_t rest[64];
  struct iovec iov[2] = {{&h, sizeof(h)}, {rest, sizeof(rest)}};
  int mf = 0;
  int passed = -1;
  pthread_mutex_lock(&st->wake_lock);
  int flags = c.wait.kind == Wait::kForever ? 0 : MSG_DONTWAIT;
  ssize_t n = recv_first_packet(c.fd, iov, 2, flags, &mf, &passed);
  int e = errno;
  int r = 0;
  if (n == 0) {
    e = ECONNRESET;
    r = -1;
  } else if (n < 0) {
    // A blocking receive that the kernel's receive time-out ended, or one
    // that a racing receiver left nothing to.
    if (e == EAGAIN) e = c.wait.kind == Wait::kForever && st->quiet_ms != 0 ? ETIMEDOUT : 0;
    r = e == 0 ? 0 : -1;
  } else if (n == static_cast<ssize_t>(sizeof(h)) && h.version == mts_wire::kVersion &&
             (h.kind == mts_wire::kFrameWake || h.kind == mts_wire::kFrameNudge)) {
    mts_ring::store(st->ctl->wakes_taken, mts_ring::load(st->ctl->wakes_taken) + 1);
  } else if (n == static_cast<ssize_t>(sizeof(h)) && h.version == mts_wire::kVersion &&
             h.kind == mts_wire::kFrameFd && passed >= 0) {
    if (st->ring_fd >= 0) os_syscall_close(st->ring_fd);
    st->ring_fd = passed;
    st->ring_fd_token = h.token;
    passed = -1;
  } else {
    e = EPROTO;
    r = -1;
  }
  pthread_mutex_unlock(&st->wake_lock);
  if (passed >= 0) os_syscall_close(passed);
  errno = e;
  return r;
}

// Spins on the reply ring for up to spin ns, the receive looking at it
// (the hub sends no wake-up meanwhile). Answers the time it spun.
int64_t ring_spin(QueueState *st, int64_t spin) {
  mts_ring::Control *ctl = st->ctl;
  int64_t start = now_ns();
  int64_t now = start;
  int64_t yielded = start;
  uint32_t cpu = mts_ring::this_cpu();
  mts_ring::tell_cpu(ctl->client_cpu, cpu);
  for (int i = 0; mts_ring::load(ctl->rep_head) == __atomic_load_n(&st->rep_rd, __ATOMIC_RELAXED); i++) {
    __builtin_ia32_pause();
    if ((i & 63) != 63) continue;
    now = now_ns();
    if (now - start >= spin) break;
    if ((cpu != 0 && mts_ring::load(ctl->hub_cpu) == cpu) || now - yielded >= kSpinYieldNs) {
      sched_yield();
      yielded = now;
    }
  }
  return now - start;
}

// The spin of a receive on st, and what to learn from a wait that slept.
int64_t spin_of(const QueueState *st) {
  uint32_t s = __atomic_load_n(&st->spin_ns, __ATOMIC_RELAXED);
  return s == 0 ? kSpinNs : s;
}

void learn_spin(QueueState *st, int64_t spin, int64_t waited) {
  int64_t next = spin;
  if (waited < 4 * spin) next = spin * 2 < kSpinMaxNs ? spin * 2 : kSpinMaxNs;
  else next = spin / 2 > kSpinMinNs ? spin / 2 : kSpinMinNs;
  __atomic_store_n(&st->spin_ns, static_cast<uint32_t>(next), __ATOMIC_RELAXED);
}

// Gives back the reply records taken and marked done, in ring order.
// Caller holds ring_lock.
void ring_release_locked(QueueState *st) {
  mts_ring::Control *ctl = st->ctl;
  uint32_t tail = mts_ring::load(ctl->rep_tail);
  while (tail != st->rep_rd) {
    mts_ring::RecHead rh;
    memcpy(&rh, st->rep_base + tail % mts_ring::kRepRingSize, sizeof rh);
    if ((rh.kind & mts_ring::kRecDone) == 0) break;
    tail += mts_ring::record_bytes(rh.size);
  }
  mts_ring::store(ctl->rep_tail, tail);
}

// Marks the reply record whose data starts at payload as done and gives
// back what can go; a hub that waits for room is told.
void ring_give_back(int fd, QueueState *st, uint8_t *payload) {
  uint8_t *rec = payload - sizeof(Frame) - sizeof(mts_ring::RecHead);
  st->ring_lock.lock();
  uint32_t kind;
  memcpy(&kind, rec + offsetof(mts_ring::RecHead, kind), sizeof kind);
  kind |= mts_ring::kRecDone;
  memcpy(rec + offsetof(mts_ring::RecHead, kind), &kind, sizeof kind);
  ring_release_locked(st);
  st->ring_lock.unlock();
  mts_ring::fence();
  if (mts_ring::load(st->ctl->hub_waits_room) != 0) ring_signal(fd, mts_wire::kFrameDoorbell);
}

// The next reply record, skip records given back on the way: its head in
// *rh and its start in *pos, rep_rd moved past it unless peek. 1 when there
// is one, 0 when none, -1 with EPROTO when the ring is broken. Caller holds
// ring_lock.
int ring_next_locked(QueueState *st, bool peek, mts_ring::RecHead *rh, uint32_t *pos) {
  for (;;) {
    uint32_t head = mts_ring::load(st->ctl->rep_head);
    if (st->rep_rd == head) return 0;
    if (!mts_ring::record_at(st->rep_base, mts_ring::kRepRingSize, st->rep_rd, head, rh)) {
      errno = EPROTO;
      return -1;
    }
    if ((rh->kind & ~static_cast<uint32_t>(mts_ring::kRecDone)) == mts_ring::kRecSkip) {
      uint32_t done = rh->kind | mts_ring::kRecDone;
      memcpy(st->rep_base + st->rep_rd % mts_ring::kRepRingSize + offsetof(mts_ring::RecHead, kind), &done,
             sizeof done);
      st->rep_rd += mts_ring::record_bytes(rh->size);
      ring_release_locked(st);
      continue;
    }
    *pos = st->rep_rd;
    if (!peek) st->rep_rd += mts_ring::record_bytes(rh->size);
    return 1;
  }
}

uint8_t *rec_data(QueueState *st, uint32_t pos) {
  return st->rep_base + pos % mts_ring::kRepRingSize + sizeof(mts_ring::RecHead) + sizeof(Frame);
}

// The descriptor that came ahead of the message of token: kept by a wait,
// or still on the connection, where the hub put it before the message.
int ring_take_fd(int fd, QueueState *st, uint32_t token) {
  pthread_mutex_lock(&st->wake_lock);
  for (int i = 0; i < 64 && !(st->ring_fd >= 0 && st->ring_fd_token == token); i++) {
    Frame h;
    uint8_t rest[64];
    struct iovec iov[2] = {{&h, sizeof(h)}, {rest, sizeof(rest)}};
    int mf = 0, passed = -1;
    ssize_t n = recv_first_packet(fd, iov, 2, MSG_DONTWAIT, &mf, &passed);
    if (n < static_cast<ssize_t>(sizeof(h))) break;
    if (h.kind == mts_wire::kFrameWake || h.kind == mts_wire::kFrameNudge)
      mts_ring::store(st->ctl->wakes_taken, mts_ring::load(st->ctl->wakes_taken) + 1);
    if (h.kind == mts_wire::kFrameFd && passed >= 0) {
      if (st->ring_fd >= 0) os_syscall_close(st->ring_fd);
      st->ring_fd = passed;
      st->ring_fd_token = h.token;
      passed = -1;
    }
    if (passed >= 0) os_syscall_close(passed);
  }
  int got = -1;
  if (st->ring_fd >= 0 && st->ring_fd_token == token) {
    got = st->ring_fd;
    st->ring_fd = -1;
  }
  pthread_mutex_unlock(&st->wake_lock);
  return got;
}

// Copies a message out of the ring into a buffer of its own: one that
// comes in fragments (the rest awaited as the hub publishes it), one that
// brings a descriptor, or one a peek looks at. first is the record at pos,
// already taken (or, for a peek of a message of one record, left in place).
// 0 with *out filled, or -1 with errno.
int ring_copy_out(const RecvCall &c, const mts_ring::RecHead &first, uint32_t pos, bool peek, RxBuf **out,
                  Frame *fh) {
  QueueState *st = c.st;
  memcpy(fh, st->rep_base + pos % mts_ring::kRepRingSize + sizeof(mts_ring::RecHead), sizeof(Frame));
  uint64_t total = uint64_t{fh->msg_len} + fh->att_len;
  uint32_t got = first.size - static_cast<uint32_t>(sizeof(Frame));
  bool more = (fh->flags & mts_wire::kFlagMore) != 0;
  if (fh->kind != mts_wire::kFrameData || (fh->flags & mts_wire::kFlagFirst) == 0 || fh->frag_off != 0 ||
      total > kMtsMaxMessage || (more ? got == 0 || got >= total : got != total) || (peek && more)) {
    errno = EPROTO;
    return -1;
  }
  RxBuf *buf = buf_alloc(total);
  if (buf == nullptr) return -1;
  memcpy(buf->data, rec_data(st, pos), got);
  if (!peek) ring_give_back(c.fd, st, rec_data(st, pos));
  while (got < total) {
    mts_ring::RecHead rh;
    uint32_t at;
    st->ring_lock.lock();
    int r = ring_next_locked(st, false, &rh, &at);
    st->ring_lock.unlock();
    if (r < 0) {
      free(buf);
      return -1;
    }
    if (r == 0) {
      // The hub publishes the rest as the room given back allows: a
      // message under way is awaited whatever happens meanwhile.
      ring_spin(st, spin_of(st));
      RecvCall rest = {c.fd, st, {Wait::kForever, 0}, false};
      mts_ring::store(st->ctl->client_looks, 0);
      mts_ring::fence();
      int w = mts_ring::load(st->ctl->rep_head) == st->rep_rd ? ring_wait(rest) : 0;
      int e = errno;
      start_looking(st);
      if (w != 0 && e != EINTR && e != ETIMEDOUT) {
        free(buf);
        errno = e;
        return -1;
      }
      continue;
    }
    Frame h;
    memcpy(&h, st->rep_base + at % mts_ring::kRepRingSize + sizeof(mts_ring::RecHead), sizeof(Frame));
    uint32_t len = rh.size - static_cast<uint32_t>(sizeof(Frame));
    bool last = (h.flags & mts_wire::kFlagMore) == 0;
    bool ok = h.kind == mts_wire::kFrameData && (h.flags & mts_wire::kFlagFirst) == 0 && h.frag_off == got &&
              h.token == fh->token && len != 0 && got + len <= total && last == (got + len == total);
    if (ok) memcpy(buf->data + got, rec_data(st, at), len);
    ring_give_back(c.fd, st, rec_data(st, at));
    if (!ok) {
      free(buf);
      errno = EPROTO;
      return -1;
    }
    got += len;
  }
  if ((fh->flags & mts_wire::kFlagFd) != 0 && !peek) buf->fd = ring_take_fd(c.fd, st, fh->token);
  *out = buf;
  return 0;
}

// Takes the next reply from the ring into handle: 1 when there was one, 0
// when the ring is empty, -1 with errno. A message of one record is handed
// out where it lies, to be given back by mts_drop; a taker subtracts its
// bytes from the counts (its claim on the message count is the caller's).
int ring_take(const RecvCall &c, void *handle) {
  QueueState *st = c.st;
  mts_ring::RecHead rh;
  uint32_t pos;
  st->ring_lock.lock();
  int r = ring_next_locked(st, true, &rh, &pos);
  if (r <= 0) {
    st->ring_lock.unlock();
    return r;
  }
  Frame h;
  memcpy(&h, st->rep_base + pos % mts_ring::kRepRingSize + sizeof(mts_ring::RecHead), sizeof(Frame));
  bool whole = (h.flags & (mts_wire::kFlagMore | mts_wire::kFlagFd)) == 0;
  // A peek at a message of several records takes it, to be held.
  bool take = !c.peek || !whole;
  if (take) st->rep_rd += mts_ring::record_bytes(rh.size);
  uint32_t size = rh.size - static_cast<uint32_t>(sizeof(Frame));
  uint32_t hflags = kHandleReceived | (static_cast<uint32_t>(h.flags) << 8);
  if (whole && !c.peek) {
    if (h.kind != mts_wire::kFrameData || (h.flags & mts_wire::kFlagFirst) == 0 || h.frag_off != 0 ||
        uint64_t{h.msg_len} + h.att_len != size) {
      st->ring_lock.unlock();
      ring_give_back(c.fd, st, rec_data(st, pos));
      errno = EPROTO;
      return -1;
    }
    st->ring_lock.unlock();
    h_fill(handle, rec_data(st, pos), size, h.token, hflags | kHandleRing | (uint32_t{st->ring_gen} << 24),
           h.src_sap);
    __atomic_sub_fetch(&st->counters->bytes, size, __ATOMIC_SEQ_CST);
    return 1;
  }
  st->ring_lock.unlock();
  RxBuf *buf = nullptr;
  Frame fh;
  if (ring_copy_out(c, rh, pos, !take, &buf, &fh) != 0) return -1;
  uint32_t total = static_cast<uint32_t>(uint64_t{fh.msg_len} + fh.att_len);
  // A peek at a message of one record gets a copy and leaves it in the
  // ring; one at a message of several holds what it took.
  if (c.peek && !take) {
    h_fill(handle, buf->data, total, fh.token, hflags, fh.src_sap);
    return 1;
  }
  if (c.peek) return hold(c, buf, total, fh.token, hflags, fh.src_sap, handle) == 0 ? 1 : -1;
  h_fill(handle, buf->data, total, fh.token, hflags, fh.src_sap);
  __atomic_sub_fetch(&st->counters->bytes, total, __ATOMIC_SEQ_CST);
  return 1;
}

// A receive on a queue with rings: the reply ring first, a spin on it, then
// the descriptor until the hub's wake-up.
int ring_recv(const RecvCall &c, void *handle) {
  Counters *ctr = c.st->counters;
  bool claimed = !c.peek;
  if (claimed) __atomic_sub_fetch(&ctr->msgs, 1, __ATOMIC_SEQ_CST);
  bool spun = false;
  bool slept = false;
  int64_t spin = 0;
  int64_t start = 0;
  start_looking(c.st);
  int r;
  for (;;) {
    r = ring_take(c, handle);
    if (r > 0) {
      if (slept) learn_spin(c.st, spin, now_ns() - start);
      break;
    }
    if (r == 0 && c.wait.kind == Wait::kNone) errno = ENOMSG;
    if (r < 0 || c.wait.kind == Wait::kNone) break;
    if (!spun) {
      start = now_ns();
      spin = spin_of(c.st);
      ring_spin(c.st, spin);
      spun = true;
      continue;
    }
    // Asleep until the hub's wake-up: it is told that nobody looks, and the
    // ring looked at once more after saying so.
    mts_ring::store(c.st->ctl->client_looks, 0);
    mts_ring::fence();
    if (mts_ring::load(c.st->ctl->rep_head) != __atomic_load_n(&c.st->rep_rd, __ATOMIC_RELAXED)) {
      start_looking(c.st);
      continue;
    }
    slept = true;
    int w = ring_wait(c);
    start_looking(c.st);
    if (w != 0) break;
  }
  int e = errno;
  stop_looking(c.fd, c.st);
  if (r > 0) return 0;
  if (claimed) __atomic_add_fetch(&ctr->msgs, 1, __ATOMIC_SEQ_CST);
  errno = e;
  return -1;
}

// Sends a message through the request ring, in records of at most
// kRecordData bytes, waiting for room as a full connection would make a
// blocking send wait. 0, or -1 with errno (EINTR or EBUSY before anything
// left, ECONNRESET when the hub has gone).
int ring_send(int fd, QueueState *st, Frame *h, Cursor *cur, uint64_t total) {
  mts_ring::Control *ctl = st->ctl;
  pthread_mutex_lock(&st->send_lock);
  uint64_t off = 0;
  bool first = true;
  int result = 0;
  int err = 0;
  uint16_t keep = h->flags & (mts_wire::kFlagOneway | mts_wire::kFlagReply);
  while (first || off < total) {
    // A hub that closed the connection takes nothing more, as a closed
    // connection refuses a send.
    if (mts_ring::load(ctl->hub_closed) != 0) {
      err = ECONNRESET;
      result = -1;
      break;
    }
    uint32_t chunk = total - off < mts_ring::kRecordData ? static_cast<uint32_t>(total - off) : mts_ring::kRecordData;
    uint8_t *p;
    while ((p = st->req.reserve(static_cast<uint32_t>(sizeof(Frame)) + chunk)) == nullptr) {
      if (first && (os_syscall_fcntl(fd, F_GETFL, 0) & O_NONBLOCK) != 0) {
        err = EBUSY;
        break;
      }
      // The hub frees room as it takes records; it is asked to say so.
      mts_ring::store(ctl->client_waits_room, 1);
      mts_ring::fence();
      if (st->req.reserve(static_cast<uint32_t>(sizeof(Frame)) + chunk) == nullptr) {
        struct pollfd pf = {fd, POLLIN, 0};
        int n = os_syscall_poll(&pf, 1, 100);
        if (n < 0 && errno == EINTR && first) {
          err = EINTR;
          break;
        }
        if (n > 0 && (pf.revents & (POLLHUP | POLLERR)) != 0) {
          err = ECONNRESET;
          break;
        }
        stop_looking(fd, st);
      }
      mts_ring::store(ctl->client_waits_room, 0);
    }
    if (p == nullptr) {
      mts_ring::store(ctl->client_waits_room, 0);
      result = -1;
      break;
    }
    h->flags = keep | (first ? mts_wire::kFlagFirst : 0) | (off + chunk < total ? mts_wire::kFlagMore : 0);
    h->frag_off = static_cast<uint32_t>(off);
    memcpy(p, h, sizeof(Frame));
    uint8_t *dst = p + sizeof(Frame);
    struct iovec iov[kIovMax];
    uint32_t copied = 0;
    while (copied < chunk) {
      int used = 0;
      size_t n = cur->take(iov, kIovMax, &used, chunk - copied);
      for (int i = 0; i < used; i++) {
        memcpy(dst + copied, iov[i].iov_base, iov[i].iov_len);
        copied += static_cast<uint32_t>(iov[i].iov_len);
      }
      if (n == 0) break;
    }
    mts_ring::tell_cpu(ctl->client_cpu, mts_ring::this_cpu());
    st->req.publish(static_cast<uint32_t>(sizeof(Frame)) + chunk);
    mts_ring::fence();
    if (mts_ring::load(ctl->hub_polls) == 0 && !ring_signal(fd, mts_wire::kFrameDoorbell)) {
      err = ECONNRESET;
      result = -1;
      break;
    }
    first = false;
    off += chunk;
  }
  pthread_mutex_unlock(&st->send_lock);
  if (result != 0) errno = err;
  return result;
}

int recv_one(const RecvCall &c, void *handle) {
  int r = take_held(c.st, c.peek, handle);
  if (r != 0) return r > 0 ? 0 : -1;
  if (c.st->ctl != nullptr) return ring_recv(c, handle);
  Counters *ctr = c.st->counters;
  // A peek looks at the head packet where it lies, unless that packet is a
  // nudge or the first of several: then the peek takes it (holding) and, a
  // message, keeps it for the next receive.
  bool peek = c.peek;
  bool holding = false;
  // Claim before taking, so that the count never shows a message that a
  // receiver is already taking; give the claim back if nothing was taken.
  // A held message stays counted: nothing is claimed for it.
  bool claimed = !c.peek;
  if (claimed) __atomic_sub_fetch(&ctr->msgs, 1, __ATOMIC_SEQ_CST);
  RxBuf *buf = buf_get(c.st);
  RxBuf *big = nullptr;
  Frame h;
  ssize_t n = -1;
  int mf = 0;
  int e = 0;
  bool consumed = false;  // a packet has left the queue
  size_t got = 0;
  uint64_t total = 0;
  uint32_t hflags = 0;
  if (buf == nullptr) goto fail;
  for (;;) {
    int flags = c.wait.kind == Wait::kForever && !holding ? 0 : MSG_DONTWAIT;
    if (peek) flags |= MSG_PEEK;
    if (!holding && c.wait.kind == Wait::kUntil && wait_fd(c.fd, POLLIN, c.wait) != 0) goto fail;
    struct iovec iov[2] = {{&h, sizeof(h)}, {buf->data, buf->cap}};
    n = recv_first_packet(c.fd, iov, 2, flags, &mf, &buf->fd);
    if (n > 0 && is_nudge(h, n)) {
      // No message: a peek takes it off (whatever a racing receiver left in
      // its place is then held), a taker drops it.
      if (peek || holding) {
        peek = !peek;
        holding = !holding;
      }
      continue;
    }
    if (n > 0 && peek && h.kind == mts_wire::kFrameData && (h.flags & mts_wire::kFlagMore) != 0) {
      peek = false;
      holding = true;
      continue;
    }
    if (n > 0) break;
    if (n == 0) {
      errno = ECONNRESET;
      goto fail;
    }
    if (errno != EAGAIN) goto fail;
    if (holding) {
      // Another receiver took the packet the peek saw: look again.
      peek = true;
      holding = false;
      continue;
    }
    if (c.wait.kind == Wait::kNone) {
      errno = ENOMSG;
      goto fail;
    }
    // A blocking receive that the kernel's receive time-out ended.
    if (c.wait.kind == Wait::kForever && c.st->quiet_ms != 0) {
      errno = ETIMEDOUT;
      goto fail;
    }
    // A queue the application made non-blocking still waits when asked to.
    if (c.wait.kind == Wait::kForever && wait_fd(c.fd, POLLIN, c.wait) != 0) goto fail;
  }
  consumed = !peek;
  got = static_cast<size_t>(n) < sizeof(h) ? 0 : static_cast<size_t>(n) - sizeof(h);
  total = static_cast<uint64_t>(h.msg_len) + h.att_len;
  if ((mf & MSG_TRUNC) != 0 || static_cast<size_t>(n) < sizeof(h) ||
      h.version != mts_wire::kVersion || h.kind != mts_wire::kFrameData ||
      (h.flags & mts_wire::kFlagFirst) == 0 || h.frag_off != 0) {
    errno = EPROTO;
    goto bad;
  }
  if ((h.flags & mts_wire::kFlagMore) == 0) {
    if (got != total) {
      errno = EPROTO;
      goto bad;
    }
  } else {
    if (total > kMtsMaxMessage || got == 0 || got >= total) {
      errno = EPROTO;
      goto bad;
    }
    if ((big = buf_alloc(total)) == nullptr) goto bad;
    big->fd = buf->fd;
    buf->fd = -1;
    memcpy(big->data, buf->data, got);
    buf_put(c.st, buf);
    buf = nullptr;
    if (recv_rest(c.fd, h, big, got, total) != 0) goto bad;
    buf = big;
    big = nullptr;
  }
  hflags = kHandleReceived | (static_cast<uint32_t>(h.flags) << 8);
  if (holding) return hold(c, buf, static_cast<uint32_t>(total), h.token, hflags, h.src_sap, handle);
  h_fill(handle, buf->data, static_cast<uint32_t>(total), h.token, hflags, h.src_sap);
  if (claimed) __atomic_sub_fetch(&ctr->bytes, static_cast<uint32_t>(total), __ATOMIC_SEQ_CST);
  return 0;

bad:
  // A malformed packet has been taken (a peeked one is taken now): it no
  // longer counts as queued.
  e = errno;
  if (peek) {
    struct iovec iov[2] = {{&h, sizeof(h)}, {buf->data, buf->cap}};
    if (recv_first_packet(c.fd, iov, 2, MSG_DONTWAIT, &mf, &buf->fd) > 0) consumed = true;
  }
  if (consumed) {
    if (!claimed) __atomic_sub_fetch(&ctr->msgs, 1, __ATOMIC_SEQ_CST);
    claimed = false;
    __atomic_sub_fetch(&ctr->bytes, static_cast<uint32_t>(got), __ATOMIC_SEQ_CST);
  }
  errno = e;
fail:
  e = errno;
  if (big != nullptr) free(big);
  if (buf != nullptr) buf_put(c.st, buf);
  if (claimed) __atomic_add_fetch(&ctr->msgs, 1, __ATOMIC_SEQ_CST);
  errno = e;
  return -1;
}

// Replaces a queue on its descriptor. Caller holds table_lock.
int rebind_locked(int fd, QueueState *st) {
  st->rebind_due = 0;
  Bound b;
  int r = open_queue(st->kind, st->arg, st->tmpl, st->name, &b);
  int cloexec = st->kind == kMtsBindThread ? O_CLOEXEC : 0;
  int e = errno;
  __atomic_store_n(&st->sap, 0, __ATOMIC_RELEASE);
  drop_held(st);
  detach_block(st);
  if (r != 0) {
    // Leave a socket that fails every call rather than the old connection,
    // which another process still uses.
    int dead = os_syscall_socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (dead >= 0) {
      mts_raw::dup3(dead, fd, cloexec);
      os_syscall_close(dead);
    }
    errno = e;
    return -1;
  }
  if (mts_raw::dup3(b.fd, fd, cloexec) < 0) {
    e = errno;
    os_syscall_close(b.fd);
    unmap_block(b.counters, b.map_size);
    errno = e;
    return -1;
  }
  os_syscall_close(b.fd);
  if (st->quiet_ms != 0) set_quiet(fd, st->quiet_ms);
  attach_block(st, b);
  st->tgid = b.tgid;
  st->owner = getpid();
  __atomic_store_n(&st->sap, b.sap, __ATOMIC_RELEASE);
  return 0;
}

// In a forked child: the queue is bound afresh at its first use, so that a
// child that ends, or execs, before it uses the queue never waits for the
// hub. A dead socket takes the place of the parent's connection, which the
// child must not keep open, and keeps the number from being given out.
// Caller holds table_lock.
void rebind_later(int fd, QueueState *st) {
  int cloexec = st->kind == kMtsBindThread ? O_CLOEXEC : 0;
  int dead = os_syscall_socket(AF_UNIX, SOCK_SEQPACKET, 0);
  if (dead < 0 || mts_raw::dup3(dead, fd, cloexec) < 0) {
    if (dead >= 0) os_syscall_close(dead);
    rebind_locked(fd, st);
    return;
  }
  os_syscall_close(dead);
  __atomic_store_n(&st->rebind_due, 1, __ATOMIC_RELEASE);
}

void register_atfork() { pthread_atfork(mts_fork_prepare, mts_fork_parent, mts_fork_child); }

// A mutex another thread of the parent may have held at the fork, made as
// pthread_mutex_init makes it, but written only when it is not so already.
void make_fresh(pthread_mutex_t *m) {
  static const pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
  if (memcmp(m, &fresh, sizeof fresh) != 0) pthread_mutex_init(m, nullptr);
}

}  // namespace

extern "C" {

void mts_my_vdc_set(uint16_t vdc) { __atomic_store_n(&current_vdc, vdc, __ATOMIC_RELAXED); }

int mts_bind(int kind, int arg, const uint32_t tmpl[6], const char *name) {
  pthread_once(&atfork_once, register_atfork);
  Bound b;
  if (open_queue(kind, arg, tmpl, name, &b) != 0) return -1;
  pthread_mutex_lock(&table_lock);
  QueueState *st = slot_alloc(b.fd);
  if (st == nullptr) {
    pthread_mutex_unlock(&table_lock);
    os_syscall_close(b.fd);
    unmap_block(b.counters, b.map_size);
    errno = ENOMEM;
    return -1;
  }
  // A descriptor closed without mts_unbind leaves its old state behind;
  // the kernel has given the number out again, so that state is stale.
  if (st->sap != 0) detach_block(st);
  drop_held(st);
  fill_state(st, kind, arg, tmpl, name, b);
  pthread_mutex_unlock(&table_lock);
  return b.fd;
}

int mts_unbind(int queue, int flags) {
  (void)flags;
  pthread_mutex_lock(&table_lock);
  QueueState *st = bound_state(queue);
  if (st == nullptr) {
    pthread_mutex_unlock(&table_lock);
    return -1;
  }
  __atomic_store_n(&st->sap, 0, __ATOMIC_RELEASE);
  st->rebind_due = 0;
  drop_held(st);
  detach_block(st);
  st->cache_lock.lock();
  RxBuf *b = st->cache;
  st->cache = nullptr;
  st->cache_lock.unlock();
  pthread_mutex_unlock(&table_lock);
  if (b != nullptr) buf_put(nullptr, b);
  os_syscall_close(queue);
  return 0;
}

uint32_t mts_sap_get(int queue) {
  QueueState *st = slot(queue);
  if (st != nullptr && __atomic_load_n(&st->rebind_due, __ATOMIC_ACQUIRE) != 0 && queue_of(queue) == nullptr)
    return 0;
  return st == nullptr ? 0 : __atomic_load_n(&st->sap, __ATOMIC_ACQUIRE);
}

int mts_sap_qlimit_hard_set(int queue, uint32_t limit) {
  if (queue_of(queue) == nullptr) return -1;
  Frame h;
  frame_init(&h, mts_wire::kFrameQlimit);
  mts_wire::QlimitRequest req = {limit};
  struct iovec iov[2] = {{&h, sizeof(h)}, {&req, sizeof(req)}};
  ssize_t n;
  do {
    n = send_packet(queue, iov, 2);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    errno = send_errno(errno);
    return -1;
  }
  return 0;
}

int mts_sap_tgid_get(int queue, uint32_t *tgid) {
  QueueState *st = queue_of(queue);
  if (st == nullptr) return -1;
  *tgid = st->tgid;
  return 0;
}

int mts_sap_info_get(int queue, void *info) {
  QueueState *st = queue_of(queue);
  if (st == nullptr) return -1;
  memset(info, 0, kMtsInfoSize);
  int32_t msgs = __atomic_load_n(&st->counters->msgs, __ATOMIC_SEQ_CST);
  uint32_t bytes = __atomic_load_n(&st->counters->bytes, __ATOMIC_SEQ_CST);
  // A claim in progress can take msgs below zero, and a take not yet
  // subtracted can leave bytes behind; neither is reported as queued.
  uint32_t m = msgs < 0 ? 0 : static_cast<uint32_t>(msgs);
  if (m == 0 || static_cast<int32_t>(bytes) < 0) bytes = 0;
  memcpy(static_cast<uint8_t *>(info) + kMtsInfoMsgsOffset, &m, 4);
  memcpy(static_cast<uint8_t *>(info) + kMtsInfoBytesOffset, &bytes, 4);
  return 0;
}

int mts_sap_arrived_get(int queue, uint32_t *arrived) {
  QueueState *st = queue_of(queue);
  if (st == nullptr) return -1;
  *arrived = __atomic_load_n(&st->counters->arrived, __ATOMIC_SEQ_CST);
  return 0;
}

int mts_send(int queue, uint32_t node, uint32_t sap, uint32_t opcode, const void *payload,
             uint32_t len, void *handle, int flags, const MtsSendOptions *opts) {
  (void)flags;
  QueueState *st = queue_of(queue);
  if (st == nullptr) return -1;
  const struct iovec *pieces = opts != nullptr ? opts->pieces : nullptr;
  size_t npieces = opts != nullptr && pieces != nullptr ? opts->npieces : 0;
  if ((payload == nullptr && len != 0)) {
    errno = EINVAL;
    return -1;
  }
  uint64_t total = len;
  for (size_t i = 0; i < npieces; i++) {
    total += pieces[i].iov_len;
    if (total > kMtsMaxMessage) break;
  }
  if (total > kMtsMaxMessage) {
    errno = EMSGSIZE;
    return -1;
  }
  bool oneway = opts != nullptr && (opts->oneway != 0 || opts->oneway_byte != 0);
  Frame h;
  frame_init(&h, mts_wire::kFrameData);
  h.flags = oneway ? mts_wire::kFlagOneway : 0;
  h.dst_node = node;
  h.dst_sap = sap;
  h.src_sap = st->sap;
  h.opcode = opcode;
  h.token = oneway ? 0 : next_token();
  h.msg_len = len;
  h.att_len = static_cast<uint32_t>(total - len);
  Cursor cur = {payload, len, pieces, npieces, 0, 0};
  if (st->ctl != nullptr ? ring_send(queue, st, &h, &cur, total) != 0
                         : send_message(queue, st, &h, &cur, total) != 0)
    return -1;
  if (handle != nullptr)
    h_fill(handle, payload, static_cast<uint32_t>(total), h.token, kHandleSent, st->sap);
  return 0;
}

uint32_t mts_rr_token_get(const void *handle) {
  if (handle == nullptr || h_get32(handle, 0) != kMtsHandleMagic) return 0;
  return h_get32(handle, kHOffToken);
}

int mts_recv(int queue, void *handle, MtsRecvOptions *opts) {
  QueueState *st = queue_of(queue);
  if (st == nullptr) return -1;
  if (handle == nullptr) {
    errno = EINVAL;
    return -1;
  }
  RecvCall c = {queue, st, {Wait::kForever, 0}, false};
  uint32_t batch = 1;
  if (opts != nullptr) {
    if (opts->mode == kMtsRecvNoWait) c.wait.kind = Wait::kNone;
    else if (opts->timeout != 0) c.wait = {Wait::kUntil, now_ms() + int64_t{opts->timeout} * 1000};
    c.peek = opts->peek != 0;
    // A peek leaves the head queued, so a batch of peeks would repeat it.
    if (opts->batch > 1 && !c.peek) batch = opts->batch;
  }
  uint8_t *slots = static_cast<uint8_t *>(handle);
  if (recv_one(c, slots) != 0) return -1;
  uint32_t got = 1;
  int e = errno;
  c.wait.kind = Wait::kNone;
  while (got < batch && recv_one(c, slots + size_t{got} * kMtsHandleSize) == 0) got++;
  errno = e;
  if (opts != nullptr && opts->batch > 1) opts->batch = got;
  return 0;
}

void mts_bind_wait_set(uint32_t ms) { __atomic_store_n(&bind_wait_ms, ms, __ATOMIC_RELAXED); }

int mts_recv_quiet_set(int queue, uint32_t ms) {
  QueueState *st = queue_of(queue);
  if (st == nullptr) return -1;
  if (set_quiet(queue, ms) != 0) return -1;
  st->quiet_ms = ms;
  return 0;
}

uint32_t mts_src_sap_get(const void *handle) {
  if (handle == nullptr || h_get32(handle, 0) != kMtsHandleMagic) return 0;
  if ((h_get32(handle, kHOffFlags) & kHandleReceived) == 0) return 0;
  return h_get32(handle, kHOffSrc);
}

bool mts_is_reply(const void *handle) {
  if (mts_src_sap_get(handle) == 0) return false;
  return ((h_get32(handle, kHOffFlags) >> 8) & mts_wire::kFlagReply) != 0;
}

void *mts_payload_get(const void *handle) {
  if (handle == nullptr || h_get32(handle, 0) != kMtsHandleMagic) return nullptr;
  return h_payload(handle);
}

uint32_t mts_payload_size(const void *handle) {
  if (handle == nullptr || h_get32(handle, 0) != kMtsHandleMagic) return 0;
  return h_get32(handle, kHOffSize);
}

int mts_fd_take(void *handle) {
  if (handle == nullptr || h_get32(handle, 0) != kMtsHandleMagic) return -1;
  if ((h_get32(handle, kHOffFlags) & kHandleReceived) == 0) return -1;
  // A message handed out where it lies in a ring brings no descriptor.
  if ((h_get32(handle, kHOffFlags) & kHandleRing) != 0) return -1;
  uint8_t *payload = static_cast<uint8_t *>(h_payload(handle));
  RxBuf *b = reinterpret_cast<RxBuf *>(payload - offsetof(RxBuf, data));
  int fd = b->fd;
  b->fd = -1;
  return fd;
}

int mts_drop(int queue, void *handle) {
  if (handle == nullptr || h_get32(handle, 0) != kMtsHandleMagic) {
    errno = EINVAL;
    return -1;
  }
  uint32_t hflags = h_get32(handle, kHOffFlags);
  if ((hflags & (kHandleReceived | kHandleRing)) == (kHandleReceived | kHandleRing)) {
    // Given back to the ring it came from, if the descriptor still has it:
    // the rings of a queue replaced meanwhile (a forked child's) are not
    // this handle's.
    uint8_t *payload = static_cast<uint8_t *>(h_payload(handle));
    QueueState *st = slot(queue);
    if (st != nullptr && st->ctl != nullptr && (hflags >> 24) == st->ring_gen && payload >= st->rep_base &&
        payload < st->rep_base + mts_ring::kRepRingSize)
      ring_give_back(queue, st, payload);
  } else if ((hflags & kHandleReceived) != 0) {
    uint8_t *payload = static_cast<uint8_t *>(h_payload(handle));
    RxBuf *b = reinterpret_cast<RxBuf *>(payload - offsetof(RxBuf, data));
    buf_put(slot(queue), b);
  }
  memset(handle, 0, kHOffSrc + 4);
  return 0;
}

int mts_drop_generic(int queue, void *batch, const uint32_t arg[2]) {
  if (batch == nullptr || arg == nullptr) {
    errno = EINVAL;
    return -1;
  }
  uint8_t *slots = static_cast<uint8_t *>(batch);
  for (uint32_t i = 0; i < arg[0]; i++) {
    uint8_t *h = slots + size_t{i} * kMtsHandleSize;
    if (h_get32(h, 0) == kMtsHandleMagic) mts_drop(queue, h);
  }
  return 0;
}

int mts_nudge(int queue) {
  if (queue_of(queue) == nullptr) return -1;
  // A full connection is readable already.
  if (send_nudge(queue) < 0 && errno != EAGAIN) return -1;
  return 0;
}

int mts_rebind(int queue) {
  pthread_mutex_lock(&table_lock);
  QueueState *st = bound_state(queue);
  int r = st == nullptr ? -1 : rebind_locked(queue, st);
  int e = errno;
  pthread_mutex_unlock(&table_lock);
  errno = e;
  return r;
}

int mts_move(int queue) {
  pthread_mutex_lock(&table_lock);
  QueueState *st = bound_state(queue);
  int fdflags = st == nullptr ? -1 : os_syscall_fcntl(queue, F_GETFD, 0);
  int nfd = fdflags < 0 ? -1
                        : os_syscall_fcntl(queue, (fdflags & FD_CLOEXEC) ? F_DUPFD_CLOEXEC : F_DUPFD, 0);
  QueueState *to = nfd < 0 ? nullptr : nfd < kMaxFd ? slot_alloc(nfd) : nullptr;
  if (to == nullptr) {
    int e = nfd < 0 ? errno : EMFILE;
    if (nfd >= 0) os_syscall_close(nfd);
    pthread_mutex_unlock(&table_lock);
    errno = e;
    return -1;
  }
  // State left on the new number by a descriptor closed without mts_unbind
  // is stale.
  if (to->sap != 0) detach_block(to);
  to->tgid = st->tgid;
  to->kind = st->kind;
  to->arg = st->arg;
  memcpy(to->tmpl, st->tmpl, sizeof(to->tmpl));
  memcpy(to->name, st->name, sizeof(to->name));
  to->owner = st->owner;
  to->counters = st->counters;
  to->map_size = st->map_size;
  to->quiet_ms = st->quiet_ms;
  to->rep_base = st->rep_base;
  to->req = st->req;
  to->rep_rd = st->rep_rd;
  to->ring_gen = st->ring_gen;
  to->ring_fd = st->ring_fd;
  to->ring_fd_token = st->ring_fd_token;
  st->ring_fd = -1;
  to->ctl = st->ctl;
  st->cache_lock.lock();
  RxBuf *cached = st->cache;
  st->cache = nullptr;
  st->cache_lock.unlock();
  to->cache_lock.lock();
  RxBuf *stale = to->cache;
  to->cache = cached;
  to->cache_lock.unlock();
  to->rebind_due = st->rebind_due;
  st->rebind_due = 0;
  uint32_t sap = st->sap;
  __atomic_store_n(&st->sap, 0, __ATOMIC_RELEASE);
  st->counters = nullptr;
  st->ctl = nullptr;
  __atomic_store_n(&to->sap, sap, __ATOMIC_RELEASE);
  pthread_mutex_unlock(&table_lock);
  if (stale != nullptr) buf_put(nullptr, stale);
  return nfd;
}

void mts_fork_prepare(void) { pthread_mutex_lock(&table_lock); }

void mts_fork_parent(void) { pthread_mutex_unlock(&table_lock); }

void mts_fork_child(void) {
  // The child has one thread: whatever lock a vanished thread held is free.
  static const pthread_mutex_t fresh = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
  int e = errno;
  memcpy(&table_lock, &fresh, sizeof(fresh));
  pool_lock.v = 0;
  pid_t me = getpid();
  for (size_t bi = 0; bi < sizeof(table) / sizeof(table[0]); bi++) {
    QueueState *block = table[bi];
    if (block == nullptr) continue;
    for (int i = 0; i < kBlockSize; i++) {
      QueueState *st = &block[i];
      // Only what differs from its fresh state is written: the pages of
      // states nobody used stay shared with the parent instead of being
      // copied for this child.
      if (st->cache_lock.v != 0) st->cache_lock.v = 0;
      if (st->ring_lock.v != 0) st->ring_lock.v = 0;
      make_fresh(&st->send_lock);
      make_fresh(&st->held_lock);
      make_fresh(&st->wake_lock);
      // What the parent's peeks took stays the parent's: a shared queue
      // must not deliver it twice.
      if (st->held != nullptr) drop_held(st);
      // A block with rings is not mapped here (dont_fork); whatever this
      // process has mapped since at its address is not to be unmapped.
      if (st->ctl != nullptr) {
        st->ctl = nullptr;
        st->counters = nullptr;
      }
      if (st->sap != 0 && st->kind == kMtsBindThread && st->owner != me)
        rebind_later(static_cast<int>((bi << kBlockShift) | static_cast<size_t>(i)), st);
    }
  }
  errno = e;
}

}  // extern "C"
