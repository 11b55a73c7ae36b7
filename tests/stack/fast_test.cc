// stackd's fast TCP engine from a raw client: OP_SOCKLIB_INIT, data messages
// to SAP 685 written to the host socket with window updates on the control
// queue, the host socket's bytes on the socket's own queue within the
// receive window, and the notices, all read at raw offsets.
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <thread>

#include "tests/stack/stack_fixture.h"

namespace stack_test {
namespace {


// A queue of this process bound as the library binds a fast TCP socket's or
// the control queue.
class Queue {
 public:
  explicit Queue(const char *name) : q_(mts_bind(kMtsBindSocket, -1, kMtsBindTemplate, name)) {
    if (q_ >= 0) mts_sap_qlimit_hard_set(q_, 16384);
  }
  ~Queue() {
    if (q_ >= 0) mts_unbind(q_, 0);
  }
  Queue(const Queue &) = delete;
  Queue &operator=(const Queue &) = delete;
  int fd() const { return q_; }
  uint32_t sap() const { return mts_sap_get(q_); }
  Reply take(int ms = 5000) { return stack_test::take(q_, ms); }

 private:
  int q_;
};

// A message to SAP 685 as the library sends it: the 68-byte head, the data
// attached.
Msg fast_head(uint16_t type, int fd, uint32_t so_id, uint32_t data_len) {
  Msg m(kFastHead);
  m.put16(0, kFormat).put16(kAtFastType, type);
  m.put32(kAtTgid, static_cast<uint32_t>(getpid())).put32(kAtSender, static_cast<uint32_t>(getpid()));
  m.put32(kAtFastLen, kFastHead + data_len).put32(kAtFastFd, static_cast<uint32_t>(fd));
  m.put32(kAtFastSoId, so_id).put32(kAtFastDataLen, data_len).put32(kAtFastLenAgain, data_len);
  return m;
}

class FastStackTest : public StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    ctrl = std::make_unique<Queue>("fast tcp ctrl queue");
    ASSERT_GE(ctrl->fd(), 0);
    ASSERT_EQ(socklib(ctrl->sap()), 0);
  }

  int32_t socklib(uint32_t sap, uint32_t node = kStackNode, Client *c = nullptr) {
    Msg m(kOpSocklibInit, static_cast<int32_t>(getpid()));
    m.put32(kAtSocklibNode, node).put32(kAtSocklibSap, sap);
    return (c != nullptr ? c : client.get())->call(m).error();
  }

  // A fast TCP socket under fd on queue q, connected to a kernel listener;
  // the kernel's end in *peer.
  void connect_fast(int fd, Queue &q, uint32_t so_id, int *peer) {
    int port;
    int l = kernel_listener(&port);
    ASSERT_EQ(client->socket(fd, AF_INET, SOCK_STREAM, q.sap(), so_id), 0);
    ASSERT_EQ(client->connect(fd, port).error(), 0);
    *peer = accept_within(l);
    close(l);
    ASSERT_GE(*peer, 0);
    start(fd, so_id);
  }

  // Asks for the socket's stream, as the library does with its first
  // receive or look at its readiness.
  void start(int fd, uint32_t so_id) {
    Msg m = fast_head(kFastTxStart, fd, so_id, 0);
    ASSERT_NE(client->send(m, {}, kSapFastTcp, true), 0u);
  }

  // in_flight: the sender's bytes in flight with this message's (its
  // snd_cc), 0 for a sender that does not say.
  void send_data(int fd, uint32_t so_id, const std::string &data, Client *c = nullptr, uint32_t in_flight = 0) {
    Msg m = fast_head(kFastTxData, fd, so_id, static_cast<uint32_t>(data.size()));
    m.put32(kAtFastCc, in_flight);
    ASSERT_NE((c != nullptr ? c : client.get())->send(m, {{data.data(), data.size()}}, kSapFastTcp, true), 0u);
  }
  void tell_read(int fd, uint32_t so_id, uint32_t n) {
    Msg m = fast_head(kFastTxWindow, fd, so_id, 0);
    m.put32(kAtWindowDelivered, n);
    ASSERT_NE(client->send(m, {}, kSapFastTcp, true), 0u);
  }

  // The bytes the window updates on the control queue gave back for fd,
  // until want have come; the number of updates in *updates.
  uint64_t taken_back(Queue &c, int fd, uint64_t want, int *updates = nullptr) {
    uint64_t total = 0;
    int n = 0;
    while (total < want) {
      Reply r = c.take();
      if (!r.ok()) break;
      if (r.u16(kAtCtrlType) != kCtrlWindow || r.u32(kAtCtrlFd) != static_cast<uint32_t>(fd)) continue;
      EXPECT_EQ(r.size(), kCtrlSize);
      total += r.u32(kAtCtrlTaken);
      n++;
    }
    if (updates != nullptr) *updates = n;
    return total;
  }

  // Data messages of q until n bytes have come, the end of the stream or a
  // notice; the last message in *last.
  std::string queue_data(Queue &q, size_t n, Reply *last = nullptr, int ms = 5000) {
    std::string got;
    while (got.size() < n) {
      Reply r = q.take(ms);
      if (last != nullptr) *last = r;
      if (!r.ok()) break;
      EXPECT_GE(r.size(), kFastHead);
      if (r.u16(kAtRxType) != kFastRxData || r.u32(kAtRxDataLen) == 0 || (r.bytes[kAtRxOobFlags] & 1)) break;
      EXPECT_EQ(r.size(), kFastHead + r.u32(kAtRxDataLen)) << "a data message carries its length";
      got += r.str(kAtRxData, r.u32(kAtRxDataLen));
    }
    return got;
  }

  std::unique_ptr<Queue> ctrl;
};

TEST_F(FastStackTest, ControlQueueMustBeTheCallersOwn) {
  EXPECT_EQ(socklib(ctrl->sap(), 0x12345678), EINVAL);
  EXPECT_EQ(socklib(999999), EINVAL);
  // Another process's queue.
  Child other([](Child &ch) {
    Queue mine("fast tcp ctrl queue");
    ch.tell(static_cast<int32_t>(mine.sap()));
    return ch.hear() == 1 ? 0 : 1;
  });
  int32_t theirs = other.hear();
  ASSERT_GT(theirs, 0);
  EXPECT_EQ(socklib(static_cast<uint32_t>(theirs)), EINVAL);
  other.tell(1);
  EXPECT_EQ(other.wait(), 0);
}

TEST_F(FastStackTest, DataMessagesReachThePeerAndComeBackAsWindowUpdates) {
  Queue q("tcp socket");
  int peer;
  connect_fast(20, q, 77, &peer);
  std::string sent;
  for (int i = 0; i < 50; i++) {
    std::string part = pattern(1000 + static_cast<size_t>(i) * 37, i);
    send_data(20, 77, part);
    sent += part;
  }
  EXPECT_EQ(read_all(peer, sent.size()), sent);
  char buf[16];
  int updates = 0;
  EXPECT_EQ(taken_back(*ctrl, 20, sent.size(), &updates), sent.size());
  // One update a loop turn, however many messages the turn took.
  EXPECT_LE(updates, 50);
  Reply r;
  // Nothing is given back twice.
  EXPECT_FALSE(ctrl->take(200).ok());

  // A sender that says what it has in flight may be told later while it
  // goes on sending, but once it stops it gets all of it back, whether it
  // stops with a little or a lot in flight.
  for (uint32_t count : {1u, 3u, 40u}) {
    std::string burst;
    for (uint32_t i = 0; i < count; i++) {
      std::string part = pattern(4000, static_cast<int>(i));
      burst += part;
      send_data(20, 77, part, nullptr, static_cast<uint32_t>(burst.size()));
    }
    EXPECT_EQ(read_all(peer, burst.size()), burst);
    EXPECT_EQ(taken_back(*ctrl, 20, burst.size()), burst.size()) << count << " messages";
    EXPECT_FALSE(ctrl->take(200).ok());
  }

  // Messages the stack refuses move nothing.
  Msg bad_id = fast_head(kFastTxData, 20, 78, 3);
  Msg overclaims = fast_head(kFastTxData, 20, 77, 100);
  Msg not_held = fast_head(kFastTxData, 21, 77, 3);
  Msg short_head(40);
  short_head.put16(0, kFormat).put16(kAtFastType, kFastTxData);
  for (Msg *m : {&bad_id, &overclaims, &not_held, &short_head})
    ASSERT_NE(client->send(*m, {{"abc", 3}}, kSapFastTcp, true), 0u);
  send_data(20, 0, "end");  // a record that does not know its id (0)
  EXPECT_EQ(::recv(peer, buf, sizeof buf, 0), 3);
  EXPECT_EQ(std::string(buf, 3), "end");
  EXPECT_TRUE(client->hello());
  EXPECT_EQ(::recv(peer, buf, sizeof buf, MSG_DONTWAIT), -1);
  close(peer);
}

TEST_F(FastStackTest, ReceivedBytesStayWithinTheWindow) {
  Queue q("tcp socket");
  int peer;
  connect_fast(20, q, 5, &peer);
  std::string big = pattern(1 << 20, 9);
  std::thread writer([&] {
    size_t off = 0;
    while (off < big.size()) {
      ssize_t n = ::send(peer, big.data() + off, big.size() - off, 0);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  });
  // Nothing told back read: no more than the window (256 KiB) comes.
  std::string got = queue_data(q, big.size(), nullptr, 500);
  EXPECT_GT(got.size(), 0u);
  EXPECT_LE(got.size(), 256u << 10);
  // Each update lets as much again come.
  size_t told = 0;
  while (got.size() < big.size()) {
    tell_read(20, 5, static_cast<uint32_t>(got.size() - told));
    told = got.size();
    size_t before = got.size();
    got += queue_data(q, big.size() - got.size(), nullptr, 500);
    ASSERT_GT(got.size(), before);
  }
  writer.join();
  EXPECT_EQ(got, big);
  // The end of the stream: a data message of length 0, read once there is
  // room in the window.
  close(peer);
  tell_read(20, 5, static_cast<uint32_t>(got.size() - told));
  Reply last;
  EXPECT_EQ(queue_data(q, 1, &last), "");
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last.u16(kAtRxType), kFastRxData);
  EXPECT_EQ(last.u32(kAtRxDataLen), 0u);
  EXPECT_EQ(last.u32(kAtFastSoId), 5u);
  EXPECT_FALSE(q.take(200).ok()) << "the end is told once";
}

TEST_F(FastStackTest, ResetAndUrgentDataAreNotices) {
  Queue q("tcp socket");
  int peer;
  connect_fast(20, q, 5, &peer);
  ASSERT_EQ(::send(peer, "ab", 2, 0), 2);
  ASSERT_EQ(::send(peer, "!", 1, MSG_OOB), 1);
  std::string got;
  Reply r;
  bool urgent = false;
  for (int i = 0; i < 4 && !urgent; i++) {
    r = q.take();
    ASSERT_TRUE(r.ok());
    if (r.u16(kAtRxType) == kFastRxData && (r.bytes[kAtRxOobFlags] & 1)) {
      urgent = true;
      EXPECT_EQ(r.bytes[kAtRxOobByte], '!');
      EXPECT_EQ(r.u32(kAtRxState) & 0x42, 0x42u) << "connected, at the mark";
    } else {
      got += r.str(kAtRxData, r.u32(kAtRxDataLen));
    }
  }
  EXPECT_TRUE(urgent);
  EXPECT_EQ(got, "ab");

  // A reset: an error notice after the data, and sending ends.
  struct linger lg = {1, 0};
  ASSERT_EQ(::setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
  close(peer);
  r = q.take();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.u16(kAtRxType), kFastRxNotice);
  EXPECT_EQ(r.bytes[kAtRxNoticeFlags] & 1, 0);
  EXPECT_EQ(r.u32(kAtRxError), static_cast<uint32_t>(ECONNRESET));
  Reply s;
  do {
    s = ctrl->take();
  } while (s.ok() && s.u16(kAtCtrlType) != kCtrlState);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.u32(kAtCtrlFd), 20u);
  EXPECT_EQ(s.u32(kAtCtrlSoId), 5u);
  EXPECT_EQ(s.u32(kAtCtrlState) & 0x10, 0x10u);
}

TEST_F(FastStackTest, NonBlockingConnectIsToldOnTheControlQueue) {
  Queue q("tcp socket");
  int port;
  int l = kernel_listener(&port);
  ASSERT_EQ(client->socket(20, AF_INET, SOCK_STREAM, q.sap(), 9), 0);
  ASSERT_EQ(client->set_nonblock(20, true), 0);
  Reply c = client->connect(20, port);
  ASSERT_TRUE(c.error() == EINPROGRESS || c.error() == 0);
  if (c.error() == EINPROGRESS) {
    Reply s = ctrl->take();
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s.u16(kAtCtrlType), kCtrlState);
    EXPECT_EQ(s.u32(kAtCtrlState), 0x2u);
    EXPECT_EQ(s.u32(kAtCtrlError), 0u);
  }
  int peer = accept_within(l);
  ASSERT_GE(peer, 0);
  send_data(20, 9, "hi");
  char buf[4];
  ASSERT_EQ(::recv(peer, buf, sizeof buf, 0), 2);
  close(peer);
  close(l);

  // Refused: the error is told, and SO_ERROR answers it once.
  Queue q2("tcp socket");
  ASSERT_EQ(client->socket(21, AF_INET, SOCK_STREAM, q2.sap(), 10), 0);
  ASSERT_EQ(client->set_nonblock(21, true), 0);
  c = client->connect(21, closed_port());
  if (c.error() == EINPROGRESS) {
    Reply s;
    do {
      s = ctrl->take();
    } while (s.ok() && s.u32(kAtCtrlFd) != 21u);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s.u16(kAtCtrlType), kCtrlState);
    EXPECT_EQ(s.u32(kAtCtrlError), static_cast<uint32_t>(ECONNREFUSED));
    EXPECT_EQ(s.u32(kAtCtrlState) & 0x2, 0u);
    Reply e = client->getsockopt(21, SOL_SOCKET, SO_ERROR, 4);
    EXPECT_EQ(e.u32(kAtOptValue), static_cast<uint32_t>(ECONNREFUSED));
    e = client->getsockopt(21, SOL_SOCKET, SO_ERROR, 4);
    EXPECT_EQ(e.u32(kAtOptValue), 0u);
  } else {
    EXPECT_EQ(c.error(), ECONNREFUSED);
  }
}

TEST_F(FastStackTest, ListenerNoticesItsConnectionsOnce) {
  Queue lq("tcp socket");
  ASSERT_EQ(client->socket(20, AF_INET, SOCK_STREAM, lq.sap(), 1), 0);
  ASSERT_EQ(client->bind(20, 0), 0);
  ASSERT_EQ(client->listen(20), 0);
  int port = client->local_port(20);
  int a = ::socket(AF_INET, SOCK_STREAM, 0), b = ::socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = loopback4(static_cast<uint16_t>(port));
  ASSERT_EQ(::connect(a, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(::connect(b, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);
  Reply n = lq.take();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.u16(kAtRxType), kFastRxNotice);
  EXPECT_EQ(n.bytes[kAtRxNoticeFlags] & 0x2, 0x2);
  EXPECT_FALSE(lq.take(200).ok()) << "one notice until a connection is asked for";
  for (int fd : {30, 31}) {
    Queue *nq = new Queue("tcp socket");
    Msg m(kOpAccept, 20);
    m.put32(kAtAcceptFd, static_cast<uint32_t>(fd)).put32(kAtAcceptSoId, static_cast<uint32_t>(fd));
    m.put32(kAtAcceptQueueNode, kStackNode).put32(kAtAcceptQueueSap, nq->sap());
    ASSERT_EQ(client->call(m).error(), 0);
    // The second connection is noticed once the first was asked for.
    if (fd == 30) {
      n = lq.take();
      ASSERT_TRUE(n.ok());
      EXPECT_EQ(n.bytes[kAtRxNoticeFlags] & 0x2, 0x2);
    }
    // An accepted socket is a fast TCP socket from the start.
    int peer = fd == 30 ? a : b;
    start(fd, static_cast<uint32_t>(fd));
    ASSERT_EQ(::send(peer, "x", 1, 0), 1);
    EXPECT_EQ(queue_data(*nq, 1), "x");
    delete nq;
  }
  close(a);
  close(b);
}

// The host socket's sending is shut, and a released socket closed, only
// once what was sent before has been written.
TEST_F(FastStackTest, ShutdownAndCloseWriteWhatWasSentFirst) {
  for (bool close_it : {false, true}) {
    SCOPED_TRACE(close_it ? "close" : "shutdown");
    Queue q("tcp socket");
    uint16_t lport;
    int l = kernel_socket(AF_INET, SOCK_STREAM, &lport);
    int small = 4096;
    ::setsockopt(l, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_EQ(::listen(l, 1), 0);
    ASSERT_EQ(client->socket(20, AF_INET, SOCK_STREAM, q.sap(), 3), 0);
    ASSERT_EQ(client->setsockopt_int(20, SOL_SOCKET, SO_SNDBUF, 4096), 0);
    ASSERT_EQ(client->connect(20, lport).error(), 0);
    int peer = accept_within(l);
    close(l);
    ASSERT_GE(peer, 0);
    std::string sent = pattern(2 << 20, 4);
    for (size_t off = 0; off < sent.size(); off += 60000)
      send_data(20, 3, sent.substr(off, 60000));
    if (close_it)
      EXPECT_EQ(client->cleanup(20), 0);
    else
      EXPECT_EQ(client->shutdown(20, SHUT_WR), 0);
    std::string got;
    char buf[65536];
    for (;;) {
      struct pollfd p = {peer, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 5000), 1);
      ssize_t n = ::recv(peer, buf, sizeof buf, 0);
      ASSERT_GE(n, 0);
      if (n == 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    if (!close_it) {
      // No more sending: told on the control queue.
      Reply s;
      do {
        s = ctrl->take();
      } while (s.ok() && s.u16(kAtCtrlType) != kCtrlState);
      ASSERT_TRUE(s.ok());
      EXPECT_EQ(s.u32(kAtCtrlState) & 0x10, 0x10u);
      EXPECT_EQ(client->cleanup(20), 0);
    }
    close(peer);
    while (ctrl->take(50).ok()) {
    }
  }
}

// A forked child announces a control queue of its own; what it sends on an
// inherited socket is given back there, not to its parent. A process that
// ends right after it sent still has its bytes written.
// A fast TCP socket goes over while nothing read from the host socket waits
// untold on its queue (EBUSY until then: the library keeps it); after it,
// stackd reads the host socket no more, and the new holder reads what comes.
TEST_F(FastStackTest, HandedOverOnceItsQueueIsToldRead) {
  Queue q("tcp socket");
  int peer;
  connect_fast(20, q, 9, &peer);
  ASSERT_EQ(::send(peer, "abc", 3, 0), 3);
  EXPECT_EQ(queue_data(q, 3), "abc");
  Reply r = client->handover(20);
  EXPECT_EQ(r.error(), EBUSY);
  EXPECT_EQ(r.fd, -1);
  tell_read(20, 9, 3);
  // The update travels one-way: the stack may take it after a request.
  for (int64_t end = now_ms() + 5000; now_ms() < end; sleep_ms(10)) {
    r = client->handover(20);
    if (r.error() != EBUSY) break;
  }
  ASSERT_EQ(r.error(), 0);
  ASSERT_GE(r.fd, 0);
  ASSERT_EQ(::send(peer, "later", 5, 0), 5);
  char buf[16];
  struct pollfd p = {r.fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  ASSERT_EQ(::recv(r.fd, buf, sizeof buf, 0), 5);
  EXPECT_EQ(std::string(buf, 5), "later");
  EXPECT_FALSE(q.take(200).ok()) << "stackd read the handed-over socket";
  ASSERT_EQ(::send(r.fd, "back", 4, 0), 4);
  EXPECT_EQ(read_all(peer, 4), "back");
  close(r.fd);
  close(peer);
}

// Until the library asks for the stream, stackd leaves it in the host
// socket: one handed over then (at an exec) is whole.
TEST_F(FastStackTest, StreamNotAskedForStaysInTheHostSocket) {
  Queue q("tcp socket");
  int port;
  int l = kernel_listener(&port);
  ASSERT_EQ(client->socket(20, AF_INET, SOCK_STREAM, q.sap(), 3), 0);
  ASSERT_EQ(client->connect(20, port).error(), 0);
  int peer = accept_within(l);
  close(l);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(::send(peer, "early", 5, 0), 5);
  EXPECT_FALSE(q.take(300).ok()) << "nothing read before it is asked for";
  Reply r = client->handover(20);
  ASSERT_EQ(r.error(), 0);
  ASSERT_GE(r.fd, 0);
  EXPECT_EQ(read_all(r.fd, 5), "early");
  close(r.fd);
  close(peer);
}

// Before an exec: stop (a notice after everything put on the queue), then
// the bytes the library had not delivered go back, and the proxied
// socket's receives give them before the host socket's, the error after
// them; it is no longer handed over while they wait.
TEST_F(FastStackTest, StoppedSocketBecomesProxiedWithItsBytesFirst) {
  Queue q("tcp socket");
  int peer;
  connect_fast(20, q, 9, &peer);
  auto socklib_op = [&](uint32_t op, int fd, uint32_t so_id, const std::string &data, uint32_t err) {
    Msg m(kOpSocklibInit, static_cast<int32_t>(getpid()));
    m.put32(kAtSocklibOp, op).put32(kAtSocklibFd, static_cast<uint32_t>(fd)).put32(kAtSocklibSoId, so_id);
    m.put32(kAtSocklibError, err).put32(kAtSocklibDataLen, static_cast<uint32_t>(data.size()));
    std::vector<Piece> pieces;
    if (!data.empty()) pieces.push_back({data.data(), data.size()});
    return client->call(m, pieces).error();
  };
  struct Refused {
    const char *what;
    uint32_t op;
    int fd;
    uint32_t so_id;
    uint32_t err;
    int32_t answer;
  } refused[] = {
      {"proxy before stop", kSocklibProxy, 20, 9, 0, EINVAL},
      {"no such descriptor", kSocklibStop, 44, 0, 0, EBADF},
      {"another socket id", kSocklibStop, 20, 8, 0, EINVAL},
  };
  for (const Refused &c : refused) EXPECT_EQ(socklib_op(c.op, c.fd, c.so_id, "", c.err), c.answer) << c.what;

  ASSERT_EQ(::send(peer, "abcdef", 6, 0), 6);
  EXPECT_EQ(queue_data(q, 6), "abcdef");
  ASSERT_EQ(socklib_op(kSocklibStop, 20, 9, "", 0), 0);
  Reply n = q.take();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.u16(kAtRxType), kFastRxNotice);
  EXPECT_EQ(n.bytes[kAtRxNoticeFlags] & kNoticeStoppedFlag, kNoticeStoppedFlag);
  ASSERT_EQ(::send(peer, "ghi", 3, 0), 3);
  EXPECT_FALSE(q.take(300).ok()) << "nothing put on the queue after the notice";
  EXPECT_EQ(socklib_op(kSocklibProxy, 20, 9, "x", 4096), EINVAL) << "an error beyond the errno range";
  // The library had delivered "ab" of its message.
  ASSERT_EQ(socklib_op(kSocklibProxy, 20, 9, "cdef", ECONNRESET), 0);
  EXPECT_EQ(client->handover(20).error(), EBUSY);
  Reply r = client->recvmsg(20, 2, MSG_PEEK);
  ASSERT_EQ(r.error(), 0);
  EXPECT_EQ(r.str(kMsgSize, r.result()), "cd");
  std::string got;
  for (int i = 0; i < 3 && got.size() < 4; i++) {
    r = client->recvmsg(20, 100);
    ASSERT_EQ(r.error(), 0);
    got += r.str(kMsgSize, r.result());
  }
  EXPECT_EQ(got, "cdef");
  EXPECT_EQ(client->recvmsg(20, 100).error(), ECONNRESET) << "the error after the bytes, once";
  r = client->recvmsg(20, 100);
  ASSERT_EQ(r.error(), 0);
  EXPECT_EQ(r.str(kMsgSize, r.result()), "ghi") << "then the host socket's";
  r = client->sendmsg(20, "back");
  EXPECT_EQ(r.error(), 0);
  EXPECT_EQ(r.result(), 4);
  EXPECT_EQ(read_all(peer, 4), "back");
  close(peer);
}

TEST_F(FastStackTest, ForkedChildHasItsOwnControlQueue) {
  Queue q("tcp socket");
  int peer;
  connect_fast(20, q, 4, &peer);
  Child child([&](Child &) {
    Client mine("child");
    if (mine.reg(1, static_cast<uint32_t>(getppid())).error() != 0) return 1;
    Queue my_ctrl("fast tcp ctrl queue");
    if (socklib(my_ctrl.sap(), kStackNode, &mine) != 0) return 2;
    send_data(20, 4, "from the child", &mine);
    Reply w = my_ctrl.take();
    if (!w.ok() || w.u16(kAtCtrlType) != kCtrlWindow || w.u32(kAtCtrlTaken) != 14) return 3;
    send_data(20, 4, " and its last words", &mine);
    return 0;
  });
  EXPECT_EQ(child.wait(), 0);
  std::string want = "from the child and its last words";
  EXPECT_EQ(read_all(peer, want.size()), want);
  EXPECT_FALSE(ctrl->take(200).ok()) << "the parent is told nothing of the child's bytes";
  close(peer);
}

}  // namespace
}  // namespace stack_test
