// stackd's calls over many sockets at once: OP_RECV_GET_DATA fetching what
// several connections hold in one reply.
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <optional>

#include "tests/stack/stack_fixture.h"

namespace stack_test {
namespace {

struct Listed {
  int fd;
  uint16_t wanted;
};

// An OP_RECV_GET_DATA request and its attached entries.
Reply fetch(Client &c, const std::vector<Listed> &list, std::optional<int32_t> count = std::nullopt) {
  Msg m(kOpRecvGetData, count ? *count : static_cast<int32_t>(list.size()));
  Msg entries(list.size() * kBulkEntry);
  for (size_t i = 0; i < list.size(); ++i) {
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
  size_t at = kAtBulkBlock + count * kBulkEntry;
  for (size_t i = 0; i < count; ++i) {
    size_t e = kAtBulkBlock + i * kBulkEntry;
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
    for (int64_t end = now_ms() + 5000; now_ms() < end; sleep_ms(2)) {
      Reply r = client->ctl(kOpIoctl, fd, FIONREAD, 0);
      if (r.error() == 0 && r.u32(kAtCtlArg) >= n) return;
    }
    ADD_FAILURE() << "descriptor " << fd << " never had " << n << " bytes";
  }
};

TEST_F(BulkTest, OneRequestFetchesWhatEachConnectionHolds) {
  int peers[3];
  const std::string sent[3] = {"0123456789", "", "abcdefghijklmnopqrst"};
  for (int i = 0; i < 3; ++i) {
    connect_tcp(20 + i, &peers[i]);
    if (!sent[i].empty()) {
      ASSERT_EQ(::send(peers[i], sent[i].data(), sent[i].size(), 0), static_cast<ssize_t>(sent[i].size()));
    }
  }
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
  r = fetch(*client, {{20, 3}, {20, 100}});
  got = entries_of(r, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, "ABC");
  EXPECT_EQ(got[1].data, "DEFGH") << "the same socket listed twice reads on";

  // The end of a stream is an empty entry with status 0.
  close(peers[2]);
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
  ASSERT_EQ(client->socket(20, AF_INET, SOCK_STREAM), 0);
  std::vector<Listed> hundred(100, {20, 1});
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

}  // namespace
}  // namespace stack_test
