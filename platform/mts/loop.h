// One epoll loop: descriptor callbacks, timers, signals (signalfd) and
// callbacks posted from other threads. Everything but post() and stop()
// belongs to the loop's thread.
#ifndef PLATFORM_MTS_LOOP_H
#define PLATFORM_MTS_LOOP_H

#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace mts {

class EventLoop {
 public:
  using FdCallback = std::function<void(uint32_t events)>;
  using Callback = std::function<void()>;
  using TimerId = uint64_t;

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop &) = delete;
  EventLoop &operator=(const EventLoop &) = delete;

  // False when the epoll or wake-up descriptor could not be made.
  bool ok() const { return epfd_ >= 0 && wakefd_ >= 0; }

  // Watches fd for events (EPOLLIN, EPOLLOUT...; level-triggered). 0, or -1
  // with errno. remove_fd may be called from inside any callback, also for
  // a descriptor whose events are waiting in the same batch.
  int add_fd(int fd, uint32_t events, FdCallback cb);
  int modify_fd(int fd, uint32_t events);
  void remove_fd(int fd);

  // Runs cb after delay_ms, then every period_ms when that is not 0.
  TimerId add_timer(int64_t delay_ms, Callback cb, int64_t period_ms = 0);
  void cancel_timer(TimerId id);

  // Blocks signo for the calling thread (call before other threads start)
  // and runs cb in the loop when it arrives. 0, or -1 with errno.
  int add_signal(int signo, Callback cb);

  // A poller runs at every turn of the loop: poll() does the work it finds
  // and says whether there was any. While there is work (a poll's or a
  // descriptor's), and for spin_ns after, the loop looks at its descriptors
  // without sleeping; before it sleeps it asks idle(), which says false
  // when work came in meanwhile. Null functions remove the poller.
  using Poll = std::function<bool()>;
  void set_poller(Poll poll, Poll idle, int64_t spin_ns = 100000);
  // Runs cb after the work of every turn (the poller's, then the
  // descriptors'), before the loop looks for more: for what is best done
  // once for all of a turn's work.
  void at_turn_end(Callback cb) { turn_end_ = std::move(cb); }
  // The poller: the loop gives up the processor once this turn's work is
  // done, for a peer that waits on the same processor for what the loop
  // has just done (its answer) or for a turn of its own.
  void yield_soon() { yield_soon_ = true; }

  // Any thread: runs cb in the loop's thread, in posting order.
  void post(Callback cb);
  // The loop's thread: runs cb once, after the events of the current turn
  // (and its timers) have been handled. Work that several events of one
  // turn may ask for is done once.
  void defer(Callback cb);
  // Any thread: run() returns after the current callback.
  void stop();

  // Runs until stop(). Answers 0, or -1 with errno when epoll fails.
  int run();
  bool in_loop_thread() const { return std::this_thread::get_id() == owner_.load(); }

  static int64_t now_ms();
  static int64_t now_ns();

 private:
  struct FdEntry {
    uint32_t gen;
    std::shared_ptr<FdCallback> cb;
  };
  struct Timer {
    int64_t period_ms;
    Callback cb;
  };

  void wake();
  void run_posted();
  // The callbacks posted so far, run in the loop's thread.
  void take_posted();
  void run_timers();
  void read_signals();
  int next_timeout() const;

  int epfd_ = -1;
  int wakefd_ = -1;
  int sigfd_ = -1;
  uint32_t next_gen_ = 1;
  std::unordered_map<int, FdEntry> fds_;
  std::map<std::pair<int64_t, TimerId>, Timer> timers_;
  std::unordered_map<TimerId, int64_t> timer_due_;
  TimerId next_timer_ = 1;
  std::unordered_map<int, Callback> signals_;
  Poll poll_;
  Poll idle_;
  Callback turn_end_;
  int64_t spin_ns_ = 0;
  int64_t last_work_ns_ = 0;
  int64_t last_yield_ns_ = 0;
  bool yield_soon_ = false;
  std::atomic<std::thread::id> owner_;

  std::mutex post_lock_;  // guards posted_
  std::vector<Callback> posted_;
  // Callbacks posted and not yet taken, and whether the loop is about to
  // sleep in epoll_wait: a post writes the wake-up descriptor only then
  // (each side writes its own word before it reads the other's, so that
  // one of the two sees the other). A busy loop looks at posted_count_ at
  // every turn instead.
  std::atomic<uint32_t> posted_count_{0};
  std::atomic<bool> sleeping_{false};
  std::vector<Callback> deferred_;  // the loop's thread only
  std::atomic<bool> stop_{false};
};

}  // namespace mts

#endif
