// stackd's side of the library's epoll sets: OP_EPOLL_CTL and the notices
// on a set's notice queue, read at the raw offsets of the tests' table.
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include "tests/stack/stack_fixture.h"

namespace stack_test {
namespace {

// One entry of a notice.
struct Notice {
  int fd = -1;
  uint32_t mask = 0;
  uint32_t seq = 0;
};

class EpollStackTest : public StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    // The notice queue of one set: no limit, as the library binds it.
    set_ = std::make_unique<SocketQueue>(0);
    ASSERT_GE(set_->fd(), 0);
  }

  Reply ctl(uint32_t op, int fd, uint32_t events, uint32_t sap = 0, uint32_t flags = 0) {
    Msg m(kOpEpollCtl, fd);
    m.put32(kAtEpollOp, op).put32(kAtEpollEvents, events).put32(kAtEpollFlags, flags);
    m.put32(kAtEpollQueueNode, kStackNode).put32(kAtEpollQueueSap, sap != 0 ? sap : set_->sap());
    return client->call(m);
  }

  // The next notice entry on the set's queue within ms; fd -1 when none
  // came. A message of several entries is handed out entry by entry.
  Notice next(int ms = 2000) {
    if (held_.empty()) {
      Reply r = set_->take(ms);
      if (!r.ok()) return Notice();
      EXPECT_EQ(r.u16(kAtFormat), kFormat);
      EXPECT_EQ(r.u16(kAtNoticeType), kNoticeType);
      uint32_t n = r.u32(kAtNoticeCount);
      EXPECT_EQ(r.size(), kNoticeHead + n * kNoticeEntry);
      for (uint32_t i = 0; i < n; i++) {
        size_t at = kNoticeHead + i * kNoticeEntry;
        held_.push_back({r.i32(at + kAtNoticeFd), r.u32(at + kAtNoticeMask), r.u32(at + kAtNoticeSeq)});
      }
      if (held_.empty()) return Notice();
    }
    Notice n = held_.front();
    held_.erase(held_.begin());
    return n;
  }
  bool quiet(int ms = 150) {
    if (!held_.empty()) return false;
    Reply r = set_->take(ms);
    return !r.ok();
  }

  std::unique_ptr<SocketQueue> set_;
  std::vector<Notice> held_;
};

constexpr uint32_t kAdd = 1, kDel = 2, kMod = 3;

TEST_F(EpollStackTest, SubscribingAnswersTheReadinessAndNoticesItWhenReady) {
  int peer;
  connect_tcp(10, &peer);
  Reply r = ctl(kAdd, 10, EPOLLIN | EPOLLOUT);
  ASSERT_EQ(r.error(), 0);
  EXPECT_EQ(r.u32(kAtEpollMask) & (EPOLLIN | EPOLLOUT), static_cast<uint32_t>(EPOLLOUT));
  uint32_t first = r.u32(kAtEpollSeq);
  Notice n = next();
  EXPECT_EQ(n.fd, 10);
  EXPECT_EQ(n.mask, r.u32(kAtEpollMask));
  EXPECT_EQ(n.seq, first) << "the first notice after the reply carries the reply's sequence number";

  // Data: a notice with EPOLLIN. A receive that empties the socket is
  // noticed before its reply leaves.
  ASSERT_EQ(::send(peer, "abc", 3, 0), 3);
  n = next();
  EXPECT_EQ(n.fd, 10);
  EXPECT_TRUE(n.mask & EPOLLIN);
  EXPECT_EQ(n.seq, first + 1);
  Reply got = client->recvmsg(10, 100, MSG_DONTWAIT);
  ASSERT_EQ(got.result(), 3);
  EXPECT_GE(set_->queued(), 1u) << "the notice is queued before the reply";
  n = next();
  EXPECT_EQ(n.fd, 10);
  EXPECT_FALSE(n.mask & EPOLLIN);
  EXPECT_EQ(n.seq, first + 2);

  // The peer's end of stream: EPOLLIN and EPOLLRDHUP for a set that asked.
  ASSERT_EQ(ctl(kMod, 10, EPOLLIN | EPOLLRDHUP).error(), 0);
  EXPECT_TRUE(quiet()) << "a modify to a view with nothing ready tells nothing";
  ::shutdown(peer, SHUT_WR);
  n = next();
  EXPECT_EQ(n.mask & (EPOLLIN | EPOLLRDHUP), static_cast<uint32_t>(EPOLLIN | EPOLLRDHUP));

  ASSERT_EQ(ctl(kDel, 10, 0).error(), 0);
  ASSERT_EQ(client->shutdown(10, SHUT_RDWR), 0);
  EXPECT_TRUE(quiet()) << "a deleted subscription hears nothing";
  close(peer);
}

TEST_F(EpollStackTest, RequestsAreRefusedAsTheKernelRefusesThem) {
  int peer;
  connect_tcp(10, &peer);
  SocketQueue other;
  ASSERT_GE(other.fd(), 0);
  Child stranger([](Child &c) {
    // A queue of another process: its SAP goes to the parent.
    int q = mts_bind(kMtsBindSocket, -1, kMtsBindTemplate, "stranger");
    c.tell(static_cast<int32_t>(mts_sap_get(q)));
    c.hear();
    return 0;
  });
  uint32_t foreign = static_cast<uint32_t>(stranger.hear());
  struct Case {
    const char *what;
    uint32_t op;
    int fd;
    uint32_t sap;
    int32_t error;
  } cases[] = {
      {"modify before add", kMod, 10, 0, ENOENT},
      {"delete before add", kDel, 10, 0, ENOENT},
      {"a descriptor the process does not hold", kAdd, 11, 0, EBADF},
      {"an operation no set has", 7, 10, 0, EINVAL},
      {"notices to another process's queue", kAdd, 10, foreign, EINVAL},
      {"add", kAdd, 10, 0, 0},
      {"add again", kAdd, 10, 0, EEXIST},
      {"the same socket in a second set", kAdd, 10, other.sap(), 0},
      {"modify", kMod, 10, 0, 0},
      {"delete", kDel, 10, 0, 0},
      {"delete again", kDel, 10, 0, ENOENT},
  };
  for (const Case &c : cases) EXPECT_EQ(ctl(c.op, c.fd, EPOLLIN, c.sap).error(), c.error) << c.what;
  stranger.tell(1);
  close(peer);
}

// A set that reads falls from the readiness page hears only of rises: the
// page shows a receive's fall before its reply leaves, and the next rise is
// told again. A set without the flag hears both, beside it.
TEST_F(EpollStackTest, APagedSetHearsRisesAndReadsFallsFromThePage) {
  PageView page(registration.fd);
  ASSERT_TRUE(page.ok());
  int peer;
  connect_tcp(10, &peer);
  SocketQueue plain;
  Reply r = ctl(kAdd, 10, EPOLLIN, 0, 1);
  ASSERT_EQ(r.error(), 0);
  EXPECT_EQ(r.u32(kAtEpollFlags), 1u) << "a process with a page has its falls untold";
  EXPECT_TRUE(page.known(10)) << "published before the reply";
  ASSERT_EQ(ctl(kAdd, 10, EPOLLIN, plain.sap()).error(), 0);
  for (int round = 0; round < 2; round++) {
    ASSERT_EQ(::send(peer, "abc", 3, 0), 3);
    Notice n = next();
    EXPECT_EQ(n.fd, 10);
    EXPECT_TRUE(n.mask & EPOLLIN) << round;
    Reply rise = plain.take();
    ASSERT_TRUE(rise.ok());
    EXPECT_TRUE(rise.u32(kNoticeHead + kAtNoticeMask) & EPOLLIN);
    EXPECT_TRUE(page.shows(10, EPOLLIN));
    ASSERT_EQ(client->recvmsg(10, 100, MSG_DONTWAIT).result(), 3);
    EXPECT_TRUE(page.known(10) && !(page.mask(10) & EPOLLIN)) << "the fall not shown with the reply";
    Reply fall = plain.take();
    ASSERT_TRUE(fall.ok()) << "the plain set hears of the fall";
    EXPECT_FALSE(fall.u32(kNoticeHead + kAtNoticeMask) & EPOLLIN);
    EXPECT_TRUE(quiet()) << "the paged set hears nothing of it";
  }
  close(peer);
}

TEST_F(EpollStackTest, EachSetHearsWhatItsInterestSees) {
  int peer;
  connect_tcp(10, &peer);
  SocketQueue reader;
  ASSERT_EQ(ctl(kAdd, 10, EPOLLOUT).error(), 0);  // this set: writing only
  ASSERT_EQ(ctl(kAdd, 10, EPOLLIN, reader.sap()).error(), 0);
  EXPECT_EQ(next().fd, 10) << "writable at once";
  EXPECT_FALSE(reader.take(150).ok()) << "nothing to read yet";
  ASSERT_EQ(::send(peer, "x", 1, 0), 1);
  Reply r = reader.take();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.i32(kNoticeHead + kAtNoticeFd), 10);
  EXPECT_TRUE(r.u32(kNoticeHead + kAtNoticeMask) & EPOLLIN);
  EXPECT_TRUE(quiet()) << "the writer's set does not hear of data";
  close(peer);
}

TEST_F(EpollStackTest, AcceptAndConnectAreNoticedBeforeTheirReplies) {
  // A listener: a pending connection is noticed, the accept that takes it
  // too, ahead of its reply.
  ASSERT_EQ(client->socket(20, AF_INET, SOCK_STREAM), 0);
  struct sockaddr_in a = loopback4();
  ASSERT_EQ(client->bind(20, &a, sizeof a), 0);
  ASSERT_EQ(client->listen(20, 8), 0);
  uint16_t port = port_of(client->name(kOpGetsockname, 20));
  ASSERT_EQ(ctl(kAdd, 20, EPOLLIN).error(), 0);
  EXPECT_TRUE(quiet());
  uint16_t p;
  int c = kernel_socket(AF_INET, SOCK_STREAM, &p);
  struct sockaddr_in to = loopback4(port);
  ASSERT_EQ(::connect(c, reinterpret_cast<struct sockaddr *>(&to), sizeof to), 0);
  Notice n = next();
  EXPECT_EQ(n.fd, 20);
  EXPECT_TRUE(n.mask & EPOLLIN);
  Msg acc(kOpAccept, 20);
  acc.put32(kAtAcceptFd, 21).put32(kAtAcceptAddrLen, 32).put32(kAtAcceptSoId, 5);
  ASSERT_EQ(client->call(acc).error(), 0);
  EXPECT_GE(set_->queued(), 1u);
  n = next();
  EXPECT_EQ(n.fd, 20);
  EXPECT_FALSE(n.mask & EPOLLIN);

  // A non-blocking connect: a fresh socket is writable and hung up as the
  // kernel has it, connecting it is neither, and its end makes it writable.
  int lport;
  int l = kernel_listener(&lport);
  ASSERT_EQ(client->socket(30, AF_INET, SOCK_STREAM), 0);
  ASSERT_EQ(client->set_nonblock(30, true), 0);
  Reply r = ctl(kAdd, 30, EPOLLOUT);
  ASSERT_EQ(r.error(), 0);
  EXPECT_EQ(r.u32(kAtEpollMask) & (EPOLLOUT | EPOLLHUP), static_cast<uint32_t>(EPOLLOUT | EPOLLHUP));
  EXPECT_EQ(next().fd, 30);
  EXPECT_EQ(client->connect(30, lport).error(), EINPROGRESS);
  // Connected meanwhile or not: the last notice says writable.
  for (n = next(); n.fd == 30 && !(n.mask & EPOLLOUT); n = next()) {
  }
  EXPECT_EQ(n.fd, 30);
  EXPECT_EQ(n.mask & (EPOLLOUT | EPOLLHUP | EPOLLERR), static_cast<uint32_t>(EPOLLOUT));
  close(c);
  close(l);
}

TEST_F(EpollStackTest, AReadySocketThatNobodyReadsDoesNotKeepTheLoopBusy) {
  int peer;
  connect_tcp(10, &peer);
  int hung;
  connect_tcp(11, &hung);
  ASSERT_EQ(ctl(kAdd, 10, EPOLLIN | EPOLLOUT | EPOLLRDHUP).error(), 0);
  ASSERT_EQ(ctl(kAdd, 11, EPOLLIN | EPOLLOUT).error(), 0);
  ASSERT_EQ(::send(peer, "unread", 6, 0), 6);
  close(hung);
  ASSERT_EQ(client->shutdown(11, SHUT_WR), 0);
  sleep_ms(100);
  while (next(100).fd != -1) {
  }
  long before = cpu_ticks();
  sleep_ms(500);
  long used = cpu_ticks() - before;
  EXPECT_LE(used, 10) << "stackd used " << used << " ticks in 500 ms with nobody reading";
  ASSERT_TRUE(client->hello());
  close(peer);
}

TEST_F(EpollStackTest, ASubscriptionEndsWithItsDescriptorOrItsQueue) {
  int peer;
  connect_tcp(10, &peer);
  ASSERT_EQ(ctl(kAdd, 10, EPOLLIN).error(), 0);
  ASSERT_EQ(client->cleanup(10), 0);
  ::send(peer, "x", 1, 0);
  EXPECT_TRUE(quiet()) << "a closed descriptor is watched no longer";
  close(peer);

  // The number again, for a new socket: a fresh subscription.
  connect_tcp(10, &peer);
  ASSERT_EQ(ctl(kAdd, 10, EPOLLIN).error(), 0);
  {
    SocketQueue gone;
    ASSERT_EQ(ctl(kAdd, 10, EPOLLIN, gone.sap()).error(), 0);
  }
  ::send(peer, "y", 1, 0);
  Notice n = next();
  EXPECT_EQ(n.fd, 10);
  EXPECT_TRUE(n.mask & EPOLLIN);
  ASSERT_TRUE(client->hello()) << "a queue gone with its subscription harms nothing";
  close(peer);
}

}  // namespace
}  // namespace stack_test
