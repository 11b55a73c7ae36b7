// A test process with the library linked in, registered against a fake
// stack that answers the socket lifecycle and control requests with
// success unless a test scripts otherwise. The library's state is
// process-wide and is never reset: each TEST runs in a process of its own
// (gtest_discover_tests).
//
// Requests are read at the byte offsets of the wire, never through the
// library's own structs, so that a wrong layout shows.
#ifndef TESTS_UNIT_LIFECYCLE_FIXTURE_H
#define TESTS_UNIT_LIFECYCLE_FIXTURE_H

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/frame/state.h"
#include "src/frame/thread.h"
#include "tcp_clt/tcp_clt.h"
#include "tests/support/fake_stack.h"
#include "tests/support/wire_offsets.h"

namespace lifecycle_test {

using tcp_test::Answer;
using tcp_test::FakeStack;
using tcp_test::Recorded;

// Request opcodes and offsets, as numbers on the wire.
using namespace wire;

// The library's record flags, as the documents number them.
constexpr uint16_t kRecIsDup = 2;
constexpr uint16_t kRecClosePending = 4;
constexpr uint16_t kRecNonblock = 1;

// A reply of error (and result) with 32-bit words put at raw offsets.
inline Answer Reply(int32_t error, std::vector<std::pair<size_t, uint32_t>> words = {},
                    uint32_t result = 0) {
  Answer a = Answer::Error(error, result);
  a.Edit([words](std::vector<uint8_t> &r) {
    for (const auto &w : words) memcpy(r.data() + w.first, &w.second, 4);
  });
  return a;
}

// The same with bytes at a raw offset and then the words.
inline Answer ReplyBytes(int32_t error, size_t off, std::vector<uint8_t> bytes,
                         std::vector<std::pair<size_t, uint32_t>> words = {}) {
  Answer a = Answer::Error(error);
  a.Edit([off, bytes, words](std::vector<uint8_t> &r) {
    memcpy(r.data() + off, bytes.data(), bytes.size());
    for (const auto &w : words) memcpy(r.data() + w.first, &w.second, 4);
  });
  return a;
}

// The library's bitmaps, read bit by bit as the descriptor tables lay them
// out (bit fd % 32 of word fd / 32).
inline bool bit(const uint32_t *map, int fd) { return (map[fd / 32] >> (fd % 32)) & 1u; }
inline bool proxied(int fd) { return bit(tcp::proxy_fd_map, fd); }
inline bool queued(int fd) { return bit(tcp::queue_fd_map, fd); }
inline bool marked(int fd) { return proxied(fd) || queued(fd); }
inline SocketRecord *rec(int fd) { return tcp::socket_record(fd); }

inline bool kernel_open(int fd) { return os_syscall_fcntl(fd, F_GETFD, 0) != -1; }
inline int fd_flags(int fd) { return os_syscall_fcntl(fd, F_GETFD, 0); }

// The kernel's inode of the descriptor (fstat describes a stack socket as
// a socket of its own, without the placeholder's or queue's inode).
inline ino_t inode(int fd) {
  struct stat64 st;
  return os_syscall_fstat64(fd, &st) == 0 ? st.st_ino : 0;
}

// Open descriptors below the tables' bound; the fake stack's hub keeps its
// own at and above it. The fewest of a few counts a millisecond apart: the
// hub's thread (or the sanitizer's runtime in it, which checks memory
// through a pipe) may hold a descriptor below the bound for a moment.
inline int open_fds() {
  int fewest = -1;
  for (int round = 0; round < 5; round++) {
    if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (struct dirent *e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      if (atoi(e->d_name) < kFdLimit) ++n;
    }
    closedir(d);
    if (fewest < 0 || n < fewest) fewest = n;
  }
  return fewest;
}

// The lowest numbers the kernel will hand out next.
inline std::vector<int> next_free(int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) fds.push_back(os_syscall_open("/dev/null", O_RDONLY, 0));
  for (int fd : fds) os_syscall_close(fd);
  return fds;
}

// Leaves fd marked with a record, as a stack socket whose number the kernel
// has meanwhile reused or freed.
inline void stale_mark(int fd, bool queue = false) {
  if (rec(fd) == nullptr) {
    ASSERT_TRUE(tcp::new_socket_record(fd));
  }
  tcp::mark_fd(fd, queue ? tcp::FdKind::kQueue : tcp::FdKind::kPlaceholder);
}

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *v : {"PTCPAUTO", "ZORN_COMPAT", "ZORN_LARGE_SOCKETS", "ZORN_TCP_PERF", "ZORN_FAST_TCP"})
      unsetenv(v);
    stack_ = std::make_unique<FakeStack>();
    for (uint16_t op : {kOpSocket, kOpBind, kOpListen, kOpConnect, kOpShutdown, kOpCleanup, kOpFcntl, kOpIoctl,
                        kOpSetsockopt, kOpGetsockopt, kOpGetsockname, kOpGetpeername, kOpDup})
      stack_->Always(op, Answer::Ok());
    if (register_) {
      ASSERT_EQ(tcp_clt_init("unit"), 1);
      stack_->ClearRequests();
    }
  }

  std::vector<Recorded> Sent(uint16_t op) const { return stack_->Requests(op); }
  size_t SentCount() const { return stack_->Requests().size(); }

  // A stack socket; its OP_SOCKET request is forgotten.
  int Make(int domain, int type) {
    int fd = socket(domain, type, 0);
    EXPECT_GE(fd, 0) << strerror(errno);
    stack_->ClearRequests();
    return fd;
  }
  int Tcp() { return Make(AF_INET, SOCK_STREAM); }
  int Udp() { return Make(AF_INET, SOCK_DGRAM); }

  // The SAP of a socket's own queue, as the transport reports it.
  bool HasQueue(uint32_t sap) const {
    for (const auto &q : stack_->Queues())
      if (q.sap == sap) return true;
    return false;
  }
  // The hub learns in its own thread that a queue has gone.
  bool QueueGone(uint32_t sap, int timeout_ms = 3000) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (HasQueue(sap)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  bool register_ = true;
  std::unique_ptr<FakeStack> stack_;
};

// The same process before any registration.
class UnregisteredTest : public LifecycleTest {
 protected:
  void SetUp() override {
    register_ = false;
    LifecycleTest::SetUp();
  }
};

}  // namespace lifecycle_test

#endif
