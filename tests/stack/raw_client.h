// What the process and socket tests of stackd share: a stackd of their own
// in a temporary directory, a client that speaks the request protocol at
// raw byte offsets (not through the protocol header's structs, so that a
// wrong struct on stackd's side is caught), forked helper processes, and
// kernel sockets on loopback to be the far end.
#ifndef TESTS_STACK_RAW_CLIENT_H
#define TESTS_STACK_RAW_CLIENT_H

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/mts/mts.h"

namespace raw {

// Where the fields of a request and of its reply lie.
constexpr size_t kReqSize = 852;
constexpr size_t kRegReplySize = 4596;
constexpr size_t kAtFormat = 0, kAtOpcode = 2, kAtTgid = 4, kAtSender = 8, kAtReqMark = 12,
                 kAtResult = 16, kAtError = 20, kAtToken = 24, kAtFd = 28, kAtBody = 32;
constexpr size_t kAtRegName = 808, kAtRegFlags = 844;
constexpr size_t kAtProxyMap = 852, kAtQueueMap = 2100, kAtStreamMap = 3348;
constexpr size_t kAtAddrLen = 64, kAtSoState = 72;
constexpr size_t kAtOptLevel = 32, kAtOptName = 36, kAtOptLen = 40, kAtOptValue = 44;

constexpr uint32_t kNode = 0xfe000000u;
constexpr uint32_t kSap = 284;
constexpr uint32_t kOpcodeMts = 86017;
constexpr int kFdLimit = 9984;

enum : uint16_t {
  kRegister = 1, kUnregister = 2, kSocket = 3, kBind = 4, kListen = 5, kConnect = 7,
  kShutdown = 11, kCleanup = 12, kFcntl = 13, kIoctl = 14, kSetsockopt = 15, kGetsockopt = 16,
  kGetsockname = 17, kGetpeername = 18, kFork = 19, kExecve = 20, kDup = 21, kHello = 29,
};

constexpr uint32_t kTmpl[6] = {1, 0, 1024, 0, 0, 15};
// What a helper answers when the exchange itself failed (no errno is this).
constexpr int kNoReply = -1;

inline int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}
inline void sleep_ms(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

// A message as bytes, read and written at offsets.
struct Bytes {
  std::vector<uint8_t> b;
  explicit Bytes(size_t n = kReqSize) : b(n, 0) {}
  void put32(size_t at, uint32_t v) { memcpy(&b[at], &v, 4); }
  void put16(size_t at, uint16_t v) { memcpy(&b[at], &v, 2); }
  void put(size_t at, const void *p, size_t n) { memcpy(&b[at], p, n); }
  uint32_t u32(size_t at) const {
    uint32_t v = 0;
    if (at + 4 <= b.size()) memcpy(&v, &b[at], 4);
    return v;
  }
  int32_t i32(size_t at) const { return static_cast<int32_t>(u32(at)); }
  uint16_t u16(size_t at) const {
    uint16_t v = 0;
    if (at + 2 <= b.size()) memcpy(&v, &b[at], 2);
    return v;
  }
  bool bit(size_t map_at, int fd) const { return (u32(map_at + (fd / 32) * 4) >> (fd % 32)) & 1; }
  // The descriptors marked in the 312-word map at map_at.
  std::vector<int> marked(size_t map_at) const {
    std::vector<int> fds;
    for (int fd = 0; fd < kFdLimit; fd++)
      if (bit(map_at, fd)) fds.push_back(fd);
    return fds;
  }
  size_t size() const { return b.size(); }
};

// A request as the library fills it: header, req_mark 1, the descriptor.
inline Bytes request(uint16_t opcode, int32_t fd) {
  Bytes m;
  m.put16(kAtFormat, 16);
  m.put16(kAtOpcode, opcode);
  m.put32(kAtTgid, static_cast<uint32_t>(getpid()));
  m.put32(kAtSender, static_cast<uint32_t>(getpid()));
  m.put32(kAtReqMark, 1);
  m.put32(kAtFd, static_cast<uint32_t>(fd));
  return m;
}

struct Reply {
  bool ok = false;  // a reply with the request's token arrived
  int err = 0;      // the transport's errno when it did not
  Bytes m{0};
  int error() const { return ok ? m.i32(kAtError) : kNoReply; }
};

// An IPv4 or IPv6 loopback address, as the 32 address bytes of a request.
inline std::vector<uint8_t> loopback(int port, bool v6 = false) {
  std::vector<uint8_t> a(32, 0);
  if (v6) {
    struct sockaddr_in6 s = {};
    s.sin6_family = AF_INET6;
    s.sin6_port = htons(static_cast<uint16_t>(port));
    s.sin6_addr = in6addr_loopback;
    memcpy(a.data(), &s, sizeof s);
  } else {
    struct sockaddr_in s = {};
    s.sin_family = AF_INET;
    s.sin_port = htons(static_cast<uint16_t>(port));
    s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    memcpy(a.data(), &s, sizeof s);
  }
  return a;
}
inline int port_of(const uint8_t *addr) {
  uint16_t p;
  memcpy(&p, addr + 2, 2);
  return ntohs(p);
}

// One thread queue of the calling process, speaking to SAP 284.
class Client {
 public:
  explicit Client(const char *name = "raw client") : q_(mts_bind(kMtsBindThread, -1, kTmpl, name)) {}
  ~Client() {
    if (q_ >= 0) mts_unbind(q_, 0);
  }
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;
  bool ok() const { return q_ >= 0; }
  int queue() const { return q_; }

  // Sends a request; answers its token, 0 when the send failed.
  uint32_t send(const Bytes &m) {
    MtsSendOptions so = {};
    so.word0 = 1;
    uint8_t h[kMtsHandleSize];
    if (mts_send(q_, kNode, kSap, kOpcodeMts, m.b.data(), static_cast<uint32_t>(m.size()), h, 0, &so) != 0)
      return 0;
    uint32_t token = mts_rr_token_get(h);
    mts_drop(q_, h);
    return token;
  }

  // The next message on the queue, waiting up to timeout_s seconds.
  Reply receive(uint32_t timeout_s = 10, uint32_t *token = nullptr) {
    Reply r;
    MtsRecvOptions o = {};
    o.word0 = 1;
    o.mode = kMtsRecvWait;
    o.timeout = timeout_s;
    uint8_t h[kMtsHandleSize];
    if (mts_recv(q_, h, &o) != 0) {
      r.err = errno;
      return r;
    }
    if (token != nullptr) *token = mts_rr_token_get(h);
    const uint8_t *p = static_cast<const uint8_t *>(mts_payload_get(h));
    r.m.b.assign(p, p + mts_payload_size(h));
    mts_drop(q_, h);
    r.ok = true;
    return r;
  }

  // Whether a message is waiting now.
  bool pending() {
    struct pollfd p = {q_, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }

  // A request and its reply, which must carry the request's token.
  Reply call(const Bytes &m, uint32_t timeout_s = 10) {
    uint32_t token = send(m);
    if (token == 0) {
      Reply r;
      r.err = errno;
      return r;
    }
    uint32_t got = 0;
    Reply r = receive(timeout_s, &got);
    if (r.ok && (got != token || r.m.u32(kAtToken) != token)) {
      ADD_FAILURE() << "reply with token " << got << "/" << r.m.u32(kAtToken) << " to request " << token;
      r.ok = false;
    }
    return r;
  }

  Reply reg(uint32_t flags = 0, uint32_t parent = 0, const char *name = "raw_client") {
    Bytes m = request(kRegister, 0);
    m.put32(kAtError, static_cast<uint32_t>(-1));
    m.put32(kAtBody, parent);
    m.put(kAtRegName, name, strnlen(name, 32));
    m.put32(kAtRegFlags, flags);
    return call(m);
  }

  void unregister() {
    Bytes m = request(kUnregister, 0);
    m.put32(kAtReqMark, 0);
    send(m);
  }

  // OP_SOCKET on fd; a queue socket names its own queue's SAP.
  int socket(int fd, int domain, int type, int protocol = 0, uint32_t sap = 0) {
    Bytes m = request(kSocket, fd);
    m.put32(32, static_cast<uint32_t>(domain));
    m.put32(36, static_cast<uint32_t>(type));
    m.put32(40, static_cast<uint32_t>(protocol));
    m.put32(48, static_cast<uint32_t>(fd) + 1000);
    m.put32(52, sap != 0 ? kNode : 0);
    m.put32(56, sap);
    return call(m).error();
  }

  Reply addr_call(uint16_t op, int fd, const std::vector<uint8_t> &addr, uint32_t len) {
    Bytes m = request(op, fd);
    m.put(kAtBody, addr.data(), addr.size() < 32 ? addr.size() : 32);
    m.put32(kAtAddrLen, len);
    return call(m);
  }
  int bind(int fd, int port, bool v6 = false) {
    return addr_call(kBind, fd, loopback(port, v6), v6 ? 28 : 16).error();
  }
  Reply connect(int fd, int port, bool v6 = false, uint32_t timeout_s = 10) {
    Bytes m = request(kConnect, fd);
    m.put(kAtBody, loopback(port, v6).data(), 32);
    m.put32(kAtAddrLen, v6 ? 28 : 16);
    return call(m, timeout_s);
  }
  // A name request with the given capacity.
  Reply name(uint16_t op, int fd, uint32_t capacity = 32) {
    Bytes m = request(op, fd);
    m.put32(kAtAddrLen, capacity);
    return call(m);
  }
  int local_port(int fd) {
    Reply r = name(kGetsockname, fd);
    return r.error() == 0 ? port_of(&r.m.b[kAtBody]) : -1;
  }
  int int_call(uint16_t op, int fd, int32_t value) {
    Bytes m = request(op, fd);
    m.put32(kAtBody, static_cast<uint32_t>(value));
    return call(m).error();
  }
  int listen(int fd, int backlog = 16) { return int_call(kListen, fd, backlog); }
  int shutdown(int fd, int how) { return int_call(kShutdown, fd, how); }
  int dup(int fd, int nfd) { return int_call(kDup, fd, nfd); }
  int fork_announce(pid_t child) { return int_call(kFork, 0, child); }
  int cleanup(int fd) { return call(request(kCleanup, fd)).error(); }
  Reply ctl(uint16_t op, int fd, uint32_t cmd, uint32_t arg) {
    Bytes m = request(op, fd);
    m.put32(32, cmd);
    m.put32(36, arg);
    return call(m);
  }
  Reply setopt(int fd, int level, int name, const void *v, uint32_t len) {
    Bytes m = request(kSetsockopt, fd);
    m.put32(kAtOptLevel, static_cast<uint32_t>(level));
    m.put32(kAtOptName, static_cast<uint32_t>(name));
    m.put32(kAtOptLen, len);
    m.put(kAtOptValue, v, len);
    return call(m);
  }
  int setint(int fd, int level, int name, int v) { return setopt(fd, level, name, &v, 4).error(); }
  Reply getopt(int fd, int level, int name, uint32_t capacity) {
    Bytes m = request(kGetsockopt, fd);
    m.put32(kAtOptLevel, static_cast<uint32_t>(level));
    m.put32(kAtOptName, static_cast<uint32_t>(name));
    m.put32(kAtOptLen, capacity);
    return call(m);
  }

 private:
  int q_;
};

// A socket queue of the calling process (kind 1), as a datagram socket's
// descriptor is; its number is the descriptor and it has a SAP of its own.
class SocketQueue {
 public:
  SocketQueue() : q_(mts_bind(kMtsBindSocket, -1, kTmpl, "udp socket")) {}
  ~SocketQueue() {
    if (q_ >= 0) mts_unbind(q_, 0);
  }
  SocketQueue(const SocketQueue &) = delete;
  SocketQueue &operator=(const SocketQueue &) = delete;
  int fd() const { return q_; }
  uint32_t sap() const { return q_ >= 0 ? mts_sap_get(q_) : 0; }

 private:
  int q_;
};

// A stackd of its own in a temporary directory, its log in a file there,
// started by the constructor so that clients made after it can bind.
class Stackd {
 public:
  Stackd() {
    char tmpl[] = "/tmp/stackd-raw-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    base_ = tmpl;
    dir_ = base_ + "/mts";
    setenv("MTS_DIR", dir_.c_str(), 1);
    started_ = start();
  }
  ~Stackd() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::string cmd = "rm -rf " + base_;
    if (system(cmd.c_str()) != 0) {
      // A leftover directory in /tmp harms nobody.
    }
  }
  Stackd(const Stackd &) = delete;
  Stackd &operator=(const Stackd &) = delete;

  bool started() const { return started_; }

  std::string log() const {
    std::ifstream f(base_ + "/stackd.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Waits up to ms for text to appear in the log.
  bool log_shows(const std::string &text, int ms = 3000) const {
    for (int64_t end = now_ms() + ms;; sleep_ms(20)) {
      if (log().find(text) != std::string::npos) return true;
      if (now_ms() >= end) return false;
    }
  }
  bool alive() const { return pid_ > 0 && kill(pid_, 0) == 0; }
  pid_t pid() const { return pid_; }

 private:
  bool start() {
    pid_ = fork();
    if (pid_ == 0) {
      int log = open((base_ + "/stackd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (log >= 0) dup2(log, 2);
      execl(STACKD_BIN, STACKD_BIN, "--dir", dir_.c_str(), "--foreground", "--log-level", "debug",
            static_cast<char *>(nullptr));
      _exit(127);
    }
    for (int64_t end = now_ms() + 5000; now_ms() < end; sleep_ms(10)) {
      int q = mts_bind(kMtsBindThread, -1, kTmpl, "probe");
      if (q >= 0) {
        mts_unbind(q, 0);
        return true;
      }
    }
    return false;
  }

  std::string base_;
  std::string dir_;
  pid_t pid_ = -1;
  bool started_ = false;
};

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
  // Either side: send a word to the other, or wait up to 10 s for one
  // (-1 when none came).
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

// A kernel TCP listener on 127.0.0.1 (any port), the far end of tests.
inline int kernel_listener(int *port, int backlog = 16) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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

// A test with its own registered process and stackd.
class StackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(stackd.started()) << stackd.log();
    ASSERT_TRUE(c.ok()) << strerror(errno);
    registration = c.reg();
    ASSERT_EQ(registration.error(), 0);
  }
  void TearDown() override {
    EXPECT_TRUE(stackd.alive()) << "stackd ended during the test";
    if (HasFailure()) fprintf(stderr, "stackd's log:\n%s\n", stackd.log().c_str());
  }
  Stackd stackd;  // first: the client needs MTS_DIR
  Client c;
  Reply registration;  // the reply to the process's first registration
};

}  // namespace raw

#endif
