// sendmmsg, recvmmsg, sendfile and splice against the fake stack: each
// message or piece takes the library's own road (a request, or a one-way
// datagram, never bytes written into a queue by the kernel), the counts of
// a call that ends part of the way are the kernel's, and no byte that the
// socket did not take leaves its source.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <atomic>
#include <functional>
#include <memory>
#include <numeric>

#include "platform/kernel/os_syscall.h"
#include "tests/unit/data_fixture.h"

namespace tcp_test {
namespace {

using DataCallsTest = DataPathTest;

constexpr size_t kPiece = 64 * 1024;

// Messages over the buffers of bufs, one piece each.
struct Vec {
  explicit Vec(std::vector<std::vector<uint8_t>> bufs) : bufs_(std::move(bufs)) {
    iov_.resize(bufs_.size());
    m_.resize(bufs_.size());
    for (size_t i = 0; i < bufs_.size(); ++i) {
      iov_[i] = {bufs_[i].data(), bufs_[i].size()};
      memset(&m_[i], 0, sizeof m_[i]);
      m_[i].msg_hdr.msg_iov = &iov_[i];
      m_[i].msg_hdr.msg_iovlen = 1;
      m_[i].msg_len = 0xdead;
    }
  }
  struct mmsghdr *data() { return m_.data(); }
  unsigned size() const { return static_cast<unsigned>(m_.size()); }
  struct mmsghdr &operator[](size_t i) { return m_[i]; }
  std::vector<uint8_t> &buf(size_t i) { return bufs_[i]; }

 private:
  std::vector<std::vector<uint8_t>> bufs_;
  std::vector<struct iovec> iov_;
  std::vector<struct mmsghdr> m_;
};

std::vector<std::vector<uint8_t>> patterns(size_t n, size_t len) {
  std::vector<std::vector<uint8_t>> v;
  for (size_t i = 0; i < n; ++i) v.push_back(pattern(len + i, static_cast<uint8_t>(i + 1)));
  return v;
}

std::vector<std::vector<uint8_t>> rooms(size_t n, size_t len) {
  return std::vector<std::vector<uint8_t>>(n, std::vector<uint8_t>(len, 0xee));
}

// --- sendmmsg ----------------------------------------------------------------

// Each message is one request with its bytes; a stream that takes part of
// one ends the call there, counted; an error after the first message ends
// it with the count, errno as it was.
TEST_F(DataCallsTest, SendmmsgCountsAsTheKernelCounts) {
  int fd = StackSocket(SOCK_STREAM);
  struct Case {
    const char *what;
    std::vector<Answer> answers;
    int want;
    std::vector<unsigned> lens;
  } cases[] = {
      {"all taken", {Answer::Ok(10), Answer::Ok(11), Answer::Ok(12)}, 3, {10, 11, 12}},
      {"the second taken in part", {Answer::Ok(10), Answer::Ok(4)}, 2, {10, 4, 0xdead}},
      {"the second refused", {Answer::Ok(10), Answer::Error(ECONNRESET)}, 1, {10, 0xdead, 0xdead}},
      {"the first refused", {Answer::Error(ECONNRESET)}, -1, {0xdead, 0xdead, 0xdead}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    stack_->ClearRequests();
    for (const Answer &a : c.answers) stack_->Next(kOpSendmsg, a);
    Vec v(patterns(3, 10));
    errno = EXDEV;
    EXPECT_EQ(sendmmsg(fd, v.data(), v.size(), MSG_NOSIGNAL), c.want);
    EXPECT_EQ(errno, c.want == -1 ? ECONNRESET : EXDEV);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(v[i].msg_len, c.lens[i]) << i;
    std::vector<Recorded> sent = stack_->Requests(kOpSendmsg);
    ASSERT_EQ(sent.size(), c.answers.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].u32(kAtMsgFlags), static_cast<uint32_t>(MSG_NOSIGNAL));
      EXPECT_EQ(sent[i].u32(kAtMsgDataLen), 10 + i);
      EXPECT_EQ(attached(sent[i]), v.buf(i));
    }
  }
}

// A datagram socket that does not wait sends each message one-way, as
// sendmsg does: nothing travels raw on the socket's queue.
TEST_F(DataCallsTest, SendmmsgOfDatagramsTakesTheOneWayRoad) {
  int fd = StackSocket(SOCK_DGRAM);
  Vec v(patterns(4, 20));
  std::vector<uint8_t> to = address(AF_INET, 16);
  for (unsigned i = 0; i < v.size(); ++i) {
    v[i].msg_hdr.msg_name = to.data();
    v[i].msg_hdr.msg_namelen = 16;
  }
  EXPECT_EQ(sendmmsg(fd, v.data(), v.size(), MSG_DONTWAIT), 4);
  ASSERT_TRUE(stack_->WaitFor(kOpUdpRawFastSend, 4));
  std::vector<Recorded> sent = stack_->Requests(kOpUdpRawFastSend);
  ASSERT_EQ(sent.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(v[i].msg_len, 20 + i);
    EXPECT_EQ(sent[i].dst_sap, kSapFastDgram);
    EXPECT_EQ(slice(sent[i], kAtMsgAddr, 16), to);
    EXPECT_EQ(attached(sent[i]), v.buf(i));
  }
  EXPECT_TRUE(stack_->Requests(kOpSendmsg).empty());
}

TEST_F(DataCallsTest, MessageVectorsTheKernelRefusesOrCuts) {
  int fd = StackSocket(SOCK_STREAM);
  stack_->ClearRequests();
  errno = 0;
  EXPECT_EQ(sendmmsg(fd, nullptr, 0, 0), 0);
  EXPECT_EQ(recvmmsg(fd, nullptr, 0, MSG_DONTWAIT, nullptr), 0);
  EXPECT_EQ(sendmmsg(fd, nullptr, 1, 0), -1);
  EXPECT_EQ(errno, EFAULT);
  EXPECT_EQ(recvmmsg(fd, nullptr, 1, 0, nullptr), -1);
  EXPECT_EQ(errno, EFAULT);
  Vec v(patterns(1, 4));
  EXPECT_EQ(sendmmsg(fd, v.data(), 1, static_cast<int>(0x80000000u)), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(recvmmsg(fd, v.data(), 1, static_cast<int>(0x80000000u), nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  for (struct timespec bad : {timespec{-1, 0}, timespec{0, -1}, timespec{0, 1000000000}}) {
    EXPECT_EQ(recvmmsg(fd, v.data(), 1, 0, &bad), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_TRUE(stack_->Requests().empty());
  // At most 1024 messages in one call.
  Vec many(patterns(1030, 1));
  stack_->SetHandler([](const Recorded &r) -> std::optional<Answer> {
    if (r.opcode != kOpSendmsg) return std::nullopt;
    return Answer::Ok(r.u32(kAtMsgDataLen));
  });
  EXPECT_EQ(sendmmsg(fd, many.data(), many.size(), 0), 1024);
  EXPECT_EQ(stack_->Requests(kOpSendmsg).size(), 1024u);
}

// --- recvmmsg ----------------------------------------------------------------

// A datagram socket's queue: every message that is there, then EAGAIN is
// no error; MSG_WAITFORONE waits for the first only.
TEST_F(DataCallsTest, RecvmmsgTakesWhatIsQueued) {
  int fd = StackSocket(SOCK_DGRAM);
  std::vector<uint8_t> src = address(AF_INET, 16);
  for (int flags : {MSG_DONTWAIT, MSG_WAITFORONE}) {
    SCOPED_TRACE(flags);
    for (uint8_t i = 0; i < 3; ++i) Deliver(fd, dgram(pattern(30 + i, i), src));
    Vec v(rooms(5, 64));
    std::vector<std::vector<uint8_t>> names(5, std::vector<uint8_t>(32, 0));
    for (unsigned i = 0; i < 5; ++i) {
      v[i].msg_hdr.msg_name = names[i].data();
      v[i].msg_hdr.msg_namelen = 32;
    }
    errno = EXDEV;
    EXPECT_EQ(recvmmsg(fd, v.data(), v.size(), flags, nullptr), 3);
    EXPECT_EQ(errno, EXDEV);
    for (uint8_t i = 0; i < 3; ++i) {
      EXPECT_EQ(v[i].msg_len, 30u + i);
      EXPECT_EQ(std::vector<uint8_t>(v.buf(i).begin(), v.buf(i).begin() + 30 + i), pattern(30 + i, i));
      EXPECT_EQ(v[i].msg_hdr.msg_namelen, 16u);
    }
    EXPECT_EQ(v[3].msg_len, 0xdeadu);
  }
  EXPECT_TRUE(stack_->Requests(kOpRecvmsg).empty());
}

// Without MSG_WAITFORONE a blocking socket waits for every message, and the
// time-out is looked at only after each one, as the kernel does: the time
// left (none) is written back.
TEST_F(DataCallsTest, RecvmmsgTimeoutIsLookedAtAfterEachMessage) {
  int fd = StackSocket(SOCK_DGRAM);
  std::vector<uint8_t> src = address(AF_INET, 16);
  Deliver(fd, dgram(pattern(10, 1), src));
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Deliver(fd, dgram(pattern(11, 2), src));
  });
  Vec v(rooms(3, 64));
  struct timespec ts = {0, 100000000};
  auto t0 = Clock::now();
  EXPECT_EQ(recvmmsg(fd, v.data(), v.size(), 0, &ts), 2);
  EXPECT_GE(ms_since(t0), 250);
  late.join();
  EXPECT_EQ(ts.tv_sec, 0);
  EXPECT_EQ(ts.tv_nsec, 0);
  EXPECT_EQ(v[1].msg_len, 11u);

  // With time to spare the time left comes back.
  Deliver(fd, dgram(pattern(12, 3), src));
  ts = {30, 0};
  EXPECT_EQ(recvmmsg(fd, v.data(), 1, 0, &ts), 1);
  EXPECT_GT(ts.tv_sec, 25);
}

// An error after the first message is kept for the next call, which
// answers it, as the kernel keeps it on the socket.
TEST_F(DataCallsTest, RecvmmsgErrorAfterTheFirstIsTheNextCallsAnswer) {
  int fd = StackSocket(SOCK_DGRAM);
  std::vector<uint8_t> src = address(AF_INET, 16);
  Deliver(fd, dgram(pattern(10, 1), src));
  Deliver(fd, dgram(pattern(10, 2), src));
  Vec v(rooms(2, 64));
  struct iovec bad = {nullptr, 64};
  v[1].msg_hdr.msg_iov = &bad;
  errno = EXDEV;
  EXPECT_EQ(recvmmsg(fd, v.data(), 2, MSG_DONTWAIT, nullptr), 1);
  EXPECT_EQ(errno, EXDEV);
  Vec w(rooms(2, 64));
  EXPECT_EQ(recvmmsg(fd, w.data(), 2, MSG_DONTWAIT, nullptr), -1);
  EXPECT_EQ(errno, EFAULT);
  EXPECT_EQ(recvmmsg(fd, w.data(), 2, MSG_DONTWAIT, nullptr), 1);
  EXPECT_EQ(w[0].msg_len, 10u);
  EXPECT_EQ(w.buf(0)[0], pattern(10, 2)[0]);
}

// A proxied stream socket: one OP_RECVMSG per message, the capacity of each
// asked for; the stack's EAGAIN after two ends the call with two.
TEST_F(DataCallsTest, RecvmmsgOfAStreamAsksForEachMessage) {
  int fd = StackSocket(SOCK_STREAM);
  stack_->Next(kOpRecvmsg, recv_reply(5, pattern(5, 1)));
  stack_->Next(kOpRecvmsg, recv_reply(7, pattern(7, 2)));
  stack_->Next(kOpRecvmsg, Answer::Error(EAGAIN));
  Vec v(rooms(4, 20));
  EXPECT_EQ(recvmmsg(fd, v.data(), v.size(), MSG_WAITFORONE, nullptr), 2);
  std::vector<Recorded> asked = stack_->Requests(kOpRecvmsg);
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].u32(kAtMsgFlags), 0u);
  EXPECT_EQ(asked[1].u32(kAtMsgFlags), static_cast<uint32_t>(MSG_DONTWAIT));
  for (const Recorded &r : asked) EXPECT_EQ(r.u32(kAtMsgDataLen), 20u);
  EXPECT_EQ(v[0].msg_len, 5u);
  EXPECT_EQ(v[1].msg_len, 7u);
  // EAGAIN is no error to keep.
  stack_->Next(kOpRecvmsg, recv_reply(3, pattern(3, 3)));
  EXPECT_EQ(recvmmsg(fd, v.data(), 1, 0, nullptr), 1);
}

// --- sendfile and splice -----------------------------------------------------

class SendfileTest : public DataCallsTest {
 protected:
  void SetUp() override {
    DataCallsTest::SetUp();
    char path[] = "/tmp/data_calls.XXXXXX";
    file_ = mkstemp(path);
    ASSERT_GE(file_, 0);
    unlink(path);
    content_ = pattern(200 * 1024, 9);
    ASSERT_EQ(os_syscall_write(file_, content_.data(), content_.size()),
              static_cast<ssize_t>(content_.size()));
    ASSERT_EQ(lseek(file_, 0, SEEK_SET), 0);
  }
  void TearDown() override { os_syscall_close(file_); }

  // The stack takes every piece whole unless takes says otherwise (a count,
  // or -2 for EAGAIN).
  void Takes(std::vector<int64_t> takes = {}) {
    // The handler is copied for each call: its count lives outside it.
    auto n = std::make_shared<std::atomic<size_t>>(0);
    stack_->SetHandler([takes, n](const Recorded &r) -> std::optional<Answer> {
      if (r.opcode != kOpSendmsg) return std::nullopt;
      size_t i = (*n)++;
      int64_t t = i < takes.size() ? takes[i] : -1;
      if (t == -2) return Answer::Error(EAGAIN);
      return Answer::Ok(t < 0 ? r.u32(kAtMsgDataLen) : static_cast<uint32_t>(t));
    });
  }
  // The bytes the stack was given, request after request.
  std::vector<uint8_t> Given() {
    std::vector<uint8_t> all;
    for (const Recorded &r : stack_->Requests(kOpSendmsg)) {
      std::vector<uint8_t> a = attached(r);
      EXPECT_LE(a.size(), kPiece);
      all.insert(all.end(), a.begin(), a.end());
    }
    return all;
  }
  std::vector<uint8_t> Content(size_t from, size_t n) {
    return std::vector<uint8_t>(content_.begin() + from, content_.begin() + from + n);
  }

  int file_ = -1;
  std::vector<uint8_t> content_;
};

// From a file with an offset: the offset moves, the file's position does
// not; without one, the position moves. Pieces of 64 KiB at most, and the
// file's end ends the call.
TEST_F(SendfileTest, FromAFileThePositionsMoveAsTheKernelMovesThem) {
  int fd = StackSocket(SOCK_STREAM);
  Takes();
  off_t off = 1000;
  EXPECT_EQ(sendfile(fd, file_, &off, 150 * 1024), 150 * 1024);
  EXPECT_EQ(off, 1000 + 150 * 1024);
  EXPECT_EQ(lseek(file_, 0, SEEK_CUR), 0);
  EXPECT_EQ(stack_->Requests(kOpSendmsg).size(), 3u);
  EXPECT_EQ(Given(), Content(1000, 150 * 1024));

  stack_->ClearRequests();
  ASSERT_EQ(lseek(file_, 100 * 1024, SEEK_SET), 100 * 1024);
  EXPECT_EQ(sendfile64(fd, file_, nullptr, 1 << 20), 100 * 1024);
  EXPECT_EQ(lseek(file_, 0, SEEK_CUR), 200 * 1024);
  EXPECT_EQ(Given(), Content(100 * 1024, 100 * 1024));
  stack_->ClearRequests();
  EXPECT_EQ(sendfile(fd, file_, nullptr, 10), 0);
  off = 300 * 1024;
  EXPECT_EQ(sendfile(fd, file_, &off, 10), 0);
  EXPECT_EQ(sendfile(fd, file_, nullptr, 0), 0);
  EXPECT_TRUE(stack_->Requests(kOpSendmsg).empty());
}

// A socket that takes part of a piece, or nothing, ends the call: the
// count and the offset (or position) say exactly what was sent, and the
// next call goes on from there.
TEST_F(SendfileTest, AShortSendLosesNoByte) {
  int fd = StackSocket(SOCK_STREAM);
  Takes({-1, 1000});
  off_t off = 0;
  EXPECT_EQ(sendfile(fd, file_, &off, 200 * 1024), static_cast<ssize_t>(kPiece + 1000));
  EXPECT_EQ(off, static_cast<off_t>(kPiece + 1000));
  Takes({-2});
  errno = 0;
  EXPECT_EQ(sendfile(fd, file_, &off, 200 * 1024), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(off, static_cast<off_t>(kPiece + 1000));
  stack_->ClearRequests();
  Takes();
  EXPECT_EQ(sendfile(fd, file_, &off, 10), 10);
  EXPECT_EQ(Given(), Content(kPiece + 1000, 10));
  // Without an offset the file's position is where the socket stopped.
  Takes({500});
  ASSERT_EQ(lseek(file_, 0, SEEK_SET), 0);
  EXPECT_EQ(sendfile(fd, file_, nullptr, 4096), 500);
  EXPECT_EQ(lseek(file_, 0, SEEK_CUR), 500);
}

// What the kernel refuses for a socket it refuses for a stack socket, in
// the same order: a table run on a kernel socket pair and on a stack socket.
TEST_F(SendfileTest, RefusalsAreTheKernels) {
  int stack = StackSocket(SOCK_STREAM);
  int kernel[2];
  ASSERT_EQ(os_syscall_socketpair(AF_UNIX, SOCK_STREAM, 0, kernel), 0);
  int p[2];
  ASSERT_EQ(os_syscall_pipe(p), 0);
  char path[] = "/tmp/data_calls.XXXXXX";
  int wo = mkstemp(path);
  ASSERT_GE(wo, 0);
  int ro = os_syscall_open(path, O_RDONLY, 0);
  int dir = os_syscall_open("/tmp", O_RDONLY | O_DIRECTORY, 0);
  unlink(path);
  int64_t neg = -1, zero = 0;
  struct Case {
    const char *what;
    std::function<ssize_t(int)> call;
  } cases[] = {
      {"sendfile from a pipe", [&](int s) { return sendfile(s, p[0], nullptr, 10); }},
      {"sendfile from a pipe at an offset", [&](int s) { off_t o = 0; return sendfile(s, p[0], &o, 10); }},
      {"sendfile from a write-only file", [&](int s) { return sendfile(s, wo, nullptr, 10); }},
      {"sendfile from no descriptor", [&](int s) { return sendfile(s, 9000, nullptr, 10); }},
      {"sendfile at a negative offset", [&](int s) { off_t o = -1; return sendfile(s, file_, &o, 10); }},
      {"sendfile from a directory", [&](int s) { return sendfile(s, dir, nullptr, 10); }},
      {"sendfile from itself", [&](int s) { return sendfile(s, s, nullptr, 10); }},
      {"sendfile into a file", [&](int s) { return sendfile(wo, s, nullptr, 10); }},
      {"sendfile into a read-only file", [&](int s) { return sendfile(ro, s, nullptr, 10); }},
      {"sendfile into a pipe at an offset", [&](int s) { off_t o = 0; return sendfile(p[1], s, &o, 10); }},
      {"sendfile into a pipe's read end", [&](int s) { return sendfile(p[0], s, nullptr, 10); }},
      {"splice between two sockets", [&](int s) { return splice(s, nullptr, s, nullptr, 10, 0); }},
      {"splice from a file", [&](int s) { return splice(file_, &zero, s, nullptr, 10, 0); }},
      {"splice at the socket's offset", [&](int s) { return splice(p[0], nullptr, s, &zero, 10, 0); }},
      {"splice at the pipe's offset", [&](int s) { return splice(p[0], &zero, s, nullptr, 10, 0); }},
      {"splice from the socket at an offset", [&](int s) { return splice(s, &neg, p[1], nullptr, 10, 0); }},
      {"splice into a pipe's read end", [&](int s) { return splice(s, nullptr, p[0], nullptr, 10, 0); }},
      {"splice from a pipe's write end", [&](int s) { return splice(p[1], nullptr, s, nullptr, 10, 0); }},
      {"splice with unknown flags", [&](int s) { return splice(p[0], nullptr, s, nullptr, 10, 0x100); }},
      {"splice of nothing", [&](int s) { return splice(9000, nullptr, s, nullptr, 0, 0); }},
      {"copy_file_range into the socket", [&](int s) { return copy_file_range(file_, nullptr, s, nullptr, 10, 0); }},
      {"copy_file_range from the socket", [&](int s) { return copy_file_range(s, nullptr, wo, nullptr, 10, 0); }},
      {"copy_file_range with no descriptor", [&](int s) { return copy_file_range(s, nullptr, 9000, nullptr, 10, 0); }},
      {"copy_file_range from a directory", [&](int s) { return copy_file_range(dir, nullptr, s, nullptr, 10, 0); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    ssize_t want = c.call(kernel[0]);
    int want_errno = errno;
    errno = 0;
    EXPECT_EQ(c.call(stack), want);
    EXPECT_EQ(errno, want_errno) << strerror(want_errno);
  }
  EXPECT_TRUE(stack_->Requests(kOpSendmsg).empty());
  EXPECT_TRUE(stack_->Requests(kOpRecvmsg).empty());
  EXPECT_EQ(lseek(file_, 0, SEEK_CUR), 0);
}

// A pipe into a stack socket: what the socket did not take stays in the
// pipe, in order.
TEST_F(SendfileTest, SpliceFromAPipeLeavesWhatTheSocketDidNotTake) {
  int fd = StackSocket(SOCK_STREAM);
  int p[2];
  ASSERT_EQ(os_syscall_pipe(p), 0);
  std::vector<uint8_t> bytes = pattern(100, 3);
  ASSERT_EQ(os_syscall_write(p[1], bytes.data(), bytes.size()), 100);
  Takes({40});
  EXPECT_EQ(splice(p[0], nullptr, fd, nullptr, 1000, SPLICE_F_MORE), 40);
  Recorded r = Only(kOpSendmsg);
  EXPECT_EQ(r.u32(kAtMsgFlags), static_cast<uint32_t>(MSG_MORE));
  EXPECT_EQ(attached(r), bytes);
  int left = 0;
  ASSERT_EQ(ioctl(p[0], FIONREAD, &left), 0);
  EXPECT_EQ(left, 60);
  Takes({-2});
  EXPECT_EQ(splice(p[0], nullptr, fd, nullptr, 1000, 0), -1);
  EXPECT_EQ(errno, EAGAIN);
  uint8_t rest[100];
  EXPECT_EQ(os_syscall_read(p[0], rest, sizeof rest), 60);
  EXPECT_EQ(std::vector<uint8_t>(rest, rest + 60), std::vector<uint8_t>(bytes.begin() + 40, bytes.end()));
  // An empty pipe that must not wait, and one whose writers have gone.
  EXPECT_EQ(splice(p[0], nullptr, fd, nullptr, 10, SPLICE_F_NONBLOCK), -1);
  EXPECT_EQ(errno, EAGAIN);
  os_syscall_close(p[1]);
  EXPECT_EQ(splice(p[0], nullptr, fd, nullptr, 10, 0), 0);
  os_syscall_close(p[0]);
}

// A stack socket into a pipe: the bytes are looked at first, and only what
// the pipe takes is received; a pipe that must not wait takes no more than
// it has room for.
TEST_F(SendfileTest, SocketIntoAPipeTakesOnlyWhatThePipeTakes) {
  int fd = StackSocket(SOCK_STREAM);
  int p[2];
  ASSERT_EQ(os_syscall_pipe(p), 0);
  ASSERT_EQ(os_syscall_fcntl(p[1], F_SETPIPE_SZ, 4096), 4096);
  std::vector<uint8_t> fill(4096 - 10, 1);
  ASSERT_EQ(os_syscall_write(p[1], fill.data(), fill.size()), static_cast<ssize_t>(fill.size()));
  std::vector<uint8_t> data = pattern(10, 5);
  stack_->Next(kOpRecvmsg, recv_reply(10, data));
  stack_->Next(kOpRecvmsg, recv_reply(10, data));
  EXPECT_EQ(splice(fd, nullptr, p[1], nullptr, 500, SPLICE_F_NONBLOCK), 10);
  std::vector<Recorded> asked = stack_->Requests(kOpRecvmsg);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].u32(kAtMsgFlags), static_cast<uint32_t>(MSG_PEEK));
  EXPECT_EQ(asked[0].u32(kAtMsgDataLen), 10u) << "no more than the pipe's room";
  EXPECT_EQ(asked[1].u32(kAtMsgFlags), 0u);
  EXPECT_EQ(asked[1].u32(kAtMsgDataLen), 10u);
  ASSERT_EQ(os_syscall_fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
  EXPECT_EQ(sendfile(p[1], fd, nullptr, 500), -1) << "the pipe is full";
  EXPECT_EQ(errno, EAGAIN);
  std::vector<uint8_t> got(4096);
  ASSERT_EQ(os_syscall_read(p[0], got.data(), got.size()), 4096);
  EXPECT_EQ(std::vector<uint8_t>(got.end() - 10, got.end()), data);
  stack_->ClearRequests();
  stack_->Next(kOpRecvmsg, recv_reply(7, pattern(7, 6)));
  stack_->Next(kOpRecvmsg, recv_reply(7, pattern(7, 6)));
  EXPECT_EQ(sendfile(p[1], fd, nullptr, 500), 7);
  EXPECT_EQ(stack_->Requests(kOpRecvmsg).size(), 2u);
}

}  // namespace
}  // namespace tcp_test
