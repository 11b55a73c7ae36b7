// stackd's stream data path: OP_SENDMSG and OP_RECVMSG on a TCP connection
// to a kernel peer.
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <thread>

#include "tests/stack/stack_fixture.h"

namespace stack_test {
namespace {


// The send must take the whole string in one call, since a short count fails the check. ASSERT_EQ
// in a helper returns from the helper alone, so the calling test goes on after a failure and meets
// it again in its later checks.
void write_str(int fd, const std::string &s) { ASSERT_EQ(::send(fd, s.data(), s.size(), 0), static_cast<ssize_t>(s.size())); }

// Sends five bytes from the client to the peer, then 10000 bytes back. The answer to a send
// carries the byte count in result(), while received bytes follow the fixed header of the reply.
TEST_F(StackTest, StreamDataTravelsBothWays) {
  int peer;
  connect_tcp(10, &peer);
  Reply a = client->sendmsg(10, "hello");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.error(), 0);
  EXPECT_EQ(a.result(), 5);
  EXPECT_EQ(read_all(peer, 5), "hello");

  std::string big = pattern(10000, 3);
  write_str(peer, big);
  std::string got;
  // A stream keeps no write boundaries, so a receive may return less than its capacity and the
  // loop goes on by bytes, not by calls. With 10000 bytes and 4096 per call it takes at least
  // three turns. A result of 0 would never end the loop, hence the ASSERT_GT.
  while (got.size() < big.size()) {
    Reply r = client->recvmsg(10, 4096, 0, 32);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.error(), 0);
    ASSERT_GT(r.result(), 0);
    ASSERT_LE(r.result(), 4096);
    EXPECT_EQ(r.u32(76), static_cast<uint32_t>(r.result())) << "bytes carried";
    EXPECT_EQ(r.bytes.size(), kMsgSize + static_cast<size_t>(r.result()));
    EXPECT_EQ(r.u32(68), 0u) << "a stream reports no source address";
    got += r.str(kMsgSize, static_cast<size_t>(r.result()));
  }
  EXPECT_EQ(got, big);
  close(peer);
}

// One row of the receive table. An error of 0 means that result and data are compared; for another
// error they are ignored. min_ms is a lower bound on the time to the answer, and check looks at
// what the receive left in the stream.
struct RecvCase {
  const char *name;
  int flags;
  uint32_t capacity;
  std::function<void(StackTest &, Client &, int fd, int peer)> before;  // before the request
  std::function<void(int peer)> after;                                    // once it is sent
  int error;
  int result;
  std::string data;
  int min_ms;
  std::function<void(Client &, int fd)> check;  // afterwards
};

TEST_F(StackTest, ReceiveFlagsTimeOutsAndEndOfStreamAnswerAsAKernelDoes) {
  auto timeval_300ms = [](StackTest &, Client &c, int fd, int) {
    struct timeval tv = {0, 300000};
    ASSERT_EQ(c.setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  };
  auto peer_writes = [](const std::string &s) {
    return [s](StackTest &, Client &, int, int peer) { write_str(peer, s); };
  };
  // Reads up to 100 bytes and compares them all, so it shows both that the expected bytes are
  // still there and that nothing else came before or after them.
  auto next_read_gives = [](const std::string &s) {
    return [s](Client &c, int fd) {
      Reply r = c.recvmsg(fd, 100);
      EXPECT_EQ(r.error(), 0);
      EXPECT_EQ(r.str(kMsgSize, 100), s);
    };
  };
  const RecvCase cases[] = {
      {"a blocking receive waits for data", 0, 100, nullptr,
       [](int peer) {
         // The pause starts after the request has gone out, so the receive finds an empty stream.
         // Its answer may not come before 190 ms, which leaves 10 ms for the clocks to differ.
         sleep_ms(200);
         write_str(peer, "late");
       },
       0, 4, "late", 190, nullptr},
      {"MSG_DONTWAIT with nothing there", MSG_DONTWAIT, 100, nullptr, nullptr, EAGAIN, 0, "", 0, nullptr},
      {"a non-blocking socket with nothing there", 0, 100,
       [](StackTest &, Client &c, int fd, int) { ASSERT_EQ(c.set_nonblock(fd, true), 0); }, nullptr, EAGAIN, 0, "",
       0, nullptr},
      {"MSG_PEEK leaves the bytes", MSG_PEEK, 100, peer_writes("peek"), nullptr, 0, 4, "peek", 0,
       next_read_gives("peek")},
      {"MSG_WAITALL waits for the whole capacity", MSG_WAITALL, 8, nullptr,
       [](int peer) {
         // The first three bytes must not end the receive. The next write brings seven: five of
         // them fill the capacity of 8, giving "abcdefgh", and "XY" must stay for the following
         // read.
         write_str(peer, "abc");
         sleep_ms(150);
         write_str(peer, "defghXY");
       },
       0, 8, "abcdefgh", 140, next_read_gives("XY")},
      {"MSG_WAITALL ends at the end of the stream", MSG_WAITALL, 8, nullptr,
       [](int peer) {
         write_str(peer, "abc");
         sleep_ms(100);
         ::shutdown(peer, SHUT_WR);
       },
       0, 3, "abc", 90, nullptr},
      {"the end of the stream answers 0", 0, 100,
       [](StackTest &, Client &, int, int peer) { ::shutdown(peer, SHUT_WR); }, nullptr, 0, 0, "", 0, nullptr},
      {"SO_RCVTIMEO expiring answers EAGAIN", 0, 100, timeval_300ms, nullptr, EAGAIN, 0, "", 280, nullptr},
      {"SO_RCVTIMEO with MSG_WAITALL answers what came", MSG_WAITALL, 100,
       [](StackTest &t, Client &c, int fd, int peer) {
         // The four bytes are there before the receive starts, but MSG_WAITALL wants 100. When the
         // 300 ms run out the answer is those four bytes, not EAGAIN, because bytes already taken
         // would otherwise be lost.
         struct timeval tv = {0, 300000};
         ASSERT_EQ(c.setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
         (void)t;
         write_str(peer, "part");
       },
       nullptr, 0, 4, "part", 280, nullptr},
      {"MSG_TRUNC discards the bytes it counts", MSG_TRUNC, 4, peer_writes("discard"), nullptr, 0, 4, "", 0,
       next_read_gives("ard")},
      {"MSG_OOB takes the urgent byte", MSG_OOB, 1,
       [](StackTest &, Client &, int, int peer) {
         // The pause lets the urgent byte arrive first, as the receive must find it there and not
         // an ordinary empty stream.
         ASSERT_EQ(::send(peer, "!", 1, MSG_OOB), 1);
         sleep_ms(50);
       },
       nullptr, 0, 1, "!", 0, nullptr},
      {"MSG_OOB without urgent data", MSG_OOB, 1, nullptr, nullptr, EINVAL, 0, "", 0, nullptr},
  };
  // It is incremented before use, so the first case runs on 101. A new descriptor and connection
  // for each case keep timeouts, the non-blocking mode and leftover bytes from reaching the next
  // one.
  int fd = 100;
  for (const RecvCase &c : cases) {
    SCOPED_TRACE(c.name);
    int peer;
    connect_tcp(++fd, &peer);
    if (c.before) c.before(*this, *client, fd, peer);
    // The clock starts after the preparation but before the request and the peer's later writes.
    // The pauses in those writes thus count towards min_ms, and the answer is fetched by its token
    // even if it came meanwhile.
    int64_t t0 = now_ms();
    uint32_t token = client->send(client->recvmsg_request(fd, c.capacity, c.flags));
    ASSERT_NE(token, 0u);
    if (c.after) c.after(peer);
    Reply r = client->wait(token);
    int64_t took = now_ms() - t0;
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    if (c.error == 0) {
      EXPECT_EQ(r.result(), c.result);
      EXPECT_EQ(r.u32(76), c.data.size());
      // Asking for 1000 bytes, more than a case expects, makes surplus data show up as a mismatch.
      // For MSG_TRUNC the result is 4 but the data is empty, so the count in the header is
      // compared with the data and not with the result.
      EXPECT_EQ(r.str(kMsgSize, 1000), c.data);
    }
    EXPECT_GE(took, c.min_ms);
    if (c.check) c.check(*client, fd);
    close(peer);
  }
}

// The exact moment of the reset is open, so the loop accepts success, ECONNRESET or EPIPE until
// EPIPE comes, for at most 50 sends. The closing hello shows that the broken stream did not end
// stackd, as an unhandled SIGPIPE would.
TEST_F(StackTest, SendAfterThePeerClosedFailsWithEpipeAndStackdLives) {
  int peer;
  connect_tcp(10, &peer);
  close(peer);
  // The first send draws the peer's reset, which the next one reports;
  // after that the stream is closed for sending.
  int err = 0;
  for (int i = 0; i < 50 && err != EPIPE; i++) {
    Reply a = client->sendmsg(10, "x");
    ASSERT_TRUE(a.ok());
    err = a.error();
    EXPECT_TRUE(err == 0 || err == ECONNRESET || err == EPIPE) << strerror(err);
    if (err == 0) sleep_ms(20);
  }
  EXPECT_EQ(err, EPIPE);
  EXPECT_TRUE(client->hello());
}

// The 8 MiB are far more than the buffers on the way take, so the answer must wait for the reader.
// The order matters: silence is checked first, then another request, and only then does the
// reading start.
TEST_F(StackTest, LargeBlockingSendIsAnsweredOnlyWhenAllIsWritten) {
  constexpr size_t kSize = 8u << 20;
  int peer;
  connect_tcp(10, &peer, 65536, 65536);
  std::string data = pattern(kSize, 1);
  uint32_t token = client->send(client->sendmsg_request(10, data), {{data.data(), data.size()}});
  ASSERT_NE(token, 0u);
  EXPECT_TRUE(client->quiet_for(300)) << "answered while the peer had not read";
  EXPECT_TRUE(client->hello()) << "the loop must go on while the send waits";
  // The main thread looks at this count while the reader is running. The string itself belongs to
  // the reader until join, after which the main thread may compare it.
  std::atomic<size_t> read_so_far{0};
  std::string got;
  std::thread reader([&] {
    char buf[32768];
    while (got.size() < kSize) {
      ssize_t r = ::recv(peer, buf, sizeof buf, 0);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
      read_so_far = got.size();
      // Slows the reader for the first 32 KiB of each 512 KiB: at 524288 bytes the quotient is 16
      // and the remainder 0. An answer that comes too early then finds a clearly smaller count.
      if ((got.size() / sizeof buf) % 16 == 0) sleep_ms(1);
    }
  });
  Reply a = client->wait(token, 60000);
  // Must be taken right after the answer and before join, since after join it would be the full
  // size whatever the answer's timing. The check below allows 1 MiB still in buffers, so at least
  // 7 MiB must have been read.
  size_t read_at_answer = read_so_far;
  // Joining comes before the ASSERT lines because they can return from the test, and destroying a
  // thread that is still joinable ends the program.
  reader.join();
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.error(), 0);
  EXPECT_EQ(static_cast<size_t>(a.result()), kSize);
  EXPECT_GE(read_at_answer, kSize - (1u << 20)) << "answered long before the bytes were written";
  EXPECT_TRUE(got == data) << "the peer got " << got.size() << " bytes, not the ones sent";
  close(peer);
}

// The first send is 2 MiB of one letter and the second 100000 of another, so mixed bytes are
// visible. Both are sent without waiting for an answer, as neither can be expected to finish
// before the peer reads.
TEST_F(StackTest, TwoBlockingSendsOnOneStreamArriveWholeAndInOrder) {
  int peer;
  connect_tcp(10, &peer, 65536, 65536);
  std::string first(2u << 20, 'a'), second(100000, 'b');
  uint32_t t1 = client->send(client->sendmsg_request(10, first), {{first.data(), first.size()}});
  uint32_t t2 = client->send(client->sendmsg_request(10, second), {{second.data(), second.size()}});
  Reply nb = client->sendmsg(10, "c", MSG_DONTWAIT);
  EXPECT_EQ(nb.error(), EAGAIN) << "a send that must not wait finds the room promised to the waiting ones";
  std::string got = read_all(peer, first.size() + second.size());
  // These waits come after the reading. Waiting for the answers first would block, as the peer is
  // read by this same thread.
  Reply a1 = client->wait(t1), a2 = client->wait(t2);
  EXPECT_EQ(a1.result(), static_cast<int>(first.size()));
  EXPECT_EQ(a2.result(), static_cast<int>(second.size()));
  ASSERT_EQ(got.size(), first.size() + second.size());
  EXPECT_TRUE(got == first + second) << "the two sends' bytes interleaved";
  close(peer);
}

// A blocking stream send that finds the host socket full is answered once
// the stack holds its bytes, as a kernel answers once its buffer does; what
// the application does next with the stream (send more, shut it, close it)
// comes after those bytes.
TEST_F(StackTest, ABlockingSendIsAnsweredOnceTheStackHoldsItsBytesAndTheyGoFirst) {
  struct Case {
    const char *name;
    std::function<void(Client &, int fd)> then;
    bool end_of_stream;
  } cases[] = {
      {"more sends", [](Client &c, int fd) { ASSERT_EQ(c.sendmsg(fd, "tail").error(), 0); }, false},
      {"shutdown", [](Client &c, int fd) { ASSERT_EQ(c.shutdown(fd, SHUT_WR), 0); }, true},
      {"close", [](Client &c, int fd) { ASSERT_EQ(c.cleanup(fd), 0); }, true},
  };
  int fd = 30;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int peer;
    connect_tcp(++fd, &peer, 65536, 65536);
    // More than the host socket and the peer's buffer take while the peer
    // does not read, less than the stack also holds.
    std::string data = pattern(320000, fd);
    // Nothing reads from the peer until the action below has run, so an answer here cannot depend
    // on the peer making room. The descriptor also seeds the pattern, which gives the cases
    // different bytes.
    Reply a = client->call(client->sendmsg_request(fd, data), {{data.data(), data.size()}});
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a.error(), 0);
    EXPECT_EQ(static_cast<size_t>(a.result()), data.size()) << "not answered before the peer read";
    c.then(*client, fd);
    std::string want = data + (c.end_of_stream ? "" : "tail");
    std::string got = read_all(peer, want.size());
    EXPECT_TRUE(got == want) << "the peer got " << got.size() << " bytes, not the ones sent";
    if (c.end_of_stream) {
      char byte;
      EXPECT_EQ(::recv(peer, &byte, 1, 0), 0) << "the end of the stream follows the bytes";
    }
    // The name is a char pointer, so one side is made a string to compare text instead of
    // addresses. The close case is left out because its descriptor was given up.
    if (c.name == std::string("shutdown")) {
      EXPECT_EQ(client->sendmsg(fd, "late").error(), EPIPE) << "a send after the shutdown";
    }
    close(peer);
  }
  EXPECT_TRUE(client->hello());
}

// A bulk send's bytes may wait a moment for the next send's, to go in one
// write: they go when no send follows, and before what does follow.
TEST_F(StackTest, ABulkSendWaitingForTheNextGoesWhenNoneComes) {
  struct Case {
    const char *name;
    std::function<void(Client &, int fd)> then;
    const char *tail;
    bool end_of_stream;
  } cases[] = {
      {"nothing", [](Client &, int) {}, "", false},
      {"a small send", [](Client &c, int fd) { ASSERT_EQ(c.sendmsg(fd, "tail").result(), 4); }, "tail", false},
      {"shutdown", [](Client &c, int fd) { ASSERT_EQ(c.shutdown(fd, SHUT_WR), 0); }, "", true},
  };
  // In the "nothing" case no further request follows before the read, so the bytes must leave
  // without being pushed. In the others, the tail or the end of the stream must come behind the
  // 65536 bytes.
  int fd = 40;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int peer;
    connect_tcp(++fd, &peer);
    std::string data = pattern(65536, fd);
    Reply a = client->call(client->sendmsg_request(fd, data), {{data.data(), data.size()}});
    ASSERT_EQ(a.error(), 0);
    ASSERT_EQ(static_cast<size_t>(a.result()), data.size());
    c.then(*client, fd);
    std::string want = data + c.tail;
    EXPECT_TRUE(read_all(peer, want.size()) == want) << "the bytes did not come whole and in order";
    if (c.end_of_stream) {
      char byte;
      EXPECT_EQ(::recv(peer, &byte, 1, 0), 0) << "the end of the stream follows the bytes";
    }
    close(peer);
  }
}

// Held bytes of a send whose peer does not read must not hold up the
// client's other requests, however many follow.
TEST_F(StackTest, BytesHeldForAPeerThatDoesNotReadLeaveTheClientFree) {
  int peer;
  connect_tcp(10, &peer, 4096, 4096);
  std::string data = pattern(32768, 10);
  for (int i = 0; i < 6; i++) {
    Reply a = client->call(client->sendmsg_request(10, data), {{data.data(), data.size()}});
    ASSERT_EQ(a.error(), 0);
    ASSERT_EQ(static_cast<size_t>(a.result()), data.size());
  }
  // Far more requests than the way from the client to the stack holds.
  for (int i = 0; i < 5000; i++) ASSERT_TRUE(client->hello()) << "request " << i;
  // The six sends make 196608 bytes. Reading begins only now, after the other requests were
  // answered, and must still find them complete and in order.
  std::string want;
  for (int i = 0; i < 6; i++) want += data;
  EXPECT_TRUE(read_all(peer, want.size()) == want);
  close(peer);
}

// The first send is answered with success while part of its bytes is still held. When writing them
// fails later there is no request left to answer, so the error has to appear on a following send,
// and the one after that gets EPIPE.
TEST_F(StackTest, AFailedWriteOfHeldBytesIsTheNextSendsError) {
  int peer;
  connect_tcp(10, &peer, 65536, 65536);
  std::string data = pattern(320000, 9);
  Reply a = client->call(client->sendmsg_request(10, data), {{data.data(), data.size()}});
  ASSERT_EQ(a.error(), 0);
  ASSERT_EQ(static_cast<size_t>(a.result()), data.size());
  // Closing with unread bytes resets the connection.
  close(peer);
  int first = 0;
  // The write fails at some later moment, so small sends probe for it every 10 ms, up to 100
  // times. The loop stops at the first error because that error is reported once.
  for (int i = 0; i < 100 && first == 0; i++) {
    sleep_ms(10);
    Reply r = client->sendmsg(10, "x");
    ASSERT_TRUE(r.ok());
    first = r.error();
  }
  EXPECT_TRUE(first == ECONNRESET || first == EPIPE) << strerror(first);
  EXPECT_EQ(client->sendmsg(10, "x").error(), EPIPE);
  EXPECT_TRUE(client->hello());
}

TEST_F(StackTest, SendsThatCannotWaitAnswerWhatFitted) {
  constexpr size_t kSize = 8u << 20;
  std::string data = pattern(kSize, 2);
  struct Case {
    const char *name;
    int flags;
    bool nonblock_socket;
    bool sndtimeo;
    int min_ms;
  } cases[] = {
      {"MSG_DONTWAIT", MSG_DONTWAIT, false, false, 0},
      {"a non-blocking socket", 0, true, false, 0},
      {"SO_SNDTIMEO expiring", 0, false, true, 280},
  };
  int fd = 20;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int peer;
    connect_tcp(++fd, &peer, 65536, 65536);
    if (c.nonblock_socket) {
      ASSERT_EQ(client->set_nonblock(fd, true), 0);
    }
    if (c.sndtimeo) {
      struct timeval tv = {0, 300000};
      ASSERT_EQ(client->setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv), 0);
    }
    int64_t t0 = now_ms();
    Reply a = client->call(client->sendmsg_request(fd, data, c.flags), {{data.data(), data.size()}});
    // Only the SO_SNDTIMEO case has a real bound: 300 ms less 20 for clock differences. The other
    // two have 0, which always holds.
    EXPECT_GE(now_ms() - t0, c.min_ms);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a.error(), 0);
    EXPECT_GT(a.result(), 0);
    EXPECT_LT(static_cast<size_t>(a.result()), kSize);
    // Once the buffers are full nothing fits. Until then the kernel may
    // still move some of what was queued towards the peer, and each send
    // answers only what fitted: the rest of the data, never more.
    size_t sent = static_cast<size_t>(a.result());
    bool refused = false;
    for (int round = 0; round < 16 && !refused; round++) {
      // Going on from the bytes already accepted keeps the stream a plain prefix of the data,
      // whatever the sizes of the partial sends. The comparison with the first sent bytes at the
      // end relies on this.
      std::string rest = data.substr(sent);
      Reply again = client->call(client->sendmsg_request(fd, rest, c.flags), {{rest.data(), rest.size()}});
      ASSERT_TRUE(again.ok());
      if (again.error() == EAGAIN) {
        refused = true;
        break;
      }
      ASSERT_EQ(again.error(), 0);
      ASSERT_GT(again.result(), 0);
      sent += static_cast<size_t>(again.result());
      // Something must remain to be sent, or the next round would offer an empty string and could
      // not be refused for lack of room.
      ASSERT_LT(sent, kSize);
    }
    EXPECT_TRUE(refused) << "a full buffer never answered EAGAIN";
    std::string got = read_all(peer, sent);
    EXPECT_TRUE(got == data.substr(0, sent));
    close(peer);
  }
}

}  // namespace
}  // namespace stack_test
