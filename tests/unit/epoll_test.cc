// epoll over proxied stack sockets against the fake stack: OP_EPOLL_CTL at
// its raw offsets, the notices that drive a set (level- and edge-triggered,
// one-shot), the kernel's errors, waking and interrupting a wait, close,
// the epoll descriptor in poll and in another set, and a forked child's
// copy. The fake stack answers OP_EPOLL_CTL as stackd does: the reply
// carries the socket's readiness and the first sequence number, and a ready
// socket is noticed before the reply.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "platform/kernel/os_syscall.h"
#include "src/events/epoll_set.h"
#include "tests/support/wire_offsets.h"
#include "tests/unit/data_fixture.h"

namespace tcp_test {
namespace {

constexpr uint16_t kOpEpollCtl = wire::kOpEpollCtl;
constexpr uint32_t kAdd = 1, kDel = 2, kMod = 3;

void on_signal(int) {}

class EpollTest : public DataPathTest {
 protected:
  void SetUp() override {
    DataPathTest::SetUp();
    stack_->SetHandler([this](const Recorded &r) -> std::optional<Answer> {
      if (r.opcode != kOpEpollCtl) return std::nullopt;
      return Subscribe(r);
    });
  }

  // stackd's answer to OP_EPOLL_CTL, from the readiness the test gave the
  // socket (Ready): an add or a modify of a ready socket is noticed first.
  Answer Subscribe(const Recorded &r) {
    std::lock_guard<std::mutex> g(mu_);
    int fd = static_cast<int>(r.u32(wire::kAtFd));
    uint32_t op = r.u32(wire::kAtEpollOp);
    uint32_t sap = r.u32(wire::kAtEpollQueueSap);
    uint32_t mask = ready_[fd];
    uint32_t start = seq_[sap] + 1;
    if (op == kDel) {
      subs_.erase({sap, fd});
    } else {
      subs_.insert({sap, fd});
      start_[fd] = start;
      if (mask & (r.u32(wire::kAtEpollEvents) | EPOLLERR | EPOLLHUP)) Send(sap, NoticeBytes(sap, fd, mask));
    }
    return Answer::Ok().Edit([mask, start](std::vector<uint8_t> &b) {
      put32(b, wire::kAtEpollMask, mask);
      put32(b, wire::kAtEpollSeq, start);
    });
  }

  // A notice for sap, numbered next (stale: before the subscription).
  // Caller holds mu_.
  std::vector<uint8_t> NoticeBytes(uint32_t sap, int fd, uint32_t mask, bool stale = false) {
    uint32_t seq = stale ? start_[fd] - 1 : ++seq_[sap];
    std::vector<uint8_t> m(wire::kNoticeHead + wire::kNoticeEntry, 0);
    put16(m, wire::kAtFormat, wire::kFormat);
    put16(m, wire::kAtNoticeType, wire::kNoticeType);
    put32(m, wire::kAtNoticeCount, 1);
    put32(m, wire::kNoticeHead + wire::kAtNoticeFd, static_cast<uint32_t>(fd));
    put32(m, wire::kNoticeHead + wire::kAtNoticeMask, mask);
    put32(m, wire::kNoticeHead + wire::kAtNoticeSeq, seq);
    return m;
  }
  // Sends without mu_ held, unless in the hub's own thread: the hub may be
  // in Subscribe, waiting for mu_.
  void Send(uint32_t sap, const std::vector<uint8_t> &m) {
    EXPECT_EQ(stack_->SendTo(sap, m.data(), m.size()), 0) << strerror(errno);
  }
  void SendNotice(uint32_t sap, int fd, uint32_t mask) {
    std::vector<uint8_t> m;
    {
      std::lock_guard<std::mutex> g(mu_);
      m = NoticeBytes(sap, fd, mask);
    }
    Send(sap, m);
  }

  // The socket's readiness changes: every set that watches it hears.
  void Ready(int fd, uint32_t mask, bool stale = false) {
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> out;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!stale) ready_[fd] = mask;
      for (const auto &s : subs_)
        if (s.second == fd) out.push_back({s.first, NoticeBytes(s.first, fd, mask, stale)});
    }
    for (const auto &o : out) Send(o.first, o.second);
  }
  // The sets of an earlier case are gone: the stack forgets them.
  void Forget() {
    std::lock_guard<std::mutex> g(mu_);
    subs_.clear();
    ready_.clear();
  }
  // What the stack will say of fd, without a notice.
  void Quietly(int fd, uint32_t mask) {
    std::lock_guard<std::mutex> g(mu_);
    ready_[fd] = mask;
  }

  // The notice queues bound so far: the library names them "epoll notices".
  std::vector<mts::QueueInfo> NoticeQueues() {
    std::vector<mts::QueueInfo> out;
    for (const auto &q : stack_->Queues())
      if (q.name == "epoll notices") out.push_back(q);
    return out;
  }

  static struct epoll_event Ev(uint32_t events, uint64_t data) {
    struct epoll_event e;
    e.events = events;
    e.data.u64 = data;
    return e;
  }
  // One wait: the events in order, as (events, data).
  std::vector<std::pair<uint32_t, uint64_t>> Wait(int ep, int timeout = 0, int max = 16) {
    struct epoll_event ev[16];
    int n = epoll_wait(ep, ev, max, timeout);
    EXPECT_GE(n, 0) << strerror(errno);
    std::vector<std::pair<uint32_t, uint64_t>> out;
    for (int i = 0; i < n; i++) {
      uint32_t events = ev[i].events;
      uint64_t data = ev[i].data.u64;
      out.push_back({events, data});
    }
    return out;
  }

  std::mutex mu_;
  std::map<int, uint32_t> ready_;
  std::map<uint32_t, uint32_t> seq_;
  std::map<int, uint32_t> start_;  // the first sequence number of each subscription
  std::set<std::pair<uint32_t, int>> subs_;  // (notice queue, descriptor)
};

using Events = std::vector<std::pair<uint32_t, uint64_t>>;

TEST_F(EpollTest, ASetOfKernelDescriptorsIsTheKernelsAlone) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  ASSERT_GE(ep, 0);
  struct epoll_event e = Ev(EPOLLIN, 7);
  ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, p[0], &e), 0);
  EXPECT_EQ(Wait(ep), Events{});
  ASSERT_EQ(write(p[1], "x", 1), 1);
  EXPECT_EQ(Wait(ep), (Events{{EPOLLIN, 7}}));
  ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_DEL, p[0], nullptr), 0);
  EXPECT_EQ(Wait(ep), Events{});
  EXPECT_TRUE(stack_->Requests().empty());
  EXPECT_TRUE(NoticeQueues().empty()) << "no notice queue without a stack socket";
  close(ep);
  close(p[0]);
  close(p[1]);
}

TEST_F(EpollTest, SubscriptionsAreRequestedAtTheirOffsets) {
  int fd = StackSocket(SOCK_STREAM);
  int ep = epoll_create1(0);
  struct epoll_event e = Ev(EPOLLIN | EPOLLRDHUP | EPOLLET, 0x1122334455667788ull);
  ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e), 0) << strerror(errno);
  std::vector<mts::QueueInfo> queues = NoticeQueues();
  ASSERT_EQ(queues.size(), 1u);
  EXPECT_EQ(queues[0].cred.pid, getpid());
  // The set's own descriptors go at exec.
  tcp::EpollSet *set = tcp::epoll_set_slot(ep, false);
  ASSERT_NE(set, nullptr);
  for (int own : {set->notice_q, set->efd}) {
    ASSERT_GE(own, 0);
    EXPECT_TRUE(fcntl(own, F_GETFD) & FD_CLOEXEC) << own;
  }
  Recorded add = Only(kOpEpollCtl);
  EXPECT_EQ(add.u16(wire::kAtFormat), wire::kFormat);
  EXPECT_EQ(add.u32(wire::kAtReqMark), 1u);
  EXPECT_EQ(add.u32(wire::kAtFd), static_cast<uint32_t>(fd));
  EXPECT_EQ(add.u32(wire::kAtEpollOp), kAdd);
  EXPECT_EQ(add.u32(wire::kAtEpollEvents), static_cast<uint32_t>(EPOLLIN | EPOLLRDHUP)) << "no flags";
  EXPECT_EQ(add.u32(wire::kAtEpollQueueNode), wire::kStackNode);
  EXPECT_EQ(add.u32(wire::kAtEpollQueueSap), queues[0].sap);

  // What the kernel would refuse is refused without asking.
  stack_->ClearRequests();
  EXPECT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_TRUE(stack_->Requests().empty());

  e = Ev(EPOLLOUT, 9);
  ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_MOD, fd, &e), 0);
  ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr), 0);
  std::vector<Recorded> r = stack_->Requests(kOpEpollCtl);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].u32(wire::kAtEpollOp), kMod);
  EXPECT_EQ(r[0].u32(wire::kAtEpollEvents), static_cast<uint32_t>(EPOLLOUT));
  EXPECT_EQ(r[1].u32(wire::kAtEpollOp), kDel);
  EXPECT_EQ(r[1].u32(wire::kAtEpollQueueSap), queues[0].sap);
  stack_->ClearRequests();
  for (int op : {EPOLL_CTL_MOD, EPOLL_CTL_DEL}) {
    EXPECT_EQ(epoll_ctl(ep, op, fd, &e), -1);
    EXPECT_EQ(errno, ENOENT);
  }
  EXPECT_TRUE(stack_->Requests().empty());

  // A delete the stack refuses still takes the socket out of the set.
  ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e), 0);
  stack_->SetHandler([](const Recorded &) { return std::optional<Answer>(Answer::Error(EBADF)); });
  EXPECT_EQ(epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr), 0);
  EXPECT_EQ(epoll_ctl(ep, EPOLL_CTL_MOD, fd, &e), -1);
  EXPECT_EQ(errno, ENOENT);
  // An add the stack refuses leaves nothing behind.
  EXPECT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr), -1);
  EXPECT_EQ(errno, ENOENT);
}

// One step of a readiness script: the stack's notice of a new mask, a
// modify, or a wait and what it answers.
struct Step {
  enum Kind { kNotice, kStale, kModify, kWait } kind;
  uint32_t mask;       // notice: the readiness; modify: the stack's answer
  uint32_t reported;   // wait: the events of the one answer, 0 for none
};

TEST_F(EpollTest, LevelEdgeAndOneShotFollowTheNotices) {
  struct Case {
    const char *what;
    uint32_t events;
    std::vector<Step> steps;
  } cases[] = {
      {"level-triggered: reported while ready",
       EPOLLIN,
       {{Step::kWait, 0, 0}, {Step::kNotice, EPOLLIN | EPOLLOUT, 0}, {Step::kWait, 0, EPOLLIN},
        {Step::kWait, 0, EPOLLIN}, {Step::kNotice, EPOLLOUT, 0}, {Step::kWait, 0, 0}}},
      {"edge-triggered: once per rise",
       EPOLLIN | EPOLLOUT | EPOLLET,
       {{Step::kNotice, EPOLLIN, 0}, {Step::kWait, 0, EPOLLIN}, {Step::kWait, 0, 0},
        {Step::kNotice, EPOLLIN | EPOLLOUT, 0}, {Step::kWait, 0, EPOLLIN | EPOLLOUT},
        {Step::kNotice, EPOLLIN | EPOLLOUT, 0}, {Step::kWait, 0, 0}, {Step::kNotice, EPOLLOUT, 0},
        {Step::kNotice, EPOLLIN | EPOLLOUT, 0}, {Step::kWait, 0, EPOLLIN | EPOLLOUT}}},
      {"edge-triggered: a rise gone before the wait is not reported",
       EPOLLIN | EPOLLET,
       {{Step::kNotice, EPOLLIN, 0}, {Step::kNotice, 0, 0}, {Step::kWait, 0, 0}}},
      {"one-shot: once, then again after a modify",
       EPOLLIN | EPOLLONESHOT,
       {{Step::kNotice, EPOLLIN, 0}, {Step::kWait, 0, EPOLLIN}, {Step::kWait, 0, 0},
        {Step::kNotice, 0, 0}, {Step::kNotice, EPOLLIN, 0}, {Step::kWait, 0, 0},
        {Step::kModify, EPOLLIN, 0}, {Step::kWait, 0, EPOLLIN}, {Step::kWait, 0, 0}}},
      {"hang-up and error are reported without being asked for",
       0,
       {{Step::kNotice, EPOLLIN | EPOLLHUP, 0}, {Step::kWait, 0, EPOLLHUP},
        {Step::kNotice, EPOLLERR, 0}, {Step::kWait, 0, EPOLLERR}}},
      {"what the interest leaves out is not reported",
       EPOLLIN,
       {{Step::kNotice, EPOLLIN | EPOLLRDHUP | EPOLLPRI | EPOLLRDNORM, 0}, {Step::kWait, 0, EPOLLIN}}},
      {"urgent data and the peer's end when asked for",
       EPOLLPRI | EPOLLRDHUP,
       {{Step::kNotice, EPOLLIN | EPOLLPRI, 0}, {Step::kWait, 0, EPOLLPRI},
        {Step::kNotice, EPOLLIN | EPOLLRDHUP, 0}, {Step::kWait, 0, EPOLLRDHUP}}},
      {"a notice older than the subscription is stale",
       EPOLLIN,
       {{Step::kStale, EPOLLIN, 0}, {Step::kWait, 0, 0}, {Step::kNotice, EPOLLIN, 0},
        {Step::kStale, 0, 0}, {Step::kWait, 0, EPOLLIN}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Forget();
    int fd = StackSocket(SOCK_STREAM);
    Quietly(fd, 0);
    int ep = epoll_create1(0);
    struct epoll_event e = Ev(c.events, static_cast<uint64_t>(fd) << 32 | 5);
    ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e), 0);
    int i = 0;
    for (const Step &st : c.steps) {
      SCOPED_TRACE("step " + std::to_string(i++));
      switch (st.kind) {
        case Step::kNotice:
          Ready(fd, st.mask);
          break;
        case Step::kStale:
          Ready(fd, st.mask, true);
          break;
        case Step::kModify:
          Quietly(fd, st.mask);
          ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_MOD, fd, &e), 0);
          break;
        case Step::kWait: {
          // The notice has been sent; one that is still on its way is
          // waited for, a little.
          Events got = Wait(ep, st.reported != 0 ? 2000 : 0);
          Events want;
          uint64_t data = e.data.u64;
          if (st.reported != 0) want.push_back({st.reported, data});
          EXPECT_EQ(got, want);
          break;
        }
      }
    }
    close(ep);
    close(fd);
  }
}

TEST_F(EpollTest, ErrorsAreTheKernelsOnes) {
  int fd = StackSocket(SOCK_STREAM);
  // The kernel's twin, in a set of its own: a socket with nothing to read.
  int pair[2];
  ASSERT_EQ(os_syscall_socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  int ep_stack = epoll_create1(0), ep_kernel = epoll_create1(0);
  int closed = os_syscall_dup(p[0]);
  os_syscall_close(closed);
  struct epoll_event e = Ev(EPOLLIN, 1);
  struct epoll_event ex = Ev(EPOLLIN | EPOLLEXCLUSIVE, 1);
  struct epoll_event ex_bad = Ev(EPOLLIN | EPOLLEXCLUSIVE | EPOLLONESHOT, 1);
  // Bad arguments on purpose, kept from the compiler's sight.
  struct epoll_event *volatile no_array = nullptr;
  volatile int negative = -1;
  struct Case {
    const char *what;
    std::function<int(int, int)> call;  // given the set and the socket
    int error;                          // 0: success
  } cases[] = {
      {"add without an event", [&](int ep, int s) { return epoll_ctl(ep, EPOLL_CTL_ADD, s, nullptr); }, EFAULT},
      {"an operation no set has, without an event", [&](int ep, int s) { return epoll_ctl(ep, 7, s, nullptr); },
       EFAULT},
      {"an epoll descriptor that is closed", [&](int, int s) { return epoll_ctl(closed, EPOLL_CTL_ADD, s, &e); },
       EBADF},
      {"an epoll descriptor that is a pipe", [&](int, int s) { return epoll_ctl(p[0], EPOLL_CTL_ADD, s, &e); },
       EINVAL},
      {"the socket as its own set", [&](int, int s) { return epoll_ctl(s, EPOLL_CTL_ADD, s, &e); }, EINVAL},
      {"an operation no set has", [&](int ep, int s) { return epoll_ctl(ep, 7, s, &e); }, EINVAL},
      {"delete before add", [&](int ep, int s) { return epoll_ctl(ep, EPOLL_CTL_DEL, s, nullptr); }, ENOENT},
      {"exclusive with one-shot", [&](int ep, int s) { return epoll_ctl(ep, EPOLL_CTL_ADD, s, &ex_bad); }, EINVAL},
      {"exclusive add", [&](int ep, int s) { return epoll_ctl(ep, EPOLL_CTL_ADD, s, &ex); }, 0},
      {"modify of an exclusive entry", [&](int ep, int s) { return epoll_ctl(ep, EPOLL_CTL_MOD, s, &e); }, EINVAL},
      {"modify to exclusive", [&](int ep, int s) { return epoll_ctl(ep, EPOLL_CTL_MOD, s, &ex); }, EINVAL},
      {"delete", [&](int ep, int s) { return epoll_ctl(ep, EPOLL_CTL_DEL, s, nullptr); }, 0},
      {"add", [&](int ep, int s) { return epoll_ctl(ep, EPOLL_CTL_ADD, s, &e); }, 0},
      {"modify without an event", [&](int ep, int s) { return epoll_ctl(ep, EPOLL_CTL_MOD, s, nullptr); }, EFAULT},
      {"wait for no events", [&](int ep, int) { return epoll_wait(ep, &e, 0, 0); }, EINVAL},
      {"wait for a negative number", [&](int ep, int) { return epoll_wait(ep, &e, negative, 0); }, EINVAL},
      {"wait without an array, nothing ready", [&](int ep, int) { return epoll_wait(ep, no_array, 1, 0); }, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    int rk = c.call(ep_kernel, pair[0]);
    EXPECT_EQ(rk < 0 ? errno : 0, c.error) << "the kernel's answer differs from the table";
    errno = 0;
    int rs = c.call(ep_stack, fd);
    EXPECT_EQ(rs < 0 ? errno : 0, c.error) << "the stack socket's answer";
    EXPECT_EQ(rs, rk);
  }
  // Something to report and no array to put it in: EFAULT, and the event
  // is still there.
  Ready(fd, EPOLLIN);
  struct epoll_event got[2];
  EXPECT_EQ(epoll_wait(ep_stack, no_array, 1, 1000), -1);
  EXPECT_EQ(errno, EFAULT);
  EXPECT_EQ(epoll_wait(ep_stack, got, 2, 0), 1);
  EXPECT_EQ(epoll_create(0), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(epoll_create1(O_NONBLOCK), -1);
  EXPECT_EQ(errno, EINVAL);
  struct timespec bad = {0, 1000000000};
  EXPECT_EQ(epoll_pwait2(ep_stack, got, 2, &bad, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(epoll_pwait2(ep_kernel, got, 2, &bad, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(EpollTest, AWaitSleepsUntilANoticeOrAnotherThreadsAdd) {
  int a = StackSocket(SOCK_STREAM);
  int b = StackSocket(SOCK_STREAM);
  int ep = epoll_create1(0);
  struct epoll_event e = Ev(EPOLLIN, 1);
  ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, a, &e), 0);

  auto t0 = Clock::now();
  EXPECT_EQ(Wait(ep, 300), Events{});
  EXPECT_GE(ms_since(t0), 280) << "the time-out is kept";

  std::thread notifier([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    Ready(a, EPOLLIN);
  });
  t0 = Clock::now();
  EXPECT_EQ(Wait(ep, 10000), (Events{{EPOLLIN, 1}}));
  EXPECT_LT(ms_since(t0), 5000);
  notifier.join();
  Ready(a, 0);
  EXPECT_EQ(Wait(ep, 0), Events{});

  // Another thread adds a socket that is ready to a set that has no stack
  // socket yet: the waiter sleeps in the kernel's own wait, and wakes to
  // the socket's event, not to the set's own registrations.
  int fresh = epoll_create1(0);
  int c = StackSocket(SOCK_STREAM);
  Quietly(c, EPOLLIN);
  std::thread first([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    struct epoll_event ec = Ev(EPOLLIN, 3);
    EXPECT_EQ(epoll_ctl(fresh, EPOLL_CTL_ADD, c, &ec), 0);
  });
  EXPECT_EQ(Wait(fresh, 10000, 1), (Events{{EPOLLIN, 3}}));
  first.join();

  // Another thread adds a socket that is ready: the stack's first notice
  // wakes the waiter.
  Quietly(b, EPOLLOUT);
  std::thread adder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    struct epoll_event eb = Ev(EPOLLOUT, 2);
    EXPECT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, b, &eb), 0);
  });
  t0 = Clock::now();
  EXPECT_EQ(Wait(ep, 10000), (Events{{EPOLLOUT, 2}}));
  EXPECT_LT(ms_since(t0), 5000);
  adder.join();
}

TEST_F(EpollTest, SignalsInterruptAWaitUnlessTheMaskHoldsThem) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigaction(SIGUSR1, &sa, nullptr);
  int fd = StackSocket(SOCK_STREAM);
  int ep = epoll_create1(0);
  struct epoll_event e = Ev(EPOLLIN, 1);
  ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e), 0);
  pthread_t self = pthread_self();
  std::thread killer([self] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    pthread_kill(self, SIGUSR1);
  });
  struct epoll_event got;
  EXPECT_EQ(epoll_wait(ep, &got, 1, 10000), -1);
  EXPECT_EQ(errno, EINTR);
  killer.join();

  // A mask that holds the signal: the wait runs out its time.
  sigset_t held;
  sigemptyset(&held);
  sigaddset(&held, SIGUSR1);
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &held, &old);
  sigset_t during = old;
  sigaddset(&during, SIGUSR1);
  std::thread again([self] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pthread_kill(self, SIGUSR1);
  });
  auto t0 = Clock::now();
  EXPECT_EQ(epoll_pwait(ep, &got, 1, 400, &during), 0);
  EXPECT_GE(ms_since(t0), 380);
  again.join();
  // The mask of the call without it: the pending signal interrupts at once.
  sigset_t without = old;
  sigdelset(&without, SIGUSR1);
  struct timespec ts = {5, 0};
  EXPECT_EQ(epoll_pwait2(ep, &got, 1, &ts, &without), -1);
  EXPECT_EQ(errno, EINTR);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST_F(EpollTest, CloseTakesASocketOutOfEverySet) {
  int fd = StackSocket(SOCK_STREAM);
  int ep1 = epoll_create1(0), ep2 = epoll_create1(0);
  struct epoll_event e = Ev(EPOLLIN, 3);
  ASSERT_EQ(epoll_ctl(ep1, EPOLL_CTL_ADD, fd, &e), 0);
  ASSERT_EQ(epoll_ctl(ep2, EPOLL_CTL_ADD, fd, &e), 0);
  ASSERT_EQ(NoticeQueues().size(), 2u);
  Ready(fd, EPOLLIN);
  EXPECT_EQ(Wait(ep1, 2000), (Events{{EPOLLIN, 3}}));
  EXPECT_EQ(Wait(ep2, 2000), (Events{{EPOLLIN, 3}}));
  stack_->Always(kOpCleanup, Answer::Ok());
  stack_->ClearRequests();
  ASSERT_EQ(close(fd), 0);
  EXPECT_TRUE(stack_->Requests(kOpEpollCtl).empty()) << "the stack forgets the socket with OP_CLEANUP";
  EXPECT_EQ(Wait(ep1), Events{});
  EXPECT_EQ(Wait(ep2), Events{});

  // The number again, for another socket: a new member, not an old one.
  int again = StackSocket(SOCK_STREAM);
  ASSERT_EQ(again, fd);
  Quietly(again, 0);
  ASSERT_EQ(epoll_ctl(ep1, EPOLL_CTL_ADD, again, &e), 0) << strerror(errno);

  // Closing an epoll descriptor gives its notice queue back, and so does
  // closing it with a range; the set's own descriptors are no
  // application's to close.
  std::vector<mts::QueueInfo> queues = NoticeQueues();
  tcp::EpollSet *set = tcp::epoll_set_slot(ep1, false);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(close(set->notice_q), 0);
  EXPECT_EQ(close(set->efd), 0);
  EXPECT_EQ(fcntl(set->notice_q, F_GETFD), FD_CLOEXEC) << "still open";
  ASSERT_EQ(close(ep2), 0);
  ASSERT_EQ(close_range(static_cast<unsigned>(ep1), static_cast<unsigned>(ep1), 0), 0);
  for (const auto &q : queues) EXPECT_TRUE(WaitQueueGone(q.sap));
}

TEST_F(EpollTest, TheEpollDescriptorIsReadableWhenItHasSomethingToReport) {
  int fd = StackSocket(SOCK_STREAM);
  int ep = epoll_create1(0);
  struct epoll_event e = Ev(EPOLLIN, 4);
  ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e), 0);
  int outer = epoll_create1(0);
  struct epoll_event eo = Ev(EPOLLIN, 40);
  ASSERT_EQ(epoll_ctl(outer, EPOLL_CTL_ADD, ep, &eo), 0);
  auto readable = [&] {
    struct pollfd p = {ep, POLLIN, 0};
    return os_syscall_poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
  };
  EXPECT_FALSE(readable());
  EXPECT_EQ(Wait(outer), Events{});
  Ready(fd, EPOLLIN);
  EXPECT_EQ(Wait(outer, 2000), (Events{{EPOLLIN, 40}}));
  EXPECT_EQ(Wait(ep), (Events{{EPOLLIN, 4}}));
  EXPECT_TRUE(readable()) << "still ready: the set keeps saying so";
  fd_set r;
  FD_ZERO(&r);
  FD_SET(ep, &r);
  struct timeval tv = {0, 0};
  EXPECT_EQ(select(ep + 1, &r, nullptr, nullptr, &tv), 1);
  Ready(fd, 0);
  EXPECT_EQ(Wait(ep), Events{});
  EXPECT_FALSE(readable());
  EXPECT_EQ(Wait(outer), Events{});
}

TEST_F(EpollTest, AForkedChildHasACopyOfItsOwn) {
  int fd = StackSocket(SOCK_STREAM);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  int ep = epoll_create1(0);
  struct epoll_event e = Ev(EPOLLIN, 6);
  ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e), 0);
  struct epoll_event ek = Ev(EPOLLIN, 60);
  ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, p[0], &ek), 0);
  uint32_t parent_sap = NoticeQueues().at(0).sap;
  // The child registers and sees fd as the stack socket it inherited.
  stack_->Always(wire::kOpFork, Answer::Ok());
  std::vector<uint8_t> reg(wire::kRegReplySize, 0);
  set_bit(reg, wire::kAtProxyMap, fd);
  stack_->Always(wire::kOpRegister, Answer::Ok().Length(reg.size()).Edit([reg](std::vector<uint8_t> &b) {
    std::copy(reg.begin() + wire::kAtBody, reg.end(), b.begin() + wire::kAtBody);
  }));
  stack_->ClearRequests();
  int go[2], done[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // The kernel descriptor first: the child's instance has it too.
    ssize_t n = write(p[1], "k", 1);
    struct epoll_event got[4];
    int w = epoll_wait(ep, got, 4, 5000);
    bool ok = n == 1 && w == 1 && got[0].data.u64 == 60;
    if (!ok) {
      fprintf(stderr, "child: first wait %d (%s):", w, strerror(errno));
      for (int i = 0; i < w; i++) fprintf(stderr, " %llu=%#x", (unsigned long long)got[i].data.u64, got[i].events);
      fprintf(stderr, "\n");
    }
    char c;
    ok = ok && read(p[0], &c, 1) == 1;
    ok = ok && write(done[1], "d", 1) == 1;
    // The stack's notice to the child's own queue is the child's event
    // alone.
    struct pollfd pg = {go[0], POLLIN, 0};
    ok = ok && poll(&pg, 1, 20000) == 1 && read(go[0], &c, 1) == 1;
    ok = ok && epoll_wait(ep, got, 4, 5000) == 1 && got[0].data.u64 == 6 && got[0].events == EPOLLIN;
    _exit(ok ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  // A child left behind would keep the test's output open.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } reaper{pid};
  ASSERT_TRUE(stack_->WaitFor(kOpEpollCtl, 1, 15000));
  Recorded sub = Only(kOpEpollCtl);
  EXPECT_EQ(sub.cred.pid, pid);
  EXPECT_EQ(sub.u32(wire::kAtEpollOp), kAdd);
  uint32_t child_sap = sub.u32(wire::kAtEpollQueueSap);
  EXPECT_NE(child_sap, parent_sap);
  // Once the child's first wait is over (its subscription answered: a
  // notice before the answer would be older than it, and stale).
  struct pollfd pd = {done[0], POLLIN, 0};
  ASSERT_EQ(poll(&pd, 1, 15000), 1);
  SendNotice(child_sap, fd, EPOLLIN);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  reaper.pid = 0;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's copy of the set";
  EXPECT_EQ(Wait(ep), Events{}) << "the parent's set heard nothing";
  stack_->ClearRequests();
  e = Ev(EPOLLIN | EPOLLOUT, 6);
  ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_MOD, fd, &e), 0);
  EXPECT_EQ(Only(kOpEpollCtl).u32(wire::kAtEpollQueueSap), parent_sap);
}

TEST_F(EpollTest, AChildThatCannotOwnTheSetKeepsItsKernelDescriptors) {
  int fd = StackSocket(SOCK_STREAM);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  int ep = epoll_create1(0);
  struct epoll_event e = Ev(EPOLLIN, 6);
  ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e), 0);
  struct epoll_event ek = Ev(EPOLLIN, 60);
  ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, p[0], &ek), 0);
  // The parent's set has something to say, which the child must not see.
  Ready(fd, EPOLLIN);
  stack_->Always(wire::kOpFork, Answer::Ok());
  pid_t pid = fork();
  if (pid == 0) {
    // Registered, then short of descriptors: room for the child's own
    // instance, none for its eventfd, so the set cannot keep its stack
    // socket. Its kernel descriptors are still the child's own, and the
    // parent's notices never the child's events.
    fcntl(p[0], F_GETFD);
    int lowest = dup(0);
    close(lowest);
    struct rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = static_cast<rlim_t>(lowest) + 1;
    setrlimit(RLIMIT_NOFILE, &lim);
    bool ok = write(p[1], "k", 1) == 1;
    struct epoll_event got[4];
    int w = epoll_wait(ep, got, 4, 5000);
    int werr = errno;
    ok = ok && w == 1 && got[0].data.u64 == 60;
    char c;
    ok = ok && read(p[0], &c, 1) == 1;
    auto t0 = Clock::now();
    int w2 = epoll_wait(ep, got, 4, 200);
    int64_t ms = ms_since(t0);
    ok = ok && w2 == 0 && ms >= 150;
    if (!ok)
      fprintf(stderr, "child: waits %d (%s, first %llu) and %d after %lld ms\n", w, strerror(werr),
              w > 0 ? static_cast<unsigned long long>(got[0].data.u64) : 0ull, w2, static_cast<long long>(ms));
    _exit(ok ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Wait(ep, 2000), (Events{{EPOLLIN, 6}})) << "the parent's set is its own";
}

}  // namespace
}  // namespace tcp_test
