// What the stack tests share: a stackd of their own (tests/support's
// harness) with a registered client, a clean end of stackd checked after
// every test (under the sanitizers a leak or a fault makes that end
// unclean), forked helper processes, and kernel sockets on loopback to be
// the far end. Requests and replies are read at the raw offsets of the
// tests' table of the wire.
#ifndef TESTS_STACK_STACK_FIXTURE_H
#define TESTS_STACK_STACK_FIXTURE_H

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/stack_client.h"
#include "tests/support/wire_offsets.h"

namespace stack_test {

using namespace wire;

// A forked helper process. body runs in the child, which then ends with
// _exit and its answer as status. Two pipes carry 32-bit words either way,
// to order the steps of a test.
class Child {
 public:
  explicit Child(const std::function<int(Child &)> &body) {
    if (pipe(down_) != 0 || pipe(up_) != 0) abort();
    pid_ = fork();
    if (pid_ == 0) {
      close(down_[1]);
      close(up_[0]);
      in_child_ = true;
      int rc = body(*this);
      _exit(rc);
    }
    close(down_[0]);
    close(up_[1]);
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(in_child_ ? down_[0] : down_[1]);
    close(in_child_ ? up_[1] : up_[0]);
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  pid_t pid() const { return pid_; }
  // Either side: send a word to the other, or wait up to ms for one (-1
  // when none came).
  void tell(int32_t v) {
    ssize_t n = write(in_child_ ? up_[1] : down_[1], &v, sizeof v);
    (void)n;
  }
  int32_t hear(int ms = 10000) {
    int fd = in_child_ ? down_[0] : up_[0];
    struct pollfd p = {fd, POLLIN, 0};
    int32_t v = -1;
    if (poll(&p, 1, ms) == 1 && read(fd, &v, sizeof v) == sizeof v) return v;
    return -1;
  }
  void tell_list(const std::vector<int> &v) {
    tell(static_cast<int32_t>(v.size()));
    for (int x : v) tell(x);
  }
  std::vector<int> hear_list() {
    std::vector<int> v;
    for (int32_t n = hear(); n > 0; n--) v.push_back(hear());
    return v;
  }
  // The child's exit status (as waitpid gives it), -1 when it did not end
  // within ms.
  int wait(int ms = 10000) {
    for (int64_t end = now_ms() + ms;; sleep_ms(5)) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return status;
      }
      if (now_ms() >= end) return -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int down_[2] = {-1, -1};  // parent to child
  int up_[2] = {-1, -1};    // child to parent
  bool in_child_ = false;
  bool reaped_ = false;
};

// A kernel socket of the test process bound to loopback (any port), its
// port in *port.
inline int kernel_socket(int domain, int type, uint16_t *port) {
  *port = 0;
  int s = ::socket(domain, type | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_storage ss;
  socklen_t len;
  if (domain == AF_INET6) {
    struct sockaddr_in6 a = loopback6();
    memcpy(&ss, &a, sizeof a);
    len = sizeof a;
  } else {
    struct sockaddr_in a = loopback4();
    memcpy(&ss, &a, sizeof a);
    len = sizeof a;
  }
  if (::bind(s, reinterpret_cast<struct sockaddr *>(&ss), len) != 0) {
    close(s);
    return -1;
  }
  len = sizeof ss;
  getsockname(s, reinterpret_cast<struct sockaddr *>(&ss), &len);
  *port = ntohs(reinterpret_cast<struct sockaddr_in *>(&ss)->sin_port);
  return s;
}

// A kernel TCP listener on 127.0.0.1 (any port), the far end of tests.
inline int kernel_listener(int *port, int backlog = 16) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = loopback4();
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0 ||
      ::listen(fd, backlog) != 0 || getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &len) != 0)
    abort();
  *port = ntohs(a.sin_port);
  return fd;
}

// A port on loopback that nothing listens on (bound, then closed).
inline int closed_port() {
  int port = 0;
  int fd = kernel_listener(&port);
  close(fd);
  return port;
}

// Accepts a connection within ms; -1 when none came.
inline int accept_within(int listener, int ms = 5000) {
  struct pollfd p = {listener, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return -1;
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Whether the peer's end of a connected kernel socket closed within ms:
// end of stream or a reset.
inline bool sees_eof(int fd, int ms) {
  for (int64_t end = now_ms() + ms;;) {
    int64_t left = end - now_ms();
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, left > 0 ? static_cast<int>(left) : 0) != 1) return false;
    char buf[256];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (left <= 0) return false;
  }
}

// n bytes of a pattern that seed starts.
inline std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 7 + seed) % 251);
  return s;
}

// Reads until the peer has n bytes or the stream ends.
inline std::string read_all(int fd, size_t n) {
  std::string got;
  char buf[65536];
  while (got.size() < n) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

// The errno a kernel socket of (domain, type) gives for what op does to it;
// 0 when op succeeds.
inline int kernel_errno(int domain, int type, const std::function<int(int)> &op) {
  int fd = ::socket(domain, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  errno = 0;
  int rc = op(fd);
  int e = rc < 0 ? errno : 0;
  close(fd);
  return e;
}

class StackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(stackd.start()) << stackd.log();
    client = std::make_unique<Client>();
    ASSERT_TRUE(client->ok()) << strerror(errno);
    registration = client->reg();
    ASSERT_EQ(registration.error(), 0);
  }
  void TearDown() override {
    if (client) {
      EXPECT_EQ(client->faults(), "");
    }
    if (!stopped_) {
      client.reset();
      EXPECT_EQ(stackd.stop(), 0) << "stackd did not end cleanly";
    }
    if (HasFailure()) fprintf(stderr, "stackd's log:\n%s\n", stackd.log().c_str());
  }

  // Ends stackd (checking that it ends cleanly) and answers its log.
  std::string stop_and_log() {
    client.reset();
    stopped_ = true;
    EXPECT_EQ(stackd.stop(), 0) << "stackd did not end cleanly";
    return stackd.log();
  }

  // stackd's processor time so far, in clock ticks.
  long cpu_ticks() const {
    std::ifstream f("/proc/" + std::to_string(stackd.pid()) + "/stat");
    std::string line;
    std::getline(f, line);
    size_t paren = line.rfind(')');
    if (paren == std::string::npos) return -1;
    std::istringstream in(line.substr(paren + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; in >> field; i++) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) {
        stime = std::stol(field);
        break;
      }
    }
    return utime + stime;
  }

  // A stack stream socket under fd connected to a kernel listener; the
  // kernel's end in *peer. rcvbuf and sndbuf, when given, are the kernel
  // end's receive buffer and the stack socket's send buffer, set before the
  // connection is made (so that the window stays small).
  void connect_tcp(int fd, int *peer, int rcvbuf = 0, int sndbuf = 0) {
    uint16_t port;
    int l = kernel_socket(AF_INET, SOCK_STREAM, &port);
    ASSERT_GE(l, 0);
    if (rcvbuf != 0) ::setsockopt(l, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    ASSERT_EQ(::listen(l, 4), 0);
    ASSERT_EQ(client->socket(fd, AF_INET, SOCK_STREAM), 0);
    if (sndbuf != 0) {
      ASSERT_EQ(client->setsockopt_int(fd, SOL_SOCKET, SO_SNDBUF, sndbuf), 0);
    }
    struct sockaddr_in a = loopback4(port);
    ASSERT_EQ(client->connect(fd, &a, sizeof a).error(), 0);
    *peer = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    close(l);
    ASSERT_GE(*peer, 0);
  }

  Stackd stackd;  // first: MTS_DIR names its directory for the clients
  std::unique_ptr<Client> client;
  Reply registration;  // the reply to the process's first registration

 private:
  bool stopped_ = false;
};

// The readiness page of a registered process, mapped as the library maps
// it, read at the offsets of the tests' table.
class PageView {
 public:
  explicit PageView(int fd) {
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) >= kReadyPageSize)
      base_ = static_cast<const uint8_t *>(mmap(nullptr, kReadyPageSize, PROT_READ, MAP_SHARED, fd, 0));
    if (base_ == MAP_FAILED) base_ = nullptr;
  }
  ~PageView() {
    if (base_ != nullptr) munmap(const_cast<uint8_t *>(base_), kReadyPageSize);
  }
  bool ok() const { return base_ != nullptr; }
  uint32_t word(size_t at) const {
    uint32_t v;
    memcpy(&v, base_ + at, 4);
    return v;
  }
  uint32_t seq(int fd) const { return word(kAtPageEntry0 + fd * kPageEntry + kAtPageSeq); }
  uint32_t mask(int fd) const { return word(kAtPageEntry0 + fd * kPageEntry + kAtPageMask); }
  bool known(int fd) const {
    uint32_t q = seq(fd);
    return q != 0 && (q & 1) == 0 && (mask(fd) & kPageKnown) != 0;
  }
  // Whether fd's entry comes to show (or, with want false, to lack) the
  // bits within ms.
  bool shows(int fd, uint32_t bits, bool want = true, int ms = 5000) const {
    for (int64_t end = now_ms() + ms;; sleep_ms(1)) {
      if (known(fd) && ((mask(fd) & bits) == bits) == want) return true;
      if (now_ms() >= end) return false;
    }
  }

 private:
  const uint8_t *base_ = nullptr;
};

}  // namespace stack_test

#endif
