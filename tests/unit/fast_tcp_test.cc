// Fast TCP against the fake stack: the switch (zorn_socklib_init and
// OP_SOCKLIB_INIT), the control queue's window and state updates, and the
// one-way send within the library's window, read at the raw offsets.
#include <signal.h>

#include <atomic>

#include "tests/unit/fast_fixture.h"

namespace tcp_test {
namespace {

TEST_F(DataPathTest, SocklibInitAnswersAndBindsAsAsked) {
  uint8_t off[32] = {0}, on[32] = {1};
  size_t queues = stack_->Queues().size();
  // Bit 0 clear: nothing is bound or asked.
  EXPECT_EQ(zorn_socklib_init(off), 0);
  EXPECT_EQ(tcp::fast_tcp_enabled, 0);
  EXPECT_TRUE(stack_->Requests(kOpSocklibInit).empty());
  EXPECT_EQ(stack_->Queues().size(), queues);
  EXPECT_EQ(zorn_socklib_init(nullptr), -1);
  EXPECT_EQ(errno, EFAULT);

  // The stack refuses: fast TCP stays off, the call answers 0, and the
  // queue nobody writes to is given back.
  stack_->Next(kOpSocklibInit, Answer::Error(EPERM));
  EXPECT_EQ(zorn_socklib_init(on), 0);
  EXPECT_EQ(tcp::fast_tcp_enabled, 0);
  EXPECT_EQ(stat(144), 1u);
  Recorded refused = Only(kOpSocklibInit);
  EXPECT_TRUE(WaitQueueGone(refused.u32(kAtSocklibSap)));

  // Accepted: the request names the control queue, counter [144] rises by
  // two.
  stack_->ClearRequests();
  stack_->Next(kOpSocklibInit, Answer::Ok());
  EXPECT_EQ(zorn_socklib_init(on), 0);
  EXPECT_EQ(tcp::fast_tcp_enabled, 1);
  EXPECT_EQ(stat(144), 3u);
  Recorded r = Only(kOpSocklibInit);
  EXPECT_EQ(r.u32(kAtReqMark), 1u);
  EXPECT_EQ(r.u32(kAtFd), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(r.u32(kAtSocklibNode), kStackNode);
  auto q = stack_->WaitQueue("fast tcp ctrl queue");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(r.u32(kAtSocklibSap), q->sap);
  EXPECT_EQ(mts_sap_get(tcp::ctrl_queue_fd), q->sap);
  EXPECT_EQ(fcntl(tcp::ctrl_queue_fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  // Once on, a further call changes nothing (counter [140]).
  stack_->ClearRequests();
  queues = stack_->Queues().size();
  EXPECT_EQ(zorn_socklib_init(on), 0);
  EXPECT_EQ(stat(140), 1u);
  EXPECT_TRUE(stack_->Requests(kOpSocklibInit).empty());
  EXPECT_EQ(stack_->Queues().size(), queues);

  // Stream sockets made from now on are fast TCP sockets.
  stack_->Next(kOpSocket, Answer::Ok());
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(tcp::fd_in_queue_map(fd));
  Recorded s = Only(kOpSocket);
  EXPECT_EQ(s.u32(kAtSockQueueNode), kStackNode);
  EXPECT_EQ(s.u32(kAtSockQueueSap), mts_sap_get(fd));
  ASSERT_NE(tcp::socket_record(fd)->fast_tcp_buf, nullptr);
  EXPECT_EQ(tcp::socket_record(fd)->snd.hiwat, 16384u);
}

TEST_F(DataPathTest, SocklibInitFailuresLeaveFastTcpOff) {
  uint8_t on[32] = {1};
  // The exchange fails: the wait sees the hub drop the connection.
  stack_->Next(kOpSocklibInit, Answer::DropConnection());
  EXPECT_EQ(zorn_socklib_init(on), -1);
  EXPECT_EQ(tcp::fast_tcp_enabled, 0);
  EXPECT_EQ(stat(158), 1u);
  EXPECT_EQ(stat(159), 1u);
  EXPECT_EQ(tcp::ctrl_queue_fd, -1);
}

// Each case: one control message for the socket, what the record holds
// afterwards and which counter took it.
TEST_F(FastTcpTest, ControlMessagesApplyToTheirRecordOnly) {
  int fd = FastSocket();
  uint32_t id = Rec(fd)->so_id;
  struct Case {
    const char *what;
    std::vector<uint8_t> msg;
    uint32_t cc, mbmax, mbcnt, so_error, so_state;
    int counter;
  } cases[] = {
      {"window", ctrl_msg({kCtrlWindow, uint32_t(fd), id, 0, 0, 65536, 100, 3000}), 2000, 65536, 100, 0, 0x2, 153},
      {"window keeps no error", ctrl_msg({kCtrlWindow, uint32_t(fd), id, 0, 0, 65536, 0, 0}), 2000, 65536, 0, 0, 0x2, 153},
      {"window with error", ctrl_msg({kCtrlWindow, uint32_t(fd), id, 104, 0, 65536, 0, 0}), 2000, 65536, 0, 104, 0x2, 153},
      {"window without error keeps it", ctrl_msg({kCtrlWindow, uint32_t(fd), id, 0, 0, 65536, 0, 0}), 2000, 65536, 0, 104, 0x2, 153},
      {"state with 0 clears the error", ctrl_msg({kCtrlState, uint32_t(fd), id, 0, 0x12}), 2000, 65536, 0, 0, 0x12, 154},
      {"stale window", ctrl_msg({kCtrlWindow, uint32_t(fd), id + 1, 9, 0, 1, 1, 1000}), 2000, 65536, 0, 0, 0x12, 164},
      {"stale state", ctrl_msg({kCtrlState, uint32_t(fd), id + 1, 9, 0}), 2000, 65536, 0, 0, 0x12, 166},
      {"window, no record", ctrl_msg({kCtrlWindow, uint32_t(fd) + 1, id, 9, 0, 1, 1, 1}), 2000, 65536, 0, 0, 0x12, 163},
      {"state, no record", ctrl_msg({kCtrlState, uint32_t(fd) + 1, id, 9, 0}), 2000, 65536, 0, 0, 0x12, 165},
      {"descriptor beyond the tables", ctrl_msg({kCtrlState, 70000, id, 9, 0}), 2000, 65536, 0, 0, 0x12, 165},
      {"unknown type", ctrl_msg({7, uint32_t(fd), id, 9, 0}), 2000, 65536, 0, 0, 0x12, 161},
      {"shorter than its fields", ctrl_msg({kCtrlState, uint32_t(fd), id, 9, 0}, 40), 2000, 65536, 0, 0, 0x12, 161},
      // More taken than was sent empties the use of the window instead of
      // wrapping it.
      {"taken beyond cc", ctrl_msg({kCtrlWindow, uint32_t(fd), id, 0, 0, 65536, 0, 5000}), 0, 65536, 0, 0, 0x12, 153},
  };
  Rec(fd)->snd.cc = 5000;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t before = stat(c.counter);
    Control(c.msg);
    ASSERT_TRUE(WaitQueued(tcp::ctrl_queue_fd, 1));
    EXPECT_EQ(tcp::zorn_fast_tcp_process_ctrl_q(0), 0);
    EXPECT_EQ(stat(c.counter), before + 1);
    const SocketRecord *r = Rec(fd);
    EXPECT_EQ(r->snd.cc, c.cc);
    EXPECT_EQ(r->snd.mbmax, c.mbmax);
    EXPECT_EQ(r->snd.mbcnt, c.mbcnt);
    EXPECT_EQ(r->so_error, c.so_error);
    EXPECT_EQ(r->so_state, c.so_state);
  }
  // An empty queue: at once, nothing given back, answer 0.
  EXPECT_EQ(tcp::zorn_fast_tcp_process_ctrl_q(0), 0);
  EXPECT_EQ(stat(160), 0u);
}

TEST_F(FastTcpTest, SixtyControlMessagesAreTakenFiftyThenTen) {
  int fd = FastSocket();
  uint32_t id = Rec(fd)->so_id;
  Rec(fd)->snd.cc = 1000;
  for (int i = 0; i < 60; ++i) Control(ctrl_msg({kCtrlWindow, uint32_t(fd), id, 0, 0, 131072, 0, 1}));
  ASSERT_TRUE(WaitQueued(tcp::ctrl_queue_fd, 60));
  EXPECT_EQ(tcp::zorn_fast_tcp_process_ctrl_q(0), 0);
  EXPECT_EQ(stat(153), 50u);
  EXPECT_EQ(Rec(fd)->snd.cc, 950u);
  EXPECT_EQ(tcp::tcp_api_get_thread_info()->ctrl_batch_index, 0u);
  EXPECT_EQ(tcp::zorn_fast_tcp_process_ctrl_q(0), 0);
  EXPECT_EQ(stat(153), 60u);
  EXPECT_EQ(Rec(fd)->snd.cc, 940u);
  // A record rebuilt without its id (0) takes the first one named for it.
  Rec(fd)->so_id = 0;
  Control(ctrl_msg({kCtrlState, uint32_t(fd), id, 0, 0x2}));
  ASSERT_TRUE(WaitQueued(tcp::ctrl_queue_fd, 1));
  tcp::zorn_fast_tcp_process_ctrl_q(0);
  EXPECT_EQ(Rec(fd)->so_id, id);
  EXPECT_EQ(stat(154), 1u);
}

// One send on a non-blocking fast TCP socket per case: the window before,
// the bytes given, what leaves and what the call answers.
TEST_F(FastTcpTest, SendWithinTheWindow) {
  struct Case {
    const char *what;
    uint32_t hiwat, cc, mbmax, mbcnt, lowat;
    std::vector<size_t> pieces;
    ssize_t answer;  // -1: EAGAIN, nothing sent
  } cases[] = {
      {"fits", 16384, 1000, 131072, 0, 2048, {2000, 1000, 2000}, 5000},
      {"cut to the window", 16384, 1000, 131072, 0, 2048, {8000, 8000, 4000}, 15384},
      {"a large window", 131072, 0, 131072, 0, 2048, {20000}, 20000},
      {"window 1000, low-water 2048", 1000, 0, 131072, 0, 2048, {5000}, -1},
      {"window 1000, low-water 500", 1000, 0, 131072, 0, 500, {5000}, 1000},
      {"buffer space the smaller", 16384, 0, 131072, 130000, 500, {5000}, 1072},
      // SO_SNDBUF lowered below what is in flight: no room, not all of it.
      {"hiwat below cc", 1000, 5000, 131072, 0, 500, {20000}, -1},
      {"total 0", 1000, 5000, 131072, 0, 500, {}, 0},
  };
  int fd = FastSocket();
  Rec(fd)->flags |= tcp::SOCKREC_NONBLOCK;
  uint32_t id = Rec(fd)->so_id;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    stack_->ClearRequests();
    Window(fd, c.hiwat, c.cc, c.mbmax, c.mbcnt, c.lowat);
    std::vector<std::vector<uint8_t>> bufs;
    std::vector<struct iovec> iov;
    std::vector<uint8_t> all;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      bufs.push_back(pattern(c.pieces[i], static_cast<uint8_t>(i * 40 + 1)));
      all.insert(all.end(), bufs.back().begin(), bufs.back().end());
    }
    for (auto &b : bufs) iov.push_back({b.data(), b.size()});
    struct msghdr m = {};
    m.msg_iov = iov.data();
    m.msg_iovlen = iov.size();
    m.msg_flags = 0x40;
    ssize_t n = sendmsg(fd, &m, MSG_MORE);
    if (c.answer < 0) {
      EXPECT_EQ(n, -1);
      EXPECT_EQ(errno, EAGAIN);
      EXPECT_EQ(Rec(fd)->snd.cc, c.cc);
      continue;
    }
    EXPECT_EQ(n, c.answer);
    EXPECT_EQ(Rec(fd)->snd.cc, c.cc + static_cast<uint32_t>(c.answer));
    auto sent = WaitFast(kFastTxData, 1);
    ASSERT_EQ(sent.size(), 1u);
    const Recorded &r = sent[0];
    uint32_t len = static_cast<uint32_t>(c.answer);
    EXPECT_TRUE(r.oneway);
    EXPECT_EQ(r.mts_opcode, kMtsOpcode);
    EXPECT_EQ(r.u16(0), kFormat);
    EXPECT_EQ(r.u32(kAtTgid), static_cast<uint32_t>(getpid()));
    EXPECT_EQ(r.u32(kAtFastLen), kFastHead + len);
    EXPECT_EQ(r.u32(kAtFastFd), static_cast<uint32_t>(fd));
    EXPECT_EQ(r.u32(kAtFastSoId), id);
    EXPECT_EQ(r.u32(kAtFastDataLen), len);
    EXPECT_EQ(r.u32(kAtFastCc), c.cc + len);
    EXPECT_EQ(r.u32(kAtFastMbmax), c.mbmax);
    EXPECT_EQ(r.u32(kAtFastMbcnt), c.mbcnt);
    EXPECT_EQ(r.u32(kAtFastZero), 0u);
    EXPECT_EQ(r.u32(kAtFastLenAgain), len);
    EXPECT_EQ(r.u32(kAtFastMsgFlags), 0x40u);
    EXPECT_EQ(r.u32(kAtFastFlags), static_cast<uint32_t>(MSG_MORE));
    EXPECT_EQ(r.msg_len, kFastHead);
    // Only the bytes the message carries travel.
    EXPECT_EQ(attached(r), std::vector<uint8_t>(all.begin(), all.begin() + len));
  }
}

// Without an SO_SNDBUF of the application's, the send buffer grows as a
// kernel's does: doubled, up to 4 MiB, when a send finds it full while the
// stack holds none of the socket's bytes.
TEST_F(FastTcpTest, SendBufferGrowsWhileTheStackHoldsNothing) {
  int fd = FastSocket();
  SocketRecord *r = Rec(fd);
  r->flags |= tcp::SOCKREC_NONBLOCK;
  ASSERT_EQ(r->snd.hiwat, 16384u);
  r->snd.cc = 16384;
  std::vector<uint8_t> data = pattern(4096, 1);
  EXPECT_EQ(send(fd, data.data(), data.size(), 0), 4096);
  EXPECT_EQ(r->snd.hiwat, 32768u);
  // The stack holds bytes of the socket: the peer is the limit, not the
  // window's way back.
  r->snd.cc = 32768;
  r->snd.mbcnt = 100;
  EXPECT_EQ(send(fd, data.data(), data.size(), 0), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(r->snd.hiwat, 32768u);
  r->snd.mbcnt = 0;
  for (int i = 0; i < 12; ++i) {
    r->snd.cc = r->snd.hiwat;
    send(fd, data.data(), data.size(), 0);
  }
  EXPECT_EQ(r->snd.hiwat, 4u << 20);
  // An application's SO_SNDBUF holds.
  stack_->Next(kOpSetsockopt, Answer::Ok());
  int size = 8192;
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
  r->snd.cc = 8192;
  EXPECT_EQ(send(fd, data.data(), data.size(), 0), -1);
  EXPECT_EQ(r->snd.hiwat, 8192u);
}

TEST_F(FastTcpTest, SendRefusesWhatCannotBeSent) {
  int fd = FastSocket();
  Rec(fd)->flags |= tcp::SOCKREC_NONBLOCK;
  // Totals are summed in 64 bits; beyond INT32_MAX they are refused.
  char byte = 0;
  struct iovec huge[2] = {{&byte, 0x7fffffff}, {&byte, 0x7fffffff}};
  struct msghdr m = {};
  m.msg_iov = huge;
  m.msg_iovlen = 2;
  EXPECT_EQ(sendmsg(fd, &m, 0), -1);
  EXPECT_EQ(errno, EINVAL);

  // A pending error is reported once, then the send goes ahead.
  Rec(fd)->so_error = ECONNRESET;
  EXPECT_EQ(send(fd, "x", 1, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
  EXPECT_EQ(send(fd, "x", 1, 0), 1);

  // No more sending: EPIPE, and no signal on this road.
  static std::atomic<int> sigpipes{0};
  signal(SIGPIPE, [](int) { sigpipes++; });
  Rec(fd)->so_state |= 0x10;
  EXPECT_EQ(send(fd, "x", 1, 0), -1);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_EQ(sigpipes.load(), 0);
  signal(SIGPIPE, SIG_DFL);
  EXPECT_EQ(WaitFast(kFastTxData, 1).size(), 1u);
}

// A blocking send without room waits, without the descriptor's lock, for
// the window update that makes room, and sends what then fits.
TEST_F(FastTcpTest, BlockingSendWaitsForTheWindow) {
  int fd = FastSocket();
  uint32_t id = Rec(fd)->so_id;
  Window(fd, 16384, 15384, 131072, 0, 2048);
  std::vector<uint8_t> data = pattern(5000, 3);
  std::atomic<ssize_t> sent{-2};
  std::thread sender([&] { sent = send(fd, data.data(), data.size(), 0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sent.load(), -2);
  // Meanwhile other calls on the descriptor go ahead.
  {
    tcp::FdLockGuard lock(fd, "test");
    EXPECT_TRUE(lock.ok());
  }
  // 2000 back: room 3000, at least the low-water mark.
  Control(ctrl_msg({kCtrlWindow, uint32_t(fd), id, 0, 0, 131072, 0, 2000}));
  sender.join();
  EXPECT_EQ(sent.load(), 3000);
  EXPECT_EQ(Rec(fd)->snd.cc, 16384u);
  auto msgs = WaitFast(kFastTxData, 1);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].u32(kAtFastDataLen), 3000u);
}

TEST_F(FastTcpTest, BlockingSendGivesUpAfterItsSendTimeout) {
  int fd = FastSocket();
  Window(fd, 16384, 16384, 131072, 0, 2048);
  stack_->Next(kOpSetsockopt, Answer::Ok());
  struct timeval tv = {1, 0};
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv), 0);
  auto t0 = Clock::now();
  EXPECT_EQ(send(fd, "abc", 3, 0), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_GE(ms_since(t0), 900);
  // MSG_DONTWAIT never waits.
  t0 = Clock::now();
  EXPECT_EQ(send(fd, "abc", 3, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_LT(ms_since(t0), 900);
}

// The thread's queue made non-blocking and the hub not reading it: the
// transport answers EBUSY. The send waits that out (a blocking socket)
// and sends exactly once, or gives up with EAGAIN (non-blocking, or at its
// send time-out).
TEST_F(FastTcpTest, FullTransportIsWaitedOut) {
  int fd = FastSocket();
  Window(fd, 1u << 30, 0, 1u << 30, 0, 1);
  int qh = tcp::tcp_get_qh();
  ASSERT_GE(qh, 0);
  ASSERT_EQ(fcntl(qh, F_SETFL, O_NONBLOCK), 0);
  mts::ConnId conn = 0;
  uint32_t qsap = mts_sap_get(qh);
  stack_->Run([&](mts::Hub &hub) {
    conn = hub.conn_of(qsap);
    hub.pause_input(conn, true);
  });
  std::vector<uint8_t> chunk = pattern(60000, 5);
  Rec(fd)->flags |= tcp::SOCKREC_NONBLOCK;
  int sent_before_full = 0;
  for (; sent_before_full < 1000; ++sent_before_full) {
    if (send(fd, chunk.data(), chunk.size(), 0) == -1) break;
  }
  ASSERT_LT(sent_before_full, 1000) << "the transport never filled";
  EXPECT_EQ(errno, EAGAIN);
  uint32_t cc = Rec(fd)->snd.cc;

  Rec(fd)->flags &= static_cast<uint16_t>(~tcp::SOCKREC_NONBLOCK);
  Rec(fd)->snd.timeo = 1;
  auto t0 = Clock::now();
  EXPECT_EQ(send(fd, chunk.data(), chunk.size(), 0), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_GE(ms_since(t0), 900);
  EXPECT_EQ(Rec(fd)->snd.cc, cc);

  Rec(fd)->snd.timeo = 0;
  std::thread resume([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stack_->Run([&](mts::Hub &hub) { hub.pause_input(conn, false); });
  });
  EXPECT_EQ(send(fd, chunk.data(), chunk.size(), 0), static_cast<ssize_t>(chunk.size()));
  resume.join();
  auto msgs = WaitFast(kFastTxData, static_cast<size_t>(sent_before_full) + 1);
  EXPECT_EQ(msgs.size(), static_cast<size_t>(sent_before_full) + 1);
}

}  // namespace
}  // namespace tcp_test
