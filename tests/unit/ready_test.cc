// select and poll of a registered process with fast TCP off, against the
// fake stack: the kernel-only road, the zero-time probe, OP_SELECT and its
// withdrawal with OP_CANCEL at their raw offsets, and poll's translation.
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/select.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "src/frame/exchange.h"
#include "tests/unit/data_fixture.h"

namespace tcp_test {
namespace {

// Descriptor sets of the library's own select calls: 9984 descriptors.
using BigSet = std::vector<uint32_t>;
BigSet big_set(std::initializer_list<int> fds) {
  BigSet s(312, 0);
  for (int fd : fds) s[fd / 32] |= 1u << (fd % 32);
  return s;
}
bool in_set(const void *set, int fd) { return (static_cast<const uint32_t *>(set)[fd / 32] >> (fd % 32)) & 1u; }
// The descriptors below nfds whose bit is set.
std::vector<int> members(const void *set, int nfds) {
  std::vector<int> out;
  for (int fd = 0; fd < nfds; ++fd)
    if (in_set(set, fd)) out.push_back(fd);
  return out;
}
std::vector<int> sorted(std::vector<int> fds) {
  std::sort(fds.begin(), fds.end());
  return fds;
}
fd_set fds_of(std::initializer_list<int> fds) {
  fd_set s;
  FD_ZERO(&s);
  for (int fd : fds) FD_SET(fd, &s);
  return s;
}

void on_signal(int) {}

class ReadyTest : public DataPathTest {
 protected:
  void SetUp() override {
    DataPathTest::SetUp();
    ASSERT_EQ(pipe(pipe_), 0);
  }
  void TearDown() override {
    close(pipe_[0]);
    close(pipe_[1]);
  }

  // The stack answers a withdrawn OP_SELECT at once: a reply carrying the
  // withdrawn request's token, which OP_CANCEL names at offset 32, with the
  // descriptors of rd ready then (count of them).
  void AnswerWithdrawn(uint32_t count = 0, std::vector<int> rd = {}) {
    stack_->SetHandler([this, count, rd](const Recorded &r) -> std::optional<Answer> {
      if (r.opcode != kOpCancel) return std::nullopt;
      std::vector<uint8_t> reply = select_reply_bytes(count, rd, {}, {});
      put32(reply, 24, r.u32(32));
      stack_->SendTo(r.src_sap, reply.data(), reply.size(), false, r.u32(32));
      return Answer::None();
    });
  }

  // Sends fn's work from another thread after ms milliseconds.
  std::thread After(int ms, std::function<void()> fn) {
    return std::thread([ms, fn] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      fn();
    });
  }

  int pipe_[2];
};

TEST_F(ReadyTest, KernelDescriptorsOnlyMakeNoRequest) {
  int p = pipe_[0];
  fd_set rd = fds_of({p});
  struct timeval tv = {0, 200000};
  auto t0 = Clock::now();
  EXPECT_EQ(select(p + 1, &rd, nullptr, nullptr, &tv), 0);
  EXPECT_GE(ms_since(t0), 180);
  EXPECT_EQ(tv.tv_sec, 0);
  EXPECT_EQ(tv.tv_usec, 0) << "the kernel's select left the time not slept";

  ASSERT_EQ(write(pipe_[1], "x", 1), 1);
  rd = fds_of({p});
  tv = {5, 0};
  EXPECT_EQ(select(p + 1, &rd, nullptr, nullptr, &tv), 1);
  EXPECT_TRUE(FD_ISSET(p, &rd));
  EXPECT_EQ(stat(124), 0u) << "no zero-time probe";
  EXPECT_TRUE(stack_->Requests().empty());
}

TEST_F(ReadyTest, EmptyCallsSleepForTheirTimeout) {
  struct timeval tv = {1, 0};
  auto t0 = Clock::now();
  EXPECT_EQ(select(0, nullptr, nullptr, nullptr, &tv), 0);
  int64_t ms = ms_since(t0);
  EXPECT_GE(ms, 950);
  EXPECT_LT(ms, 1600);
  t0 = Clock::now();
  EXPECT_EQ(poll(nullptr, 0, 250), 0);
  EXPECT_GE(ms_since(t0), 230);
  EXPECT_TRUE(stack_->Requests().empty());
}

// A ready kernel descriptor answers at once, and the stack's descriptors
// ready in the same round are reported beside it: the stack is asked with a
// zero time-out, and whatever it cannot answer counts as not ready.
TEST_F(ReadyTest, ReadyKernelDescriptorAnswersWithTheReadyStackDescriptors) {
  int a = StackSocket(SOCK_STREAM);
  int b = StackSocket(SOCK_STREAM);
  int p = pipe_[0];
  ASSERT_EQ(write(pipe_[1], "x", 1), 1);
  int nfds = (a > p ? a : p) + 1;
  nfds = b + 1 > nfds ? b + 1 : nfds;
  struct Case {
    const char *what;
    Answer answer;
    int result;
    std::vector<int> rd, wr;
  } cases[] = {
      {"a writable stack socket", select_reply(2, {}, {a, b}), 3, {p}, {a, b}},
      {"readable and writable", select_reply(2, {a}, {a}), 3, sorted({a, p}), {a}},
      {"nothing ready", select_reply(0, {}), 1, {p}, {}},
      {"the stack refuses", Answer::Error(ENOSYS), 1, {p}, {}},
      {"a count without its sets", Answer::Ok(1), 1, {p}, {}},
      {"bits it was not asked about", select_reply(1, {b}, {p}), 1, {p}, {}},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    stack_->ClearRequests();
    tcp::stats_clear();
    stack_->Next(kOpSelect, c.answer);
    fd_set rd = fds_of({a, p}), wr = fds_of({a, b});
    struct timeval tv = {5, 0};
    auto t0 = Clock::now();
    EXPECT_EQ(select(nfds, &rd, &wr, nullptr, &tv), c.result);
    EXPECT_LT(ms_since(t0), 1500);
    EXPECT_EQ(members(&rd, nfds), c.rd);
    EXPECT_EQ(members(&wr, nfds), c.wr);
    EXPECT_EQ(stat(124), 1u);
    Recorded r = Only(kOpSelect);
    EXPECT_EQ(r.u16(32), 1u) << "a time-out is given";
    EXPECT_EQ(r.u32(48), 0u);
    EXPECT_EQ(r.u32(52), 0u);
    EXPECT_EQ(r.u16(44), 0u);
    EXPECT_EQ(r.u16(46), 0u);
    std::vector<uint8_t> sets = attached(r);
    ASSERT_EQ(sets.size(), 3 * kMapBytes);
    EXPECT_EQ(members(sets.data(), 9984), std::vector<int>{a});
    EXPECT_EQ(members(sets.data() + kMapBytes, 9984), (std::vector<int>{a, b}));
    EXPECT_TRUE(members(sets.data() + 2 * kMapBytes, 9984).empty());
  }
  // The thread's exchange is in order afterwards.
  stack_->Next(kOpSendmsg, Answer::Ok(2));
  EXPECT_EQ(send(a, "ok", 2, 0), 2);
}

TEST_F(ReadyTest, ProxiedDescriptorsWithZeroTimeout) {
  int a = StackSocket(SOCK_STREAM);
  int b = StackSocket(SOCK_STREAM);
  int nfds = b + 1;
  stack_->Next(kOpSelect, select_reply(1, {a}));
  fd_set rd = fds_of({a}), wr = fds_of({b}), ex = fds_of({});
  struct timeval tv = {0, 0};
  EXPECT_EQ(select(nfds, &rd, &wr, &ex, &tv), 1);
  EXPECT_EQ(members(&rd, FD_SETSIZE), std::vector<int>{a});
  EXPECT_TRUE(members(&wr, FD_SETSIZE).empty());
  EXPECT_TRUE(members(&ex, FD_SETSIZE).empty());

  Recorded r = Only(kOpSelect);
  EXPECT_EQ(r.u16(0), 16u);
  EXPECT_EQ(r.u32(12), 1u);
  EXPECT_EQ(r.u32(28), static_cast<uint32_t>(nfds));
  EXPECT_EQ(r.u16(32), 1u);
  EXPECT_EQ(r.u16(44), 0u);
  EXPECT_EQ(r.u16(46), 0u);
  EXPECT_EQ(r.u32(48), 0u);
  EXPECT_EQ(r.u32(52), 0u);
  std::vector<uint8_t> sets = attached(r);
  ASSERT_EQ(sets.size(), 3 * kMapBytes);
  EXPECT_EQ(members(sets.data(), 9984), std::vector<int>{a});
  EXPECT_EQ(members(sets.data() + kMapBytes, 9984), std::vector<int>{b});
  EXPECT_TRUE(members(sets.data() + 2 * kMapBytes, 9984).empty());

  // A silent stack: the wait that does not block gives up after 2 s.
  stack_->Next(kOpSelect, Answer::None());
  rd = fds_of({a});
  tv = {0, 0};
  auto t0 = Clock::now();
  EXPECT_EQ(select(nfds, &rd, nullptr, nullptr, &tv), 0);
  EXPECT_EQ(errno, EIO);
  int64_t ms = ms_since(t0);
  EXPECT_GE(ms, 1800);
  EXPECT_LT(ms, 3000);
}

TEST_F(ReadyTest, StackAnswerIsMergedAndTheQueueBitHidden) {
  int a = StackSocket(SOCK_STREAM);
  int b = StackSocket(SOCK_STREAM);
  int p = pipe_[0];
  int qh = tcp::tcp_get_qh();
  int nfds = 64;
  ASSERT_LT(qh, nfds) << "the thread's queue must lie inside the caller's sets";
  stack_->Next(kOpSelect, select_reply(3, {a}, {b}, {a}).Delay(100));
  fd_set rd = fds_of({a, b, p}), wr = fds_of({a, b}), ex = fds_of({a});
  EXPECT_EQ(select(nfds, &rd, &wr, &ex, nullptr), 3);
  EXPECT_EQ(members(&rd, FD_SETSIZE), std::vector<int>{a});
  EXPECT_EQ(members(&wr, FD_SETSIZE), std::vector<int>{b});
  EXPECT_EQ(members(&ex, FD_SETSIZE), std::vector<int>{a});
  Recorded r = Only(kOpSelect);
  EXPECT_EQ(r.u16(32), 0u) << "no timeout";
  std::vector<uint8_t> sets = attached(r);
  ASSERT_EQ(sets.size(), 3 * kMapBytes);
  EXPECT_EQ(members(sets.data(), 9984), (std::vector<int>{a, b}));
  EXPECT_FALSE(in_set(sets.data(), p)) << "kernel descriptors stay with the kernel";
}

TEST_F(ReadyTest, ReplyListsAreBoundedBySlotsAndByTheReply) {
  int a = StackSocket(SOCK_STREAM);
  int nfds = a + 1;
  struct Case {
    const char *what;
    uint32_t n_read, n_write, carried;
    size_t read_copied, write_copied;
  } cases[] = {
      {"as carried", 2, 1, 3, 2, 1},
      {"more than slots", 100, 0, 100, static_cast<size_t>(nfds), 0},
      {"more than carried", 50, 50, 3, 3, 0},
      {"write list past the carried read list", 2, 5, 4, 2, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    stack_->ClearRequests();
    std::vector<uint8_t> entries(8 * c.carried);
    for (uint32_t i = 0; i < c.carried; ++i) {
      put16(entries, 8 * i, static_cast<uint16_t>(i));
      put16(entries, 8 * i + 2, static_cast<uint16_t>(1000 + i));
      entries[8 * i + 5] = 1;
    }
    stack_->Next(kOpSelect, Answer::Ok(1).Length(kSelectReplySize + entries.size()).Edit([=](std::vector<uint8_t> &r) {
      set_bit(r, 852, a);
      put32(r, 36, c.n_read);
      put32(r, 40, c.n_write);
      put_bytes(r, kSelectReplySize, entries.data(), entries.size());
    }));
    std::vector<ReadyFdEntry> rlist(200), wlist(200);
    memset(rlist.data(), 0xee, rlist.size() * sizeof(ReadyFdEntry));
    memset(wlist.data(), 0xee, wlist.size() * sizeof(ReadyFdEntry));
    BigSet rd = big_set({a});
    struct timeval tv = {0, 0};
    EXPECT_EQ(select_2(nfds, reinterpret_cast<fd_set *>(rd.data()), nullptr, nullptr, &tv, rlist.data(),
                       wlist.data()),
              1);
    Recorded r = Only(kOpSelect);
    EXPECT_EQ(r.u16(44), 1u);
    EXPECT_EQ(r.u16(46), 1u);
    for (size_t i = 0; i < c.read_copied; ++i) EXPECT_EQ(rlist[i].bytes, 1000 + i) << i;
    EXPECT_EQ(rlist[c.read_copied].fd, 0xeeee) << "read list: nothing past what was copied";
    for (size_t i = 0; i < c.write_copied; ++i) EXPECT_EQ(wlist[i].bytes, 1000 + c.n_read + i) << i;
    EXPECT_EQ(wlist[c.write_copied].fd, 0xeeee) << "write list: nothing past what was copied";
  }
  // Ready sets the reply claims but does not carry: refused.
  stack_->Next(kOpSelect, Answer::Ok(1));
  BigSet rd = big_set({a});
  struct timeval tv = {0, 0};
  EXPECT_EQ(zorn_select(nfds, reinterpret_cast<fd_set *>(rd.data()), nullptr, nullptr, &tv), -1);
  EXPECT_EQ(errno, EPROTO);
}

TEST_F(ReadyTest, KernelSideFirstWithdrawsTheRequest) {
  int a = StackSocket(SOCK_STREAM);
  int p = pipe_[0];
  int qh = tcp::tcp_get_qh();
  int nfds = 64;
  ASSERT_LT(qh, nfds);
  for (int compat : {0, 1}) {
    SCOPED_TRACE(compat);
    tcp::compat_mode = compat;
    AnswerWithdrawn();
    stack_->ClearRequests();
    tcp::stats_clear();
    stack_->Next(kOpSelect, Answer::None());
    std::thread writer = After(200, [this] { ASSERT_EQ(write(pipe_[1], "x", 1), 1); });
    fd_set rd = fds_of({a, p});
    struct timeval tv = {5, 0};
    auto t0 = Clock::now();
    EXPECT_EQ(select(nfds, &rd, nullptr, nullptr, &tv), 1);
    EXPECT_LT(ms_since(t0), 2000);
    writer.join();
    EXPECT_EQ(members(&rd, FD_SETSIZE), std::vector<int>{p}) << "never the queue's bit " << qh;
    ASSERT_TRUE(stack_->WaitFor(kOpCancel, 1));
    Recorded sel = Only(kOpSelect);
    Recorded cancel = Only(kOpCancel);
    EXPECT_EQ(cancel.u16(0), 16u);
    EXPECT_EQ(cancel.u16(2), 24u);
    EXPECT_EQ(cancel.u32(12), 1u);
    EXPECT_EQ(cancel.u32(28), 10u);
    EXPECT_EQ(cancel.u32(32), sel.token);
    EXPECT_NE(cancel.token, sel.token);
    EXPECT_EQ(stat(129), 1u);
    char c;
    ASSERT_EQ(read(p, &c, 1), 1);
    // The thread's exchange is in order afterwards.
    stack_->Next(kOpSendmsg, Answer::Ok(2));
    EXPECT_EQ(send(a, "ok", 2, 0), 2);
  }
  // What the withdrawn request's answer finds ready is reported with the
  // kernel's descriptor; the queue's bit never is.
  tcp::compat_mode = 0;
  AnswerWithdrawn(1, {a, qh});
  stack_->Next(kOpSelect, Answer::None());
  std::thread writer = After(200, [this] { ASSERT_EQ(write(pipe_[1], "x", 1), 1); });
  fd_set rd = fds_of({a, p});
  struct timeval tv = {5, 0};
  EXPECT_EQ(select(nfds, &rd, nullptr, nullptr, &tv), 2);
  writer.join();
  EXPECT_EQ(members(&rd, FD_SETSIZE), sorted({a, p}));
  char c;
  ASSERT_EQ(read(p, &c, 1), 1);
}

// A late answer to an earlier request (one that a zero time-out or a fast
// TCP socket's room left outstanding) makes the thread's queue readable
// before the stack answers this call: it is dropped, and the call goes on
// waiting for both sides rather than for the stack alone.
TEST_F(ReadyTest, StaleAnswerOnTheQueueLeavesBothSidesWatched) {
  int a = StackSocket(SOCK_STREAM);
  int p = pipe_[0];
  int qh = tcp::tcp_get_qh();
  ASSERT_LT(qh, 64);
  struct Case {
    const char *what;
    bool kernel_first;
  } cases[] = {{"the pipe first", true}, {"the stack first", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Recorded> earlier = stack_->Requests();
    ASSERT_FALSE(earlier.empty());
    // The stale answer says a is ready; nothing of it may count.
    std::vector<uint8_t> stale = select_reply_bytes(1, {a}, {}, {});
    put32(stale, 24, earlier.back().token);
    stack_->SendTo(earlier.back().src_sap, stale.data(), stale.size(), false, earlier.back().token);
    struct pollfd on_queue = {qh, POLLIN, 0};
    ASSERT_EQ(poll(&on_queue, 1, 5000), 1);
    stack_->ClearRequests();
    AnswerWithdrawn();
    if (c.kernel_first)
      stack_->Next(kOpSelect, select_reply(0, {}).Delay(5000));
    else
      stack_->Next(kOpSelect, select_reply(1, {a}).Delay(200));
    std::thread writer = After(200, [this, &c] {
      if (c.kernel_first) {
        ASSERT_EQ(write(pipe_[1], "x", 1), 1);
      }
    });
    fd_set rd = fds_of({a, p});
    struct timeval tv = {10, 0};
    EXPECT_EQ(select(64, &rd, nullptr, nullptr, &tv), 1);
    writer.join();
    EXPECT_EQ(members(&rd, FD_SETSIZE), std::vector<int>{c.kernel_first ? p : a});
    EXPECT_EQ(stack_->Requests(kOpCancel).size(), c.kernel_first ? 1u : 0u);
    char x;
    if (c.kernel_first) {
      ASSERT_EQ(read(p, &x, 1), 1);
    }
    // The thread's exchange is in order afterwards.
    stack_->Next(kOpSendmsg, Answer::Ok(2));
    EXPECT_EQ(send(a, "ok", 2, 0), 2);
  }
}

TEST_F(ReadyTest, InterruptedKernelSelect) {
  struct sigaction sa = {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);
  int a = StackSocket(SOCK_STREAM);
  AnswerWithdrawn();
  struct Case {
    const char *what;
    struct timeval tv;
    bool cancelled;
  } cases[] = {
      {"0.1 s left: the answer is awaited", {0, 400000}, false},
      {"5 s left: the request is withdrawn", {5, 300000}, true},
  };
  pthread_t self = pthread_self();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    stack_->ClearRequests();
    // With little time left the stack's own answer comes at its time-out.
    stack_->Next(kOpSelect, c.cancelled ? Answer::None() : select_reply(0, {}).Delay(600));
    std::thread kicker = After(300, [self] { pthread_kill(self, SIGUSR1); });
    fd_set rd = fds_of({a});
    struct timeval tv = c.tv;
    auto t0 = Clock::now();
    EXPECT_EQ(select(a + 1, &rd, nullptr, nullptr, &tv), -1);
    EXPECT_EQ(errno, EINTR);
    int64_t ms = ms_since(t0);
    kicker.join();
    EXPECT_EQ(stack_->Requests(kOpCancel).size(), c.cancelled ? 1u : 0u);
    if (!c.cancelled) {
      EXPECT_GE(ms, 550) << "the answer was waited for";
    }
    EXPECT_LT(ms, 2000);
    stack_->Next(kOpSendmsg, Answer::Ok(2));
    EXPECT_EQ(send(a, "ok", 2, 0), 2);
  }
}

TEST_F(ReadyTest, ListsWithKernelAndStackDescriptorsAreRefused) {
  int a = StackSocket(SOCK_STREAM);
  int p = pipe_[0];
  int nfds = (a > p ? a : p) + 1;
  std::vector<ReadyFdEntry> list(nfds);
  struct Case {
    bool rlist;
    int counter;
  } cases[] = {{true, 138}, {false, 139}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.counter);
    BigSet rd = big_set({a, p});
    struct timeval tv = {1, 0};
    EXPECT_EQ(select_2(nfds, reinterpret_cast<fd_set *>(rd.data()), nullptr, nullptr, &tv,
                       c.rlist ? list.data() : nullptr, c.rlist ? nullptr : list.data()),
              -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(stat(c.counter), 1u);
  }
  BigSet rd = big_set({a}), wr = big_set({a});
  EXPECT_EQ(zorn_select_optimized(nfds, reinterpret_cast<fd_set *>(rd.data()), reinterpret_cast<fd_set *>(wr.data()),
                                  nullptr, nullptr, list.data()),
            -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(stack_->Requests(kOpSelect).empty());
}

TEST_F(ReadyTest, BadArguments) {
  int a = StackSocket(SOCK_STREAM);
  stack_->ClearRequests();
  // A negative count and a negative time are the kernel's EINVAL, with
  // nothing asked of the stack.
  fd_set rd = fds_of({a});
  EXPECT_EQ(select(-1, &rd, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  BigSet big = big_set({a});
  EXPECT_EQ(zorn_select(-40, reinterpret_cast<fd_set *>(big.data()), nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  for (struct timeval bad : {timeval{-1, 0}, timeval{0, -1}}) {
    rd = fds_of({a});
    EXPECT_EQ(select(a + 1, &rd, nullptr, nullptr, &bad), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_TRUE(stack_->Requests().empty());

  // Counts beyond the sets: only the sets' own words are read (the sets
  // are allocated at their exact size, so a sanitizer sees any overrun).
  auto small = std::make_unique<fd_set>(fds_of({a}));
  stack_->Next(kOpSelect, select_reply(1, {a}));
  struct timeval zero = {0, 0};
  EXPECT_EQ(select(5000, small.get(), nullptr, nullptr, &zero), 1);
  EXPECT_TRUE(FD_ISSET(a, small.get()));
  auto large = std::make_unique<BigSet>(big_set({a}));
  stack_->Next(kOpSelect, select_reply(1, {a}));
  zero = {0, 0};
  EXPECT_EQ(zorn_select(20000, reinterpret_cast<fd_set *>(large->data()), nullptr, nullptr, &zero), 1);

  // No sets at all: a sleep for the time given.
  struct timeval tv = {0, 100000};
  EXPECT_EQ(select(10, nullptr, nullptr, nullptr, &tv), 0);

  // A time-out beyond the request's 32-bit seconds is not cut short (only a
  // 64-bit time_t can say so).
  if (sizeof(time_t) > 4) {
    stack_->ClearRequests();
    stack_->Next(kOpSelect, select_reply(1, {a}));
    rd = fds_of({a});
    struct timeval huge = {static_cast<time_t>((1LL << 32) + 1), 0};
    EXPECT_EQ(select(a + 1, &rd, nullptr, nullptr, &huge), 1);
    EXPECT_EQ(Only(kOpSelect).u32(48), 0xffffffffu);
  }
}

TEST_F(ReadyTest, DescriptorClosedByAnotherThreadDuringTheWait) {
  int a = StackSocket(SOCK_STREAM);
  stack_->Next(kOpSelect, select_reply(0, {}).Delay(800));
  stack_->Next(kOpCleanup, Answer::Ok());
  std::thread closer = After(200, [a] { EXPECT_EQ(close(a), 0); });
  fd_set rd = fds_of({a});
  struct timeval tv = {0, 800000};
  auto t0 = Clock::now();
  EXPECT_EQ(select(a + 1, &rd, nullptr, nullptr, &tv), 0);
  EXPECT_LT(ms_since(t0), 3000);
  closer.join();
  // The number is a kernel descriptor (or nothing) now.
  struct pollfd e = {a, POLLIN, 0};
  EXPECT_GE(poll(&e, 1, 0), 0);
}

TEST_F(ReadyTest, PollTranslatesEventsBothWays) {
  int a = StackSocket(SOCK_STREAM);
  int b = StackSocket(SOCK_STREAM);
  struct Case {
    const char *what;
    std::vector<struct pollfd> entries;
    std::vector<int> rd, wr, ex;  // the stack's answer
    uint32_t count;
    int answer;
    std::vector<short> revents;
    std::vector<int> asked_rd, asked_wr, asked_ex;
  } cases[] = {
      {"in", {{a, POLLIN, 0}}, {a}, {}, {}, 1, 1, {0x41}, {a}, {}, {a}},
      {"out", {{a, POLLOUT, 0}}, {}, {a}, {}, 1, 1, {0x104}, {}, {a}, {a}},
      {"in and out", {{a, POLLIN, 0}, {a, POLLOUT, 0}}, {a}, {a}, {}, 2, 2, {0x145, 0x145}, {a}, {a}, {a}},
      {"no events", {{a, 0, 0}, {b, POLLRDNORM, 0}}, {b}, {}, {}, 1, 1, {0, 0x41}, {b}, {}, {b}},
      {"exception", {{a, POLLWRNORM, 0}}, {}, {}, {a}, 1, 1, {0x8}, {}, {a}, {a}},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    stack_->ClearRequests();
    stack_->Next(kOpSelect, select_reply(c.count, c.rd, c.wr, c.ex));
    for (auto &e : c.entries) e.revents = 0x7ff;
    EXPECT_EQ(poll(c.entries.data(), c.entries.size(), 1500), c.answer);
    for (size_t i = 0; i < c.entries.size(); ++i) EXPECT_EQ(c.entries[i].revents, c.revents[i]) << i;
    Recorded r = Only(kOpSelect);
    int maxfd = 0;
    for (auto &e : c.entries) maxfd = e.fd > maxfd ? e.fd : maxfd;
    EXPECT_EQ(r.u32(28), static_cast<uint32_t>(maxfd + 1));
    EXPECT_EQ(r.u16(32), 1u);
    EXPECT_EQ(r.u32(48), 1u);
    EXPECT_EQ(r.u32(52), 500000u);
    std::vector<uint8_t> sets = attached(r);
    ASSERT_EQ(sets.size(), 3 * kMapBytes);
    EXPECT_EQ(members(sets.data(), 9984), c.asked_rd);
    EXPECT_EQ(members(sets.data() + kMapBytes, 9984), c.asked_wr);
    EXPECT_EQ(members(sets.data() + 2 * kMapBytes, 9984), c.asked_ex);
  }
}

TEST_F(ReadyTest, PollEntriesOfEveryKind) {
  int a = StackSocket(SOCK_STREAM);

  // Negative descriptors are skipped.
  stack_->Next(kOpSelect, select_reply(1, {a}));
  struct pollfd neg[3] = {{a, POLLIN, 0}, {-1, POLLIN, 0}, {-5, POLLOUT, 0x7f}};
  EXPECT_EQ(poll(neg, 3, 1000), 1);
  EXPECT_EQ(neg[0].revents, 0x41);
  EXPECT_EQ(neg[1].revents, 0);
  EXPECT_EQ(neg[2].revents, 0);

  // A descriptor that is not open is reported, not fatal.
  int gone = dup(pipe_[0]);
  ASSERT_GE(gone, 0);
  ASSERT_EQ(close(gone), 0);
  stack_->Next(kOpSelect, select_reply(0, {}));
  struct pollfd closed[2] = {{gone, POLLIN, 0}, {a, POLLIN, 0}};
  EXPECT_EQ(poll(closed, 2, 0), 1);
  EXPECT_EQ(closed[0].revents, POLLNVAL);
  EXPECT_EQ(closed[1].revents, 0);

  // A kernel descriptor above 1023 next to a stack socket: the kernel's
  // answers at once, and the stack's is asked in the same round.
  ASSERT_EQ(dup2(pipe_[0], 2000), 2000);
  ASSERT_EQ(write(pipe_[1], "x", 1), 1);
  stack_->ClearRequests();
  stack_->Next(kOpSelect, select_reply(1, {a}));
  struct pollfd high[2] = {{2000, POLLIN, 0}, {a, POLLIN, 0}};
  EXPECT_EQ(poll(high, 2, 1000), 2);
  EXPECT_EQ(high[0].revents, 0x41);
  EXPECT_EQ(high[1].revents, 0x41);
  Recorded zero = Only(kOpSelect);
  EXPECT_EQ(zero.u16(32), 1u);
  EXPECT_EQ(zero.u32(48), 0u);
  EXPECT_EQ(zero.u32(52), 0u);
  EXPECT_EQ(members(attached(zero).data(), 9984), std::vector<int>{a});

  // A datagram socket is its own queue: the kernel sees a queued datagram.
  int udp = StackSocket(SOCK_DGRAM);
  Deliver(udp, dgram({'d'}, address(AF_INET, 16)));
  stack_->ClearRequests();
  stack_->Next(kOpSelect, select_reply(0, {}));
  struct pollfd queue[2] = {{udp, POLLIN, 0}, {a, POLLIN, 0}};
  EXPECT_EQ(poll(queue, 2, 1000), 1);
  EXPECT_EQ(queue[0].revents, 0x41);
  EXPECT_EQ(queue[1].revents, 0);
  EXPECT_FALSE(in_set(attached(Only(kOpSelect)).data(), udp)) << "the kernel's own descriptor";

  // Without a stack socket the kernel's poll answers (which reports only
  // the events asked for).
  stack_->ClearRequests();
  struct pollfd kernel_only[2] = {{2000, POLLIN, 0}, {-1, POLLIN, 0}};
  EXPECT_EQ(poll(kernel_only, 2, 1000), 1);
  EXPECT_EQ(kernel_only[0].revents, POLLIN);
  EXPECT_TRUE(stack_->Requests(kOpSelect).empty());
  close(2000);

  std::vector<struct pollfd> many(1025, {a, POLLIN, 0});
  EXPECT_EQ(poll(many.data(), many.size(), 0), -1);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
}  // namespace tcp_test
