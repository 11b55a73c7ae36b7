// Stack tests' side of stackd: the real binary started in a private
// directory, and a client that speaks the request protocol through the
// client transport, building requests at raw byte offsets (not through the
// protocol header's structs, so that a wrong struct is caught).
#ifndef TESTS_SUPPORT_STACK_CLIENT_H
#define TESTS_SUPPORT_STACK_CLIENT_H

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/mts/mts.h"

namespace stack_test {

constexpr uint32_t kNode = 0xfe000000u;
constexpr uint32_t kSapRequest = 284;
constexpr uint32_t kSapFastDgram = 764;
constexpr uint32_t kMtsOpcode = 86017;
constexpr size_t kHead = 852;
constexpr size_t kSetBytes = 1248;
constexpr uint32_t kQueueTemplate[6] = {1, 0, 1024, 0, 0, 15};

enum Op : uint16_t {
  kOpRegister = 1,
  kOpSocket = 3,
  kOpBind = 4,
  kOpListen = 5,
  kOpAccept = 6,
  kOpConnect = 7,
  kOpRecvmsg = 8,
  kOpSendmsg = 9,
  kOpSelect = 10,
  kOpShutdown = 11,
  kOpCleanup = 12,
  kOpFcntl = 13,
  kOpIoctl = 14,
  kOpSetsockopt = 15,
  kOpGetsockname = 17,
  kOpGetpeername = 18,
  kOpCancel = 24,
  kOpFastSend = 27,
  kOpHello = 29,
};

inline int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// stackd in a directory of its own, in the foreground, logging at debug
// level to a file.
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
  Stackd(const Stackd &) = delete;
  Stackd &operator=(const Stackd &) = delete;

  bool start() {
    pid_ = fork();
    if (pid_ == 0) {
      int log = open((base_ + "/stackd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (log >= 0) dup2(log, 2);
      execl(STACKD_BIN, STACKD_BIN, "--dir", dir_.c_str(), "--foreground", "--log-level", "debug",
            static_cast<char *>(nullptr));
      _exit(127);
    }
    int64_t t0 = now_ms();
    while (now_ms() - t0 < 10000) {
      int q = mts_bind(kMtsBindThread, -1, kQueueTemplate, "probe");
      if (q >= 0) {
        mts_unbind(q, 0);
        return true;
      }
      sleep_ms(10);
    }
    return false;
  }

  // SIGTERM; answers the exit status, -1 when it did not exit normally
  // (a sanitizer's abort, a crash).
  int stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    pid_t r = waitpid(pid_, &status, 0);
    pid_ = -1;
    return r > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid() const { return pid_; }

  std::string log() const {
    std::ifstream f(base_ + "/stackd.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

 private:
  std::string base_;
  std::string dir_;
  pid_t pid_ = -1;
};

// An 852-byte request, written at raw offsets.
class Msg {
 public:
  Msg(uint16_t opcode, int32_t fd) {
    memset(b_, 0, sizeof b_);
    u16(0, 16);
    u16(2, opcode);
    u32(4, static_cast<uint32_t>(getpid()));
    u32(8, static_cast<uint32_t>(getpid()));
    u32(12, 1);
    u32(28, static_cast<uint32_t>(fd));
  }
  Msg &u16(size_t off, uint16_t v) { return bytes(off, &v, 2); }
  Msg &u32(size_t off, uint32_t v) { return bytes(off, &v, 4); }
  Msg &bytes(size_t off, const void *p, size_t n) {
    memcpy(b_ + off, p, n);
    return *this;
  }
  const uint8_t *data() const { return b_; }

 private:
  uint8_t b_[kHead];
};

// A message taken from a queue: a reply, or a datagram on a socket queue.
struct Answer {
  int rc = -1;  // 0: a message came
  int err = 0;
  uint32_t token = 0;
  std::vector<uint8_t> bytes;

  bool ok() const { return rc == 0; }
  uint32_t u32(size_t off) const { return off + 4 <= bytes.size() ? get<uint32_t>(off) : 0xdeadbeef; }
  uint16_t u16(size_t off) const { return off + 2 <= bytes.size() ? get<uint16_t>(off) : 0xdead; }
  uint32_t be32(size_t off) const { return ntohl(u32(off)); }
  int32_t error() const { return static_cast<int32_t>(u32(20)); }
  int32_t result() const { return static_cast<int32_t>(u32(16)); }
  std::string str(size_t off, size_t n) const {
    if (off > bytes.size()) return "";
    if (n > bytes.size() - off) n = bytes.size() - off;
    return std::string(reinterpret_cast<const char *>(bytes.data()) + off, n);
  }
  template <typename T>
  T get(size_t off) const {
    T v;
    memcpy(&v, bytes.data() + off, sizeof v);
    return v;
  }
};

struct Piece {
  const void *data;
  size_t len;
};

// Takes one message from q when one comes within timeout_ms.
inline Answer take(int q, int timeout_ms) {
  Answer a;
  struct pollfd pfd = {q, POLLIN, 0};
  int r;
  do {
    r = poll(&pfd, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) {
    a.err = ETIMEDOUT;
    return a;
  }
  MtsRecvOptions o = {};
  o.word0 = 1;
  o.mode = kMtsRecvWait;
  o.timeout = 10;  // the rest of a message in fragments
  uint8_t h[kMtsHandleSize];
  a.rc = mts_recv(q, h, &o);
  if (a.rc != 0) {
    a.err = errno;
    return a;
  }
  a.token = mts_rr_token_get(h);
  const uint8_t *p = static_cast<const uint8_t *>(mts_payload_get(h));
  a.bytes.assign(p, p + mts_payload_size(h));
  mts_drop(q, h);
  return a;
}

// One thread queue of the test process, registered with stackd.
class Client {
 public:
  explicit Client(const char *name = "stack-test") : q_(mts_bind(kMtsBindThread, -1, kQueueTemplate, name)) {}
  ~Client() {
    if (q_ >= 0) mts_unbind(q_, 0);
  }
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  bool ok() const { return q_ >= 0; }
  int queue() const { return q_; }

  // OP_REGISTER: the name, the flags; the registration's error word -1.
  int32_t register_process(uint32_t flags = 0, uint32_t parent = 0, const char *name = "stack-test") {
    Msg m(kOpRegister, 0);
    m.u32(20, 0xffffffffu).u32(32, parent).bytes(808, name, strlen(name) + 1).u32(844, flags);
    Answer a = call(m);
    return a.ok() ? a.error() : -1000;
  }

  // Sends a request with its attached pieces; answers its token (0 when
  // the send failed; 1 for a one-way message, which has none).
  uint32_t send(const Msg &m, const std::vector<Piece> &pieces = {}, uint32_t sap = kSapRequest,
                bool oneway = false) {
    std::vector<struct iovec> iov;
    for (const Piece &p : pieces) iov.push_back({const_cast<void *>(p.data), p.len});
    MtsSendOptions so = {};
    so.word0 = 1;
    so.oneway = oneway ? 1 : 0;
    so.oneway_byte = oneway ? 1 : 0;
    so.pieces = iov.empty() ? nullptr : iov.data();
    so.npieces = static_cast<uint32_t>(iov.size());
    uint8_t h[kMtsHandleSize];
    if (mts_send(q_, kNode, sap, kMtsOpcode, m.data(), kHead, oneway ? nullptr : h, 0, &so) != 0) return 0;
    if (oneway) return 1;
    uint32_t token = mts_rr_token_get(h);
    mts_drop(q_, h);
    return token;
  }

  // The answer with token; other messages that come meanwhile are kept for
  // later waits.
  Answer wait(uint32_t token, int timeout_ms = 10000) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it)
      if (it->token == token) {
        Answer a = std::move(*it);
        kept_.erase(it);
        return a;
      }
    int64_t end = now_ms() + timeout_ms;
    for (;;) {
      int left = static_cast<int>(end - now_ms());
      Answer a = take(q_, left > 0 ? left : 0);
      if (!a.ok() || a.token == token) return a;
      kept_.push_back(std::move(a));
    }
  }

  Answer call(const Msg &m, const std::vector<Piece> &pieces = {}, int timeout_ms = 10000) {
    uint32_t token = send(m, pieces);
    if (token == 0) return Answer();
    return wait(token, timeout_ms);
  }

  // True when no message at all comes within ms.
  bool quiet_for(int ms) {
    if (!kept_.empty()) return false;
    Answer a = take(q_, ms);
    if (!a.ok()) return true;
    kept_.push_back(std::move(a));
    return false;
  }

  // OP_HELLO answered: stackd is alive and its loop turns.
  bool hello() {
    Answer a = call(Msg(kOpHello, 0), {}, 5000);
    return a.ok() && a.error() == 0;
  }

  // OP_SOCKET under descriptor fd; a queue socket names its queue's SAP.
  int32_t socket(int fd, int domain, int type, uint32_t queue_sap = 0, uint32_t so_id = 0) {
    Msg m(kOpSocket, fd);
    m.u32(32, static_cast<uint32_t>(domain)).u32(36, static_cast<uint32_t>(type)).u32(40, 0).u32(48, so_id);
    if (queue_sap != 0) m.u32(52, kNode).u32(56, queue_sap);
    return status(call(m));
  }

  // The requests whose body is an address (32 bytes at 32, length at 64).
  Answer addr_request(uint16_t op, int fd, const void *addr, uint32_t len) {
    Msg m(op, fd);
    if (addr != nullptr) m.bytes(32, addr, len > 32 ? 32 : len);
    m.u32(64, len);
    return call(m);
  }
  int32_t bind(int fd, const void *addr, uint32_t len) { return status(addr_request(kOpBind, fd, addr, len)); }
  int32_t connect(int fd, const void *addr, uint32_t len) {
    return status(addr_request(kOpConnect, fd, addr, len));
  }
  int32_t listen(int fd, int backlog) { return status(call(Msg(kOpListen, fd).u32(32, static_cast<uint32_t>(backlog)))); }
  int32_t shutdown(int fd, int how) { return status(call(Msg(kOpShutdown, fd).u32(32, static_cast<uint32_t>(how)))); }
  int32_t cleanup(int fd) { return status(call(Msg(kOpCleanup, fd))); }
  // The address a name request reports (empty on error).
  std::string name(uint16_t op, int fd) {
    Answer a = addr_request(op, fd, nullptr, 32);
    if (!a.ok() || a.error() != 0) return "";
    uint32_t len = a.u32(64);
    return a.str(32, len > 32 ? 32 : len);
  }
  int32_t setsockopt(int fd, int level, int name, const void *value, uint32_t len) {
    Msg m(kOpSetsockopt, fd);
    m.u32(32, static_cast<uint32_t>(level)).u32(36, static_cast<uint32_t>(name)).u32(40, len).bytes(44, value, len);
    return status(call(m));
  }
  int32_t setsockopt_int(int fd, int level, int name, int value) {
    return setsockopt(fd, level, name, &value, sizeof value);
  }
  int32_t set_nonblock(int fd, bool on) {
    return status(call(Msg(kOpFcntl, fd).u32(32, F_SETFL).u32(36, on ? O_NONBLOCK : 0)));
  }

  // OP_SENDMSG of data (and control data first) to an optional address.
  Msg sendmsg_request(int fd, const std::string &data, int flags = 0, const void *addr = nullptr,
                      uint32_t addrlen = 0, size_t control_len = 0) {
    Msg m(kOpSendmsg, fd);
    m.u32(32, static_cast<uint32_t>(flags));
    if (addr != nullptr) m.bytes(36, addr, addrlen > 32 ? 32 : addrlen).u32(68, addrlen);
    m.u32(76, static_cast<uint32_t>(data.size())).u32(104, static_cast<uint32_t>(control_len));
    return m;
  }
  Answer sendmsg(int fd, const std::string &data, int flags = 0, const void *addr = nullptr,
                 uint32_t addrlen = 0, int timeout_ms = 10000) {
    return call(sendmsg_request(fd, data, flags, addr, addrlen), {{data.data(), data.size()}}, timeout_ms);
  }
  Msg recvmsg_request(int fd, uint32_t capacity, int flags = 0, uint32_t addr_capacity = 0) {
    return Msg(kOpRecvmsg, fd).u32(32, static_cast<uint32_t>(flags)).u32(68, addr_capacity).u32(76, capacity);
  }
  Answer recvmsg(int fd, uint32_t capacity, int flags = 0, uint32_t addr_capacity = 0, int timeout_ms = 10000) {
    return call(recvmsg_request(fd, capacity, flags, addr_capacity), {}, timeout_ms);
  }

  static int32_t status(const Answer &a) { return a.ok() ? a.error() : -1000 - a.err; }

 private:
  int q_;
  std::deque<Answer> kept_;
};

// A socket queue of the test process, as the library binds one for a
// datagram socket.
class SocketQueue {
 public:
  explicit SocketQueue(uint32_t limit = 16384) : q_(mts_bind(kMtsBindSocket, -1, kQueueTemplate, "udp socket")) {
    if (q_ >= 0) mts_sap_qlimit_hard_set(q_, limit);
  }
  ~SocketQueue() { close_queue(); }
  SocketQueue(const SocketQueue &) = delete;
  SocketQueue &operator=(const SocketQueue &) = delete;
  void close_queue() {
    if (q_ >= 0) mts_unbind(q_, 0);
    q_ = -1;
  }
  int fd() const { return q_; }
  uint32_t sap() const { return mts_sap_get(q_); }
  Answer take(int timeout_ms = 5000) { return stack_test::take(q_, timeout_ms); }
  uint32_t queued() const {
    uint8_t info[kMtsInfoSize];
    if (mts_sap_info_get(q_, info) != 0) return 0;
    uint32_t n;
    memcpy(&n, info + kMtsInfoMsgsOffset, 4);
    return n;
  }

 private:
  int q_;
};

inline struct sockaddr_in loopback4(uint16_t port = 0) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline struct sockaddr_in6 loopback6(uint16_t port = 0) {
  struct sockaddr_in6 a;
  memset(&a, 0, sizeof a);
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_addr = in6addr_loopback;
  return a;
}

// A kernel socket of the test process, bound to loopback.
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

// The port of an address a name request reported.
inline uint16_t port_of(const std::string &addr) {
  if (addr.size() < 4) return 0;
  uint16_t p;
  memcpy(&p, addr.data() + 2, 2);
  return ntohs(p);
}

}  // namespace stack_test

#endif
