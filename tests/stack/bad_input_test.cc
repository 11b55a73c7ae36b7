// Requests that lie about what they carry, name what the sender does not
// hold, or come from a process that did not register: each gets an error
// answer (or, one-way, none), and stackd goes on serving.
#include <netinet/in.h>
#include <sys/socket.h>

#include "tests/stack/stack_fixture.h"

namespace stack_test {
namespace {

// Two tests send requests through a client and judge the answer's error. The first walks a table
// of messages with attached pieces and calls hello() after each, so a stackd that stopped serving
// is pinned to the case that did it; one-way messages follow, with silence expected. The second
// sends complete requests from a forked child and passes its count of wrong answers back as the
// exit status. The helpers write lengths and counts at byte offsets without checking them, so a
// case can claim what it does not attach.
constexpr int kAnyError = -1;

// An error of 0 means the request must be accepted, as two of the select cases are.
struct BadCase {
  const char *name;
  Msg msg;
  std::vector<std::string> pieces;
  int error;  // kAnyError: any error the kernel gives
};

// Each piece is made from a pointer into v and a length, so v must outlive the call that uses the
// result.
std::vector<Piece> as_pieces(const std::vector<std::string> &v) {
  std::vector<Piece> p;
  for (const std::string &s : v) p.push_back({s.data(), s.size()});
  return p;
}

// Three bitmaps of kMapBytes each, end to end, with fd marked in the first: 150 sets bit 6 of byte
// 18. A negative fd leaves all three empty.
std::string sets(int fd = -1) {
  std::string s(3 * kMapBytes, '\0');
  if (fd >= 0) s[fd / 8] = static_cast<char>(1 << (fd % 8));
  return s;
}

// Both lengths are only claims; whatever is attached goes separately.
Msg sendmsg_lengths(int fd, uint32_t data_len, uint32_t control_len) {
  return Msg(kOpSendmsg, fd).put32(76, data_len).put32(104, control_len);
}

// The count travels where other requests carry their descriptor.
Msg select_of(int nfds, uint32_t usec = 0) { return Msg(kOpSelect, nfds).put16(32, 1).put32(52, usec); }

TEST_F(StackTest, MalformedRequestsAreAnsweredWithAnErrorAndStackdGoesOn) {
  int peer;
  connect_tcp(10, &peer);
  SocketQueue q;
  ASSERT_EQ(client->socket(q.fd(), AF_INET, SOCK_DGRAM, q.sap()), 0);
  int udp = q.fd();
  const std::string fifty(50, 'x');
  // In the row whose sum wraps, 0xffffffff + 2 is 1 in 32 bits, which would pass for less than the
  // 50 bytes attached. The two rows with bit 150 differ in the count: 200 covers the bit, so the
  // descriptor is looked up; 100 does not.
  BadCase cases[] = {
      {"send: data length beyond what is attached", sendmsg_lengths(10, 100, 0), {fifty}, EINVAL},
      {"send: control length beyond what is attached", sendmsg_lengths(10, 0, 0xffffffffu), {fifty}, EINVAL},
      {"send: lengths whose sum wraps", sendmsg_lengths(10, 0xffffffffu, 2), {fifty}, EINVAL},
      {"send: a length and nothing attached", sendmsg_lengths(10, 1, 0), {}, EINVAL},
      {"send: control data that is no control data", sendmsg_lengths(udp, 0, 50), {fifty}, kAnyError},
      {"send: an address of no family", sendmsg_lengths(udp, 0, 0).put32(36, 0xffff).put32(68, 0xffffffffu), {}, kAnyError},
      {"send: a descriptor not held", sendmsg_lengths(9999, 0, 0), {}, EBADF},
      {"send: a negative descriptor", sendmsg_lengths(-7, 0, 0), {}, EBADF},
      {"receive: a huge capacity, nothing there", Msg(kOpRecvmsg, 10).put32(32, MSG_DONTWAIT).put32(76, 0xffffffffu).put32(68, 0xffffffffu), {}, EAGAIN},
      {"receive: a descriptor not held", Msg(kOpRecvmsg, 11), {}, EBADF},
      {"select: a negative count", select_of(-1), {sets()}, EINVAL},
      {"select: no sets attached", select_of(11), {}, EINVAL},
      {"select: sets cut short", select_of(11), {std::string(1000, '\0')}, EINVAL},
      {"select: microseconds beyond a second", select_of(11, 5000000), {sets(10)}, EINVAL},
      {"select: a descriptor not held", select_of(200), {sets(150)}, EBADF},
      {"select: the largest count, nothing named", select_of(0x7fffffff), {sets()}, 0},
      {"select: bits beyond the count are not looked at", select_of(100), {sets(150)}, 0},
      {"accept: a negative new descriptor", Msg(kOpAccept, 10).put32(32, 0xffffffffu), {}, EBADF},
      {"accept: a listener not held", Msg(kOpAccept, 12).put32(32, 13), {}, EBADF},
      {"accept: a queue that is not the caller's", Msg(kOpAccept, 10).put32(32, 13).put32(76, kStackNode).put32(80, 999999), {}, EINVAL},
  };
  for (BadCase &c : cases) {
    SCOPED_TRACE(c.name);
    Reply a = client->call(c.msg, as_pieces(c.pieces));
    ASSERT_TRUE(a.ok()) << "no answer";
    if (c.error == kAnyError) EXPECT_NE(a.error(), 0);
    else EXPECT_EQ(a.error(), c.error);
    ASSERT_TRUE(client->hello());
  }
  // One-way messages: never answered, whatever they hold.
  Msg fast = sendmsg_lengths(udp, 100000, 7);
  // Offset 2 holds the opcode, so this turns the sendmsg layout into a fast send that claims
  // 100000 bytes with 50 attached.
  fast.put16(2, kOpUdpRawFastSend);
  ASSERT_NE(client->send(fast, {{fifty.data(), fifty.size()}}, kSapFastDgram, true), 0u);
  Msg short_fast(kOpUdpRawFastSend, udp);
  ASSERT_NE(client->send(short_fast, {}, kSapFastDgram, true), 0u);
  Msg cancel(kOpCancel, 0xffff);
  cancel.put32(32, 0xffffffffu);
  ASSERT_NE(client->send(cancel), 0u);
  // hello() is sent after the one-way messages; the quiet time after its answer catches a late
  // reply to them.
  EXPECT_TRUE(client->hello());
  EXPECT_TRUE(client->quiet_for(200));
  close(peer);
}

TEST_F(StackTest, AProcessThatDidNotRegisterIsRefused) {
  // The child has a process id of its own, so the parent's registration does not cover it.
  pid_t kid = fork();
  ASSERT_GE(kid, 0);
  if (kid == 0) {
    Client c("unregistered");
    // Starting at 100 tells a failed connection from wrong answers, which add at most 6.
    int wrong = c.ok() ? 0 : 100;
    std::string s = sets(10);
    const Msg requests[] = {
        sendmsg_lengths(10, 0, 0), Msg(kOpRecvmsg, 10), select_of(11), Msg(kOpAccept, 10).put32(32, 12),
        Msg(kOpSocket, 10).put32(32, AF_INET).put32(36, SOCK_STREAM),
    };
    for (const Msg &m : requests) {
      // Select gets its sets because without them even a registered sender gets EINVAL, which
      // would hide the EACCES wanted here.
      Reply a = c.call(m, m.data()[2] == kOpSelect ? std::vector<Piece>{{s.data(), s.size()}} : std::vector<Piece>{});
      if (!a.ok() || a.error() != EACCES) wrong++;
    }
    Msg cancel(kOpCancel, kOpSelect);
    cancel.put32(32, 1);
    c.send(cancel);
    if (!c.quiet_for(200)) wrong++;
    // _exit keeps the child from returning into the test runner and running the parent's teardown.
    _exit(wrong);
  }
  int status = 0;
  ASSERT_EQ(waitpid(kid, &status, 0), kid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "requests answered otherwise than EACCES";
  EXPECT_TRUE(client->hello());
}

}  // namespace
}  // namespace stack_test
