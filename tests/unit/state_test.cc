// The descriptor tables, the small helpers on them, the counters and the
// kernel layer's own choices.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <thread>

#include "platform/kernel/os_syscall.h"
#include "src/frame/state.h"
#include "src/frame/stats.h"

using namespace tcp;

namespace {

// Puts the process-wide state these cases share back to a known start before each one. It has no
// teardown, and SetUp does not itself empty socket_table, so a case that plants a record there
// frees it and nulls the slot before it ends.
class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tables_create());
    memset(proxy_fd_map, 0, sizeof proxy_fd_map);
    memset(queue_fd_map, 0, sizeof queue_fd_map);
    memset(process_name, 0, sizeof process_name);
    large_sockets = 0;
    compat_mode = 0;
    // The pointer is set back before the clear because stats_clear works through netcltstatsp; the
    // other way round it would zero whatever array the pointer last named.
    netcltstatsp = netclt_stats;
    stats_clear();
  }
};

// 9983 is the last number the tables cover and 9984 the first beyond them. Numbers on either side
// of the range must answer false instead of indexing outside the tables.
TEST_F(StateTest, OwnershipTestBounds) {
  mark_fd(9983, FdKind::kPlaceholder);
  mark_fd(0, FdKind::kQueue);
  EXPECT_TRUE(fd_owned(9983));
  EXPECT_TRUE(fd_owned(0));
  EXPECT_EQ(fd_kind(0), FdKind::kQueue);
  EXPECT_EQ(fd_kind(9983), FdKind::kPlaceholder);
  // Whatever lies beyond the tables is never a stack socket.
  EXPECT_FALSE(fd_owned(9984));
  EXPECT_FALSE(fd_owned(-1));
  EXPECT_FALSE(fd_owned(-32));
  EXPECT_FALSE(fd_in_queue_map(9984));
  clear_fd_mark(9983);
  clear_fd_mark(0);
  EXPECT_FALSE(fd_owned(9983));
  EXPECT_FALSE(fd_owned(0));
  clear_fd_mark(12000);  // no mark, nothing changes, no crash
}

TEST_F(StateTest, FdNumberAllowed) {
  // Below 1024 each name passes. From 1024 up, a number needs large_sockets set or a process name
  // containing "bgp", and even then 9984 is refused. -1 is allowed, so this test does not weed out
  // a failed descriptor.
  struct Case {
    const char *name;
    int large;
    int fd;
    bool allowed;
  } cases[] = {
      {"mybgpd", 0, 5000, true}, {"mybgpd", 0, 9983, true},  {"mybgpd", 0, 9984, false},
      {"sshd", 0, 5000, false},  {"sshd", 1, 5000, true},    {"sshd", 0, 1023, true},
      {"sshd", 0, 1024, false},  {"bgp", 0, 2000, true},     {"sshd", 0, -1, true},
  };
  for (const Case &c : cases) {
    strcpy(process_name, c.name);
    large_sockets = c.large;
    EXPECT_EQ(fd_number_allowed(c.fd), c.allowed) << c.name << " " << c.fd << " large " << c.large;
  }
}

TEST_F(StateTest, SockBufReserveBounds) {
  // An accepted size becomes hiwat, and mbmax is eight times that, capped at 2097152: 1000 gives
  // 8000, while 1864135 hits the cap. A lowat above the new hiwat is pulled down to it, so 2048
  // becomes 1000 but 500 stays.
  struct Case {
    uint32_t lowat;
    uint32_t size;
    int answer;
    uint32_t hiwat, mbmax, lowat_after;
  } cases[] = {
      {0, 1864136, 0, 7, 7, 0},         // refused, unchanged
      {0, 1864135, 1, 1864135, 2097152, 0},
      {0, 16384, 1, 16384, 131072, 0},
      {2048, 1000, 1, 1000, 8000, 1000},
      {500, 1000, 1, 1000, 8000, 500},
      {0, 0xffffffffu, 0, 7, 7, 0},     // taken as unsigned: refused
  };
  for (const Case &c : cases) {
    SockBufAcct side = {};
    // The 7s are markers that no accepted row produces, so a refusal that still wrote to the
    // record would show.
    side.hiwat = 7;
    side.mbmax = 7;
    side.lowat = c.lowat;
    EXPECT_EQ(sock_buf_reserve(&side, c.size), c.answer) << c.size;
    EXPECT_EQ(side.hiwat, c.hiwat) << c.size;
    EXPECT_EQ(side.mbmax, c.mbmax) << c.size;
    EXPECT_EQ(side.lowat, c.lowat_after) << c.size;
  }
}

TEST_F(StateTest, FastTcpRecordInit) {
  ASSERT_TRUE(new_socket_record(40));
  ASSERT_EQ(fast_tcp_record_init(40), 0);
  SocketRecord *rec = socket_record(40);
  ASSERT_NE(rec->fast_tcp_buf, nullptr);
  for (size_t i = 0; i < kFastTcpBufSize; ++i) EXPECT_EQ(rec->fast_tcp_buf[i], 0);
  EXPECT_EQ(rec->rcv.lowat, 1u);
  EXPECT_EQ(rec->snd.lowat, 2048u);
  EXPECT_EQ(rec->rcv.hiwat, 16384u);
  EXPECT_EQ(rec->snd.mbmax, 131072u);
  free(rec->fast_tcp_buf);

  // A send-side low-water mark already set is kept.
  rec->fast_tcp_buf = nullptr;
  rec->snd.lowat = 4096;
  // This call allocates a second buffer, which is why the first was freed beforehand. The buffer
  // and the record are separate allocations, and the buffer has to go first, while rec can still
  // be read.
  ASSERT_EQ(fast_tcp_record_init(40), 0);
  EXPECT_EQ(rec->snd.lowat, 4096u);
  free(rec->fast_tcp_buf);
  free(rec);
  socket_table[40] = nullptr;
}

TEST_F(StateTest, ClearSinZero) {
  // Only an IPv4 address (family 2) in compat mode has bytes 8 to 15 zeroed. In an IPv6 address
  // (family 10) those bytes are the start of the address itself, so clearing them would corrupt
  // it.
  struct Case {
    int compat;
    uint16_t family;
    bool cleared;
  } cases[] = {{1, 2, true}, {0, 2, false}, {1, 10, false}, {0, 10, false}};
  for (const Case &c : cases) {
    uint8_t addr[28];
    memset(addr, 0xab, sizeof addr);
    memcpy(addr, &c.family, 2);
    compat_mode = c.compat;
    clear_sin_zero(addr);
    for (int i = 8; i < 16; ++i) EXPECT_EQ(addr[i], c.cleared ? 0 : 0xab) << c.family << " " << i;
    // Bytes 7 and 16 sit just outside the cleared range and catch an overrun at either end.
    EXPECT_EQ(addr[7], 0xab);
    EXPECT_EQ(addr[16], 0xab);
  }
}

TEST_F(StateTest, ReleaseWithoutRecordOnlyCounts) {
  ASSERT_EQ(socket_record(41), nullptr);
  release_socket_record(41);
  EXPECT_EQ(netclt_stats[kStatNoRecord], 1u);
  for (int i = 0; i < kStatWords; ++i) {
    if (i != kStatNoRecord) {
      EXPECT_EQ(netclt_stats[i], 0u) << i;
    }
  }

  // With a record present, the same call empties the slot and leaves the no-record counter at 1.
  ASSERT_TRUE(new_socket_record(41));
  release_socket_record(41);
  EXPECT_EQ(socket_record(41), nullptr);
  EXPECT_EQ(netclt_stats[kStatNoRecord], 1u);
}

TEST_F(StateTest, CounterPointerRedirection) {
  count(kStatSendCalled);
  EXPECT_EQ(netclt_stats[kStatSendCalled], 1u);
  uint32_t mine[tcp::kStatWords] = {};
  netcltstatsp = mine;
  count(kStatSendCalled);
  count(kStatSendCalled);
  EXPECT_EQ(mine[kStatSendCalled], 2u);
  EXPECT_EQ(netclt_stats[kStatSendCalled], 1u);
  stats_clear();
  EXPECT_EQ(mine[kStatSendCalled], 0u);
  EXPECT_EQ(netclt_stats[kStatSendCalled], 1u);
  // mine lives on this stack frame, so a pointer left on it would have later counts write to dead
  // memory.
  netcltstatsp = netclt_stats;
}

// The socket pair is not marked in the tables, so each call goes to the kernel and raises two
// counters: one for the call made, one for the kernel path it took.
TEST_F(StateTest, SendOnKernelDescriptorCountsSendThenSendmsg) {
  int p[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
  ASSERT_EQ(send(p[0], "x", 1, 0), 1);
  EXPECT_EQ(netclt_stats[kStatSendCalled], 1u);
  EXPECT_EQ(netclt_stats[kStatSendmsgKernel], 1u);
  char c;
  ASSERT_EQ(recv(p[1], &c, 1, 0), 1);
  EXPECT_EQ(netclt_stats[kStatRecvCalled], 1u);
  EXPECT_EQ(netclt_stats[kStatRecvmsgKernel], 1u);
  close(p[0]);
  close(p[1]);
}

// os_syscall_close acts on the kernel descriptor alone. The mark and the record outlive it, so
// code that closes this way must clear both itself, as the end of this case does.
TEST_F(StateTest, KernelCloseOfMarkedDescriptorLeavesTablesAlone) {
  int fd = os_syscall_open("/dev/null", O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  mark_fd(fd, FdKind::kPlaceholder);
  ASSERT_TRUE(new_socket_record(fd));
  SocketRecord *rec = socket_record(fd);
  EXPECT_EQ(os_syscall_close(fd), 0);
  EXPECT_TRUE(fd_owned(fd));
  EXPECT_EQ(socket_record(fd), rec);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // the kernel descriptor is gone
  clear_fd_mark(fd);
  free(rec);
  socket_table[fd] = nullptr;
}

#if defined(__i386__)
TEST(KernelLayer, LargeFileLocksGoToFcntl64) {
  // The 32-bit fcntl system call refuses the 64-bit record-lock commands;
  // only fcntl64 answers them, so success shows the routing.
  char path[] = "/tmp/tcp_clt_lockXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  struct flock64 lk = {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  // No other process holds a lock on this new file, so the query succeeds and rewrites l_type from
  // F_WRLCK to F_UNLCK.
  EXPECT_EQ(os_syscall_fcntl(fd, 12 /* F_GETLK64 */, reinterpret_cast<long>(&lk)), 0);
  EXPECT_EQ(lk.l_type, F_UNLCK);
  EXPECT_GE(os_syscall_fcntl(fd, F_GETFL, 0), 0);
  EXPECT_EQ(os_syscall_fcntl(fd, F_SETFL, O_NONBLOCK), 0);
  EXPECT_NE(os_syscall_fcntl(fd, F_GETFL, 0) & O_NONBLOCK, 0);
  os_syscall_close(fd);
}
#endif

TEST(KernelLayer, SelectWithNullTimeoutBlocksUntilReady) {
  int p[2];
  ASSERT_EQ(os_syscall_pipe(p), 0);
  std::thread writer([&] {
    // The delay lets select start on an empty pipe. If a null timeout were passed on as zero,
    // select would return 0 at once instead of waiting for the byte.
    usleep(100000);
    ASSERT_EQ(os_syscall_write(p[1], "x", 1), 1);
  });
  fd_set r;
  FD_ZERO(&r);
  FD_SET(p[0], &r);
  EXPECT_EQ(os_syscall_select(p[0] + 1, &r, nullptr, nullptr, nullptr), 1);
  EXPECT_TRUE(FD_ISSET(p[0], &r));
  writer.join();
  os_syscall_close(p[0]);
  os_syscall_close(p[1]);
}

}  // namespace
