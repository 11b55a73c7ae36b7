// ppoll and pselect against the fake stack: a stack socket is waited on as
// poll and select wait on it, never reported ready on the word of its
// placeholder, and the caller's signal mask holds for the wait only.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/select.h>

#include <functional>

#include "tests/unit/data_fixture.h"

// The fortified names, which the C library declares only to programs built
// with _FORTIFY_SOURCE.
extern "C" int __poll_chk(struct pollfd *fds, nfds_t nfds, int timeout, size_t fdslen);
extern "C" int __ppoll_chk(struct pollfd *fds, nfds_t nfds, const struct timespec *timeout,
                           const sigset_t *mask, size_t fdslen);
extern "C" long int __fdelt_chk(long int fd);

namespace tcp_test {
namespace {

volatile sig_atomic_t caught;
void on_signal(int) { caught = caught + 1; }

bool blocked(int sig) {
  sigset_t now;
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  return sigismember(&now, sig);
}

class WaitCallsTest : public DataPathTest {
 protected:
  void SetUp() override {
    DataPathTest::SetUp();
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, nullptr), 0);
    sigemptyset(&open_);
  }

  // ppoll or pselect of one descriptor for reading, as the case says.
  int Wait(bool use_ppoll, int fd, const struct timespec *ts, const sigset_t *mask, bool *ready) {
    if (use_ppoll) {
      struct pollfd p = {fd, POLLIN, 0};
      int n = ppoll(&p, 1, ts, mask);
      *ready = (p.revents & POLLIN) != 0;
      return n;
    }
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(fd, &rd);
    int n = pselect(fd + 1, &rd, nullptr, nullptr, ts, mask);
    *ready = n > 0 && FD_ISSET(fd, &rd);
    return n;
  }

  sigset_t open_;  // a mask that blocks nothing
};

// An idle proxied socket is asked of the stack and waits out the time-out;
// its placeholder, always readable to the kernel, is never taken for it.
// The caller's time-out is left as it was.
TEST_F(WaitCallsTest, AnIdleStackSocketIsNeverReady) {
  int a = StackSocket(SOCK_STREAM);
  for (bool use_ppoll : {true, false}) {
    SCOPED_TRACE(use_ppoll ? "ppoll" : "pselect");
    stack_->ClearRequests();
    stack_->Next(kOpSelect, select_reply(0, {}).Delay(150));
    const struct timespec ts = {0, 150000000};
    struct timespec left = ts;
    bool ready = true;
    auto t0 = Clock::now();
    EXPECT_EQ(Wait(use_ppoll, a, &left, &open_, &ready), 0);
    EXPECT_FALSE(ready);
    EXPECT_GE(ms_since(t0), 140);
    EXPECT_EQ(left.tv_sec, ts.tv_sec);
    EXPECT_EQ(left.tv_nsec, ts.tv_nsec);
    Recorded r = Only(kOpSelect);
    EXPECT_EQ(r.u16(kAtSelHasTimeout), 1u);
    EXPECT_EQ(r.u32(kAtSelSec), 0u);
    EXPECT_EQ(r.u32(kAtSelUsec), 150000u);
    EXPECT_TRUE(bit_at(attached(r), 0, a));

    // The stack's word that it is readable is the answer.
    stack_->Next(kOpSelect, select_reply(1, {a}));
    EXPECT_EQ(Wait(use_ppoll, a, nullptr, nullptr, &ready), 1);
    EXPECT_TRUE(ready);
  }
}

// A signal the caller blocks and the call's mask lets through ends the wait
// with EINTR, even when it came before the call (the pattern that makes
// ppoll race-free), and is blocked again afterwards. One the mask blocks
// stays pending through the whole wait.
TEST_F(WaitCallsTest, TheMaskHoldsForTheWaitOnly) {
  int a = StackSocket(SOCK_STREAM);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  stack_->SetHandler([this](const Recorded &r) -> std::optional<Answer> {
    if (r.opcode != kOpCancel) return std::nullopt;
    std::vector<uint8_t> reply = select_reply_bytes(0, {}, {}, {});
    put32(reply, kAtToken, r.u32(kAtCancelToken));
    stack_->SendTo(r.src_sap, reply.data(), reply.size(), false, r.u32(kAtCancelToken));
    return Answer::None();
  });
  sigset_t all;
  sigfillset(&all);
  for (bool use_ppoll : {true, false}) {
    for (int fd : {a, p[0]}) {
      SCOPED_TRACE(std::string(use_ppoll ? "ppoll" : "pselect") + (fd == a ? " on a stack socket" : " on a pipe"));
      stack_->ClearRequests();
      stack_->Next(kOpSelect, Answer::None());
      caught = 0;
      raise(SIGUSR1);
      ASSERT_EQ(caught, 0);
      struct timespec ts = {5, 0};
      bool ready = true;
      auto t0 = Clock::now();
      errno = 0;
      EXPECT_EQ(Wait(use_ppoll, fd, &ts, &open_, &ready), -1);
      EXPECT_EQ(errno, EINTR);
      EXPECT_EQ(caught, 1);
      EXPECT_LT(ms_since(t0), 2000);
      EXPECT_TRUE(blocked(SIGUSR1));

      // Blocked by the call's own mask: the wait runs to its end.
      stack_->Next(kOpSelect, select_reply(0, {}).Delay(100));
      raise(SIGUSR1);
      ts = {0, 100000000};
      EXPECT_EQ(Wait(use_ppoll, fd, &ts, &all, &ready), 0);
      EXPECT_EQ(caught, 1);
      sigset_t pending;
      sigpending(&pending);
      EXPECT_TRUE(sigismember(&pending, SIGUSR1));
      // Taken by a wait that lets it through.
      ts = {0, 0};
      stack_->Next(kOpSelect, select_reply(0, {}));
      Wait(use_ppoll, fd, &ts, &open_, &ready);
      EXPECT_EQ(caught, 2);
    }
  }
}

// The kernel's refusals, before anything is asked of the stack; and an
// unregistered process's call is the kernel's own.
TEST_F(WaitCallsTest, BadArgumentsAreRefusedAsTheKernelRefusesThem) {
  int a = StackSocket(SOCK_STREAM);
  struct Case {
    const char *what;
    struct timespec ts;
  } cases[] = {{"negative seconds", {-1, 0}},
               {"negative nanoseconds", {0, -1}},
               {"a whole second of nanoseconds", {0, 1000000000}}};
  for (const Case &c : cases) {
    for (bool use_ppoll : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (use_ppoll ? ", ppoll" : ", pselect"));
      bool ready;
      errno = 0;
      EXPECT_EQ(Wait(use_ppoll, a, &c.ts, nullptr, &ready), -1);
      EXPECT_EQ(errno, EINVAL);
    }
  }
  errno = 0;
  EXPECT_EQ(pselect(-1, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(stack_->Requests(kOpSelect).empty());
}

// The fortified poll names are the plain calls once the caller's array is
// as long as it claims (the end of a program whose array is not is tried
// end to end).
TEST_F(WaitCallsTest, FortifiedPollIsPoll) {
  int a = StackSocket(SOCK_STREAM);
  struct pollfd p[2] = {{a, POLLIN, 0}, {-1, POLLIN, 0}};
  stack_->Next(kOpSelect, select_reply(1, {a}));
  EXPECT_EQ(__poll_chk(p, 2, 1000, sizeof p), 1);
  EXPECT_EQ(p[0].revents, POLLIN | POLLRDNORM);
  stack_->Next(kOpSelect, select_reply(1, {a}));
  struct timespec ts = {1, 0};
  EXPECT_EQ(__ppoll_chk(p, 2, &ts, nullptr, sizeof p), 1);
  EXPECT_EQ(stack_->Requests(kOpSelect).size(), 2u);
  EXPECT_EQ(__fdelt_chk(100), 100 / __NFDBITS);
}

}  // namespace
}  // namespace tcp_test
