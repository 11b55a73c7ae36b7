// epoll_create, epoll_create1, epoll_ctl, epoll_wait, epoll_pwait and
// epoll_pwait2 over any mix of kernel descriptors, queue sockets and
// proxied stack sockets (src/events/epoll_set.h has the design). A set
// without a proxied socket is the kernel's alone: its waits are the kernel's
// own, with nothing in between.
#include <errno.h>
#include <limits.h>
#include <string.h>
#include <time.h>

#include "src/events/epoll_set.h"
#include "src/frame/clock.h"
#include "src/frame/gate.h"
#include "src/frame/log.h"
#include "src/ready/fast_tcp.h"
#include "src/socket/socket_ops.h"

using namespace tcp_proto;

namespace tcp {
namespace {

// The kernel's bound on maxevents.
constexpr int kMaxEvents = static_cast<int>(INT_MAX / sizeof(struct epoll_event));
// What EPOLLEXCLUSIVE may come with.
constexpr uint32_t kExclusiveOk = EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP | EPOLLWAKEUP | EPOLLET |
                                  EPOLLEXCLUSIVE;

// Which road a stack socket takes into a set. A queue socket's descriptor
// is its transport queue, readable exactly when a datagram waits, so the
// kernel's instance watches it as it is. A fast TCP socket lives on a queue
// too, but its write readiness is a window the library keeps, and its end
// and errors are the library's to tell: it takes the library's road as the
// proxied ones do, its readiness read from its record rather than pushed by
// the stack.
bool by_library(int fd) { return fd_kind(fd) == FdKind::kPlaceholder || by_fast_tcp(fd); }

// How often a wait on fast TCP sockets that wait for room looks again when
// it cannot watch the control queue and its doorbell (no descriptor left
// for their registration).
constexpr int64_t kWindowSliceNs = 10 * 1000000;

int created(int epfd) {
  epfd = adopt_kernel_fd(epfd);
  if (epfd < 0) return epfd;
  // Without memory for its record the set is still the kernel's, and the
  // record is made when a proxied socket joins it.
  if (EpollSet *s = epoll_set_slot(epfd, true)) epoll_set_activate(s, true);
  return epfd;
}

// The set of epfd for a proxied socket's request, made the process's own
// and active; nullptr with errno when epfd is no epoll set.
EpollSet *set_for_stack(int epfd) {
  EpollSet *s = epoll_set_slot(epfd, true);
  if (s == nullptr) {
    // A number beyond the table is no descriptor of this process, or none
    // the library can serve.
    errno = epfd < 0 ? EBADF : ENOMEM;
    return nullptr;
  }
  if (!__atomic_load_n(&s->active, __ATOMIC_ACQUIRE)) {
    // An instance the library did not see made: its record starts here,
    // once the kernel has said that it is one (the road's first add).
    {
      EpollSetLock lock(s);
      if (epoll_road_open(s) != 0) return nullptr;
    }
    epoll_set_activate(s, false);
  }
  return s;
}

int ctl_kernel(int epfd, int op, int fd, struct epoll_event *event) {
  EpollSet *s = epoll_set_slot(epfd, false);
  if (s == nullptr || !__atomic_load_n(&s->active, __ATOMIC_ACQUIRE)) {
    int r = os_epoll_ctl(epfd, op, fd, event);
    // A set the library did not see made: its record starts here.
    if (r == 0 && op == EPOLL_CTL_ADD && (s = epoll_set_slot(epfd, true)) != nullptr) {
      epoll_set_activate(s, false);
      EpollSetLock lock(s);
      int32_t slot = s->kernel.add(fd);
      if (slot >= 0) {
        s->kernel.at(slot)->events = event->events;
        s->kernel.at(slot)->data = event->data.u64;
      }
    }
    return r;
  }
  EpollSetLock lock(s);
  // A forked child's set is the child's own before the kernel's is touched.
  epoll_set_own(s);
  int r = os_epoll_ctl(epfd, op, fd, event);
  if (r != 0) return r;
  int32_t slot = s->kernel.find(fd);
  if (op == EPOLL_CTL_DEL) {
    s->kernel.remove(fd);
    return 0;
  }
  if (slot < 0 && op == EPOLL_CTL_ADD) slot = s->kernel.add(fd);
  if (slot >= 0) {
    s->kernel.at(slot)->events = event->events;
    s->kernel.at(slot)->data = event->data.u64;
  }
  return 0;
}

int ctl_stack(int epfd, int op, int fd, struct epoll_event *event) {
  // The kernel's order: the event first, then the descriptors, then the
  // operation and its flags, then whether the descriptor is in the set.
  if (op != EPOLL_CTL_DEL && event == nullptr) return fail(EFAULT);
  if (epfd == fd) return fail(EINVAL);
  EpollSet *s = set_for_stack(epfd);
  if (s == nullptr) return -1;
  EpollSetLock lock(s);
  epoll_set_own(s);
  if (epoll_road_open(s) != 0) return -1;
  uint32_t events = op != EPOLL_CTL_DEL ? event->events : 0;
  if (op != EPOLL_CTL_DEL && (events & EPOLLEXCLUSIVE) &&
      (op == EPOLL_CTL_MOD || (op == EPOLL_CTL_ADD && (events & ~kExclusiveOk))))
    return fail(EINVAL);
  int32_t slot = s->stack.find(fd);
  switch (op) {
    case EPOLL_CTL_ADD: {
      if (slot >= 0) return fail(EEXIST);
      slot = s->stack.add(fd);
      if (slot < 0) return fail(ENOMEM);
      EpollStackEntry *e = s->stack.at(slot);
      e->events = events;
      e->data = event->data.u64;
      e->prev = e->next = -1;
      int added = by_fast_tcp(fd) ? epoll_fast_add(s, e) : epoll_subscribe(s, kEpollAdd, e);
      if (added != 0) {
        ErrnoSaver keep;
        s->stack.remove(fd);
        return -1;
      }
      epoll_relink(s, slot);
      break;
    }
    case EPOLL_CTL_MOD: {
      if (slot < 0) return fail(ENOENT);
      EpollStackEntry *e = s->stack.at(slot);
      if (e->events & EPOLLEXCLUSIVE) return fail(EINVAL);
      uint32_t old = e->events;
      e->events = events;
      if (e->fast) {
        e->armed = 1;
        epoll_fast_read(e);
        e->edge = (e->mask & epoll_view(*e)) != 0;
      } else if (epoll_subscribe(s, kEpollMod, e) != 0) {
        e->events = old;
        return -1;
      }
      e->data = event->data.u64;
      epoll_relink(s, slot);
      break;
    }
    case EPOLL_CTL_DEL: {
      if (slot < 0) return fail(ENOENT);
      // The entry goes whatever the stack answers: a subscription it still
      // holds only sends notices that no entry takes.
      if (!s->stack.at(slot)->fast) {
        ErrnoSaver keep;
        epoll_subscribe(s, kEpollDel, s->stack.at(slot));
      }
      epoll_stack_remove(s, fd);
      break;
    }
    default:
      return fail(EINVAL);
  }
  epoll_efd_update(s);
  return 0;
}

// When a wait ends: never, or at a time of the monotonic clock.
struct Deadline {
  bool forever;
  int64_t end_ns;

  static Deadline after_ms(int ms) {
    if (ms < 0) return {true, 0};
    return {false, monotonic_ns() + static_cast<int64_t>(ms) * 1000000};
  }
  static Deadline after(const struct timespec *ts) {
    if (ts == nullptr) return {true, 0};
    // Decades are as good as never, and kept from overflowing.
    int64_t sec = ts->tv_sec > (int64_t{1} << 32) ? (int64_t{1} << 32) : ts->tv_sec;
    return {false, monotonic_ns() + sec * 1000000000 + ts->tv_nsec};
  }
  int64_t left_ns() const {
    int64_t left = end_ns - monotonic_ns();
    return left > 0 ? left : 0;
  }
};

// The kernel's wait on the instance, for what is left of the deadline.
int kernel_wait(EpollSet *s, struct epoll_event *out, int room, const Deadline &dl,
                const sigset_t *sigmask, bool precise) {
  if (precise) {
    OsTimespec64 ts;
    int64_t left = dl.left_ns();
    ts.tv_sec = left / 1000000000;
    ts.tv_nsec = left % 1000000000;
    return os_epoll_pwait2(s->epfd, out, room, dl.forever ? nullptr : &ts, sigmask);
  }
  int ms = -1;
  if (!dl.forever) {
    // Rounded up: a wait never ends before its time-out.
    int64_t left = (dl.left_ns() + 999999) / 1000000;
    ms = left > INT_MAX ? INT_MAX : static_cast<int>(left);
  }
  return os_epoll_pwait(s->epfd, out, room, ms, sigmask);
}

// Takes the set's own registrations out of what the kernel answered.
// Answers the caller's events left; *noticed when the notice queue spoke.
int drop_own(EpollSet *s, struct epoll_event *ev, int n, bool *noticed) {
  const uint64_t notice = reinterpret_cast<uintptr_t>(&s->notice_tag);
  const uint64_t efd = reinterpret_cast<uintptr_t>(&s->efd_tag);
  const uint64_t fast = reinterpret_cast<uintptr_t>(&s->fast_tag);
  int k = 0;
  for (int i = 0; i < n; i++) {
    uint64_t d = ev[i].data.u64;
    if (d == notice || d == fast) {
      *noticed = true;
      continue;
    }
    if (d == efd) continue;
    if (k != i) ev[k] = ev[i];
    k++;
  }
  return k;
}

// What the kernel instance has ready now, without waiting.
int kernel_probe(EpollSet *s, struct epoll_event *out, int room) {
  if (room <= 0) return 0;
  int r = os_epoll_pwait(s->epfd, out, room, 0, nullptr);
  if (r <= 0) return 0;
  bool noticed = false;
  return drop_own(s, out, r, &noticed);
}

// Up to room of the stack entries that have something to report. A
// level-triggered entry stays ready and goes to the back of the list, so
// that a long list is reported in turns.
int take_stack(EpollSet *s, struct epoll_event *out, int room) {
  int rounds = room < static_cast<int>(s->n_ready) ? room : static_cast<int>(s->n_ready);
  for (int n = 0; n < rounds; n++) {
    int32_t slot = s->ready_head;
    EpollStackEntry *e = s->stack.at(slot);
    out[n].events = e->mask & epoll_view(*e);
    out[n].data.u64 = e->data;
    if (e->events & EPOLLONESHOT) e->armed = 0;
    if (e->events & EPOLLET) e->edge = 0;
    epoll_requeue(s, slot);
  }
  return rounds;
}

// Stack entries and kernel events together, without waiting: the two
// sides take turns at going first, so that neither starves the other.
int collect(EpollSet *s, struct epoll_event *out, int room) {
  // A set whose record is whole and holds no kernel descriptor has nothing
  // in the kernel but its own two registrations.
  bool probe = !s->recorded || s->kernel.size() > 0;
  int n = 0;
  if (probe && s->kernel_first) n = kernel_probe(s, out, room);
  n += take_stack(s, out + n, room - n);
  if (probe && !s->kernel_first) n += kernel_probe(s, out + n, room - n);
  s->kernel_first = !s->kernel_first;
  return n;
}

int wait_stack(EpollSet *s, struct epoll_event *events, int maxevents, const Deadline &dl,
               const sigset_t *sigmask, bool precise) {
  if (maxevents <= 0 || maxevents > kMaxEvents) return fail(EINVAL);
  // Without an array the kernel answers EFAULT once it has an event to
  // give; until then it waits as for any other.
  struct epoll_event scratch[4];
  struct epoll_event *out = events != nullptr ? events : scratch;
  int room = events != nullptr ? maxevents : 4;
  // After the time is up, a pass or two more: a notice that came with the
  // end is still taken, then the answer is nothing.
  int late_passes = 0;
  for (;;) {
    bool road = true;
    bool window = false;
    // The stack's window and state updates first: fast TCP entries read
    // their records. An update that another thread applies after this
    // moves the epoch.
    if (fast_tcp_enabled) zorn_fast_tcp_process_ctrl_q(0);
    uint32_t seen = ctrl_epoch();
    {
      EpollSetLock lock(s);
      epoll_set_own(s);
      road = s->notice_q >= 0;
      if (road) epoll_drain(s);
      if (road) window = epoll_fast_refresh(s);
      if (road && s->n_ready > 0) {
        if (events == nullptr) return fail(EFAULT);
        int n = collect(s, out, room);
        epoll_efd_update(s);
        return n;
      }
      if (road) epoll_efd_update(s);
    }
    if (!road) {
      // The stack road closed meanwhile (a forked child that could not
      // make the set its own): the kernel's set alone.
      int r = kernel_wait(s, events, maxevents, dl, sigmask, precise);
      bool noticed = false;
      return r > 0 && events != nullptr ? drop_own(s, events, r, &noticed) : r;
    }
    Deadline now = dl;
    if (!dl.forever && dl.left_ns() == 0) {
      if (late_passes++ == 2) return 0;
      now = Deadline{false, 0};
    }
    // Room comes with a window update, on the control queue or taken from it
    // by another thread, which then rings the doorbell: both wake the wait.
    bool slice = false;
    int r;
    if (window) {
      int bell = ctrl_watch_begin();
      int armed;
      {
        EpollSetLock lock(s);
        armed = epoll_fast_watch_room(s, bell);
      }
      if (ctrl_epoch() != seen) {
        ctrl_watch_end();
        continue;
      }
      slice = armed != 0 && (now.forever || now.left_ns() > kWindowSliceNs);
      if (slice) now = Deadline{false, monotonic_ns() + kWindowSliceNs};
      r = kernel_wait(s, out, room, now, sigmask, precise);
      ErrnoSaver keep;
      ctrl_watch_end();
    } else {
      r = kernel_wait(s, out, room, now, sigmask, precise);
    }
    if (r < 0) return -1;
    bool noticed = false;
    int k = drop_own(s, out, r, &noticed);
    if (k > 0) {
      if (events == nullptr) return fail(EFAULT);
      if (noticed && k < room) {
        EpollSetLock lock(s);
        epoll_drain(s);
        epoll_fast_refresh(s);
        k += take_stack(s, out + k, room - k);
        epoll_efd_update(s);
      }
      return k;
    }
    if (r == 0 && !slice) return 0;
  }
}

// After the kernel's own wait on a set that had no stack road when the wait
// began: another thread may have opened it meanwhile, and the set's own
// registrations are then among what the kernel answered. They are taken
// out, and when nothing else came the rest of the wait is the road's.
int after_kernel_wait(int epfd, struct epoll_event *events, int maxevents, int r,
                      const Deadline &dl, const sigset_t *sigmask, bool precise) {
  if (r <= 0 || events == nullptr) return r;
  EpollSet *s = epoll_set_slot(epfd, false);
  if (s == nullptr) return r;
  bool noticed = false;
  int k = drop_own(s, events, r, &noticed);
  if (k > 0 || epoll_set_with_road(epfd) == nullptr) return k;
  return wait_stack(s, events, maxevents, dl, sigmask, precise);
}

}  // namespace
}  // namespace tcp

using namespace tcp;

extern "C" {

TCP_API int epoll_create(int size) {
  if (ptcpauto_gate() != 0) return -1;
  return created(os_epoll_create(size));
}

TCP_API int epoll_create1(int flags) {
  if (ptcpauto_gate() != 0) return -1;
  return created(os_epoll_create1(flags));
}

TCP_API int epoll_ctl(int epfd, int op, int fd, struct epoll_event *event) {
  switch (gate_b(fd)) {
    case Route::kFail:
      return -1;
    case Route::kKernel:
      return ctl_kernel(epfd, op, fd, event);
    case Route::kStack:
      break;
  }
  if (!by_library(fd)) return ctl_kernel(epfd, op, fd, event);
  return ctl_stack(epfd, op, fd, event);
}

TCP_API int epoll_pwait(int epfd, struct epoll_event *events, int maxevents, int timeout,
                        const sigset_t *sigmask) {
  if (ptcpauto_gate() != 0) return -1;
  Deadline dl = Deadline::after_ms(timeout);
  EpollSet *s = epoll_set_with_road(epfd);
  if (s == nullptr) {
    int r = os_epoll_pwait(epfd, events, maxevents, timeout, sigmask);
    return after_kernel_wait(epfd, events, maxevents, r, dl, sigmask, false);
  }
  return wait_stack(s, events, maxevents, dl, sigmask, false);
}

TCP_API int epoll_wait(int epfd, struct epoll_event *events, int maxevents, int timeout) {
  return epoll_pwait(epfd, events, maxevents, timeout, nullptr);
}

TCP_API int epoll_pwait2(int epfd, struct epoll_event *events, int maxevents,
                         const struct timespec *timeout, const sigset_t *sigmask) {
  if (ptcpauto_gate() != 0) return -1;
  bool valid = timeout == nullptr || (timeout->tv_sec >= 0 && timeout->tv_nsec >= 0 && timeout->tv_nsec < 1000000000);
  Deadline dl = valid ? Deadline::after(timeout) : Deadline{true, 0};
  EpollSet *s = epoll_set_with_road(epfd);
  if (s == nullptr) {
    OsTimespec64 ts;
    if (timeout != nullptr) {
      ts.tv_sec = timeout->tv_sec;
      ts.tv_nsec = timeout->tv_nsec;
    }
    int r = os_epoll_pwait2(epfd, events, maxevents, timeout != nullptr ? &ts : nullptr, sigmask);
    return after_kernel_wait(epfd, events, maxevents, r, dl, sigmask, true);
  }
  if (!valid) return fail(EINVAL);
  return wait_stack(s, events, maxevents, dl, sigmask, true);
}

}  // extern "C"
