// The tests' one protocol client: a thread queue of the calling process
// that sends requests to the stack and takes its replies, through the client
// side of the transport. The requests it builds itself go through the
// protocol codec, as the library's do; any other request a test wants, well
// formed or not, is a Msg written at raw offsets. What comes back is a Reply
// read at raw offsets (tests/support/wire_offsets.h), so that a wrong
// layout on the stack's side shows.
//
// A reply must carry the token of a request of this client that awaits one;
// anything else is a fault of the stack's: the wait that meets it fails and
// faults() says what came.
//
// Without gtest: benchmarks and forked helper processes use it too.
#ifndef TESTS_SUPPORT_STACK_CLIENT_H
#define TESTS_SUPPORT_STACK_CLIENT_H

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <set>
#include <string>
#include <vector>

#include "platform/mts/mts.h"
#include "tcp_clt/protocol.h"
#include "tests/support/stackd_harness.h"

namespace stack_test {

// What a helper answers for the error when no reply came (no errno is this).
constexpr int32_t kNoReply = -1;

// A message as bytes, read and written at raw offsets. Reading beyond its
// end gives a value no field holds (0xdead, 0xdeadbeef); writing beyond it
// makes it longer.
class Msg {
 public:
  explicit Msg(size_t n = tcp_proto::kMsgSize) : bytes(n, 0) {}
  // A request as the library starts one: its header filled, req_mark 1,
  // the descriptor the request names.
  Msg(uint16_t opcode, int32_t fd) {
    TcpMsg m;
    tcp_proto::init_request(&m, opcode, static_cast<uint32_t>(getpid()), static_cast<uint32_t>(getpid()), fd);
    set(m);
  }
  // A request built with the codec.
  Msg(const TcpMsg &m) { set(m); }

  Msg &put16(size_t at, uint16_t v) { return put(at, &v, 2); }
  Msg &put32(size_t at, uint32_t v) { return put(at, &v, 4); }
  Msg &put(size_t at, const void *p, size_t n) {
    if (at + n > bytes.size()) bytes.resize(at + n, 0);
    if (n > 0) memcpy(bytes.data() + at, p, n);
    return *this;
  }

  uint16_t u16(size_t at) const { return at + 2 <= bytes.size() ? get<uint16_t>(at) : 0xdead; }
  uint32_t u32(size_t at) const { return at + 4 <= bytes.size() ? get<uint32_t>(at) : 0xdeadbeefu; }
  int32_t i32(size_t at) const { return static_cast<int32_t>(u32(at)); }
  uint32_t be32(size_t at) const { return ntohl(u32(at)); }
  // n bytes from at, fewer where the message ends.
  std::string str(size_t at, size_t n) const {
    if (at > bytes.size()) return "";
    if (n > bytes.size() - at) n = bytes.size() - at;
    return std::string(reinterpret_cast<const char *>(bytes.data()) + at, n);
  }
  // Descriptor fd's bit in the 312-word map at map_at; false beyond the end.
  bool bit(size_t map_at, int fd) const {
    size_t at = map_at + static_cast<size_t>(fd / 32) * 4;
    return at + 4 <= bytes.size() && ((u32(at) >> (fd % 32)) & 1u);
  }
  // The descriptors marked in the map at map_at.
  std::vector<int> marked(size_t map_at) const {
    std::vector<int> fds;
    for (int fd = 0; fd < static_cast<int>(tcp_proto::kFdLimit); fd++)
      if (bit(map_at, fd)) fds.push_back(fd);
    return fds;
  }
  size_t size() const { return bytes.size(); }
  const uint8_t *data() const { return bytes.data(); }

  std::vector<uint8_t> bytes;

 private:
  void set(const TcpMsg &m) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&m);
    bytes.assign(p, p + sizeof m);
  }
  template <typename T>
  T get(size_t at) const {
    T v;
    memcpy(&v, bytes.data() + at, sizeof v);
    return v;
  }
};

// What a queue gave: a reply or another message, or nothing (rc -1, err the
// transport's errno, ETIMEDOUT when nothing came in time, EPROTO for a
// message that was no answer to the request).
struct Reply : Msg {
  Reply() : Msg(size_t{0}) {}
  int rc = -1;
  int err = 0;
  uint32_t token = 0;  // the transport's
  int fd = -1;         // a descriptor that came with it: the receiver's to close

  bool ok() const { return rc == 0; }
  int32_t error() const {
    tcp_proto::MsgHeader h;
    return ok() && tcp_proto::decode_header(data(), size(), &h) ? h.error : kNoReply;
  }
  int32_t result() const {
    tcp_proto::MsgHeader h;
    return ok() && tcp_proto::decode_header(data(), size(), &h) ? static_cast<int32_t>(h.result) : kNoReply;
  }
  // The reply's first 852 bytes as the protocol's struct, zeros where it is
  // shorter.
  TcpMsg msg() const {
    TcpMsg m;
    memset(&m, 0, sizeof m);
    memcpy(&m, data(), size() < sizeof m ? size() : sizeof m);
    return m;
  }
};

// A piece attached to a request, after its 852 bytes.
struct Piece {
  const void *data;
  size_t len;
};

// Takes one message from queue q when one comes within timeout_ms.
inline Reply take(int q, int timeout_ms) {
  Reply r;
  struct pollfd pfd = {q, POLLIN, 0};
  int n;
  do {
    n = poll(&pfd, 1, timeout_ms);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    r.err = ETIMEDOUT;
    return r;
  }
  MtsRecvOptions o = {};
  o.word0 = 1;
  o.mode = kMtsRecvWait;
  o.timeout = 10;  // the rest of a message in fragments
  uint8_t h[kMtsHandleSize];
  if (mts_recv(q, h, &o) != 0) {
    r.err = errno;
    return r;
  }
  r.rc = 0;
  r.token = mts_rr_token_get(h);
  r.fd = mts_fd_take(h);
  const uint8_t *p = static_cast<const uint8_t *>(mts_payload_get(h));
  r.bytes.assign(p, p + mts_payload_size(h));
  mts_drop(q, h);
  return r;
}

// An IPv4 or IPv6 loopback address with port.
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
// The same as the 32 address bytes of a request.
inline std::vector<uint8_t> loopback(int port, bool v6 = false) {
  std::vector<uint8_t> a(32, 0);
  if (v6) {
    struct sockaddr_in6 s = loopback6(static_cast<uint16_t>(port));
    memcpy(a.data(), &s, sizeof s);
  } else {
    struct sockaddr_in s = loopback4(static_cast<uint16_t>(port));
    memcpy(a.data(), &s, sizeof s);
  }
  return a;
}

// The port of a socket address.
inline int port_of(const uint8_t *addr) {
  uint16_t p;
  memcpy(&p, addr + 2, 2);
  return ntohs(p);
}
// The port a name request answered; 0 when it failed.
inline uint16_t port_of(const Reply &name) {
  if (name.error() != 0) return 0;
  TcpMsg m = name.msg();
  return static_cast<uint16_t>(port_of(m.b.addr.addr));
}

class Client {
 public:
  explicit Client(const char *name = "stack-test") : q_(mts_bind(kMtsBindThread, -1, kMtsBindTemplate, name)) {}
  ~Client() {
    if (q_ >= 0) mts_unbind(q_, 0);
    for (int fd : pages_) close(fd);
  }
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  bool ok() const { return q_ >= 0; }
  int queue() const { return q_; }
  // The stack's faults this client met; empty when there were none.
  const std::string &faults() const { return faults_; }

  // Sends m (all its bytes) with the attached pieces to sap; answers its
  // token, 0 when the send failed, 1 for a one-way message (which has none).
  uint32_t send(const Msg &m, const std::vector<Piece> &pieces = {}, uint32_t sap = tcp_proto::kSapRequest,
                bool oneway = false) {
    uint32_t token = post(m, pieces, sap, oneway);
    if (!oneway && token != 0) awaited_.insert(token);
    return token;
  }

  // The reply with token; other awaited replies that come meanwhile are kept
  // for their own waits.
  Reply wait(uint32_t token, int timeout_ms = 10000) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it)
      if (it->token == token) {
        Reply r = std::move(*it);
        kept_.erase(it);
        return answer(token, std::move(r));
      }
    for (int64_t end = now_ms() + timeout_ms;;) {
      int64_t left = end - now_ms();
      Reply r = take(q_, left > 0 ? static_cast<int>(left) : 0);
      if (!r.ok() || r.token == token) return answer(token, std::move(r));
      if (awaited_.count(r.token) == 0) return stray(std::move(r));
      kept_.push_back(std::move(r));
    }
  }

  // The next message, whatever its token; kept ones first.
  Reply receive(int timeout_ms = 10000) {
    Reply r;
    if (!kept_.empty()) {
      r = std::move(kept_.front());
      kept_.pop_front();
    } else {
      r = take(q_, timeout_ms);
    }
    awaited_.erase(r.token);
    return r;
  }

  Reply call(const Msg &m, const std::vector<Piece> &pieces = {}, int timeout_ms = 10000) {
    uint32_t token = send(m, pieces);
    if (token == 0) {
      Reply r;
      r.err = errno;
      return r;
    }
    return wait(token, timeout_ms);
  }

  // Whether a message is waiting now.
  bool pending() {
    struct pollfd p = {q_, POLLIN, 0};
    return !kept_.empty() || poll(&p, 1, 0) == 1;
  }
  // True when no message at all comes within ms; one that comes is kept.
  bool quiet_for(int ms) {
    if (!kept_.empty()) return false;
    Reply r = take(q_, ms);
    if (!r.ok()) return true;
    kept_.push_back(std::move(r));
    return false;
  }

  // OP_REGISTER with the flags, a forked child's parent and the name; its
  // error word -1, as the library sends it. The readiness page that comes
  // with the reply (the reply's fd) stays open as long as the client.
  Reply reg(uint32_t flags = 0, uint32_t parent = 0, const char *name = "stack-test") {
    TcpMsg m = request(tcp_proto::OP_REGISTER, 0);
    m.h.error = -1;
    m.b.reg.parent_tgid = parent;
    strncpy(m.b.reg.name, name, sizeof m.b.reg.name - 1);
    m.b.reg.flags = flags;
    Reply r = call(m);
    if (r.fd >= 0) pages_.push_back(r.fd);
    return r;
  }
  // OP_UNREGISTER, which nobody answers.
  void unregister() {
    TcpMsg m = request(tcp_proto::OP_UNREGISTER, 0);
    m.h.req_mark = 0;
    post(m, {}, tcp_proto::kSapRequest, false);
  }
  // OP_HELLO answered: the stack lives and its loop turns.
  bool hello() { return call(request(tcp_proto::OP_HELLO, 0), {}, 5000).error() == 0; }

  // OP_SOCKET under descriptor fd; a queue socket names its queue's SAP.
  int32_t socket(int fd, int domain, int type, uint32_t queue_sap = 0, uint32_t so_id = 0, int protocol = 0) {
    TcpMsg m = request(tcp_proto::OP_SOCKET, fd);
    m.b.socket.domain = domain;
    m.b.socket.type = type;
    m.b.socket.protocol = protocol;
    m.b.socket.so_id = so_id;
    if (queue_sap != 0) {
      m.b.socket.queue_node = tcp_proto::kStackNode;
      m.b.socket.queue_sap = queue_sap;
    }
    return call(m).error();
  }

  // The requests whose body is an address and its length.
  Reply addr_call(uint16_t op, int fd, const void *addr, uint32_t len, int timeout_ms = 10000) {
    TcpMsg m = request(op, fd);
    if (addr != nullptr) memcpy(m.b.addr.addr, addr, len < sizeof m.b.addr.addr ? len : sizeof m.b.addr.addr);
    m.b.addr.addrlen = len;
    return call(m, {}, timeout_ms);
  }
  int32_t bind(int fd, const void *addr, uint32_t len) { return addr_call(tcp_proto::OP_BIND, fd, addr, len).error(); }
  int32_t bind(int fd, int port, bool v6 = false) { return bind(fd, loopback(port, v6).data(), v6 ? 28 : 16); }
  Reply connect(int fd, const void *addr, uint32_t len, int timeout_ms = 10000) {
    return addr_call(tcp_proto::OP_CONNECT, fd, addr, len, timeout_ms);
  }
  Reply connect(int fd, int port, bool v6 = false, int timeout_ms = 10000) {
    return connect(fd, loopback(port, v6).data(), v6 ? 28 : 16, timeout_ms);
  }
  // OP_GETSOCKNAME or OP_GETPEERNAME with room for capacity bytes.
  Reply name(uint16_t op, int fd, uint32_t capacity = 32) { return addr_call(op, fd, nullptr, capacity); }
  int local_port(int fd) {
    Reply r = name(tcp_proto::OP_GETSOCKNAME, fd);
    return r.error() == 0 ? port_of(r) : -1;
  }

  // The requests whose body is one integer.
  int32_t int_call(uint16_t op, int fd, int32_t value) {
    TcpMsg m = request(op, fd);
    m.b.i.value = value;
    return call(m).error();
  }
  int32_t listen(int fd, int backlog = 16) { return int_call(tcp_proto::OP_LISTEN, fd, backlog); }
  int32_t shutdown(int fd, int how) { return int_call(tcp_proto::OP_SHUTDOWN, fd, how); }
  int32_t dup(int fd, int nfd) { return int_call(tcp_proto::OP_DUP, fd, nfd); }
  int32_t fork_announce(pid_t child) { return int_call(tcp_proto::OP_FORK, 0, child); }
  int32_t cleanup(int fd) { return call(request(tcp_proto::OP_CLEANUP, fd)).error(); }
  // OP_HANDOVER: the reply brings the host socket of fd as its descriptor.
  Reply handover(int fd) { return call(request(tcp_proto::OP_HANDOVER, fd)); }

  // OP_FCNTL (command, argument) or OP_IOCTL (request, argument).
  Reply ctl(uint16_t op, int fd, uint32_t cmd, uint32_t arg) {
    TcpMsg m = request(op, fd);
    m.b.ctl.cmd = cmd;
    m.b.ctl.arg = arg;
    return call(m);
  }
  int32_t set_nonblock(int fd, bool on) {
    return ctl(tcp_proto::OP_FCNTL, fd, F_SETFL, on ? O_NONBLOCK : 0).error();
  }

  int32_t setsockopt(int fd, int level, int name, const void *value, uint32_t len) {
    TcpMsg m = request(tcp_proto::OP_SETSOCKOPT, fd);
    m.b.opt.level = level;
    m.b.opt.optname = name;
    m.b.opt.optlen = len;
    memcpy(m.b.opt.value, value, len < tcp_proto::kOptMax ? len : tcp_proto::kOptMax);
    return call(m).error();
  }
  int32_t setsockopt_int(int fd, int level, int name, int value) {
    return setsockopt(fd, level, name, &value, sizeof value);
  }
  Reply getsockopt(int fd, int level, int name, uint32_t capacity) {
    TcpMsg m = request(tcp_proto::OP_GETSOCKOPT, fd);
    m.b.opt.level = level;
    m.b.opt.optname = name;
    m.b.opt.optlen = capacity;
    return call(m);
  }

  // OP_SENDMSG of data (control data, when given, attached first) to an
  // optional address.
  Msg sendmsg_request(int fd, const std::string &data, int flags = 0, const void *addr = nullptr,
                      uint32_t addrlen = 0, size_t control_len = 0) {
    TcpMsg m = request(tcp_proto::OP_SENDMSG, fd);
    m.b.msg.flags = static_cast<uint32_t>(flags);
    if (addr != nullptr) {
      memcpy(m.b.msg.addr, addr, addrlen < sizeof m.b.msg.addr ? addrlen : sizeof m.b.msg.addr);
      m.b.msg.addrlen = addrlen;
    }
    m.b.msg.data_len = static_cast<uint32_t>(data.size());
    m.b.msg.control_len = static_cast<uint32_t>(control_len);
    return m;
  }
  Reply sendmsg(int fd, const std::string &data, int flags = 0, const void *addr = nullptr, uint32_t addrlen = 0,
                int timeout_ms = 10000) {
    return call(sendmsg_request(fd, data, flags, addr, addrlen), {{data.data(), data.size()}}, timeout_ms);
  }
  // OP_RECVMSG with room for capacity bytes and addr_capacity address bytes.
  Msg recvmsg_request(int fd, uint32_t capacity, int flags = 0, uint32_t addr_capacity = 0) {
    TcpMsg m = request(tcp_proto::OP_RECVMSG, fd);
    m.b.msg.flags = static_cast<uint32_t>(flags);
    m.b.msg.addrlen = addr_capacity;
    m.b.msg.data_len = capacity;
    return m;
  }
  Reply recvmsg(int fd, uint32_t capacity, int flags = 0, uint32_t addr_capacity = 0, int timeout_ms = 10000) {
    return call(recvmsg_request(fd, capacity, flags, addr_capacity), {}, timeout_ms);
  }

 private:
  static TcpMsg request(uint16_t opcode, int32_t fd) {
    TcpMsg m;
    tcp_proto::init_request(&m, opcode, static_cast<uint32_t>(getpid()), static_cast<uint32_t>(getpid()), fd);
    return m;
  }

  uint32_t post(const Msg &m, const std::vector<Piece> &pieces, uint32_t sap, bool oneway) {
    std::vector<struct iovec> iov;
    for (const Piece &p : pieces) iov.push_back({const_cast<void *>(p.data), p.len});
    MtsSendOptions so = {};
    so.word0 = 1;
    so.oneway = oneway ? 1 : 0;
    so.oneway_byte = oneway ? 1 : 0;
    so.pieces = iov.empty() ? nullptr : iov.data();
    so.npieces = static_cast<uint32_t>(iov.size());
    uint8_t h[kMtsHandleSize];
    if (mts_send(q_, tcp_proto::kStackNode, sap, tcp_proto::kMtsOpcode, m.data(), static_cast<uint32_t>(m.size()),
                 oneway ? nullptr : h, 0, &so) != 0)
      return 0;
    if (oneway) return 1;
    uint32_t token = mts_rr_token_get(h);
    mts_drop(q_, h);
    return token;
  }

  // The answer to token, whose header must carry the token too.
  Reply answer(uint32_t token, Reply r) {
    if (!r.ok()) return r;
    awaited_.erase(token);
    tcp_proto::MsgHeader h;
    if (!tcp_proto::decode_header(r.data(), r.size(), &h) || h.rr_token != token) {
      fault("the reply to token " + std::to_string(token) + " carries token " +
            std::to_string(h.rr_token) + " in its header (" + std::to_string(r.size()) + " bytes)");
      r.rc = -1;
      r.err = EPROTO;
    }
    return r;
  }
  Reply stray(Reply r) {
    fault("a message with token " + std::to_string(r.token) + ", which no request awaits");
    r.rc = -1;
    r.err = EPROTO;
    return r;
  }
  void fault(const std::string &what) {
    if (!faults_.empty()) faults_ += "; ";
    faults_ += what;
  }

  int q_;
  std::set<uint32_t> awaited_;  // tokens of requests sent and not yet answered
  std::deque<Reply> kept_;      // awaited replies that came before their wait
  std::string faults_;
  std::vector<int> pages_;      // the readiness pages of the registrations
};

// A socket queue of the calling process, as the library binds one for a
// datagram socket: its descriptor is the socket's and it has a SAP of its own.
class SocketQueue {
 public:
  explicit SocketQueue(uint32_t limit = 16384) : q_(mts_bind(kMtsBindSocket, -1, kMtsBindTemplate, "udp socket")) {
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
  uint32_t sap() const { return q_ >= 0 ? mts_sap_get(q_) : 0; }
  Reply take(int timeout_ms = 5000) { return stack_test::take(q_, timeout_ms); }
  // The number of messages the queue holds.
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

}  // namespace stack_test

#endif
