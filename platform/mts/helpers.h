// Helper threads beside a loop thread: they run, in parallel with the loop,
// the system calls whose cost is mostly the wake-up of another task (an
// empty packet that wakes a client, bytes that make a peer readable). The
// loop hands a job over with a lock taken for a moment and goes on; a
// helper that has had work lately looks for more without sleeping
// (kSpinNs), and one that sleeps is woken only when a job comes, so that
// helpers of an idle loop cost no CPU.
#ifndef PLATFORM_MTS_HELPERS_H
#define PLATFORM_MTS_HELPERS_H

#include <stdint.h>

#include <atomic>
#include <pthread.h>
#include <sched.h>
#include <vector>

namespace mts {

// A lock for a few instructions' work, taken by the loop and by helpers that
// spin anyway: a mutex that two threads want puts the loser to sleep in
// the kernel and makes the winner wake it, two system calls each time.
// Who waits long (its holder lost its processor) offers the processor.
class SpinLock {
 public:
  void lock() {
    for (int i = 1; locked_.exchange(true, std::memory_order_acquire); i++) {
      while (locked_.load(std::memory_order_relaxed)) {
        __builtin_ia32_pause();
        if (++i % 128 == 0) sched_yield();
      }
    }
  }
  void unlock() { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

// A piece of work for a helper: fn(job). Its memory is its owner's, who
// takes it back with HelperPool::withdraw. A job waits in the queue at most
// once at a time: submitted again before a helper has taken it, it runs
// once for both.
struct HelperJob {
  void (*fn)(HelperJob *) = nullptr;
  // Guarded by the pool's lock.
  HelperJob *next = nullptr;
  bool queued = false;
  uint32_t running = 0;  // helpers running it now
  uint64_t turn = 0;     // the pool's turn when it was queued
};

class HelperPool {
 public:
  HelperPool() = default;
  ~HelperPool() { stop(); }
  HelperPool(const HelperPool &) = delete;
  HelperPool &operator=(const HelperPool &) = delete;

  // Starts threads helpers with every signal blocked, so that the loop
  // thread's signalfd sees the signals. 0, or -1 with errno.
  int start(int threads, int64_t spin_ns = kSpinNs);
  // Stops and joins the helpers; jobs still queued run in the caller.
  void stop();
  bool running() const { return !pthreads_.empty(); }

  // Any thread: queues job unless it waits already.
  void submit(HelperJob *job);
  // The loop's thread: runs in the caller the jobs that no helper has taken
  // meanwhile, all of them (before the loop sleeps), or those queued before
  // the last end_turn (at the end of a turn of the loop, which gives the
  // helpers a turn to take a job). On a machine with more runnable threads
  // than cores a spinning helper may have lost its core; the job is then
  // done now, as the loop would have done it alone.
  void run_waiting();
  void end_turn();
  // Takes job out of the queue and waits until no helper runs it, so that
  // its memory (and what it names) may go. True when it was still queued:
  // its work has not been done.
  bool withdraw(HelperJob *job);

  static constexpr int64_t kSpinNs = 200000;

 private:
  void helper();
  // The first job of the queue, queued before turn (0: any), taken.
  HelperJob *take(uint64_t before = 0);
  void run_taken(uint64_t before);

  SpinLock lock_;  // guards the queue and each job's next, queued, running
  HelperJob *head_ = nullptr;
  HelperJob *tail_ = nullptr;
  std::atomic<uint32_t> queued_{0};    // jobs in the queue: a spinning helper reads it
  std::atomic<uint32_t> sleepers_{0};  // helpers about to sleep or asleep
  std::atomic<uint32_t> seq_{0};       // the futex word: bumped to wake a sleeper
  std::atomic<bool> stop_{false};
  uint64_t turn_ = 1;  // guarded by lock_
  int64_t spin_ns_ = kSpinNs;
  std::vector<pthread_t> pthreads_;
};

}  // namespace mts

#endif
