// The bulk receive against the fake stack: the listing's limits, the
// OP_RECV_GET_DATA request at its raw offsets, taking the fetched block
// apart with zorn_recv, and replies that do not fit what was listed.
#include <thread>

#include "tests/unit/data_fixture.h"

namespace tcp_test {
namespace {

using BulkTest = DataPathTest;

struct Fetched {
  uint16_t fd;
  std::vector<uint8_t> data;
  uint8_t status = 0;
};

// The block of a reply: the entries with their fetched lengths and
// statuses, then each entry's data in order.
std::vector<uint8_t> block_of(const std::vector<Fetched> &entries) {
  std::vector<uint8_t> b(entries.size() * kBulkEntry, 0);
  for (size_t i = 0; i < entries.size(); ++i) {
    put16(b, i * kBulkEntry + kAtBulkFd, entries[i].fd);
    put16(b, i * kBulkEntry + kAtBulkLen, static_cast<uint16_t>(entries[i].data.size()));
    b[i * kBulkEntry + kAtBulkStatus] = entries[i].status;
  }
  for (const Fetched &e : entries) b.insert(b.end(), e.data.begin(), e.data.end());
  return b;
}

// An OP_RECV_GET_DATA reply: the number of entries as result, the block at
// 852.
Answer bulk_reply(const std::vector<uint8_t> &block, uint32_t entries) {
  return Answer::Ok(entries).Length(kAtBulkBlock + block.size()).Edit([block](std::vector<uint8_t> &r) {
    put_bytes(r, kAtBulkBlock, block.data(), block.size());
  });
}
Answer bulk_reply(const std::vector<Fetched> &entries) {
  return bulk_reply(block_of(entries), static_cast<uint32_t>(entries.size()));
}

// zorn_recv into a fresh buffer: its answer, errno and the bytes.
struct Taken {
  int n;
  int err;
  std::vector<uint8_t> bytes;
};
Taken take(int fd, int32_t offset, size_t len) {
  std::vector<uint8_t> buf(len + 1, 0xee);
  errno = 0;
  int n = zorn_recv(fd, buf.data(), offset, len);
  int err = errno;
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return {n, err, buf};
}

std::vector<uint8_t> sub(const std::vector<uint8_t> &v, size_t from, size_t n) {
  return std::vector<uint8_t>(v.begin() + from, v.begin() + from + n);
}

// Each listing belongs to its thread: every case lists on a thread of its own.
template <typename F>
void on_new_thread(F f) {
  std::thread t(f);
  t.join();
}

TEST_F(BulkTest, TheListingIsBoundedInEntriesAndLengths) {
  struct Case {
    const char *what;
    std::vector<int32_t> accepted;
    int32_t refused;
    int err;
  } cases[] = {
      {"the 101st entry", std::vector<int32_t>(100, 1), 1, E2BIG},
      {"a total beyond 102400", {60000, 42400}, 1, E2BIG},
      {"a single length beyond 102400", {}, 102401, E2BIG},
      // The entry's length has 16 bits: a larger one is refused, not cut to
      // its low bits.
      {"a length beyond 16 bits", {65535}, 65536, E2BIG},
      {"a negative length", {}, -1, EINVAL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    on_new_thread([&] {
      for (size_t i = 0; i < c.accepted.size(); ++i)
        ASSERT_EQ(zorn_recv_populate_fd(static_cast<uint16_t>(i), c.accepted[i]), 0) << i << strerror(errno);
      EXPECT_EQ(zorn_recv_populate_fd(500, c.refused), -1);
      EXPECT_EQ(errno, c.err);
    });
  }
  // recvinfoptr names the context of the thread that listed last.
  void *first = nullptr;
  on_new_thread([&] {
    zorn_recv_populate_fd(1, 1);
    first = recvinfoptr;
  });
  EXPECT_NE(first, nullptr);
  zorn_recv_populate_fd(1, 1);
  EXPECT_NE(recvinfoptr, first);
  EXPECT_NE(recvinfoptr, nullptr);
  EXPECT_TRUE(stack_->Requests(kOpRecvGetData).empty()) << "listing asks nothing of the stack";
}

TEST_F(BulkTest, OneRequestFetchesTheListAndZornRecvTakesItApart) {
  ASSERT_EQ(zorn_recv_populate_fd(5, 100), 0);
  ASSERT_EQ(zorn_recv_populate_fd(7, 2000), 0);
  std::vector<uint8_t> d5 = pattern(10, 1), d7 = pattern(20, 2);
  stack_->Next(kOpRecvGetData, bulk_reply({{5, d5}, {7, d7}}));
  ASSERT_EQ(zorn_recv_get_data(), 0) << strerror(errno);

  Recorded r = Only(kOpRecvGetData);
  EXPECT_EQ(r.msg_len, kMsgSize);
  EXPECT_EQ(r.u32(kAtReqMark), 1u);
  EXPECT_EQ(r.u32(kAtFd), 2u) << "the number of entries";
  EXPECT_EQ(slice(r, kAtBody, kMsgSize - kAtBody), std::vector<uint8_t>(kMsgSize - kAtBody, 0));
  std::vector<uint8_t> want(2 * kBulkEntry, 0);
  put16(want, kAtBulkFd, 5);
  put16(want, kAtBulkLen, 100);
  put16(want, kBulkEntry + kAtBulkFd, 7);
  put16(want, kBulkEntry + kAtBulkLen, 2000);
  EXPECT_EQ(attached(r), want);

  // While the block is held nothing is listed or fetched.
  EXPECT_EQ(zorn_recv_populate_fd(9, 1), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(zorn_recv_get_data(), -1);
  EXPECT_EQ(errno, EPERM);

  // fd 7's data starts 16 + 10 bytes into the block.
  Taken t = take(7, 5, 100);
  EXPECT_EQ(t.n, 15);
  EXPECT_EQ(t.err, 0);
  EXPECT_EQ(t.bytes, sub(d7, 5, 15));
  t = take(7, 0, 1);
  EXPECT_EQ(t.n, -1) << "fd 7 is consumed";
  EXPECT_EQ(t.err, ENOMSG);

  // Other requests of the thread meanwhile leave the kept reply alone.
  int fd = StackSocket(SOCK_STREAM);
  stack_->Next(kOpRecvmsg, recv_reply(3, pattern(3, 9)));
  char buf[8];
  ASSERT_EQ(recv(fd, buf, sizeof buf, 0), 3);

  t = take(5, 0, 4);
  EXPECT_EQ(t.n, 4);
  EXPECT_EQ(t.bytes, sub(d5, 0, 4));
  t = take(5, 11, 1);
  EXPECT_EQ(t.n, -1);
  EXPECT_EQ(t.err, EMSGSIZE) << "an offset beyond the data";
  t = take(5, -1, 1);
  EXPECT_EQ(t.n, -1);
  EXPECT_EQ(t.err, EINVAL) << "a negative offset never reads before the data";
  t = take(5, 4, 100);
  EXPECT_EQ(t.n, 6);
  EXPECT_EQ(t.bytes, sub(d5, 4, 6));

  // The last entry taken ends the cycle: the next one lists afresh.
  t = take(5, 0, 1);
  EXPECT_EQ(t.n, -1);
  EXPECT_EQ(t.err, EPERM);
  EXPECT_EQ(zorn_recv_populate_fd(9, 1), 0);
}

TEST_F(BulkTest, EntriesAreFoundByDescriptorAndConsumedOnce) {
  // Descriptor 0 is listed like any other, and a descriptor listed twice
  // gives its entries in turn; one fetched with an error answers it once.
  std::vector<uint8_t> d3 = pattern(4, 3), d0 = pattern(6, 4), d3b = pattern(5, 5);
  for (uint16_t fd : {3, 0, 3, 8}) ASSERT_EQ(zorn_recv_populate_fd(fd, 10), 0);
  stack_->Next(kOpRecvGetData, bulk_reply({{3, d3}, {0, d0}, {3, d3b}, {8, {}, EAGAIN}}));
  ASSERT_EQ(zorn_recv_get_data(), 0) << strerror(errno);

  EXPECT_EQ(take(3, 0, 100).bytes, d3);
  EXPECT_EQ(take(0, 0, 100).bytes, d0);
  Taken t = take(8, 0, 100);
  EXPECT_EQ(t.n, -1);
  EXPECT_EQ(t.err, EAGAIN);
  t = take(8, 0, 100);
  EXPECT_EQ(t.err, ENOMSG) << "the error is answered once";
  t = take(0, 0, 100);
  EXPECT_EQ(t.n, -1);
  EXPECT_EQ(t.err, ENOMSG);
  EXPECT_EQ(take(3, 0, 100).bytes, d3b);
  EXPECT_EQ(take(3, 0, 100).err, EPERM) << "the cycle is over";
}

TEST_F(BulkTest, AStreamEndIsAnEmptyEntryThatAnswersZero) {
  ASSERT_EQ(zorn_recv_populate_fd(4, 10), 0);
  ASSERT_EQ(zorn_recv_populate_fd(6, 10), 0);
  stack_->Next(kOpRecvGetData, bulk_reply({{4, {}}, {6, pattern(2, 1)}}));
  ASSERT_EQ(zorn_recv_get_data(), 0);
  Taken t = take(4, 0, 10);
  EXPECT_EQ(t.n, 0);
  EXPECT_EQ(take(4, 0, 10).err, ENOMSG) << "the empty entry is consumed";
  EXPECT_EQ(take(6, 0, 10).n, 2);
}

TEST_F(BulkTest, AFailedFetchDropsTheListing) {
  struct Case {
    const char *what;
    Answer answer;
    int err;
  };
  std::vector<uint8_t> good = block_of({{5, pattern(10, 1)}, {7, pattern(20, 2)}});
  std::vector<uint8_t> long_entry = good;
  put16(long_entry, kAtBulkLen, 101);  // 100 were wanted
  std::vector<uint8_t> other_fd = good;
  put16(other_fd, kBulkEntry + kAtBulkFd, 8);
  std::vector<Case> cases = {
      {"the stack's error", Answer::Error(ECONNRESET), ECONNRESET},
      {"fewer entries than listed", bulk_reply(good, 1), EPROTO},
      {"more entries than listed", bulk_reply(good, 3), EPROTO},
      {"a reply that ends inside its entries", bulk_reply(std::vector<uint8_t>(good.begin(), good.begin() + 12), 2),
       EPROTO},
      {"data the reply does not carry", bulk_reply(std::vector<uint8_t>(good.begin(), good.end() - 1), 2), EPROTO},
      {"more bytes than were wanted", bulk_reply(long_entry, 2), EPROTO},
      {"an entry for another descriptor", bulk_reply(other_fd, 2), EPROTO},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    on_new_thread([&] {
      ASSERT_EQ(zorn_recv_populate_fd(5, 100), 0);
      ASSERT_EQ(zorn_recv_populate_fd(7, 20), 0);
      stack_->Next(kOpRecvGetData, c.answer);
      EXPECT_EQ(zorn_recv_get_data(), -1);
      EXPECT_EQ(errno, c.err);
      EXPECT_EQ(take(5, 0, 10).err, EPERM) << "nothing is held";
      EXPECT_EQ(zorn_recv_get_data(), -1);
      EXPECT_EQ(errno, EPERM) << "nothing is listed";
      // A new listing starts from nothing: 100 entries fit again.
      for (int i = 0; i < 100; ++i) ASSERT_EQ(zorn_recv_populate_fd(1, 1), 0) << i;
    });
  }
}

TEST_F(BulkTest, ACallOutOfOrderIsRefused) {
  EXPECT_EQ(zorn_recv_get_data(), -1);
  EXPECT_EQ(errno, EPERM) << "nothing listed";
  EXPECT_EQ(take(1, 0, 1).err, EPERM) << "nothing fetched";
  ASSERT_EQ(zorn_recv_populate_fd(1, 1), 0);
  EXPECT_EQ(take(1, 0, 1).err, EPERM) << "listed, not fetched";
  EXPECT_TRUE(stack_->Requests(kOpRecvGetData).empty());
}

}  // namespace
}  // namespace tcp_test
