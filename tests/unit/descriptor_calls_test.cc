// The descriptor calls of current programs against the fake stack:
// close_range, which must leave the library's own queues open, dup2 and
// dup3 onto one of those queues, the flag-taking producers and duplicates,
// and the status calls.
#include <linux/close_range.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include "platform/kernel/os_syscall.h"
#include "platform/mts/mts.h"
#include "tests/unit/lifecycle_fixture.h"

namespace lifecycle_test {
namespace {

using DescriptorCallsTest = LifecycleTest;

// The fake stack's hub keeps its descriptors from 9984 on; the ranges of
// these tests stop below them.
constexpr unsigned kTop = kFdLimit - 1;

int own_queue() { return tcp::tcp_api_get_thread_info()->qh; }

// A thread that binds its own request queue (its first request, on fd) and
// then waits until it is told to make another one (a new socket), which
// must still work.
class QueueThread {
 public:
  explicit QueueThread(int fd) : fd_(fd) {
    thread_ = std::thread([this] { Run(); });
    while (qh_.load() == -1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~QueueThread() {
    if (thread_.joinable()) Finish();
  }
  int qh() const { return qh_.load(); }
  // Lets the thread make its second request; answers what it answered.
  int Finish() {
    go_.store(true);
    thread_.join();
    return result_;
  }

 private:
  void Run() {
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    qh_.store(own_queue());
    while (!go_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    result_ = fd >= 0 ? 0 : -1;
  }
  int fd_;
  std::atomic<int> qh_{-1};
  std::atomic<bool> go_{false};
  int result_ = -2;
  std::thread thread_;
};

// close_range closes the stack sockets through the stack and the kernel's
// descriptors in the kernel, and leaves every thread's request queue and a
// descriptor a family holds privately open and working. (closefrom, which
// runs to the last number, is tried end to end: here it would close the
// fake stack's own descriptors.)
TEST_F(DescriptorCallsTest, RangeCloseSparesTheLibrarysOwn) {
  int tcp = Tcp(), udp = Udp();
  uint32_t sap = mts_sap_get(udp);
  int p[2];
  ASSERT_EQ(os_syscall_pipe(p), 0);
  int held = os_syscall_open("/dev/null", O_RDONLY, 0);
  ASSERT_TRUE(tcp::library_fd_hold(held));
  QueueThread other(tcp);
  int mine = own_queue();
  int top = std::max({tcp, udp, p[1], held, mine, other.qh()});
  stack_->ClearRequests();
  int from = std::min({tcp, udp, p[0], held, mine, other.qh()});
  ASSERT_EQ(close_range(from, top, 0), 0) << strerror(errno);

  auto cleanups = Sent(kOpCleanup);
  ASSERT_EQ(cleanups.size(), 2u);
  EXPECT_EQ(cleanups[0].u32(kAtFd), static_cast<uint32_t>(std::min(tcp, udp)));
  EXPECT_EQ(cleanups[1].u32(kAtFd), static_cast<uint32_t>(std::max(tcp, udp)));
  // The fake stack's hub, in this process, is done with the queue first:
  // a descriptor it (or the sanitizer's runtime in its thread) opens for a
  // moment meanwhile could take a number just closed.
  EXPECT_TRUE(QueueGone(sap));
  for (int fd : {tcp, udp, p[0], p[1]}) {
    EXPECT_FALSE(kernel_open(fd)) << fd;
    EXPECT_FALSE(marked(fd)) << fd;
  }
  for (int fd : {held, mine, other.qh()}) EXPECT_TRUE(kernel_open(fd)) << fd;
  EXPECT_EQ(own_queue(), mine);

  // Both threads' queues still carry requests.
  EXPECT_GE(Tcp(), 0);
  EXPECT_EQ(other.Finish(), 0) << strerror(errno);
  tcp::library_fd_release(held);
  EXPECT_FALSE(tcp::fd_is_library_own(held));
}

// A queue socket closed while a duplicate still uses its queue is the
// library's to keep: a range close over its number leaves the queue to the
// duplicate, whose own close then ends it.
TEST_F(DescriptorCallsTest, RangeCloseKeepsAQueueItsDuplicateUses) {
  int a = Udp();
  uint32_t sap = mts_sap_get(a);
  int b = dup(a);
  ASSERT_GE(b, 0);
  ASSERT_EQ(close(a), 0);
  ASSERT_TRUE(rec(a)->flags & kRecClosePending);
  stack_->ClearRequests();
  ASSERT_EQ(close_range(a, a, 0), 0);
  EXPECT_EQ(SentCount(), 0u);
  EXPECT_TRUE(kernel_open(a));
  EXPECT_TRUE(HasQueue(sap));
  ASSERT_EQ(close(b), 0);
  EXPECT_FALSE(marked(a));
  EXPECT_TRUE(QueueGone(sap));
}

// CLOSE_RANGE_CLOEXEC marks instead of closing: a stack socket through the
// stack (as fcntl's F_SETFD would) and in the kernel, a pipe in the kernel.
TEST_F(DescriptorCallsTest, RangeCloexecMarksEverythingButTheLibrarysOwn) {
  int tcp = Tcp();
  int p[2];
  ASSERT_EQ(os_syscall_pipe(p), 0);
  int mine = own_queue();
  ASSERT_EQ(os_syscall_fcntl(mine, F_SETFD, 0), 0);
  int from = std::min({tcp, p[0], mine}), to = std::max({tcp, p[1], mine});
  ASSERT_EQ(close_range(from, to, CLOSE_RANGE_CLOEXEC), 0);
  auto f = Sent(kOpFcntl);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].u32(kAtFd), static_cast<uint32_t>(tcp));
  EXPECT_EQ(f[0].u32(kAtCtlCmd), static_cast<uint32_t>(F_SETFD));
  EXPECT_EQ(f[0].u32(kAtCtlArg), static_cast<uint32_t>(FD_CLOEXEC));
  EXPECT_EQ(Sent(kOpCleanup).size(), 0u);
  for (int fd : {tcp, p[0], p[1]}) EXPECT_EQ(fd_flags(fd), FD_CLOEXEC) << fd;
  EXPECT_EQ(fd_flags(mine), 0);
  EXPECT_TRUE(proxied(tcp));
}

TEST_F(DescriptorCallsTest, RangeCloseRefusesWhatTheKernelRefuses) {
  int tcp = Tcp();
  struct Case {
    unsigned first, last;
    int flags;
  } cases[] = {{5, 4, 0}, {0, kTop, 8}, {0, kTop, -1}, {~0u, 0, 0}};
  for (const Case &c : cases) {
    errno = 0;
    EXPECT_EQ(close_range(c.first, c.last, c.flags), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(SentCount(), 0u);
  EXPECT_TRUE(kernel_open(tcp));
  // A range wholly above every descriptor closes nothing and succeeds.
  EXPECT_EQ(close_range(1u << 30, ~0u, 0), 0);
  EXPECT_TRUE(kernel_open(tcp));
}

// syscall(SYS_close, fd), as libuv closes its descriptors: a stack socket
// closes through the stack as with close, a kernel descriptor in the
// kernel. Other system calls go to the kernel with the C library's
// convention for the result.
TEST_F(DescriptorCallsTest, RawCloseThroughSyscallIsClose) {
  int tcp = Tcp();
  int p[2];
  ASSERT_EQ(os_syscall_pipe(p), 0);
  stack_->ClearRequests();
  EXPECT_EQ(syscall(SYS_write, p[1], "ab", 2), 2);
  EXPECT_EQ(syscall(SYS_close, tcp), 0);
  auto cleanups = Sent(kOpCleanup);
  ASSERT_EQ(cleanups.size(), 1u);
  EXPECT_EQ(cleanups[0].u32(kAtFd), static_cast<uint32_t>(tcp));
  EXPECT_FALSE(marked(tcp));
  EXPECT_FALSE(kernel_open(tcp));
  EXPECT_EQ(syscall(SYS_close, p[0]), 0);
  EXPECT_FALSE(kernel_open(p[0]));
  EXPECT_EQ(SentCount(), 1u);
  errno = 0;
  EXPECT_EQ(syscall(SYS_close, p[0]), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(syscall(SYS_getpid), static_cast<long>(getpid()));
  EXPECT_EQ(syscall(SYS_write, -1, "ab", 2), -1);
  EXPECT_EQ(errno, EBADF);
  os_syscall_close(p[1]);
}

// dup2 and dup3 onto a thread's request queue or the number of one: the
// queue moves to another number first, so the call does what the
// application asked and the thread's requests keep working.
TEST_F(DescriptorCallsTest, DupOntoARequestQueueMovesTheQueue) {
  struct Case {
    const char *what;
    std::function<int(int, int)> call;
    int cloexec;
  } cases[] = {{"dup2", [](int a, int b) { return dup2(a, b); }, 0},
               {"dup3", [](int a, int b) { return dup3(a, b, O_CLOEXEC); }, FD_CLOEXEC}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    int p[2];
    ASSERT_EQ(os_syscall_pipe(p), 0);
    int tcp = Tcp();
    QueueThread other(tcp);
    int mine = own_queue();
    for (int q : {mine, other.qh()}) {
      ASSERT_EQ(c.call(p[0], q), q) << strerror(errno);
      EXPECT_EQ(inode(q), inode(p[0]));
      EXPECT_EQ(fd_flags(q), c.cloexec);
      EXPECT_FALSE(tcp::fd_is_library_own(q));
    }
    EXPECT_NE(own_queue(), mine);
    EXPECT_TRUE(tcp::fd_is_thread_queue(own_queue()));
    EXPECT_EQ(fd_flags(own_queue()), FD_CLOEXEC);
    EXPECT_GE(Tcp(), 0);
    stack_->Next(kOpSetsockopt, Answer::Ok());
    EXPECT_EQ(other.Finish(), 0);
    // A source that is no descriptor leaves the queue where it is.
    int q = own_queue();
    EXPECT_EQ(c.call(-1, q), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(own_queue(), q);
    stack_->ClearRequests();
  }
}

// dup3 is dup2 with close-on-exec set by the kernel's duplicate itself and
// told to the stack as fcntl tells it; what dup2 allows and dup3 does not
// is refused before anything happens.
TEST_F(DescriptorCallsTest, Dup3OfAStackSocket) {
  for (bool queue : {false, true}) {
    SCOPED_TRACE(queue ? "udp" : "tcp");
    int fd = queue ? Udp() : Tcp();
    int target = next_free(1)[0];
    for (int flags : {0, O_CLOEXEC}) {
      SCOPED_TRACE(flags);
      ASSERT_EQ(dup3(fd, target, flags), target) << strerror(errno);
      auto all = stack_->Requests();
      ASSERT_EQ(all.size(), flags ? 2u : 1u);
      EXPECT_EQ(all[0].opcode, kOpDup);
      EXPECT_EQ(all[0].u32(kAtFd), static_cast<uint32_t>(fd));
      EXPECT_EQ(all[0].u32(kAtBody), static_cast<uint32_t>(target));
      if (flags) {
        EXPECT_EQ(all[1].opcode, kOpFcntl);
        EXPECT_EQ(all[1].u32(kAtFd), static_cast<uint32_t>(target));
        EXPECT_EQ(all[1].u32(kAtCtlCmd), static_cast<uint32_t>(F_SETFD));
        EXPECT_EQ(all[1].u32(kAtCtlArg), static_cast<uint32_t>(FD_CLOEXEC));
      }
      EXPECT_EQ(fd_flags(target), flags ? FD_CLOEXEC : 0);
      EXPECT_EQ(queued(target), queue);
      EXPECT_EQ(proxied(target), !queue);
      EXPECT_EQ(inode(target), inode(fd));
      ASSERT_EQ(close(target), 0);
      stack_->ClearRequests();
    }
    // The stack refusing close-on-exec leaves no duplicate behind.
    stack_->Next(kOpFcntl, Answer::Error(ENOMEM));
    EXPECT_EQ(dup3(fd, target, O_CLOEXEC), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_FALSE(kernel_open(target));
    EXPECT_FALSE(marked(target));
    stack_->ClearRequests();
  }
  int tcp = Tcp();
  struct Case {
    int oldfd, newfd, flags, err;
  } cases[] = {{tcp, tcp, 0, EINVAL},           {tcp, tcp, O_CLOEXEC, EINVAL},
               {tcp, 100, O_NONBLOCK, EINVAL},  {2, 2, 0, EINVAL},
               {-1, 100, 0, EBADF},             {tcp, -1, 0, EBADF}};
  for (const Case &c : cases) {
    errno = 0;
    EXPECT_EQ(dup3(c.oldfd, c.newfd, c.flags), -1);
    EXPECT_EQ(errno, c.err);
  }
  EXPECT_EQ(Sent(kOpDup).size(), 0u);
  EXPECT_TRUE(proxied(tcp));
}

// A kernel descriptor duplicated onto a stack socket with dup3: the socket
// is closed through close first, as for dup2.
TEST_F(DescriptorCallsTest, Dup3KernelOntoAStackSocket) {
  int p[2];
  ASSERT_EQ(os_syscall_pipe(p), 0);
  int s = Tcp();
  ASSERT_EQ(dup3(p[0], s, O_CLOEXEC), s);
  ASSERT_EQ(Sent(kOpCleanup).size(), 1u);
  EXPECT_EQ(Sent(kOpCleanup)[0].u32(kAtFd), static_cast<uint32_t>(s));
  EXPECT_FALSE(marked(s));
  EXPECT_EQ(inode(s), inode(p[0]));
  EXPECT_EQ(fd_flags(s), FD_CLOEXEC);
}

// The flag-taking and directory-relative producers clean a stale mark on
// the numbers they get, as open and pipe do.
TEST_F(DescriptorCallsTest, ProducersCleanStaleMarks) {
  char dir[] = "/tmp/calls_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string file = std::string(dir) + "/f";
  int dirfd = os_syscall_open(dir, O_RDONLY | O_DIRECTORY, 0);
  ASSERT_GE(dirfd, 0);
  struct Case {
    const char *what;
    int count;
    std::function<std::vector<int>()> call;
    int cloexec;
  } cases[] = {
      {"openat", 1, [&] { return std::vector<int>{openat(dirfd, "f", O_RDWR | O_CREAT | O_CLOEXEC, 0600)}; },
       FD_CLOEXEC},
      {"openat64", 1, [&] { return std::vector<int>{openat64(AT_FDCWD, file.c_str(), O_RDONLY)}; }, 0},
      {"creat", 1, [&] { return std::vector<int>{creat(file.c_str(), 0600)}; }, 0},
      {"creat64", 1, [&] { return std::vector<int>{creat64(file.c_str(), 0600)}; }, 0},
      {"pipe2", 2,
       [] {
         int p[2] = {-1, -1};
         EXPECT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
         return std::vector<int>{p[0], p[1]};
       },
       FD_CLOEXEC},
      {"dup3", 1, [] { return std::vector<int>{}; }, FD_CLOEXEC},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    stack_->ClearRequests();
    std::vector<int> numbers = next_free(c.count);
    for (size_t i = 0; i < numbers.size(); ++i) stale_mark(numbers[i], i % 2 == 1);
    std::vector<int> got =
        std::string(c.what) == "dup3" ? std::vector<int>{dup3(2, numbers[0], O_CLOEXEC)} : c.call();
    EXPECT_EQ(got, numbers);
    auto r = Sent(kOpCleanup);
    ASSERT_EQ(r.size(), numbers.size());
    for (size_t i = 0; i < numbers.size(); ++i) {
      EXPECT_EQ(r[i].u32(kAtFd), static_cast<uint32_t>(numbers[i]));
      EXPECT_FALSE(marked(numbers[i]));
      EXPECT_EQ(fd_flags(numbers[i]), c.cloexec);
      os_syscall_close(numbers[i]);
    }
  }
  // The mode reaches the kernel only with O_CREAT, and a file made by creat
  // is empty and write-only.
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int w = creat(file.c_str(), 0644);
  ASSERT_GE(w, 0);
  EXPECT_EQ(os_syscall_fcntl(w, F_GETFL, 0) & O_ACCMODE, O_WRONLY);
  os_syscall_close(w);
  os_syscall_close(dirfd);
  unlink(file.c_str());
  rmdir(dir);
}

// --- file status --------------------------------------------------------

extern "C" int __fxstat(int ver, int fd, struct stat *buf);
extern "C" int __fxstat64(int ver, int fd, struct stat64 *buf);

// A null argument the compiler cannot see through, for the calls that must
// answer one as the kernel does; the calls themselves are made through
// pointers that carry none of the C library's "never null" marks.
template <typename T>
T *no_buffer() {
  static T *volatile none = nullptr;
  return none;
}
int (*volatile fstat_any)(int, struct stat *) = fstat;
int (*volatile fstat64_any)(int, struct stat64 *) = fstat64;
int (*volatile fstatat_any)(int, const char *, struct stat *, int) = fstatat;
int (*volatile fstatat64_any)(int, const char *, struct stat64 *, int) = fstatat64;
int (*volatile statx_any)(int, const char *, int, unsigned int, struct statx *) = statx;

template <typename T>
T filled() {
  T v;
  memset(&v, 0x5a, sizeof v);
  return v;
}

// The fields __fxstat writes (on i386 it leaves the rest of the caller's
// structure alone).
template <typename T>
void expect_same_status(const T &a, const T &b) {
  EXPECT_EQ(a.st_mode, b.st_mode);
  EXPECT_EQ(a.st_dev, b.st_dev);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_nlink, b.st_nlink);
  EXPECT_EQ(a.st_uid, b.st_uid);
  EXPECT_EQ(a.st_gid, b.st_gid);
  EXPECT_EQ(a.st_rdev, b.st_rdev);
  EXPECT_EQ(a.st_size, b.st_size);
  EXPECT_EQ(a.st_blksize, b.st_blksize);
  EXPECT_EQ(a.st_blocks, b.st_blocks);
  EXPECT_EQ(a.st_atim.tv_sec, b.st_atim.tv_sec);
  EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);
  EXPECT_EQ(a.st_ctim.tv_sec, b.st_ctim.tv_sec);
}

// Every status call describes a stack socket as __fxstat does: a socket,
// every other attribute zero.
TEST_F(DescriptorCallsTest, EveryStatusCallDescribesAStackSocketAlike) {
  for (bool queue : {false, true}) {
    SCOPED_TRACE(queue ? "udp" : "tcp");
    int fd = queue ? Udp() : Tcp();
    struct stat want = filled<struct stat>();
    ASSERT_EQ(__fxstat(1, fd, &want), 0);
    EXPECT_TRUE(S_ISSOCK(want.st_mode));
    struct stat64 want64 = filled<struct stat64>();
    ASSERT_EQ(__fxstat64(1, fd, &want64), 0);
    EXPECT_EQ(want64.st_mode, 0xC000u);

    struct stat st = filled<struct stat>();
    ASSERT_EQ(fstat(fd, &st), 0);
    expect_same_status(st, want);
    st = filled<struct stat>();
    ASSERT_EQ(fstatat(fd, "", &st, AT_EMPTY_PATH), 0);
    expect_same_status(st, want);
    struct stat64 st64 = filled<struct stat64>();
    ASSERT_EQ(fstat64(fd, &st64), 0);
    EXPECT_EQ(memcmp(&st64, &want64, sizeof st64), 0);
    st64 = filled<struct stat64>();
    ASSERT_EQ(fstatat64_any(fd, no_buffer<const char>(), &st64, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(memcmp(&st64, &want64, sizeof st64), 0);
    struct statx sx = filled<struct statx>();
    ASSERT_EQ(statx(fd, "", AT_EMPTY_PATH, STATX_ALL, &sx), 0);
    EXPECT_EQ(sx.stx_mode, 0xC000u);
    EXPECT_EQ(sx.stx_mask, static_cast<uint32_t>(STATX_BASIC_STATS));
    EXPECT_EQ(sx.stx_size, 0u);
    EXPECT_EQ(sx.stx_nlink, 0u);
    EXPECT_EQ(sx.stx_blksize, 0u);
    EXPECT_EQ(sx.stx_ino, 0u);
    EXPECT_EQ(SentCount(), 0u);
  }
}

// A kernel file is the kernel's to describe, to the nanosecond.
TEST_F(DescriptorCallsTest, KernelFilesKeepTheKernelsStatus) {
  char path[] = "/tmp/calls_test.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "twelve bytes", 12), 12);
  struct timespec times[2] = {{1000, 123456789}, {2000, 987654321}};
  ASSERT_EQ(futimens(fd, times), 0);
  struct stat64 k;
  ASSERT_EQ(os_fstatat64(fd, "", &k, AT_EMPTY_PATH), 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(k.st_ino));
  EXPECT_EQ(st.st_size, 12);
  EXPECT_EQ(st.st_mode, k.st_mode);
  EXPECT_EQ(st.st_blksize, k.st_blksize);
  EXPECT_EQ(st.st_mtim.tv_sec, 2000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
  EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
  struct stat at;
  ASSERT_EQ(fstatat(AT_FDCWD, path, &at, 0), 0);
  EXPECT_EQ(memcmp(&at, &st, sizeof st), 0);
  struct stat64 st64;
  ASSERT_EQ(fstat64(fd, &st64), 0);
  EXPECT_EQ(st64.st_size, 12);
  struct statx sx;
  ASSERT_EQ(statx(fd, "", AT_EMPTY_PATH, STATX_SIZE, &sx), 0);
  EXPECT_EQ(sx.stx_size, 12u);
  unlink(path);
  os_syscall_close(fd);
}

// What the kernel refuses for a socket it refuses for a stack socket too,
// with the same error, and what it takes it takes: a table run on a kernel
// socket and a stack socket.
TEST_F(DescriptorCallsTest, StatusErrorsAreTheKernels) {
  int kernel = os_syscall_socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(kernel, 0);
  int stack = Tcp();
  struct stat st;
  struct statx sx;
  struct Case {
    const char *what;
    std::function<int(int)> call;
  } cases[] = {
      {"relative path", [&](int fd) { return fstatat(fd, "x", &st, 0); }},
      {"empty path, no flag", [&](int fd) { return fstatat(fd, "", &st, 0); }},
      {"unknown flag", [&](int fd) { return fstatat(fd, "", &st, AT_EMPTY_PATH | 0x8000); }},
      {"fstat, no buffer", [&](int fd) { return fstat_any(fd, no_buffer<struct stat>()); }},
      {"fstat64, no buffer", [&](int fd) { return fstat64_any(fd, no_buffer<struct stat64>()); }},
      {"fstatat, no buffer", [&](int fd) { return fstatat_any(fd, "", no_buffer<struct stat>(), AT_EMPTY_PATH); }},
      {"statx, no buffer", [&](int fd) { return statx_any(fd, "", AT_EMPTY_PATH, STATX_ALL, no_buffer<struct statx>()); }},
      {"statx, reserved mask", [&](int fd) { return statx(fd, "", AT_EMPTY_PATH, 0x80000000u, &sx); }},
      {"statx, both sync kinds",
       [&](int fd) { return statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_TYPE, STATX_ALL, &sx); }},
      {"statx, unknown flag", [&](int fd) { return statx(fd, "", AT_EMPTY_PATH | 0x80, STATX_ALL, &sx); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    int want = c.call(kernel);
    int want_errno = errno;
    errno = 0;
    EXPECT_EQ(c.call(stack), want);
    EXPECT_EQ(errno, want_errno) << strerror(want_errno);
  }
  EXPECT_EQ(SentCount(), 0u);
  os_syscall_close(kernel);
}

}  // namespace
}  // namespace lifecycle_test
