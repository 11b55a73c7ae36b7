// The fast TCP switch and the control queue: zorn_socklib_init binds the
// process's control queue and announces it (OP_SOCKLIB_INIT); the stack
// then sends each fast TCP socket's window and state updates there, and
// every road that looks at a fast TCP record applies them first.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <time.h>

#include "platform/kernel/os_syscall.h"
#include "platform/mts/mts.h"
#include "src/frame/exchange.h"
#include "src/frame/log.h"
#include "src/frame/queue.h"
#include "src/frame/register.h"
#include "src/frame/request.h"
#include "src/frame/stats.h"
#include "src/frame/thread.h"
#include "src/ready/fast_tcp.h"

using namespace tcp_proto;

namespace tcp {

pthread_mutex_t ctrl_queue_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

// The doorbell (see fast_tcp.h): rung after every batch applied while a
// thread waits.
int ctrl_bell_fd = -1;
uint32_t ctrl_epoch_value;
uint32_t ctrl_waiters;

namespace {

constexpr char kCtrlQueueName[] = "fast tcp ctrl queue";
constexpr uint32_t kCtrlQueueLimit = 65536;
constexpr uint32_t kCtrlBatchMax = 50;
static_assert(kCtrlBatchMax * kMtsHandleSize == kCtrlBatchSize, "the batch buffer");
// A waiting sender looks again at least this often: the update it waits
// for may have been taken and applied by another thread.
constexpr int kWaitSliceMs = 10;
// The fields a control message must reach to be applied (up to the
// window update's byte count, the last one read).
constexpr size_t kCtrlMinSize = offsetof(CtrlMsg, cc_taken) + 4;

// The record a control message names, locked; null (counted as no record
// or a stale id) when there is none to apply it to. A record rebuilt at
// registration does not know its socket's id (0) and takes the first one
// the stack names for its descriptor.
SocketRecord *ctrl_target(FdLockGuard &lock, const CtrlMsg &m, Stat no_record, Stat stale) {
  SocketRecord *rec = lock.ok() ? socket_record(static_cast<int>(m.fd)) : nullptr;
  if (rec == nullptr) {
    count(kStatNoRecord);
    lock.unlock();
    count(no_record);
    return nullptr;
  }
  if (rec->so_id == 0) rec->so_id = m.so_id;
  if (rec->so_id != m.so_id) {
    lock.unlock();
    count(stale);
    return nullptr;
  }
  return rec;
}

void apply_ctrl_message(const uint8_t *payload, uint32_t size) {
  CtrlMsg m;
  memset(&m, 0, sizeof m);
  if (payload == nullptr || size < kCtrlMinSize) {
    count(kStatCtrlUnknownType);
    syslog_log(kLogLevel, "zorn_fast_tcp_process_ctrl_q: control message of %u bytes\n", size);
    return;
  }
  memcpy(&m, payload, size < sizeof m ? size : sizeof m);
  if (m.type != CTRL_MSG_WINDOW && m.type != CTRL_MSG_STATE) {
    count(kStatCtrlUnknownType);
    return;
  }
  bool window = m.type == CTRL_MSG_WINDOW;
  // The stack names only descriptors of this process's sockets; any other
  // number has no record to apply the message to.
  if (m.fd >= static_cast<uint32_t>(FD_LIMIT)) {
    count(kStatNoRecord);
    count(window ? kStatCtrlWindowNoRecord : kStatCtrlStateNoRecord);
    return;
  }
  FdLockGuard lock(static_cast<int>(m.fd), "zorn_fast_tcp_process_ctrl_q");
  if (window) {
    SocketRecord *rec = ctrl_target(lock, m, kStatCtrlWindowNoRecord, kStatCtrlWindowStaleId);
    if (rec == nullptr) return;
    if (m.error != 0) rec->so_error = m.error;
    // The stack never takes more than was sent; a count beyond snd.cc (an
    // update for bytes of an image before exec, say) empties the window's
    // use instead of wrapping it into a window that never opens.
    rec->snd.cc = m.cc_taken > rec->snd.cc ? 0 : rec->snd.cc - m.cc_taken;
    rec->snd.mbcnt = m.mbcnt;
    rec->snd.mbmax = m.mbmax;
    count(kStatCtrlWindow);
  } else {
    SocketRecord *rec = ctrl_target(lock, m, kStatCtrlStateNoRecord, kStatCtrlStateStaleId);
    if (rec == nullptr) return;
    rec->so_error = m.error;
    rec->so_state = m.state;
    count(kStatCtrlState);
  }
}

// Sends OP_SOCKLIB_INIT for queue q: 1 when the stack accepts, 0 when it
// refuses, -1 (counted) when the exchange fails.
int announce_ctrl_queue(int q) {
  Request req(OP_SOCKLIB_INIT, 0);
  if (!req.ok()) {
    errno = ENOMEM;
    count(kStatSocklibFailed);
    return -1;
  }
  if (msg_tgid == 0) msg_tgid = tcp_get_tgid(q);
  req->h.fd = static_cast<int32_t>(msg_tgid);
  req->b.socklib.node = kStackNode;
  req->b.socklib.sap = mts_sap_get(q);
  if (req.send() == -1) {
    count(kStatSocklibSendFailed);
    req.release();
    count(kStatSocklibFailed);
    return -1;
  }
  if (req.wait() == -1) {
    count(kStatSocklibWaitFailed);
    count(kStatSocklibFailed);
    return -1;
  }
  return req.error() == 0 ? 1 : 0;
}

// What the control queue needs besides its binding: it never blocks a
// receive that was asked not to wait, it is this image's alone (an exec'd
// program binds its own), it has its hard limit, and a doorbell of this
// process's own (a forked child's copy would be its parent's too).
void ctrl_queue_setup(int q) {
  int one = 1;
  ioctl(q, FIONBIO, &one);
  os_syscall_fcntl(q, F_SETFD, FD_CLOEXEC);
  mts_sap_qlimit_hard_set(q, kCtrlQueueLimit);
  int bell = os_eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (bell >= 0 && !library_fd_hold(bell)) {
    os_syscall_close(bell);
    bell = -1;
  }
  int old = ctrl_bell_fd;
  __atomic_store_n(&ctrl_bell_fd, bell, __ATOMIC_RELEASE);
  if (old >= 0) {
    library_fd_release(old);
    os_syscall_close(old);
  }
}

void ring_bell() {
  __atomic_add_fetch(&ctrl_epoch_value, 1, __ATOMIC_SEQ_CST);
  int bell = __atomic_load_n(&ctrl_bell_fd, __ATOMIC_ACQUIRE);
  if (__atomic_load_n(&ctrl_waiters, __ATOMIC_SEQ_CST) == 0 || bell < 0) return;
  uint64_t one = 1;
  ErrnoSaver keep;
  os_syscall_write(bell, &one, sizeof one);
}

void quiet_bell() {
  int bell = __atomic_load_n(&ctrl_bell_fd, __ATOMIC_ACQUIRE);
  if (bell < 0) return;
  uint64_t v;
  ErrnoSaver keep;
  os_syscall_read(bell, &v, sizeof v);
}

// Runs f on the record of every fast TCP socket, locked.
template <typename F>
void for_each_fast_record(F f) {
  uint32_t marks[kMapWords];
  {
    MapLock lock(false);
    memcpy(marks, queue_fd_map, sizeof marks);
  }
  for (int fd = 0; fd < FD_LIMIT; ++fd) {
    if (!map_test(marks, fd)) continue;
    FdLockGuard lock(fd, "zorn_socklib_init");
    SocketRecord *rec = lock.ok() ? socket_record(fd) : nullptr;
    if (rec != nullptr && rec->type == 1) f(fd, rec);
  }
}

// A stream socket on its own queue inherited across exec: its record was
// rebuilt at registration without the fast TCP buffer and limits.
bool holds_inherited_fast_sockets() {
  bool any = false;
  for_each_fast_record([&](int, SocketRecord *) { any = true; });
  return any;
}

void adopt_inherited_fast_sockets() {
  for_each_fast_record([](int fd, SocketRecord *rec) {
    if (rec->fast_tcp_buf == nullptr) fast_tcp_record_init(fd);
  });
}

// A forked child's copies of the records keep the parent's bytes in
// flight, which the stack credits to the parent, and the parent's partly
// read messages, which the parent goes on delivering: the child starts from
// an empty window and holds nothing.
void fast_tcp_child_records() {
  for_each_fast_record([](int fd, SocketRecord *rec) {
    rec->snd.cc = 0;
    if (rec->rx_held) {
      mts_drop(fd, rec->rx_handle);
      rec->rx_held = rec->rx_held_len = rec->rx_held_off = 0;
    }
  });
}

// The control queue a forked child inherited is its parent's: it binds one
// of its own on the same descriptor and announces it. The caller holds
// init_lock.
void fast_tcp_child_restart() {
  if (ctrl_queue_fd < 0 || mts_rebind(ctrl_queue_fd) != 0) {
    syslog_log(kLogLevel, "zorn_socklib_init: no control queue of its own in the child, err %s\n",
               strerror(errno));
    return;
  }
  ctrl_queue_setup(ctrl_queue_fd);
  if (announce_ctrl_queue(ctrl_queue_fd) != 1)
    syslog_log(kLogLevel, "zorn_socklib_init: the stack did not take the child's control queue\n");
}

// The program asked for fast TCP (zorn_socklib_init, or ZORN_FAST_TCP at
// its registration): a registration with a new stack turns it on again.
int fast_tcp_asked;
// Fast TCP is asked for and comes with the process's first stream socket:
// a process that never makes one (a shell between two programs) binds and
// announces no control queue.
int fast_tcp_wanted;
// A forked child still holds its parent's control queue: it binds its own
// before it takes anything from it.
int ctrl_rebind_due;

bool env_asks_fast_tcp() {
  const char *v = getenv("ZORN_FAST_TCP");
  return v != nullptr && strtol(v, nullptr, 10) != 0;
}

}  // namespace

int64_t clock_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t deadline_after_s(uint32_t seconds) {
  return seconds == 0 ? 0 : clock_ms() + static_cast<int64_t>(seconds) * 1000;
}

int64_t fast_send_space(const SocketRecord *rec) {
  int64_t by_bytes = static_cast<int64_t>(rec->snd.hiwat) - rec->snd.cc;
  int64_t by_buffers = static_cast<int64_t>(rec->snd.mbmax) - rec->snd.mbcnt;
  int64_t space = by_bytes < by_buffers ? by_bytes : by_buffers;
  return space < 0 ? 0 : space;
}

int zorn_fast_tcp_process_ctrl_q(int one_message) {
  fast_tcp_prepare();
  ThreadInfo *ti = tcp_api_get_thread_info();
  if (ti == nullptr) return 0;
  ti->ctrl_batch_index = 0;
  if (ti->ctrl_batch == nullptr) {
    ti->ctrl_batch = static_cast<uint8_t *>(calloc(1, kCtrlBatchSize));
    if (ti->ctrl_batch == nullptr) return ENOMEM;
  }
  // A look that does not wait finds an empty queue by its count, without
  // a system call; a batch of that many is taken without waiting, and what
  // the count shows before the hub has written it comes with the next look.
  uint32_t queued = one_message ? 1 : tcp_socket_queue_count(ctrl_queue_fd);
  if (queued == 0) return 0;
  pthread_mutex_lock(&ctrl_queue_lock);
  MtsRecvOptions opts;
  memset(&opts, 0, sizeof opts);
  opts.word0 = 1;
  opts.mode = one_message ? 0 : kMtsRecvNoWait;
  opts.batch = one_message ? 1 : queued < kCtrlBatchMax ? queued : kCtrlBatchMax;
  if (mts_recv(ctrl_queue_fd, ti->ctrl_batch, &opts) == -1) {
    int err = errno;
    pthread_mutex_unlock(&ctrl_queue_lock);
    // An empty queue is the common case of a look that does not wait.
    if (err == ENOMSG) return 0;
    if (err != EINTR) count(kStatCtrlRecvFailed);
    errno = err;
    return -1;
  }
  uint32_t received = opts.batch <= kCtrlBatchMax ? opts.batch : kCtrlBatchMax;
  while (ti->ctrl_batch_index < received) {
    uint8_t *slot = ti->ctrl_batch + kMtsHandleSize * ti->ctrl_batch_index;
    uint32_t magic;
    memcpy(&magic, slot, sizeof magic);
    if (magic != kMtsHandleMagic) break;
    uint8_t handle[kMtsHandleSize];
    memcpy(handle, slot, sizeof handle);
    apply_ctrl_message(static_cast<const uint8_t *>(mts_payload_get(handle)),
                       mts_payload_size(handle));
    ti->ctrl_batch_index++;
  }
  bool applied = ti->ctrl_batch_index != 0;
  if (applied) {
    const uint32_t arg[2] = {ti->ctrl_batch_index, 1};
    mts_drop_generic(ctrl_queue_fd, ti->ctrl_batch, arg);
    ti->ctrl_batch_index = 0;
  }
  pthread_mutex_unlock(&ctrl_queue_lock);
  if (applied) ring_bell();
  return 0;
}

int wait_readable(int fd, int64_t deadline_ms, int slice_ms) {
  int slice = slice_ms;
  if (deadline_ms != 0) {
    int64_t left = deadline_ms - clock_ms();
    if (left <= 0) return fail(ETIMEDOUT);
    if (left < slice) slice = static_cast<int>(left);
  }
  struct pollfd p = {fd, POLLIN, 0};
  return os_syscall_poll(&p, 1, slice) < 0 ? -1 : 0;
}

uint32_t ctrl_epoch() { return __atomic_load_n(&ctrl_epoch_value, __ATOMIC_SEQ_CST); }

int ctrl_watch_begin() {
  __atomic_add_fetch(&ctrl_waiters, 1, __ATOMIC_SEQ_CST);
  return __atomic_load_n(&ctrl_bell_fd, __ATOMIC_ACQUIRE);
}

void ctrl_watch_end() {
  __atomic_sub_fetch(&ctrl_waiters, 1, __ATOMIC_SEQ_CST);
  quiet_bell();
}

int ctrl_queue_wait(int64_t deadline_ms, uint32_t seen) {
  fast_tcp_prepare();
  int slice = kWaitSliceMs;
  if (deadline_ms != 0) {
    int64_t left = deadline_ms - clock_ms();
    if (left <= 0) return fail(ETIMEDOUT);
    if (left < slice) slice = static_cast<int>(left);
  }
  int bell = ctrl_watch_begin();
  // An update applied since the caller looked: no wait.
  if (ctrl_epoch() != seen) {
    __atomic_sub_fetch(&ctrl_waiters, 1, __ATOMIC_SEQ_CST);
    return 0;
  }
  struct pollfd p[2] = {{ctrl_queue_fd, POLLIN, 0}, {bell, POLLIN, 0}};
  int r = os_syscall_poll(p, 2, slice);
  ErrnoSaver keep;
  ctrl_watch_end();
  return r < 0 ? -1 : 0;
}

void fast_tcp_prepare() {
  if (!__atomic_load_n(&ctrl_rebind_due, __ATOMIC_ACQUIRE) && !__atomic_load_n(&fast_tcp_wanted, __ATOMIC_ACQUIRE))
    return;
  ErrnoSaver keep;
  pthread_mutex_lock(&init_lock);
  if (ctrl_rebind_due) {
    fast_tcp_child_restart();
    __atomic_store_n(&ctrl_rebind_due, 0, __ATOMIC_RELEASE);
  }
  if (fast_tcp_wanted) {
    // Asked once: a stack that refuses, or a failure, leaves fast TCP off
    // rather than asking again at every socket.
    __atomic_store_n(&fast_tcp_wanted, 0, __ATOMIC_RELEASE);
    if (!fast_tcp_enabled && tcp_setup_done) fast_tcp_enable();
  }
  pthread_mutex_unlock(&init_lock);
}

int fast_tcp_enable() {
  int q = mts_bind(kMtsBindSocket, -1, kMtsBindTemplate, kCtrlQueueName);
  ctrl_queue_fd = q;
  if (q < 0) {
    count(kStatSocklibBindFailed);
    count(kStatSocklibFailed);
    return q;
  }
  ctrl_queue_setup(q);
  int accepted = announce_ctrl_queue(q);
  if (accepted == 1) {
    fast_tcp_enabled = 1;
    fast_tcp_asked = 1;
    count(kStatSocklibAnswered);
    adopt_inherited_fast_sockets();
  }
  if (accepted != -1) count(kStatSocklibAnswered);
  if (accepted != 1) {
    // A queue the stack does not write to would only hold a descriptor; a
    // later call binds and announces a new one.
    ErrnoSaver keep;
    mts_unbind(q, 0);
    ctrl_queue_fd = -1;
  }
  return accepted == -1 ? -1 : 0;
}

void fast_tcp_after_register(bool child) {
  if (child) {
    if (fast_tcp_enabled) {
      fast_tcp_child_records();
      ctrl_rebind_due = 1;
    }
    return;
  }
  if (fast_tcp_enabled) return;
  if (holds_inherited_fast_sockets()) {
    // The sockets are fast TCP sockets already: their control queue now.
    ErrnoSaver keep;
    fast_tcp_enable();
  } else if (fast_tcp_asked || env_asks_fast_tcp()) {
    fast_tcp_wanted = 1;
  }
}

void fast_tcp_stack_lost() {
  ctrl_rebind_due = 0;
  if (!fast_tcp_enabled) return;
  fast_tcp_enabled = 0;
  if (ctrl_queue_fd >= 0) mts_unbind(ctrl_queue_fd, 0);
  ctrl_queue_fd = -1;
  int bell = ctrl_bell_fd;
  __atomic_store_n(&ctrl_bell_fd, -1, __ATOMIC_RELEASE);
  if (bell >= 0) {
    library_fd_release(bell);
    os_syscall_close(bell);
  }
}

}  // namespace tcp

using namespace tcp;

extern "C" TCP_API int zorn_socklib_init(const void *options) {
  if (!tcp_setup_done && tcp_clt_init(nullptr) == 0) return fail(EACCES);
  pthread_mutex_lock(&init_lock);
  int answer = 0;
  if (fast_tcp_enabled) {
    count(kStatSocklibAlready);
  } else if (options == nullptr) {
    answer = fail(EFAULT);
  } else if (*static_cast<const uint8_t *>(options) & 1) {
    answer = fast_tcp_enable();
  }
  pthread_mutex_unlock(&init_lock);
  return answer;
}
