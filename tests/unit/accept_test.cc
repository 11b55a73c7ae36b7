// accept on a stack listener (the placeholder accept, fast TCP off) and on a
// kernel listener, against the fake stack: OP_ACCEPT at its raw offsets,
// the peer address, the new descriptor's mark and what a failure leaves.
#include <dirent.h>
#include <sys/syscall.h>
#include <sys/un.h>

#include "tests/unit/data_fixture.h"

namespace tcp_test {
namespace {

using AcceptTest = DataPathTest;

int open_descriptors() {
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

// Asked of the kernel itself: the library's fcntl would ask the stack about
// a stack socket.
bool is_open(int fd) { return syscall(SYS_fcntl, fd, F_GETFD) != -1; }

// An OP_ACCEPT reply carrying a peer address of len bytes at 36 and the
// length the stack reports at 68.
Answer accepted(const std::vector<uint8_t> &peer, uint32_t reported) {
  return Answer::Ok().Edit([=](std::vector<uint8_t> &r) {
    put_bytes(r, 36, peer.data(), peer.size());
    put32(r, 68, reported);
  });
}

TEST_F(AcceptTest, RequestAndPeerAddress) {
  struct Case {
    const char *what;
    bool addr;
    socklen_t len;
    uint32_t capacity;
    uint32_t reported;
    size_t copied;
  } cases[] = {
      {"no address", false, 55, 0, 16, 0},
      {"room 64", true, 64, 32, 16, 16},
      {"room 8", true, 8, 8, 16, 8},
      {"inet6 peer", true, 64, 32, 28, 28},
  };
  int lsn = StackSocket(SOCK_STREAM);
  uint32_t last_id = LastSocketId();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    stack_->ClearRequests();
    std::vector<uint8_t> peer = address(c.reported == 28 ? AF_INET6 : AF_INET, 32);
    stack_->Next(kOpAccept, accepted(peer, c.reported));
    uint8_t name[64];
    memset(name, 0xee, sizeof name);
    socklen_t len = c.len;
    int nfd = accept(lsn, c.addr ? reinterpret_cast<struct sockaddr *>(name) : nullptr, &len);
    ASSERT_GE(nfd, 0) << strerror(errno);
    Recorded r = Only(kOpAccept);
    EXPECT_EQ(r.u32(12), 1u);
    EXPECT_EQ(r.u32(28), static_cast<uint32_t>(lsn));
    EXPECT_EQ(r.u32(32), static_cast<uint32_t>(nfd));
    EXPECT_EQ(r.u32(68), c.capacity);
    EXPECT_GT(r.u32(72), last_id) << "a fresh so_id";
    last_id = r.u32(72);
    EXPECT_EQ(r.u32(76), 0u);
    EXPECT_EQ(r.u32(80), 0u);
    EXPECT_EQ(len, c.addr ? c.reported : c.len);
    EXPECT_EQ(std::vector<uint8_t>(name, name + c.copied), std::vector<uint8_t>(peer.begin(), peer.begin() + c.copied));
    EXPECT_EQ(name[c.copied], 0xee);

    // A placeholder, marked in exactly one map, connected.
    EXPECT_TRUE(is_open(nfd));
    EXPECT_EQ(tcp::fd_kind(nfd), tcp::FdKind::kPlaceholder);
    EXPECT_FALSE(tcp::fd_in_queue_map(nfd));
    SocketRecord *rec = tcp::socket_record(nfd);
    ASSERT_NE(rec, nullptr);
    EXPECT_TRUE(rec->so_state & 0x2);
    EXPECT_EQ(rec->domain, 0);
    EXPECT_EQ(rec->type, 0);
    EXPECT_EQ(rec->orig_fd, -1);
    // The new socket is the stack's from now on.
    stack_->Next(kOpSendmsg, Answer::Ok(1));
    EXPECT_EQ(send(nfd, "x", 1, 0), 1);
    EXPECT_EQ(Only(kOpSendmsg).u32(28), static_cast<uint32_t>(nfd));
  }
}

TEST_F(AcceptTest, RefusedAcceptLeavesNothingBehind) {
  int lsn = StackSocket(SOCK_STREAM);
  for (int error : {ECONNABORTED, EAGAIN, EMFILE}) {
    SCOPED_TRACE(strerror(error));
    stack_->ClearRequests();
    int before = open_descriptors();
    stack_->Next(kOpAccept, Answer::Error(error));
    uint8_t name[32];
    socklen_t len = sizeof name;
    EXPECT_EQ(accept(lsn, reinterpret_cast<struct sockaddr *>(name), &len), -1);
    EXPECT_EQ(errno, error);
    EXPECT_EQ(len, sizeof name);
    EXPECT_EQ(open_descriptors(), before);
    int named = static_cast<int>(Only(kOpAccept).u32(32));
    EXPECT_FALSE(is_open(named));
    EXPECT_EQ(tcp::fd_kind(named), tcp::FdKind::kKernel);
    EXPECT_EQ(tcp::socket_record(named), nullptr);
  }
}

TEST_F(AcceptTest, KernelAcceptCleansAStaleMark) {
  int lsn = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(lsn, 0);
  struct sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  std::string name = "accept-test-" + std::to_string(getpid());
  memcpy(sa.sun_path + 1, name.data(), name.size());
  socklen_t salen = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(bind(lsn, reinterpret_cast<struct sockaddr *>(&sa), salen), 0);
  ASSERT_EQ(listen(lsn, 4), 0);
  int cli = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(connect(cli, reinterpret_cast<struct sockaddr *>(&sa), salen), 0);

  // The number the kernel hands out next still carries a stack socket's
  // mark, as when the kernel reused it behind the library's back.
  int stale = dup(lsn);
  ASSERT_GE(stale, 0);
  ASSERT_EQ(close(stale), 0);
  ASSERT_TRUE(tcp::new_socket_record(stale));
  tcp::mark_fd(stale, tcp::FdKind::kPlaceholder);
  stack_->ClearRequests();
  stack_->Next(kOpCleanup, Answer::Ok());

  int nfd = accept(lsn, nullptr, nullptr);
  ASSERT_EQ(nfd, stale);
  EXPECT_EQ(Only(kOpCleanup).u32(28), static_cast<uint32_t>(stale));
  EXPECT_EQ(tcp::fd_kind(nfd), tcp::FdKind::kKernel);
  EXPECT_EQ(tcp::socket_record(nfd), nullptr);
  // It is the accepted connection, served by the kernel.
  EXPECT_EQ(write(nfd, "hi", 2), 2);
  char buf[2];
  EXPECT_EQ(read(cli, buf, 2), 2);
  EXPECT_TRUE(stack_->Requests(kOpAccept).empty());
  close(nfd);
  close(cli);
  close(lsn);
}

TEST_F(AcceptTest, NumberBeyondTheLimitIsRefusedAndFreed) {
  int lsn = StackSocket(SOCK_STREAM);
  // 1024 without large sockets; with them the end of the descriptor
  // tables, 9984.
  for (int large : {0, 1}) {
    SCOPED_TRACE(large);
    tcp::large_sockets = large;
    stack_->ClearRequests();
    std::vector<int> fillers;
    int first_high;
    for (;;) {
      int d = dup(0);
      ASSERT_GE(d, 0) << strerror(errno);
      if (d >= (large ? 9984 : 1024)) {
        first_high = d;
        close(d);
        break;
      }
      fillers.push_back(d);
    }
    int before = open_descriptors();
    EXPECT_EQ(accept(lsn, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EMFILE);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_FALSE(is_open(first_high));
    EXPECT_EQ(tcp::socket_record(first_high), nullptr);
    EXPECT_TRUE(stack_->Requests(kOpAccept).empty());
    for (int d : fillers) close(d);
  }
}

}  // namespace
}  // namespace tcp_test
