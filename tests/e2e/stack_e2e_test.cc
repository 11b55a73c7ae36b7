// Unchanged programs through `tcpclt run` and a stackd of the test's own,
// in the foreground with its log: registration and the end of a program,
// programs that find no stack, and the socket calls of a program that makes
// no internet socket of its own while a kernel server on loopback sees its
// connection.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <dirent.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <set>
#include <sstream>

#include "tests/e2e/tcpclt_test_util.h"

namespace tcpclt_test {
namespace {

// A kernel TCP server on 127.0.0.1 that accepts and counts connections and
// keeps them open until it stops.
class KernelServer {
 public:
  // The port in a is left at zero, so the kernel picks a free one and getsockname reports it. A
  // constructor has no result to report a failure with, so a failed setup aborts the test program.
  KernelServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0 || listen(fd_, 64) != 0 ||
        getsockname(fd_, reinterpret_cast<struct sockaddr *>(&a), &len) != 0)
      abort();
    port_ = ntohs(a.sin_port);
  }
  ~KernelServer() {
    for (int fd : accepted_) close(fd);
    close(fd_);
  }
  int port() const { return port_; }
  // Takes the connections that are waiting; answers how many came.
  size_t accept_waiting(int wait_ms = 0) {
    struct pollfd p = {fd_, POLLIN, 0};
    // The wait applies to the first connection. Once one has come, wait_ms drops to 0, so the loop
    // takes what is already queued and returns.
    while (poll(&p, 1, wait_ms) == 1) {
      int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;
      accepted_.push_back(fd);
      wait_ms = 0;
    }
    // This is the running total since the server was made, not the number taken by this call, so a
    // test that reuses the server must compare with an earlier total.
    return accepted_.size();
  }
  // Whether the last accepted connection's far end closed within ms.
  bool last_sees_eof(int ms) {
    if (accepted_.empty()) return false;
    struct pollfd p = {accepted_.back(), POLLIN, 0};
    char c;
    // An orderly close reads as 0 and a reset as -1, and both count as closed. If data is waiting,
    // one byte of it is consumed and the answer is false.
    return poll(&p, 1, ms) == 1 && recv(accepted_.back(), &c, 1, MSG_DONTWAIT) <= 0;
  }

 private:
  int fd_;
  int port_;
  std::vector<int> accepted_;
};

bool file_exists(const char *path) { return path[0] != '\0' && access(path, X_OK) == 0; }

// Gives each test a fresh directory and a stackd that is already running when the test body
// starts. Teardown goes in the reverse order, and prints the log of a failed test while the stackd
// object that holds it still exists.
class StackE2eTest : public TcpcltTest {
 protected:
  void SetUp() override {
    TcpcltTest::SetUp();
    ASSERT_EQ(mkdir(dir().c_str(), 0700), 0);
    stackd = own_stackd("info");
    ASSERT_TRUE(stackd->start()) << stackd->log();
    stackd_ = stackd->pid();
  }
  void TearDown() override {
    if (HasFailure() && stackd) fprintf(stderr, "stackd's log:\n%s\n", stackd->log().c_str());
    stackd.reset();
    TcpcltTest::TearDown();
  }

  bool log_shows(const std::string &text) const { return stackd->log_shows(text); }

  std::unique_ptr<stack_test::Stackd> stackd;
  // A copy of the pid for signals and /proc lookups. A test that replaces stackd must set this
  // again, or it would go on watching the old process.
  pid_t stackd_ = -1;
};

// Kernel descriptors of every kind, then (with a port) an internet
// connection left open when the program ends without closing anything.
const char kKernelDescriptors[] = R"(
import fcntl, os, select, socket, subprocess, sys
out = []
path = sys.argv[1]
with open(path, "w") as f:
    f.write("some text\n")
with open(path) as f:
    out.append(f.read().strip())
fd = os.open(path, os.O_RDONLY)
d = os.dup(fd)
os.dup2(d, 10)
out.append(os.read(10, 4).decode())
for x in (fd, d, 10):
    os.close(x)
r, w = os.pipe()
os.write(w, b"pipe")
out.append(str(select.select([r], [], [], 1)[0] == [r]))
out.append(os.read(r, 10).decode())
out.append(str(fcntl.fcntl(r, fcntl.F_GETFL) & os.O_NONBLOCK))
a, b = socket.socketpair()
a.sendall(b"pair")
out.append(b.recv(10).decode())
out.append(subprocess.run(["/bin/echo", "child"], capture_output=True).stdout.decode().strip())
print(" | ".join(out), flush=True)
if len(sys.argv) > 2:
    s = socket.socket()
    s.connect(("127.0.0.1", int(sys.argv[2])))
    print(os.getpid(), flush=True)
    os._exit(0)
)";

// The script runs once plainly and once under the stack, and its first output line and its
// standard error must be the same. The port is passed in the second run alone, which adds the
// connection and a second line with the pid that the log is searched for.
TEST_F(StackE2eTest, ARegisteredProgramKeepsItsKernelDescriptorsAndIsForgottenWhenItEnds) {
  KernelServer server;
  std::string file = top() + "/file";
  Result plain = run_cmd({PYTHON3, "-c", kKernelDescriptors, file});
  ASSERT_EQ(plain.code(), 0) << plain.err;
  Result r = run({PYTHON3, "-c", kKernelDescriptors, file, std::to_string(server.port())});
  ASSERT_EQ(r.code(), 0) << r.err;
  std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  // The plain output is a single line that still has its newline, while lines_of has split it off,
  // so it is put back for the comparison.
  EXPECT_EQ(lines[0] + "\n", plain.out);
  EXPECT_EQ(r.err, plain.err);
  const std::string pid = lines[1];
  EXPECT_TRUE(log_shows("pid " + pid + " registered as \"")) << "no registration of pid " << pid;

  ASSERT_EQ(server.accept_waiting(), 1u) << "the program's connection did not reach the server";
  // The script leaves through os._exit with the socket still open, so this end of file shows that
  // the connection was closed on the program's behalf.
  EXPECT_TRUE(server.last_sees_eof(3000)) << "the connection of the ended program stays open";
  EXPECT_TRUE(log_shows("pid " + pid + " ended"));
}

// A directory whose hub is a socket file nobody listens on, as a killed
// stackd leaves it.
void make_stale_hub(const std::string &dir) {
  mkdir(dir.c_str(), 0700);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s/hub", dir.c_str());
  // Binding creates the socket file, and closing the descriptor does not remove it. A later
  // connect finds the file but no listener and is refused, which differs from finding no file.
  bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
  close(fd);
}

// Covers three ways to have no stack: a directory that does not exist, one without a hub, and one
// with a dead hub. Each must give a quick EACCES for both ABIs, not a hang or some other error.
TEST_F(StackE2eTest, WithoutAStackEachGatedCallFailsAtOnce) {
  std::string empty = top() + "/empty", stale = top() + "/stale";
  ASSERT_EQ(mkdir(empty.c_str(), 0700), 0);
  make_stale_hub(stale);
  struct Lib {
    const char *lib, *probe;
  };
  const Lib libs[] = {{TCP_LIB64, GATE_PROBE64}, {TCP_I386_LIB, GATE_PROBE32}};
  std::string skipped;
  for (const Lib &l : libs) {
    if (access(l.lib, R_OK) != 0) {
      skipped = l.lib;
      continue;
    }
    for (const std::string &d : {top() + "/none", empty, stale}) {
      SCOPED_TRACE(std::string(l.probe) + " with MTS_DIR " + d);
      int64_t t0 = now_ms();
      // The library is preloaded directly, without tcpclt run, so that the probe itself meets the
      // missing stack.
      Result r = run_cmd({l.probe}, {"LD_PRELOAD=" + std::string(l.lib), "PTCPAUTO=1", "MTS_DIR=" + d});
      EXPECT_LT(now_ms() - t0, 5000);
      ASSERT_EQ(r.code(), 0) << r.err;
      std::vector<std::string> lines = lines_of(r.out);
      ASSERT_EQ(lines.size(), 4u) << r.out;
      for (size_t i = 1; i < lines.size(); i++) {
        std::istringstream in(lines[i]);
        std::string what;
        int err = -1, ms = -1;
        in >> what >> err >> ms;
        EXPECT_EQ(err, EACCES) << lines[i];
        EXPECT_LT(ms, 1000) << lines[i];
      }
    }
  }
  // Skipping after the loop lets the library that is present be tested before the test is reported
  // as skipped for the other.
  if (!skipped.empty()) GTEST_SKIP() << "no library at " << skipped;
}

TEST_F(StackE2eTest, RunDoesNotStartTheProgramWhenTheStackDoesNotAnswer) {
  // A stopped process still exists and keeps its sockets but cannot answer, so run must tell this
  // state from a directory with no stackd.
  ASSERT_EQ(kill(stackd_, SIGSTOP), 0);
  std::string ran = top() + "/ran";
  auto t0 = std::chrono::steady_clock::now();
  Result r = run_cmd({TCPCLT_BIN, "run", "--dir", dir(), "--", "/bin/touch", ran}, {}, 90);
  // About a second; the bound leaves room for a loaded machine.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5.0);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.code(), 127);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tcpclt: cannot start stackd for " + dir() + ": stackd (pid " + std::to_string(stackd_) +
                       ") runs there but does not answer\n");
  EXPECT_FALSE(exists(ran));
  // The stopped stackd must remain the one process for the directory: run may not start a second
  // beside it.
  EXPECT_EQ(stackds_for(dir()), std::vector<pid_t>{stackd_});
}

// The socket calls of the small programs, by python3.
const char kLifecycle[] = R"(
import socket, sys
port = int(sys.argv[1])
t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
print("reuseaddr", t.getsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR))
t.bind(("127.0.0.1", 0))
t.listen(8)
print("listening on a port", t.getsockname()[1] > 0)
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.bind(("127.0.0.1", 0))
print("udp bound", u.getsockname()[0], u.getsockname()[1] > 0)
c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
c.connect(("127.0.0.1", port))
print("peer", c.getpeername() == ("127.0.0.1", port))
print("local", c.getsockname()[0])
print("stream", c.getsockopt(socket.SOL_SOCKET, socket.SO_TYPE) == socket.SOCK_STREAM)
for s in (c, u, t):
    s.close()
print("closed")
)";

// The domains of the socket system calls in an strace log.
std::multiset<std::string> socket_domains(const std::string &trace) {
  std::multiset<std::string> domains;
  for (const std::string &line : lines_of(trace)) {
    size_t at = line.find("socket(");
    if (at == std::string::npos) continue;
    // Skips the seven characters of "socket(" and takes the text up to the next comma or bracket,
    // so "socket(AF_UNIX, SOCK_STREAM, 0) = 3" gives "AF_UNIX". The bracket in the search text
    // keeps socketpair calls out.
    at += 7;
    domains.insert(line.substr(at, line.find_first_of(",)", at) - at));
  }
  return domains;
}

// Each program runs plainly against the kernel server, then under the stack with strace watching.
// Equal output and one more connection show that the calls worked, and the trace shows that no
// internet socket was made on the traced side.
TEST_F(StackE2eTest, SocketCallsReachTheServerWithoutAnInternetSocketOfTheProgramsOwn) {
  if (!file_exists(STRACE)) GTEST_SKIP() << "no strace";
  KernelServer server;
  struct Case {
    const char *what;
    std::vector<std::string> program;  // the server's port follows
    const char *needs;                 // a library the case needs
  };
  const Case cases[] = {
      {"python3", {PYTHON3, "-c", kLifecycle}, TCP_LIB64},
      {"sock_lifecycle64", {SOCK_LIFECYCLE64}, TCP_LIB64},
      {"sock_lifecycle32", {SOCK_LIFECYCLE32}, TCP_I386_LIB},
  };
  std::string skipped;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    if (access(k.needs, R_OK) != 0) {
      skipped = k.needs;
      continue;
    }
    std::vector<std::string> program = k.program;
    program.push_back(std::to_string(server.port()));
    Result plain = run_cmd(program);
    ASSERT_EQ(plain.code(), 0) << plain.err;
    // Takes the plain run's connection out of the queue first, so that the traced run must add
    // exactly one: in the first case before is 1 and the later total must be 2.
    size_t before = server.accept_waiting();

    std::string trace_file = top() + "/" + k.what + ".strace";
    // The -f option follows the children of tcpclt too. The stackd from SetUp was started outside
    // strace, so its own socket calls stay out of this trace.
    std::vector<std::string> argv = {STRACE, "-f", "-qq", "-e", "trace=socket", "-o", trace_file,
                                     TCPCLT_BIN, "run", "--dir", dir(), "--"};
    argv.insert(argv.end(), program.begin(), program.end());
    Result r = run_cmd(argv);
    ASSERT_EQ(r.code(), 0) << r.err;
    EXPECT_EQ(r.out, plain.out);
    EXPECT_EQ(server.accept_waiting(1000), before + 1) << "the server saw no connection";

    std::string trace;
    ASSERT_TRUE(read_text(trace_file, &trace));
    std::multiset<std::string> domains = socket_domains(trace);
    // Without this check an empty trace would pass the loop below, which tests nothing when there
    // are no domains.
    EXPECT_GT(domains.count("AF_UNIX"), 0u) << trace;
    for (const std::string &d : domains) EXPECT_TRUE(d == "AF_UNIX" || d == "AF_NETLINK") << d << " in\n" << trace;
  }
  // Every run used the stackd already there.
  EXPECT_FALSE(exists(path("started-by-tcpclt")));
  EXPECT_EQ(stackds_for(dir()), std::vector<pid_t>{stackd_});
  if (!skipped.empty()) GTEST_SKIP() << "no library at " << skipped;
}

// The descriptors a process holds.
size_t open_fds(pid_t pid) {
  // Each entry in the fd directory is one open descriptor, apart from the two dot entries. A
  // process that is gone or may not be inspected also gives 0, so 0 alone does not prove that a
  // live process holds none.
  DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return 0;
  size_t n = 0;
  while (struct dirent *e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

// Returns in silence when the time runs out, so callers must check for the file themselves
// afterwards.
void wait_for_file(const std::string &path, int ms) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
       !exists(path) && std::chrono::steady_clock::now() < end;)
    usleep(10000);
}

// A program holding a listener, a datagram socket and a connection, and
// blocked in a receive on the connection, when it is killed.
const char kHolder[] = R"(
import os, socket, sys
port, ready = int(sys.argv[1]), sys.argv[2]
l = socket.socket(); l.bind(("127.0.0.1", 0)); l.listen(4)
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("127.0.0.1", 0))
c = socket.create_connection(("127.0.0.1", port))
with open(ready + ".tmp", "w") as f:
    f.write(str(os.getpid()))
os.rename(ready + ".tmp", ready)
c.recv(10)
)";

// Counts stackd's descriptors before the program starts, and expects the same number after it was
// killed while blocked in a receive. The program runs in a thread because run returns only when it
// has ended.
TEST_F(StackE2eTest, AClientKilledMidRequestLeavesNothingInTheStack) {
  KernelServer server;
  size_t baseline = open_fds(stackd_);
  std::string ready = top() + "/ready";
  std::thread t([&] {
    Result r = run({PYTHON3, "-c", kHolder, std::to_string(server.port()), ready});
    (void)r;
  });
  wait_for_file(ready, 30000);
  ASSERT_TRUE(exists(ready));
  // The stack holds the program's sockets and its parked receive.
  EXPECT_GT(open_fds(stackd_), baseline + 2);
  EXPECT_EQ(server.accept_waiting(5000), 1u);
  // The script writes the pid to a temporary name and renames it, so a ready file that exists is
  // complete.
  pid_t client = read_pid(ready);
  ASSERT_GT(client, 0);
  ASSERT_EQ(kill(client, SIGKILL), 0);
  t.join();
  // The stack notices the death of its client on its own time, so the count is polled for up to
  // ten seconds before it is judged.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (open_fds(stackd_) > baseline && std::chrono::steady_clock::now() < end) usleep(20000);
  EXPECT_EQ(open_fds(stackd_), baseline) << "the stack still holds descriptors of the killed program";
  EXPECT_TRUE(server.last_sees_eof(5000)) << "the connection of the killed program stays open";
  // The stack serves on.
  Result again = run({"/bin/true"});
  EXPECT_EQ(again.code(), 0) << again.err;
}

// A program streaming to a kernel server when stackd is killed, then
// connecting again once a new stackd serves the directory.
const char kStreamer[] = R"(
import os, socket, sys, time
port, top = int(sys.argv[1]), sys.argv[2]
s = socket.create_connection(("127.0.0.1", port))
open(top + "/streaming", "w").close()
block = b"x" * 65536
try:
    while True:
        s.sendall(block)
except OSError as e:
    # Renamed into place, so that the test never reads it half written.
    with open(top + "/failed.tmp", "w") as f:
        f.write("%d %.3f" % (e.errno, time.monotonic()))
    os.rename(top + "/failed.tmp", top + "/failed")
while not os.path.exists(top + "/restarted"):
    time.sleep(0.02)
c = socket.create_connection(("127.0.0.1", port))
c.sendall(b"after")
print("again", c.recv(5).decode(), flush=True)
)";

TEST_F(StackE2eTest, StackdKilledMidTransferFailsTheTransferAndTheProgramUsesTheNextStackd) {
  // Reads and discards every connection but one that says "after", which
  // is echoed.
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  ASSERT_EQ(bind(lfd, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(lfd, 8), 0);
  ASSERT_EQ(getsockname(lfd, reinterpret_cast<struct sockaddr *>(&a), &alen), 0);
  std::atomic<bool> stop{false};
  std::thread server([&] {
    std::vector<int> conns;
    while (!stop) {
      // The list is rebuilt on each round with the listener at index 0, which is why the
      // connections start at 1. One accepted in this round is first polled in the next.
      std::vector<struct pollfd> p = {{lfd, POLLIN, 0}};
      for (int c : conns) p.push_back({c, POLLIN, 0});
      // The 100 ms limit lets the thread see stop even when no traffic comes.
      if (poll(p.data(), p.size(), 100) <= 0) continue;
      if (p[0].revents & POLLIN) {
        int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) conns.push_back(c);
      }
      for (size_t i = 1; i < p.size(); ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[65536];
        ssize_t n = read(p[i].fd, buf, sizeof buf);
        if (n == 5 && memcmp(buf, "after", 5) == 0) write(p[i].fd, buf, 5);
      }
    }
    for (int c : conns) close(c);
  });
  Result r;
  std::thread client([&] { r = run({PYTHON3, "-c", kStreamer, std::to_string(ntohs(a.sin_port)), top()}); });
  wait_for_file(top() + "/streaming", 30000);
  ASSERT_TRUE(exists(top() + "/streaming"));
  // Gives the transfer time to get going, so that the kill falls in the middle of it.
  usleep(200000);
  struct timespec killed;
  // Python's time.monotonic reads this same clock on Linux, so the time the program writes down
  // can be subtracted from this one although they come from two processes.
  clock_gettime(CLOCK_MONOTONIC, &killed);
  ASSERT_EQ(kill(stackd_, SIGKILL), 0);
  wait_for_file(top() + "/failed", 10000);
  std::string failed;
  EXPECT_TRUE(read_text(top() + "/failed", &failed)) << "the transfer did not fail";
  int err = 0;
  double at = 0;
  // A text such as "104 5123.456" gives err 104, ECONNRESET on Linux, and the time of the failure
  // in seconds. If the file is missing, err stays 0 and the next check fails.
  sscanf(failed.c_str(), "%d %lf", &err, &at);
  EXPECT_EQ(err, ECONNRESET) << failed;
  // Within a second; the bound leaves room for a loaded machine.
  EXPECT_LT(at - (killed.tv_sec + killed.tv_nsec / 1e9), 3.0) << failed;

  stackd->stop();
  stackd = own_stackd("info");
  ASSERT_TRUE(stackd->start()) << stackd->log();
  stackd_ = stackd->pid();
  // This file releases the program to connect again, so it must not appear before the new stackd
  // has started.
  ASSERT_EQ(creat((top() + "/restarted").c_str(), 0600) >= 0, true);
  // The client is joined before stop is set, because the server thread must still be there to echo
  // "after". The join also makes r complete before it is read below.
  client.join();
  stop = true;
  server.join();
  close(lfd);
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(r.out, "again after\n") << r.err;
}

}  // namespace
}  // namespace tcpclt_test
