// select and poll with the stack's readiness page, against the fake stack:
// the page passed with the registration's reply is one the test writes at
// the raw offsets of the tests' table. A descriptor the page shows ready
// answers at once, without OP_SELECT; one it cannot tell about is asked in
// the same round; a call with nothing ready waits as without the page.
#include <poll.h>
#include <sys/select.h>

#include <algorithm>

#include "tests/unit/page_fixture.h"

namespace tcp_test {
namespace {

// Checks that select and poll take readiness out of the page where it suffices and send OP_SELECT
// where it does not. A test opens stack sockets, writes poll bits for them with Show, and queues
// the fake stack's reply with Next before the call that will need it. After the call it compares
// the returned sets and count, then the recorded requests, which show whether the stack was asked,
// about which descriptors and with what time-out. ClearRequests drops earlier traffic where a test
// expects no requests at all or repeats a round.
std::vector<int> members(const void *set, int nfds) {
  std::vector<int> out;
  // Descriptor 37 is bit 5 of word 1. The set's size is not known here, so nfds must not exceed
  // what it holds.
  for (int fd = 0; fd < nfds; ++fd)
    if ((static_cast<const uint32_t *>(set)[fd / 32] >> (fd % 32)) & 1u) out.push_back(fd);
  return out;
}
// members lists descriptors in ascending order, so an expected list of several has to be put in
// that order before comparing.
std::vector<int> sorted(std::vector<int> v) {
  std::sort(v.begin(), v.end());
  return v;
}
fd_set fds_of(std::initializer_list<int> fds) {
  fd_set s;
  FD_ZERO(&s);
  for (int fd : fds) FD_SET(fd, &s);
  return s;
}

TEST_F(ReadyPageTest, ReadyDescriptorsAnswerFromThePage) {
  int a = StackSocket(SOCK_STREAM);
  int b = StackSocket(SOCK_STREAM);
  // This covers a as well only while b has the higher number.
  int nfds = b + 1;
  struct Case {
    const char *what;
    uint32_t a_bits, b_bits;
    // Counts bits over the three sets, not descriptors: in the first row a is readable and
    // writable and b is writable, which makes 3.
    int result;
    std::vector<int> rd, wr, ex;
  } cases[] = {
      {"one readable, one idle", POLLIN | POLLOUT, POLLOUT, 3, {a}, {a, b}, {}},
      {"urgent data", POLLPRI | POLLOUT, POLLOUT, 3, {}, {a, b}, {a}},
      {"an error is readable and writable", POLLERR | POLLHUP, POLLOUT, 3, {a}, {a, b}, {}},
      {"a hang-up is readable", POLLHUP, 0, 1, {a}, {}, {}},
      {"the end of the peer's stream", POLLIN | POLLRDHUP | POLLOUT, 0, 2, {a}, {a}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    stack_->ClearRequests();
    Show(a, c.a_bits);
    Show(b, c.b_bits);
    // select overwrites its sets with the answer, so each round builds them afresh.
    fd_set rd = fds_of({a, b}), wr = fds_of({a, b}), ex = fds_of({a, b});
    struct timeval tv = {5, 0};
    EXPECT_EQ(select(nfds, &rd, &wr, &ex, &tv), c.result);
    EXPECT_EQ(members(&rd, nfds), c.rd);
    EXPECT_EQ(members(&wr, nfds), sorted(c.wr));
    EXPECT_EQ(members(&ex, nfds), c.ex);
    EXPECT_TRUE(stack_->Requests().empty()) << "the stack was asked";
  }
  // poll, on top of select, as well.
  Show(a, POLLIN | POLLOUT);
  Show(b, POLLOUT);
  struct pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  EXPECT_EQ(poll(p, 2, 5000), 1);
  // Readable is reported as both bits though only POLLIN was asked for; the page's POLLOUT was not
  // asked for and stays out.
  EXPECT_EQ(p[0].revents, POLLIN | POLLRDNORM);
  EXPECT_EQ(p[1].revents, 0);
  EXPECT_TRUE(stack_->Requests().empty());
}

TEST_F(ReadyPageTest, WhatThePageCannotTellIsAskedInTheSameRound) {
  int a = StackSocket(SOCK_STREAM);
  int b = StackSocket(SOCK_STREAM);
  int c = StackSocket(SOCK_STREAM);
  int nfds = c + 1;
  struct Case {
    const char *what;
    // Leaves b's entry in the state under test, while a is shown ready and c idle.
    std::function<void()> page;
  } cases[] = {
      {"never shown", [] {}},
      {"being written", [&] { Show(b, POLLIN); BeingWritten(b); }},
      {"not marked known", [&] { NotKnown(b, POLLIN); }},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    stack_->ClearRequests();
    // Wipes what the previous row left in b's entry. It has to come before k.page(), and the first
    // row relies on it alone.
    memset(page_ + entry(b), 0, kPageEntry);
    Show(a, POLLIN | POLLOUT);
    Show(c, POLLOUT);
    k.page();
    stack_->Next(kOpSelect, select_reply(1, {b}));
    fd_set rd = fds_of({a, b, c});
    struct timeval tv = {5, 0};
    // One from the page (a) and one from the stack's reply (b).
    EXPECT_EQ(select(nfds, &rd, nullptr, nullptr, &tv), 2);
    EXPECT_EQ(members(&rd, nfds), sorted({a, b}));
    Recorded r = Only(kOpSelect);
    EXPECT_EQ(r.u16(kAtSelHasTimeout), 1u);
    // The caller allowed 5 s, but a is ready already, so the stack is asked without waiting.
    EXPECT_EQ(r.u32(kAtSelSec), 0u);
    EXPECT_EQ(r.u32(kAtSelUsec), 0u);
    std::vector<uint8_t> sets = attached(r);
    ASSERT_EQ(sets.size(), 3 * kMapBytes);
    EXPECT_EQ(members(sets.data(), kFdLimit), std::vector<int>{b}) << "only what the page cannot tell";
    EXPECT_TRUE(members(sets.data() + kMapBytes, kFdLimit).empty());
  }
}

TEST_F(ReadyPageTest, NothingReadyWaitsForTheStack) {
  int a = StackSocket(SOCK_STREAM);
  int b = StackSocket(SOCK_STREAM);
  int nfds = b + 1;
  Show(a, POLLOUT);
  Show(b, POLLOUT);
  // Idle sockets are never reported from the page: the stack is asked,
  // about all of them, and waited for.
  stack_->Next(kOpSelect, select_reply(1, {b}).Delay(100));
  fd_set rd = fds_of({a, b});
  struct timeval tv = {5, 0};
  EXPECT_EQ(select(nfds, &rd, nullptr, nullptr, &tv), 1);
  EXPECT_EQ(members(&rd, nfds), std::vector<int>{b});
  Recorded r = Only(kOpSelect);
  // With nothing ready on the page the caller's whole time-out goes to the stack, not the zero of
  // a round that already has an answer.
  EXPECT_EQ(r.u32(kAtSelSec), 5u);
  EXPECT_EQ(members(attached(r).data(), kFdLimit), sorted({a, b}));

  // So is a call that cannot wait: the page's idle is not the last word.
  stack_->ClearRequests();
  stack_->Next(kOpSelect, select_reply(0, {}));
  rd = fds_of({a, b});
  tv = {0, 0};
  EXPECT_EQ(select(nfds, &rd, nullptr, nullptr, &tv), 0);
  // A zero time-out must still be marked as given; unmarked, it would mean waiting without limit.
  EXPECT_EQ(Only(kOpSelect).u16(kAtSelHasTimeout), 1u);
}

TEST_F(ReadyPageTest, AKernelDescriptorAndThePageAnswerTogether) {
  int a = StackSocket(SOCK_STREAM);
  int b = StackSocket(SOCK_STREAM);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  int nfds = std::max({a, b, p[0]}) + 1;
  stack_->ClearRequests();
  Show(a, POLLOUT);
  Show(b, POLLIN | POLLOUT);
  fd_set rd = fds_of({a, b, p[0]}), wr = fds_of({a});
  struct timeval tv = {5, 0};
  // The pipe is empty: the page's ready socket answers, with the pipe not
  // ready.
  EXPECT_EQ(select(nfds, &rd, &wr, nullptr, &tv), 2);
  EXPECT_EQ(members(&rd, nfds), std::vector<int>{b});
  EXPECT_EQ(members(&wr, nfds), std::vector<int>{a});
  ASSERT_EQ(write(p[1], "x", 1), 1);
  rd = fds_of({a, b, p[0]});
  wr = fds_of({a});
  EXPECT_EQ(select(nfds, &rd, &wr, nullptr, &tv), 3);
  EXPECT_EQ(members(&rd, nfds), sorted({b, p[0]}));
  EXPECT_EQ(members(&wr, nfds), std::vector<int>{a});
  EXPECT_TRUE(stack_->Requests().empty());
  // Two selects have run, but only the second, with a byte in the pipe, may count.
  EXPECT_EQ(stat(124), 1u) << "the probe found the pipe";
  close(p[0]);
  close(p[1]);
}

TEST_F(ReadyPageTest, ReadyListsNeedTheStack) {
  int a = StackSocket(SOCK_STREAM);
  Show(a, POLLIN | POLLOUT);
  stack_->Next(kOpSelect, select_reply(1, {a}));
  // select_2 takes the library's larger sets, so this is sized in map words and not as an fd_set.
  std::vector<uint32_t> rd(kMapWords, 0);
  rd[a / 32] |= 1u << (a % 32);
  std::vector<ReadyFdEntry> list(a + 1);
  struct timeval tv = {0, 0};
  EXPECT_EQ(select_2(a + 1, reinterpret_cast<fd_set *>(rd.data()), nullptr, nullptr, &tv, list.data(), nullptr), 1);
  EXPECT_EQ(Only(kOpSelect).u16(kAtSelWantRlist), 1u) << "the byte counts come from the stack";
}

TEST_F(ReadyPageTest, ARegistrationWithoutAPageStopsReadingIt) {
  int a = StackSocket(SOCK_STREAM);
  Show(a, POLLIN);
  tcp_teardown();
  stack_->ClearRequests();
  std::vector<uint8_t> maps(kRegReplySize - kMsgSize, 0);
  // The new registration must still name a as a stack socket; otherwise select would leave it to
  // the kernel and send no OP_SELECT.
  set_bit(maps, 0, a);
  stack_->Next(kOpRegister, Answer::Ok().Length(kRegReplySize).Edit([maps](std::vector<uint8_t> &r) {
    put_bytes(r, kMsgSize, maps.data(), maps.size());
  }));
  ASSERT_EQ(tcp_clt_init("unit"), 1);
  // The old page showed a readable, so a result of 0 can only come from this reply.
  stack_->Next(kOpSelect, select_reply(0, {}));
  fd_set rd = fds_of({a});
  struct timeval tv = {0, 0};
  EXPECT_EQ(select(a + 1, &rd, nullptr, nullptr, &tv), 0);
  EXPECT_EQ(stack_->Requests(kOpSelect).size(), 1u) << "an old page was read";
}

}  // namespace
}  // namespace tcp_test
