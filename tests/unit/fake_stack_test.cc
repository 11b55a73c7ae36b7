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
#include "tcp_clt/protocol.h"
#include "tests/support/fake_stack.h"

namespace {

using namespace tcp_proto;
using tcp_test::Answer;
using tcp_test::FakeStack;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kTmpl[6] = {1, 0, 1024, 0, 0, 15};

struct Received {
  int rc = -1;
  int err = 0;
  uint32_t token = 0;
  std::vector<uint8_t> data;
  uint32_t u32(size_t off) const {
    uint32_t v = 0;
    if (data.size() >= off + 4) memcpy(&v, data.data() + off, 4);
    return v;
  }
};

Received receive(int q, uint32_t timeout_s) {
  Received r;
  MtsRecvOptions o = {};
  o.word0 = 1;
  o.mode = kMtsRecvWait;
  o.timeout = timeout_s;
  uint8_t h[kMtsHandleSize];
  r.rc = mts_recv(q, h, &o);
  r.err = r.rc == 0 ? 0 : errno;
  if (r.rc == 0) {
    auto *p = static_cast<uint8_t *>(mts_payload_get(h));
    r.data.assign(p, p + mts_payload_size(h));
    r.token = mts_rr_token_get(h);
    mts_drop(q, h);
  }
  return r;
}

uint32_t send_request(int q, uint16_t opcode, int32_t fd) {
  TcpMsg m = {};
  m.h.format = kFormat;
  m.h.opcode = opcode;
  m.h.fd = fd;
  MtsSendOptions so = {};
  so.word0 = 1;
  uint8_t h[kMtsHandleSize];
  if (mts_send(q, kStackNode, kSapRequest, kMtsOpcode, &m, sizeof(m), h, 0, &so) != 0) return 0;
  uint32_t token = mts_rr_token_get(h);
  mts_drop(q, h);
  return token;
}

TEST(FakeStackTest, ScriptedAnswers) {
  FakeStack stack;
  stack.Always(OP_BIND, Answer::Ok(3).Length(5000).Edit([](std::vector<uint8_t> &r) {
    r[4000] = 0xab;
  }));
  stack.Next(OP_SOCKET, Answer::Error(EMFILE, 7));
  stack.Next(OP_CONNECT, Answer::Ok().StaleFirst());
  stack.Next(OP_LISTEN, Answer::Ok().Delay(300));
  stack.Next(OP_ACCEPT, Answer::None());
  stack.Next(OP_GETSOCKOPT, Answer::Bytes(std::vector<uint8_t>(900, 0x11)));
  struct Case {
    const char *what;
    uint16_t opcode;
    size_t length;     // 0: no answer expected
    int32_t error;
    uint32_t result;
    bool stale_first;
    int64_t min_ms;
  } cases[] = {
      {"hello by default", OP_HELLO, kMsgSize, 0, 0, false, 0},
      {"register by default", OP_REGISTER, sizeof(RegisterReply), 0, 0, false, 0},
      {"anything else by default", OP_DUP, kMsgSize, ENOSYS, 0, false, 0},
      {"next, once", OP_SOCKET, kMsgSize, EMFILE, 7, false, 0},
      {"then the default again", OP_SOCKET, kMsgSize, ENOSYS, 0, false, 0},
      {"always, long and edited", OP_BIND, 5000, 0, 3, false, 0},
      {"always, again", OP_BIND, 5000, 0, 3, false, 0},
      {"a stale reply first", OP_CONNECT, kMsgSize, 0, 0, true, 0},
      {"delayed", OP_LISTEN, kMsgSize, 0, 0, false, 280},
      {"no answer", OP_ACCEPT, 0, 0, 0, false, 0},
      {"bytes as given", OP_GETSOCKOPT, 900, 0x11111111, 0x11111111, false, 0},
  };
  int q = mts_bind(kMtsBindThread, -1, kTmpl, "script");
  ASSERT_GE(q, 0);
  int32_t fd = 100;
  for (const Case &c : cases) {
    auto t0 = Clock::now();
    uint32_t token = send_request(q, c.opcode, ++fd);
    ASSERT_NE(token, 0u);
    Received r = receive(q, 1);
    if (c.length == 0) {
      EXPECT_EQ(r.err, ETIMEDOUT) << c.what;
      continue;
    }
    ASSERT_EQ(r.rc, 0) << c.what;
    if (c.stale_first) {
      EXPECT_NE(r.token, token) << c.what;
      EXPECT_EQ(r.u32(24), r.token) << c.what;
      r = receive(q, 1);
      ASSERT_EQ(r.rc, 0) << c.what;
    }
    EXPECT_EQ(r.token, token) << c.what;
    EXPECT_EQ(r.data.size(), c.length) << c.what;
    EXPECT_EQ(static_cast<int32_t>(r.u32(20)), c.error) << c.what;
    EXPECT_EQ(r.u32(16), c.result) << c.what;
    if (c.opcode != OP_GETSOCKOPT) {
      EXPECT_EQ(r.u32(24), token) << c.what;
      EXPECT_EQ(static_cast<int32_t>(r.u32(28)), fd) << c.what << ": the header is echoed";
    }
    if (c.opcode == OP_BIND) {
      EXPECT_EQ(r.data[4000], 0xab) << c.what;
    }
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    EXPECT_GE(took, c.min_ms) << c.what;
  }
  // Everything was recorded with what identifies it.
  auto recorded = stack.Requests(OP_BIND);
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].src_sap, mts_sap_get(q));
  EXPECT_EQ(recorded[0].mts_opcode, kMtsOpcode);
  EXPECT_EQ(recorded[0].bytes.size(), kMsgSize);
  EXPECT_EQ(recorded[0].cred.pid, getpid());
  EXPECT_EQ(stack.Requests().size(), sizeof(cases) / sizeof(cases[0]));

  // A dropped connection: the waiting client fails instead of hanging.
  stack.Next(OP_SHUTDOWN, Answer::DropConnection());
  ASSERT_NE(send_request(q, OP_SHUTDOWN, 1), 0u);
  EXPECT_EQ(receive(q, 5).err, ECONNRESET);
  mts_unbind(q, 0);
}

TEST(FakeStackTest, KeepsItsDescriptorsClearOfTheNumbersTestsUse) {
  int lowest = dup(0);
  ASSERT_GE(lowest, 0);
  close(lowest);
  FakeStack stack;
  int q = mts_bind(kMtsBindThread, -1, kTmpl, "low");
  ASSERT_GE(q, 0);
  // The hub's epoll, wake-up, listening and accepted descriptors are all
  // elsewhere: the client's queue and the next descriptor are the lowest.
  EXPECT_EQ(q, lowest);
  int next = dup(0);
  EXPECT_EQ(next, lowest + 1);
  close(next);
  ASSERT_TRUE(stack.WaitQueue("low").has_value());
  bool high = false;
  for (int fd = 9984; fd < 9984 + 64; fd++) high |= fcntl(fd, F_GETFD) >= 0;
  EXPECT_TRUE(high);
  mts_unbind(q, 0);
}

}  // namespace
