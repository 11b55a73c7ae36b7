// A stack that answers numbers out of range: every count, length and errno
// of a reply is held to what the call asked for and what the reply carries,
// and anything else fails the call with EPROTO instead of reaching the
// application. Replies are forged at the raw offsets of the wire.
#include <poll.h>
#include <sys/select.h>

#include <functional>

#include "tests/unit/data_fixture.h"

namespace tcp_test {
namespace {

using BoundsTest = DataPathTest;

enum : uint16_t { kOpGetsockopt = 16, kOpGetsockname = 17 };

// A reply edit that writes one 32-bit word.
Answer with_word(Answer a, size_t off, uint32_t value) {
  return a.Edit([=](std::vector<uint8_t> &r) { put32(r, off, value); });
}

TEST_F(BoundsTest, OutOfRangeAnswersAreRefused) {
  int fd = StackSocket(SOCK_STREAM);
  int lsn = StackSocket(SOCK_STREAM);
  std::vector<uint8_t> four = pattern(4, 1);
  using Call = std::function<long()>;
  Call send5 = [&] { return static_cast<long>(send(fd, "hello", 5, 0)); };
  Call recv16 = [&] {
    char b[16];
    return static_cast<long>(recv(fd, b, sizeof b, 0));
  };
  Call recvfrom16 = [&] {
    char b[16];
    struct sockaddr_storage from;
    socklen_t len = sizeof from;
    return static_cast<long>(recvfrom(fd, b, sizeof b, 0, reinterpret_cast<struct sockaddr *>(&from), &len));
  };
  Call getopt4 = [&] {
    int v = 0;
    socklen_t len = sizeof v;
    return static_cast<long>(getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, &len));
  };
  Call getname16 = [&] {
    uint8_t a[16];
    socklen_t len = sizeof a;
    return static_cast<long>(getsockname(fd, reinterpret_cast<struct sockaddr *>(a), &len));
  };
  Call accept16 = [&] {
    uint8_t a[16];
    socklen_t len = sizeof a;
    int nfd = accept(lsn, reinterpret_cast<struct sockaddr *>(a), &len);
    if (nfd >= 0) close(nfd);
    return static_cast<long>(nfd >= 0 ? 0 : -1);
  };
  Call select1 = [&] {
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(fd, &rd);
    struct timeval tv = {0, 0};
    return static_cast<long>(select(fd + 1, &rd, nullptr, nullptr, &tv));
  };
  Call poll1 = [&] {
    struct pollfd p = {fd, POLLIN, 0};
    return static_cast<long>(poll(&p, 1, 0));
  };
  Call getfl = [&] { return static_cast<long>(fcntl(fd, F_GETFL)); };

  struct Case {
    const char *what;
    uint16_t opcode;
    Answer answer;
    Call call;
    long want;  // -1: refused with EPROTO
  } cases[] = {
      {"send: the count sent", kOpSendmsg, Answer::Ok(5), send5, 5},
      {"send: more sent than given", kOpSendmsg, Answer::Ok(2147483647), send5, -1},
      {"send: a negative count with no error", kOpSendmsg, Answer::Ok(0xffffffffu), send5, -1},
      {"send: an error beyond any errno", kOpSendmsg, Answer::Error(5000), send5, -1},
      {"send: a negative error", kOpSendmsg, Answer::Error(-2), send5, -1},
      {"recv: the bytes carried", kOpRecvmsg, recv_reply(4, four), recv16, 4},
      {"recv: a count beyond the room", kOpRecvmsg, recv_reply(2147483647, four), recv16, -1},
      {"recv: a count of 17 into 16 bytes", kOpRecvmsg, recv_reply(17, four), recv16, -1},
      {"recv: -1 with no error", kOpRecvmsg, recv_reply(0xffffffffu, {}), recv16, -1},
      {"recv: more data than room", kOpRecvmsg, recv_reply(20, pattern(20, 2)), recv16, -1},
      {"recv: a data length beyond the reply", kOpRecvmsg, with_word(recv_reply(4, four), 76, 12), recv16, -1},
      {"recv: an address longer than its field", kOpRecvmsg,
       with_word(recv_reply(4, four, address(AF_INET, 16)), 68, 40), recvfrom16, -1},
      {"getsockopt: the length written", kOpGetsockopt, with_word(Answer::Ok(), 40, 4), getopt4, 0},
      {"getsockopt: a length beyond the value field", kOpGetsockopt, with_word(Answer::Ok(), 40, 257), getopt4,
       -1},
      {"getsockopt: a length of 4294967295", kOpGetsockopt, with_word(Answer::Ok(), 40, 0xffffffffu), getopt4,
       -1},
      {"getsockname: a length of 4294967295", kOpGetsockname, with_word(Answer::Ok(), 64, 0xffffffffu),
       getname16, -1},
      {"getsockname: a length beyond the address field", kOpGetsockname, with_word(Answer::Ok(), 64, 33),
       getname16, -1},
      {"accept: a length of 4294967295", kOpAccept, with_word(Answer::Ok(), 68, 0xffffffffu), accept16, -1},
      {"select: one descriptor ready", kOpSelect, select_reply(1, {fd}), select1, 1},
      {"select: more ready than asked about", kOpSelect, select_reply(1048576, {fd}), select1, -1},
      {"poll: more ready than asked about", kOpSelect, select_reply(1048576, {fd}), poll1, -1},
      {"fcntl: a negative answer with no error", kOpFcntl, Answer::Ok(0xfffffff0u), getfl, -1},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    stack_->Next(c.opcode, c.answer);
    errno = 0;
    long got = c.call();
    EXPECT_EQ(got, c.want);
    if (c.want == -1) {
      EXPECT_EQ(errno, EPROTO) << strerror(errno);
    }
  }
}

TEST_F(BoundsTest, LengthsWithinTheirBoundsAreReportedAsTheStackGivesThem) {
  int fd = StackSocket(SOCK_STREAM);
  // An address longer than the caller's room: the room's bytes are copied
  // and the whole length reported, as a kernel does.
  std::vector<uint8_t> six = address(AF_INET6, 28);
  stack_->Next(kOpGetsockname, Answer::Ok().Edit([&](std::vector<uint8_t> &r) {
    put_bytes(r, 32, six.data(), six.size());
    put32(r, 64, 28);
  }));
  uint8_t a[17];
  memset(a, 0xee, sizeof a);
  socklen_t len = 16;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<struct sockaddr *>(a), &len), 0) << strerror(errno);
  EXPECT_EQ(len, 28u);
  EXPECT_EQ(std::vector<uint8_t>(a, a + 16), std::vector<uint8_t>(six.begin(), six.begin() + 16));
  EXPECT_EQ(a[16], 0xee);

  // A datagram's real length, asked for with MSG_TRUNC, may exceed the room
  // but not what a datagram can hold.
  char b[16];
  stack_->Next(kOpRecvmsg, recv_reply(1000, pattern(16, 3)));
  EXPECT_EQ(recv(fd, b, sizeof b, MSG_TRUNC), 1000);
  stack_->Next(kOpRecvmsg, recv_reply(70000, pattern(16, 3)));
  EXPECT_EQ(recv(fd, b, sizeof b, MSG_TRUNC), -1);
  EXPECT_EQ(errno, EPROTO);

  // Ready sets that mark descriptors the stack was not asked about: those
  // are not reported.
  int other = StackSocket(SOCK_STREAM);
  stack_->Next(kOpSelect, select_reply(1, {fd, other}));
  fd_set rd;
  FD_ZERO(&rd);
  FD_SET(fd, &rd);
  struct timeval tv = {0, 0};
  EXPECT_EQ(select(other + 1, &rd, nullptr, nullptr, &tv), 1);
  EXPECT_TRUE(FD_ISSET(fd, &rd));
  EXPECT_FALSE(FD_ISSET(other, &rd));
}

}  // namespace
}  // namespace tcp_test
