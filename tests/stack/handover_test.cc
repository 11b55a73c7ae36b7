// OP_HANDOVER: stackd gives a process the host socket of one of its
// descriptors, with the application's own settings, and forgets the
// descriptor; what else holds the socket keeps it, and stackd's own use of
// it no longer depends on the file's non-blocking flag.
#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/stack/stack_fixture.h"

namespace stack_test {
namespace {

class HandoverTest : public StackTest {
 protected:
  // Reads n bytes from a kernel socket, waiting up to 5 s for them.
  static std::string read_n(int fd, size_t n) {
    std::string got;
    for (int64_t end = now_ms() + 5000; got.size() < n && now_ms() < end;) {
      struct pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      char buf[256];
      ssize_t r = recv(fd, buf, sizeof buf < n - got.size() ? sizeof buf : n - got.size(), MSG_DONTWAIT);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }
};

TEST_F(HandoverTest, AConnectedStreamSocketGoesToTheCallerWithItsSettingsAndIsForgotten) {
  struct Case {
    bool nonblock;
    int rcvtimeo_s;
  } cases[] = {{false, 0}, {true, 0}, {false, 7}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "nonblock " << c.nonblock << " rcvtimeo " << c.rcvtimeo_s);
    int peer;
    connect_tcp(20, &peer);
    ASSERT_EQ(client->set_nonblock(20, c.nonblock), 0);
    if (c.rcvtimeo_s != 0) {
      struct timeval tv = {c.rcvtimeo_s, 0};
      ASSERT_EQ(client->setsockopt(20, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
    }
    Reply r = client->handover(20);
    ASSERT_EQ(r.error(), 0);
    ASSERT_GE(r.fd, 0);
    EXPECT_NE(fcntl(r.fd, F_GETFD) & FD_CLOEXEC, 0) << "the receiver decides where it goes";
    EXPECT_EQ((fcntl(r.fd, F_GETFL) & O_NONBLOCK) != 0, c.nonblock);
    struct timeval tv = {};
    socklen_t len = sizeof tv;
    ASSERT_EQ(getsockopt(r.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, c.rcvtimeo_s);
    // Both ways, and the descriptor is the stack's no longer.
    ASSERT_EQ(send(r.fd, "to peer", 7, 0), 7);
    EXPECT_EQ(read_n(peer, 7), "to peer");
    ASSERT_EQ(send(peer, "back", 4, 0), 4);
    EXPECT_EQ(read_n(r.fd, 4), "back");
    EXPECT_EQ(client->name(kOpGetpeername, 20).error(), EBADF);
    EXPECT_EQ(client->handover(20).error(), EBADF);
    // stackd has let go of its own: the handed-over one ends the connection.
    EXPECT_FALSE(sees_eof(peer, 100));
    close(r.fd);
    EXPECT_TRUE(sees_eof(peer, 3000));
    close(peer);
  }
}

TEST_F(HandoverTest, OnlyAConnectedStreamSocketUnderAPlaceholderIsHandedOver) {
  SocketQueue q;
  ASSERT_GE(q.fd(), 0);
  ASSERT_EQ(client->socket(30, AF_INET, SOCK_STREAM), 0);  // never connected
  ASSERT_EQ(client->socket(31, AF_INET, SOCK_STREAM), 0);
  ASSERT_EQ(client->bind(31, 0), 0);
  ASSERT_EQ(client->listen(31), 0);
  ASSERT_EQ(client->socket(32, AF_INET, SOCK_DGRAM, q.sap()), 0);
  struct Case {
    int fd;
    int32_t error;
  } cases[] = {{30, ENOTCONN}, {31, EOPNOTSUPP}, {32, EOPNOTSUPP}, {33, EBADF}};
  for (const Case &c : cases) {
    Reply r = client->handover(c.fd);
    EXPECT_EQ(r.error(), c.error) << "descriptor " << c.fd;
    EXPECT_EQ(r.fd, -1) << "descriptor " << c.fd;
    if (r.fd >= 0) close(r.fd);
  }
  // The refused ones are still the stack's.
  for (int fd : {30, 31, 32}) EXPECT_EQ(client->name(kOpGetsockname, fd).error(), 0) << fd;
}

// The parent keeps serving the socket through stackd after its child took
// the host socket and made the file blocking: a receive with nothing to read
// is parked without stopping stackd, and the bytes go to whoever asks.
TEST_F(HandoverTest, OtherHoldersKeepTheSocketAndStackdNeverWaitsOnItsFlag) {
  int peer;
  connect_tcp(20, &peer);
  ASSERT_EQ(client->dup(20, 21), 0);
  Reply r = client->handover(21);
  ASSERT_EQ(r.error(), 0);
  ASSERT_GE(r.fd, 0);
  ASSERT_EQ(fcntl(r.fd, F_GETFL) & O_NONBLOCK, 0);
  uint32_t parked = client->send(client->recvmsg_request(20, 64));
  ASSERT_NE(parked, 0u);
  Client other;
  EXPECT_TRUE(other.hello()) << "stackd waits in a call on the socket";
  ASSERT_EQ(send(peer, "for 20", 6, 0), 6);
  Reply got = client->wait(parked);
  ASSERT_EQ(got.error(), 0);
  EXPECT_EQ(got.str(kMsgSize, 6), "for 20");
  ASSERT_EQ(client->sendmsg(20, "from 20").result(), 7);
  EXPECT_EQ(read_n(peer, 7), "from 20");
  // The socket lives while either holds it.
  EXPECT_EQ(client->cleanup(20), 0);
  EXPECT_FALSE(sees_eof(peer, 100));
  close(r.fd);
  EXPECT_TRUE(sees_eof(peer, 3000));
  close(peer);
}

// A request of the process still parked on the descriptor is withdrawn: it
// must not take bytes meant for the program that now reads the socket.
TEST_F(HandoverTest, ARequestParkedOnTheDescriptorIsWithdrawn) {
  int peer;
  connect_tcp(20, &peer);
  Client thread2;  // another thread of the same process
  uint32_t parked = thread2.send(thread2.recvmsg_request(20, 64));
  ASSERT_NE(parked, 0u);
  ASSERT_TRUE(client->hello());
  Reply r = client->handover(20);
  ASSERT_EQ(r.error(), 0);
  ASSERT_GE(r.fd, 0);
  EXPECT_EQ(thread2.wait(parked).error(), EINTR);
  ASSERT_EQ(send(peer, "mine", 4, 0), 4);
  EXPECT_EQ(read_n(r.fd, 4), "mine");
  close(r.fd);
  close(peer);
}

// Bytes the stack accepted from a blocking send and has not written yet go
// before anything the new holder writes: the hand-over waits for them.
TEST_F(HandoverTest, BytesTheStackHoldsAreWrittenBeforeTheSocketIsHandedOver) {
  int peer;
  connect_tcp(20, &peer, 65536, 65536);
  std::string held(320000, 'h');
  Reply a = client->call(client->sendmsg_request(20, held), {{held.data(), held.size()}});
  ASSERT_EQ(static_cast<size_t>(a.result()), held.size());
  std::atomic<bool> answered{false};
  Reply r;
  std::thread handing([&] {
    r = client->handover(20);
    answered = true;
  });
  sleep_ms(200);
  EXPECT_FALSE(answered) << "handed over while bytes were held";
  std::string got = read_n(peer, held.size());
  handing.join();
  ASSERT_EQ(r.error(), 0);
  ASSERT_GE(r.fd, 0);
  ASSERT_EQ(send(r.fd, "after", 5, 0), 5);
  got += read_n(peer, 5);
  EXPECT_TRUE(got == held + "after") << got.size() << " bytes";
  close(r.fd);
  close(peer);
}

}  // namespace
}  // namespace stack_test
