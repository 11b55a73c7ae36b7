// The request/reply exchange: the common header as it leaves, tokens and
// stale replies, the bounded wait, interrupted waits, replies too short to
// read and a stack that goes away while a thread waits.
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/mts/frame.h"
#include "platform/mts/mts.h"
#include "src/frame/exchange.h"
#include "src/frame/state.h"
#include "src/frame/stats.h"
#include "src/frame/thread.h"
#include "tests/support/lib_fixture.h"

using namespace tcp;
using namespace tcp_test;

namespace {

// Any request opcode serves: the exchange does not look at it, except to
// count interrupted waits under it.
constexpr uint16_t kOp = kOpGetsockopt;

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

int Send(TcpMsg **sent = nullptr) {
  TcpMsg *m = tcp_msg_alloc();
  if (m == nullptr) return -1;
  m->h.req_mark = 1;
  if (sent != nullptr) *sent = m;
  return tcp_send_request(kOp, m);
}

// One request and the wait for its reply; on success the caller holds the
// reply and *result is its offset-16 word.
int Exchange(uint32_t *result, bool block = true, const struct timeval *limit = nullptr) {
  if (Send() == -1) return -1;
  StackReply *reply;
  if (tcp_wait_msg_manage_eintr(kOp, &reply, block, limit) == -1) return -1;
  if (result != nullptr) *result = raw32(reply, 16);
  return 0;
}

int ExchangeAndRelease(uint32_t *result = nullptr, bool block = true,
                       const struct timeval *limit = nullptr) {
  int rc = Exchange(result, block, limit);
  int e = errno;
  if (rc == 0) tcp_release_reply();
  errno = e;
  return rc;
}

void NoOp(int) {}

// A handler without SA_RESTART, so that a blocked receive sees EINTR.
void InstallInterruptingHandler() {
  struct sigaction sa = {};
  sa.sa_handler = NoOp;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);
}

using ExchangeTest = LibTest;

TEST_F(ExchangeTest, RequestHeaderAsItLeaves) {
  Register();
  const pid_t pid = getpid();
  main_epid = 0x5eed0001u;
  struct Case {
    const char *what;
    pid_t main_pid_value;
    uint32_t sender;
  } cases[] = {
      {"queue reports the registered process", pid, 0x5eed0001u},
      {"queue reports another process", pid + 1, static_cast<uint32_t>(pid)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    main_pid = c.main_pid_value;
    msg_tgid = 0;
    stack_->ClearRequests();
    TcpMsg *m = nullptr;
    ASSERT_EQ(Send(&m), 0);
    ASSERT_TRUE(stack_->WaitFor(kOp, 1));
    Recorded r = stack_->Requests(kOp).at(0);
    EXPECT_EQ(r.dst_sap, 284u);
    EXPECT_EQ(r.mts_opcode, 86017u);
    EXPECT_EQ(r.msg_len, kMsgSize);
    EXPECT_EQ(r.bytes.size(), kMsgSize);
    EXPECT_EQ(r.u16(0), 16);
    EXPECT_EQ(r.u16(2), kOp);
    EXPECT_EQ(r.u32(4), static_cast<uint32_t>(pid));
    EXPECT_EQ(r.u32(8), c.sender);
    EXPECT_EQ(r.u32(12), 1u);
    EXPECT_EQ(r.u32(16), 0u);
    EXPECT_EQ(r.u32(20), 0u);
    EXPECT_EQ(r.u32(28), 0u);
    EXPECT_TRUE(zero_between(r, 32, kMsgSize));
    // The token is known once the message has left; the buffer and the
    // thread then carry it.
    EXPECT_NE(r.token, 0u);
    EXPECT_EQ(raw32(m, 24), r.token);
    EXPECT_EQ(tcp_api_get_thread_info()->rr_token, r.token);
    EXPECT_EQ(msg_tgid, static_cast<uint32_t>(pid));
    StackReply *reply;
    ASSERT_EQ(tcp_wait_msg_manage_eintr(kOp, &reply, true, nullptr), 0);
    tcp_release_reply();
  }
  main_pid = pid;
}

std::vector<uint8_t> ReplyTo(const mts::Message &m, uint32_t result) {
  std::vector<uint8_t> reply(kMsgSize, 0);
  memcpy(reply.data(), m.data, m.size < 32 ? m.size : 32);
  put32(reply, 16, result);
  put32(reply, 20, 0);
  put32(reply, 24, m.token);
  return reply;
}

void SendReply(mts::Hub &hub, const mts::Message &m, uint32_t token, std::vector<uint8_t> bytes,
               uint16_t flags = mts_wire::kFlagReply, uint32_t src_sap = 0) {
  mts::SendHow how;
  how.flags = flags;
  how.token = token;
  how.opcode = m.opcode;
  how.src_sap = src_sap != 0 ? src_sap : m.dst_sap;
  struct iovec piece = {bytes.data(), bytes.size()};
  hub.send(m.src_sap, how, &piece, 1);
}

TEST_F(ExchangeTest, OnlyTheStacksReplyWithTheAwaitedTokenEndsTheWait) {
  Register();
  // First a message that must not be taken for the answer, then the real
  // one; they differ in their result.
  struct Case {
    const char *what;
    uint32_t token_xor;
    uint16_t flags;
    uint32_t src_sap;
  } cases[] = {
      {"another token", 0x40000000u, mts_wire::kFlagReply, 0},
      {"the token on a one-way message", 0, mts_wire::kFlagOneway, 0},
      {"the token on a message that is no reply", 0, 0, 0},
      {"a reply from another of the stack's SAPs", 0, mts_wire::kFlagReply, 764},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    stack_->Serve(284, [c](mts::Hub &hub, const mts::Message &m) {
      SendReply(hub, m, m.token ^ c.token_xor, ReplyTo(m, 111), c.flags, c.src_sap);
      SendReply(hub, m, m.token, ReplyTo(m, 222));
    });
    for (int round = 0; round < 2; ++round) {
      uint32_t result = 0;
      ASSERT_EQ(ExchangeAndRelease(&result), 0);
      EXPECT_EQ(result, 222u);
    }
  }
}

// Another process of the same user, written as an attacker would: its own
// connection to the hub, then well-formed 852-byte replies (result 666,
// error 0) under the first tokens to every client SAP up to last_sap, and
// as many one-way messages. It runs in a child forked past the library and
// the C library, so it uses raw kernel calls only. Exit status 0 when all
// of it left.
[[noreturn]] void ForgeReplies(const std::string &hub_path, uint32_t last_sap, int tokens) {
  int fd = os_syscall_socket(AF_UNIX, SOCK_SEQPACKET, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, hub_path.c_str(), hub_path.size() + 1);
  if (fd < 0 || os_syscall_connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0)
    _exit(10);
  struct Packet {
    mts_wire::Frame h;
    uint8_t body[kMsgSize];
  } p;
  memset(&p, 0, sizeof p);
  p.h.version = mts_wire::kVersion;
  p.h.kind = mts_wire::kFrameBind;
  struct iovec iov = {&p, sizeof p.h + sizeof(mts_wire::BindRequest)};
  struct msghdr mh = {};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  if (os_syscall_sendmsg(fd, &mh, 0) < 0) _exit(11);
  iov.iov_len = sizeof p;
  if (os_syscall_recvmsg(fd, &mh, 0) < static_cast<ssize_t>(sizeof p.h)) _exit(12);
  for (uint32_t sap = mts_wire::kFirstClientSap; sap <= last_sap; sap++) {
    for (int t = 1; t <= 2 * tokens; t++) {
      uint32_t token = static_cast<uint32_t>((t + 1) / 2);
      memset(&p, 0, sizeof p);
      p.h.version = mts_wire::kVersion;
      p.h.kind = mts_wire::kFrameData;
      p.h.flags = mts_wire::kFlagFirst | (t % 2 ? mts_wire::kFlagReply : mts_wire::kFlagOneway);
      p.h.dst_node = 0xfe000000u;
      p.h.dst_sap = sap;
      p.h.src_sap = 284;
      p.h.opcode = 86017;
      p.h.token = t % 2 ? token : 0;
      p.h.msg_len = kMsgSize;
      uint16_t head[2] = {16, kOp};
      memcpy(p.body, head, sizeof head);
      uint32_t words[3] = {666, 0, token};
      memcpy(p.body + 16, words, sizeof words);
      iov.iov_len = sizeof p;
      if (os_syscall_sendmsg(fd, &mh, 0) != static_cast<ssize_t>(sizeof p)) _exit(13);
    }
  }
  _exit(0);
}

TEST_F(ExchangeTest, ForgedRepliesFromAnotherProcessChangeNothing) {
  Register();
  const uint32_t victim = mts_sap_get(tcp_get_qh());
  ASSERT_GE(victim, mts_wire::kFirstClientSap);
  // The stack answers only once the forger is done and the hub has read
  // all of it, so that every forged reply arrives before the real one.
  std::atomic<bool> got{false};
  mts::Message req = {};
  std::vector<uint8_t> answer;
  stack_->Serve(284, [&](mts::Hub &, const mts::Message &m) {
    req = m;
    req.data = nullptr;  // valid during the call only
    answer = ReplyTo(m, 222);
    got = true;
  });
  ASSERT_EQ(Send(), 0);
  constexpr int kTokens = 16;
  const uint32_t last = victim + 4;
  pid_t forger = os_syscall_fork();
  if (forger == 0) ForgeReplies(stack_->dir() + "/hub", last, kTokens);
  ASSERT_GT(forger, 0);
  int status = 0;
  ASSERT_EQ(waitpid(forger, &status, 0), forger);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const uint64_t forged = uint64_t{last - mts_wire::kFirstClientSap + 1} * 2 * kTokens;
  auto t0 = Clock::now();
  // A message for a SAP that no longer exists counts as unknown instead.
  auto refused = [&] {
    mts::HubStats st = stack_->Stats();
    return st.refused_routes + st.unknown_sap;
  };
  while ((!got || refused() < forged) && SecondsSince(t0) < 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(got.load());
  EXPECT_EQ(refused(), forged);
  EXPECT_GE(stack_->Stats().refused_routes, forged / 2);
  stack_->Run([&](mts::Hub &hub) { SendReply(hub, req, req.token, answer); });
  StackReply *reply;
  ASSERT_EQ(tcp_wait_msg_manage_eintr(kOp, &reply, true, nullptr), 0);
  EXPECT_EQ(raw32(reply, 16), 222u);
  EXPECT_EQ(raw32(reply, 20), 0u);
  tcp_release_reply();
  uint8_t info[kMtsInfoSize];
  ASSERT_EQ(mts_sap_info_get(tcp_get_qh(), info), 0);
  EXPECT_EQ(raw32(info, kMtsInfoMsgsOffset), 0u) << "nothing forged is left on the queue";
}

TEST_F(ExchangeTest, BoundedWaitLimits) {
  Register();
  const struct timeval short_limit = {0, 300000};
  struct Case {
    const char *what;
    const struct timeval *limit;
    int delay_ms;
    double min_s, max_s;
    int rc;
  } cases[] = {
      {"no reply, default limit", nullptr, -1, 1.9, 3.0, -1},
      {"no reply, given limit", &short_limit, -1, 0.25, 1.2, -1},
      {"reply within the limit", nullptr, 100, 0.05, 1.5, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    stack_->Next(kOp, c.delay_ms < 0 ? Answer::None() : Answer::Ok(5).Delay(c.delay_ms));
    auto t0 = Clock::now();
    errno = 0;
    uint32_t result = 0;
    int rc = ExchangeAndRelease(&result, false, c.limit);
    double took = SecondsSince(t0);
    EXPECT_EQ(rc, c.rc);
    if (c.rc == -1) {
      EXPECT_EQ(errno, EIO);
    } else {
      EXPECT_EQ(result, 5u);
    }
    EXPECT_GE(took, c.min_s);
    EXPECT_LT(took, c.max_s);
    EXPECT_EQ(tcp_api_get_thread_info()->ref_valid, 0u);
  }
}

TEST_F(ExchangeTest, InterruptedBoundedWaitKeepsItsLimit) {
  InstallInterruptingHandler();
  Register();
  memset(opcodehitstats, 0, sizeof opcodehitstats);
  stack_->Always(kOp, Answer::None());
  const struct timeval limit = {1, 0};
  int rc = 0, err = 0;
  double took = 0;
  std::thread t([&] {
    auto t0 = Clock::now();
    rc = ExchangeAndRelease(nullptr, false, &limit);
    err = errno;
    took = SecondsSince(t0);
  });
  ASSERT_TRUE(stack_->WaitFor(kOp, 1));
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    pthread_kill(t.native_handle(), SIGUSR1);
  }
  t.join();
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, EIO);
  // Each interrupted select goes on with the time the kernel left it.
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 1.5);
  EXPECT_EQ(opcodehitstats[kOp], 0u);
}

TEST_F(ExchangeTest, ThreadWithoutQueueFailsWithTheBindsErrno) {
  Register();
  stack_->Stop();
  int rc = 0, err = 0;
  // A new thread has no queue yet, and there is no hub to bind one.
  std::thread t([&] {
    rc = Send();
    err = errno;
  });
  t.join();
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, ENOENT);
}

TEST_F(ExchangeTest, LateReplyOfAbandonedRequestIsDroppedByTheNextWait) {
  Register();
  const struct timeval limit = {0, 200000};
  stack_->Next(kOp, Answer::Ok(111).Delay(500));
  ASSERT_EQ(ExchangeAndRelease(nullptr, false, &limit), -1);
  EXPECT_EQ(errno, EIO);
  // Let the late reply land in the queue ahead of the next one.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  stack_->Next(kOp, Answer::Ok(222));
  uint32_t result = 0;
  ASSERT_EQ(ExchangeAndRelease(&result), 0);
  EXPECT_EQ(result, 222u);
}

TEST_F(ExchangeTest, InterruptedWaitKeepsWaiting) {
  InstallInterruptingHandler();
  Register();
  struct Case {
    int eintr_ret;
    uint32_t hits;
  } cases[] = {{1, 2}, {0, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE("tcp_api_eintr_ret " + std::to_string(c.eintr_ret));
    tcp_api_eintr_ret = c.eintr_ret;
    memset(opcodehitstats, 0, sizeof opcodehitstats);
    stack_->ClearRequests();
    stack_->Next(kOp, Answer::Ok(333).Delay(700));
    int rc = -1;
    uint32_t result = 0;
    std::thread t([&] { rc = ExchangeAndRelease(&result); });
    ASSERT_TRUE(stack_->WaitFor(kOp, 1));
    for (int i = 0; i < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      pthread_kill(t.native_handle(), SIGUSR1);
    }
    t.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(result, 333u);
    for (int op = 0; op < tcp_proto::kOpcodeCount; ++op)
      EXPECT_EQ(opcodehitstats[op], op == kOp ? c.hits : 0u) << op;
    for (int i = 0; i < kStatWords; ++i) EXPECT_EQ(netclt_stats[i], 0u) << i;
  }
  tcp_api_eintr_ret = 1;
}

void *WaitForever(void *) {
  // No reply is coming: only a cancellation ends this.
  ExchangeAndRelease();
  return nullptr;
}

TEST_F(ExchangeTest, InterruptedWaitIsACancellationPointWhenEintrRetIsZero) {
  InstallInterruptingHandler();
  Register();
  tcp_api_eintr_ret = 0;
  stack_->Always(kOp, Answer::None());
  size_t before = stack_->Queues().size();
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, WaitForever, nullptr), 0);
  ASSERT_TRUE(stack_->WaitFor(kOp, 1));
  ASSERT_EQ(stack_->Queues().size(), before + 1);
  uint32_t sap = stack_->Queues().back().sap;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(pthread_cancel(t), 0);
  pthread_kill(t, SIGUSR1);
  void *ret = nullptr;
  ASSERT_EQ(pthread_join(t, &ret), 0);
  EXPECT_EQ(ret, PTHREAD_CANCELED);
  // The cancelled thread's context went with it.
  EXPECT_TRUE(WaitQueueGone(sap));
  tcp_api_eintr_ret = 1;
}

TEST_F(ExchangeTest, ReplyShorterThanTheRequestIsRefused) {
  Register();
  struct Case {
    size_t length;
    int rc;
  } cases[] = {{32, -1}, {100, -1}, {851, -1}, {852, 0}, {4000, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE("reply of " + std::to_string(c.length) + " bytes");
    stack_->Next(kOp, Answer::Ok(9).Length(c.length));
    errno = 0;
    uint32_t result = 0;
    int rc = ExchangeAndRelease(&result);
    EXPECT_EQ(rc, c.rc);
    if (c.rc == -1) {
      EXPECT_EQ(errno, EPROTO);
    } else {
      EXPECT_EQ(result, 9u);
    }
    EXPECT_EQ(tcp_api_get_thread_info()->ref_valid, 0u);
  }
  // The thread goes on talking to the stack as before.
  uint32_t result = 0;
  stack_->Next(kOp, Answer::Ok(10));
  EXPECT_EQ(ExchangeAndRelease(&result), 0);
  EXPECT_EQ(result, 10u);
}

TEST_F(ExchangeTest, StackGoneMidWaitFailsTheWait) {
  Register();
  struct Case {
    const char *what;
    Answer answer;
    bool block;
    bool restart;
  } cases[] = {
      {"connection dropped, blocking", Answer::DropConnection(), true, false},
      {"connection dropped, bounded", Answer::DropConnection(), false, false},
      {"hub stopped, blocking", Answer::StopHub(), true, true},
      {"hub stopped, bounded", Answer::StopHub(), false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    stack_->Next(kOp, c.answer);
    int rc = 0, err = 0;
    double took = 0;
    // A thread of its own each time: the queue of the last one is dead.
    std::thread t([&] {
      auto t0 = Clock::now();
      const struct timeval limit = {10, 0};
      rc = ExchangeAndRelease(nullptr, c.block, &limit);
      err = errno;
      took = SecondsSince(t0);
    });
    t.join();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, ECONNRESET);
    EXPECT_LT(took, 2.0);
    if (c.restart) {
      ASSERT_EQ(stack_->Start(), 0);
    }
  }
}

TEST_F(ExchangeTest, SecondReleaseDoesNothing) {
  Register();
  ASSERT_EQ(Exchange(nullptr), 0);
  ThreadInfo *ti = tcp_api_get_thread_info();
  ASSERT_EQ(ti->ref_valid, 1u);
  tcp_release_reply();
  EXPECT_EQ(ti->ref_valid, 0u);
  tcp_release_reply();
  EXPECT_EQ(ti->ref_valid, 0u);
  // A reply given back twice would hand its buffer to two later replies.
  stack_->Next(kOp, Answer::Ok(1));
  stack_->Next(kOp, Answer::Ok(2));
  uint32_t first = 0, second = 0;
  ASSERT_EQ(Exchange(&first), 0);
  StackReply *held = static_cast<StackReply *>(mts_payload_get(ti->reply_ref));
  std::thread other([&] { ExchangeAndRelease(&second); });
  other.join();
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  EXPECT_EQ(raw32(held, 16), 1u);
  tcp_release_reply();
}

std::string Comm() {
  char buf[64] = {};
  FILE *f = fopen("/proc/self/comm", "r");
  if (f == nullptr) return "";
  if (fgets(buf, sizeof buf, f) == nullptr) buf[0] = '\0';
  fclose(f);
  buf[strcspn(buf, "\n")] = '\0';
  return buf;
}

TEST(QueueName, GivenDerivedAndFallback) {
  const std::string pid_name = "tcp_clt_" + std::to_string(getpid());
  const std::string long_name(40, 'q');
  // A process id above the kernel's largest: no process, no name.
  const pid_t no_such_pid = 0x3fffffff;
  struct Case {
    const char *given;
    pid_t main_pid_value;
    std::string expected;
  } cases[] = {
      {"abc", getpid(), "abc"},
      {long_name.c_str(), getpid(), std::string(31, 'q')},
      {"", getpid(), Comm()},
      {nullptr, getpid(), Comm()},
      {nullptr, no_such_pid, pid_name},
      {"", no_such_pid, pid_name},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.given == nullptr ? "(null)" : c.given);
    main_pid = c.main_pid_value;
    char buf[40];
    memset(buf, 0x7f, sizeof buf);
    tcp_queue_name(c.given, buf);
    ASSERT_NE(memchr(buf, '\0', 32), nullptr);
    EXPECT_EQ(std::string(buf), c.expected);
    for (size_t i = 32; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 0x7f) << i;
  }
  main_pid = 0;
}

}  // namespace

namespace tcp_test {
namespace {

// A blocking wait waits for its answer as long as the stack lives, and
// fails within two quiet intervals once the stack no longer answers at all.
TEST_F(ExchangeTest, BlockingWaitTellsASlowAnswerFromAHungStack) {
  Register();
  // Alive: the answer takes three quiet intervals, the probes are answered.
  stack_->Next(kOp, Answer::Ok(7).Delay(3500));
  uint32_t result = 0;
  auto t0 = Clock::now();
  EXPECT_EQ(ExchangeAndRelease(&result), 0) << strerror(errno);
  EXPECT_EQ(result, 7u);
  EXPECT_GE(SecondsSince(t0), 3.4);
  EXPECT_GE(stack_->Requests(kOpHello).size(), 2u) << "asked whether it lives while it was quiet";

  // Hung: neither the request nor the probe is answered.
  stack_->ClearRequests();
  stack_->Always(kOpHello, Answer::None());
  stack_->Next(kOp, Answer::None());
  t0 = Clock::now();
  errno = 0;
  EXPECT_EQ(ExchangeAndRelease(), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  double took = SecondsSince(t0);
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, 6.0);
  EXPECT_EQ(stack_->Requests(kOpHello).size(), 1u);
  // The request is withdrawn, so that a stack that wakes up serves nobody.
  ASSERT_TRUE(stack_->WaitFor(kOpCancel, 1));
  EXPECT_EQ(stack_->Requests(kOpCancel)[0].u32(32), stack_->Requests(kOp)[0].token);
}

// A registration whose OP_REGISTER the stack never answers ends.
TEST_F(ExchangeTest, RegistrationWithAStackThatStopsAnsweringEnds) {
  stack_->Next(kOpHello, Answer::Ok());
  stack_->Always(kOpHello, Answer::None());
  stack_->Next(kOpRegister, Answer::None());
  auto t0 = Clock::now();
  EXPECT_EQ(tcp_clt_init("hung"), 0);
  EXPECT_LT(SecondsSince(t0), 6.0);
  EXPECT_EQ(tcp_is_setup_done(), 0);
}

}  // namespace
}  // namespace tcp_test
