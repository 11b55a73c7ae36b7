// stackd's calls over many sockets at once: OP_RECV_GET_DATA fetching what
// several connections hold in one reply, and OP_SENDTO_MULTIDEST sending
// one datagram from several sockets to destinations of their own.
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <optional>

#include "tests/stack/stack_fixture.h"

namespace stack_test {
namespace {

// fetch lists descriptors with the bytes wanted from each, and entries_of takes the reply apart;
// multidest packs one block per destination and attaches the data once, and res0 and res1 read the
// outcome from the same blocks. Both builders accept a count that overrules the true one, which is
// how malformed requests are made. A fetch answers at once with what is there, so the tests first
// wait for the bytes they expect. Results are checked entry by entry, since one bad entry need not
// fail the call.
struct Listed {
  int fd;
  uint16_t wanted;
};

// An OP_RECV_GET_DATA request and its attached entries.
Reply fetch(Client &c, const std::vector<Listed> &list, std::optional<int32_t> count = std::nullopt) {
  // The count goes in the descriptor's place of the head. Given as 2 with one entry listed, it
  // claims an entry that is not attached.
  Msg m(kOpRecvGetData, count ? *count : static_cast<int32_t>(list.size()));
  Msg entries(list.size() * kBulkEntry);
  for (size_t i = 0; i < list.size(); ++i) {
    // An entry has 16 bits for the descriptor, so a number above 65535 would be cut here.
    entries.put16(i * kBulkEntry + kAtBulkFd, static_cast<uint16_t>(list[i].fd));
    entries.put16(i * kBulkEntry + kAtBulkLen, list[i].wanted);
  }
  return c.call(m, {{entries.data(), entries.size()}});
}

struct Entry {
  uint16_t fd, len;
  uint8_t status;
  std::string data;
};

// The reply's block: its entries and each one's data.
std::vector<Entry> entries_of(const Reply &r, size_t count) {
  std::vector<Entry> out;
  // The data of all entries follows the last entry, so count must be the number of entries in the
  // reply or every offset is off. With lengths 10, 0 and 20, the data starts at at, at + 10 and at
  // + 10, and the reply ends at at + 30.
  size_t at = kAtBulkBlock + count * kBulkEntry;
  for (size_t i = 0; i < count; ++i) {
    size_t e = kAtBulkBlock + i * kBulkEntry;
    // Only the low byte of this word is the status. The error numbers expected here fit in it; on
    // Linux the largest is ENOTCONN, 107.
    Entry x{r.u16(e + kAtBulkFd), r.u16(e + kAtBulkLen), static_cast<uint8_t>(r.u32(e + kAtBulkStatus) & 0xff), ""};
    x.data = r.str(at, x.len);
    at += x.len;
    out.push_back(x);
  }
  EXPECT_EQ(r.size(), at) << "the reply ends with the last entry's data";
  return out;
}

class BulkTest : public StackTest {
 protected:
  // Waits until the stack socket fd has n bytes pending (FIONREAD).
  void wait_pending(int fd, uint32_t n) {
    // An error or too few bytes both mean another try, until 5 seconds have passed.
    for (int64_t end = now_ms() + 5000; now_ms() < end; sleep_ms(2)) {
      Reply r = client->ctl(kOpIoctl, fd, FIONREAD, 0);
      if (r.error() == 0 && r.u32(kAtCtlArg) >= n) return;
    }
    // This failure does not stop the caller, which goes on to its fetch and may report more
    // failures from the same cause.
    ADD_FAILURE() << "descriptor " << fd << " never had " << n << " bytes";
  }
};

TEST_F(BulkTest, OneRequestFetchesWhatEachConnectionHolds) {
  int peers[3];
  const std::string sent[3] = {"0123456789", "", "abcdefghijklmnopqrst"};
  for (int i = 0; i < 3; ++i) {
    // Descriptors 20, 21 and 22; the middle one is sent nothing, so that an empty entry lies
    // between two with data.
    connect_tcp(20 + i, &peers[i]);
    if (!sent[i].empty()) {
      ASSERT_EQ(::send(peers[i], sent[i].data(), sent[i].size(), 0), static_cast<ssize_t>(sent[i].size()));
    }
  }
  // A send that returned does not show that the bytes are pending at the other end, and the fetch
  // would then answer EAGAIN.
  wait_pending(20, 10);
  wait_pending(22, 20);
  Reply r = fetch(*client, {{20, 100}, {21, 100}, {22, 100}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.error(), 0);
  EXPECT_EQ(r.result(), 3) << "the number of entries";
  std::vector<Entry> got = entries_of(r, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].fd, 20);
  EXPECT_EQ(got[0].status, 0);
  EXPECT_EQ(got[0].data, sent[0]);
  EXPECT_EQ(got[1].fd, 21);
  EXPECT_EQ(got[1].status, EAGAIN) << "nothing pending: answered at once";
  EXPECT_EQ(got[1].len, 0);
  EXPECT_EQ(got[2].status, 0);
  EXPECT_EQ(got[2].data, sent[2]);

  // A wanted length bounds what is taken; the rest stays for later.
  ASSERT_EQ(::send(peers[0], "ABCDEFGH", 8, 0), 8);
  wait_pending(20, 8);
  // Entries are served in the order listed: of the 8 bytes pending the first takes 3 and the
  // second the remaining 5.
  r = fetch(*client, {{20, 3}, {20, 100}});
  got = entries_of(r, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, "ABC");
  EXPECT_EQ(got[1].data, "DEFGH") << "the same socket listed twice reads on";

  // The end of a stream is an empty entry with status 0.
  close(peers[2]);
  // The close may not have reached the stack's socket yet, and until it does the entry says
  // EAGAIN. The last answer stays in got for the checks below.
  for (int64_t end = now_ms() + 5000; now_ms() < end; sleep_ms(5)) {
    got = entries_of(fetch(*client, {{22, 10}}), 1);
    if (got[0].status != EAGAIN) break;
  }
  EXPECT_EQ(got[0].status, 0);
  EXPECT_EQ(got[0].len, 0);
  close(peers[0]);
  close(peers[1]);
}

TEST_F(BulkTest, EntriesThatCannotBeReadSayWhy) {
  SocketQueue q;
  ASSERT_EQ(client->socket(q.fd(), AF_INET, SOCK_DGRAM, q.sap()), 0);
  ASSERT_EQ(client->socket(30, AF_INET, SOCK_STREAM), 0);
  ASSERT_EQ(client->listen(30), 0);
  ASSERT_EQ(client->socket(31, AF_INET, SOCK_STREAM), 0);
  // The call as a whole succeeds and each entry carries its own error. Descriptor 31 is neither
  // connected nor listening, yet wanting 0 bytes of it gives status 0.
  Reply r = fetch(*client, {{999, 10}, {q.fd(), 10}, {30, 10}, {31, 0}});
  ASSERT_EQ(r.error(), 0);
  std::vector<Entry> got = entries_of(r, 4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].status, EBADF) << "not the sender's";
  EXPECT_EQ(got[1].status, EOPNOTSUPP) << "a datagram socket reads its own queue";
  EXPECT_EQ(got[2].status, ENOTCONN) << "a listener, as recv answers";
  EXPECT_EQ(got[3].status, 0) << "nothing wanted, nothing read";
  for (const Entry &e : got) EXPECT_EQ(e.len, 0);
}

TEST_F(BulkTest, MalformedListingsAreRefused) {
  // The socket is never connected. That does not matter to the 100 entries expected to pass,
  // because a failed read is told in its entry and not in the call's error.
  ASSERT_EQ(client->socket(20, AF_INET, SOCK_STREAM), 0);
  std::vector<Listed> hundred(100, {20, 1});
  // Each length fits its 16 bits; only the sum, 120000, is over the limit of 102400.
  std::vector<Listed> big(2, {20, 60000});
  struct Case {
    const char *what;
    std::vector<Listed> list;
    std::optional<int32_t> count;
    int error;
  } cases[] = {
      {"no entries", {}, 0, EINVAL},
      {"101 entries", std::vector<Listed>(101, {20, 1}), std::nullopt, EINVAL},
      {"a count beyond the entries carried", {{20, 1}}, 2, EINVAL},
      {"a negative count", {{20, 1}}, -1, EINVAL},
      {"more than 102400 bytes wanted", big, std::nullopt, E2BIG},
      {"100 entries", hundred, std::nullopt, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = fetch(*client, c.list, c.count);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

// addrlen lets a case state a length that differs from the bytes in addr. Since 0 stands for the
// true length, a claimed length of 0 cannot be sent this way.
struct Dest {
  int fd;
  std::vector<uint8_t> addr;
  uint32_t addrlen = 0;  // 0: the address's own length
};

Reply multidest(Client &c, const std::vector<Dest> &dests, const std::string &data, int flags = 0,
                std::optional<int32_t> count = std::nullopt, std::optional<uint32_t> data_len = std::nullopt) {
  // The data length goes in the descriptor's place of the head, and the count has a field of its
  // own.
  Msg m(kOpSendtoMultidest, static_cast<int32_t>(data_len ? *data_len : data.size()));
  m.put32(kAtMdCount, static_cast<uint32_t>(count ? *count : static_cast<int32_t>(dests.size())));
  m.put32(kAtMdFlags, static_cast<uint32_t>(flags));
  for (size_t i = 0; i < dests.size(); ++i) {
    size_t at = kAtMdBlocks + i * kMdBlock;
    m.put32(at + kAtMdFd, static_cast<uint32_t>(dests[i].fd));
    // At most 32 bytes are copied, so a longer address cannot run on past its place in the block;
    // the length written next is not cut.
    m.put(at + kAtMdAddr, dests[i].addr.data(), dests[i].addr.size() < 32 ? dests[i].addr.size() : 32);
    m.put32(at + kAtMdAddrLen, dests[i].addrlen ? dests[i].addrlen : static_cast<uint32_t>(dests[i].addr.size()));
  }
  return c.call(m, {{data.data(), data.size()}});
}

// After a send, res0 is the number of bytes taken and res1 the error: 2 and 0 for "ok", or 0 and
// an errno when the destination failed.
uint32_t res0(const Reply &r, size_t i) { return r.u32(kAtMdBlocks + i * kMdBlock + kAtMdRes0); }
uint32_t res1(const Reply &r, size_t i) { return r.u32(kAtMdBlocks + i * kMdBlock + kAtMdRes1); }

// A datagram on a kernel socket within 5 s; empty when none came.
std::string datagram(int s) {
  struct pollfd p = {s, POLLIN, 0};
  // A time-out and an empty datagram both come back as "", so a test must send at least one byte
  // to tell them apart.
  if (poll(&p, 1, 5000) != 1) return "";
  char buf[2048];
  ssize_t n = ::recv(s, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

TEST_F(BulkTest, OneDatagramGoesToEachDestination) {
  SocketQueue q[3];
  for (SocketQueue &x : q) ASSERT_EQ(client->socket(x.fd(), AF_INET, SOCK_DGRAM, x.sap()), 0);
  uint16_t port[2];
  int rx[2];
  for (int i = 0; i < 2; ++i) ASSERT_GE(rx[i] = kernel_socket(AF_INET, SOCK_DGRAM, &port[i]), 0);
  uint16_t closed = static_cast<uint16_t>(closed_port());
  std::vector<Dest> dests = {{q[0].fd(), loopback(port[0])}, {q[1].fd(), loopback(port[1])},
                             {q[2].fd(), loopback(closed)}};
  // The second round uses the same sockets, so an error left behind by the datagram to the closed
  // port would show there.
  for (const char *data : {"first", "again"}) {
    SCOPED_TRACE(data);
    Reply r = multidest(*client, dests, data);
    ASSERT_EQ(r.error(), 0);
    EXPECT_EQ(r.result(), 3) << "a closed port takes the datagram as sendto would";
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(res0(r, i), 5u) << i;
      EXPECT_EQ(res1(r, i), 0u) << i;
      EXPECT_EQ(r.u32(kAtMdBlocks + i * kMdBlock + kAtMdFd), static_cast<uint32_t>(dests[i].fd)) << "echoed";
    }
    EXPECT_EQ(datagram(rx[0]), data);
    EXPECT_EQ(datagram(rx[1]), data);
  }
  for (int s : rx) close(s);
}

TEST_F(BulkTest, EachDestinationIsCheckedOnItsOwn) {
  SocketQueue q;
  ASSERT_EQ(client->socket(q.fd(), AF_INET, SOCK_DGRAM, q.sap()), 0);
  ASSERT_EQ(client->socket(40, AF_INET, SOCK_STREAM), 0);
  uint16_t port;
  int rx = kernel_socket(AF_INET, SOCK_DGRAM, &port);
  ASSERT_GE(rx, 0);
  // The family is the first two bytes of the address. Only it changes, so the length is still
  // right for AF_INET and cannot be the reason for the refusal.
  std::vector<uint8_t> unix_family = loopback(port);
  unix_family[0] = AF_UNIX;
  unix_family[1] = 0;
  // The stated lengths sit at the edges: 33 is one more than the 32 bytes a block has for an
  // address, and 27 one less than a sockaddr_in6.
  std::vector<Dest> dests = {
      {999, loopback(port)},       // not the sender's
      {40, loopback(port)},        // a stream socket
      {q.fd(), loopback(port), 8},  // shorter than an AF_INET address
      {q.fd(), loopback(port), 33},
      {q.fd(), unix_family},
      {q.fd(), loopback(port, true), 27},
      {q.fd(), loopback(port, true)},  // the host's answer to an AF_INET6 address
      {q.fd(), loopback(port)},
  };
  Reply r = multidest(*client, dests, "ok");
  ASSERT_EQ(r.error(), 0);
  EXPECT_EQ(r.result(), 1);
  // In the order of dests, and read with the same index, so a destination added there needs its
  // error here.
  uint32_t want[] = {EBADF, EOPNOTSUPP, EINVAL, EINVAL, EINVAL, EINVAL, EAFNOSUPPORT, 0};
  for (size_t i = 0; i < dests.size(); ++i) {
    EXPECT_EQ(res1(r, i), want[i]) << i;
    EXPECT_EQ(res0(r, i), want[i] == 0 ? 2u : 0u) << i;
  }
  EXPECT_EQ(datagram(rx), "ok");

  // No destination reached: the first one's error is the call's.
  r = multidest(*client, {dests[1], dests[0]}, "no");
  EXPECT_EQ(r.error(), EOPNOTSUPP);
  EXPECT_EQ(r.result(), 0);

  struct Case {
    const char *what;
    int32_t count;
    uint32_t data_len;
  } bad[] = {{"no destination", 0, 2}, {"17 destinations", 17, 2}, {"data beyond what is attached", 1, 3}};
  for (const Case &c : bad) {
    SCOPED_TRACE(c.what);
    // One block is written whatever the count says, so the case of 17 claims blocks that were
    // never filled in. The last case claims 3 bytes of data with 2 attached.
    EXPECT_EQ(multidest(*client, {dests.back()}, "ok", 0, c.count, c.data_len).error(), EINVAL);
  }
  close(rx);
}

}  // namespace
}  // namespace stack_test
