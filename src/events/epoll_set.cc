// The epoll sets' records: the table by descriptor, the list of active sets,
// the stack road (notice queue and eventfd), notices, the ready list, the
// hand-over to a forked child and the release at close.
#include "src/events/epoll_set.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>

#include "platform/mts/mts.h"
#include "src/events/events_ops.h"
#include "src/frame/log.h"
#include "src/frame/queue.h"
#include "src/frame/ready_page.h"
#include "src/frame/request.h"
#include "src/frame/state.h"
#include "src/frame/stats.h"
#include "src/ready/fast_tcp.h"

using namespace tcp_proto;

namespace tcp {

uint32_t epoll_image;

namespace {

constexpr int kBlockShift = 10;
constexpr int kBlockSize = 1 << kBlockShift;
constexpr int kMaxFd = 1 << 20;
// How long a drain waits for a notice counted and not yet written.
constexpr int kCountedNoticeMs = 1000;

// The records, in blocks of 1024 made on demand and read without a lock;
// epoll_list_lock guards making them, the list and the count.
EpollSet **set_table[kMaxFd >> kBlockShift];
pthread_mutex_t epoll_list_lock = PTHREAD_MUTEX_INITIALIZER;
EpollSet *active_list;
uint32_t active_count;
pthread_once_t atfork_once = PTHREAD_ONCE_INIT;

class ListLock {
 public:
  ListLock() { pthread_mutex_lock(&epoll_list_lock); }
  ~ListLock() { pthread_mutex_unlock(&epoll_list_lock); }
  ListLock(const ListLock &) = delete;
  ListLock &operator=(const ListLock &) = delete;
};

uint64_t tag_of(const uint8_t *tag) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(tag)); }

// In a forked child only the forking thread exists: a lock another thread
// held at the fork is free, and nobody waits in the sets any more.
void epoll_atfork_child() {
  epoll_image++;
  static const pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
  memcpy(&epoll_list_lock, &fresh, sizeof fresh);
  for (EpollSet *s = active_list; s != nullptr; s = s->next) memcpy(&s->lock, &fresh, sizeof fresh);
}

void register_atfork() { pthread_atfork(nullptr, nullptr, epoll_atfork_child); }

void close_road(EpollSet *s) {
  ErrnoSaver keep;
  if (s->notice_q >= 0) {
    library_fd_release(s->notice_q);
    tcp_socket_fd_give_back(s->notice_q, true);
  }
  if (s->efd >= 0) {
    library_fd_release(s->efd);
    os_syscall_close(s->efd);
  }
  s->notice_q = -1;
  s->notice_sap = 0;
  s->efd = -1;
  s->efd_up = false;
  if (s->fast_ep >= 0) {
    library_fd_release(s->fast_ep);
    os_syscall_close(s->fast_ep);
  }
  s->fast_ep = -1;
  s->n_fast = 0;
  s->stack.clear();
  s->ready_head = s->ready_tail = -1;
  s->n_ready = 0;
}

// The caller holds epoll_list_lock and s->lock.
void release_locked(EpollSet *s) {
  if (!s->active) return;
  close_road(s);
  s->kernel.clear();
  s->active = false;
  for (EpollSet **p = &active_list; *p != nullptr; p = &(*p)->next) {
    if (*p == s) {
      *p = s->next;
      break;
    }
  }
  s->next = nullptr;
  __atomic_store_n(&active_count, active_count - 1, __ATOMIC_RELAXED);
}

void unlink_ready(EpollSet *s, int32_t slot) {
  EpollStackEntry *e = s->stack.at(slot);
  if (!e->linked) return;
  if (e->prev >= 0) s->stack.at(e->prev)->next = e->next; else s->ready_head = e->next;
  if (e->next >= 0) s->stack.at(e->next)->prev = e->prev; else s->ready_tail = e->prev;
  e->prev = e->next = -1;
  e->linked = 0;
  s->n_ready--;
}

void append_ready(EpollSet *s, int32_t slot) {
  EpollStackEntry *e = s->stack.at(slot);
  if (e->linked) return;
  e->prev = s->ready_tail;
  e->next = -1;
  if (s->ready_tail >= 0) s->stack.at(s->ready_tail)->next = slot; else s->ready_head = slot;
  s->ready_tail = slot;
  e->linked = 1;
  s->n_ready++;
}

bool reportable(const EpollStackEntry &e) {
  if (!e.armed || (e.mask & epoll_view(e)) == 0) return false;
  return !(e.events & EPOLLET) || e.edge;
}

void apply_notice(EpollSet *s, const EpollNoticeEntry &n) {
  int32_t slot = s->stack.find(n.fd);
  if (slot < 0) return;
  EpollStackEntry *e = s->stack.at(slot);
  // Older than the entry's subscription: about the socket before it was
  // added or modified, or about another socket that had the number.
  if (static_cast<int32_t>(n.seq - e->start) < 0) return;
  // A paged entry may hold bits that fell untold; the stack tells it a
  // change only when something rose, so every notice of it is an edge.
  uint32_t rise = n.mask & (e->paged ? ~0u : ~e->mask) & epoll_view(*e);
  e->mask = n.mask;
  if (rise != 0 && (e->events & EPOLLET)) e->edge = 1;
  epoll_relink(s, slot);
}

// The bits the readiness page shows fallen leave the entries that have
// something to report. The page is the stack's latest word on a socket,
// never older than a notice already taken, so only falls are taken from
// it: a rise still comes as a notice, which an edge-triggered entry counts.
void settle_from_page(EpollSet *s) {
  for (int32_t slot = s->ready_head; slot >= 0;) {
    EpollStackEntry *e = s->stack.at(slot);
    int32_t next = e->next;
    // A fast TCP entry's readiness is its record's, not the stack's.
    if (e->fast) {
      slot = next;
      continue;
    }
    uint32_t page = 0;
    bool known = ready_page_look(e->fd, &page);
    // The stack writes an entry in a few stores: a paged entry, whose falls
    // come from nowhere else, is read again while that lasts.
    for (int tries = 0; !known && e->paged && tries < 64; tries++) known = ready_page_look(e->fd, &page);
    if (known && (e->mask & ~page) != 0) {
      e->mask &= page;
      epoll_relink(s, slot);
    }
    slot = next;
  }
}

}  // namespace

EpollSet *epoll_set_slot(int epfd, bool create) {
  if (epfd < 0 || epfd >= kMaxFd) return nullptr;
  EpollSet **block = __atomic_load_n(&set_table[epfd >> kBlockShift], __ATOMIC_ACQUIRE);
  EpollSet *s = block != nullptr ? __atomic_load_n(&block[epfd & (kBlockSize - 1)], __ATOMIC_ACQUIRE) : nullptr;
  if (s != nullptr || !create) return s;
  ListLock lock;
  block = set_table[epfd >> kBlockShift];
  if (block == nullptr) {
    block = static_cast<EpollSet **>(calloc(kBlockSize, sizeof(EpollSet *)));
    if (block == nullptr) return nullptr;
    __atomic_store_n(&set_table[epfd >> kBlockShift], block, __ATOMIC_RELEASE);
  }
  s = block[epfd & (kBlockSize - 1)];
  if (s != nullptr) return s;
  s = static_cast<EpollSet *>(calloc(1, sizeof(EpollSet)));
  if (s == nullptr) return nullptr;
  pthread_mutex_init(&s->lock, nullptr);
  s->epfd = epfd;
  s->notice_q = -1;
  s->efd = -1;
  s->fast_ep = -1;
  s->ready_head = s->ready_tail = -1;
  __atomic_store_n(&block[epfd & (kBlockSize - 1)], s, __ATOMIC_RELEASE);
  return s;
}

void epoll_set_activate(EpollSet *s, bool recorded) {
  pthread_once(&atfork_once, register_atfork);
  ListLock lock;
  EpollSetLock set_lock(s);
  // The number was an epoll descriptor that went without the library
  // seeing it close: what that set held goes now.
  release_locked(s);
  s->active = true;
  s->recorded = recorded;
  s->image = epoll_image;
  s->kernel_first = false;
  s->next = active_list;
  active_list = s;
  __atomic_store_n(&active_count, active_count + 1, __ATOMIC_RELAXED);
}

EpollSet *epoll_set_with_road(int epfd) {
  EpollSet *s = epoll_set_slot(epfd, false);
  if (s == nullptr || !__atomic_load_n(&s->active, __ATOMIC_RELAXED)) return nullptr;
  return __atomic_load_n(&s->notice_q, __ATOMIC_RELAXED) >= 0 ? s : nullptr;
}

int epoll_road_open(EpollSet *s) {
  if (s->notice_q >= 0) return 0;
  // The eventfd goes in first: its add is also the kernel's word on whether
  // epfd is an epoll instance (EINVAL). Whether it is open at all is asked
  // before: the eventfd could take a free number that epfd names.
  if (os_syscall_fcntl(s->epfd, F_GETFD, 0) < 0) return -1;
  int efd = os_eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (efd < 0) return -1;
  struct epoll_event ev;
  ev.events = EPOLLIN;
  ev.data.u64 = tag_of(&s->efd_tag);
  if (os_epoll_ctl(s->epfd, EPOLL_CTL_ADD, efd, &ev) != 0) {
    ErrnoSaver keep;
    os_syscall_close(efd);
    return -1;
  }
  int q = tcp_private_queue_bind("epoll notices");
  ev.data.u64 = tag_of(&s->notice_tag);
  // Both are the library's own: calls that close descriptors by range
  // leave them alone.
  bool held = q >= 0 && library_fd_hold(efd) && library_fd_hold(q);
  if (!held || os_epoll_ctl(s->epfd, EPOLL_CTL_ADD, q, &ev) != 0) {
    int err = errno;
    library_fd_release(efd);
    os_syscall_close(efd);
    if (q >= 0) {
      library_fd_release(q);
      tcp_socket_fd_give_back(q, true);
    }
    return fail(err);
  }
  s->efd = efd;
  s->efd_up = false;
  s->notice_q = q;
  s->notice_sap = tcp_socket_queue_address(q).sap;
  return 0;
}

void epoll_drain(EpollSet *s) {
  // That many receives: an empty queue costs no system call. A notice the
  // hub has counted but not yet written is waited for: an answer built
  // without it would be older than what the stack has said, and could
  // report a socket readable whose last byte a read has taken since.
  int budget = kCountedNoticeMs;
  for (uint32_t n = tcp_socket_queue_count(s->notice_q); n > 0; n--) {
    uint8_t handle[kMtsHandleSize];
    const QueueWait nowait = {true, 0, false};
    while (tcp_socket_queue_recv(s->notice_q, handle, nowait) != 0)
      if (errno != ENOMSG || !tcp_socket_queue_counted_comes(s->notice_q, &budget)) return;
    uint32_t size;
    const uint8_t *msg = tcp_socket_queue_payload(handle, &size);
    uint32_t count;
    const EpollNoticeEntry *entries = decode_epoll_notice(msg, size, &count);
    for (uint32_t i = 0; i < count; i++) {
      EpollNoticeEntry entry;
      memcpy(&entry, entries + i, sizeof entry);
      apply_notice(s, entry);
    }
    tcp_socket_queue_drop(s->notice_q, handle);
  }
  settle_from_page(s);
}

void epoll_relink(EpollSet *s, int32_t slot) {
  if (reportable(*s->stack.at(slot)))
    append_ready(s, slot);
  else
    unlink_ready(s, slot);
}

void epoll_requeue(EpollSet *s, int32_t slot) {
  unlink_ready(s, slot);
  epoll_relink(s, slot);
}

void epoll_stack_remove(EpollSet *s, int fd) {
  int32_t slot = s->stack.find(fd);
  if (slot < 0) return;
  unlink_ready(s, slot);
  if (s->stack.at(slot)->fast) {
    // A descriptor closed already has left the instance by itself.
    ErrnoSaver keep;
    os_epoll_ctl(s->fast_ep, EPOLL_CTL_DEL, fd, nullptr);
    s->n_fast--;
  }
  s->stack.remove(fd);
}

void epoll_efd_update(EpollSet *s) {
  bool want = s->n_ready > 0;
  if (want == s->efd_up || s->efd < 0) return;
  uint64_t v = 1;
  // The eventfd is non-blocking and never overflows (it counts to 1 at
  // most), so each of these either works or finds the level already there.
  if (want)
    os_syscall_write(s->efd, &v, sizeof v);
  else
    os_syscall_read(s->efd, &v, sizeof v);
  s->efd_up = want;
}

bool by_fast_tcp(int fd) { return fd_is_fast_tcp(queue_source(fd)); }

int epoll_fast_open(EpollSet *s) {
  if (s->fast_ep >= 0) return 0;
  int ep = os_epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return -1;
  struct epoll_event ev;
  ev.events = EPOLLIN;
  ev.data.u64 = tag_of(&s->fast_tag);
  if (!library_fd_hold(ep) || os_epoll_ctl(s->epfd, EPOLL_CTL_ADD, ep, &ev) != 0) {
    int err = errno;
    library_fd_release(ep);
    os_syscall_close(ep);
    return fail(err);
  }
  s->fast_ep = ep;
  return 0;
}

namespace {

// The arrivals are read after the readiness: a message that the readiness
// counts is among them, so no message is an edge at two looks.
uint32_t fast_arrived(const EpollStackEntry &e) { return tcp_socket_queue_arrived(queue_source(e.fd)); }

}  // namespace

void epoll_fast_read(EpollStackEntry *e) {
  e->mask = fast_tcp_poll_bits(e->fd);
  e->arrived = fast_arrived(*e);
}

namespace {

// Reads a fast TCP entry again: a rise through its interest, a message
// come for a reader, or room come after a send found the window full, is
// an edge. A message that arrived and was read between two looks is one as
// well, as the kernel has it: the entry then tells what else it shows. True
// while it waits for room that only a window update gives.
bool fast_reread(EpollStackEntry *e) {
  uint32_t old = e->mask;
  FastRoom room;
  e->mask = fast_tcp_poll_bits(e->fd, &room);
  uint32_t arrived = fast_arrived(*e);
  bool came = arrived != e->arrived && (e->events & EPOLLIN);
  e->arrived = arrived;
  uint32_t view = epoll_view(*e);
  if ((e->mask & ~old & view) || came || (room == FastRoom::kCame && (view & EPOLLOUT))) e->edge = 1;
  if (!e->armed || !(e->events & EPOLLOUT)) return false;
  return room == FastRoom::kAwaited || !(e->mask & (EPOLLOUT | EPOLLERR | EPOLLHUP));
}

}  // namespace

int epoll_fast_add(EpollSet *s, EpollStackEntry *e) {
  if (epoll_fast_open(s) != 0) return -1;
  struct epoll_event ev;
  ev.events = EPOLLIN | EPOLLET;
  ev.data.u64 = static_cast<uint64_t>(e->fd);
  if (os_epoll_ctl(s->fast_ep, EPOLL_CTL_ADD, e->fd, &ev) != 0) return -1;
  e->fast = 1;
  e->armed = 1;
  epoll_fast_read(e);
  e->edge = (e->mask & epoll_view(*e)) != 0;
  s->n_fast++;
  return 0;
}

bool epoll_fast_refresh(EpollSet *s) {
  if (s->n_fast == 0) return false;
  // What came on the queues since the last look only woke the wait: the
  // packets are not all messages (the transport's empty packet that keeps
  // a queue readable may come late), and a message is counted before it
  // is written, so each entry's count of arrivals, read below, tells the
  // edges. Taking the instance's events leaves it quiet until the next
  // packet.
  bool window = false;
  struct epoll_event came[64];
  while (os_epoll_pwait(s->fast_ep, came, 64, 0, nullptr) == 64) {
  }
  for (uint32_t i = 0; i < s->stack.slots(); i++) {
    EpollStackEntry *e = s->stack.at(static_cast<int32_t>(i));
    if (e->fd < 0 || !e->fast) continue;
    if (fast_reread(e)) window = true;
    epoll_relink(s, static_cast<int32_t>(i));
  }
  return window;
}

int epoll_fast_watch_room(EpollSet *s, int bell) {
  int watched[2] = {ctrl_queue_fd, bell};
  for (int fd : watched) {
    if (fd < 0 || s->fast_ep < 0) return fail(EBADF);
    // One-shot: armed again by every wait that needs it, and silent
    // otherwise, so that the window updates of a busy sender wake no wait
    // that does not look for room. A number whose registration went with
    // the descriptor it named (a control queue bound again) is added anew.
    struct epoll_event ev;
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = kFastCtrlTag;
    if (os_epoll_ctl(s->fast_ep, EPOLL_CTL_MOD, fd, &ev) == 0) continue;
    if (errno != ENOENT || os_epoll_ctl(s->fast_ep, EPOLL_CTL_ADD, fd, &ev) != 0) return -1;
  }
  return 0;
}

int epoll_subscribe(EpollSet *s, uint32_t op, EpollStackEntry *e) {
  Request req(OP_EPOLL_CTL, e->fd);
  if (!req.ok()) return fail(ENOMEM);
  req->b.epoll.op = op;
  req->b.epoll.events = e->events & ~kEpollFlagBits;
  QueueAddress where = tcp_socket_queue_address(s->notice_q);
  req->b.epoll.queue_node = where.node;
  req->b.epoll.queue_sap = where.sap;
  // Falls come from the page once the process has one that shows fd.
  bool paged = op != kEpollDel && ready_page_attached() && fd_in_range(e->fd) &&
               static_cast<size_t>(e->fd) < kFdLimit;
  req->b.epoll.flags = paged ? kEpollPaged : 0;
  if (req.call_accepted() == -1) return -1;
  if (op == kEpollDel) return 0;
  e->paged = paged && (req.reply()->b.epoll.flags & kEpollPaged) != 0;
  e->mask = req.reply()->b.epoll.mask;
  e->start = req.reply()->b.epoll.seq;
  e->armed = 1;
  // An add or a modify that finds the socket ready is an edge of its own,
  // as the kernel's epoll counts it.
  e->edge = (e->mask & epoll_view(*e)) != 0;
  return 0;
}

void epoll_set_own(EpollSet *s) {
  if (s->image == epoll_image) return;
  s->image = epoll_image;
  if (s->notice_q < 0) return;  // the kernel's alone: parent and child share it, as the kernel has it
  ErrnoSaver keep;
  int fd_flags = os_syscall_fcntl(s->epfd, F_GETFD, 0);
  int nep = fd_flags < 0 ? -1 : os_epoll_create1(EPOLL_CLOEXEC);
  if (nep < 0) {
    syslog_log(kLogLevel, "epoll: the set of descriptor %d could not be made the child's own: %s\n",
               s->epfd, strerror(errno));
    close_road(s);
    return;
  }
  for (uint32_t i = 0; i < s->kernel.slots(); i++) {
    EpollKernelEntry *k = s->kernel.at(static_cast<int32_t>(i));
    if (k->fd < 0) continue;
    struct epoll_event ev;
    ev.events = k->events;
    ev.data.u64 = k->data;
    // A descriptor closed behind the library's back is no longer there.
    if (os_epoll_ctl(nep, EPOLL_CTL_ADD, k->fd, &ev) != 0) s->kernel.remove(k->fd);
  }
  // The parent's notice queue stays the parent's: the child gets a fresh
  // one on the same number, and an eventfd of its own. Without them the
  // child's set still gets an instance of its own, with the kernel
  // descriptors alone.
  int efd = os_eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  bool road = efd >= 0 && mts_rebind(s->notice_q) == 0;
  if (road) {
    os_syscall_fcntl(s->notice_q, F_SETFD, FD_CLOEXEC);
    os_syscall_dup2(efd, s->efd);
    os_syscall_fcntl(s->efd, F_SETFD, FD_CLOEXEC);
    os_syscall_close(efd);
    s->efd_up = false;
    s->notice_sap = tcp_socket_queue_address(s->notice_q).sap;
    struct epoll_event ev;
    ev.events = EPOLLIN;
    ev.data.u64 = tag_of(&s->efd_tag);
    os_epoll_ctl(nep, EPOLL_CTL_ADD, s->efd, &ev);
    ev.data.u64 = tag_of(&s->notice_tag);
    os_epoll_ctl(nep, EPOLL_CTL_ADD, s->notice_q, &ev);
  } else {
    syslog_log(kLogLevel, "epoll: the set of descriptor %d keeps no stack socket in the child: %s\n",
               s->epfd, strerror(errno));
    if (efd >= 0) os_syscall_close(efd);
    close_road(s);
  }
  os_syscall_dup2(nep, s->epfd);
  if (fd_flags & FD_CLOEXEC) os_syscall_fcntl(s->epfd, F_SETFD, FD_CLOEXEC);
  os_syscall_close(nep);
  if (!road) return;
  // The fast TCP sockets' instance is the parent's too: one of the child's
  // own on the same number.
  if (s->fast_ep >= 0) {
    int ep = os_epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event ev;
    ev.events = EPOLLIN;
    ev.data.u64 = tag_of(&s->fast_tag);
    if (ep >= 0) {
      os_syscall_dup2(ep, s->fast_ep);
      os_syscall_fcntl(s->fast_ep, F_SETFD, FD_CLOEXEC);
      os_syscall_close(ep);
    }
    if (ep < 0 || os_epoll_ctl(s->epfd, EPOLL_CTL_ADD, s->fast_ep, &ev) != 0) {
      library_fd_release(s->fast_ep);
      os_syscall_close(s->fast_ep);
      s->fast_ep = -1;
    }
  }
  // Every stack entry again, under the child's registration; what the stack
  // will not watch for the child leaves the set.
  s->ready_head = s->ready_tail = -1;
  s->n_ready = 0;
  for (uint32_t i = 0; i < s->stack.slots(); i++) {
    EpollStackEntry *e = s->stack.at(static_cast<int32_t>(i));
    if (e->fd < 0) continue;
    e->linked = 0;
    e->prev = e->next = -1;
    uint8_t armed = e->armed, edge = e->edge;
    if (e->fast) {
      s->n_fast--;
      e->fast = 0;
    }
    int added = by_fast_tcp(e->fd) ? epoll_fast_add(s, e) : epoll_subscribe(s, kEpollAdd, e);
    if (added != 0) {
      s->stack.remove(e->fd);
      continue;
    }
    e->armed = armed;
    e->edge |= edge;
    epoll_relink(s, static_cast<int32_t>(i));
  }
}

void epoll_range_closing(unsigned first, unsigned last) {
  if (__atomic_load_n(&active_count, __ATOMIC_RELAXED) == 0) return;
  auto in_range = [&](int fd) {
    return fd >= 0 && static_cast<unsigned>(fd) >= first && static_cast<unsigned>(fd) <= last;
  };
  ListLock lock;
  for (EpollSet *s = active_list; s != nullptr;) {
    EpollSet *next = s->next;
    EpollSetLock set_lock(s);
    if (in_range(s->epfd)) {
      release_locked(s);
    } else {
      for (uint32_t i = 0; i < s->kernel.slots(); i++) {
        int fd = s->kernel.at(static_cast<int32_t>(i))->fd;
        if (in_range(fd)) s->kernel.remove(fd);
      }
      for (uint32_t i = 0; i < s->stack.slots(); i++) {
        int fd = s->stack.at(static_cast<int32_t>(i))->fd;
        if (in_range(fd)) epoll_stack_remove(s, fd);
      }
    }
    s = next;
  }
}

bool epoll_fd_closing(int fd) {
  if (__atomic_load_n(&active_count, __ATOMIC_RELAXED) == 0 || fd < 0) return false;
  ListLock lock;
  for (EpollSet *s = active_list; s != nullptr;) {
    EpollSet *next = s->next;
    EpollSetLock set_lock(s);
    if (s->notice_q >= 0 && (fd == s->notice_q || fd == s->efd || (s->fast_ep >= 0 && fd == s->fast_ep)))
      return true;
    if (fd == s->epfd) {
      release_locked(s);
    } else {
      s->kernel.remove(fd);
      epoll_stack_remove(s, fd);
    }
    s = next;
  }
  return false;
}

}  // namespace tcp
