#include "platform/mts/helpers.h"

#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "platform/kernel/raw_syscall.h"

#include <mutex>

namespace mts {

namespace {

// Pauses between two looks of a spinning helper at the queue, before it
// offers the processor: with 64, the loop made most of the host writes it
// had handed over itself, at the end of its turn.
constexpr int kSpinPauses = 8;

int64_t now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void futex_wait(std::atomic<uint32_t> *word, uint32_t seen) {
  os_raw_syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void futex_wake(std::atomic<uint32_t> *word, int n) {
  os_raw_syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0);
}

}  // namespace

int HelperPool::start(int threads, int64_t spin_ns) {
  spin_ns_ = spin_ns;
  stop_ = false;
  sigset_t all, old;
  sigfillset(&all);
  if (pthread_sigmask(SIG_BLOCK, &all, &old) != 0) return -1;
  int r = 0;
  for (int i = 0; i < threads; i++) {
    // A helper's frames are few: a small stack, and a failure to start
    // answered as an error rather than thrown.
    pthread_t t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 << 10);
    int e = pthread_create(
        &t, &attr,
        [](void *self) -> void * {
          static_cast<HelperPool *>(self)->helper();
          return nullptr;
        },
        this);
    pthread_attr_destroy(&attr);
    if (e != 0) {
      errno = e;
      r = -1;
      break;
    }
    pthreads_.push_back(t);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (r != 0) stop();
  return r;
}

void HelperPool::stop() {
  if (pthreads_.empty()) return;
  stop_ = true;
  seq_.fetch_add(1);
  futex_wake(&seq_, INT32_MAX);
  for (pthread_t t : pthreads_) pthread_join(t, nullptr);
  pthreads_.clear();
  run_waiting();
}

void HelperPool::run_waiting() { run_taken(0); }

void HelperPool::end_turn() {
  uint64_t before;
  {
    std::lock_guard<SpinLock> g(lock_);
    before = turn_++;
  }
  run_taken(before);
}

void HelperPool::run_taken(uint64_t before) {
  if (queued_.load(std::memory_order_relaxed) == 0) return;
  while (HelperJob *j = take(before)) {
    j->fn(j);
    std::lock_guard<SpinLock> g(lock_);
    j->running--;
  }
}

void HelperPool::submit(HelperJob *job) {
  {
    std::lock_guard<SpinLock> g(lock_);
    if (job->queued) return;
    job->queued = true;
    job->next = nullptr;
    job->turn = turn_;
    if (tail_ != nullptr) tail_->next = job;
    else head_ = job;
    tail_ = job;
    queued_.fetch_add(1);
  }
  // A helper says it sleeps (sleepers_) before it looks at queued_ a last
  // time, and this reads sleepers_ after counting the job: one of the two
  // sees the other.
  if (sleepers_.load() != 0) {
    seq_.fetch_add(1);
    futex_wake(&seq_, 1);
  }
}

bool HelperPool::withdraw(HelperJob *job) {
  std::unique_lock<SpinLock> g(lock_);
  bool was = job->queued;
  if (was) {
    HelperJob *prev = nullptr;
    for (HelperJob *j = head_; j != nullptr; prev = j, j = j->next) {
      if (j != job) continue;
      (prev != nullptr ? prev->next : head_) = j->next;
      if (tail_ == j) tail_ = prev;
      break;
    }
    job->queued = false;
    job->next = nullptr;
    queued_.fetch_sub(1);
  }
  // A helper runs one system call: the wait is short.
  while (job->running != 0) {
    g.unlock();
    sched_yield();
    g.lock();
  }
  return was;
}

HelperJob *HelperPool::take(uint64_t before) {
  std::lock_guard<SpinLock> g(lock_);
  HelperJob *j = head_;
  // In the order queued: the jobs of a turn follow those of the turns before.
  if (j == nullptr || (before != 0 && j->turn >= before)) return nullptr;
  head_ = j->next;
  if (head_ == nullptr) tail_ = nullptr;
  j->next = nullptr;
  j->queued = false;
  j->running++;
  queued_.fetch_sub(1);
  return j;
}

void HelperPool::helper() {
  int64_t last_work = now_ns();
  while (!stop_.load(std::memory_order_relaxed)) {
    if (queued_.load() != 0) {
      if (HelperJob *j = take()) {
        j->fn(j);
        std::lock_guard<SpinLock> g(lock_);
        j->running--;
      }
      last_work = now_ns();
      continue;
    }
    if (now_ns() - last_work < spin_ns_) {
      // A few pauses, then the processor is offered to others: a job that
      // waits longer than the loop's turn is done by the loop itself
      // (end_turn), so a helper that looks seldom leaves the loop its work.
      for (int i = 0; i < kSpinPauses && queued_.load(std::memory_order_relaxed) == 0; i++)
        __builtin_ia32_pause();
      // A core that others wait for is theirs: the loop runs what waits
      // meanwhile (run_waiting).
      if (queued_.load(std::memory_order_relaxed) == 0) sched_yield();
      continue;
    }
    uint32_t seen = seq_.load();
    sleepers_.fetch_add(1);
    if (queued_.load() == 0 && !stop_.load()) futex_wait(&seq_, seen);
    sleepers_.fetch_sub(1);
    last_work = now_ns();
  }
}

}  // namespace mts
