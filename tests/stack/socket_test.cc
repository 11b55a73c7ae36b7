// stackd's socket requests against kernel peers on loopback, from a client
// speaking the protocol at raw offsets: creation, the addressing and
// connection calls, options, fcntl, ioctl, dup and clean-up. Where stackd
// stands in for the kernel, the same steps run on a kernel socket and on a
// stack socket must give the same answers.
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/stack/stack_fixture.h"

namespace stack_test {
namespace {

using Fds = std::vector<int>;

class SocketTest : public StackTest {
 protected:
  // The base fixture is set up first and taken down last, around a kernel listener that stream
  // tests connect to; its port is left in lport.
  void SetUp() override {
    StackTest::SetUp();
    listener = kernel_listener(&lport);
  }
  void TearDown() override {
    close(listener);
    StackTest::TearDown();
  }
  int listener = -1;
  int lport = 0;
};

// Steps are compared as text, so an errno is turned into words that can be read when two traces
// differ.
std::string err_text(int e) { return e == 0 ? "ok" : strerror(e); }

TEST_F(SocketTest, CreationChecksDomainTypeAndTheQueue) {
  SocketQueue own_stream, own_dgram;
  // The child binds a queue and stays alive until it is told to go on, since the sap must belong
  // to a live process when the table is tried. It is passed up through tell() as a plain number.
  Child other([](Child &self) {
    SocketQueue q;
    self.tell(static_cast<int32_t>(q.sap()));
    self.hear(30000);
    return 0;
  });
  uint32_t others_sap = static_cast<uint32_t>(other.hear());
  ASSERT_NE(others_sap, 0u);
  // The kernel is asked which errno it gives for a stream socket with the UDP protocol, so the
  // table expects the host's own answer and not a number fixed here.
  int fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_UDP);
  int bad_protocol = fd < 0 ? errno : 0;
  ASSERT_NE(bad_protocol, 0);
  struct Case {
    const char *what;
    int fd, domain, type, protocol;
    uint32_t sap;
    int want;
  };
  const Case cases[] = {
      {"stream placeholder", 50, AF_INET, SOCK_STREAM, 0, 0, 0},
      {"IPv6 stream placeholder", 51, AF_INET6, SOCK_STREAM, 0, 0, 0},
      {"stream on its own queue", own_stream.fd(), AF_INET, SOCK_STREAM, 0, own_stream.sap(), 0},
      {"datagram on its own queue", own_dgram.fd(), AF_INET, SOCK_DGRAM, 0, own_dgram.sap(), 0},
      {"datagram without a queue", 52, AF_INET, SOCK_DGRAM, 0, 0, EINVAL},
      {"datagram on another process's queue", 53, AF_INET, SOCK_DGRAM, 0, others_sap, EINVAL},
      {"datagram on a queue nobody bound", 54, AF_INET, SOCK_DGRAM, 0, 0x7ffffff0, EINVAL},
      {"a local socket", 55, AF_UNIX, SOCK_STREAM, 0, 0, EAFNOSUPPORT},
      {"a protocol the type does not carry", 56, AF_INET, SOCK_STREAM, IPPROTO_UDP, 0, bad_protocol},
      {"a descriptor past the table", kFdLimit, AF_INET, SOCK_STREAM, 0, 0, EBADF},
      {"a negative descriptor", -1, AF_INET, SOCK_STREAM, 0, 0, EBADF},
  };
  for (const Case &k : cases)
    EXPECT_EQ(client->socket(k.fd, k.domain, k.type, k.sap, 0, k.protocol), k.want) << k.what;
  Reply r = client->reg();
  // Numbers 52 to 56 were refused, so finding 50 and 51 alone also shows that a failed creation
  // leaves no mark behind.
  EXPECT_EQ(r.marked(kAtProxyMap), Fds({50, 51}));
  // The marks are compared in rising order, and which of the two queues got the lower number is
  // not known beforehand.
  EXPECT_EQ(r.marked(kAtQueueMap), (own_stream.fd() < own_dgram.fd() ? Fds{own_stream.fd(), own_dgram.fd()}
                                                                         : Fds{own_dgram.fd(), own_stream.fd()}));
  other.tell(1);
  EXPECT_EQ(other.wait(), 0);
}

// One socket, on the kernel or on the stack, through the same calls. Each
// answers 0 or an errno.
class Target {
 public:
  virtual ~Target() = default;
  virtual int bind(const std::vector<uint8_t> &a, uint32_t len) = 0;
  virtual int listen(int backlog) = 0;
  virtual int connect(const std::vector<uint8_t> &a, uint32_t len) = 0;
  virtual int shutdown(int how) = 0;
  virtual int set_nonblock(bool by_ioctl) = 0;
  // On success value is resized to the length answered, so the length can be compared too; on an
  // error it is left empty.
  virtual int getopt(int level, int name, uint32_t capacity, std::vector<uint8_t> *value) = 0;
  virtual int setopt(int level, int name, const void *v, uint32_t len) = 0;
  virtual int ioctl_int(uint32_t request, int32_t *v) = 0;
  virtual int name(bool peer, uint32_t capacity, std::vector<uint8_t> *addr, uint32_t *len) = 0;
};

class KernelTarget : public Target {
 public:
  KernelTarget(int domain, int type) : fd_(::socket(domain, type | SOCK_CLOEXEC, 0)) {}
  ~KernelTarget() override { close(fd_); }
  // errno is meaningful only directly after a failed call, so the methods pass the call's result
  // straight in with nothing between.
  static int answer(int rc) { return rc == 0 ? 0 : errno; }
  int bind(const std::vector<uint8_t> &a, uint32_t len) override {
    return answer(::bind(fd_, reinterpret_cast<const struct sockaddr *>(a.data()), len));
  }
  int listen(int backlog) override { return answer(::listen(fd_, backlog)); }
  int connect(const std::vector<uint8_t> &a, uint32_t len) override {
    return answer(::connect(fd_, reinterpret_cast<const struct sockaddr *>(a.data()), len));
  }
  int shutdown(int how) override { return answer(::shutdown(fd_, how)); }
  int set_nonblock(bool by_ioctl) override {
    int one = 1;
    return answer(by_ioctl ? ioctl(fd_, FIONBIO, &one) : fcntl(fd_, F_SETFL, O_NONBLOCK));
  }
  int getopt(int level, int name, uint32_t capacity, std::vector<uint8_t> *value) override {
    // Room for 256 bytes whatever the capacity, the largest in the cases being 200. The kernel
    // writes at most capacity bytes and puts the length it used in len.
    value->assign(256, 0);
    socklen_t len = capacity;
    int e = answer(getsockopt(fd_, level, name, value->data(), &len));
    value->resize(e == 0 ? len : 0);
    return e;
  }
  int setopt(int level, int name, const void *v, uint32_t len) override {
    return answer(setsockopt(fd_, level, name, v, len));
  }
  int ioctl_int(uint32_t request, int32_t *v) override { return answer(ioctl(fd_, request, v)); }
  int name(bool peer, uint32_t capacity, std::vector<uint8_t> *addr, uint32_t *len) override {
    addr->assign(32, 0);
    socklen_t l = capacity;
    struct sockaddr *sa = reinterpret_cast<struct sockaddr *>(addr->data());
    int e = answer(peer ? getpeername(fd_, sa, &l) : getsockname(fd_, sa, &l));
    *len = l;
    return e;
  }

 private:
  int fd_;
};

class StackTarget : public Target {
 public:
  // A datagram socket needs a queue at creation, so it takes the queue's own descriptor and
  // ignores fd; a stream socket takes fd and no queue. A constructor cannot return the errno, so
  // it is kept for created().
  StackTarget(Client &c, int domain, int type, int fd) : c_(c) {
    if (type == SOCK_DGRAM) {
      q_ = std::make_unique<SocketQueue>();
      fd_ = q_->fd();
    } else {
      fd_ = fd;
    }
    created_ = c_.socket(fd_, domain, type, q_ ? q_->sap() : 0);
  }
  // Runs before the members are destroyed, so stackd is asked to give up the socket while q_ still
  // exists.
  ~StackTarget() override { c_.cleanup(fd_); }
  int created() const { return created_; }
  int bind(const std::vector<uint8_t> &a, uint32_t len) override { return c_.addr_call(kOpBind, fd_, a.data(), len).error(); }
  int listen(int backlog) override { return c_.listen(fd_, backlog); }
  int connect(const std::vector<uint8_t> &a, uint32_t len) override {
    return c_.addr_call(kOpConnect, fd_, a.data(), len).error();
  }
  int shutdown(int how) override { return c_.shutdown(fd_, how); }
  int set_nonblock(bool by_ioctl) override {
    return by_ioctl ? c_.ctl(kOpIoctl, fd_, FIONBIO, 1).error() : c_.ctl(kOpFcntl, fd_, F_SETFL, O_NONBLOCK).error();
  }
  int getopt(int level, int name, uint32_t capacity, std::vector<uint8_t> *value) override {
    Reply r = c_.getsockopt(fd_, level, name, capacity);
    value->clear();
    if (r.error() == 0) {
      uint32_t len = r.u32(kAtOptLen);
      // The reply may tell a longer length than there was room for, so no more than capacity bytes
      // are copied. With a length of 16 and room for 4, four bytes are copied and the resize below
      // adds twelve zeros.
      value->assign(&r.bytes[kAtOptValue], &r.bytes[kAtOptValue] + (len < capacity ? len : capacity));
      // What a kernel would have answered as the length.
      value->resize(len);
    }
    return r.error();
  }
  int setopt(int level, int name, const void *v, uint32_t len) override {
    return c_.setsockopt(fd_, level, name, v, len);
  }
  int ioctl_int(uint32_t request, int32_t *v) override {
    // The integer goes out as the argument and the new value comes back at offset 36, which stands
    // in for the kernel writing through the pointer. On an error the caller's value is left alone.
    Reply r = c_.ctl(kOpIoctl, fd_, request, static_cast<uint32_t>(*v));
    if (r.error() == 0) *v = r.i32(36);
    return r.error();
  }
  int name(bool peer, uint32_t capacity, std::vector<uint8_t> *addr, uint32_t *len) override {
    Reply r = c_.name(peer ? kOpGetpeername : kOpGetsockname, fd_, capacity);
    addr->assign(32, 0);
    *len = 0;
    if (r.error() == 0) {
      *len = r.u32(kAtAddrLen);
      memcpy(addr->data(), &r.bytes[kAtBody], 32);
    }
    return r.error();
  }

 private:
  Client &c_;
  std::unique_ptr<SocketQueue> q_;
  int fd_;
  int created_;
};

// What the steps of a case use besides their socket.
struct World {
  int listener;
  int lport;
  int closed_port;
  // Set by the step that accepts. trace() takes its World by value, so the kernel's run and the
  // stack's both begin with -1.
  int accepted = -1;
};

using Step = std::function<std::string(Target &, World &)>;

// Reuses loopback() for the family and port and overwrites the address, which begins 4 bytes into
// a sockaddr_in, after the two-byte family and the two-byte port.
std::vector<uint8_t> ipv4(const char *dotted, int port) {
  std::vector<uint8_t> a = loopback(port);
  inet_pton(AF_INET, dotted, &a[4]);
  return a;
}

// The address is captured by value because the step runs after the argument is gone. The length is
// separate so that a case can hand over 8 bytes of a 16-byte address.
Step Bind(std::vector<uint8_t> a, uint32_t len) {
  return [a, len](Target &t, World &) { return "bind " + err_text(t.bind(a, len)); };
}
Step BindListenersPort() {
  return [](Target &t, World &w) { return "bind " + err_text(t.bind(loopback(w.lport), 16)); };
}
Step Listen(int backlog = 8) {
  return [backlog](Target &t, World &) { return "listen " + err_text(t.listen(backlog)); };
}
// Connects to the listener (or to a port nobody listens on).
Step Connect(bool to_listener = true, bool v6 = false) {
  return [to_listener, v6](Target &t, World &w) {
    int port = to_listener ? w.lport : w.closed_port;
    // 28 and 16 are the sizes of sockaddr_in6 and sockaddr_in.
    return "connect " + err_text(t.connect(loopback(port, v6), v6 ? 28 : 16));
  };
}
Step Shutdown(int how) {
  return [how](Target &t, World &) { return "shutdown " + err_text(t.shutdown(how)); };
}
Step Nonblock(bool by_ioctl) {
  return [by_ioctl](Target &t, World &) { return "nonblock " + err_text(t.set_nonblock(by_ioctl)); };
}
Step Pause(int ms) {
  return [ms](Target &, World &) {
    sleep_ms(ms);
    return std::string("pause");
  };
}
Step GetInt(int level, int name, uint32_t capacity = 4) {
  return [level, name, capacity](Target &t, World &) {
    std::vector<uint8_t> v;
    int e = t.getopt(level, name, capacity, &v);
    if (e != 0) return "getsockopt " + err_text(e);
    int32_t x = 0;
    // The value may be shorter than an int: with room for 2 bytes, two are copied over the zeroed
    // x, and with none x stays 0. A longer value gives its first four bytes. The length is printed
    // beside it, so a wrong cut shows in the trace.
    if (!v.empty()) memcpy(&x, v.data(), v.size() < 4 ? v.size() : 4);
    return "getsockopt " + std::to_string(x) + " length " + std::to_string(v.size());
  };
}
Step SetInt(int level, int name, int value) {
  return [level, name, value](Target &t, World &) {
    return "setsockopt " + err_text(t.setopt(level, name, &value, 4));
  };
}
Step Ioctl(uint32_t request) {
  return [request](Target &t, World &) {
    int32_t v = 0;
    int e = t.ioctl_int(request, &v);
    return "ioctl " + (e == 0 ? std::to_string(v) : err_text(e));
  };
}
// The family, address and port of a name, and its length.
Step Name(bool peer, uint32_t capacity = 32) {
  return [peer, capacity](Target &t, World &w) {
    std::vector<uint8_t> a;
    uint32_t len = 0;
    int e = t.name(peer, capacity, &a, &len);
    if (e != 0) return std::string(peer ? "peer " : "name ") + err_text(e);
    uint16_t family;
    memcpy(&family, a.data(), 2);
    int port = port_of(a.data());
    char host[64] = "?";
    // An IPv6 address starts at byte 8, behind the flow information, and an IPv4 address at byte
    // 4. For another family inet_ntop fails and host stays a question mark.
    inet_ntop(family, family == AF_INET6 ? &a[8] : &a[4], host, sizeof host);
    // Ports the kernel picks can differ between the two runs, so the number itself cannot be
    // compared. It is told as one of three kinds.
    std::string p = port == 0 ? "0" : port == w.lport ? "the listener's" : "another";
    return std::string(peer ? "peer " : "name ") + std::to_string(family) + " " + host + " port " + p +
           " length " + std::to_string(len);
  };
}
// The listener's side accepts the connection and sends n bytes on it.
Step PeerSends(size_t n) {
  return [n](Target &, World &w) {
    w.accepted = accept_within(w.listener, 3000);
    std::string data(n, 'x');
    bool sent = w.accepted >= 0 && send(w.accepted, data.data(), n, 0) == static_cast<ssize_t>(n);
    // Gives the bytes time to arrive, since a FIONREAD step that follows reports what is there and
    // does not wait.
    sleep_ms(50);
    return std::string(sent ? "peer sent" : "peer did not send");
  };
}
Step PeerSeesEof() {
  return [](Target &, World &w) {
    // Accepts only if no step before it has, since a second accept would wait for a connection
    // that does not come.
    if (w.accepted < 0) w.accepted = accept_within(w.listener, 3000);
    return std::string(sees_eof(w.accepted, 1000) ? "peer saw the end" : "peer saw nothing");
  };
}

struct Case {
  const char *what;
  int domain, type;
  std::vector<Step> steps;
};

std::vector<std::string> trace(Target &t, World w, const Case &k) {
  std::vector<std::string> out;
  // The steps run in order on one socket, and a failing one does not end the case, so an errno and
  // the state it leaves behind are both part of the trace.
  for (const Step &s : k.steps) out.push_back(s(t, w));
  if (w.accepted >= 0) close(w.accepted);
  // A connection nobody accepted in the case must not be the next case's.
  for (int fd; (fd = accept_within(w.listener, 0)) >= 0;) close(fd);
  return out;
}

TEST_F(SocketTest, AddressingConnectionOptionsAndIoctlsAnswerAsAKernelSocket) {
  World world = {listener, lport, closed_port()};
  const std::vector<uint8_t> any = loopback(0);
  const Case cases[] = {
      {"bind twice", AF_INET, SOCK_STREAM, {Bind(any, 16), Name(false), Bind(any, 16)}},
      {"bind a port in use", AF_INET, SOCK_STREAM, {BindListenersPort()}},
      {"bind a short address", AF_INET, SOCK_STREAM, {Bind(any, 8)}},
      {"bind an address of another host", AF_INET, SOCK_STREAM, {Bind(ipv4("192.0.2.1", 0), 16)}},
      {"bind an IPv6 address to an IPv4 socket", AF_INET, SOCK_STREAM, {Bind(loopback(0, true), 28)}},
      {"bind IPv6 loopback", AF_INET6, SOCK_STREAM, {Bind(loopback(0, true), 28), Name(false)}},
      {"a fresh socket's names", AF_INET, SOCK_STREAM, {Name(false), Name(true)}},
      {"listen without bind", AF_INET, SOCK_STREAM,
       {Listen(), Name(false), GetInt(SOL_SOCKET, SO_ACCEPTCONN), Ioctl(FIONREAD), Ioctl(SIOCOUTQ)}},
      {"listen on a datagram socket", AF_INET, SOCK_DGRAM, {Listen()}},
      {"connect and its names", AF_INET, SOCK_STREAM,
       {Connect(), Name(true), Name(false), GetInt(SOL_SOCKET, SO_ERROR), Connect(), Listen()}},
      {"connect to a closed port, twice", AF_INET, SOCK_STREAM,
       {Connect(false), GetInt(SOL_SOCKET, SO_ERROR), Name(true), Connect(false)}},
      {"non-blocking connect (fcntl)", AF_INET, SOCK_STREAM,
       {Nonblock(false), Connect(), Pause(50), GetInt(SOL_SOCKET, SO_ERROR), Connect(), Name(true)}},
      {"non-blocking connect (FIONBIO) to a closed port", AF_INET, SOCK_STREAM,
       {Nonblock(true), Connect(false), Pause(50), GetInt(SOL_SOCKET, SO_ERROR), GetInt(SOL_SOCKET, SO_ERROR)}},
      {"connect a datagram socket", AF_INET, SOCK_DGRAM, {Connect(false), Name(true), Name(false)}},
      {"IPv6 connect to an IPv4 listener", AF_INET6, SOCK_STREAM, {Connect(true, true)}},
      {"shutdown before connect", AF_INET, SOCK_STREAM, {Shutdown(SHUT_RDWR)}},
      {"shutdown: writing", AF_INET, SOCK_STREAM, {Connect(), Shutdown(SHUT_WR), PeerSeesEof()}},
      {"shutdown: reading, then a bad how", AF_INET, SOCK_STREAM, {Connect(), Shutdown(SHUT_RD), Shutdown(7)}},
      {"bytes waiting and bytes unsent", AF_INET, SOCK_STREAM,
       {Connect(), PeerSends(5), Ioctl(FIONREAD), Ioctl(SIOCOUTQ), Ioctl(SIOCATMARK)}},
      {"identity options", AF_INET, SOCK_STREAM,
       {GetInt(SOL_SOCKET, SO_TYPE), GetInt(SOL_SOCKET, SO_DOMAIN), GetInt(SOL_SOCKET, SO_PROTOCOL),
        GetInt(SOL_SOCKET, SO_ACCEPTCONN), GetInt(SOL_SOCKET, SO_RCVBUF), GetInt(SOL_SOCKET, SO_ERROR)}},
      {"datagram identity", AF_INET6, SOCK_DGRAM,
       {GetInt(SOL_SOCKET, SO_TYPE), GetInt(SOL_SOCKET, SO_DOMAIN), GetInt(SOL_SOCKET, SO_PROTOCOL)}},
      {"options set and read back", AF_INET, SOCK_STREAM,
       {GetInt(SOL_SOCKET, SO_REUSEADDR), SetInt(SOL_SOCKET, SO_REUSEADDR, 1), GetInt(SOL_SOCKET, SO_REUSEADDR),
        SetInt(IPPROTO_TCP, TCP_NODELAY, 1), GetInt(IPPROTO_TCP, TCP_NODELAY),
        SetInt(SOL_SOCKET, SO_KEEPALIVE, 1), GetInt(SOL_SOCKET, SO_KEEPALIVE)}},
      {"options the kernel refuses", AF_INET, SOCK_STREAM,
       {GetInt(SOL_SOCKET, 9999), SetInt(SOL_SOCKET, 9999, 1), GetInt(12345, 1), SetInt(IPPROTO_TCP, TCP_MAXSEG, 1)}},
      {"a value longer or shorter than its room", AF_INET, SOCK_STREAM,
       {GetInt(SOL_SOCKET, SO_TYPE, 2), GetInt(SOL_SOCKET, SO_TYPE, 0), GetInt(SOL_SOCKET, SO_TYPE, 200),
        GetInt(IPPROTO_TCP, TCP_NODELAY, 2)}},
  };
  int next_fd = 100;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<std::string> kernel, stack;
    {
      // The block closes the kernel socket before the stack's is created, so the two do not exist
      // side by side and the second run starts afresh.
      KernelTarget kt(k.domain, k.type);
      kernel = trace(kt, world, k);
    }
    {
      StackTarget st(*client, k.domain, k.type, next_fd++);
      ASSERT_EQ(st.created(), 0);
      stack = trace(st, world, k);
    }
    EXPECT_EQ(stack, kernel);
  }
}

TEST_F(SocketTest, ABlockingConnectIsParkedUntilTheHandshakeEndsOrItsTimeOut) {
  // A listener whose queue is full drops the next SYN; the connect then
  // completes only when the queue has room and the SYN is sent again.
  int full_port;
  // With a backlog of 0 Linux still queues one connection. The filler takes that place and is not
  // accepted until the test wants room.
  int full = kernel_listener(&full_port, 0);
  int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(full_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(filler, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);

  ASSERT_EQ(client->socket(20, AF_INET, SOCK_STREAM), 0);
  Msg m(kOpConnect, 20);
  m.put(kAtBody, loopback(full_port).data(), 32);
  m.put32(kAtAddrLen, 16);
  uint32_t token = client->send(m);
  ASSERT_NE(token, 0u);
  sleep_ms(300);
  EXPECT_FALSE(client->pending()) << "a blocking connect was answered before the handshake";
  // The stack serves others meanwhile, this process too.
  Client other_thread("second queue");
  EXPECT_EQ(other_thread.call(Msg(kOpHello, 2)).error(), 0);
  // Created through the second queue but used through the first below: descriptors belong to the
  // process, not to the queue that asked for them.
  EXPECT_EQ(other_thread.socket(21, AF_INET, SOCK_STREAM), 0);

  // This takes the filler's connection off the queue. The SYN that was dropped is sent again after
  // about a second, so the answer is given up to 5 s.
  int first = accept_within(full);
  ASSERT_GE(first, 0);
  Reply r = client->receive(5000);
  uint32_t got = r.token;
  ASSERT_TRUE(r.ok()) << strerror(r.err);
  EXPECT_EQ(got, token);
  EXPECT_EQ(r.error(), 0);
  // This word is 0x2 after a completed connect and 0 after the timed-out one below, so it is
  // checked along with the errno.
  EXPECT_EQ(r.u32(kAtSoState), 0x2u);
  Reply peer = client->name(kOpGetpeername, 20);
  EXPECT_EQ(port_of(&peer.bytes[kAtBody]), full_port);

  // The connection just made fills the queue again. With a send time-out
  // the connect gives up as a kernel's does: EINPROGRESS, the handshake
  // going on behind it.
  struct {
    // Two 64-bit numbers, 16 bytes in all, which is the length passed to setsockopt below. 300000
    // microseconds are 300 ms, and the check further down asks for 250 to leave slack.
    int64_t sec, usec;
  } tv = {0, 300000};
  ASSERT_EQ(client->setsockopt(21, SOL_SOCKET, SO_SNDTIMEO, &tv, 16), 0);
  int64_t t0 = now_ms();
  Reply timed = client->connect(21, full_port);
  EXPECT_EQ(timed.error(), EINPROGRESS);
  EXPECT_EQ(timed.u32(kAtSoState), 0u);
  EXPECT_GE(now_ms() - t0, 250);
  // Without the time-out, connecting again waits for that handshake.
  tv = {0, 0};
  ASSERT_EQ(client->setsockopt(21, SOL_SOCKET, SO_SNDTIMEO, &tv, 16), 0);
  // The rest of m still holds the address and length from the first connect, so changing the
  // descriptor is enough.
  m.put32(kAtFd, 21);
  token = client->send(m);
  ASSERT_NE(token, 0u);
  sleep_ms(200);
  EXPECT_FALSE(client->pending()) << "a blocking connect did not wait for the handshake under way";
  // What is accepted here is the connection of descriptor 20, which held the one place. Only then
  // can the handshake of 21 finish; its own connection is left in the queue.
  int second = accept_within(full);
  ASSERT_GE(second, 0);
  Reply again = client->receive(5000);
  got = again.token;
  EXPECT_EQ(got, token);
  EXPECT_EQ(again.error(), 0);
  EXPECT_EQ(again.u32(kAtSoState), 0x2u);
  EXPECT_EQ(client->connect(21, full_port).error(), EISCONN);
  close(second);
  close(first);
  close(filler);
  close(full);
}

TEST_F(SocketTest, NamesAreCutToTheRoomGivenAndTellTheirWholeLength) {
  ASSERT_EQ(client->socket(20, AF_INET, SOCK_STREAM), 0);
  ASSERT_EQ(client->connect(20, lport).error(), 0);
  int peer = accept_within(listener);
  ASSERT_GE(peer, 0);
  struct sockaddr_in seen = {};
  socklen_t len = sizeof seen;
  // The kernel's view from the other end is the reference: the address stackd tells for its own
  // side has to be the one the peer sees.
  ASSERT_EQ(getpeername(peer, reinterpret_cast<struct sockaddr *>(&seen), &len), 0);
  struct Case {
    uint32_t capacity;
    size_t copied;
  } cases[] = {{32, 16}, {16, 16}, {4, 4}, {0, 0}, {1000, 16}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.capacity);
    Reply r = client->name(kOpGetsockname, 20, k.capacity);
    ASSERT_EQ(r.error(), 0);
    // The length stays 16 even where less was copied, so the client can tell that the address was
    // cut. With room for 4, the family and port are there and the other 28 bytes of the field must
    // be zero.
    EXPECT_EQ(r.u32(kAtAddrLen), 16u);
    EXPECT_EQ(memcmp(&r.bytes[kAtBody], &seen, k.copied), 0) << "the address the peer sees";
    for (size_t i = k.copied; i < 32; i++) ASSERT_EQ(r.bytes[kAtBody + i], 0) << "byte " << i << " past the room";
  }
  close(peer);
}

TEST_F(SocketTest, SoReuseaddrReachesTheHostSocket) {
  // Two sockets may share a port when both ask for it and neither listens.
  int k = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ASSERT_EQ(setsockopt(k, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(k, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(k, reinterpret_cast<struct sockaddr *>(&a), &len), 0);
  int port = ntohs(a.sin_port);
  ASSERT_EQ(client->socket(20, AF_INET, SOCK_STREAM), 0);
  ASSERT_EQ(client->socket(21, AF_INET, SOCK_STREAM), 0);
  // Both sockets must ask for the option. The kernel socket already has, so this refusal comes
  // from descriptor 20 not having it, and the success of 21 shows that the option reached the
  // host.
  EXPECT_EQ(client->bind(20, port), EADDRINUSE);
  ASSERT_EQ(client->setsockopt_int(21, SOL_SOCKET, SO_REUSEADDR, 1), 0);
  EXPECT_EQ(client->bind(21, port), 0);
  close(k);
}

TEST_F(SocketTest, TimeOutsAreKeptByStackdInTheClientsLayout) {
  ASSERT_EQ(client->socket(20, AF_INET, SOCK_STREAM), 0);
  // The two shapes of a time value, 16 bytes and 8. The requests below name no layout, so the
  // length is what tells them apart, and a value set in one shape can be read in the other.
  struct Wide {
    int64_t sec, usec;
  };
  struct Narrow {
    int32_t sec, usec;
  };
  // What a kernel answers for a time value it refuses.
  int edom = kernel_errno(AF_INET, SOCK_STREAM, [](int fd) {
    // Microseconds run from 0 to 999999, so 1000000 is the first value out of range.
    Wide tv = {1, 1000000};
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  });
  int short_value = kernel_errno(AF_INET, SOCK_STREAM, [](int fd) {
    int v = 1;
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &v, sizeof v);
  });
  struct Case {
    const char *what;
    int option;
    std::vector<uint8_t> set;  // empty: nothing set
    int set_error;
    uint32_t capacity;
    std::vector<uint8_t> got;
  };
  auto bytes = [](const auto &v) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&v);
    return std::vector<uint8_t>(p, p + sizeof v);
  };
  // The order matters, as the cases share descriptor 20: the i386 read finds the 2.5 s set just
  // before it, and the two refused values at the end must leave that same 2.5 s in place.
  // SO_SNDTIMEO is kept apart from it.
  const Case cases[] = {
      {"nothing set, x86_64", SO_RCVTIMEO, {}, 0, 16, bytes(Wide{0, 0})},
      {"x86_64 client", SO_RCVTIMEO, bytes(Wide{2, 500000}), 0, 16, bytes(Wide{2, 500000})},
      {"read by an i386 client", SO_RCVTIMEO, {}, 0, 8, bytes(Narrow{2, 500000})},
      {"i386 client", SO_SNDTIMEO, bytes(Narrow{3, 250000}), 0, 8, bytes(Narrow{3, 250000})},
      {"read by an x86_64 client", SO_SNDTIMEO, {}, 0, 16, bytes(Wide{3, 250000})},
      {"room for less than the value", SO_SNDTIMEO, {}, 0, 4, {3, 0, 0, 0}},
      {"microseconds out of range", SO_RCVTIMEO, bytes(Wide{1, 1000000}), edom, 16, bytes(Wide{2, 500000})},
      {"a value too short", SO_RCVTIMEO, bytes(int32_t{1}), short_value, 16, bytes(Wide{2, 500000})},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    if (!k.set.empty()) {
      EXPECT_EQ(client->setsockopt(20, SOL_SOCKET, k.option, k.set.data(), static_cast<uint32_t>(k.set.size())),
                k.set_error);
    }
    Reply r = client->getsockopt(20, SOL_SOCKET, k.option, k.capacity);
    ASSERT_EQ(r.error(), 0);
    // Unlike a socket's name, an option tells the cut length: with room for 4 the answer is 4, and
    // the bytes are the low end of the seconds, 3, 0, 0, 0.
    ASSERT_EQ(r.u32(kAtOptLen), k.got.size());
    EXPECT_EQ(std::vector<uint8_t>(&r.bytes[kAtOptValue], &r.bytes[kAtOptValue] + k.got.size()), k.got);
  }
}

TEST_F(SocketTest, FcntlKeepsTheFlagsAndRepeatsCommandAndArgument) {
  ASSERT_EQ(client->socket(20, AF_INET, SOCK_STREAM), 0);
  struct Case {
    uint32_t cmd, arg;
    int error;
    uint32_t result;
  };
  // Run in order on one descriptor, so a read tells what the write before it left. Clearing the
  // flags again after setting them shows that they can be taken away as well as added.
  const Case cases[] = {
      {F_GETFL, 0, 0, O_RDWR},
      {F_SETFL, O_NONBLOCK, 0, 0},
      {F_GETFL, 0, 0, O_RDWR | O_NONBLOCK},
      {F_SETFL, 0, 0, 0},
      {F_GETFL, 0, 0, O_RDWR},
      {F_GETFD, 0, 0, 0},
      {F_SETFD, FD_CLOEXEC, 0, 0},
      {F_GETFD, 0, 0, FD_CLOEXEC},
      {F_SETFD, 0, 0, 0},
      {F_GETFD, 0, 0, 0},
      {F_DUPFD, 50, EINVAL, 0},
      {F_GETOWN, 0, EINVAL, 0},
      {F_SETLK, 0x1234, EINVAL, 0},
      {0xdead, 7, EINVAL, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE("command " + std::to_string(k.cmd) + " argument " + std::to_string(k.arg));
    Reply r = client->ctl(kOpFcntl, 20, k.cmd, k.arg);
    EXPECT_EQ(r.error(), k.error);
    EXPECT_EQ(r.u32(kAtResult), k.result);
    // The command and argument come back at 32 and 36 on a refusal too, so both are checked for
    // the refused commands as well.
    EXPECT_EQ(r.u32(32), k.cmd);
    EXPECT_EQ(r.u32(36), k.arg);
  }
  // FIONBIO and F_SETFL set the same flag.
  ASSERT_EQ(client->ctl(kOpIoctl, 20, FIONBIO, 1).error(), 0);
  EXPECT_EQ(client->ctl(kOpFcntl, 20, F_GETFL, 0).u32(kAtResult), static_cast<uint32_t>(O_RDWR | O_NONBLOCK));
  ASSERT_EQ(client->ctl(kOpIoctl, 20, FIONBIO, 0).error(), 0);
  EXPECT_EQ(client->ctl(kOpFcntl, 20, F_GETFL, 0).u32(kAtResult), static_cast<uint32_t>(O_RDWR));
}

TEST_F(SocketTest, IoctlRequestsBeyondOneIntegerAreRefused) {
  ASSERT_EQ(client->socket(20, AF_INET, SOCK_STREAM), 0);
  // ctl() carries one 32-bit argument, with no room for a structure behind a pointer. These
  // requests, number 0 among them, get ENOTTY, the errno for a request that a descriptor does not
  // support.
  for (uint32_t request : {0x5413u /* TIOCGWINSZ */, 0x8913u /* SIOCGIFFLAGS */, 0x8915u /* SIOCGIFADDR */,
                           0x5452u /* FIOASYNC */, 0u})
    EXPECT_EQ(client->ctl(kOpIoctl, 20, request, 0).error(), ENOTTY) << std::hex << request;
}

TEST_F(SocketTest, DupSharesOneSocketThatClosesWithItsLastNumber) {
  ASSERT_EQ(client->socket(20, AF_INET, SOCK_STREAM), 0);
  ASSERT_EQ(client->connect(20, lport).error(), 0);
  int peer = accept_within(listener);
  ASSERT_GE(peer, 0);
  // Set before the dup, so that a check below can show that the copy starts without it:
  // close-on-exec belongs to the number, O_NONBLOCK to the socket behind it.
  ASSERT_EQ(client->ctl(kOpFcntl, 20, F_SETFD, FD_CLOEXEC).error(), 0);
  ASSERT_EQ(client->dup(20, 21), 0);
  EXPECT_EQ(client->local_port(21), client->local_port(20));
  // A duplicate is not close-on-exec, as with a kernel's dup.
  EXPECT_EQ(client->ctl(kOpFcntl, 21, F_GETFD, 0).u32(kAtResult), 0u);
  // One socket: the flag set through one number shows through the other.
  ASSERT_EQ(client->ctl(kOpFcntl, 21, F_SETFL, O_NONBLOCK).error(), 0);
  EXPECT_EQ(client->ctl(kOpFcntl, 20, F_GETFL, 0).u32(kAtResult), static_cast<uint32_t>(O_RDWR | O_NONBLOCK));

  EXPECT_EQ(client->dup(20, kFdLimit), EBADF);
  EXPECT_EQ(client->dup(22, 23), EBADF);
  // Sent as a raw message because cleanup() hands back just the errno, and the word at 32 is
  // wanted too. It is 0 here, where descriptor 21 still holds the socket.
  Reply first = client->call(Msg(kOpCleanup, 20));
  EXPECT_EQ(first.error(), 0);
  EXPECT_EQ(first.u32(32), 0u);
  EXPECT_EQ(client->cleanup(20), EBADF);
  // The peer's end of stream is the sign of a close, as stackd's own answers would not show
  // whether the host socket is gone.
  EXPECT_FALSE(sees_eof(peer, 200)) << "closed while a duplicate holds it";
  EXPECT_EQ(client->name(kOpGetpeername, 21).error(), 0);

  // A dup onto a number that holds another socket replaces it, as dup2.
  ASSERT_EQ(client->socket(30, AF_INET, SOCK_STREAM), 0);
  ASSERT_EQ(client->connect(30, lport).error(), 0);
  int other_peer = accept_within(listener);
  ASSERT_GE(other_peer, 0);
  // Descriptor 30 was the one number of its socket, so replacing it must close that socket, while
  // the first one now has the numbers 21 and 30.
  ASSERT_EQ(client->dup(21, 30), 0);
  EXPECT_TRUE(sees_eof(other_peer, 3000)) << "the socket replaced by dup stays open";
  EXPECT_FALSE(sees_eof(peer, 100));

  EXPECT_EQ(client->cleanup(21), 0);
  EXPECT_FALSE(sees_eof(peer, 100));
  EXPECT_EQ(client->cleanup(30), 0);
  EXPECT_TRUE(sees_eof(peer, 3000)) << "the last number went and the socket stays open";
  // Both sockets have lost their last number, so the registration must mark none.
  EXPECT_EQ(client->reg().marked(kAtProxyMap), Fds{});
  close(peer);
  close(other_peer);
}

}  // namespace
}  // namespace stack_test
