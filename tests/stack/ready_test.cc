// stackd's readiness and accept: OP_SELECT, OP_CANCEL and OP_ACCEPT.
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <functional>

#include "tests/stack/stack_fixture.h"

namespace stack_test {
namespace {

// Three bitmaps, one row for each of kR, kW and kX, with 312 words of 32 bits in a row. That
// covers descriptors 0 to 9983 in 1248 bytes, and a row is sent as it stands, so its layout has to
// match the maps in the message.
struct Sets {
  uint32_t w[3][312];
  Sets() { memset(w, 0, sizeof w); }
  // Descriptor 40 lands in word 1 (40 / 32) as bit 8 (40 % 32). The number is used directly as an
  // index, so it has to lie between 0 and 9983. Returning the object lets a case name several
  // descriptors in one expression.
  Sets &add(int set, int fd) {
    w[set][fd / 32] |= 1u << (fd % 32);
    return *this;
  }
};
constexpr int kR = 0, kW = 1, kX = 2;

// The reply carries its three maps back to back from byte 852, in the order of the sets. For the
// write set and descriptor 40 the word read is at 852 + kMapBytes + 4, and its bit 8 is the
// answer.
bool bit(const Reply &a, int set, int fd) {
  return (a.u32(852 + set * kMapBytes + (fd / 32) * 4) >> (fd % 32)) & 1u;
}

// Counts the marks in all three maps, whatever descriptor they stand for. Compared with the
// reply's result, it catches a mark for something the test did not ask about, which bit() alone
// would miss.
int bits(const Reply &a) {
  int n = 0;
  for (size_t off = 852; off < 852 + 3 * kMapBytes; off += 4) n += __builtin_popcount(a.u32(off));
  return n;
}

class ReadyTest : public StackTest {
 protected:
  // Sends the request and returns its token at once, so a test can act while the select is parked
  // and then wait for that token. nfds is the highest descriptor plus one: the tests pass 11 for
  // descriptor 10.
  uint32_t select(int nfds, const Sets &s, const struct timeval *tv, bool rlist = false, bool wlist = false) {
    Msg m(kOpSelect, nfds);
    // The halfword at 32 tells that a time-out was given. It is needed because {0, 0} means answer
    // at once while a null tv means wait without limit, and the seconds and microseconds alone
    // could not tell the two apart.
    if (tv != nullptr) {
      m.put16(32, 1).put32(48, static_cast<uint32_t>(tv->tv_sec)).put32(52, static_cast<uint32_t>(tv->tv_usec));
    }
    m.put16(44, rlist ? 1 : 0).put16(46, wlist ? 1 : 0);
    return client->send(m, {{s.w[0], kMapBytes}, {s.w[1], kMapBytes}, {s.w[2], kMapBytes}});
  }
  Reply select_now(int nfds, const Sets &s, const struct timeval *tv, bool rlist = false, bool wlist = false) {
    return client->wait(select(nfds, s, tv, rlist, wlist));
  }
  // A stack listener under fd on loopback; its port.
  uint16_t listener(int fd) {
    EXPECT_EQ(client->socket(fd, AF_INET, SOCK_STREAM), 0);
    struct sockaddr_in a = loopback4();
    EXPECT_EQ(client->bind(fd, &a, sizeof a), 0);
    EXPECT_EQ(client->listen(fd, 8), 0);
    return port_of(client->name(kOpGetsockname, fd));
  }
  // The caller picks the number of the new descriptor, and -1 travels as 0xffffffff. Leaving sap
  // at zero asks for a socket without a queue, and the two queue fields are then not filled in.
  Msg accept_request(int fd, int new_fd, uint32_t sap = 0, uint32_t so_id = 9) {
    Msg m(kOpAccept, fd);
    m.put32(32, static_cast<uint32_t>(new_fd)).put32(68, 32).put32(72, so_id);
    if (sap != 0) m.put32(76, kStackNode).put32(80, sap);
    return m;
  }
};

const struct timeval kZero = {0, 0};

TEST_F(ReadyTest, SelectAnswersAtOnceWhatIsReady) {
  int peer;
  connect_tcp(10, &peer);
  struct Case {
    const char *name;
    Sets sets;
    const char *peer_sends;
    bool urgent;
    int count;
    std::vector<std::pair<int, int>> ready;  // set, descriptor
  } cases[] = {
      {"read set, nothing to read, zero time-out", Sets().add(kR, 10), nullptr, false, 0, {}},
      {"write set: room to write", Sets().add(kW, 10), nullptr, false, 1, {{kW, 10}}},
      {"read set with data", Sets().add(kR, 10), "data", false, 1, {{kR, 10}}},
      {"one descriptor in both sets counts twice", Sets().add(kR, 10).add(kW, 10), "both", false, 2,
       {{kR, 10}, {kW, 10}}},
      {"urgent data makes the exception set ready", Sets().add(kX, 10), "!", true, 1, {{kX, 10}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.peer_sends != nullptr) {
      ASSERT_GT(::send(peer, c.peer_sends, strlen(c.peer_sends), c.urgent ? MSG_OOB : 0), 0);
      // send() returns once the peer's own side has taken the bytes. A select with a zero time-out
      // does not wait for them, so they are given 50 ms to cross the loopback first.
      sleep_ms(50);
    }
    Reply a = select_now(11, c.sets, &kZero);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a.error(), 0);
    EXPECT_EQ(a.result(), c.count);
    ASSERT_GE(a.bytes.size(), 4596u);
    EXPECT_EQ(bits(a), c.count);
    for (auto &r : c.ready) EXPECT_TRUE(bit(a, r.first, r.second)) << "set " << r.first;
    // Take what the peer sent, so that the next case starts empty.
    if (c.peer_sends != nullptr) client->recvmsg(10, 100, MSG_DONTWAIT | (c.urgent ? MSG_OOB : 0));
  }
  close(peer);
}

TEST_F(ReadyTest, ASelectWaitsForReadinessOrItsTimeOut) {
  int peer;
  connect_tcp(10, &peer);
  Sets s;
  s.add(kR, 10);
  uint32_t token = select(11, s, nullptr);
  // Silence here shows that the select is parked. The byte goes out only afterwards, so the answer
  // must come from the arrival of data and not from a first look at the socket.
  EXPECT_TRUE(client->quiet_for(200));
  ASSERT_EQ(::send(peer, "x", 1, 0), 1);
  Reply a = client->wait(token);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.result(), 1);
  EXPECT_TRUE(bit(a, kR, 10));
  client->recvmsg(10, 10);

  struct timeval tv = {0, 300000};
  int64_t t0 = now_ms();
  a = select_now(11, s, &tv);
  EXPECT_GE(now_ms() - t0, 280);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.result(), 0);
  EXPECT_EQ(bits(a), 0) << "a time-out reports empty sets";
  close(peer);
}

TEST_F(ReadyTest, AListeningSocketIsReadableWithAPendingConnection) {
  uint16_t port = listener(20);
  Sets s;
  s.add(kR, 20);
  uint32_t token = select(21, s, nullptr);
  EXPECT_TRUE(client->quiet_for(150));
  uint16_t p;
  int c = kernel_socket(AF_INET, SOCK_STREAM, &p);
  struct sockaddr_in a = loopback4(port);
  // The test never accepts this connection: the listener's backlog completes the handshake, and a
  // connection waiting there is what makes descriptor 20 readable.
  ASSERT_EQ(::connect(c, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
  Reply r = client->wait(token);
  EXPECT_EQ(r.result(), 1);
  EXPECT_TRUE(bit(r, kR, 20));
  close(c);
}

TEST_F(ReadyTest, CancelAnswersTheSelectWithItsOwnTokenAndNothingElse) {
  int peer;
  connect_tcp(10, &peer);
  Sets s;
  s.add(kR, 10);
  uint32_t token = select(11, s, nullptr);
  EXPECT_TRUE(client->quiet_for(100));
  // A cancel puts the opcode it withdraws where other requests have their descriptor, and the
  // token of that request at offset 32. It is sent under a token of its own, for which no answer
  // may come back.
  Msg cancel(kOpCancel, kOpSelect);
  cancel.put32(32, token);
  ASSERT_NE(client->send(cancel), 0u);
  Reply a = client->wait(token, 3000);
  ASSERT_TRUE(a.ok()) << "the withdrawn select was not answered";
  EXPECT_EQ(a.token, token);
  EXPECT_EQ(a.result(), 0);
  EXPECT_TRUE(client->quiet_for(300)) << "the cancel itself was answered";
  // A second withdrawal finds nothing: it answers nothing either.
  ASSERT_NE(client->send(cancel), 0u);
  EXPECT_TRUE(client->quiet_for(200));
  EXPECT_TRUE(client->hello());
  close(peer);
}

TEST_F(ReadyTest, ACancelFromAnotherQueueWithdrawsNothing) {
  int peer;
  connect_tcp(10, &peer);
  Sets s;
  s.add(kR, 10);
  uint32_t token = select(11, s, nullptr);
  // This client has a queue of its own within the same process. The token it names is real but
  // belongs to the first queue, so matching on the token alone would withdraw another client's
  // select.
  Client other("other thread");
  Msg cancel(kOpCancel, kOpSelect);
  cancel.put32(32, token);
  ASSERT_NE(other.send(cancel), 0u);
  EXPECT_TRUE(client->quiet_for(300)) << "a request was withdrawn for another queue";
  ASSERT_EQ(::send(peer, "x", 1, 0), 1);
  EXPECT_EQ(client->wait(token).result(), 1);
  close(peer);
}

TEST_F(ReadyTest, ReadAndWriteListsCarryByteCounts) {
  int peer;
  connect_tcp(10, &peer);
  std::string data(1234, 'r');
  ASSERT_EQ(::send(peer, data.data(), data.size(), 0), 1234);
  sleep_ms(50);
  Sets s;
  s.add(kR, 10).add(kW, 10);
  Reply a = select_now(11, s, &kZero, true, true);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.result(), 2);
  ASSERT_EQ(a.u32(36), 1u) << "read entries";
  ASSERT_EQ(a.u32(40), 1u) << "write entries";
  // Both lists have one entry of 8 bytes, the read list first, hence 16 bytes after the maps. An
  // entry holds the descriptor at +0, the byte count at +2 and the valid mark at +5, so the write
  // entry starts at 4604 and has its mark at 4609.
  ASSERT_EQ(a.bytes.size(), 4596u + 16);
  EXPECT_EQ(a.u16(4596), 10);
  EXPECT_EQ(a.u16(4598), 1234);
  EXPECT_EQ(a.bytes[4600], 0);
  EXPECT_EQ(a.bytes[4601], 1) << "valid";
  EXPECT_EQ(a.u16(4602), 0);
  EXPECT_EQ(a.u16(4604), 10);
  EXPECT_GT(a.u16(4606), 0) << "free send space";
  EXPECT_EQ(a.bytes[4609], 1);
  close(peer);
}

TEST_F(ReadyTest, SelectRefusesADescriptorTheCallerDoesNotHold) {
  int peer;
  connect_tcp(10, &peer);
  Sets s;
  s.add(kR, 10).add(kW, 12);
  // nfds is 13 so that descriptor 12, which was never created, falls within the range looked at.
  // One bad descriptor fails the whole request, even with a good one beside it.
  Reply a = select_now(13, s, &kZero);
  EXPECT_EQ(a.error(), EBADF);
  close(peer);
}

TEST_F(ReadyTest, AParkedSelectDoesNotKeepTheLoopBusy) {
  // Descriptor 10 is writable but watched for reading only; 11 is shut
  // down (a hang-up) but watched for urgent data only.
  int peer10, peer11;
  connect_tcp(10, &peer10);
  connect_tcp(11, &peer11);
  // poll and epoll report a hang-up whether or not it was asked for. A loop that kept this socket
  // registered while nobody wants the event would wake for it again and again.
  ASSERT_EQ(client->shutdown(11, SHUT_RDWR), 0);
  Sets s;
  s.add(kR, 10).add(kX, 11);
  uint32_t token = select(12, s, nullptr);
  sleep_ms(100);
  long t0 = cpu_ticks();
  sleep_ms(500);
  // With ticks of the usual 10 ms, a loop spinning through the 500 ms would use about 50 of them,
  // so a count below 10 tells waiting from spinning and leaves room for other work.
  EXPECT_LT(cpu_ticks() - t0, 10) << "stackd spun while the select waited";
  ASSERT_EQ(::send(peer10, "x", 1, 0), 1);
  Reply a = client->wait(token);
  EXPECT_EQ(a.result(), 1);
  EXPECT_TRUE(bit(a, kR, 10));
  close(peer10);
  close(peer11);
}

TEST_F(ReadyTest, AcceptWaitsForAClientAndTheNewDescriptorWorks) {
  uint16_t port = listener(20);
  uint32_t token = client->send(accept_request(20, 21));
  EXPECT_TRUE(client->quiet_for(200));
  uint16_t cport;
  int c = kernel_socket(AF_INET, SOCK_STREAM, &cport);
  struct sockaddr_in a = loopback4(port);
  ASSERT_EQ(::connect(c, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
  Reply r = client->wait(token);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.error(), 0);
  EXPECT_EQ(r.u32(68), 16u);
  EXPECT_EQ(r.u16(36), AF_INET);
  EXPECT_EQ(ntohs(r.u16(38)), cport);
  EXPECT_EQ(r.u32(40), htonl(INADDR_LOOPBACK));
  EXPECT_EQ(port_of(client->name(kOpGetpeername, 21)), cport);
  EXPECT_EQ(client->sendmsg(21, "over the accepted socket").result(), 24);
  char buf[64];
  EXPECT_EQ(::recv(c, buf, sizeof buf, 0), 24);
  close(c);
}

TEST_F(ReadyTest, AcceptRefusalsAnswerAsAKernelDoes) {
  struct Case {
    const char *name;
    std::function<void(Client &, int fd)> setup;
    int new_fd;
    uint32_t sap;
    int error;
    int min_ms;
  } cases[] = {
      {"a non-blocking listener with nothing pending",
       [](Client &c, int fd) { ASSERT_EQ(c.set_nonblock(fd, true), 0); }, 501, 0, EAGAIN, 0},
      {"SO_RCVTIMEO expiring",
       [](Client &c, int fd) {
         struct timeval tv = {0, 300000};
         ASSERT_EQ(c.setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
       },
       501, 0, EAGAIN, 280},
      {"a socket that is not listening",
       [](Client &c, int fd) {
         // The number is given up and taken again by a plain stream socket, so the accept meets a
         // valid descriptor on which listen() was not called.
         ASSERT_EQ(c.cleanup(fd), 0);
         ASSERT_EQ(c.socket(fd, AF_INET, SOCK_STREAM), 0);
       },
       501, 0, EINVAL, 0},
      {"a queue that is not the caller's", nullptr, 501, kSapRequest, EINVAL, 0},
      {"a new descriptor beyond the table", nullptr, 9984, 0, EBADF, 0},
      {"a negative new descriptor", nullptr, -1, 0, EBADF, 0},
  };
  // Raised before use, so the cases take 401 and up and a setup cannot affect a later case. 399
  // stays unused, which the last check needs.
  int fd = 400;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    listener(++fd);
    if (c.setup) c.setup(*client, fd);
    int64_t t0 = now_ms();
    Reply r = client->call(accept_request(fd, c.new_fd, c.sap));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_GE(now_ms() - t0, c.min_ms);
  }
  Reply r = client->call(accept_request(399, 501));
  EXPECT_EQ(r.error(), EBADF) << "a listener the caller does not hold";
}

TEST_F(ReadyTest, AnAcceptedSocketWithAQueueIsAQueueDescriptor) {
  uint16_t port = listener(20);
  SocketQueue q;
  uint16_t cport;
  int c = kernel_socket(AF_INET, SOCK_STREAM, &cport);
  struct sockaddr_in a = loopback4(port);
  ASSERT_EQ(::connect(c, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
  Reply r = client->call(accept_request(20, q.fd(), q.sap()));
  ASSERT_EQ(r.error(), 0);
  // A registration reports the process's descriptors: the new one in the
  // queue map (2100), the listener in the placeholder map (852).
  Msg m(kOpRegister, 0);
  m.put32(20, 0xffffffffu).put(808, "again", 6);
  Reply reg = client->call(m);
  ASSERT_GE(reg.bytes.size(), 4596u);
  // The same bit arithmetic as bit(), but for a map given by its byte offset, because a
  // registration's maps are not the read, write and exception sets.
  auto in_map = [&](size_t base, int fd) { return (reg.u32(base + (fd / 32) * 4) >> (fd % 32)) & 1u; };
  EXPECT_TRUE(in_map(2100, q.fd()));
  EXPECT_FALSE(in_map(852, q.fd()));
  EXPECT_TRUE(in_map(852, 20));
  close(c);
}

TEST_F(ReadyTest, AProcessThatEndsLeavesNothingParked) {
  uint16_t port = listener(20);
  pid_t parent = getpid();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t kid = fork();
  ASSERT_GE(kid, 0);
  if (kid == 0) {
    // The child shares the listener, and waits on it.
    Client c("child");
    // Registering with the parent's process number is what lets the child use descriptor 20, which
    // the parent created. The byte sent up the pipe is 1 only if the registration and the send
    // both worked.
    bool ok = c.ok() && c.reg(1, static_cast<uint32_t>(parent), "child").error() == 0;
    uint32_t token = ok ? c.send(accept_request(20, 30)) : 0;
    char byte = token != 0 ? 1 : 0;
    if (write(ready[1], &byte, 1) != 1) _exit(2);
    pause();
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 1);
  sleep_ms(200);
  // SIGKILL leaves the child no chance to withdraw its accept, so stackd must notice the end by
  // itself. The sleep before lets the accept get parked, the one after lets stackd clear it.
  kill(kid, SIGKILL);
  waitpid(kid, nullptr, 0);
  sleep_ms(200);
  uint16_t cport;
  int c = kernel_socket(AF_INET, SOCK_STREAM, &cport);
  struct sockaddr_in a = loopback4(port);
  ASSERT_EQ(::connect(c, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
  // Were the child's accept still parked, it would take the connection.
  Reply r = client->call(accept_request(20, 21), {}, 3000);
  ASSERT_TRUE(r.ok()) << "the connection went to the dead process's accept";
  EXPECT_EQ(r.error(), 0);
  EXPECT_EQ(ntohs(r.u16(38)), cport);
  close(c);
  close(ready[0]);
  close(ready[1]);
}


TEST_F(ReadyTest, TheReadinessPageComesSealedWithTheRegistration) {
  int fd = registration.fd;
  ASSERT_GE(fd, 0) << "no page with the registration's reply";
  PageView page(fd);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page.word(kAtPageMagic), kReadyPageMagic);
  EXPECT_EQ(page.word(kAtPageEntries), static_cast<uint32_t>(kFdLimit));
  for (int d : {0, 10, kFdLimit - 1}) EXPECT_FALSE(page.known(d)) << d;
  // The process may read its page, never write it, shrink it or grow it.
  EXPECT_EQ(mmap(nullptr, kReadyPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED);
  // Writing has to fail as well as mapping for writing, and both a smaller and a larger size are
  // refused. Reading a mapping beyond the end of a file that has shrunk would raise SIGBUS in the
  // process.
  EXPECT_EQ(write(fd, "x", 1), -1);
  EXPECT_EQ(ftruncate(fd, 4096), -1);
  EXPECT_EQ(ftruncate(fd, 2 * kReadyPageSize), -1);
  // Registering again brings the same page.
  Reply again = client->reg();
  ASSERT_GE(again.fd, 0);
  struct stat a, b;
  ASSERT_EQ(fstat(fd, &a), 0);
  ASSERT_EQ(fstat(again.fd, &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
}

TEST_F(ReadyTest, TheReadinessPageFollowsWhatSelectAskedAbout) {
  PageView page(registration.fd);
  ASSERT_TRUE(page.ok());
  int peer;
  connect_tcp(10, &peer);
  EXPECT_FALSE(page.known(10)) << "published before any select";
  Sets s;
  s.add(kR, 10);
  Reply a = select_now(11, s, &kZero);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.result(), 0);
  ASSERT_TRUE(page.known(10)) << "a select publishes the descriptors it asks about";
  // The select asked about reading only, yet the page shows writing too: it holds the state of the
  // descriptor and not the answer to the question.
  EXPECT_EQ(page.mask(10) & (POLLIN | POLLOUT), static_cast<uint32_t>(POLLOUT));

  // Input shows before the answer of the select that waited for it leaves.
  uint32_t token = select(11, s, nullptr);
  EXPECT_TRUE(client->quiet_for(100));
  ASSERT_EQ(::send(peer, "x", 1, 0), 1);
  a = client->wait(token);
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(page.known(10) && (page.mask(10) & POLLIN)) << "input not shown with the answer";
  // And is gone before the answer of the receive that took it.
  Reply r = client->recvmsg(10, 100);
  ASSERT_EQ(r.result(), 1);
  EXPECT_TRUE(page.known(10) && !(page.mask(10) & POLLIN)) << "a drained socket shown readable";
  // Input that nobody waits for shows as well, from the host socket's event.
  ASSERT_EQ(::send(peer, "yz", 2, 0), 2);
  EXPECT_TRUE(page.shows(10, POLLIN));

  // A duplicate is shown once it is selected on; a descriptor closed is
  // shown no longer, its duplicate still.
  ASSERT_EQ(client->dup(10, 12), 0);
  EXPECT_FALSE(page.known(12));
  Sets d;
  d.add(kW, 12);
  a = select_now(13, d, &kZero);
  ASSERT_EQ(a.result(), 1);
  EXPECT_TRUE(page.known(12) && (page.mask(12) & POLLIN) && (page.mask(12) & POLLOUT));
  ASSERT_EQ(client->cleanup(10), 0);
  EXPECT_FALSE(page.known(10)) << "a closed descriptor still shown";
  EXPECT_TRUE(page.known(12));
  // A new socket on the number is not shown until it is selected on.
  ASSERT_EQ(client->socket(10, AF_INET, SOCK_STREAM), 0);
  EXPECT_FALSE(page.known(10));

  // The peer's end of stream shows on the duplicate that is left.
  r = client->recvmsg(12, 100);
  ASSERT_EQ(r.result(), 2);
  EXPECT_FALSE(page.mask(12) & POLLIN);
  close(peer);
  EXPECT_TRUE(page.shows(12, POLLIN | POLLRDHUP));
}

TEST_F(ReadyTest, AForkedChildHasAPageOfItsOwn) {
  PageView page(registration.fd);
  ASSERT_TRUE(page.ok());
  int peer;
  connect_tcp(10, &peer);
  Sets s;
  s.add(kW, 10);
  ASSERT_EQ(select_now(11, s, &kZero).result(), 1);
  ASSERT_TRUE(page.known(10));
  struct stat mine;
  ASSERT_EQ(fstat(registration.fd, &mine), 0);
  Child child([&](Child &self) {
    Client cc;
    // The parent's process number makes this the registration of a forked child, so descriptor 10
    // is known without being created again. The value returned tells which step failed, and 0 is
    // success.
    Reply r = cc.reg(1, static_cast<uint32_t>(getppid()));
    if (r.error() != 0 || r.fd < 0) return 1;
    struct stat st;
    if (fstat(r.fd, &st) != 0 || st.st_ino == mine.st_ino) return 2;
    PageView own(r.fd);
    // The inherited socket is the child's to select on before its page
    // shows it; the parent's page is left alone.
    if (!own.ok() || own.known(10)) return 3;
    Msg m(kOpSelect, 11);
    m.put16(32, 1);
    Reply a = cc.wait(cc.send(m, {{s.w[0], kMapBytes}, {s.w[1], kMapBytes}, {s.w[2], kMapBytes}}));
    if (a.result() != 1 || !own.known(10)) return 4;
    self.tell(1);
    return 0;
  });
  EXPECT_EQ(child.hear(), 1);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_TRUE(page.known(10));
  close(peer);
}

}  // namespace
}  // namespace stack_test
