/*
 * Drives one epoll instance in which each turn of run() goes through the same stages: the poller
 * if one is set, the wait, the ready descriptors, posted callbacks, due timers, then deferred
 * callbacks. The nearest timer bounds the wait, and the poller or a racing post can cut it to
 * zero. Signals arrive as an ordinary descriptor registered through add_fd, while posts and stops
 * from other threads interrupt the wait through an eventfd. Descriptor events carry a generation
 * that run() checks against fds_ before it calls anything.
 */
#include "platform/mts/loop.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "platform/kernel/raw_syscall.h"

#include "platform/mts/log.h"
#include "platform/mts/sys.h"

namespace mts {

namespace {

// epoll data: the descriptor in the low half, its registration's generation
// in the high half, so that an event for a descriptor removed (and perhaps
// reused) earlier in the same batch is recognised and skipped.
uint64_t pack(int fd, uint32_t gen) { return (uint64_t{gen} << 32) | static_cast<uint32_t>(fd); }

// Serves twice in run(): as the time without work before yielding starts, and as the least time
// between two such yields.
constexpr int64_t kSpinYieldNs = 5000;

}  // namespace

int64_t EventLoop::now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t EventLoop::now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// run() tests only poll_ before it also calls idle_, so the two must be set or cleared together.
void EventLoop::set_poller(Poll poll, Poll idle, int64_t spin_ns) {
  poll_ = std::move(poll);
  idle_ = std::move(idle);
  spin_ns_ = spin_ns;
}

EventLoop::EventLoop() : owner_(std::this_thread::get_id()) {
  epfd_ = sys::lift(static_cast<int>(os_raw_syscall(SYS_epoll_create1, EPOLL_CLOEXEC)));
  wakefd_ = sys::lift(static_cast<int>(os_raw_syscall(SYS_eventfd2, 0, EFD_NONBLOCK | EFD_CLOEXEC)));
  if (epfd_ >= 0 && wakefd_ >= 0) {
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    // Generation 0 is kept for the wake-up descriptor, which has no entry in fds_; add_fd never
    // hands it out, even when its counter wraps.
    ev.data.u64 = pack(wakefd_, 0);
    os_raw_syscall(SYS_epoll_ctl, epfd_, EPOLL_CTL_ADD, wakefd_, &ev);
  }
}

EventLoop::~EventLoop() {
  if (sigfd_ >= 0) sys::close(sigfd_);
  if (wakefd_ >= 0) sys::close(wakefd_);
  if (epfd_ >= 0) sys::close(epfd_);
}

int EventLoop::add_fd(int fd, uint32_t events, FdCallback cb) {
  uint32_t gen = next_gen_++;
  if (next_gen_ == 0) next_gen_ = 1;
  struct epoll_event ev = {};
  ev.events = events;
  ev.data.u64 = pack(fd, gen);
  if (os_raw_syscall(SYS_epoll_ctl, epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return -1;
  // Recorded only after the kernel has accepted the descriptor, so a failed add leaves fds_ as it
  // was.
  fds_[fd] = FdEntry{gen, std::make_shared<FdCallback>(std::move(cb))};
  return 0;
}

int EventLoop::modify_fd(int fd, uint32_t events) {
  auto it = fds_.find(fd);
  if (it == fds_.end()) {
    errno = ENOENT;
    return -1;
  }
  struct epoll_event ev = {};
  ev.events = events;
  // EPOLL_CTL_MOD replaces the user data as well, so the current generation is packed again; with
  // another one run() would skip the events.
  ev.data.u64 = pack(fd, it->second.gen);
  return static_cast<int>(os_raw_syscall(SYS_epoll_ctl, epfd_, EPOLL_CTL_MOD, fd, &ev));
}

void EventLoop::remove_fd(int fd) {
  auto it = fds_.find(fd);
  if (it == fds_.end()) return;
  os_raw_syscall(SYS_epoll_ctl, epfd_, EPOLL_CTL_DEL, fd, nullptr);
  fds_.erase(it);
}

EventLoop::TimerId EventLoop::add_timer(int64_t delay_ms, Callback cb, int64_t period_ms) {
  TimerId id = next_timer_++;
  int64_t due = now_ms() + (delay_ms < 0 ? 0 : delay_ms);
  // The id in the key keeps timers with equal deadlines apart and runs them in order of creation.
  // With now at 1000, a delay of 250 gives the key (1250, id); timer_due_ remembers the 1250 so
  // that cancel_timer can rebuild that key.
  timers_.emplace(std::make_pair(due, id), Timer{period_ms, std::move(cb)});
  timer_due_[id] = due;
  return id;
}

void EventLoop::cancel_timer(TimerId id) {
  auto it = timer_due_.find(id);
  if (it == timer_due_.end()) return;
  timers_.erase(std::make_pair(it->second, id));
  timer_due_.erase(it);
}

int EventLoop::add_signal(int signo, Callback cb) {
  sigset_t set;
  sigemptyset(&set);
  // signalfd4 on an existing descriptor replaces its whole mask, so the signals added earlier must
  // be in the set again.
  for (const auto &s : signals_) sigaddset(&set, s.first);
  sigaddset(&set, signo);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
  int fd = sys::lift(static_cast<int>(
      os_raw_syscall(SYS_signalfd4, sigfd_, &set, _NSIG / 8, SFD_NONBLOCK | SFD_CLOEXEC)));
  if (fd < 0) return -1;
  if (sigfd_ < 0) {
    sigfd_ = fd;
    if (add_fd(sigfd_, EPOLLIN, [this](uint32_t) { read_signals(); }) != 0) return -1;
  }
  signals_[signo] = std::move(cb);
  return 0;
}

void EventLoop::read_signals() {
  struct signalfd_siginfo si;
  while (sys::read(sigfd_, &si, sizeof(si)) == static_cast<ssize_t>(sizeof(si))) {
    auto it = signals_.find(static_cast<int>(si.ssi_signo));
    if (it != signals_.end()) it->second();
  }
}

void EventLoop::post(Callback cb) {
  {
    std::lock_guard<std::mutex> g(post_lock_);
    posted_.push_back(std::move(cb));
  }
  posted_count_.fetch_add(1);
  // The count is raised before this look, and both use sequentially consistent order; with weaker
  // order the post and the loop could each miss the other, and the callback would wait out the
  // sleep.
  if (sleeping_.load()) wake();
}

void EventLoop::defer(Callback cb) { deferred_.push_back(std::move(cb)); }

void EventLoop::stop() {
  stop_.store(true);
  wake();
}

void EventLoop::wake() {
  uint64_t one = 1;
  sys::write(wakefd_, &one, sizeof(one));
}

void EventLoop::run_posted() {
  uint64_t v;
  // Reading resets the eventfd's counter, so any number of wake-ups collapses into one and the
  // level-triggered epoll stops reporting it.
  sys::read(wakefd_, &v, sizeof(v));
  take_posted();
}

void EventLoop::take_posted() {
  if (posted_count_.load(std::memory_order_relaxed) == 0) return;
  std::vector<Callback> batch;
  {
    std::lock_guard<std::mutex> g(post_lock_);
    // The swap lets the callbacks run without the lock, so they can call post() themselves; what
    // they post lands in a later batch.
    batch.swap(posted_);
    posted_count_.fetch_sub(static_cast<uint32_t>(batch.size()), std::memory_order_relaxed);
  }
  for (auto &cb : batch) cb();
}

void EventLoop::run_timers() {
  int64_t now = now_ms();
  while (!timers_.empty() && timers_.begin()->first.first <= now) {
    auto node = timers_.extract(timers_.begin());
    TimerId id = node.key().second;
    Timer t = std::move(node.mapped());
    if (t.period_ms > 0) {
      // Counted from now, not from the missed deadline, so late periods are not made up: a 100 ms
      // timer due at 1000 but run at 1350 is next due at 1450.
      int64_t due = now + t.period_ms;
      // Put back before the callback runs, so that the callback can cancel its own timer; t keeps
      // a separate copy of the callback for the call below.
      timers_.emplace(std::make_pair(due, id), Timer{t.period_ms, t.cb});
      timer_due_[id] = due;
    } else {
      timer_due_.erase(id);
    }
    t.cb();
  }
}

int EventLoop::next_timeout() const {
  if (timers_.empty()) return -1;
  int64_t left = timers_.begin()->first.first - now_ms();
  if (left < 0) return 0;
  // A timer 90 seconds away gives a wait of 60000 ms; the loop then takes an empty turn and
  // computes the rest.
  return left > 60000 ? 60000 : static_cast<int>(left);
}

int EventLoop::run() {
  owner_ = std::this_thread::get_id();
  constexpr int kBatch = 64;
  struct epoll_event events[kBatch];
  for (;;) {
    // The exchange consumes the request, so run() can be called again later, and a stop() made
    // before run() ends it at once.
    if (stop_.exchange(false)) return 0;
    int timeout = next_timeout();
    if (poll_) {
      int64_t now = now_ns();
      if (poll_()) last_work_ns_ = now;
      if (turn_end_) turn_end_();
      // idle_ is asked only once the spin time has passed: with spin_ns_ at 100000 and work 40000
      // ns ago, the first test alone sets the timeout to 0.
      if (now - last_work_ns_ < spin_ns_ || !idle_()) timeout = 0;
      // Looking without work gives up the processor now and then: a
      // client woken by this thread can be put behind it on the same
      // processor when the machine is busy, and the request the loop looks
      // for is that client's to send.
      if (timeout == 0 &&
          (yield_soon_ || (now - last_work_ns_ >= kSpinYieldNs && now - last_yield_ns_ >= kSpinYieldNs))) {
        sched_yield();
        last_yield_ns_ = now;
      }
      yield_soon_ = false;
    }
    if (timeout != 0) {
      sleeping_.store(true);
      // A post made before sleeping_ was set wrote no wake-up, so it must be found here; the wait
      // still happens with timeout 0, to collect ready descriptors.
      if (posted_count_.load() != 0 || stop_.load()) timeout = 0;
    }
    int n = static_cast<int>(os_raw_syscall(SYS_epoll_wait, epfd_, events, kBatch, timeout));
    sleeping_.store(false, std::memory_order_relaxed);
    if (n > 0 && poll_) last_work_ns_ = now_ns();
    if (n < 0) {
      // Starting the turn again recomputes the timeout, so interruptions do not push timers back.
      if (errno == EINTR) continue;
      logf(kLogError, "epoll_wait failed: %s", strerror(errno));
      return -1;
    }
    for (int i = 0; i < n; i++) {
      int fd = static_cast<int>(events[i].data.u64 & 0xffffffffu);
      uint32_t gen = static_cast<uint32_t>(events[i].data.u64 >> 32);
      if (fd == wakefd_ && gen == 0) {
        run_posted();
        continue;
      }
      auto it = fds_.find(fd);
      if (it == fds_.end() || it->second.gen != gen) continue;
      // Keep the callback alive even if it removes its own descriptor.
      std::shared_ptr<FdCallback> cb = it->second.cb;
      (*cb)(events[i].events);
    }
    // Picks up posts that came while the loop was awake, for which the eventfd was not written.
    take_posted();
    run_timers();
    // Deferred work may defer more; all of it runs before the next wait.
    while (!deferred_.empty()) {
      std::vector<Callback> batch;
      // Callbacks may call defer() while the batch is walked, so they must append to a different
      // vector from the one being iterated.
      batch.swap(deferred_);
      for (auto &cb : batch) cb();
    }
    if (turn_end_) turn_end_();
  }
}

}  // namespace mts
