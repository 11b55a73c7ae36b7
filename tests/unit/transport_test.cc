// The message transport: the client side (mts_*) against an in-process hub.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/mts/frame.h"
#include "platform/mts/log.h"
#include "platform/mts/mts.h"
#include "platform/mts/ring.h"
#include "tests/support/fake_stack.h"
#include "tests/support/wire_offsets.h"

namespace {

using tcp_test::FakeStack;

constexpr uint32_t kEchoSap = 300;
constexpr uint32_t kNode = wire::kStackNode;
constexpr uint32_t kOpc = wire::kMtsOpcode;

using Clock = std::chrono::steady_clock;

int64_t ms_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

uint64_t fnv(const uint8_t *p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    v[i] = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

MtsRecvOptions recv_opts(uint32_t mode, uint32_t timeout = 0, uint32_t peek = 0,
                         uint32_t batch = 0) {
  MtsRecvOptions o = {};
  o.word0 = 1;
  o.mode = mode;
  o.timeout = timeout;
  o.peek = peek;
  o.batch = batch;
  return o;
}

MtsSendOptions send_opts(bool oneway, const struct iovec *pieces = nullptr, uint32_t n = 0) {
  MtsSendOptions o = {};
  o.word0 = 1;
  o.oneway = oneway ? 1 : 0;
  o.pieces = pieces;
  o.npieces = n;
  return o;
}

// A bound queue, unbound when it goes.
struct Queue {
  int fd;
  explicit Queue(int kind = kMtsBindThread, const char *name = "q")
      : fd(mts_bind(kind, -1, kMtsBindTemplate, name)) {}
  ~Queue() {
    if (fd >= 0) mts_unbind(fd, 0);
  }
  uint32_t sap() const { return mts_sap_get(fd); }
  uint32_t queued() const {
    uint8_t info[kMtsInfoSize];
    if (mts_sap_info_get(fd, info) != 0) return ~0u;
    uint32_t n;
    memcpy(&n, info + kMtsInfoMsgsOffset, 4);
    return n;
  }
  uint32_t queued_bytes() const {
    uint8_t info[kMtsInfoSize];
    mts_sap_info_get(fd, info);
    uint32_t n;
    memcpy(&n, info + kMtsInfoBytesOffset, 4);
    return n;
  }
};

// A received message copied out of its handle.
struct Got {
  int rc = -1;
  int err = 0;
  uint32_t token = 0;
  std::vector<uint8_t> data;
};

Got recv_copy(int fd, MtsRecvOptions *o) {
  Got g;
  uint8_t h[kMtsHandleSize];
  g.rc = mts_recv(fd, h, o);
  g.err = g.rc == 0 ? 0 : errno;
  if (g.rc == 0) {
    auto *p = static_cast<uint8_t *>(mts_payload_get(h));
    g.data.assign(p, p + mts_payload_size(h));
    g.token = mts_rr_token_get(h);
    mts_drop(fd, h);
  }
  return g;
}

bool wait_until(const std::function<bool()> &cond, int timeout_ms = 5000) {
  auto t0 = Clock::now();
  while (!cond()) {
    if (ms_since(t0) > timeout_ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class TransportTest : public ::testing::Test {
 protected:
  explicit TransportTest(int64_t reassembly_timeout_ms = 10000, int helpers = 0)
      : stack(reassembly_timeout_ms, helpers) {
    // Echoes every message that awaits a reply, message and attached bytes.
    stack.Serve(kEchoSap, [](mts::Hub &hub, const mts::Message &m) {
      if (m.oneway) return;
      struct iovec piece = {const_cast<uint8_t *>(m.data), m.size};
      hub.reply(m, &piece, 1);
    });
  }

  // Sends to the echo SAP and waits for the reply with the same token.
  Got round_trip(int fd, const void *msg, uint32_t len, const struct iovec *pieces = nullptr,
                 uint32_t n = 0) {
    MtsSendOptions so = send_opts(false, pieces, n);
    uint8_t sent[kMtsHandleSize];
    Got g;
    if (mts_send(fd, kNode, kEchoSap, kOpc, msg, len, sent, 0, &so) != 0) {
      g.err = errno;
      return g;
    }
    uint32_t token = mts_rr_token_get(sent);
    mts_drop(fd, sent);
    MtsRecvOptions ro = recv_opts(kMtsRecvWait, 10);
    g = recv_copy(fd, &ro);
    if (g.rc == 0 && g.token != token) {
      g.rc = -1;
      g.err = -1;
    }
    return g;
  }

  FakeStack stack;
};

// The rings' wake-ups sent by the hub's thread (0) or by helper threads
// beside it, which send them after the hub has gone on.
class TransportRingsTest : public TransportTest, public ::testing::WithParamInterface<int> {
 protected:
  TransportRingsTest() : TransportTest(10000, GetParam()) {}
};

TEST_F(TransportTest, BindGivesFreshSapsTheTgidAndCloseOnExecByKind) {
  struct Case {
    int kind;
    bool cloexec;
  } cases[] = {{kMtsBindThread, true}, {kMtsBindSocket, false}};
  std::set<uint32_t> saps;
  uint32_t last = 0;
  for (int round = 0; round < 2; round++) {
    for (const Case &c : cases) {
      Queue q(c.kind, "bindtest");
      ASSERT_GE(q.fd, 0) << strerror(errno);
      EXPECT_GT(q.sap(), 764u);
      EXPECT_GT(q.sap(), last) << "SAPs are never reused";
      last = q.sap();
      saps.insert(q.sap());
      uint32_t tgid = 0;
      ASSERT_EQ(mts_sap_tgid_get(q.fd, &tgid), 0);
      EXPECT_EQ(tgid, static_cast<uint32_t>(getpid()));
      EXPECT_EQ((fcntl(q.fd, F_GETFD) & FD_CLOEXEC) != 0, c.cloexec) << "kind " << c.kind;
      auto info = stack.WaitQueue("bindtest");
      ASSERT_TRUE(info.has_value());
    }
  }
  EXPECT_EQ(saps.size(), 4u);
  // A hub restarted in the same life keeps counting.
  stack.Stop();
  ASSERT_EQ(stack.Start(), 0);
  Queue again;
  ASSERT_GE(again.fd, 0);
  EXPECT_GT(again.sap(), last);
  EXPECT_EQ(mts_sap_get(12345), 0u);
  uint32_t tgid;
  EXPECT_EQ(mts_sap_tgid_get(12345, &tgid), -1);
  EXPECT_EQ(errno, EBADF);
}

// A bind short of descriptors fails with EMFILE, as making a socket would:
// with no room for the queue's connection, and with room for it but not
// for the counter block that the hub's answer brings along.
TEST_F(TransportTest, ABindShortOfDescriptorsFailsWithEmfile) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit codes name the first check that failed.
    int lowest = dup(0);
    close(lowest);
    struct rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    for (int room : {0, 1}) {
      lim.rlim_cur = static_cast<rlim_t>(lowest + room);
      if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(10);
      errno = 0;
      int q = mts_bind(kMtsBindSocket, -1, kMtsBindTemplate, "short");
      if (q != -1 || errno != EMFILE) _exit(11 + room);
    }
    lim.rlim_cur = static_cast<rlim_t>(lowest + 2);
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(13);
    int q = mts_bind(kMtsBindSocket, -1, kMtsBindTemplate, "short");
    if (q < 0) _exit(14);
    mts_unbind(q, 0);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(TransportTest, AProgramThatClearsItsEnvironmentKeepsItsHub) {
  // As nginx's workers do once they have started: the environment goes
  // but for what the configuration names.
  Queue first;
  ASSERT_GE(first.fd, 0);
  std::string dir = getenv("MTS_DIR");
  unsetenv("MTS_DIR");
  std::string xdg = getenv("XDG_RUNTIME_DIR") != nullptr ? getenv("XDG_RUNTIME_DIR") : "";
  unsetenv("XDG_RUNTIME_DIR");
  Queue later(kMtsBindSocket, "after clearenv");
  EXPECT_GE(later.fd, 0) << strerror(errno);
  EXPECT_TRUE(stack.WaitQueue("after clearenv").has_value()) << "the later queue reached the same hub";
  setenv("MTS_DIR", dir.c_str(), 1);
  if (!xdg.empty()) setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
}

TEST(TransportNoHub, BindFailsAtOnceWithTheConnectError) {
  char dir[] = "/tmp/mtsnohub-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string sock = std::string(dir) + "/hub";
  // A socket file that nothing listens on any more.
  int stale = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  strcpy(a.sun_path, sock.c_str());
  setenv("MTS_DIR", dir, 1);
  struct Case {
    bool make_stale;
    int err;
  } cases[] = {{false, ENOENT}, {true, ECONNREFUSED}};
  for (const Case &c : cases) {
    if (c.make_stale) {
      ASSERT_EQ(bind(stale, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)), 0);
      close(stale);
    }
    auto t0 = Clock::now();
    EXPECT_EQ(mts_bind(kMtsBindThread, -1, kMtsBindTemplate, "x"), -1);
    EXPECT_EQ(errno, c.err);
    EXPECT_LT(ms_since(t0), 500);
  }
  unlink(sock.c_str());
  rmdir(dir);
  unsetenv("MTS_DIR");
}

TEST_P(TransportRingsTest, RepliesComeBackInOrderWithTheirTokens) {
  Queue q;
  ASSERT_GE(q.fd, 0);
  // Pipelined requests of assorted sizes, some with attached pieces.
  constexpr int kCount = 64;
  std::vector<std::vector<uint8_t>> msgs, tails;
  std::vector<uint32_t> tokens;
  for (int i = 0; i < kCount; i++) {
    msgs.push_back(pattern(1 + (i * 397) % 3000, i));
    tails.push_back(pattern((i % 3) * 500, i + 1000));
    struct iovec piece = {tails[i].data(), tails[i].size()};
    MtsSendOptions so = send_opts(false, &piece, tails[i].empty() ? 0 : 1);
    uint8_t h[kMtsHandleSize];
    ASSERT_EQ(mts_send(q.fd, kNode, kEchoSap, kOpc, msgs[i].data(),
                       static_cast<uint32_t>(msgs[i].size()), h, 0, &so), 0);
    tokens.push_back(mts_rr_token_get(h));
    EXPECT_NE(tokens.back(), 0u);
    EXPECT_EQ(mts_drop(q.fd, h), 0);
  }
  EXPECT_EQ(std::set<uint32_t>(tokens.begin(), tokens.end()).size(), tokens.size());
  for (int i = 0; i < kCount; i++) {
    MtsRecvOptions ro = recv_opts(kMtsRecvWait, 10);
    Got g = recv_copy(q.fd, &ro);
    ASSERT_EQ(g.rc, 0) << strerror(g.err);
    EXPECT_EQ(g.token, tokens[i]);
    std::vector<uint8_t> want = msgs[i];
    want.insert(want.end(), tails[i].begin(), tails[i].end());
    EXPECT_EQ(g.data, want) << "message " << i;
  }
  // One-way messages carry no token and are not answered.
  MtsSendOptions oneway = send_opts(true);
  uint8_t h[kMtsHandleSize];
  ASSERT_EQ(mts_send(q.fd, kNode, kEchoSap, kOpc, "x", 1, h, 0, &oneway), 0);
  EXPECT_EQ(mts_rr_token_get(h), 0u);
  ASSERT_TRUE(stack.WaitFor(0, 1));
  MtsRecvOptions nowait = recv_opts(kMtsRecvNoWait);
  EXPECT_EQ(recv_copy(q.fd, &nowait).err, ENOMSG);
}

TEST_F(TransportTest, LargeMessagesAreFragmentedAndReassembledIntact) {
  Queue q;
  ASSERT_GE(q.fd, 0);
  const size_t p = mts_wire::kPacketData;
  struct Case {
    size_t msg;
    std::vector<size_t> pieces;
  } cases[] = {
      {p - 1, {}}, {p, {}}, {p + 1, {}}, {852, {p, 1}},
      {5u << 20, {3u << 20, 0, 12345}},  // several MiB, split across pieces
  };
  uint32_t seed = 1;
  for (const Case &c : cases) {
    std::vector<uint8_t> msg = pattern(c.msg, seed++);
    std::vector<std::vector<uint8_t>> bufs;
    std::vector<struct iovec> iov;
    std::vector<uint8_t> whole = msg;
    for (size_t n : c.pieces) {
      bufs.push_back(pattern(n, seed++));
      whole.insert(whole.end(), bufs.back().begin(), bufs.back().end());
    }
    for (auto &b : bufs) iov.push_back({b.data(), b.size()});
    Got g = round_trip(q.fd, msg.data(), static_cast<uint32_t>(msg.size()), iov.data(),
                       static_cast<uint32_t>(iov.size()));
    ASSERT_EQ(g.rc, 0) << "size " << c.msg << ": " << strerror(g.err);
    ASSERT_EQ(g.data.size(), whole.size());
    EXPECT_EQ(fnv(g.data.data(), g.data.size()), fnv(whole.data(), whole.size()))
        << "size " << c.msg;
  }
  EXPECT_EQ(q.queued(), 0u);
  EXPECT_EQ(q.queued_bytes(), 0u);
  EXPECT_EQ(stack.Stats().bad_packets, 0u);

  // Beyond the limit: refused before anything leaves.
  std::vector<uint8_t> mib(1u << 20);
  std::vector<struct iovec> many(kMtsMaxMessage / mib.size(), {mib.data(), mib.size()});
  MtsSendOptions so = send_opts(false, many.data(), static_cast<uint32_t>(many.size()));
  EXPECT_EQ(mts_send(q.fd, kNode, kEchoSap, kOpc, "x", 1, nullptr, 0, &so), -1);
  EXPECT_EQ(errno, EMSGSIZE);
}

TEST_F(TransportTest, QueuedCountShowsEveryMessageThatArrivedAndIsExactWhenIdle) {
  Queue dst(kMtsBindSocket, "dst");
  ASSERT_GE(dst.fd, 0);
  // The senders' one-way messages come back to dst from the hub, as the
  // stack delivers datagrams.
  constexpr uint32_t kRelaySap = 301;
  const uint32_t dst_sap = dst.sap();
  stack.Serve(kRelaySap, [dst_sap](mts::Hub &hub, const mts::Message &m) {
    mts::SendHow how;
    how.flags = mts_wire::kFlagOneway;
    how.src_sap = kRelaySap;
    struct iovec piece = {const_cast<uint8_t *>(m.data), m.size};
    hub.send(dst_sap, how, &piece, 1);
  });
  constexpr int kSenders = 4;
  constexpr int kEach = 2000;
  std::atomic<int> sent{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; s++) {
    senders.emplace_back([&, s] {
      Queue src(kMtsBindThread, "src");
      MtsSendOptions so = send_opts(true);
      for (int i = 0; i < kEach; i++) {
        uint32_t word = static_cast<uint32_t>(s << 16 | i);
        if (mts_send(src.fd, kNode, kRelaySap, kOpc, &word, 4, nullptr, 0, &so) == 0) sent++;
      }
    });
  }
  // The hub counts a message before it writes it: whenever the queue is
  // readable, what made it so is counted. The reader takes as many as the
  // count shows, without waiting; one not written yet comes later.
  int received = 0;
  int broken = 0;
  auto t0 = Clock::now();
  while (received < kSenders * kEach * 3 / 4 && ms_since(t0) < 20000) {
    struct pollfd p = {dst.fd, POLLIN, 0};
    bool readable = poll(&p, 1, 0) == 1;
    uint32_t n = dst.queued();
    if (readable && (n == 0 || n > 0x7fffffffu)) broken++;
    for (uint32_t i = 0; i < n && i < 0x7fffffffu; i++) {
      MtsRecvOptions nowait = recv_opts(kMtsRecvNoWait);
      Got g = recv_copy(dst.fd, &nowait);
      if (g.rc != 0) {
        EXPECT_EQ(g.err, ENOMSG);
        break;
      }
      received++;
    }
  }
  for (auto &t : senders) t.join();
  EXPECT_EQ(broken, 0) << "the queue was readable with nothing counted";
  ASSERT_EQ(sent.load(), kSenders * kEach);
  int left = kSenders * kEach - received;
  ASSERT_TRUE(wait_until([&] { return dst.queued() == static_cast<uint32_t>(left); }))
      << "idle count " << dst.queued() << ", queued " << left;
  EXPECT_EQ(dst.queued_bytes(), static_cast<uint32_t>(left) * 4);
  // Counted, but not all written yet: the kernel reports room on a unix
  // socket only once its buffer is down to a quarter, so what the hub holds
  // for a reader that fell behind comes as this one takes the rest.
  for (int i = 0; i < left; i++) {
    MtsRecvOptions wait = recv_opts(kMtsRecvWait, 10);
    ASSERT_EQ(recv_copy(dst.fd, &wait).rc, 0) << "message " << i << " of " << left;
  }
  EXPECT_EQ(dst.queued(), 0u);
  MtsRecvOptions nowait = recv_opts(kMtsRecvNoWait);
  EXPECT_EQ(recv_copy(dst.fd, &nowait).err, ENOMSG);
}

// A client that closes its queue with a message of the hub's unread makes
// the hub's next receive on that connection fail with ECONNRESET, before
// the packets the client sent ahead of its close; those, and what lies in a
// thread queue's request ring, still arrive.
TEST_F(TransportTest, WhatAQueueSentBeforeItClosedArrivesThoughItLeftAMessageUnread) {
  constexpr uint32_t kSinkSap = 302;
  constexpr int kCount = 200;
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  int got = 0;
  // The first message holds the hub until the queue has gone, so that the
  // others are still in the connection or the ring when it closes.
  stack.Serve(kSinkSap, [&](mts::Hub &, const mts::Message &) {
    std::unique_lock<std::mutex> lock(mu);
    if (got++ == 0) {
      cv.notify_all();
      cv.wait(lock, [&] { return closed; });
    }
  });
  for (int kind : {kMtsBindSocket, kMtsBindThread}) {
    SCOPED_TRACE(kind == kMtsBindSocket ? "socket queue" : "thread queue");
    {
      std::lock_guard<std::mutex> lock(mu);
      got = 0;
      closed = false;
    }
    auto q = std::make_unique<Queue>(kind, "closing");
    ASSERT_GE(q->fd, 0);
    ASSERT_EQ(stack.SendTo(q->sap(), "x", 1), 0);
    ASSERT_TRUE(wait_until([&] { return q->queued() == 1; }));
    MtsSendOptions so = send_opts(true);
    for (int i = 0; i < kCount; i++) ASSERT_EQ(mts_send(q->fd, kNode, kSinkSap, kOpc, &i, 4, nullptr, 0, &so), 0);
    {
      std::unique_lock<std::mutex> lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return got > 0; }));
    }
    q.reset();
    {
      std::lock_guard<std::mutex> lock(mu);
      closed = true;
    }
    cv.notify_all();
    EXPECT_TRUE(wait_until([&] {
      std::lock_guard<std::mutex> lock(mu);
      return got == kCount;
    })) << [&] {
      std::lock_guard<std::mutex> lock(mu);
      return got;
    }() << " of " << kCount << " arrived";
  }
}

TEST_F(TransportTest, BatchReceiveTakesUpToTheLimitAndDropGenericClearsHandles) {
  Queue q(kMtsBindSocket, "batch");
  ASSERT_GE(q.fd, 0);
  for (uint32_t i = 0; i < 60; i++) ASSERT_EQ(stack.SendTo(q.sap(), &i, 4), 0);
  ASSERT_TRUE(wait_until([&] { return q.queued() == 60; }));
  uint8_t slots[50 * kMtsHandleSize];
  uint32_t next = 0;
  for (uint32_t expect : {50u, 10u}) {
    MtsRecvOptions o = recv_opts(kMtsRecvWait, 0, 0, 50);
    ASSERT_EQ(mts_recv(q.fd, slots, &o), 0);
    ASSERT_EQ(o.batch, expect);
    for (uint32_t i = 0; i < expect; i++) {
      uint8_t *h = slots + i * kMtsHandleSize;
      ASSERT_EQ(mts_payload_size(h), 4u);
      uint32_t v;
      memcpy(&v, mts_payload_get(h), 4);
      EXPECT_EQ(v, next++);
    }
    EXPECT_EQ(q.queued(), 60 - next);
    const uint32_t arg[2] = {expect, 1};
    ASSERT_EQ(mts_drop_generic(q.fd, slots, arg), 0);
    for (uint32_t i = 0; i < expect; i++) {
      uint32_t magic;
      memcpy(&magic, slots + i * kMtsHandleSize, 4);
      EXPECT_NE(magic, kMtsHandleMagic);
    }
    EXPECT_EQ(mts_drop(q.fd, slots), -1) << "a cleared handle is never given back twice";
  }
  MtsRecvOptions nowait = recv_opts(kMtsRecvNoWait, 0, 0, 50);
  EXPECT_EQ(mts_recv(q.fd, slots, &nowait), -1);
  EXPECT_EQ(errno, ENOMSG);
}

TEST_F(TransportTest, PeekLeavesTheMessageQueued) {
  // A message of one packet is peeked at in the kernel's buffer; a larger
  // one is taken off the connection and kept for the next receive, still
  // counted, and the descriptor stays readable, alone on the queue too.
  const std::vector<uint8_t> one = {11, 0, 0, 0}, two = {22, 0, 0, 0};
  const std::vector<uint8_t> large = pattern(3u << 20, 5);
  struct Case {
    const char *what;
    std::vector<std::vector<uint8_t>> msgs;
  } cases[] = {
      {"one packet", {one, two}},
      {"several packets", {large, two}},
      {"several packets, alone", {large}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Queue q(kMtsBindSocket, "peek");
    ASSERT_GE(q.fd, 0);
    for (const auto &m : c.msgs) ASSERT_EQ(stack.SendTo(q.sap(), m.data(), m.size()), 0);
    for (size_t i = 0; i < c.msgs.size(); i++) {
      uint32_t left = static_cast<uint32_t>(c.msgs.size() - i);
      for (uint32_t peek : {1u, 1u, 0u}) {
        MtsRecvOptions o = recv_opts(kMtsRecvWait, 5, peek);
        Got g = recv_copy(q.fd, &o);
        ASSERT_EQ(g.rc, 0) << strerror(g.err);
        EXPECT_TRUE(g.data == c.msgs[i]) << "message " << i << ", " << g.data.size() << " bytes";
        uint32_t want = peek ? left : left - 1;
        EXPECT_TRUE(wait_until([&] { return q.queued() == want; })) << q.queued() << " queued";
        struct pollfd p = {q.fd, POLLIN, 0};
        if (peek) {
          EXPECT_EQ(poll(&p, 1, 5000), 1) << "a peeked message keeps the queue readable";
        }
      }
    }
    MtsRecvOptions nowait = recv_opts(kMtsRecvNoWait);
    EXPECT_EQ(recv_copy(q.fd, &nowait).err, ENOMSG);
    EXPECT_EQ(q.queued(), 0u);
    EXPECT_EQ(q.queued_bytes(), 0u);
  }
}

void on_usr1(int) {}

TEST_F(TransportTest, ReceiveModesReportEmptyTimeoutAndInterruption) {
  struct sigaction sa = {};
  sa.sa_handler = on_usr1;  // no SA_RESTART: the receive sees EINTR
  sigaction(SIGUSR1, &sa, nullptr);
  struct Case {
    const char *what;
    MtsRecvOptions opts;
    bool signal;
    int err;
    int64_t min_ms, max_ms;
  } cases[] = {
      {"no wait", recv_opts(kMtsRecvNoWait), false, ENOMSG, 0, 200},
      {"time-out", recv_opts(kMtsRecvWait, 1), false, ETIMEDOUT, 900, 3000},
      {"signal while waiting", recv_opts(kMtsRecvWait), true, EINTR, 150, 3000},
      {"signal during a time-out", recv_opts(0, 5), true, EINTR, 150, 3000},
  };
  Queue q;
  ASSERT_GE(q.fd, 0);
  for (Case &c : cases) {
    pthread_t self = pthread_self();
    std::thread poke;
    if (c.signal) {
      poke = std::thread([self] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        pthread_kill(self, SIGUSR1);
      });
    }
    auto t0 = Clock::now();
    Got g = recv_copy(q.fd, &c.opts);
    int64_t took = ms_since(t0);
    if (poke.joinable()) poke.join();
    EXPECT_EQ(g.rc, -1) << c.what;
    EXPECT_EQ(g.err, c.err) << c.what << ": " << strerror(g.err);
    EXPECT_GE(took, c.min_ms) << c.what;
    EXPECT_LE(took, c.max_ms) << c.what;
  }
  // Nothing was lost meanwhile: the queue still works.
  EXPECT_EQ(round_trip(q.fd, "ok", 2).rc, 0);
  signal(SIGUSR1, SIG_DFL);
}

TEST_F(TransportTest, AClosedConnectionFailsWaitersWithConnReset) {
  struct Case {
    const char *what;
    bool stop_hub;
  } cases[] = {{"queue dropped", false}, {"hub stopped", true}};
  for (const Case &c : cases) {
    Queue q;
    ASSERT_GE(q.fd, 0);
    uint32_t sap = q.sap();
    Got g;
    std::thread waiter([&] {
      MtsRecvOptions o = recv_opts(kMtsRecvWait);
      g = recv_copy(q.fd, &o);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (c.stop_hub) stack.Stop();
    else stack.DropQueue(sap);
    waiter.join();
    EXPECT_EQ(g.rc, -1) << c.what;
    EXPECT_EQ(g.err, ECONNRESET) << c.what;
    MtsSendOptions so = send_opts(false);
    EXPECT_EQ(mts_send(q.fd, kNode, kEchoSap, kOpc, "x", 1, nullptr, 0, &so), -1);
    EXPECT_EQ(errno, ECONNRESET) << c.what;
    if (c.stop_hub) {
      ASSERT_EQ(stack.Start(), 0);
    }
  }
}

// Sends numbered 64 KiB requests to the echo SAP without reading the
// answers, until the queue's send fails or stop is set; answers the number
// sent and leaves the failure's errno in *err.
uint32_t flood(int fd, const std::atomic<bool> &stop, std::atomic<uint32_t> *sent, int *err) {
  std::vector<uint8_t> m(64u << 10, 'A');
  MtsSendOptions so = send_opts(false);
  while (!stop.load()) {
    uint32_t seq = sent->load();
    memcpy(m.data(), &seq, 4);
    if (mts_send(fd, kNode, kEchoSap, kOpc, m.data(), static_cast<uint32_t>(m.size()), nullptr,
                 0, &so) != 0) {
      *err = errno;
      break;
    }
    (*sent)++;
  }
  return sent->load();
}

TEST_F(TransportTest, AClientThatReadsNoAnswersIsStoppedWhileTheHubServesOthers) {
  Queue slow(kMtsBindThread, "slow");  // its answers are read only at the end
  ASSERT_GE(slow.fd, 0);
  std::atomic<uint32_t> sent{0};
  std::atomic<bool> stop{false};
  int blocked_err = 0;
  std::thread blocked([&] { flood(slow.fd, stop, &sent, &blocked_err); });
  // Wait until the sender stops making progress: the hub holds its answers
  // up to its limit, then stops reading it, and its kernel buffer fills.
  uint32_t last = 0;
  auto t0 = Clock::now();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    uint32_t now = sent.load();
    if (now == last && now > 0) break;
    last = now;
    ASSERT_LT(ms_since(t0), 20000) << "the sender never blocked";
  }
  // Another client is served meanwhile.
  Queue other;
  ASSERT_GE(other.fd, 0);
  for (int i = 0; i < 20; i++) ASSERT_EQ(round_trip(other.fd, &i, sizeof(i)).rc, 0);
  // A queue the application made non-blocking reports EBUSY instead.
  Queue eager(kMtsBindThread, "eager");
  ASSERT_GE(eager.fd, 0);
  fcntl(eager.fd, F_SETFL, fcntl(eager.fd, F_GETFL) | O_NONBLOCK);
  std::atomic<uint32_t> eager_sent{0};
  int eager_err = 0;
  flood(eager.fd, stop, &eager_sent, &eager_err);
  EXPECT_EQ(eager_err, EBUSY);
  // Reading the answers releases the sender; nothing is lost or reordered.
  stop = true;
  struct Reader {
    int fd;
    std::atomic<uint32_t> *sent;
    uint32_t next = 0;
  } readers[] = {{slow.fd, &sent}, {eager.fd, &eager_sent}};
  bool joined = false;
  t0 = Clock::now();
  for (Reader &r : readers) {
    while (!(joined && r.next == r.sent->load()) && ms_since(t0) < 30000) {
      MtsRecvOptions o = recv_opts(kMtsRecvWait, 1);
      uint8_t h[kMtsHandleSize];
      if (mts_recv(r.fd, h, &o) != 0) {
        // Quiet for a second: the sender has finished its last send.
        ASSERT_EQ(errno, ETIMEDOUT);
        if (!joined) blocked.join();
        joined = true;
        continue;
      }
      ASSERT_EQ(mts_payload_size(h), 64u << 10);
      uint32_t seq;
      memcpy(&seq, mts_payload_get(h), 4);
      EXPECT_EQ(seq, r.next++);
      mts_drop(r.fd, h);
    }
    EXPECT_EQ(r.next, r.sent->load());
  }
  if (!joined) blocked.join();
  EXPECT_EQ(blocked_err, 0);
  EXPECT_EQ(slow.queued(), 0u);
}

TEST_F(TransportTest, OneWayDeliveriesBeyondTheQueueLimitsAreDroppedAndCounted) {
  struct Case {
    const char *what;
    uint32_t limit;  // messages, 0 none
    size_t size;
    uint32_t fits;   // messages that fit: this many, or one less (the hub
                     // counts the frame headers of what it still holds)
  } cases[] = {
      {"message limit", 3, 4, 3},
      {"byte limit", 0, 64u << 10, static_cast<uint32_t>(kMtsQueueMaxBytes / (64u << 10))},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Queue q(kMtsBindSocket, "limited");
    ASSERT_GE(q.fd, 0);
    ASSERT_EQ(mts_sap_qlimit_hard_set(q.fd, c.limit), 0);
    Queue probe;  // the limit frame has been read once a later request is answered
    ASSERT_EQ(round_trip(probe.fd, "x", 1).rc, 0);
    std::vector<uint8_t> m(c.size, 7);
    uint64_t dropped = stack.Stats().dropped_full;
    uint32_t sent = 0;
    while (sent <= c.fits && stack.SendTo(q.sap(), m.data(), m.size()) == 0) sent++;
    EXPECT_EQ(errno, ENOBUFS);
    EXPECT_LE(sent, c.fits);
    EXPECT_GE(sent, c.fits - 1);
    EXPECT_EQ(stack.Stats().dropped_full, dropped + 1);
    EXPECT_EQ(stack.SendTo(q.sap(), m.data(), m.size(), false, 99), 0) << "a reply is never dropped";
    // Everything that was taken in arrives; an emptied queue takes again.
    for (uint32_t i = 0; i <= sent; i++) {
      MtsRecvOptions o = recv_opts(kMtsRecvWait, 5);
      Got g = recv_copy(q.fd, &o);
      ASSERT_EQ(g.rc, 0) << i;
      EXPECT_EQ(g.data, m);
    }
    EXPECT_EQ(q.queued(), 0u);
    EXPECT_EQ(stack.SendTo(q.sap(), m.data(), m.size()), 0);
  }
}

// A thread queue's messages come through memory shared with the hub; its
// descriptor must still be readable exactly while a message waits that no
// receive has taken, for select and poll wait on it.
TEST_P(TransportRingsTest, AThreadQueueIsReadableExactlyWhileAMessageWaits) {
  constexpr uint32_t kTwiceSap = 302;
  stack.Serve(kTwiceSap, [](mts::Hub &hub, const mts::Message &m) {
    struct iovec piece = {const_cast<uint8_t *>(m.data), m.size};
    hub.reply(m, &piece, 1);
    hub.reply(m, &piece, 1);
  });
  Queue q;
  ASSERT_GE(q.fd, 0);
  auto readable = [&](int ms) {
    struct pollfd p = {q.fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
  };
  MtsSendOptions so = send_opts(false);
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    ASSERT_FALSE(readable(0)) << "readable with nothing to receive";
    // Every other round, the first reply is taken by a receive made at once,
    // which the replies find looking at the ring.
    bool at_once = round % 2 == 1;
    ASSERT_EQ(mts_send(q.fd, kNode, kTwiceSap, kOpc, &round, sizeof round, nullptr, 0, &so), 0);
    if (at_once) {
      MtsRecvOptions o = recv_opts(kMtsRecvWait, 5);
      ASSERT_EQ(recv_copy(q.fd, &o).rc, 0);
    } else {
      ASSERT_TRUE(readable(5000)) << "a reply came while nobody received";
      MtsRecvOptions nowait = recv_opts(kMtsRecvNoWait);
      ASSERT_EQ(recv_copy(q.fd, &nowait).rc, 0);
    }
    ASSERT_TRUE(readable(5000)) << "the second reply waits";
    MtsRecvOptions nowait = recv_opts(kMtsRecvNoWait);
    ASSERT_EQ(recv_copy(q.fd, &nowait).rc, 0);
  }
  EXPECT_FALSE(readable(0));
  EXPECT_EQ(q.queued(), 0u);
}

// A reply written in place in the client's reply ring (as stackd reads a
// receive's bytes there) arrives whole, with its token and the length it
// was committed with; what the hub sends to the queue while the room is
// open waits behind it, a room given back lets that go first, and a reply
// that gets no room (larger than a record, or more than the ring has free
// while the client holds earlier replies) goes by send(), in its turn.
TEST_P(TransportRingsTest, RepliesWrittenInPlaceArriveWholeAndInOrder) {
  constexpr uint32_t kInPlaceSap = 303;
  struct Ask {
    char mode;     // 'c' commit, 'x' give the room back, 'b' ask for more than a record
    uint32_t len;  // of the body after the 4-byte head
  };
  std::mutex mu;
  std::vector<bool> reserved;
  const std::string note = "meanwhile";
  stack.Serve(kInPlaceSap, [&](mts::Hub &hub, const mts::Message &m) {
    Ask a;
    memcpy(&a, m.data, sizeof a);
    std::vector<uint8_t> whole = {'h', 'e', 'a', 'd'};
    std::vector<uint8_t> body = pattern(a.len, m.token);
    whole.insert(whole.end(), body.begin(), body.end());
    mts::ReplyRoom room;
    uint32_t cap = a.mode == 'b' ? mts_ring::kRecordData + 1 : a.len + 4 + 100;
    bool ok = hub.reserve_reply(m.src_sap, cap, &room);
    {
      std::lock_guard<std::mutex> lock(mu);
      reserved.push_back(ok);
    }
    if (!ok) {
      struct iovec piece = {whole.data(), whole.size()};
      hub.reply(m, &piece, 1);
      return;
    }
    mts::SendHow oneway;
    oneway.flags = mts_wire::kFlagOneway;
    oneway.opcode = m.opcode;
    oneway.src_sap = kInPlaceSap;
    struct iovec said = {const_cast<char *>(note.data()), note.size()};
    EXPECT_EQ(hub.send(m.src_sap, oneway, &said, 1), 0);
    if (a.mode == 'x') {
      hub.cancel_reply(&room);
      struct iovec piece = {whole.data(), whole.size()};
      hub.reply(m, &piece, 1);
      return;
    }
    mts::SendHow how;
    how.token = m.token;
    how.flags = mts_wire::kFlagReply;
    how.opcode = m.opcode;
    how.src_sap = m.dst_sap;
    if (!body.empty()) memcpy(room.data + 4, body.data(), body.size());
    EXPECT_EQ(hub.commit_reply(&room, how, "head", 4, static_cast<uint32_t>(whole.size())), 0);
    EXPECT_FALSE(room.open());
  });
  struct Case {
    const char *name;
    std::vector<Ask> asks;
    std::vector<bool> reserved;
    // What arrives, in order: the reply to ask i (its index), or the note (-1).
    std::vector<int> order;
  };
  const Case cases[] = {
      {"committed", {{'c', 1000}}, {true}, {0, -1}},
      {"empty", {{'c', 0}}, {true}, {0, -1}},
      {"given back", {{'x', 1000}}, {true}, {-1, 0}},
      {"larger than a record", {{'b', 10}}, {false}, {0}},
      {"no room left", {{'c', 100000}, {'c', 100000}, {'c', 100000}}, {true, true, false}, {0, -1, 1, -1, 2}},
  };
  Queue q;
  ASSERT_GE(q.fd, 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(mu);
      reserved.clear();
    }
    std::vector<uint32_t> tokens;
    for (const Ask &a : c.asks) {
      MtsSendOptions so = send_opts(false);
      uint8_t h[kMtsHandleSize];
      ASSERT_EQ(mts_send(q.fd, kNode, kInPlaceSap, kOpc, &a, sizeof a, h, 0, &so), 0);
      tokens.push_back(mts_rr_token_get(h));
      mts_drop(q.fd, h);
    }
    // Received only once every reply is decided on, so that the earlier
    // ones still take their room in the ring.
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard<std::mutex> lock(mu);
      return reserved.size() == c.asks.size();
    }));
    for (int want : c.order) {
      MtsRecvOptions ro = recv_opts(kMtsRecvWait, 10);
      Got g = recv_copy(q.fd, &ro);
      ASSERT_EQ(g.rc, 0) << strerror(g.err);
      if (want < 0) {
        EXPECT_EQ(g.token, 0u);
        EXPECT_EQ(std::string(g.data.begin(), g.data.end()), note);
        continue;
      }
      ASSERT_EQ(g.token, tokens[static_cast<size_t>(want)]);
      std::vector<uint8_t> expect = {'h', 'e', 'a', 'd'};
      std::vector<uint8_t> body = pattern(c.asks[static_cast<size_t>(want)].len, g.token);
      expect.insert(expect.end(), body.begin(), body.end());
      EXPECT_TRUE(g.data == expect) << "reply " << want << ": " << g.data.size() << " bytes";
    }
    MtsRecvOptions nowait = recv_opts(kMtsRecvNoWait);
    EXPECT_EQ(recv_copy(q.fd, &nowait).err, ENOMSG);
    EXPECT_EQ(q.queued(), 0u);
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(reserved, c.reserved);
  }
}

// Threads ping-ponging at once on queues of their own, each receive either
// waiting, polling first, or coming a moment after the reply: every reply
// arrives once, intact, to its sender. A wake-up decided on just as a
// receive began to look can reach the queue after that receive has
// returned, and leave it readable until the next receive; such a receive
// finds nothing, and no message that is not there.
TEST_P(TransportRingsTest, ConcurrentPingPongsLoseNoReplyAndMakeNoneUp) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 2000;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      Queue q;
      if (q.fd < 0) {
        failures++;
        return;
      }
      struct pollfd p = {q.fd, POLLIN, 0};
      for (int i = 0; i < kRounds; i++) {
        if (poll(&p, 1, 0) != 0) {
          MtsRecvOptions nowait = recv_opts(kMtsRecvNoWait);
          if (recv_copy(q.fd, &nowait).err != ENOMSG) failures++;
        }
        uint32_t msg[2] = {static_cast<uint32_t>(t), static_cast<uint32_t>(i)};
        MtsSendOptions so = send_opts(false);
        uint8_t h[kMtsHandleSize];
        if (mts_send(q.fd, kNode, kEchoSap, kOpc, msg, sizeof msg, h, 0, &so) != 0) {
          failures++;
          return;
        }
        uint32_t token = mts_rr_token_get(h);
        mts_drop(q.fd, h);
        if (i % 3 == 0) {
          if (poll(&p, 1, 5000) != 1) {
            failures++;
            return;
          }
        } else if (i % 3 == 1) {
          // The reply is likely published before the receive looks: its
          // wake-up is decided, and the receive takes the reply anyway.
          auto until = Clock::now() + std::chrono::microseconds(20 + i % 50);
          while (Clock::now() < until) {
          }
        }
        // Waiting even after the poll: what made the queue readable may have
        // been such a late wake-up.
        MtsRecvOptions ro = recv_opts(kMtsRecvWait, 10);
        Got g = recv_copy(q.fd, &ro);
        if (g.rc != 0 || g.token != token || g.data.size() != sizeof msg ||
            memcmp(g.data.data(), msg, sizeof msg) != 0) {
          failures++;
          return;
        }
      }
    });
  }
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(WakeUps, TransportRingsTest, ::testing::Values(0, 2),
                         [](const ::testing::TestParamInfo<int> &i) {
                           return i.param == 0 ? std::string("FromTheHub") : std::string("FromHelpers");
                         });

TEST_F(TransportTest, AForkedChildGetsItsOwnThreadQueueAndSharesSocketQueues) {
  Queue t(kMtsBindThread, "thread");
  Queue s(kMtsBindSocket, "socket");
  ASSERT_GE(t.fd, 0);
  ASSERT_GE(s.fd, 0);
  const uint32_t t_sap = t.sap(), s_sap = s.sap();
  for (uint32_t v : {1u, 2u}) ASSERT_EQ(stack.SendTo(s_sap, &v, 4), 0);
  ASSERT_TRUE(wait_until([&] { return s.queued() == 2; }));
  int go[2], done[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit codes name the first check that failed.
    uint32_t tgid = 0;
    if (mts_sap_get(t.fd) == t_sap || mts_sap_get(t.fd) == 0) _exit(10);
    if ((fcntl(t.fd, F_GETFD) & FD_CLOEXEC) == 0) _exit(11);
    if (mts_sap_tgid_get(t.fd, &tgid) != 0 || tgid != static_cast<uint32_t>(getpid())) _exit(12);
    if (mts_sap_get(s.fd) != s_sap) _exit(13);
    char c;
    if (read(go[0], &c, 1) != 1) _exit(14);
    for (int i = 0; i < 50; i++) {
      uint32_t tag = 0xc0000000u | i;
      Got g = round_trip(t.fd, &tag, 4);
      if (g.rc != 0 || g.data.size() != 4 || memcmp(g.data.data(), &tag, 4) != 0) _exit(15);
    }
    MtsRecvOptions o = recv_opts(kMtsRecvWait, 5);
    Got g = recv_copy(s.fd, &o);
    uint32_t v = 0;
    if (g.rc == 0) memcpy(&v, g.data.data(), 4);
    if (v != 1) _exit(16);
    if (write(done[1], "x", 1) != 1) _exit(17);
    _exit(0);
  }
  ASSERT_EQ(write(go[1], "x", 1), 1);
  // The parent's requests on the same descriptor get only its own replies.
  for (int i = 0; i < 50; i++) {
    uint32_t tag = 0x0a000000u | i;
    Got g = round_trip(t.fd, &tag, 4);
    ASSERT_EQ(g.rc, 0);
    ASSERT_EQ(g.data.size(), 4u);
    EXPECT_EQ(memcmp(g.data.data(), &tag, 4), 0);
  }
  char c;
  ASSERT_EQ(read(done[0], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The child took one message of the shared queue: the shared count says so.
  EXPECT_EQ(s.queued(), 1u);
  MtsRecvOptions o = recv_opts(kMtsRecvNoWait);
  Got g = recv_copy(s.fd, &o);
  ASSERT_EQ(g.rc, 0);
  uint32_t v;
  memcpy(&v, g.data.data(), 4);
  EXPECT_EQ(v, 2u);
  EXPECT_EQ(mts_sap_get(t.fd), t_sap);
  close(go[0]), close(go[1]), close(done[0]), close(done[1]);
}

// A descriptor passed with a message: sent at once or queued behind a full
// connection, it is the receiver's once taken (close-on-exec), and closed
// with the message when nobody takes it; a peek brings a copy of its own,
// of a message larger than a packet (which the peek keeps) too.
TEST_F(TransportTest, ADescriptorPassedWithAMessageIsTakenOnceOrClosedWithIt) {
  struct Case {
    bool behind_full_buffer;
    bool peek_first;
    bool take;
    size_t size;
  } cases[] = {{false, false, true, 2},  {false, false, false, 2}, {true, false, true, 2},
               {true, false, false, 2},  {false, true, true, 2},   {false, true, false, 2},
               {false, true, true, 3u << 20}, {false, true, false, 3u << 20}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "queued " << c.behind_full_buffer << " peek "
                                    << c.peek_first << " take " << c.take << " size " << c.size);
    Queue q(kMtsBindSocket, "passing");
    ASSERT_GE(q.fd, 0);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    // More than the kernel buffers of a connection hold (2 MiB here, at
    // most twice the system's maximum elsewhere): the rest waits in the hub.
    int fillers = c.behind_full_buffer ? 48 : 0;
    int sent = -1;
    stack.Run([&](mts::Hub &hub) {
      std::vector<uint8_t> big(128u << 10);
      struct iovec filler = {big.data(), big.size()};
      mts::SendHow how;
      how.flags = mts_wire::kFlagOneway;
      for (int i = 0; i < fillers; i++) hub.send(q.sap(), how, &filler, 1);
      how.flags = mts_wire::kFlagReply;  // never dropped, whatever the backlog
      how.token = 1;
      how.fd = p[1];
      std::vector<uint8_t> bytes(c.size, 'f');
      struct iovec msg = {bytes.data(), bytes.size()};
      sent = hub.send(q.sap(), how, &msg, 1);
    });
    ASSERT_EQ(sent, 0);
    close(p[1]);  // the hub sent a duplicate of its own
    for (int i = 0; i < fillers; i++) {
      MtsRecvOptions o = recv_opts(kMtsRecvWait, 10);
      uint8_t h[kMtsHandleSize];
      ASSERT_EQ(mts_recv(q.fd, h, &o), 0);
      EXPECT_EQ(mts_fd_take(h), -1);
      mts_drop(q.fd, h);
    }
    uint8_t h[kMtsHandleSize];
    if (c.peek_first) {
      MtsRecvOptions o = recv_opts(kMtsRecvWait, 10, 1);
      ASSERT_EQ(mts_recv(q.fd, h, &o), 0);
      int copy = mts_fd_take(h);
      EXPECT_GE(copy, 0) << "the peek's own copy";
      if (copy >= 0) close(copy);
      mts_drop(q.fd, h);
    }
    MtsRecvOptions o = recv_opts(kMtsRecvWait, 10);
    ASSERT_EQ(mts_recv(q.fd, h, &o), 0);
    ASSERT_EQ(mts_payload_size(h), c.size);
    int got = -1;
    if (c.take) {
      got = mts_fd_take(h);
      ASSERT_GE(got, 0);
      EXPECT_EQ(mts_fd_take(h), -1) << "taken twice";
      EXPECT_NE(fcntl(got, F_GETFD) & FD_CLOEXEC, 0);
    }
    mts_drop(q.fd, h);
    if (c.take) {
      ASSERT_EQ(write(got, "x", 1), 1);
      char ch = 0;
      ASSERT_EQ(read(p[0], &ch, 1), 1);
      EXPECT_EQ(ch, 'x');
      close(got);
    }
    // No write end is left anywhere: the hub's, the peek's and the
    // message's copies are all closed.
    struct pollfd pf = {p[0], POLLIN, 0};
    ASSERT_TRUE(wait_until([&] { return poll(&pf, 1, 0) == 1 && (pf.revents & POLLHUP); }));
    close(p[0]);
  }
}

TEST_F(TransportTest, ConcurrentBindAndUnbindOfDifferentQueues) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 100;
  std::vector<std::vector<uint32_t>> saps(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; r++) {
        Queue q(r % 2 ? kMtsBindSocket : kMtsBindThread, "churn");
        if (q.fd < 0) {
          failures++;
          continue;
        }
        saps[t].push_back(q.sap());
        uint32_t tag = static_cast<uint32_t>(t << 16 | r);
        Got g = round_trip(q.fd, &tag, 4);
        if (g.rc != 0 || memcmp(g.data.data(), &tag, 4) != 0) failures++;
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<uint32_t> all;
  for (auto &v : saps) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kRounds));
}

// Raw packets written on a queue's own connection, as a broken client would.
std::vector<uint8_t> frame_bytes(uint16_t flags, uint32_t dst, uint32_t msg_len, size_t data,
                                 uint32_t frag_off = 0, uint8_t version = mts_wire::kVersion) {
  mts_wire::Frame h = {};
  h.version = version;
  h.kind = mts_wire::kFrameData;
  h.flags = flags;
  h.dst_node = kNode;
  h.dst_sap = dst;
  h.token = 5;
  h.msg_len = msg_len;
  h.frag_off = frag_off;
  std::vector<uint8_t> v(sizeof(h) + data, 0x5a);
  memcpy(v.data(), &h, sizeof(h));
  return v;
}

class TransportBadInputTest : public TransportTest {
 protected:
  TransportBadInputTest() : TransportTest(300) {}
};

TEST_F(TransportBadInputTest, TheHubLogsAndSurvivesBrokenPackets) {
  using mts_wire::kFlagFirst;
  using mts_wire::kFlagMore;
  using mts_wire::kFlagOneway;
  using mts_wire::kFlagReply;
  Queue victim(kMtsBindSocket, "victim");
  ASSERT_GE(victim.fd, 0);
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    const char *logged;
    uint64_t mts::HubStats::*counter;
  } cases[] = {
      {"shorter than the header", std::vector<uint8_t>(10, 1), "shorter than", &mts::HubStats::bad_packets},
      {"length beyond the packet", frame_bytes(kFlagFirst, kEchoSap, 1000, 100),
       "but 100 bytes in the packet", &mts::HubStats::bad_packets},
      {"unknown version", frame_bytes(kFlagFirst, kEchoSap, 4, 4, 0, 9), "frame version",
       &mts::HubStats::bad_packets},
      {"fragment without a first", frame_bytes(kFlagMore, kEchoSap, 300000, 1000, 1000),
       "without its first fragment", &mts::HubStats::bad_packets},
      {"beyond the message limit", frame_bytes(kFlagFirst | kFlagMore, kEchoSap, 0xffffffffu, 1000),
       "exceeds the", &mts::HubStats::bad_packets},
      {"unknown SAP", frame_bytes(kFlagFirst, 99999, 8, 8), "unknown SAP 99999",
       &mts::HubStats::unknown_sap},
      {"to another client", frame_bytes(kFlagFirst | kFlagOneway, victim.sap(), 8, 8),
       "clients send to the stack only", &mts::HubStats::refused_routes},
      {"a reply to another client", frame_bytes(kFlagFirst | kFlagReply, victim.sap(), 8, 8),
       "reply frame", &mts::HubStats::refused_routes},
      {"a reply to the hub", frame_bytes(kFlagFirst | kFlagReply, kEchoSap, 8, 8), "reply frame",
       &mts::HubStats::refused_routes},
      {"reassembly that never completes", frame_bytes(kFlagFirst | kFlagMore, kEchoSap, 500000, 1000),
       "timed out", &mts::HubStats::reassembly_discarded},
  };
  Queue q;
  ASSERT_GE(q.fd, 0);
  for (const Case &c : cases) {
    uint64_t before = stack.Stats().*c.counter;
    ASSERT_EQ(send(q.fd, c.bytes.data(), c.bytes.size(), 0), static_cast<ssize_t>(c.bytes.size()));
    ASSERT_TRUE(wait_until([&] { return stack.Stats().*c.counter == before + 1; }, 3000)) << c.what;
    EXPECT_TRUE(stack.Logged(c.logged)) << c.what;
    // The same connection, and the hub, still work.
    EXPECT_EQ(round_trip(q.fd, c.what, static_cast<uint32_t>(strlen(c.what))).rc, 0) << c.what;
  }
  EXPECT_EQ(victim.queued(), 0u);
}

// An unfinished message is dropped when the next one begins, and the next
// one arrives intact. Under the hub's own time-out: with the short one of
// the broken packets' test, the head could time out before the next message
// began, and the next one, of many fragments, before its last fragment came
// on a loaded machine.
TEST_F(TransportTest, AnUnfinishedMessageIsDroppedWhenTheNextBegins) {
  Queue q;
  ASSERT_GE(q.fd, 0);
  auto head = frame_bytes(mts_wire::kFlagFirst | mts_wire::kFlagMore, kEchoSap, 500000, 1000);
  ASSERT_EQ(send(q.fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  std::vector<uint8_t> big = pattern(3u << 20, 77);
  Got g = round_trip(q.fd, big.data(), static_cast<uint32_t>(big.size()));
  ASSERT_EQ(g.rc, 0);
  EXPECT_EQ(g.data, big);
  EXPECT_TRUE(stack.Logged("a new message began"));
  EXPECT_EQ(stack.Stats().reassembly_discarded, 1u);
}

TEST_F(TransportBadInputTest, RepeatedWarningsAreLimitedPerClientAndKindAndCounted) {
  mts::log_set_limit(5, 2000);
  Queue q;
  ASSERT_GE(q.fd, 0);
  const std::vector<uint8_t> junk(10, 1);
  constexpr int kFlood = 100;
  for (int i = 0; i < kFlood; i++)
    ASSERT_EQ(send(q.fd, junk.data(), junk.size(), 0), static_cast<ssize_t>(junk.size()));
  // Another kind from the same client, and the same kind from another.
  auto version = frame_bytes(mts_wire::kFlagFirst, kEchoSap, 4, 4, 0, 9);
  ASSERT_EQ(send(q.fd, version.data(), version.size(), 0), static_cast<ssize_t>(version.size()));
  pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    int fd = mts_bind(kMtsBindThread, -1, kMtsBindTemplate, "other");
    _exit(fd >= 0 && send(fd, junk.data(), junk.size(), 0) == 10 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(other, &status, 0), other);
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(wait_until([&] { return stack.Stats().bad_packets == kFlood + 2; }));
  // Once the window has passed, the count of what was left out is written.
  const std::string me = std::to_string(getpid());
  auto tally = [&](uint64_t *written, uint64_t *suppressed) {
    *written = *suppressed = 0;
    for (const std::string &line : stack.Logs()) {
      if (line.find("shorter than") == std::string::npos) continue;
      unsigned long long n = 0;
      if (line.find(": pid " + me + ": ") != std::string::npos &&
          sscanf(line.c_str(), "%*[^:]: warn: pid %*d: %llu similar", &n) == 1)
        *suppressed += n;
      else if (line.find("(pid " + me + ",") != std::string::npos)
        (*written)++;
    }
  };
  uint64_t written = 0, suppressed = 0;
  ASSERT_TRUE(wait_until([&] {
    tally(&written, &suppressed);
    return written + suppressed == kFlood;
  }, 10000)) << written << " written, " << suppressed << " suppressed";
  EXPECT_LE(written, 10u);
  EXPECT_TRUE(stack.Logged("frame version 9"));
  EXPECT_TRUE(stack.Logged("(pid " + std::to_string(other) + ", SAP"));
  mts::log_set_limit(0, 0);
}

TEST_F(TransportTest, AReceiverRefusesMalformedPacketsWithEproto) {
  Queue q(kMtsBindSocket, "victim");
  ASSERT_GE(q.fd, 0);
  using mts_wire::kFlagFirst;
  using mts_wire::kFlagMore;
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"shorter than the header", std::vector<uint8_t>(7, 0)},
      {"length beyond the packet", frame_bytes(kFlagFirst, q.sap(), 4000, 40)},
      {"fragment without a first", frame_bytes(kFlagMore, q.sap(), 900000, 40, 40)},
      {"unknown version", frame_bytes(kFlagFirst, q.sap(), 4, 4, 0, 9)},
      {"truncated message", frame_bytes(kFlagFirst, q.sap(), 4, 2)},
  };
  for (const Case &c : cases) {
    int r = -1;
    stack.Run([&](mts::Hub &hub) { r = hub.inject_packet(q.sap(), c.bytes.data(), c.bytes.size()); });
    ASSERT_EQ(r, 0);
    uint32_t v = 42;
    ASSERT_EQ(stack.SendTo(q.sap(), &v, 4), 0);
    ASSERT_TRUE(wait_until([&] { return q.queued() == 2; })) << c.what;
    MtsRecvOptions o = recv_opts(kMtsRecvWait, 5);
    Got bad = recv_copy(q.fd, &o);
    EXPECT_EQ(bad.rc, -1) << c.what;
    EXPECT_EQ(bad.err, EPROTO) << c.what;
    EXPECT_EQ(q.queued(), 1u) << c.what;
    Got good = recv_copy(q.fd, &o);
    ASSERT_EQ(good.rc, 0) << c.what;
    EXPECT_EQ(good.data.size(), 4u);
    EXPECT_EQ(q.queued(), 0u) << c.what;
  }
}

TEST_F(TransportTest, AForkedChildBindsItsThreadQueueOnlyWhenItUsesIt) {
  // Until then the number holds a socket of the child's own, not the
  // parent's connection, and the hub has not heard of the child.
  Queue t(kMtsBindThread, "thread");
  ASSERT_GE(t.fd, 0);
  const uint32_t t_sap = t.sap();
  struct stat parent_conn;
  ASSERT_EQ(fstat(t.fd, &parent_conn), 0);
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit codes name the first check that failed.
    struct stat st;
    if (fstat(t.fd, &st) != 0 || !S_ISSOCK(st.st_mode)) _exit(10);
    if (st.st_ino == parent_conn.st_ino) _exit(11);
    if ((fcntl(t.fd, F_GETFD) & FD_CLOEXEC) == 0) _exit(12);
    char c = 'r';
    if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(13);
    uint32_t sap = mts_sap_get(t.fd);
    if (sap == 0 || sap == t_sap) _exit(14);
    uint32_t tag = 7;
    Got g = round_trip(t.fd, &tag, 4);
    if (g.rc != 0 || g.data.size() != 4 || memcmp(g.data.data(), &tag, 4) != 0) _exit(15);
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  for (const mts::QueueInfo &q : stack.Queues()) EXPECT_NE(q.cred.pid, child) << "the child bound " << q.name;
  ASSERT_EQ(write(go[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit " << WEXITSTATUS(status);
  uint32_t tag = 8;
  EXPECT_EQ(round_trip(t.fd, &tag, 4).rc, 0);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
}

TEST_F(TransportTest, AClientOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  // Only this test opens the directory to others, so that the other user
  // reaches the socket and the hub's own check is what refuses it.
  ASSERT_EQ(chmod(stack.dir().c_str(), 0711), 0);
  ASSERT_EQ(chmod((stack.dir() + "/hub").c_str(), 0666), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(20);
    int fd = mts_bind(kMtsBindThread, -1, kMtsBindTemplate, "intruder");
    _exit(fd >= 0 ? 21 : errno == EACCES ? 0 : 100 + errno);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "21: bound; 22: another error; 20: setuid failed";
  EXPECT_EQ(stack.Stats().refused, 1u);
  EXPECT_TRUE(stack.Logged("refused a connection from pid"));
  EXPECT_FALSE(stack.WaitQueue("intruder", 100).has_value());
  Queue q;
  ASSERT_GE(q.fd, 0);
  EXPECT_EQ(round_trip(q.fd, "me", 2).rc, 0);
}

// The request ring is the client's to write: one that breaks it is cut off,
// and the hub serves the others.
// Binds a queue of the given kind over a connection of its own, as a client
// that skips the library would, and keeps the memory block the hub hands
// over: its descriptor (or -1) and its size.
struct RawBind {
  int conn = -1;
  int memfd = -1;
  uint32_t size = 0;
  ~RawBind() {
    if (memfd >= 0) close(memfd);
    if (conn >= 0) close(conn);
  }
};

void raw_bind(const std::string &hub_path, int kind, RawBind *b) {
  b->conn = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_GE(b->conn, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, hub_path.c_str(), hub_path.size() + 1);
  ASSERT_EQ(connect(b->conn, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0) << strerror(errno);
  struct {
    mts_wire::Frame h;
    mts_wire::BindRequest req;
  } bind = {};
  bind.h.version = mts_wire::kVersion;
  bind.h.kind = mts_wire::kFrameBind;
  bind.req.kind = kind;
  ASSERT_EQ(send(b->conn, &bind, sizeof bind, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof bind));
  struct {
    mts_wire::Frame h;
    mts_wire::BindAnswer ans;
  } answer = {};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  struct iovec iov = {&answer, sizeof answer};
  struct msghdr mh = {};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = control;
  mh.msg_controllen = sizeof control;
  ASSERT_EQ(recvmsg(b->conn, &mh, MSG_CMSG_CLOEXEC), static_cast<ssize_t>(sizeof answer));
  ASSERT_EQ(answer.ans.error, 0);
  struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->cmsg_type, SCM_RIGHTS);
  memcpy(&b->memfd, CMSG_DATA(c), sizeof(int));
  b->size = answer.ans.counters_size;
}

// The block the hub maps and hands to the client (a thread queue's rings, a
// socket queue's counters) keeps its size whatever the client does with
// it: one that shrank it would make the hub fault on its next access.
TEST_F(TransportTest, TheBlockHandedToAClientCannotBeResized) {
  for (int kind : {kMtsBindThread, kMtsBindSocket}) {
    SCOPED_TRACE(kind);
    RawBind b;
    ASSERT_NO_FATAL_FAILURE(raw_bind(stack.dir() + "/hub", kind, &b));
    ASSERT_GE(b.memfd, 0);
    ASSERT_GT(b.size, 0u);
    EXPECT_EQ(fcntl(b.memfd, F_GET_SEALS) & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL),
              F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    EXPECT_EQ(ftruncate(b.memfd, 0), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(ftruncate(b.memfd, 2 * b.size), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(fcntl(b.memfd, F_ADD_SEALS, F_SEAL_WRITE), -1);
    struct stat st;
    ASSERT_EQ(fstat(b.memfd, &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(b.size));
  }
  // And the hub goes on serving.
  Queue q;
  ASSERT_GE(q.fd, 0);
  EXPECT_EQ(round_trip(q.fd, "x", 1).rc, 0);
}

TEST_F(TransportBadInputTest, AClientThatBreaksItsRingIsCutOff) {
  Queue other;
  Queue q;
  ASSERT_GE(q.fd, 0);
  ASSERT_GE(other.fd, 0);
  ASSERT_EQ(round_trip(q.fd, "x", 1).rc, 0);
  // q's block of rings is the one mapped here whose request ring has
  // carried a message (the hub maps it too: the same memory); other's has
  // carried none.
  FILE *maps = fopen("/proc/self/maps", "r");
  ASSERT_NE(maps, nullptr);
  char line[512];
  uint8_t *region = nullptr;
  uint32_t req_size = 0;
  while (fgets(line, sizeof line, maps) != nullptr) {
    if (strstr(line, "mts-rings") == nullptr) continue;
    unsigned long lo, hi;
    if (sscanf(line, "%lx-%lx", &lo, &hi) != 2) continue;
    uint8_t *r = reinterpret_cast<uint8_t *>(lo);
    if (__atomic_load_n(&mts_ring::control(r)->req_head.v, __ATOMIC_ACQUIRE) != 0) {
      region = r;
      req_size = mts_ring::req_ring_of(hi - lo);
    }
  }
  fclose(maps);
  ASSERT_NE(region, nullptr);
  ASSERT_NE(req_size, 0u);
  // A record that claims more than the ring holds, published, and the
  // doorbell rung.
  uint64_t bad = stack.Stats().bad_packets;
  uint32_t *req_head = &mts_ring::control(region)->req_head.v;
  uint32_t head = __atomic_load_n(req_head, __ATOMIC_ACQUIRE);
  uint32_t bogus[2] = {0x7fffffffu, mts_ring::kRecMessage};
  memcpy(mts_ring::req_ring(region) + head % req_size, bogus, sizeof bogus);
  __atomic_store_n(req_head, head + 8, __ATOMIC_RELEASE);
  mts_wire::Frame bell = {};
  bell.version = mts_wire::kVersion;
  bell.kind = mts_wire::kFrameDoorbell;
  // A hub that still looks at the ring of its own accord, after the round
  // trip, may have found the record and cut the client off before the
  // doorbell goes.
  ssize_t rang = send(q.fd, &bell, sizeof bell, MSG_NOSIGNAL);
  ASSERT_TRUE(rang == static_cast<ssize_t>(sizeof bell) || (rang < 0 && (errno == EPIPE || errno == ECONNRESET)))
      << strerror(errno);
  ASSERT_TRUE(wait_until([&] { return stack.Stats().bad_packets == bad + 1; }));
  EXPECT_TRUE(stack.Logged("request ring broken"));
  MtsRecvOptions o = recv_opts(kMtsRecvWait, 5);
  EXPECT_EQ(recv_copy(q.fd, &o).err, ECONNRESET);
  EXPECT_EQ(round_trip(other.fd, "y", 1).rc, 0);
}

}  // namespace
