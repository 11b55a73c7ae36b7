// The fake stack's scripted answers, seen from a client queue: the contract
// tests of the library rely on each of them doing exactly what it says.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "platform/mts/mts.h"
#include "tests/support/fake_stack.h"
#include "tests/support/stack_client.h"
#include "tests/support/wire_offsets.h"

namespace {

using namespace wire;
using stack_test::Client;
using stack_test::Msg;
using stack_test::Reply;
using tcp_test::Answer;
using tcp_test::FakeStack;
using Clock = std::chrono::steady_clock;

// One client sends the table's requests in order, each under its own opcode except the repeated
// ones: Next must serve a single request and then give way to the default, while Always must serve
// both binds.
TEST(FakeStackTest, ScriptedAnswers) {
  FakeStack stack;
  // Byte 4000 lies beyond a normal reply of kMsgSize, so finding the edit there also shows that
  // the edit works on the lengthened reply.
  stack.Always(kOpBind, Answer::Ok(3).Length(5000).Edit([](std::vector<uint8_t> &r) {
    r[4000] = 0xab;
  }));
  stack.Next(kOpSocket, Answer::Error(EMFILE, 7));
  stack.Next(kOpConnect, Answer::Ok().StaleFirst());
  stack.Next(kOpListen, Answer::Ok().Delay(300));
  stack.Next(kOpAccept, Answer::None());
  // These bytes replace the whole reply, header included, so the words at 16 and 20 both read
  // 0x11111111 in the table below.
  stack.Next(kOpGetsockopt, Answer::Bytes(std::vector<uint8_t>(900, 0x11)));
  struct Case {
    const char *what;
    uint16_t opcode;
    size_t length;     // 0: no answer expected
    int32_t error;
    uint32_t result;
    bool stale_first;
    int64_t min_ms;
  } cases[] = {
      {"hello by default", kOpHello, kMsgSize, 0, 0, false, 0},
      {"register by default", kOpRegister, kRegReplySize, 0, 0, false, 0},
      {"anything else by default", kOpDup, kMsgSize, ENOSYS, 0, false, 0},
      {"next, once", kOpSocket, kMsgSize, EMFILE, 7, false, 0},
      {"then the default again", kOpSocket, kMsgSize, ENOSYS, 0, false, 0},
      {"always, long and edited", kOpBind, 5000, 0, 3, false, 0},
      {"always, again", kOpBind, 5000, 0, 3, false, 0},
      {"a stale reply first", kOpConnect, kMsgSize, 0, 0, true, 0},
      {"delayed", kOpListen, kMsgSize, 0, 0, false, 280},
      {"no answer", kOpAccept, 0, 0, 0, false, 0},
      {"bytes as given", kOpGetsockopt, 900, 0x11111111, 0x11111111, false, 0},
  };
  Client client("script");
  ASSERT_TRUE(client.ok());
  // Each request carries a different number, 101 for the first case and 102 for the next, so an
  // echoed header can be tied to its own request.
  int32_t fd = 100;
  for (const Case &c : cases) {
    auto t0 = Clock::now();
    uint32_t token = client.send(Msg(c.opcode, ++fd));
    ASSERT_NE(token, 0u);
    Reply r = client.receive(1000);
    // Silence shows only as the full 1000 ms running out; there is no reply to check after it.
    if (c.length == 0) {
      EXPECT_EQ(r.err, ETIMEDOUT) << c.what;
      continue;
    }
    ASSERT_EQ(r.rc, 0) << c.what;
    // The stale reply must be taken off the queue here, or the next case would read the real one
    // as its own.
    if (c.stale_first) {
      EXPECT_NE(r.token, token) << c.what;
      EXPECT_EQ(r.u32(24), r.token) << c.what;
      r = client.receive(1000);
      ASSERT_EQ(r.rc, 0) << c.what;
    }
    EXPECT_EQ(r.token, token) << c.what;
    EXPECT_EQ(r.size(), c.length) << c.what;
    EXPECT_EQ(static_cast<int32_t>(r.u32(20)), c.error) << c.what;
    EXPECT_EQ(r.u32(16), c.result) << c.what;
    // The raw 0x11 bytes hold no token or echoed number; only the token delivered alongside the
    // message can be compared.
    if (c.opcode != kOpGetsockopt) {
      EXPECT_EQ(r.u32(24), token) << c.what;
      EXPECT_EQ(static_cast<int32_t>(r.u32(28)), fd) << c.what << ": the header is echoed";
    }
    if (c.opcode == kOpBind) {
      EXPECT_EQ(r.bytes[4000], 0xab) << c.what;
    }
    // The clock started before the send, and 280 ms leaves the 300 ms delay some slack for
    // rounding and timing.
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    EXPECT_GE(took, c.min_ms) << c.what;
  }
  // Everything was recorded with what identifies it.
  auto recorded = stack.Requests(kOpBind);
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].src_sap, mts_sap_get(client.queue()));
  EXPECT_EQ(recorded[0].mts_opcode, kMtsOpcode);
  EXPECT_EQ(recorded[0].bytes.size(), kMsgSize);
  EXPECT_EQ(recorded[0].cred.pid, getpid());
  // The unanswered request counts too. The shutdown request below would add one more, so this
  // comes before it.
  EXPECT_EQ(stack.Requests().size(), sizeof(cases) / sizeof(cases[0]));

  // A dropped connection: the waiting client fails instead of hanging.
  stack.Next(kOpShutdown, Answer::DropConnection());
  ASSERT_NE(client.send(Msg(kOpShutdown, 1)), 0u);
  EXPECT_EQ(client.receive(5000).err, ECONNRESET);
}

TEST(FakeStackTest, KeepsItsDescriptorsClearOfTheNumbersTestsUse) {
  // dup returns the lowest free number, and closing it at once frees it again: if it was 3, the
  // queue must get 3 and the next dup 4.
  int lowest = dup(0);
  ASSERT_GE(lowest, 0);
  close(lowest);
  FakeStack stack;
  int q = mts_bind(kMtsBindThread, -1, kMtsBindTemplate, "low");
  ASSERT_GE(q, 0);
  // The hub's epoll, wake-up, listening and accepted descriptors are all
  // elsewhere: the client's queue and the next descriptor are the lowest.
  EXPECT_EQ(q, lowest);
  int next = dup(0);
  EXPECT_EQ(next, lowest + 1);
  close(next);
  ASSERT_TRUE(stack.WaitQueue("low").has_value());
  bool high = false;
  // F_GETFD fails on a number that is not open, so one success in 9984 to 10047 is enough.
  for (int fd = 9984; fd < 9984 + 64; fd++) high |= fcntl(fd, F_GETFD) >= 0;
  EXPECT_TRUE(high);
  mts_unbind(q, 0);
}

}  // namespace
