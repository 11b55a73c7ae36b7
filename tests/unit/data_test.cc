// The send and receive roads against the fake stack: OP_SENDMSG and
// OP_RECVMSG at their raw offsets, the one-way datagram send to SAP 764,
// and datagram messages on a socket's own queue.
#include <signal.h>
#include <sys/uio.h>

#include <atomic>
#include <functional>

#include "tests/unit/data_fixture.h"

namespace tcp_test {
namespace {

using DataTest = DataPathTest;


// Takes pointers so that listing the parts copies none of them; the vectors need to live only
// until the call returns. Tests use it to state the exact order of the bytes that follow a message
// head.
std::vector<uint8_t> concat(std::initializer_list<const std::vector<uint8_t> *> parts) {
  std::vector<uint8_t> out;
  for (const auto *p : parts) out.insert(out.end(), p->begin(), p->end());
  return out;
}

// The limit is on the number of pieces, not on bytes: 1025 pieces fail with EINVAL before any
// request leaves and count once in 107, while 1024 pieces go out in one request.
TEST_F(DataTest, SendPieceLimit) {
  int fd = StackSocket(SOCK_STREAM);
  std::vector<uint8_t> data = pattern(1025, 3);
  std::vector<struct iovec> iov(1025);
  // Each piece is a single byte of data, so pieces and bytes are the same number and 1024 accepted
  // pieces must show up as a data length of 1024.
  for (size_t i = 0; i < iov.size(); ++i) iov[i] = {&data[i], 1};
  struct msghdr m = {};
  m.msg_iov = iov.data();

  m.msg_iovlen = 1025;
  EXPECT_EQ(sendmsg(fd, &m, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(stat(107), 1u);
  EXPECT_TRUE(stack_->Requests(kOpSendmsg).empty());

  m.msg_iovlen = 1024;
  stack_->Next(kOpSendmsg, Answer::Ok(1024));
  EXPECT_EQ(sendmsg(fd, &m, 0), 1024);
  Recorded r = Only(kOpSendmsg);
  EXPECT_EQ(r.u32(76), 1024u);
  EXPECT_EQ(attached(r), std::vector<uint8_t>(data.begin(), data.begin() + 1024));
  // Still 1 from the refused call: a send that is accepted does not touch this counter.
  EXPECT_EQ(stat(107), 1u);
}

// The address field of OP_SENDMSG is 32 bytes at offset 36, with its length at 68. An inet6
// address of 28 bytes is copied as 28 but announced as 32, and one of 100 is cut to 32. In
// compatibility mode an inet address travels with bytes 8 to 15 zeroed.
TEST_F(DataTest, SendDestinationAddress) {
  struct Case {
    const char *what;
    int compat;
    uint16_t family;
    // Handed to sendto as it stands; it can be shorter or longer than the address family needs.
    socklen_t namelen;  // 0: no address
    // The caller's bytes that must reach the field; the rest of the 32 must be zero.
    size_t copied;
    uint32_t sent_len;
    bool padding_cleared;
  } cases[] = {
      {"inet", 0, AF_INET, 16, 16, 16, false},
      {"inet6 28", 0, AF_INET6, 28, 28, 32, false},
      {"inet6 100", 0, AF_INET6, 100, 32, 32, false},
      {"none", 0, AF_INET, 0, 0, 0, false},
      {"compat inet", 1, AF_INET, 16, 16, 16, true},
      {"compat inet6", 1, AF_INET6, 28, 28, 32, false},
      {"inet 1 byte", 0, AF_INET, 1, 1, 1, false},
  };
  int fd = StackSocket(SOCK_STREAM);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Only() expects exactly one recorded request, so those of the previous case have to go first.
    stack_->ClearRequests();
    tcp::compat_mode = c.compat;
    // The no-address case still builds 16 bytes, so that the copy kept below has something to
    // hold; the null pointer passed to sendto is what makes it addressless.
    std::vector<uint8_t> addr = address(c.family, c.namelen > 0 ? c.namelen : 16);
    const std::vector<uint8_t> before = addr;
    stack_->Next(kOpSendmsg, Answer::Ok(4));
    const struct sockaddr *sa = c.namelen > 0 ? reinterpret_cast<const struct sockaddr *>(addr.data()) : nullptr;
    EXPECT_EQ(sendto(fd, "abcd", 4, 0, sa, c.namelen), 4);
    Recorded r = Only(kOpSendmsg);
    // Starting from 32 zero bytes makes the comparison cover the tail too: for the 28-byte inet6
    // case, bytes 28 to 31 must arrive as zero and not as leftovers.
    std::vector<uint8_t> want(32, 0);
    memcpy(want.data(), before.data(), c.copied);
    if (c.padding_cleared) memset(want.data() + 8, 0, 8);
    EXPECT_EQ(slice(r, 36, 32), want);
    EXPECT_EQ(r.u32(68), c.sent_len);
    EXPECT_EQ(addr, before) << "the caller's address is never written";
  }
}

// The attached bytes are the 20 of control data, then the pieces in order, 170 in all, yet the
// length at 76 says 150 because it counts data only. The control length has its own field at 104.
TEST_F(DataTest, SendControlDataTravelsFirst) {
  int fd = StackSocket(SOCK_STREAM);
  std::vector<uint8_t> control = pattern(20, 9), a = pattern(100, 1), b = pattern(50, 2);
  struct iovec iov[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
  struct msghdr m = {};
  m.msg_iov = iov;
  m.msg_iovlen = 2;
  m.msg_control = control.data();
  m.msg_controllen = control.size();
  // The flags inside the msghdr and the flags argument of sendmsg travel in separate fields, at 72
  // and 32, so two different values show whether they get mixed up.
  m.msg_flags = 0x1234;
  stack_->Next(kOpSendmsg, Answer::Ok(150));
  EXPECT_EQ(sendmsg(fd, &m, MSG_MORE), 150);
  Recorded r = Only(kOpSendmsg);
  EXPECT_EQ(r.u32(28), static_cast<uint32_t>(fd));
  EXPECT_EQ(r.u32(32), static_cast<uint32_t>(MSG_MORE));
  EXPECT_EQ(r.u32(72), 0x1234u);
  EXPECT_EQ(r.u32(76), 150u);
  EXPECT_EQ(r.u32(104), 20u);
  EXPECT_EQ(attached(r), concat({&control, &a, &b}));
}

// With the bounded-wait bit set, a send whose answer does not come fails with EIO after about two
// seconds and counts in 110. The window of 1800 to 2600 ms leaves room for scheduling but ends
// before the delayed reply is due.
TEST_F(DataTest, BoundedWaitGivesUpAfterTwoSeconds) {
  int fd = StackSocket(SOCK_STREAM);
  // The reply comes, but only after the library has given up on it; the
  // next send must drop it by its token and take its own.
  stack_->Next(kOpSendmsg, Answer::Ok(10).Delay(2600));
  auto t0 = Clock::now();
  EXPECT_EQ(send(fd, "0123456789", 10, kBoundedWait | MSG_MORE), -1);
  EXPECT_EQ(errno, EIO);
  int64_t ms = ms_since(t0);
  EXPECT_GE(ms, 1800);
  EXPECT_LT(ms, 2600);
  EXPECT_EQ(stat(110), 1u);
  // The bounded-wait bit is for the library alone and is taken out of the flags; only MSG_MORE
  // reaches the stack.
  EXPECT_EQ(Only(kOpSendmsg).u32(32), static_cast<uint32_t>(MSG_MORE));

  // Two seconds of waiting plus these 0.9 put the next send at about 2.9 s, past the 2.6 s at
  // which the late reply arrives. That reply says 10, so taking it by mistake would make the next
  // send return 10 instead of 3.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  stack_->Next(kOpSendmsg, Answer::Ok(3));
  EXPECT_EQ(send(fd, "abc", 3, 0), 3);
}

// A failed send returns the stack's error as errno and counts once in 113 whatever the error.
// EPIPE also counts in 111, even when MSG_NOSIGNAL suppresses the signal, and EMSGSIZE counts in
// 112.
TEST_F(DataTest, StackErrorsOfASend) {
  // Must come before the first EPIPE, because the default action of SIGPIPE would end the test
  // process.
  ASSERT_TRUE(catch_sigpipe());
  struct Case {
    int error;
    int flags;
    int signals;
    int c111, c112;
  } cases[] = {
      {EPIPE, 0, 1, 1, 0},
      {EPIPE, MSG_NOSIGNAL, 0, 1, 0},
      {EMSGSIZE, 0, 0, 0, 1},
      {ECONNRESET, 0, 0, 0, 0},
  };
  int fd = StackSocket(SOCK_STREAM);
  for (const Case &c : cases) {
    SCOPED_TRACE(strerror(c.error));
    SCOPED_TRACE(c.flags);
    // Counters and the signal count add up across cases, so both are zeroed for the exact
    // comparisons below.
    tcp::stats_clear();
    sigpipes = 0;
    stack_->Next(kOpSendmsg, Answer::Error(c.error));
    EXPECT_EQ(send(fd, "x", 1, c.flags), -1);
    EXPECT_EQ(errno, c.error);
    // For cases that expect no signal this still waits 50 ms, so a SIGPIPE that arrives late is
    // caught and not missed.
    EXPECT_EQ(sigpipes_seen(c.signals), c.signals);
    EXPECT_EQ(stat(111), static_cast<uint32_t>(c.c111));
    EXPECT_EQ(stat(112), static_cast<uint32_t>(c.c112));
    EXPECT_EQ(stat(113), 1u);
  }
}

// A datagram send with MSG_DONTWAIT leaves as a one-way message carrying no token, and the call
// returns the full 150 bytes without an answer from the stack. The socket is named by its so_id at
// 80, besides the descriptor at 28.
TEST_F(DataTest, OneWayDatagramSend) {
  int fd = StackSocket(SOCK_DGRAM);
  uint32_t id = LastSocketId();
  ASSERT_NE(id, 0u);
  // Set to the last value before the wrap: the next number would be 0, which is skipped, so the
  // two sends below carry 1 and 2.
  tcp::socket_record(fd)->send_seq = 0xffffffffu;
  std::vector<uint8_t> a = pattern(100, 1), b = pattern(50, 2);
  struct iovec iov[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
  struct msghdr m = {};
  m.msg_iov = iov;
  m.msg_iovlen = 2;
  // The bounded-wait bit does not travel on this road either.
  EXPECT_EQ(sendmsg(fd, &m, MSG_DONTWAIT | kBoundedWait), 150);
  EXPECT_EQ(sendmsg(fd, &m, MSG_DONTWAIT), 150);
  // Nothing answers a one-way send, so sendmsg may return before the fake stack has recorded the
  // message; reading the requests without this wait would be a race.
  ASSERT_TRUE(stack_->WaitFor(kOpUdpRawFastSend, 2));
  std::vector<Recorded> sent = stack_->Requests(kOpUdpRawFastSend);
  ASSERT_EQ(sent.size(), 2u);
  for (size_t i = 0; i < sent.size(); ++i) {
    const Recorded &r = sent[i];
    EXPECT_EQ(r.dst_sap, kSapFastDgram);
    EXPECT_TRUE(r.oneway);
    EXPECT_EQ(r.msg_len, kMsgSize);
    EXPECT_EQ(r.u16(0), 16u);
    EXPECT_EQ(r.u32(24), 0u) << "no token";
    EXPECT_EQ(r.u32(28), static_cast<uint32_t>(fd));
    EXPECT_EQ(r.u32(32), static_cast<uint32_t>(MSG_DONTWAIT));
    EXPECT_EQ(r.u32(76), 150u);
    EXPECT_EQ(r.u32(80), id);
    EXPECT_EQ(r.u32(100), i + 1) << "send_seq skips 0";
    EXPECT_EQ(attached(r), concat({&a, &b}));
  }
  EXPECT_TRUE(stack_->Requests(kOpSendmsg).empty());

  // A transport that refuses the message: its errno, no signal, and the
  // sequence number stays spent.
  stack_->DropQueue(sent[0].src_sap);
  // Until the hub has seen the queue close, the next send could still be accepted, so the refusal
  // is tested only once the queue is gone from the list.
  ASSERT_TRUE(WaitQueueGone(sent[0].src_sap));
  // Cleared so that an errno left from earlier calls cannot satisfy the check that follows.
  errno = 0;
  EXPECT_EQ(sendmsg(fd, &m, MSG_DONTWAIT), -1);
  EXPECT_TRUE(errno == ECONNRESET || errno == EPIPE) << strerror(errno);
  // The two accepted sends took 1 and 2; the refused one took 3 and does not give it back.
  EXPECT_EQ(tcp::socket_record(fd)->send_seq, 3u);
}

// After the stack has taken a blocking datagram whole, later sends to the same destination of no
// more bytes can go one-way with the same result. The test walks through what uses up or cancels
// that knowledge: the number of sends, size, destination, flags, short or failed answers, socket
// options and a connection.
TEST_F(DataTest, BlockingDatagramSendWithAKnownAnswerGoesOneWay) {
  // The stack answers every send with all its bytes, but those of 20 bytes
  // with one fewer, and those of 21 bytes with EMSGSIZE.
  stack_->SetHandler([](const Recorded &r) -> std::optional<Answer> {
    if (r.opcode == kOpSetsockopt) return Answer::Ok();
    // Other opcodes get no answer from the handler; StackSocket queues its own for OP_SOCKET with
    // Next.
    if (r.opcode != kOpSendmsg) return std::nullopt;
    uint32_t len = r.u32(76);
    if (len == 21) return Answer::Error(EMSGSIZE);
    return Answer::Ok(len == 20 ? len - 1 : len);
  });
  int fd = StackSocket(SOCK_DGRAM);
  uint32_t id = LastSocketId();
  std::vector<uint8_t> data = pattern(200, 3);
  struct sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  struct sockaddr_in other = to;
  other.sin_port = htons(10);
  // Sends n bytes to where; true when it asked the stack (OP_SENDMSG),
  // false when it went one-way. Either way the answer is the stack's.
  auto asked = [&](size_t n, const struct sockaddr_in &where, int flags = 0) {
    // Which road was taken is judged from the requests recorded after this point, so each call
    // starts from an empty record.
    stack_->ClearRequests();
    // Mirrors the handler: 20 bytes are answered with 19, 21 bytes with an error, any other size
    // in full.
    ssize_t want = n == 20 ? 19 : static_cast<ssize_t>(n);
    if (n == 21) want = -1;
    EXPECT_EQ(sendto(fd, data.data(), n, flags, reinterpret_cast<const struct sockaddr *>(&where), sizeof where),
              want);
    bool request = stack_->Requests(kOpSendmsg).size() == 1;
    // Only the one-way road needs a wait, since an answered OP_SENDMSG is already recorded when
    // sendto returns. The data, fd and id are captured by reference, so the later reassignments of
    // all three apply here as well.
    if (!request) {
      EXPECT_TRUE(stack_->WaitFor(kOpUdpRawFastSend, 1));
      std::vector<Recorded> sent = stack_->Requests(kOpUdpRawFastSend);
      EXPECT_EQ(sent.size(), 1u);
      if (sent.size() == 1) {
        const Recorded &r = sent[0];
        EXPECT_TRUE(r.oneway);
        EXPECT_EQ(r.dst_sap, kSapFastDgram);
        EXPECT_EQ(r.u32(32), 0u) << "no MSG_DONTWAIT: the send waits for room in the stack";
        EXPECT_EQ(r.u32(76), n);
        EXPECT_EQ(r.u32(80), id);
        EXPECT_EQ(slice(r, 36, 16), std::vector<uint8_t>(reinterpret_cast<const uint8_t *>(&where),
                                                          reinterpret_cast<const uint8_t *>(&where) + 16));
        EXPECT_EQ(attached(r), std::vector<uint8_t>(data.begin(), data.begin() + static_cast<long>(n)));
      }
    }
    return request;
  };
  tcp::stats_clear();
  // Asked once, then known for 255 sends, then asked again.
  EXPECT_TRUE(asked(64, to));
  // One asked send and 255 one-way sends make a round of 256. ASSERT stops at the first wrong one,
  // so a failure does not repeat for the rest of the loop.
  for (int i = 0; i < 255; ++i) ASSERT_FALSE(asked(64, to)) << i;
  EXPECT_TRUE(asked(64, to));
  EXPECT_FALSE(asked(10, to)) << "fewer bytes";
  EXPECT_TRUE(asked(65, to)) << "more bytes";
  // The answer for 65 bytes has replaced the one for 64, so the larger size is now known too.
  EXPECT_FALSE(asked(65, to));
  EXPECT_TRUE(asked(64, other)) << "another destination";
  EXPECT_FALSE(asked(64, other));
  EXPECT_TRUE(asked(64, to, MSG_NOSIGNAL)) << "flags";
  // 20 bytes is less than the 64 just sent to the same destination, so being asked here also shows
  // that the send with flags left nothing known.
  EXPECT_TRUE(asked(20, to)) << "a short answer";
  // Asked a second time because 19 of 20 is not a full answer; the same pair of calls with 21
  // bytes shows that an error is not remembered either.
  EXPECT_TRUE(asked(20, to));
  EXPECT_TRUE(asked(21, to)) << "an error";
  EXPECT_TRUE(asked(21, to));
  // Both 21-byte sends reached the stack and were answered EMSGSIZE, and each was counted.
  EXPECT_EQ(stat(112), 2u);
  EXPECT_TRUE(asked(64, to));
  int tos = 0x10;
  ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos), 0);
  // The previous send of 64 bytes to this destination was answered in full, so only the setsockopt
  // in between can be why the stack is asked again.
  EXPECT_TRUE(asked(64, to)) << "an option set since";
  EXPECT_FALSE(asked(64, to));
  // Of larger datagrams fewer are known: each 4 KiB counts as one more send.
  data = pattern(40000, 5);
  EXPECT_TRUE(asked(40000, to));
  // 40000 bytes hold nine whole 4 KiB, so each send counts as 10. The asked one and these 24 make
  // 250; one more would make 260, past the round of 256.
  for (int i = 0; i < 24; ++i) ASSERT_FALSE(asked(40000, to)) << i;
  EXPECT_TRUE(asked(40000, to));
  int on = 1;
  ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);
  EXPECT_TRUE(asked(64, to)) << "an error queue";
  // The option change alone would explain only the first asked send; the second shows that a
  // socket with IP_RECVERR on keeps asking even after a full answer.
  EXPECT_TRUE(asked(64, to));

  // A connected socket hears of errors the network reports later: always
  // asked.
  stack_->SetHandler([](const Recorded &r) -> std::optional<Answer> {
    if (r.opcode == kOpConnect) return Answer::Ok().Edit([](std::vector<uint8_t> &v) { put32(v, kAtSoState, 2); });
    if (r.opcode == kOpSendmsg) return Answer::Ok(r.u32(76));
    return std::nullopt;
  });
  // A fresh socket is needed, because the old one has IP_RECVERR on and would be asked every time
  // for that reason alone.
  fd = StackSocket(SOCK_DGRAM);
  id = LastSocketId();
  ASSERT_EQ(connect(fd, reinterpret_cast<const struct sockaddr *>(&other), sizeof other), 0);
  EXPECT_TRUE(asked(64, to));
  // The send before it was answered in full, which on an unconnected socket would let this one go
  // one-way.
  EXPECT_TRUE(asked(64, to));
}

// Host and port are given in host order and travel big-endian, port 53 as 00 35, after a family in
// host order. The last two arguments land in the address padding, 7 at byte 8 and 9 at byte 14, so
// compatibility mode, which zeroes bytes 8 to 15, drops both.
TEST_F(DataTest, UdpSendtoAddressBytes) {
  struct Case {
    int compat;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {0, {0x02, 0x00, 0x00, 0x35, 0x0A, 0x00, 0x00, 0x01, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00}},
      {1, {0x02, 0x00, 0x00, 0x35, 0x0A, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
  };
  int fd = StackSocket(SOCK_DGRAM);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.compat);
    stack_->ClearRequests();
    tcp::stats_clear();
    tcp::compat_mode = c.compat;
    stack_->Next(kOpSendmsg, Answer::Ok(4));
    EXPECT_EQ(udp_sendto(fd, "dns?", 4, 0x0A000001, 53, 7, 9), 4);
    Recorded r = Only(kOpSendmsg);
    EXPECT_EQ(slice(r, 36, 16), c.bytes);
    EXPECT_EQ(r.u32(68), 16u);
    EXPECT_EQ(r.u32(32), 0u);
    EXPECT_EQ(stat(89), 1u);
    EXPECT_EQ(stat(61), 1u);
  }
}

// A pipe descriptor goes to the kernel with no request and no counting, while the same calls on a
// stack socket become OP_SENDMSG and OP_RECVMSG with zero flags.
TEST_F(DataTest, WriteAndReadTakeTheirRoads) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  char buf[16] = {};
  EXPECT_EQ(write(p[1], "abc", 3), 3);
  EXPECT_EQ(read(p[0], buf, sizeof buf), 3);
  EXPECT_EQ(stat(57), 0u);
  EXPECT_EQ(stat(51), 0u);
  EXPECT_TRUE(stack_->Requests().empty());

  int fd = StackSocket(SOCK_STREAM);
  stack_->Next(kOpSendmsg, Answer::Ok(5));
  EXPECT_EQ(write(fd, "hello", 5), 5);
  Recorded w = Only(kOpSendmsg);
  EXPECT_EQ(w.u32(32), 0u);
  EXPECT_EQ(w.u32(76), 5u);
  EXPECT_EQ(attached(w), std::vector<uint8_t>({'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(stat(57), 1u);
  EXPECT_EQ(stat(60), 1u);

  stack_->Next(kOpRecvmsg, recv_reply(5, {'w', 'o', 'r', 'l', 'd'}));
  EXPECT_EQ(read(fd, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "world");
  Recorded r = Only(kOpRecvmsg);
  EXPECT_EQ(r.u32(32), 0u);
  // On a receive this field is the room the caller offers, 16 bytes here, and not the 5 that come
  // back.
  EXPECT_EQ(r.u32(76), sizeof buf);
  EXPECT_EQ(stat(51), 1u);
  EXPECT_EQ(stat(55), 1u);
  EXPECT_EQ(stat(53), 1u);
  close(p[0]);
  close(p[1]);
}

// Declared by hand so that the fortified entry point can be called directly, whatever fortify
// level the test is built with.
extern "C" int __dprintf_chk(int fd, int flag, const char *fmt, ...);

// dprintf and its fortified form write the formatted text to a stack socket
// with the library's write, on after a short one (the C library's own would
// meet the placeholder); a kernel descriptor gets the C library's.
TEST_F(DataTest, DprintfWritesTheFormattedTextToAStackSocket) {
  int fd = StackSocket(SOCK_STREAM);
  // The long case formats to 3006 bytes, which still fits the 4096 of the expected text below.
  const std::string big(3000, 'x');
  struct Case {
    bool checked;
    const char *word;
  } cases[] = {{false, "ok"}, {true, "ok"}, {false, big.c_str()}};
  for (const Case &c : cases) {
    char want[4096];
    size_t len = static_cast<size_t>(snprintf(want, sizeof want, "n=%d %s\n", 42, c.word));
    stack_->ClearRequests();
    // Two answers split the text, so the write has to be continued: the 8 bytes of "n=42 ok" and
    // its newline are taken as 4 and 4, the long text as 1503 and 1503.
    stack_->Next(kOpSendmsg, Answer::Ok(static_cast<uint32_t>(len / 2)));
    stack_->Next(kOpSendmsg, Answer::Ok(static_cast<uint32_t>(len - len / 2)));
    int n = c.checked ? __dprintf_chk(fd, 1, "n=%d %s\n", 42, c.word) : dprintf(fd, "n=%d %s\n", 42, c.word);
    EXPECT_EQ(n, static_cast<int>(len));
    std::vector<Recorded> sends = stack_->Requests(kOpSendmsg);
    ASSERT_EQ(sends.size(), 2u);
    // The whole text first; after the stack took half, the rest.
    std::vector<uint8_t> first = attached(sends[0]), rest = attached(sends[1]);
    EXPECT_EQ(std::string(first.begin(), first.end()), std::string(want, len));
    EXPECT_EQ(std::string(rest.begin(), rest.end()), std::string(want + len / 2, len - len / 2));
  }
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  stack_->ClearRequests();
  EXPECT_EQ(dprintf(p[1], "%d", 7), 1);
  char got = 0;
  EXPECT_EQ(read(p[0], &got, 1), 1);
  EXPECT_EQ(got, '7');
  EXPECT_TRUE(stack_->Requests().empty());
  close(p[0]);
  close(p[1]);
}

// A null buffer or piece list with a length gives EFAULT on both socket types, with no request
// sent and no datagram taken.
TEST_F(DataTest, BadBuffersAreRefusedBeforeAnythingLeaves) {
  int tcp = StackSocket(SOCK_STREAM);
  int udp = StackSocket(SOCK_DGRAM);
  // Drops the two OP_SOCKET requests, so that the check for no requests at all after the loop
  // means something.
  stack_->ClearRequests();
  // Waits in the queue during the refused receives; if one of them took it, the receive after the
  // loop would find nothing.
  Deliver(udp, dgram({'k', 'e', 'p', 't'}, address(AF_INET, 16)));
  struct msghdr no_iov = {};
  // Two pieces are claimed while msg_iov stays null.
  no_iov.msg_iovlen = 2;
  struct Case {
    const char *what;
    std::function<ssize_t()> call;
  } cases[] = {
      {"send null", [&] { return send(tcp, nullptr, 10, 0); }},
      {"sendmsg null iov", [&] { return sendmsg(tcp, &no_iov, 0); }},
      {"sendmsg null msghdr", [&] { return sendmsg(tcp, nullptr, 0); }},
      {"recv null", [&] { return recv(tcp, nullptr, 10, 0); }},
      {"recvmsg null iov", [&] { return recvmsg(tcp, &no_iov, 0); }},
      {"datagram recv null", [&] { return recv(udp, nullptr, 10, 0); }},
      {"datagram recvmsg null iov", [&] { return recvmsg(udp, &no_iov, 0); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(errno, EFAULT);
  }
  EXPECT_TRUE(stack_->Requests().empty());
  char buf[8];
  EXPECT_EQ(recv(udp, buf, sizeof buf, MSG_DONTWAIT), 4) << "the datagram was not taken";
  // A null buffer of no length is no fault.
  stack_->Next(kOpSendmsg, Answer::Ok(0));
  EXPECT_EQ(send(tcp, nullptr, 0, 0), 0);
}

// One stream send carries at most 8 MiB and returns that short count, leaving the remaining 4096
// bytes for the caller to send again.
TEST_F(DataTest, LargeStreamSendGoesInParts) {
  int fd = StackSocket(SOCK_STREAM);
  constexpr size_t kPart = 8u << 20;
  std::vector<uint8_t> data = pattern(kPart + 4096, 5);
  // The first piece ends 100 bytes before the limit, so the cut falls inside the second one: 100
  // of its 4196 bytes go and the piece has to be split.
  struct iovec iov[2] = {{data.data(), kPart - 100}, {data.data() + kPart - 100, 4196}};
  struct msghdr m = {};
  m.msg_iov = iov;
  m.msg_iovlen = 2;
  stack_->Next(kOpSendmsg, Answer::Ok(kPart));
  EXPECT_EQ(sendmsg(fd, &m, 0), static_cast<ssize_t>(kPart));
  Recorded r = Only(kOpSendmsg);
  EXPECT_EQ(r.u32(76), kPart);
  std::vector<uint8_t> got = attached(r);
  ASSERT_EQ(got.size(), kPart);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
}

// Receiving allows 128 pieces, far fewer than the 1024 of a send; one more gives EINVAL before any
// request leaves.
TEST_F(DataTest, ReceivePieceLimit) {
  int fd = StackSocket(SOCK_STREAM);
  std::vector<uint8_t> buf(129 * 3);
  std::vector<struct iovec> iov(129);
  for (size_t i = 0; i < iov.size(); ++i) iov[i] = {&buf[i * 3], 3};
  uint8_t control[64];
  struct msghdr m = {};
  m.msg_iov = iov.data();
  m.msg_iovlen = 129;
  EXPECT_EQ(recvmsg(fd, &m, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(stack_->Requests(kOpRecvmsg).empty());

  m.msg_iovlen = 128;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  stack_->Next(kOpRecvmsg, recv_reply(0, {}));
  EXPECT_EQ(recvmsg(fd, &m, MSG_WAITALL), 0);
  EXPECT_EQ(m.msg_controllen, 0u) << "this road delivers no control data";
  Recorded r = Only(kOpRecvmsg);
  EXPECT_EQ(r.u32(32), static_cast<uint32_t>(MSG_WAITALL));
  // No msg_name was given, so the stack is told there is no room for an address.
  EXPECT_EQ(r.u32(68), 0u);
  EXPECT_EQ(r.u32(76), 128u * 3);
}

// The 30 bytes fill the pieces in order, 10, 5 and then 15 of the 100 in the last. Address, its
// length and the message flags come from the reply, and the 0xee fill shows that nothing is
// written beyond them.
TEST_F(DataTest, ProxiedReceiveCopiesTheReply) {
  int fd = StackSocket(SOCK_STREAM);
  std::vector<uint8_t> data = pattern(30, 4);
  std::vector<uint8_t> src = address(AF_INET, 16);
  uint8_t p1[10], p2[5], p3[100];
  memset(p3, 0xee, sizeof p3);
  struct iovec iov[3] = {{p1, sizeof p1}, {p2, sizeof p2}, {p3, sizeof p3}};
  uint8_t name[128];
  memset(name, 0xee, sizeof name);
  struct msghdr m = {};
  m.msg_name = name;
  m.msg_namelen = sizeof name;
  m.msg_iov = iov;
  m.msg_iovlen = 3;
  stack_->Next(kOpRecvmsg, recv_reply(30, data, src, MSG_EOR));
  EXPECT_EQ(recvmsg(fd, &m, 0), 30);
  Recorded r = Only(kOpRecvmsg);
  // The caller offers 128 bytes, but the request never asks for more than the 32 the reply's
  // address field can hold.
  EXPECT_EQ(r.u32(68), 32u) << "address capacity";
  EXPECT_EQ(r.u32(76), 115u);
  EXPECT_EQ(std::vector<uint8_t>(p1, p1 + 10), std::vector<uint8_t>(data.begin(), data.begin() + 10));
  EXPECT_EQ(std::vector<uint8_t>(p2, p2 + 5), std::vector<uint8_t>(data.begin() + 10, data.begin() + 15));
  EXPECT_EQ(std::vector<uint8_t>(p3, p3 + 15), std::vector<uint8_t>(data.begin() + 15, data.end()));
  EXPECT_EQ(p3[15], 0xee);
  EXPECT_EQ(std::vector<uint8_t>(name, name + 16), src);
  EXPECT_EQ(name[16], 0xee);
  EXPECT_EQ(m.msg_namelen, 16u);
  EXPECT_EQ(m.msg_flags, MSG_EOR);

  // No data: the stack's result, the pieces untouched, still counted.
  memset(p1, 0x55, sizeof p1);
  uint32_t answered = stat(53);
  // Result and data length differ on purpose: the call returns the result, 7, and not the number
  // of bytes copied, which is 0.
  stack_->Next(kOpRecvmsg, recv_reply(7, {}));
  EXPECT_EQ(recv(fd, p1, sizeof p1, 0), 7);
  EXPECT_EQ(p1[0], 0x55);
  EXPECT_EQ(stat(53), answered + 1);
}

// A reply is checked before anything is copied out: the first claims 100 data bytes and carries
// 10, the second claims an address of 40 bytes in a 32-byte field. Both give EPROTO and leave the
// caller's address length as it was.
TEST_F(DataTest, ProxiedReplyClaimingMoreThanItCarriesIsRefused) {
  struct Case {
    const char *what;
    Answer reply;
  } cases[] = {
      {"data", Answer::Ok(100).Length(kMsgSize + 10).Edit([](std::vector<uint8_t> &r) { put32(r, 76, 100); })},
      {"address", Answer::Ok(3).Length(kMsgSize + 3).Edit([](std::vector<uint8_t> &r) {
         put32(r, 76, 3);
         put32(r, 68, 40);
       })},
  };
  int fd = StackSocket(SOCK_STREAM);
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t buf[200];
    memset(buf, 0xee, sizeof buf);
    // Room for 64 bytes, so the claimed 40 would fit the caller's buffer; it is the reply's own
    // field that is too small.
    uint8_t name[64];
    memset(name, 0xee, sizeof name);
    socklen_t len = sizeof name;
    stack_->Next(kOpRecvmsg, c.reply);
    EXPECT_EQ(recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<struct sockaddr *>(name), &len), -1);
    EXPECT_EQ(errno, EPROTO);
    EXPECT_EQ(len, sizeof name);
  }
  // Nothing is left held: the next receive takes its own reply.
  char buf[4];
  stack_->Next(kOpRecvmsg, recv_reply(3, {'x', 'y', 'z'}));
  EXPECT_EQ(recv(fd, buf, sizeof buf, 0), 3);
}

// A datagram of 100 bytes read into 60 is cut and reported with MSG_TRUNC. The return value is the
// 60 copied, unless the caller passed MSG_TRUNC, which asks for the full 100.
TEST_F(DataTest, DatagramLargerThanTheBuffer) {
  struct Case {
    size_t buf;
    int flags;
    ssize_t answer;
    int msg_flags;
  } cases[] = {
      {60, 0, 60, MSG_TRUNC},
      {60, MSG_TRUNC, 100, MSG_TRUNC},
      {100, 0, 100, 0},
      {200, 0, 100, 0},
  };
  int fd = StackSocket(SOCK_DGRAM);
  std::vector<uint8_t> data = pattern(100, 8);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.buf);
    SCOPED_TRACE(c.flags);
    Deliver(fd, dgram(data, address(AF_INET, 16)));
    // One byte more than the receive is told about, to catch a write just past the buffer.
    std::vector<uint8_t> buf(c.buf + 1, 0xee);
    struct iovec iov = {buf.data(), c.buf};
    struct msghdr m = {};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    // Leftover bits that must be gone afterwards: msg_flags is replaced, not added to.
    m.msg_flags = 0x7f000000;
    EXPECT_EQ(recvmsg(fd, &m, c.flags), c.answer);
    EXPECT_EQ(m.msg_flags, c.msg_flags);
    size_t n = c.buf < data.size() ? c.buf : data.size();
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + n, buf.begin()));
    EXPECT_EQ(buf[n], 0xee);
  }
  // Every datagram was taken whole: the rest of a cut one is gone.
  char b[4];
  EXPECT_EQ(recv(fd, b, sizeof b, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
}

// A bad message is taken off the queue and the call fails, even though it may block and a good
// datagram is waiting. Data or control bytes claimed but not carried give EPROTO; a control length
// of 300 or a message shorter than its 48-byte head gives EAGAIN.
TEST_F(DataTest, MalformedDatagramMessagesAreConsumed) {
  struct Case {
    const char *what;
    std::vector<uint8_t> msg;
    int error;
  } cases[] = {
      {"control length 300", dgram(pattern(10, 1), address(AF_INET, 16), {}, -1, 300), EAGAIN},
      {"data claims 200, carries 100", dgram(pattern(100, 1), address(AF_INET, 16), {}, 200), EPROTO},
      {"control claims 100, carries 50", dgram({}, address(AF_INET, 16), pattern(50, 2), -1, 100), EPROTO},
      {"shorter than its head", pattern(20, 3), EAGAIN},
  };
  int fd = StackSocket(SOCK_DGRAM);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Deliver(fd, c.msg);
    Deliver(fd, dgram({'o', 'k'}, address(AF_INET, 16)));
    uint8_t buf[256];
    uint8_t control[256];
    struct iovec iov = {buf, sizeof buf};
    struct msghdr m = {};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    EXPECT_EQ(recvmsg(fd, &m, 0), -1);
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(recv(fd, buf, sizeof buf, MSG_DONTWAIT), 2) << "the bad one is gone, the next one stays";
    EXPECT_EQ(memcmp(buf, "ok", 2), 0);
  }
}

// Control data comes to the caller as the kernel puts it: whole messages
// while they fit, the first that does not cut to the room left with its
// length saying so and MSG_CTRUNC, none in less room than a header, and
// the padding after a message never written.
TEST_F(DataTest, DatagramControlData) {
  int fd = StackSocket(SOCK_DGRAM);
  // Two int messages in this program's layout, as the stack delivers them.
  const size_t space = CMSG_SPACE(sizeof(int)), len = CMSG_LEN(sizeof(int)), head = CMSG_LEN(0);
  std::vector<uint8_t> control(2 * space, 0);
  for (int i = 0; i < 2; ++i) {
    struct cmsghdr c = {};
    c.cmsg_len = len;
    c.cmsg_level = IPPROTO_IPV6;
    // Type and value differ between the two messages, so a swapped or repeated one is noticed.
    c.cmsg_type = 52 + i;
    int v = 7 + i;
    memcpy(control.data() + i * space, &c, sizeof c);
    memcpy(control.data() + i * space + head, &v, sizeof v);
  }
  std::vector<uint8_t> data = pattern(12, 7);
  // On a 64-bit build a header is 16 bytes, a message 20 and its padded space 24. Room for 44
  // holds both, 43 cuts the second to 19, 39 leaves only 15 for its header so it is dropped and 24
  // are used, 18 cuts the first, and 15 holds nothing.
  struct Case {
    size_t room;
    size_t used;
    bool ctrunc;
    std::vector<size_t> lens;  // each message's length as the caller sees it
  } cases[] = {{64, 2 * space, false, {len, len}}, {space + len, space + len, false, {len, len}},
               {space + len - 1, space + len - 1, true, {len, len - 1}}, {space + head - 1, space, true, {len}},
               {len - 2, len - 2, true, {len - 2}}, {head - 1, 0, true, {}}, {0, 0, true, {}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.room);
    Deliver(fd, dgram(data, address(AF_INET, 16), control));
    uint8_t buf[32];
    // Eight bytes beyond the stated room catch a write past it.
    std::vector<uint8_t> room(c.room + 8, 0xee);
    struct iovec iov = {buf, sizeof buf};
    struct msghdr m = {};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = room.data();
    m.msg_controllen = c.room;
    EXPECT_EQ(recvmsg(fd, &m, 0), 12);
    EXPECT_EQ(m.msg_controllen, c.used);
    EXPECT_EQ((m.msg_flags & MSG_CTRUNC) != 0, c.ctrunc);
    for (size_t i = 0; i < c.lens.size(); ++i) {
      struct cmsghdr h;
      memcpy(&h, room.data() + i * space, sizeof h);
      EXPECT_EQ(h.cmsg_len, c.lens[i]) << i;
      EXPECT_EQ(h.cmsg_type, static_cast<int>(52 + i));
      size_t n = c.lens[i] - head;
      EXPECT_TRUE(std::equal(control.begin() + i * space + head, control.begin() + i * space + head + n,
                             room.begin() + i * space + head));
      // Nothing past the message's length is written: its padding and
      // whatever room is left keep the caller's bytes.
      size_t end = i * space + c.lens[i];
      // The untouched stretch runs to the start of the next message, or after the last one to the
      // end of the buffer, guard bytes included.
      size_t next = c.lens.size() > i + 1 ? (i + 1) * space : room.size();
      for (size_t k = end; k < next; ++k) EXPECT_EQ(room[k], 0xee) << k;
    }
    if (c.lens.empty()) {
      for (uint8_t b : room) EXPECT_EQ(b, 0xee);
    }
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buf));
  }
  // No control buffer at all: the messages are cut, all of them.
  Deliver(fd, dgram(data, address(AF_INET, 16), control));
  uint8_t buf[32];
  struct iovec iov = {buf, sizeof buf};
  struct msghdr m = {};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  EXPECT_EQ(recvmsg(fd, &m, 0), 12);
  EXPECT_EQ(m.msg_flags, MSG_CTRUNC);
  EXPECT_EQ(m.msg_controllen, 0u);
}

// Either O_NONBLOCK on the socket or MSG_DONTWAIT on the call gives EAGAIN at once, and each empty
// receive counts once in 137. The 500 ms bound only tells returning from waiting.
TEST_F(DataTest, EmptyDatagramQueueDoesNotWait) {
  int blocking = StackSocket(SOCK_DGRAM);
  int nonblocking = StackSocket(SOCK_DGRAM);
  SetNonblock(nonblocking);
  struct Case {
    int fd;
    int flags;
  } cases[] = {{nonblocking, 0}, {blocking, MSG_DONTWAIT}, {blocking, MSG_DONTWAIT | MSG_PEEK}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fd);
    SCOPED_TRACE(c.flags);
    uint32_t failed = stat(137);
    char buf[8];
    auto t0 = Clock::now();
    EXPECT_EQ(recv(c.fd, buf, sizeof buf, c.flags), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_LT(ms_since(t0), 500);
    EXPECT_EQ(stat(137), failed + 1);
  }
  // Being non-blocking changes only the empty case; a queued datagram is delivered as usual.
  Deliver(nonblocking, dgram({'a'}, address(AF_INET, 16)));
  char buf[8];
  EXPECT_EQ(recv(nonblocking, buf, sizeof buf, 0), 1);
}

// SO_RCVTIMEO is also sent to the stack, hence the queued answer, but a datagram receive waits on
// the socket's own queue, so the time-out has to hold there. When it runs out the call fails with
// EAGAIN and counts in 137, like an empty non-blocking receive.
TEST_F(DataTest, ReceiveTimeoutReachesTheTransport) {
  int fd = StackSocket(SOCK_DGRAM);
  stack_->Next(kOpSetsockopt, Answer::Ok());
  struct timeval tv = {1, 0};
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  char buf[8];
  auto t0 = Clock::now();
  EXPECT_EQ(recv(fd, buf, sizeof buf, 0), -1);
  EXPECT_EQ(errno, EAGAIN);
  int64_t ms = ms_since(t0);
  EXPECT_GE(ms, 900);
  EXPECT_LT(ms, 3000);
  EXPECT_EQ(stat(137), 1u);

  // Within the time-out a datagram that comes is delivered.
  std::thread late([&] {
    // 200 ms is long enough for the receive to be waiting already and well inside its one second.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Deliver(fd, dgram({'l', 'a', 't', 'e'}, address(AF_INET, 16)));
  });
  EXPECT_EQ(recv(fd, buf, sizeof buf, 0), 4);
  // The thread uses locals by reference and must be joined before they go; destroying a joinable
  // std::thread ends the process.
  late.join();
}

// A peek returns the first datagram and leaves it in place, so two peeks and one plain receive all
// give "one" before "two!" has its turn.
TEST_F(DataTest, PeekLeavesTheDatagramQueued) {
  int fd = StackSocket(SOCK_DGRAM);
  Deliver(fd, dgram({'o', 'n', 'e'}, address(AF_INET, 16)));
  Deliver(fd, dgram({'t', 'w', 'o', '!'}, address(AF_INET, 16)));
  char buf[8];
  EXPECT_EQ(recv(fd, buf, sizeof buf, MSG_PEEK), 3);
  EXPECT_EQ(recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT), 3);
  EXPECT_EQ(recv(fd, buf, sizeof buf, 0), 3);
  EXPECT_EQ(memcmp(buf, "one", 3), 0);
  EXPECT_EQ(recv(fd, buf, sizeof buf, 0), 4);
  EXPECT_EQ(memcmp(buf, "two!", 4), 0);
}

// The length reported is that of the address family, 16 or 28, even when less was copied: an inet
// address into 8 bytes copies 8 and reports 16. With 128 bytes of room an inet6 source is copied
// as 32 but reported as 28.
TEST_F(DataTest, DatagramSourceAddress) {
  struct Case {
    const char *what;
    int compat;
    uint16_t family;
    socklen_t room;
    size_t copied;
    socklen_t reported;
    bool padding_cleared;
  } cases[] = {
      {"inet", 0, AF_INET, 128, 16, 16, false},
      {"inet6", 0, AF_INET6, 128, 32, 28, false},
      {"inet6 into 28", 0, AF_INET6, 28, 28, 28, false},
      {"compat inet", 1, AF_INET, 128, 16, 16, true},
      {"compat inet6", 1, AF_INET6, 128, 32, 28, false},
      {"compat inet into 8", 1, AF_INET, 8, 8, 16, false},
      {"compat inet into 0", 1, AF_INET, 0, 0, 16, false},
  };
  int fd = StackSocket(SOCK_DGRAM);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    tcp::compat_mode = c.compat;
    // All 32 bytes of the source field carry the pattern, so copying more than the 16 of an inet
    // address would overwrite the 0xee fill and be seen.
    std::vector<uint8_t> src = address(c.family, 32);
    Deliver(fd, dgram({'d'}, src));
    uint8_t name[128];
    memset(name, 0xee, sizeof name);
    socklen_t len = c.room;
    char buf[4];
    EXPECT_EQ(recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<struct sockaddr *>(name), &len), 1);
    EXPECT_EQ(len, c.reported);
    std::vector<uint8_t> want(src.begin(), src.begin() + c.copied);
    // Compatibility mode zeroes bytes 8 to 15 of an inet address on receiving as well; with room
    // for only 8 bytes there is no padding to clear.
    if (c.padding_cleared) memset(want.data() + 8, 0, 8);
    EXPECT_EQ(std::vector<uint8_t>(name, name + c.copied), want);
    for (size_t i = c.copied; i < c.copied + 16; ++i) EXPECT_EQ(name[i], 0xee) << "byte " << i;
  }
  // Without an address buffer no length is written.
  tcp::compat_mode = 1;
  Deliver(fd, dgram({'d', 'd'}, address(AF_INET, 16)));
  socklen_t len = 77;
  char buf[4];
  EXPECT_EQ(recvfrom(fd, buf, sizeof buf, 0, nullptr, &len), 2);
  EXPECT_EQ(len, 77u);
}

}  // namespace
}  // namespace tcp_test
