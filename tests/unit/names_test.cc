// getsockname and getpeername answered again from what the stack answered,
// against the fake stack (requests and replies at their raw offsets): the
// same bytes, length and counters as the stack's answer, and the stack
// asked again after whatever may have changed the name.
#include <poll.h>
#include <sys/wait.h>

#include "tests/unit/page_fixture.h"

namespace tcp_test {
namespace {

class NamesTest : public ReadyPageTest {
 protected:
  // An OP_GETSOCKNAME or OP_GETPEERNAME reply: 16 address bytes (AF_INET,
  // port, 127.0.0.1 and seed in the padding) and length len.
  static Answer NameReply(uint8_t seed, uint32_t len = 16) {
    return Answer::Ok().Edit([seed, len](std::vector<uint8_t> &r) {
      std::vector<uint8_t> a = address(AF_INET, 16);
      a[2] = 0x12;
      a[3] = seed;
      a[4] = 127;
      a[7] = 1;
      a[8] = seed;
      put_bytes(r, kAtAddr, a.data(), a.size());
      put32(r, kAtAddrLen, len);
    });
  }
  // The call's answer, the bytes it wrote into a buffer of room bytes
  // (0xee elsewhere) and the length it gave back.
  struct Name {
    int rc;
    std::vector<uint8_t> bytes;
    socklen_t len;
  };
  static Name Ask(int fd, bool peer, socklen_t room = 16) {
    Name n{0, std::vector<uint8_t>(64, 0xee), room};
    n.rc = peer ? getpeername(fd, reinterpret_cast<struct sockaddr *>(n.bytes.data()), &n.len)
                : getsockname(fd, reinterpret_cast<struct sockaddr *>(n.bytes.data()), &n.len);
    return n;
  }
  size_t Asked(uint16_t opcode) { return stack_->Requests(opcode).size(); }
};

TEST_F(NamesTest, AKeptNameAnswersAsTheStackDid) {
  int a = StackSocket(SOCK_STREAM);
  stack_->ClearRequests();
  stack_->Next(kOpGetsockname, NameReply(7));
  Name first = Ask(a, false);
  ASSERT_EQ(first.rc, 0);
  EXPECT_EQ(first.len, 16u);
  EXPECT_EQ(Only(kOpGetsockname).u32(kAtAddrLen), 16u);
  for (socklen_t room : {16u, 64u, 4u, 0u}) {
    SCOPED_TRACE(room);
    Name again = Ask(a, false, room);
    EXPECT_EQ(again.rc, 0);
    EXPECT_EQ(again.len, 16u) << "the whole length, whatever the room";
    size_t n = room < 16 ? room : 16;
    EXPECT_TRUE(std::equal(first.bytes.begin(), first.bytes.begin() + n, again.bytes.begin()));
    EXPECT_EQ(again.bytes[n], 0xee) << "nothing written past the name or the room";
  }
  EXPECT_EQ(Asked(kOpGetsockname), 1u) << "asked again";
  EXPECT_EQ(stat(46), 5u) << "every answer counts as the stack's";
}

TEST_F(NamesTest, OnlyAWholeSuccessfulAnswerIsKept) {
  struct Case {
    const char *what;
    Answer first;
    socklen_t room;
  } cases[] = {
      {"cut to the room", NameReply(1), 8},
      {"an error", Answer::Error(EINVAL), 16},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    int a = StackSocket(SOCK_STREAM);
    stack_->ClearRequests();
    stack_->Next(kOpGetsockname, c.first);
    Ask(a, false, c.room);
    stack_->Next(kOpGetsockname, NameReply(2));
    EXPECT_EQ(Ask(a, false).rc, 0);
    EXPECT_EQ(Asked(kOpGetsockname), 2u);
  }
}

TEST_F(NamesTest, CallsThatMayChangeANameForgetTheKeptOnes) {
  int b = StackSocket(SOCK_STREAM);
  std::vector<uint8_t> where = address(AF_INET, 16);
  const struct sockaddr *to = reinterpret_cast<const struct sockaddr *>(where.data());
  struct Case {
    const char *what;
    uint16_t opcode;
    std::function<void()> call;
  } cases[] = {
      {"bind", kOpBind, [&] { bind(b, to, 16); }},
      {"connect", kOpConnect, [&] { connect(b, to, 16); }},
      {"listen", kOpListen, [&] { listen(b, 5); }},
      {"shutdown", kOpShutdown, [&] { shutdown(b, SHUT_RD); }},
      {"a send to an address", kOpSendmsg, [&] { sendto(b, "x", 1, 0, to, 16); }},
      {"a send with MSG_FASTOPEN", kOpSendmsg, [&] { send(b, "x", 1, MSG_FASTOPEN); }},
  };
  int a = -1;
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    a = StackSocket(SOCK_STREAM);
    stack_->Next(kOpGetsockname, NameReply(1));
    ASSERT_EQ(Ask(a, false).rc, 0);
    stack_->ClearRequests();
    ASSERT_EQ(Ask(a, false).rc, 0);
    ASSERT_EQ(Asked(kOpGetsockname), 0u);
    // The call fails or not: it is made on another socket, which may be
    // the same socket under another number.
    stack_->Next(c.opcode, Answer::Error(EINVAL));
    c.call();
    stack_->Next(kOpGetsockname, NameReply(2));
    Name after = Ask(a, false);
    EXPECT_EQ(after.rc, 0);
    EXPECT_EQ(after.bytes[3], 2) << "the stack's new answer";
    EXPECT_EQ(Asked(kOpGetsockname), 1u);
  }
  // A send on the connection alone changes nothing.
  stack_->ClearRequests();
  stack_->Next(kOpSendmsg, Answer::Ok(1));
  ASSERT_EQ(send(b, "x", 1, 0), 1);
  EXPECT_EQ(Ask(a, false).rc, 0);
  EXPECT_EQ(Asked(kOpGetsockname), 0u);
}

TEST_F(NamesTest, APeersAddressNeedsThePageToShowTheConnection) {
  int a = -1;
  struct Case {
    const char *what;
    std::function<void()> page;
    bool kept;
  } cases[] = {
      {"not shown", [] {}, false},
      {"shown connected", [&] { Show(a, POLLOUT); }, true},
      {"shown with data and the peer's end", [&] { Show(a, POLLIN | POLLRDHUP | POLLOUT); }, true},
      {"shown hung up", [&] { Show(a, POLLIN | POLLOUT | POLLHUP); }, false},
      {"shown with an error", [&] { Show(a, POLLIN | POLLOUT | POLLERR | POLLHUP); }, false},
      {"being written", [&] { Show(a, POLLOUT); BeingWritten(a); }, false},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    a = StackSocket(SOCK_STREAM);
    memset(page_ + entry(a), 0, kPageEntry);
    stack_->Next(kOpGetpeername, NameReply(3));
    ASSERT_EQ(Ask(a, true).rc, 0);
    c.page();
    stack_->ClearRequests();
    // What the stack answers now: the peer has gone.
    if (!c.kept) stack_->Next(kOpGetpeername, Answer::Error(ENOTCONN));
    Name again = Ask(a, true);
    EXPECT_EQ(again.rc, c.kept ? 0 : -1);
    EXPECT_EQ(Asked(kOpGetpeername), c.kept ? 0u : 1u);
    stack_->ClearRequests();
  }
}

TEST_F(NamesTest, SocketsOfTheProcessBeforeAForkAreAskedAgain) {
  int a = StackSocket(SOCK_STREAM);
  stack_->Next(kOpGetsockname, NameReply(1));
  ASSERT_EQ(Ask(a, false).rc, 0);
  stack_->Next(kOpFork, Answer::Ok());
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The child may have bound or connected it meanwhile.
  stack_->ClearRequests();
  for (int i = 0; i < 2; ++i) {
    stack_->Next(kOpGetsockname, NameReply(2));
    EXPECT_EQ(Ask(a, false).rc, 0);
  }
  EXPECT_EQ(Asked(kOpGetsockname), 2u);
  // A duplicate shares its socket's past; a socket made since has none.
  stack_->Next(kOpDup, Answer::Ok());
  int d = dup(a);
  ASSERT_GE(d, 0);
  int fresh = StackSocket(SOCK_STREAM);
  stack_->ClearRequests();
  for (int fd : {d, d, fresh, fresh}) {
    stack_->Next(kOpGetsockname, NameReply(4));
    EXPECT_EQ(Ask(fd, false).rc, 0);
  }
  EXPECT_EQ(Asked(kOpGetsockname), 3u);
}

TEST_F(NamesTest, DatagramSocketsAreAlwaysAsked) {
  int u = StackSocket(SOCK_DGRAM);
  stack_->ClearRequests();
  for (int i = 0; i < 2; ++i) {
    stack_->Next(kOpGetsockname, NameReply(5));
    EXPECT_EQ(Ask(u, false).rc, 0);
  }
  EXPECT_EQ(Asked(kOpGetsockname), 2u) << "a send binds a datagram socket without naming it";
}

}  // namespace
}  // namespace tcp_test
