// stackd's datagram path: delivery of what a host datagram socket receives
// to the socket's own queue, OP_SENDMSG to a kernel receiver, and the
// one-way OP_UDP_RAW_FAST_SEND.
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "tests/stack/stack_fixture.h"

namespace stack_test {
namespace {

// Adds a bound datagram socket to the stack fixture. The port is read back from the stack instead
// of being fixed, so tests do not compete for one. The checks in the helper are not fatal, so a
// failed step still returns a value.
class DgramTest : public StackTest {
 protected:
  // A stack datagram socket on its queue, bound to loopback; its port.
  uint16_t udp_socket(const SocketQueue &q, int domain, uint32_t so_id = 0) {
    EXPECT_EQ(client->socket(q.fd(), domain, SOCK_DGRAM, q.sap(), so_id), 0);
    if (domain == AF_INET6) {
      struct sockaddr_in6 a = loopback6();
      EXPECT_EQ(client->bind(q.fd(), &a, sizeof a), 0);
    } else {
      struct sockaddr_in a = loopback4();
      EXPECT_EQ(client->bind(q.fd(), &a, sizeof a), 0);
    }
    return port_of(client->name(kOpGetsockname, q.fd()));
  }
};

// The count is checked because a datagram goes out whole or not at all. A failed check leaves only
// this helper, and the caller then notices the missing datagram when it takes from the queue.
void send_to_port(int s, int domain, uint16_t port, const std::string &data) {
  ssize_t n;
  if (domain == AF_INET6) {
    struct sockaddr_in6 a = loopback6(port);
    n = ::sendto(s, data.data(), data.size(), 0, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
  } else {
    struct sockaddr_in a = loopback4(port);
    n = ::sendto(s, data.data(), data.size(), 0, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
  }
  ASSERT_EQ(n, static_cast<ssize_t>(data.size())) << strerror(errno);
}

// The largest sizes follow from 16-bit length fields: 65535 less 20 for the IPv4 header and 8 for
// UDP gives 65507. The IPv6 length leaves out its own header, so 65535 less 8 gives 65527. An
// empty datagram must still arrive, as a message of 48 bytes.
TEST_F(DgramTest, DatagramsReachTheQueueInTheDatagramMessageFormat) {
  struct Case {
    const char *name;
    int domain;
    size_t size;
  } cases[] = {
      {"IPv4, small", AF_INET, 4},
      {"IPv4, the largest UDP datagram", AF_INET, 65507},
      {"IPv4, empty", AF_INET, 0},
      {"IPv6, small", AF_INET6, 5},
      {"IPv6, the largest UDP datagram", AF_INET6, 65527},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SocketQueue q;
    ASSERT_GE(q.fd(), 0);
    uint16_t port = udp_socket(q, c.domain);
    ASSERT_NE(port, 0);
    uint16_t from_port;
    int sender = kernel_socket(c.domain, SOCK_DGRAM, &from_port);
    ASSERT_GE(sender, 0);
    std::string data(c.size, '\0');
    // Consecutive bytes differ by 13, so data that is shifted by a few bytes or cut off does not
    // compare equal.
    for (size_t i = 0; i < c.size; i++) data[i] = static_cast<char>(i * 13 + 1);
    send_to_port(sender, c.domain, port, data);
    Reply m = q.take();
    ASSERT_TRUE(m.ok()) << strerror(m.err);
    ASSERT_EQ(m.bytes.size(), 48 + c.size);
    EXPECT_EQ(m.u16(0), 16);
    EXPECT_EQ(m.be32(8), c.size) << "the data length is big-endian";
    EXPECT_EQ(m.be32(44), 0u) << "no control data was asked for";
    // The source address lies at byte 12 in the layout of a sockaddr: family at 12, port at 14. An
    // IPv4 address follows at 16 with its eight zero bytes at 20, while an IPv6 address starts at
    // 20, after the flow information.
    EXPECT_EQ(m.u16(12), c.domain);
    EXPECT_EQ(ntohs(m.u16(14)), from_port);
    if (c.domain == AF_INET) {
      EXPECT_EQ(m.u32(16), htonl(INADDR_LOOPBACK));
      EXPECT_EQ(m.str(20, 8), std::string(8, '\0'));
    } else {
      EXPECT_EQ(m.str(20, 16), std::string(reinterpret_cast<const char *>(&in6addr_loopback), 16));
    }
    EXPECT_TRUE(m.str(48, c.size) == data);
    close(sender);
  }
}

TEST_F(DgramTest, ControlDataAskedForBySocketOptionsTravelsBeforeTheData) {
  SocketQueue q;
  uint16_t port = udp_socket(q, AF_INET);
  ASSERT_EQ(client->setsockopt_int(q.fd(), IPPROTO_IP, IP_PKTINFO, 1), 0);
  ASSERT_EQ(client->setsockopt_int(q.fd(), SOL_SOCKET, SO_TIMESTAMP, 1), 0);
  uint16_t from_port;
  int sender = kernel_socket(AF_INET, SOCK_DGRAM, &from_port);
  struct timeval before;
  // Taken before the send, so the timestamp cannot lie in an earlier second. Whole seconds are
  // compared, with five allowed for a slow run.
  gettimeofday(&before, nullptr);
  send_to_port(sender, AF_INET, port, "with control");
  Reply m = q.take();
  ASSERT_TRUE(m.ok());
  uint32_t clen = m.be32(44);
  ASSERT_GT(clen, 0u);
  ASSERT_LE(clen, 256u);
  // The 12 is the length of "with control". The data begins right behind the control bytes, at 48
  // + clen, so a reader must use that length and not a fixed offset.
  ASSERT_EQ(m.bytes.size(), 48 + clen + 12);
  EXPECT_EQ(m.str(48 + clen, 12), "with control");
  // This test program is 64-bit: the host's own layout.
  struct msghdr mh;
  // Only the control fields are filled in afterwards, which is enough for the CMSG macros to walk
  // the copied bytes. The loop accepts the two entries in either order.
  memset(&mh, 0, sizeof mh);
  std::vector<uint8_t> control(m.bytes.begin() + 48, m.bytes.begin() + 48 + clen);
  mh.msg_control = control.data();
  mh.msg_controllen = control.size();
  bool pktinfo = false, stamp = false;
  for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      struct in_pktinfo pi;
      memcpy(&pi, CMSG_DATA(c), sizeof pi);
      EXPECT_EQ(pi.ipi_addr.s_addr, htonl(INADDR_LOOPBACK));
      pktinfo = true;
    }
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP) {
      struct timeval tv;
      memcpy(&tv, CMSG_DATA(c), sizeof tv);
      EXPECT_GE(tv.tv_sec, before.tv_sec);
      EXPECT_LE(tv.tv_sec, before.tv_sec + 5);
      stamp = true;
    }
  }
  EXPECT_TRUE(pktinfo);
  EXPECT_TRUE(stamp);
  close(sender);
}

// Runs good and bad sends through one table. In the failing rows the receiver is -1, which is
// never used because the loop goes on to the next case after comparing the error.
TEST_F(DgramTest, SendmsgReachesAKernelReceiverOrFailsAsTheKernelSays) {
  uint16_t port4, port6;
  int r4 = kernel_socket(AF_INET, SOCK_DGRAM, &port4);
  int r6 = kernel_socket(AF_INET6, SOCK_DGRAM, &port6);
  int on = 1;
  ::setsockopt(r4, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
  struct sockaddr_in to4 = loopback4(port4);
  struct sockaddr_in6 to6 = loopback6(port6);
  // The library sends 32 as the length of an IPv6 address.
  uint8_t to6_padded[32] = {0};
  // The address itself has 28 bytes, so the last four of the 32 stay zero. The send must accept
  // the longer length and still reach the port.
  memcpy(to6_padded, &to6, sizeof to6);
  alignas(struct cmsghdr) uint8_t ttl_control[CMSG_SPACE(sizeof(int))] = {0};
  {
    struct cmsghdr c;
    c.cmsg_len = CMSG_LEN(sizeof(int));
    c.cmsg_level = IPPROTO_IP;
    c.cmsg_type = IP_TTL;
    memcpy(ttl_control, &c, sizeof c);
    int ttl = 7;
    // CMSG_LEN(0) is the offset of the data behind the aligned header, 16 bytes on a 64-bit
    // system. The length field is therefore 20, while CMSG_SPACE rounds the whole buffer up to 24.
    memcpy(ttl_control + CMSG_LEN(0), &ttl, sizeof ttl);
  }
  struct Case {
    const char *name;
    int domain;
    const void *addr;
    uint32_t addrlen;
    size_t size;
    bool with_ttl;
    int error;
    int receiver;
  } cases[] = {
      {"IPv4 destination", AF_INET, &to4, sizeof to4, 100, false, 0, r4},
      {"IPv4 with IP_TTL control data", AF_INET, &to4, sizeof to4, 10, true, 0, r4},
      {"IPv6 destination, length 32", AF_INET6, to6_padded, 32, 200, false, 0, r6},
      {"larger than a datagram", AF_INET, &to4, sizeof to4, 70000, false, EMSGSIZE, -1},
      {"no destination on an unconnected socket", AF_INET, nullptr, 0, 10, false, EDESTADDRREQ, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SocketQueue q;
    udp_socket(q, c.domain);
    std::string data(c.size, 'd');
    Msg m = client->sendmsg_request(q.fd(), data, 0, c.addr, c.addrlen, c.with_ttl ? sizeof ttl_control : 0);
    std::vector<Piece> pieces;
    // The control bytes go before the data, and the request names their size, which is how the two
    // can be told apart.
    if (c.with_ttl) pieces.push_back({ttl_control, sizeof ttl_control});
    pieces.push_back({data.data(), data.size()});
    Reply a = client->call(m, pieces);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a.error(), c.error);
    if (c.error != 0) continue;
    EXPECT_EQ(a.result(), static_cast<int>(c.size));
    char buf[1024];
    alignas(struct cmsghdr) uint8_t cbuf[256];
    struct iovec iov = {buf, sizeof buf};
    struct msghdr mh;
    memset(&mh, 0, sizeof mh);
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = cbuf;
    mh.msg_controllen = sizeof cbuf;
    ASSERT_EQ(::recvmsg(c.receiver, &mh, 0), static_cast<ssize_t>(c.size));
    if (c.with_ttl) {
      struct cmsghdr *cm = CMSG_FIRSTHDR(&mh);
      ASSERT_NE(cm, nullptr);
      int ttl;
      memcpy(&ttl, CMSG_DATA(cm), sizeof ttl);
      // Loopback passes no router, so the value arrives as it was sent. Seven is unlike the usual
      // default of 64 and shows that the control data took effect.
      EXPECT_EQ(ttl, 7);
    }
  }
  close(r4);
  close(r6);
}

TEST_F(DgramTest, OneWaySendsGoOutUnansweredAndFailuresAreCounted) {
  uint16_t port;
  int receiver = kernel_socket(AF_INET, SOCK_DGRAM, &port);
  struct sockaddr_in to = loopback4(port);
  SocketQueue q;
  udp_socket(q, AF_INET, 77);
  // Starts from an ordinary send request and overwrites the operation and the socket id. The id
  // has to match the one the socket was created with, here 77, as well as the descriptor being
  // held.
  auto fast = [&](int fd, uint32_t so_id, const std::string &data, int flags = MSG_DONTWAIT) {
    Msg m = client->sendmsg_request(fd, data, flags, &to, sizeof to);
    m.put16(2, kOpUdpRawFastSend).put32(80, so_id).put32(100, 5);
    return client->send(m, {{data.data(), data.size()}}, kSapFastDgram, true);
  };
  ASSERT_NE(fast(q.fd(), 77, "one-way"), 0u);
  ASSERT_NE(fast(q.fd() + 1000, 77, "not held"), 0u);
  ASSERT_NE(fast(q.fd(), 78, "another socket's id"), 0u);
  // Without MSG_DONTWAIT: a blocking send whose answer the library knew,
  // sent as the request would be, unanswered too.
  ASSERT_NE(fast(q.fd(), 77, "blocking", 0), 0u);
  char buf[100];
  ASSERT_EQ(::recv(receiver, buf, sizeof buf, 0), 7);
  EXPECT_EQ(std::string(buf, 7), "one-way");
  // The second datagram to arrive must be the fourth one sent. The two in between name an unheld
  // descriptor and a wrong id, and must not reach the receiver.
  ASSERT_EQ(::recv(receiver, buf, sizeof buf, 0), 8);
  EXPECT_EQ(std::string(buf, 8), "blocking");
  // This request is answered after the one-way sends, so the silence that follows is not just a
  // stack that has stopped.
  EXPECT_TRUE(client->hello());
  EXPECT_TRUE(client->quiet_for(200)) << "a one-way send was answered";
  EXPECT_EQ(::recv(receiver, buf, sizeof buf, MSG_DONTWAIT), -1) << "a refused send went out";
  // The totals are read from the log after stackd has been stopped, so this comes after the last
  // use of the client.
  std::string log = stop_and_log();
  EXPECT_NE(log.find("datagrams: 2 one-way sends, 2 failed"), std::string::npos) << log;
  close(receiver);
}

TEST_F(DgramTest, AFullQueueDropsDatagramsAndCountsThem) {
  SocketQueue q(4);
  uint16_t port = udp_socket(q, AF_INET);
  uint16_t from_port;
  int sender = kernel_socket(AF_INET, SOCK_DGRAM, &from_port);
  for (int i = 0; i < 10; i++) send_to_port(sender, AF_INET, port, "d" + std::to_string(i));
  int64_t t0 = now_ms();
  while (q.queued() < 4 && now_ms() - t0 < 3000) sleep_ms(10);
  // The queue may be full while later datagrams are still on their way. The pause lets them be
  // taken and dropped now, so that none of them gets into the room made below.
  sleep_ms(200);
  EXPECT_EQ(q.queued(), 4u);
  for (int i = 0; i < 4; i++) {
    Reply m = q.take();
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m.str(48, 10), "d" + std::to_string(i)) << "the first ones are kept, in order";
  }
  send_to_port(sender, AF_INET, port, "after");
  Reply m = q.take();
  ASSERT_TRUE(m.ok()) << "delivery goes on once there is room";
  EXPECT_EQ(m.str(48, 10), "after");
  std::string log = stop_and_log();
  // Of the ten datagrams d0 to d3 were kept and d4 to d9 dropped, which makes six. The one sent
  // after the queue was emptied brings the delivered count to five.
  EXPECT_NE(log.find("5 delivered, 6 dropped"), std::string::npos) << log;
  close(sender);
}

// The queue goes away after the socket is bound, so the datagrams find a socket without a
// destination. The client must still be served, and the socket must still report its old port.
TEST_F(DgramTest, AGoneQueueStopsDeliveryButTheSocketStays) {
  SocketQueue q;
  int fd = q.fd();
  uint16_t port = udp_socket(q, AF_INET);
  q.close_queue();
  uint16_t from_port;
  int sender = kernel_socket(AF_INET, SOCK_DGRAM, &from_port);
  for (int i = 0; i < 5; i++) send_to_port(sender, AF_INET, port, "lost");
  sleep_ms(200);
  EXPECT_TRUE(client->hello());
  EXPECT_EQ(port_of(client->name(kOpGetsockname, fd)), port) << "the process still holds the socket";
  EXPECT_NE(stackd.log().find("datagram delivery stops"), std::string::npos);
  close(sender);
}

TEST_F(DgramTest, AnErrorOnTheHostSocketDoesNotKeepTheLoopBusy) {
  SocketQueue q;
  udp_socket(q, AF_INET);
  // A port nobody listens on: the kernel answers the send with an ICMP
  // error, which the host socket then reports until it is read.
  uint16_t closed_port;
  // Opening and closing a socket yields a port number that was free a moment ago, which is the
  // best way to find one without a listener.
  int gone = kernel_socket(AF_INET, SOCK_DGRAM, &closed_port);
  close(gone);
  struct sockaddr_in to = loopback4(closed_port);
  ASSERT_EQ(client->connect(q.fd(), &to, sizeof to).error(), 0);
  // With IP_RECVERR the kernel puts the error on the socket's error queue. Polling keeps reporting
  // it until that queue is read, so a loop that does not read it would wake again at once.
  ASSERT_EQ(client->setsockopt_int(q.fd(), IPPROTO_IP, IP_RECVERR, 1), 0);
  // A send may itself report the error, when it comes before the loop's
  // next turn.
  for (int i = 0; i < 3; i++) EXPECT_TRUE(client->sendmsg(q.fd(), "x").ok());
  sleep_ms(100);
  // Measured after a pause, so that handling the errors themselves is not counted. At the usual
  // 100 ticks a second, a loop spinning for the 500 ms would use about 50, well above the limit of
  // 10.
  long t0 = cpu_ticks();
  sleep_ms(500);
  long used = cpu_ticks() - t0;
  EXPECT_LT(used, 10) << "stackd spun on the socket's error";
  EXPECT_TRUE(client->hello());
}

}  // namespace
}  // namespace stack_test
