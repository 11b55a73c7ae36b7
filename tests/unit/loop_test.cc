// stackd's event loop and its helper threads: a callback posted from
// another thread runs however the loop waits (asleep in epoll_wait, or
// looking without sleeping), in posting order, and every job handed to the
// helpers runs once, by a helper or by the loop at the end of its turn.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/mts/helpers.h"
#include "platform/mts/loop.h"

namespace {

using namespace std::chrono_literals;

void pause_ns(long ns) {
  struct timespec ts = {0, ns};
  nanosleep(&ts, nullptr);
}

// Waits up to a generous bound for done(); the loop's thread does the work.
template <typename F>
bool eventually(F done) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20us);
  }
  return true;
}

struct PostCase {
  const char *name;
  bool poller;       // a poller that finds no work, as stackd's when idle
  int64_t spin_ns;   // how long the loop looks without sleeping after work
  int posters;
  // Each poster waits for its callback before it posts the next: a wake-up
  // lost as the loop goes to sleep is then rescued by no later post.
  bool wait_each;
};

class LoopPostTest : public ::testing::TestWithParam<PostCase> {};

// Posters pause between posts for about as long as the loop takes to go
// to sleep, so that many posts meet a loop that is just deciding to.
TEST_P(LoopPostTest, CallbacksPostedFromOtherThreadsAllRunInTheirOrder) {
  const int posters = GetParam().posters;
  constexpr int kEach = 3000;
  mts::EventLoop loop;
  ASSERT_TRUE(loop.ok());
  if (GetParam().poller)
    loop.set_poller([] { return false; }, [] { return true; }, GetParam().spin_ns);
  std::vector<int> next(posters, 0);  // the loop's thread only
  std::vector<std::atomic<int>> ran_of(posters);
  std::atomic<int> ran{0};
  std::atomic<int> out_of_order{0};
  std::atomic<int> stalled{0};
  std::thread runner([&] { loop.run(); });
  std::vector<std::thread> threads;
  for (int p = 0; p < posters; p++) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kEach; i++) {
        loop.post([&, p, i] {
          if (next[p] != i) out_of_order++;
          next[p] = i + 1;
          ran_of[p]++;
          ran++;
        });
        pause_ns((i * 7919 + p * 104729) % 40000);
        if (GetParam().wait_each && !eventually([&] { return ran_of[p].load() == i + 1; })) {
          stalled++;
          return;
        }
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(stalled.load(), 0) << "a posted callback did not run while its poster waited";
  EXPECT_TRUE(eventually([&] { return ran.load() == posters * kEach; }))
      << ran.load() << " of " << posters * kEach << " posted callbacks ran";
  loop.stop();
  runner.join();
  EXPECT_EQ(out_of_order.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Waits, LoopPostTest,
                         ::testing::Values(PostCase{"Sleeping", false, 0, 4, false},
                                           PostCase{"SleepingOnePosterWaiting", false, 0, 1, true},
                                           PostCase{"SpinningThenSleeping", true, 2000, 4, false},
                                           PostCase{"SpinningThenSleepingOnePosterWaiting", true, 2000, 1, true},
                                           PostCase{"SpinningLong", true, 1000000, 4, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// A job of stackd's shape: a helper (or the loop, when none took it in
// time) runs it, and its answer is posted to the loop, which alone submits
// it again once the answer is in.
struct CountedJob : mts::HelperJob {
  mts::EventLoop *loop = nullptr;
  std::atomic<int> runs{0};
  int answered = 0;  // the loop's thread only
  bool busy = false;
};

TEST(HelperPoolTest, EveryJobRunsOnceAndItsAnswerReachesTheLoop) {
  constexpr int kJobs = 16;
  constexpr int kRounds = 2000;
  mts::EventLoop loop;
  mts::HelperPool helpers;
  ASSERT_EQ(helpers.start(3), 0);
  std::vector<CountedJob> jobs(kJobs);
  int submitted = 0;
  int answered = 0;
  for (CountedJob &j : jobs) {
    j.loop = &loop;
    j.fn = [](mts::HelperJob *job) {
      auto *c = static_cast<CountedJob *>(job);
      c->runs++;
      c->loop->post([c] {
        c->answered++;
        c->busy = false;
      });
    };
  }
  // The loop submits every idle job at each turn, and at the end of the
  // turn runs what no helper has taken, as stackd's loop does.
  loop.set_poller(
      [&] {
        bool worked = false;
        for (CountedJob &j : jobs) {
          if (j.busy || submitted >= kJobs * kRounds) continue;
          j.busy = true;
          submitted++;
          helpers.submit(&j);
          worked = true;
        }
        return worked;
      },
      [&] {
        helpers.run_waiting();
        return true;
      },
      20000);
  loop.at_turn_end([&] {
    helpers.end_turn();
    answered = 0;
    for (CountedJob &j : jobs) answered += j.answered;
    if (answered == kJobs * kRounds) loop.stop();
  });
  // The loop stops itself once every answer is in; an answer lost while
  // it sleeps leaves it asleep, and the test's time-out reports it.
  ASSERT_EQ(loop.run(), 0);
  helpers.stop();
  int runs = 0;
  for (CountedJob &j : jobs) {
    runs += j.runs.load();
    EXPECT_EQ(j.runs.load(), j.answered);
  }
  EXPECT_EQ(submitted, kJobs * kRounds);
  EXPECT_EQ(runs, kJobs * kRounds);
  EXPECT_EQ(answered, kJobs * kRounds);
}

}  // namespace
