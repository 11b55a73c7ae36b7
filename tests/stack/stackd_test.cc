// stackd as a process: started from its binary in a private directory and
// spoken to through the client side of the transport (raw mts_* calls).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/mts/mts.h"
#include "tcp_clt/protocol.h"

namespace {

using namespace tcp_proto;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kTmpl[6] = {1, 0, 1024, 0, 0, 15};

int64_t ms_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Running, and not a zombie its new parent has yet to reap.
bool alive(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A stackd of its own for each test.
class Stackd {
 public:
  Stackd() {
    char tmpl[] = "/tmp/stackd-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    base_ = tmpl;
    dir_ = base_ + "/mts";
    setenv("MTS_DIR", dir_.c_str(), 1);
  }
  ~Stackd() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::string cmd = "rm -rf " + base_;
    if (system(cmd.c_str()) != 0) {
      // Leftovers in /tmp are harmless.
    }
  }

  // Starts the binary with args after the directory; answers its pid.
  pid_t spawn(const std::vector<std::string> &extra) {
    std::vector<std::string> args = {STACKD_BIN, "--dir", dir_};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_t pid = fork();
    if (pid == 0) {
      int log = open((base_ + "/stackd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (log >= 0) dup2(log, 2);
      std::vector<char *> argv;
      for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }

  bool start() {
    pid_ = spawn({"--foreground", "--log-level", "debug"});
    return wait_ready();
  }

  // Ready once a queue can be bound.
  bool wait_ready() {
    auto t0 = Clock::now();
    while (ms_since(t0) < 5000) {
      int q = mts_bind(kMtsBindThread, -1, kTmpl, "probe");
      if (q >= 0) {
        mts_unbind(q, 0);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Sends SIGTERM and answers the exit status (-1 when it did not exit).
  int terminate() {
    kill(pid_, SIGTERM);
    int status = 0;
    pid_t r = waitpid(pid_, &status, 0);
    pid_ = -1;
    return r > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string log() const {
    std::ifstream f(base_ + "/stackd.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  const std::string &dir() const { return dir_; }
  pid_t pid() const { return pid_; }
  void forget() { pid_ = -1; }

 private:
  std::string base_;
  std::string dir_;
  pid_t pid_ = -1;
};

TcpMsg request(uint16_t opcode, int32_t fd) {
  TcpMsg m;
  memset(&m, 0, sizeof(m));
  m.h.format = kFormat;
  m.h.opcode = opcode;
  m.h.tgid = static_cast<uint32_t>(getpid());
  m.h.sender_id = static_cast<uint32_t>(getpid());
  m.h.req_mark = 1;
  m.h.fd = fd;
  return m;
}

// Sends len bytes to a stack SAP; answers the token (0 when the send failed).
uint32_t send_raw(int q, uint32_t sap, const void *msg, uint32_t len, bool oneway = false) {
  MtsSendOptions so = {};
  so.word0 = 1;
  so.oneway = oneway;
  uint8_t h[kMtsHandleSize];
  if (mts_send(q, kStackNode, sap, kMtsOpcode, msg, len, h, 0, &so) != 0) return 0;
  uint32_t token = mts_rr_token_get(h);
  mts_drop(q, h);
  return oneway ? 1 : token;
}

struct Reply {
  int rc = -1;
  int err = 0;
  uint32_t token = 0;
  TcpMsg msg{};
  size_t size = 0;
};

Reply receive(int q, uint32_t timeout_s = 5) {
  Reply r;
  MtsRecvOptions o = {};
  o.word0 = 1;
  o.mode = kMtsRecvWait;
  o.timeout = timeout_s;
  uint8_t h[kMtsHandleSize];
  r.rc = mts_recv(q, h, &o);
  if (r.rc != 0) {
    r.err = errno;
    return r;
  }
  r.token = mts_rr_token_get(h);
  r.size = mts_payload_size(h);
  memcpy(&r.msg, mts_payload_get(h), r.size < sizeof(r.msg) ? r.size : sizeof(r.msg));
  mts_drop(q, h);
  return r;
}

class StackdTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(stackd.start()) << stackd.log(); }
  void TearDown() override {
    if (HasFailure()) fprintf(stderr, "stackd's log:\n%s\n", stackd.log().c_str());
  }
  Stackd stackd;
};

TEST_F(StackdTest, ConcurrentHellosGetTheirOwnRepliesOnly) {
  constexpr int kProcs = 8;
  constexpr int kThreads = 8;
  constexpr int kRequests = 200;
  constexpr int kWindow = 4;  // requests in flight per thread
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; p++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid > 0) {
      kids.push_back(pid);
      continue;
    }
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        int q = mts_bind(kMtsBindThread, -1, kTmpl, "hello");
        if (q < 0) {
          bad += kRequests;
          return;
        }
        std::vector<std::pair<uint32_t, int32_t>> flight;  // token, fd sent
        int sent = 0, got = 0;
        while (got < kRequests) {
          while (sent < kRequests && flight.size() < kWindow) {
            int32_t seq = (p << 20) | (t << 12) | sent;
            TcpMsg m = request(OP_HELLO, seq);
            uint32_t token = send_raw(q, kSapRequest, &m, sizeof(m));
            if (token == 0) bad++;
            flight.push_back({token, seq});
            sent++;
          }
          Reply r = receive(q);
          if (r.rc != 0) {
            bad += kRequests - got;
            break;
          }
          auto want = flight.front();
          flight.erase(flight.begin());
          got++;
          if (r.size != kMsgSize || r.token != want.first || r.msg.h.rr_token != want.first ||
              r.msg.h.fd != want.second || r.msg.h.opcode != OP_HELLO ||
              r.msg.h.format != kFormat || r.msg.h.error != 0)
            bad++;
        }
        mts_unbind(q, 0);
      });
    }
    for (auto &th : threads) th.join();
    _exit(bad.load() == 0 ? 0 : 1);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "a client saw a lost, crossed or wrong reply";
  }
}

TEST_F(StackdTest, RequestsItCannotServeAreAnsweredEnosysWithTheHeaderEchoed) {
  int q = mts_bind(kMtsBindThread, -1, kTmpl, "enosys");
  ASSERT_GE(q, 0);
  // Opcodes no library sends: nothing serves them.
  std::vector<uint16_t> opcodes = {0, 22, 23, 31, 200, 65535};
  for (uint16_t op : opcodes) {
    TcpMsg m = request(op, 1000 + op);
    uint32_t token = send_raw(q, kSapRequest, &m, sizeof(m));
    Reply r = receive(q);
    ASSERT_EQ(r.rc, 0) << "opcode " << op << ": " << strerror(r.err);
    EXPECT_EQ(r.token, token);
    EXPECT_EQ(r.size, kMsgSize);
    EXPECT_EQ(r.msg.h.error, ENOSYS) << "opcode " << op;
    EXPECT_EQ(r.msg.h.opcode, op);
    EXPECT_EQ(r.msg.h.fd, 1000 + op);
    EXPECT_EQ(r.msg.h.format, kFormat);
  }
  mts_unbind(q, 0);
}

TEST_F(StackdTest, MalformedRequestsGetEinvalAndOneWayMessagesNoAnswer) {
  int q = mts_bind(kMtsBindThread, -1, kTmpl, "malformed");
  ASSERT_GE(q, 0);
  TcpMsg wrong_format = request(OP_HELLO, 5);
  wrong_format.h.format = 15;
  struct Case {
    const char *what;
    uint32_t len;
  } cases[] = {{"10 bytes", 10}, {"31 bytes", 31}, {"format 15", kMsgSize}, {"empty", 0}};
  for (const Case &c : cases) {
    uint32_t token = send_raw(q, kSapRequest, &wrong_format, c.len);
    ASSERT_NE(token, 0u) << c.what;
    Reply r = receive(q);
    ASSERT_EQ(r.rc, 0) << c.what;
    EXPECT_EQ(r.token, token) << c.what;
    EXPECT_EQ(r.msg.h.error, EINVAL) << c.what;
    EXPECT_EQ(r.size, kMsgSize) << c.what;
  }
  // Nothing answers these: the next message on the queue is the HELLO's.
  TcpMsg hello = request(OP_HELLO, 77);
  ASSERT_NE(send_raw(q, kSapFastTcp, &hello, sizeof(hello), true), 0u);
  ASSERT_NE(send_raw(q, kSapFastDgram, &hello, sizeof(hello), true), 0u);
  ASSERT_NE(send_raw(q, kSapRequest, &wrong_format, 10, true), 0u);
  ASSERT_NE(send_raw(q, kSapRequest, &hello, sizeof(hello), true), 0u);
  uint32_t token = send_raw(q, kSapRequest, &hello, sizeof(hello));
  Reply r = receive(q);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.token, token);
  EXPECT_EQ(r.msg.h.fd, 77);
  MtsRecvOptions nowait = {};
  nowait.mode = kMtsRecvNoWait;
  uint8_t h[kMtsHandleSize];
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(mts_recv(q, h, &nowait), -1);
  EXPECT_EQ(errno, ENOMSG);
  mts_unbind(q, 0);
}

TEST_F(StackdTest, SigtermEndsItCleanlyAndWaitingClientsFail) {
  int q = mts_bind(kMtsBindThread, -1, kTmpl, "waiter");
  ASSERT_GE(q, 0);
  Reply r;
  std::thread waiter([&] { r = receive(q, 10); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(stackd.terminate(), 0);
  waiter.join();
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, ECONNRESET);
  EXPECT_FALSE(exists(stackd.dir() + "/hub"));
  EXPECT_FALSE(exists(stackd.dir() + "/stackd.pid"));
  mts_unbind(q, 0);
  EXPECT_EQ(mts_bind(kMtsBindThread, -1, kTmpl, "late"), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(StackdTest, ASecondStackdOnTheSameDirectoryRefusesToStart) {
  pid_t second = stackd.spawn({"--foreground"});
  int status = 0;
  ASSERT_EQ(waitpid(second, &status, 0), second);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(stackd.log().find("another hub already serves"), std::string::npos);
  int q = mts_bind(kMtsBindThread, -1, kTmpl, "still");
  ASSERT_GE(q, 0) << "the first one still serves";
  TcpMsg m = request(OP_HELLO, 1);
  uint32_t token = send_raw(q, kSapRequest, &m, sizeof(m));
  EXPECT_EQ(receive(q).token, token);
  mts_unbind(q, 0);
}

TEST(StackdDaemon, DetachesWritesItsPidFileAndRemovesItAtTheEnd) {
  Stackd stackd;
  pid_t launcher = stackd.spawn({});
  int status = 0;
  ASSERT_EQ(waitpid(launcher, &status, 0), launcher);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << stackd.log();
  // The launcher only returns once the daemon serves.
  std::ifstream f(stackd.dir() + "/stackd.pid");
  pid_t daemon = 0;
  f >> daemon;
  ASSERT_GT(daemon, 0);
  EXPECT_NE(daemon, launcher);
  EXPECT_EQ(getsid(daemon), daemon) << "a session of its own";
  int q = mts_bind(kMtsBindThread, -1, kTmpl, "daemon");
  ASSERT_GE(q, 0);
  TcpMsg m = request(OP_HELLO, 3);
  uint32_t token = send_raw(q, kSapRequest, &m, sizeof(m));
  EXPECT_EQ(receive(q).token, token);
  mts_unbind(q, 0);
  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  auto t0 = Clock::now();
  while (alive(daemon) && ms_since(t0) < 5000)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(alive(daemon)) << "still running";
  EXPECT_FALSE(exists(stackd.dir() + "/hub"));
  EXPECT_FALSE(exists(stackd.dir() + "/stackd.pid"));
}

}  // namespace
