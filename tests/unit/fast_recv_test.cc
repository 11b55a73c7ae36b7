// The fast receive against the fake stack: data messages and notices on a
// fast TCP socket's own queue, built at their raw offsets, and the window
// update each receive sends to SAP 685.
#include <atomic>

#include "tests/unit/fast_fixture.h"

namespace tcp_test {
namespace {

using FastRecvTest = FastTcpTest;

std::vector<uint8_t> cat(const std::vector<std::vector<uint8_t>> &parts) {
  std::vector<uint8_t> out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(FastRecvTest, MessagesAreDeliveredAcrossCallsAndPieces) {
  int fd = FastSocket();
  uint32_t id = Rec(fd)->so_id;
  std::vector<uint8_t> a = pattern(100, 1), b = pattern(100, 2), c = pattern(100, 3);
  for (auto *d : {&a, &b, &c}) Deliver(fd, data_msg(*d));
  ASSERT_TRUE(WaitQueued(fd, 3));
  // Three messages into one buffer: all consumed, one window update.
  std::vector<uint8_t> buf(1000);
  EXPECT_EQ(recv(fd, buf.data(), buf.size(), 0), 300);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 300), cat({a, b, c}));
  auto w = WaitFast(kFastTxWindow, 1);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].u32(kAtWindowDelivered), 300u);
  EXPECT_EQ(w[0].u32(kAtFastLen), kFastHead);
  EXPECT_EQ(w[0].u32(kAtFastFd), static_cast<uint32_t>(fd));
  EXPECT_EQ(w[0].u32(kAtFastSoId), id);
  EXPECT_TRUE(w[0].oneway);
  EXPECT_EQ(w[0].bytes.size(), kFastHead);

  // One message read 300 bytes at a time: held between the calls.
  std::vector<uint8_t> big = pattern(1000, 9);
  Deliver(fd, data_msg(big));
  ASSERT_TRUE(WaitQueued(fd, 1));
  std::vector<uint8_t> got;
  for (uint32_t off : {300u, 600u, 900u, 0u}) {
    uint8_t piece[300];
    ssize_t n = recv(fd, piece, sizeof piece, 0);
    ASSERT_EQ(n, off == 0 ? 100 : 300);
    got.insert(got.end(), piece, piece + n);
    EXPECT_EQ(Rec(fd)->rx_held, off == 0 ? 0u : 1u);
    EXPECT_EQ(Rec(fd)->rx_held_off, off);
  }
  EXPECT_EQ(got, big);

  // A held message and two queued: all three in one call.
  Deliver(fd, data_msg(big));
  ASSERT_TRUE(WaitQueued(fd, 1));
  uint8_t head[900];
  ASSERT_EQ(recv(fd, head, sizeof head, 0), 900);
  Deliver(fd, data_msg(a));
  Deliver(fd, data_msg(b));
  ASSERT_TRUE(WaitQueued(fd, 2));
  EXPECT_EQ(recv(fd, buf.data(), buf.size(), 0), 300);
  EXPECT_EQ(Rec(fd)->rx_held, 0u);

  // Scatter fills every piece, in order.
  Deliver(fd, data_msg(pattern(500, 4)));
  ASSERT_TRUE(WaitQueued(fd, 1));
  uint8_t p1[10], p2[1000];
  struct iovec iov[2] = {{p1, sizeof p1}, {p2, sizeof p2}};
  EXPECT_EQ(readv(fd, iov, 2), 500);
  std::vector<uint8_t> want = pattern(500, 4);
  EXPECT_TRUE(std::equal(p1, p1 + 10, want.begin()));
  EXPECT_TRUE(std::equal(p2, p2 + 490, want.begin() + 10));
  EXPECT_EQ(Rec(fd)->rx_held, 0u);

  // A zero-length buffer takes nothing and tells the stack 0.
  size_t updates = WaitFast(kFastTxWindow, 8).size();
  ASSERT_EQ(updates, 8u);
  Deliver(fd, data_msg(a));
  ASSERT_TRUE(WaitQueued(fd, 1));
  EXPECT_EQ(recv(fd, buf.data(), 0, 0), 0);
  w = WaitFast(kFastTxWindow, updates + 1);
  ASSERT_EQ(w.size(), updates + 1);
  EXPECT_EQ(w.back().u32(kAtWindowDelivered), 0u);
  EXPECT_EQ(recv(fd, buf.data(), buf.size(), 0), 100);
}

TEST_F(FastRecvTest, PeekWaitallAndDontwait) {
  int fd = FastSocket();
  std::vector<uint8_t> a = pattern(100, 1);
  Deliver(fd, data_msg(a));
  ASSERT_TRUE(WaitQueued(fd, 1));
  uint8_t peeked[50], buf[300];
  EXPECT_EQ(recv(fd, peeked, sizeof peeked, MSG_PEEK), 50);
  EXPECT_EQ(recv(fd, buf, sizeof buf, MSG_PEEK), 100);
  EXPECT_EQ(recv(fd, buf, sizeof buf, 0), 100);
  EXPECT_TRUE(std::equal(peeked, peeked + 50, a.begin()));
  EXPECT_TRUE(std::equal(buf, buf + 100, a.begin()));

  // MSG_DONTWAIT on a blocking socket with nothing queued.
  auto t0 = Clock::now();
  EXPECT_EQ(recv(fd, buf, sizeof buf, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_LT(ms_since(t0), 1000);

  // MSG_WAITALL waits for all it asked for, telling the stack what it took
  // before it waits so that more can come.
  // Only the receive that took bytes has told the stack so far.
  size_t updates = WaitFast(kFastTxWindow, 1).size();
  ASSERT_EQ(updates, 1u);
  Deliver(fd, data_msg(a));
  ASSERT_TRUE(WaitQueued(fd, 1));
  std::atomic<ssize_t> n{-2};
  std::thread reader([&] { n = recv(fd, buf, sizeof buf, MSG_WAITALL); });
  auto w = WaitFast(kFastTxWindow, updates + 1);
  ASSERT_EQ(w.size(), updates + 1);
  EXPECT_EQ(w.back().u32(kAtWindowDelivered), 100u);
  EXPECT_EQ(n.load(), -2);
  Deliver(fd, data_msg(pattern(200, 7)));
  reader.join();
  EXPECT_EQ(n.load(), 300);
}

// Each case: what is queued, the answers of two receives.
TEST_F(FastRecvTest, EndsAndErrorsAreReportedOnceAndAfterTheBytes) {
  struct Case {
    const char *what;
    std::vector<std::vector<uint8_t>> queued;
    ssize_t first;
    int first_errno;
    ssize_t second;
    int second_errno;
    uint32_t so_state;  // after both (0: not checked)
  } cases[] = {
      {"end of stream", {data_msg({})}, 0, 0, 0, 0, 0},
      {"bytes then the end", {data_msg(pattern(100, 1)), data_msg({})}, 100, 0, 0, 0, 0},
      {"state notice", {notice_msg(0x1, 0, 0x22)}, 0, 0, 0, 0, 0x22},
      {"error notice", {notice_msg(0, ECONNRESET)}, -1, ECONNRESET, 0, 0, 0},
      {"bytes then an error", {data_msg(pattern(100, 1)), notice_msg(0, ECONNRESET)}, 100, 0, -1, ECONNRESET, 0},
      {"unknown type", {notice_msg(0, 0)}, -1, EPROTO, -1, EAGAIN, 0},
      {"type 7", {[] {
         auto m = data_msg(pattern(10, 1));
         put16(m, kAtRxType, 7);
         return m;
       }()},
       -1, ENOBUFS, -1, EAGAIN, 0},
      {"shorter than the head", {std::vector<uint8_t>(40, 0)}, -1, EINVAL, -1, EAGAIN, 0},
      {"length beyond the message", {data_msg(pattern(10, 1), 5000)}, -1, EPROTO, -1, EAGAIN, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    int fd = FastSocket();
    Rec(fd)->flags |= tcp::SOCKREC_NONBLOCK;
    for (const auto &m : c.queued) Deliver(fd, m);
    ASSERT_TRUE(WaitQueued(fd, static_cast<uint32_t>(c.queued.size())));
    uint8_t buf[1000];
    errno = 12345;
    EXPECT_EQ(recv(fd, buf, sizeof buf, 0), c.first);
    if (c.first <= 0) {
      EXPECT_EQ(errno, c.first_errno);
    }
    errno = 12345;
    EXPECT_EQ(recv(fd, buf, sizeof buf, 0), c.second);
    if (c.second <= 0) {
      EXPECT_EQ(errno, c.second_errno);
    }
    if (c.so_state != 0) {
      EXPECT_EQ(Rec(fd)->so_state, c.so_state);
    }
  }
}

TEST_F(FastRecvTest, PendingErrorIsReportedOnce) {
  int fd = FastSocket();
  Rec(fd)->so_error = ECONNRESET;
  Deliver(fd, data_msg(pattern(10, 1)));
  ASSERT_TRUE(WaitQueued(fd, 1));
  uint8_t buf[100];
  EXPECT_EQ(recv(fd, buf, sizeof buf, 0), 0);
  EXPECT_EQ(errno, ECONNRESET);
  EXPECT_EQ(recv(fd, buf, sizeof buf, 0), 10);
}

TEST_F(FastRecvTest, UrgentData) {
  int fd = FastSocket();
  Rec(fd)->flags |= tcp::SOCKREC_NONBLOCK;
  uint8_t buf[10];
  // Not at the mark.
  EXPECT_EQ(recv(fd, buf, sizeof buf, MSG_OOB), -1);
  EXPECT_EQ(errno, EINVAL);
  // The notice is taken by a receive, which goes on with the data after it.
  Deliver(fd, urgent_msg(0x1, '!', 0x42));
  Deliver(fd, data_msg({'a', 'b'}));
  ASSERT_TRUE(WaitQueued(fd, 2));
  EXPECT_EQ(recv(fd, buf, sizeof buf, 0), 2);
  EXPECT_EQ(Rec(fd)->so_state, 0x42u);
  for (int i = 0; i < 2; ++i) {
    buf[0] = 0;
    EXPECT_EQ(recv(fd, buf, sizeof buf, MSG_OOB), 1);
    EXPECT_EQ(buf[0], '!');
  }
  Rec(fd)->oob_inline = 2;
  EXPECT_EQ(recv(fd, buf, sizeof buf, MSG_OOB), -1);
  EXPECT_EQ(errno, EINVAL);
  Rec(fd)->oob_inline = 0;
  Deliver(fd, urgent_msg(0x3, '?', 0x42));
  ASSERT_TRUE(WaitQueued(fd, 1));
  EXPECT_EQ(recv(fd, buf, sizeof buf, 0), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(recv(fd, buf, sizeof buf, MSG_OOB), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(FastRecvTest, BlockingReceiveWaitsWithoutTheLock) {
  int fd = FastSocket();
  uint8_t buf[100];
  std::atomic<ssize_t> n{-2};
  std::thread reader([&] { n = recv(fd, buf, sizeof buf, 0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(n.load(), -2);
  // A sender on another thread is not held up by the waiting receiver.
  auto t0 = Clock::now();
  EXPECT_EQ(send(fd, "ping", 4, 0), 4);
  EXPECT_LT(ms_since(t0), 1000);
  Deliver(fd, data_msg({'p', 'o', 'n', 'g'}));
  reader.join();
  EXPECT_EQ(n.load(), 4);
  EXPECT_EQ(memcmp(buf, "pong", 4), 0);

  // A receive time-out ends the wait with EAGAIN.
  stack_->Next(kOpSetsockopt, Answer::Ok());
  struct timeval tv = {1, 0};
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  t0 = Clock::now();
  EXPECT_EQ(recv(fd, buf, sizeof buf, 0), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_GE(ms_since(t0), 900);

  // A close on another thread ends a waiting receive with EBADF.
  tv = {0, 0};
  stack_->Next(kOpSetsockopt, Answer::Ok());
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  n = -2;
  int err = 0;
  std::thread waiter([&] {
    n = recv(fd, buf, sizeof buf, 0);
    err = errno;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stack_->Next(kOpCleanup, Answer::Ok());
  EXPECT_EQ(close(fd), 0);
  waiter.join();
  EXPECT_EQ(n.load(), -1);
  EXPECT_EQ(err, EBADF);
}

// The kernel's own poll of the queue's descriptor sees what the record
// keeps: a message read in part, the end of the stream once taken.
TEST_F(FastRecvTest, KernelSeesHeldBytesAndTheEnd) {
  int fd = FastSocket();
  Rec(fd)->flags |= tcp::SOCKREC_NONBLOCK;
  auto kernel_readable = [fd](int ms) {
    struct pollfd p = {fd, POLLIN, 0};
    return os_syscall_poll(&p, 1, ms) == 1;
  };
  EXPECT_FALSE(kernel_readable(0));
  Deliver(fd, data_msg(pattern(100, 1)));
  ASSERT_TRUE(WaitQueued(fd, 1));
  uint8_t buf[60];
  ASSERT_EQ(recv(fd, buf, sizeof buf, 0), 60);
  EXPECT_TRUE(kernel_readable(2000)) << "40 bytes are held";
  ASSERT_EQ(recv(fd, buf, sizeof buf, 0), 40);
  // Nothing left: at most a spurious wake-up, then EAGAIN.
  EXPECT_EQ(recv(fd, buf, sizeof buf, 0), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_FALSE(kernel_readable(0));
  Deliver(fd, data_msg({}));
  ASSERT_TRUE(WaitQueued(fd, 1));
  EXPECT_EQ(recv(fd, buf, sizeof buf, 0), 0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(kernel_readable(2000)) << "the end stays readable";
    EXPECT_EQ(recv(fd, buf, sizeof buf, 0), 0);
  }
}

// With fast TCP the bulk fetch is one receive per listed socket, from its
// own queue into a block of the library's: no request goes to the stack, a
// socket that answers an error gets it as its entry's status while the
// others are fetched, and what a socket holds beyond its wanted length
// stays for its next receive.
TEST_F(FastRecvTest, BulkFetchReceivesFromEachQueue) {
  int a = FastSocket(), b = FastSocket(), c = FastSocket();
  Rec(c)->flags |= tcp::SOCKREC_NONBLOCK;
  std::vector<uint8_t> da = pattern(10, 1), db = pattern(20, 2);
  Deliver(a, data_msg(da));
  Deliver(b, data_msg(db));
  ASSERT_TRUE(WaitQueued(a, 1));
  ASSERT_TRUE(WaitQueued(b, 1));
  std::thread([&] {
    ASSERT_EQ(zorn_recv_populate_fd(uint16_t(a), 100), 0);
    ASSERT_EQ(zorn_recv_populate_fd(uint16_t(c), 50), 0);
    ASSERT_EQ(zorn_recv_populate_fd(uint16_t(b), 5), 0);
    ASSERT_EQ(zorn_recv_get_data(), 0) << strerror(errno);
    EXPECT_EQ(zorn_recv_populate_fd(uint16_t(a), 1), -1);
    EXPECT_EQ(errno, EPERM) << "a fetched block is held";
    uint8_t buf[100];
    EXPECT_EQ(zorn_recv(c, buf, 0, sizeof buf), -1);
    EXPECT_EQ(errno, EAGAIN);
    ASSERT_EQ(zorn_recv(b, buf, 0, sizeof buf), 5);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 5), std::vector<uint8_t>(db.begin(), db.begin() + 5));
    ASSERT_EQ(zorn_recv(a, buf, 0, 4), 4);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), std::vector<uint8_t>(da.begin(), da.begin() + 4));
    EXPECT_EQ(zorn_recv_populate_fd(uint16_t(a), 1), -1) << "the cycle goes on until a's end";
    ASSERT_EQ(zorn_recv(a, buf, 4, sizeof buf), 6);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 6), std::vector<uint8_t>(da.begin() + 4, da.end()));
    EXPECT_EQ(zorn_recv_populate_fd(uint16_t(a), 1), 0) << "the cycle is over";
  }).join();
  EXPECT_TRUE(stack_->Requests(kOpRecvGetData).empty());
  uint8_t rest[100];
  ASSERT_EQ(recv(b, rest, sizeof rest, 0), 15);
  EXPECT_EQ(std::vector<uint8_t>(rest, rest + 15), std::vector<uint8_t>(db.begin() + 5, db.end()));
  for (int fd : {a, b, c}) {
    stack_->Next(kOpCleanup, Answer::Ok());
    EXPECT_EQ(close(fd), 0);
  }
}

TEST_F(FastRecvTest, CloseGivesBackAHeldMessage) {
  int fd = FastSocket();
  Deliver(fd, data_msg(pattern(1000, 1)));
  ASSERT_TRUE(WaitQueued(fd, 1));
  uint8_t buf[10];
  ASSERT_EQ(recv(fd, buf, sizeof buf, 0), 10);
  ASSERT_EQ(Rec(fd)->rx_held, 1u);
  uint32_t sap = mts_sap_get(fd);
  stack_->Next(kOpCleanup, Answer::Ok());
  EXPECT_EQ(close(fd), 0);
  EXPECT_EQ(tcp::socket_record(fd), nullptr);
  EXPECT_FALSE(tcp::fd_in_queue_map(fd));
  EXPECT_TRUE(WaitQueueGone(sap));
}

}  // namespace
}  // namespace tcp_test
