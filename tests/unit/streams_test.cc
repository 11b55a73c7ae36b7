// Streams and file status against the fake stack: fdopen of a stack socket
// gives a stream on the library's own read, write and close, and the
// status calls of the C library's older ABI describe a stack socket as a
// socket.
#include <stdio.h>
#include <sys/stat.h>

#include "platform/kernel/os_syscall.h"
#include "tests/unit/data_fixture.h"

extern "C" int __fxstat(int ver, int fd, struct stat *buf);
extern "C" int __fxstat64(int ver, int fd, struct stat64 *buf);

namespace tcp_test {
namespace {

using StreamsTest = DataPathTest;

// A null buffer the compiler cannot see through.
template <typename T>
T *no_buffer() {
  static T *volatile none = nullptr;
  return none;
}

TEST_F(StreamsTest, AStreamOnAStackSocketReadsWritesAndClosesThroughTheLibrary) {
  int fd = StackSocket(SOCK_STREAM);
  stack_->ClearRequests();
  FILE *f = fdopen(fd, "r+");
  ASSERT_NE(f, nullptr) << strerror(errno);
  EXPECT_EQ(fileno(f), fd);

  stack_->Next(kOpSendmsg, Answer::Ok(11));
  ASSERT_GT(fprintf(f, "hello %d\n", 1234), 0);
  ASSERT_EQ(fflush(f), 0);
  Recorded sent = Only(kOpSendmsg);
  EXPECT_EQ(sent.u32(kAtFd), static_cast<uint32_t>(fd));
  std::vector<uint8_t> want = {'h', 'e', 'l', 'l', 'o', ' ', '1', '2', '3', '4', '\n'};
  EXPECT_EQ(attached(sent), want);

  std::vector<uint8_t> line = {'w', 'o', 'r', 'l', 'd', '\n'};
  stack_->Next(kOpRecvmsg, recv_reply(6, line));
  char buf[64];
  ASSERT_NE(fgets(buf, sizeof buf, f), nullptr);
  EXPECT_STREQ(buf, "world\n");
  EXPECT_EQ(Only(kOpRecvmsg).u32(kAtFd), static_cast<uint32_t>(fd));

  EXPECT_EQ(fseek(f, 0, SEEK_SET), -1) << "a socket's stream cannot seek";

  stack_->Next(kOpCleanup, Answer::Ok());
  EXPECT_EQ(fclose(f), 0);
  EXPECT_EQ(Only(kOpCleanup).u32(kAtFd), static_cast<uint32_t>(fd));
  EXPECT_FALSE(tcp::fd_owned(fd)) << "closed as a stack socket";
}

TEST_F(StreamsTest, AKernelDescriptorGetsTheCLibrarysStream) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  FILE *w = fdopen(p[1], "w");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(fileno(w), p[1]);
  fputs("through the kernel", w);
  EXPECT_EQ(fclose(w), 0);
  char buf[32] = {};
  EXPECT_EQ(read(p[0], buf, sizeof buf), 18);
  EXPECT_STREQ(buf, "through the kernel");
  close(p[0]);
  EXPECT_TRUE(stack_->Requests().empty());
}

TEST_F(StreamsTest, AStackSocketIsASocketAndNothingElse) {
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    SCOPED_TRACE(type);
    int fd = StackSocket(type);
    struct stat64 st64;
    memset(&st64, 0x5a, sizeof st64);
    ASSERT_EQ(__fxstat64(3, fd, &st64), 0);
    struct stat64 want64;
    memset(&want64, 0, sizeof want64);
    want64.st_mode = 0xC000;
    EXPECT_EQ(memcmp(&st64, &want64, sizeof st64), 0) << "a socket, every other byte 0";

    struct stat st;
    memset(&st, 0, sizeof st);
    ASSERT_EQ(__fxstat(3, fd, &st), 0);
    EXPECT_EQ(st.st_mode, 0xC000u);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_ino, 0u);
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_EQ(st.st_dev, 0u);
    EXPECT_EQ(st.st_blksize, 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 0);

    EXPECT_EQ(__fxstat64(3, fd, no_buffer<struct stat64>()), 0) << "no buffer, nothing written";
    // The older call writes into the caller's buffer after the larger call
    // has answered: without one it answers as the kernel does.
    errno = 0;
    EXPECT_EQ(__fxstat(3, fd, no_buffer<struct stat>()), -1);
    EXPECT_EQ(errno, EFAULT);
  }
  EXPECT_TRUE(stack_->Requests(kOpSendmsg).empty());
}

TEST_F(StreamsTest, AKernelFileKeepsTheKernelsStatus) {
  char path[] = "/tmp/streams_test.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "0123456789", 10), 10);
  struct stat64 k, st64;
  // Padding nobody writes stays as it was in both.
  memset(&k, 0, sizeof k);
  memset(&st64, 0, sizeof st64);
  ASSERT_EQ(os_syscall_fstat64(fd, &k), 0);
  ASSERT_EQ(__fxstat64(3, fd, &st64), 0);
  EXPECT_EQ(memcmp(&k, &st64, sizeof k), 0);
  struct stat st;
  ASSERT_EQ(__fxstat(3, fd, &st), 0);
  EXPECT_EQ(st.st_size, 10);
  EXPECT_EQ(static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(k.st_ino));
  EXPECT_EQ(st.st_mode, k.st_mode);
  errno = 0;
  EXPECT_EQ(__fxstat(3, fd, no_buffer<struct stat>()), -1);
  EXPECT_EQ(errno, EFAULT);
  errno = 0;
  EXPECT_EQ(__fxstat(3, 9000, &st), -1) << "no such descriptor";
  EXPECT_EQ(errno, EBADF);

  // A size beyond 31 bits does not fit the older call's structure on i386:
  // EOVERFLOW, the fields before it written.
  ASSERT_EQ(ftruncate64(fd, int64_t{3} << 30), 0);
  memset(&st, 0, sizeof st);
  errno = 0;
#if defined(__i386__)
  EXPECT_EQ(__fxstat(3, fd, &st), -1);
  EXPECT_EQ(errno, EOVERFLOW);
  // An inode beyond 32 bits would have ended it earlier.
  if (k.st_ino == static_cast<uint32_t>(k.st_ino)) {
    EXPECT_EQ(st.st_mode, k.st_mode) << "written before the size";
  }
  EXPECT_EQ(st.st_blksize, 0) << "not reached";
#else
  EXPECT_EQ(__fxstat(3, fd, &st), 0);
  EXPECT_EQ(st.st_size, int64_t{3} << 30);
#endif
  unlink(path);
  close(fd);
}

using StreamsGateTest = ::testing::Test;

TEST(StreamsGateTest, FdopenOfAProcessThatCannotRegisterIsEacces) {
  FakeStack stack;
  stack.Always(kOpRegister, Answer::Error(EPERM));
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  setenv("PTCPAUTO", "1", 1);
  errno = 0;
  EXPECT_EQ(fdopen(p[0], "r"), nullptr);
  EXPECT_EQ(errno, EACCES);
  unsetenv("PTCPAUTO");
  FILE *f = fdopen(p[0], "r");
  EXPECT_NE(f, nullptr) << "without PTCPAUTO a kernel descriptor is the kernel's";
  if (f != nullptr) fclose(f);
  close(p[1]);
}

}  // namespace
}  // namespace tcp_test
