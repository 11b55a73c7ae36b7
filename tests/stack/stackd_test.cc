// stackd as a process: started from its binary in a private directory and
// spoken to through the client side of the transport.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/mts/mts.h"
#include "tests/support/stack_client.h"
#include "tests/support/wire_offsets.h"

namespace stack_test {
namespace {

using namespace wire;
using Clock = std::chrono::steady_clock;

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

// A message of len bytes: the first len bytes of a request.
Msg cut(Msg m, size_t len) {
  m.bytes.resize(len);
  return m;
}

class StackdTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(stackd.start()) << stackd.log(); }
  void TearDown() override {
    // A stackd the test has not stopped itself must end cleanly: under the
    // sanitizers a fault or a leak makes that end unclean.
    if (stackd.pid() > 0) {
      EXPECT_EQ(stackd.stop(), 0) << "stackd did not end cleanly";
    }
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
        Client c("hello");
        if (!c.ok()) {
          bad += kRequests;
          return;
        }
        std::vector<std::pair<uint32_t, int32_t>> flight;  // token, fd sent
        int sent = 0, got = 0;
        while (got < kRequests) {
          while (sent < kRequests && flight.size() < kWindow) {
            int32_t seq = (p << 20) | (t << 12) | sent;
            uint32_t token = c.send(Msg(kOpHello, seq));
            if (token == 0) bad++;
            flight.push_back({token, seq});
            sent++;
          }
          Reply r = c.receive(5000);
          if (!r.ok()) {
            bad += kRequests - got;
            break;
          }
          auto want = flight.front();
          flight.erase(flight.begin());
          got++;
          if (r.size() != kMsgSize || r.token != want.first || r.u32(kAtToken) != want.first ||
              r.i32(kAtFd) != want.second || r.u16(kAtOpcode) != kOpHello ||
              r.u16(kAtFormat) != kFormat || r.i32(kAtError) != 0)
            bad++;
        }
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
  Client c("enosys");
  ASSERT_TRUE(c.ok());
  // Opcodes no library sends (50: one past the last any side reserves):
  // nothing serves them.
  std::vector<uint16_t> opcodes = {0, 22, 23, 50, 200, 65535};
  for (uint16_t op : opcodes) {
    uint32_t token = c.send(Msg(op, 1000 + op));
    Reply r = c.receive(5000);
    ASSERT_EQ(r.rc, 0) << "opcode " << op << ": " << strerror(r.err);
    EXPECT_EQ(r.token, token);
    EXPECT_EQ(r.size(), kMsgSize);
    EXPECT_EQ(r.i32(kAtError), ENOSYS) << "opcode " << op;
    EXPECT_EQ(r.u16(kAtOpcode), op);
    EXPECT_EQ(r.i32(kAtFd), 1000 + op);
    EXPECT_EQ(r.u16(kAtFormat), kFormat);
  }
}

TEST_F(StackdTest, MalformedRequestsGetEinvalAndOneWayMessagesNoAnswer) {
  Client c("malformed");
  ASSERT_TRUE(c.ok());
  Msg wrong_format(kOpHello, 5);
  wrong_format.put16(kAtFormat, 15);
  struct Case {
    const char *what;
    uint32_t len;
  } cases[] = {{"10 bytes", 10}, {"31 bytes", 31}, {"format 15", kMsgSize}, {"empty", 0}};
  for (const Case &k : cases) {
    uint32_t token = c.send(cut(wrong_format, k.len));
    ASSERT_NE(token, 0u) << k.what;
    Reply r = c.receive(5000);
    ASSERT_EQ(r.rc, 0) << k.what;
    EXPECT_EQ(r.token, token) << k.what;
    EXPECT_EQ(r.i32(kAtError), EINVAL) << k.what;
    EXPECT_EQ(r.size(), kMsgSize) << k.what;
  }
  // Nothing answers these: the next message on the queue is the HELLO's.
  Msg hello(kOpHello, 77);
  ASSERT_NE(c.send(hello, {}, kSapFastTcp, true), 0u);
  ASSERT_NE(c.send(hello, {}, kSapFastDgram, true), 0u);
  ASSERT_NE(c.send(cut(wrong_format, 10), {}, kSapRequest, true), 0u);
  ASSERT_NE(c.send(hello, {}, kSapRequest, true), 0u);
  uint32_t token = c.send(hello);
  Reply r = c.receive(5000);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.token, token);
  EXPECT_EQ(r.i32(kAtFd), 77);
  MtsRecvOptions nowait = {};
  nowait.mode = kMtsRecvNoWait;
  uint8_t h[kMtsHandleSize];
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(mts_recv(c.queue(), h, &nowait), -1);
  EXPECT_EQ(errno, ENOMSG);
}

TEST_F(StackdTest, SigtermEndsItCleanlyAndWaitingClientsFail) {
  Client c("waiter");
  ASSERT_TRUE(c.ok());
  Reply r;
  std::thread waiter([&] { r = c.receive(10000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(stackd.stop(), 0);
  waiter.join();
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, ECONNRESET);
  EXPECT_FALSE(exists(stackd.dir() + "/hub"));
  EXPECT_FALSE(exists(stackd.dir() + "/stackd.pid"));
  EXPECT_EQ(mts_bind(kMtsBindThread, -1, kMtsBindTemplate, "late"), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(StackdTest, ASecondStackdOnTheSameDirectoryRefusesToStart) {
  pid_t second = stackd.spawn({"--foreground"});
  int status = 0;
  ASSERT_EQ(waitpid(second, &status, 0), second);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(stackd.log().find("another hub already serves"), std::string::npos);
  Client c("still");
  ASSERT_TRUE(c.ok()) << "the first one still serves";
  uint32_t token = c.send(Msg(kOpHello, 1));
  EXPECT_EQ(c.receive(5000).token, token);
}

// What the sanitizers reported into files named prefix.PID, one after the
// other; empty when nothing was.
std::string sanitizer_reports(const std::string &dir, const std::string &prefix) {
  std::string text;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return text;
  while (struct dirent *e = readdir(d)) {
    if (std::string(e->d_name).compare(0, prefix.size() + 1, prefix + ".") != 0) continue;
    std::ifstream f(dir + "/" + e->d_name);
    text.append(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  closedir(d);
  return text;
}

// stackd takes the whole hard descriptor limit: it holds a host socket for
// every client's stack socket, and the soft limit it is started with (1024
// from a shell or the service manager) would refuse connections long
// before the clients reach their own limits.
TEST(StackdLimits, TakesTheHardDescriptorLimit) {
  struct rlimit was;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
  if (was.rlim_max < 256) GTEST_SKIP() << "a hard limit too low to lower the soft one under it";
  struct rlimit low = was;
  low.rlim_cur = 128;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  Stackd stackd;
  bool started = stackd.start();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
  ASSERT_TRUE(started) << stackd.log();
  std::ifstream limits("/proc/" + std::to_string(stackd.pid()) + "/limits");
  std::string line, soft, hard;
  while (std::getline(limits, line)) {
    if (line.compare(0, 14, "Max open files") != 0) continue;
    std::istringstream words(line.substr(14));
    words >> soft >> hard;
  }
  EXPECT_EQ(soft, hard);
  EXPECT_EQ(hard, was.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(was.rlim_max));
}

TEST(StackdDaemon, DetachesWritesItsPidFileAndRemovesItAtTheEnd) {
  // A daemon's standard error is /dev/null: under the sanitizers its
  // reports go to files of their own beside its directory, and there must
  // be none when it has ended.
  char top[] = "/tmp/stackd-daemon-XXXXXX";
  ASSERT_NE(mkdtemp(top), nullptr);
  StackdOptions o;
  o.dir = std::string(top) + "/mts";
  o.log = std::string(top) + "/stackd.log";
  const std::string reports = std::string("log_path=") + top + "/sanitizer";
  o.env = {"ASAN_OPTIONS=" + reports, "UBSAN_OPTIONS=" + reports};
  Stackd stackd(o);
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
  {
    Client c("daemon");
    ASSERT_TRUE(c.ok());
    uint32_t token = c.send(Msg(kOpHello, 3));
    EXPECT_EQ(c.receive(5000).token, token);
  }
  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  auto t0 = Clock::now();
  while (alive(daemon) && ms_since(t0) < 5000)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(alive(daemon)) << "still running";
  EXPECT_FALSE(exists(stackd.dir() + "/hub"));
  EXPECT_FALSE(exists(stackd.dir() + "/stackd.pid"));
  EXPECT_EQ(sanitizer_reports(top, "sanitizer"), "");
  std::string cmd = std::string("rm -rf ") + top;
  EXPECT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
}  // namespace stack_test
