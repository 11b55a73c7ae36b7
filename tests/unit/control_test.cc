// Socket options, ioctl and fcntl, duplication and the kernel descriptor
// producers against the fake stack.
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <functional>

#include "platform/mts/mts.h"
#include "src/frame/register.h"
#include "tests/unit/lifecycle_fixture.h"

namespace lifecycle_test {
namespace {

using ControlTest = LifecycleTest;

// --- socket options ---------------------------------------------------------

TEST_F(ControlTest, OptionLengthBound) {
  // In this fixture Tcp() gives a proxied socket, whose calls travel to the stack as requests, and
  // Udp() a queue socket, which the library also serves from its own record and queue.
  int fd = Tcp();
  std::vector<uint8_t> value(300);
  // The step of 7 is odd, so the bytes run 1, 8, 15 and do not repeat within 256. A payload copied
  // from a wrong offset cannot compare equal.
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i * 7 + 1);
  // 256 is the longest option value that travels and 257 the first refused. A length of -1 becomes
  // 4294967295 in the unsigned socklen_t, so it must fail the same upper bound. Zero is a valid
  // length and still makes a request.
  struct Case {
    socklen_t len;
    bool sent;
  } cases[] = {{256, true}, {257, false}, {static_cast<socklen_t>(-1), false}, {0, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.len));
    stack_->ClearRequests();
    errno = 0;
    EXPECT_EQ(setsockopt(fd, SOL_SOCKET, 99, value.data(), c.len), c.sent ? 0 : -1);
    EXPECT_EQ(errno, c.sent ? 0 : EINVAL);
    auto set = Sent(kOpSetsockopt);
    ASSERT_EQ(set.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(set[0].u32(28), static_cast<uint32_t>(fd));
      EXPECT_EQ(set[0].u32(32), static_cast<uint32_t>(SOL_SOCKET));
      EXPECT_EQ(set[0].u32(36), 99u);
      EXPECT_EQ(set[0].u32(40), c.len);
      // The value follows the length word at offset 40, so its first byte is at 44. With a length
      // of 0 the range is empty and the comparison holds trivially.
      EXPECT_TRUE(std::equal(value.begin(), value.begin() + c.len, set[0].bytes.begin() + 44));
    }

    stack_->ClearRequests();
    // getsockopt writes the length back through its pointer, so the call gets a copy and c.len
    // stays usable for the checks below.
    socklen_t len = c.len;
    errno = 0;
    // value now serves as the output buffer and may be overwritten. This is harmless only because
    // the setsockopt half, which compares against it, has already run for this length. Level and
    // name differ from that half, so a request built from leftover words would show.
    EXPECT_EQ(getsockopt(fd, IPPROTO_IP, 12, value.data(), &len), c.sent ? 0 : -1);
    EXPECT_EQ(errno, c.sent ? 0 : EINVAL);
    auto get = Sent(kOpGetsockopt);
    ASSERT_EQ(get.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(get[0].u32(32), static_cast<uint32_t>(IPPROTO_IP));
      EXPECT_EQ(get[0].u32(36), 12u);
      EXPECT_EQ(get[0].u32(40), c.len);
    }
  }
}

TEST_F(ControlTest, OptionPointersChecked) {
  int fd = Tcp();
  int v = 0;
  EXPECT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, nullptr, sizeof v), -1);
  EXPECT_EQ(errno, EFAULT);
  EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, nullptr), -1);
  EXPECT_EQ(errno, EFAULT);
  socklen_t len = sizeof v;
  EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVBUF, nullptr, &len), -1);
  EXPECT_EQ(errno, EFAULT);
  // One count covers all three calls: a null value or length pointer is found before a request is
  // built, so the stack never sees a half-valid option.
  EXPECT_EQ(SentCount(), 0u);
}

// Five socket-level options of a queue socket are mirrored into its record
// once the stack has taken them; one step after the other on one socket.
TEST_F(ControlTest, MirroredOptionsOnAQueueSocket) {
  int fd = Udp();
  // The pointer is kept across all steps, so every check reads the same live record and sees what
  // the steps before it left behind.
  SocketRecord *r = rec(fd);
  ASSERT_NE(r, nullptr);
  auto tv = [](long s, long us) {
    struct timeval t = {s, us};
    std::vector<uint8_t> v(sizeof t);
    memcpy(v.data(), &t, sizeof t);
    return v;
  };
  auto i32 = [](int32_t x) {
    std::vector<uint8_t> v(4);
    memcpy(v.data(), &x, 4);
    return v;
  };
  // A step with a nonzero err must leave the record as the last accepted step set it: after sndbuf
  // 1864136 is refused, hiwat is still 300000. Reordering the steps therefore changes the expected
  // values.
  struct Step {
    const char *what;
    int level, name;
    std::vector<uint8_t> value;
    int err;
    // Expected values follow from the step. mbmax is eight times hiwat up to a ceiling: 20000
    // gives 160000, while 300000 would give 2400000 and is cut to 2097152. Time-outs round up to
    // whole seconds, so 1.000001 becomes 2 and 0.5 becomes 1. Nonzero oobinline values are ORed
    // into the field, 1 then 2 giving 3 and then -1 giving all bits, and zero clears it.
    std::function<void()> check;
  } steps[] = {
      {"rcvbuf 20000", SOL_SOCKET, SO_RCVBUF, i32(20000), 0,
       [&] {
         EXPECT_EQ(r->rcv.hiwat, 20000u);
         EXPECT_EQ(r->rcv.mbmax, 160000u);
       }},
      {"sndbuf 300000", SOL_SOCKET, SO_SNDBUF, i32(300000), 0,
       [&] {
         EXPECT_EQ(r->snd.hiwat, 300000u);
         EXPECT_EQ(r->snd.mbmax, 2097152u);
       }},
      {"sndbuf 1864136", SOL_SOCKET, SO_SNDBUF, i32(1864136), EINVAL,
       [&] { EXPECT_EQ(r->snd.hiwat, 300000u); }},
      {"rcvbuf too short", SOL_SOCKET, SO_RCVBUF, {1, 2}, EINVAL,
       [&] { EXPECT_EQ(r->rcv.hiwat, 20000u); }},
      {"rcvtimeo 1.000001", SOL_SOCKET, SO_RCVTIMEO, tv(1, 1), 0,
       [&] { EXPECT_EQ(r->rcv.timeo, 2u); }},
      {"rcvtimeo 0", SOL_SOCKET, SO_RCVTIMEO, tv(0, 0), 0, [&] { EXPECT_EQ(r->rcv.timeo, 0u); }},
      {"sndtimeo 0.5", SOL_SOCKET, SO_SNDTIMEO, tv(0, 500000), 0,
       [&] { EXPECT_EQ(r->snd.timeo, 1u); }},
      {"sndtimeo 7", SOL_SOCKET, SO_SNDTIMEO, tv(7, 0), 0, [&] { EXPECT_EQ(r->snd.timeo, 7u); }},
      {"oobinline 1", SOL_SOCKET, SO_OOBINLINE, i32(1), 0, [&] { EXPECT_EQ(r->oob_inline, 1); }},
      {"oobinline 2", SOL_SOCKET, SO_OOBINLINE, i32(2), 0, [&] { EXPECT_EQ(r->oob_inline, 3); }},
      {"oobinline -1", SOL_SOCKET, SO_OOBINLINE, i32(-1), 0,
       [&] { EXPECT_EQ(r->oob_inline, -1); }},
      {"oobinline 0", SOL_SOCKET, SO_OOBINLINE, i32(0), 0, [&] { EXPECT_EQ(r->oob_inline, 0); }},
      {"option 8 at IPPROTO_IP", IPPROTO_IP, 8, i32(1000), 0,
       [&] { EXPECT_EQ(r->rcv.hiwat, 20000u); }},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    stack_->ClearRequests();
    // EXDEV is a marker that none of the steps expects as an error. A successful call must leave
    // errno alone, and a refused one must replace it with EINVAL.
    errno = EXDEV;
    int rc = setsockopt(fd, s.level, s.name, s.value.data(), static_cast<socklen_t>(s.value.size()));
    EXPECT_EQ(rc, s.err ? -1 : 0);
    EXPECT_EQ(errno, s.err ? s.err : EXDEV);
    EXPECT_EQ(Sent(kOpSetsockopt).size(), 1u);  // the stack has it in every case
    // The check must run straight after its own call, because later steps overwrite the same
    // fields of the record.
    s.check();
  }
}

TEST_F(ControlTest, ProxiedSocketOptionsLeaveTheRecordAlone) {
  int fd = Tcp();
  // A copy by value, not a pointer: the comparison below needs the state from before the four
  // calls.
  SocketRecord before = *rec(fd);
  int big = 20000, on = 1;
  struct timeval t = {1, 1};
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big), 0);
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big), 0);
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on), 0);
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t), 0);
  // Comparing the whole record catches a change in any field, not just in the buffer sizes,
  // time-outs and inline flag that a queue socket mirrors.
  EXPECT_EQ(memcmp(&before, rec(fd), sizeof before), 0);
  EXPECT_EQ(Sent(kOpSetsockopt).size(), 4u);
}

TEST_F(ControlTest, GetsockoptAlwaysAsksTheStack) {
  std::vector<uint8_t> value(16);
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(0x60 + i);
  // Capacity and reply length vary independently. With capacity 2 and a reply of 4, two bytes are
  // copied yet the caller is told 4; with capacity 0 nothing is copied and the length still
  // becomes 4. An error leaves both buffer and length untouched.
  struct Case {
    socklen_t capacity;
    uint32_t reply_len;
    int32_t error;
  } cases[] = {{4, 4, 0}, {2, 4, 0}, {8, 4, 0}, {16, 16, 0}, {0, 4, 0}, {8, 4, ENOPROTOOPT}};
  for (bool queue : {true, false}) {
    int fd = queue ? Udp() : Tcp();
    // A value in the record that the stack's answer must win over.
    int mine = 4096;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &mine, sizeof mine), 0);
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(queue ? "udp" : "tcp") + " capacity " + std::to_string(c.capacity));
      stack_->ClearRequests();
      // The prepared reply puts the option length at offset 40 and the value from offset 44, the
      // same places that the setsockopt request uses.
      stack_->Next(kOpGetsockopt, ReplyBytes(c.error, 44, value, {{40, c.reply_len}}));
      uint8_t out[32];
      // The filler 0xee lies outside the value bytes, which run from 0x60 to 0x6f, so any byte
      // written beyond the copied part is visible.
      memset(out, 0xee, sizeof out);
      socklen_t len = c.capacity;
      // The counters keep running across cases, so only the difference over this one call is
      // compared.
      uint32_t errors = netclt_stats[102];
      int rc = getsockopt(fd, SOL_SOCKET, SO_RCVBUF, out, &len);
      auto r = Sent(kOpGetsockopt);
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(r[0].u32(28), static_cast<uint32_t>(fd));
      EXPECT_EQ(r[0].u32(32), static_cast<uint32_t>(SOL_SOCKET));
      EXPECT_EQ(r[0].u32(36), static_cast<uint32_t>(SO_RCVBUF));
      EXPECT_EQ(r[0].u32(40), c.capacity);
      size_t copied = c.error ? 0 : std::min<size_t>(c.capacity, c.reply_len);
      if (c.error) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(len, c.capacity);
        EXPECT_EQ(netclt_stats[102], errors + 1);
      } else {
        EXPECT_EQ(rc, 0);
        // The length is the one the stack reports, not the number of bytes copied, so a caller can
        // tell that its buffer was too small.
        EXPECT_EQ(len, c.reply_len);
      }
      for (size_t i = 0; i < sizeof out; ++i) {
        EXPECT_EQ(out[i], i < copied ? value[i] : 0xee) << "byte " << i;
      }
    }
    stack_->ClearRequests();
  }
}

// --- ioctl and fcntl --------------------------------------------------------

TEST_F(ControlTest, IoctlOnAQueueSocketIsTheKernels) {
  int fd = Udp();
  int on = 1;
  ASSERT_EQ(ioctl(fd, FIONBIO, &on), 0);
  // The flags are read by a direct system call. The library's own fcntl would send the question to
  // the stack and would not show what the kernel descriptor holds.
  EXPECT_TRUE(os_syscall_fcntl(fd, F_GETFL, 0) & O_NONBLOCK);
  // Starting from -1 proves that the call wrote the zero, as an untouched variable would otherwise
  // pass.
  int queued_bytes = -1;
  ASSERT_EQ(ioctl(fd, FIONREAD, &queued_bytes), 0);
  EXPECT_EQ(queued_bytes, 0);
  EXPECT_EQ(SentCount(), 0u);
  // The library's own receive follows FIONBIO: an empty queue answers at
  // once instead of waiting forever.
  char buf[16];
  EXPECT_EQ(recv(fd, buf, sizeof buf, 0), -1);
  EXPECT_EQ(errno, EAGAIN);
  int off = 0;
  ASSERT_EQ(ioctl(fd, FIONBIO, &off), 0);
  // The non-blocking state lives both in the kernel's flags and in the record. Clearing it must
  // reach the record too, or the library's receive would go on answering EAGAIN at once.
  EXPECT_EQ(tcp::socket_record(fd)->flags & tcp::SOCKREC_NONBLOCK, 0);
}

TEST_F(ControlTest, IoctlOnAProxiedSocketCarriesOneWord) {
  int fd = Tcp();
  struct Case {
    const char *what;
    bool null_arg;
    int32_t error;
  } cases[] = {{"null argument", true, 0}, {"argument", false, 0}, {"refused", false, ENOTTY}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    stack_->ClearRequests();
    // The reply offers 77 in its argument word in every case, including the refused one, so the
    // test shows when the library must ignore it.
    stack_->Next(kOpIoctl, Reply(c.error, {{36, 77}}));
    uint32_t word = 0x5a5a0001;
    int rc = ioctl(fd, FIONREAD, c.null_arg ? nullptr : &word);
    EXPECT_EQ(rc, c.error ? -1 : 0);
    auto r = Sent(kOpIoctl);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].u32(28), static_cast<uint32_t>(fd));
    EXPECT_EQ(r[0].u32(32), static_cast<uint32_t>(FIONREAD));
    EXPECT_EQ(r[0].u32(36), c.null_arg ? 0u : 0x5a5a0001u);
    // The word is written back only when the call succeeded and there is somewhere to write: 77
    // then replaces 0x5a5a0001. After a refusal the caller's word keeps its old value.
    EXPECT_EQ(word, c.null_arg || c.error ? 0x5a5a0001u : 77u);
    if (c.error) {
      EXPECT_EQ(errno, c.error);
    }
  }
}

TEST_F(ControlTest, FcntlAnswersTheStacksResult) {
  int fd = Tcp();
  // Taken before the stack's answer is prepared, to show later that the kernel descriptor's own
  // flags neither supplied the result nor changed.
  int kernel_flags = os_syscall_fcntl(fd, F_GETFL, 0);
  stack_->Next(kOpFcntl, Answer::Ok(0x802));
  EXPECT_EQ(fcntl(fd, F_GETFL), 0x802);
  EXPECT_EQ(os_syscall_fcntl(fd, F_GETFL, 0), kernel_flags);
  auto r = Sent(kOpFcntl);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].u32(28), static_cast<uint32_t>(fd));
  EXPECT_EQ(r[0].u32(32), static_cast<uint32_t>(F_GETFL));

  stack_->Next(kOpFcntl, Answer::Error(EINVAL));
  EXPECT_EQ(fcntl(fd, F_GETFL), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(ControlTest, SetfdReachesTheKernelAndTheStack) {
  int fd = Udp();
  ASSERT_EQ(fcntl(fd, F_SETFD, FD_CLOEXEC), 0);
  // Close-on-exec belongs to the kernel descriptor, so it has to be set there as well as reported
  // to the stack. The request checked next carries the same command and argument.
  EXPECT_EQ(fd_flags(fd) & FD_CLOEXEC, FD_CLOEXEC);
  auto r = Sent(kOpFcntl);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].u32(32), static_cast<uint32_t>(F_SETFD));
  EXPECT_EQ(r[0].u32(36), static_cast<uint32_t>(FD_CLOEXEC));

  // A marked number whose kernel descriptor is gone: the kernel refuses and
  // the stack hears nothing.
  stack_->ClearRequests();
  // next_free names the number the kernel would hand out next, so it is certain not to be open.
  // stale_mark then makes it look like a stack socket without a kernel descriptor behind it.
  int n = next_free(1)[0];
  stale_mark(n);
  EXPECT_EQ(fcntl(n, F_SETFD, FD_CLOEXEC), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(SentCount(), 0u);
}

// The record's non-blocking flag follows the command and argument that the
// stack's reply repeats, on queue sockets only.
TEST_F(ControlTest, SetflMirrorsNonblockOnQueueSockets) {
  // start is the record's flag before the call and after the flag expected once it returns.
  // F_SETFL replaces the whole set of flags, so O_APPEND alone clears non-blocking. The same bit
  // under F_SETFD or F_GETFL means nothing for it.
  struct Case {
    const char *what;
    bool queue;
    int cmd;
    uint32_t reply_arg;
    bool start, after;
  } cases[] = {
      {"udp nonblock", true, F_SETFL, O_NONBLOCK, false, true},
      {"udp blocking", true, F_SETFL, 0, true, false},
      {"udp other flags", true, F_SETFL, O_APPEND, true, false},
      {"tcp nonblock", false, F_SETFL, O_NONBLOCK, false, false},
      {"udp setfd", true, F_SETFD, O_NONBLOCK, false, false},
      {"udp getfl", true, F_GETFL, O_NONBLOCK, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    int fd = c.queue ? Udp() : Tcp();
    // The flag is put straight into the record, so the starting state does not depend on the fcntl
    // path under test.
    if (c.start) rec(fd)->flags |= kRecNonblock;
    stack_->Next(kOpFcntl, Reply(0, {{32, static_cast<uint32_t>(c.cmd)}, {36, c.reply_arg}}));
    ASSERT_EQ(fcntl(fd, c.cmd, static_cast<int>(c.reply_arg)), 0);
    EXPECT_EQ((rec(fd)->flags & kRecNonblock) != 0, c.after);
  }
  // The reply's words decide, not the request's.
  int fd = Udp();
  // Request and reply disagree on purpose: the caller asks for O_NONBLOCK, the reply repeats an
  // argument of 0, and the flag must stay clear.
  stack_->Next(kOpFcntl, Reply(0, {{32, F_SETFL}, {36, 0}}));
  ASSERT_EQ(fcntl(fd, F_SETFL, O_NONBLOCK), 0);
  EXPECT_FALSE(rec(fd)->flags & kRecNonblock);
}

// F_DUPFD makes a kernel copy at 100 or above and turns it into a duplicate
// of the stack socket; F_DUPFD_CLOEXEC the same with close-on-exec.
TEST_F(ControlTest, DupfdFromAHundred) {
  for (bool queue : {true, false}) {
    for (int cmd : {F_DUPFD, F_DUPFD_CLOEXEC}) {
      SCOPED_TRACE(std::string(queue ? "udp " : "tcp ") + (cmd == F_DUPFD ? "dupfd" : "cloexec"));
      int fd = queue ? Udp() : Tcp();
      int n = fcntl(fd, cmd, 100);
      ASSERT_GE(n, 100) << strerror(errno);
      auto dups = Sent(kOpDup);
      ASSERT_EQ(dups.size(), 1u);
      EXPECT_EQ(dups[0].u32(28), static_cast<uint32_t>(fd));
      EXPECT_EQ(dups[0].u32(32), static_cast<uint32_t>(n));
      // Equal inodes show that the new number refers to the same kernel object as the source, not
      // to a newly made socket.
      EXPECT_EQ(inode(n), inode(fd));
      EXPECT_EQ(queued(n), queue);
      EXPECT_EQ(proxied(n), !queue);
      ASSERT_NE(rec(n), nullptr);
      // Only a duplicate of a queue socket names its source, because it shares that socket's
      // queue. A proxied duplicate has an independent record, marked by -1.
      EXPECT_EQ(rec(n)->orig_fd, queue ? fd : -1);
      EXPECT_EQ(fd_flags(n) & FD_CLOEXEC, cmd == F_DUPFD_CLOEXEC ? FD_CLOEXEC : 0);
      if (cmd == F_DUPFD_CLOEXEC) {
        // The stack hears of close-on-exec in a second request after OP_DUP, and that request
        // names the new number, not the source.
        auto ctl = Sent(kOpFcntl);
        ASSERT_EQ(ctl.size(), 1u);
        EXPECT_EQ(ctl[0].u32(28), static_cast<uint32_t>(n));
        EXPECT_EQ(ctl[0].u32(32), static_cast<uint32_t>(F_SETFD));
        EXPECT_EQ(ctl[0].u32(36), static_cast<uint32_t>(FD_CLOEXEC));
      }
      stack_->ClearRequests();
    }
  }
}

// --- duplication ------------------------------------------------------------

TEST_F(ControlTest, DupRecordPerKind) {
  for (bool queue : {true, false}) {
    SCOPED_TRACE(queue ? "udp" : "tcp");
    int fd = queue ? Udp() : Tcp();
    // A nonzero state in the source makes the later check meaningful: the duplicate's so_state
    // must start at 0 and not be copied.
    rec(fd)->so_state = 0x2;
    errno = EXDEV;
    int n = dup(fd);
    ASSERT_GE(n, 0);
    EXPECT_EQ(errno, EXDEV);
    auto r = Sent(kOpDup);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].u32(12), 1u);
    EXPECT_EQ(r[0].u32(28), static_cast<uint32_t>(fd));
    EXPECT_EQ(r[0].u32(32), static_cast<uint32_t>(n));
    EXPECT_EQ(inode(n), inode(fd));
    EXPECT_EQ(queued(n), queue);
    EXPECT_EQ(proxied(n), !queue);
    ASSERT_NE(rec(n), nullptr);
    EXPECT_EQ(rec(n)->domain, AF_INET);
    EXPECT_EQ(rec(n)->type, rec(fd)->type);
    // A queue duplicate points back to its source, carries the duplicate flag, takes over the
    // so_id and raises the source's dup_count to 1. A proxied duplicate does none of this, and the
    // counts stay 0.
    EXPECT_EQ(rec(n)->orig_fd, queue ? fd : -1);
    EXPECT_EQ((rec(n)->flags & kRecIsDup) != 0, queue);
    EXPECT_EQ(rec(n)->so_id, queue ? rec(fd)->so_id : 0u);
    EXPECT_EQ(rec(n)->so_state, 0u);
    EXPECT_EQ(rec(fd)->dup_count, queue ? 1u : 0u);
    stack_->ClearRequests();
  }
}

// dup2 onto itself answers the number of any valid descriptor and touches
// nothing; a number that is not open gets what the kernel gives.
TEST_F(ControlTest, Dup2OntoItself) {
  int p[2];
  ASSERT_EQ(os_syscall_pipe(p), 0);
  // Made by a direct system call, so the library knows nothing of this number. It lies above the
  // tables, and the self-duplicate must still recognise it as open.
  int high = os_syscall_fcntl(p[0], F_DUPFD, kFdLimit + 500);
  ASSERT_GE(high, kFdLimit);
  int tcp = Tcp(), udp = Udp();
  // Taken after all other descriptors are open; chosen earlier, the number could have been given
  // to one of them and would no longer be closed.
  int closed = next_free(1)[0];
  struct Case {
    const char *what;
    int fd;
    bool valid;
  } cases[] = {{"tcp", tcp, true},         {"udp", udp, true},          {"pipe", p[1], true},
               {"above the tables", high, true}, {"closed", closed, false}, {"negative", -1, false},
               {"very large", 1 << 30, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    stack_->ClearRequests();
    uint32_t same = netclt_stats[78];
    errno = 0;
    EXPECT_EQ(dup2(c.fd, c.fd), c.valid ? c.fd : -1);
    EXPECT_EQ(errno, c.valid ? 0 : EBADF);
    EXPECT_EQ(netclt_stats[78], same + (c.valid ? 1 : 0));
    EXPECT_EQ(SentCount(), 0u);
    if (c.valid) {
      EXPECT_TRUE(kernel_open(c.fd));
    }
  }
}

// A kernel descriptor duplicated onto a stack socket: the socket is closed
// through close (its send_seq goes to the stack) before the kernel call.
TEST_F(ControlTest, Dup2KernelOntoStackSocket) {
  for (bool queue : {false, true}) {
    SCOPED_TRACE(queue ? "udp target" : "tcp target");
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // The socket is made directly, not through Tcp() or Udp(), because those leave no request
    // recorded and the OP_SOCKET request is needed on the next lines for its word at offset 56.
    int s = queue ? socket(AF_INET, SOCK_DGRAM, 0) : socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    uint32_t sap = Sent(kOpSocket).back().u32(56);
    // A value set by hand that must reappear in the OP_CLEANUP request, which proves that the
    // record was still there when the close was sent.
    rec(s)->send_seq = 9;
    stack_->ClearRequests();
    ASSERT_EQ(dup2(p[0], s), s);
    auto r = Sent(kOpCleanup);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].u32(28), static_cast<uint32_t>(s));
    EXPECT_EQ(r[0].u32(36), 9u);
    // The source is a plain kernel descriptor, so the stack only loses a socket and has nothing to
    // duplicate.
    EXPECT_EQ(Sent(kOpDup).size(), 0u);
    EXPECT_FALSE(marked(s));
    EXPECT_EQ(rec(s), nullptr);
    EXPECT_EQ(inode(s), inode(p[0]));
    if (queue) {
      EXPECT_TRUE(QueueGone(sap));
    }

    // An invalid source leaves the stack socket as it is, as the kernel
    // leaves the target of a failed dup2.
    int t = Tcp();
    EXPECT_EQ(dup2(-1, t), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_TRUE(proxied(t));
    EXPECT_TRUE(kernel_open(t));
    // The source has to be checked before the target is closed. If the close came first, an
    // OP_CLEANUP would be counted here and the caller would have lost a working socket to a failed
    // call.
    EXPECT_EQ(SentCount(), 0u);
  }
}

TEST_F(ControlTest, Dup2StackOntoStackSocket) {
  for (bool queue : {false, true}) {
    SCOPED_TRACE(queue ? "udp target" : "tcp target");
    int a = Tcp();
    int b = queue ? Udp() : Tcp();
    ASSERT_EQ(dup2(a, b), b);
    EXPECT_EQ(mts_sap_get(b), 0u);  // the transport holds no queue there any more
    auto all = stack_->Requests();
    // The order matters because both requests name the number b: first the old socket on b is
    // given up, then a is duplicated onto it. The other way round, the cleanup would hit the new
    // duplicate.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].opcode, kOpCleanup);
    EXPECT_EQ(all[0].u32(28), static_cast<uint32_t>(b));
    EXPECT_EQ(all[1].opcode, kOpDup);
    EXPECT_EQ(all[1].u32(28), static_cast<uint32_t>(a));
    EXPECT_EQ(all[1].u32(32), static_cast<uint32_t>(b));
    EXPECT_TRUE(proxied(b));
    EXPECT_FALSE(queued(b));
    ASSERT_NE(rec(b), nullptr);
    EXPECT_EQ(rec(b)->orig_fd, -1);
    EXPECT_EQ(inode(b), inode(a));
    stack_->ClearRequests();
  }
}

// The target is a duplicate of a queue socket: replacing it gives its share
// back, so that the source's close still ends the queue.
TEST_F(ControlTest, Dup2OntoAQueueDuplicate) {
  int a = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(a, 0);
  uint32_t sap = Sent(kOpSocket).back().u32(56);
  // This duplicate raises the source's dup_count to 1, and from here a and b share one queue.
  int b = dup(a);
  ASSERT_GE(b, 0);
  int t = Tcp();
  ASSERT_EQ(dup2(t, b), b);
  EXPECT_EQ(rec(a)->dup_count, 0u);
  // With the share given back the count is 0, so this close is the last one and must release the
  // queue. A count left at 1 would keep the queue alive with no descriptor to end it.
  ASSERT_EQ(close(a), 0);
  EXPECT_FALSE(marked(a));
  EXPECT_EQ(rec(a), nullptr);
  EXPECT_TRUE(QueueGone(sap));
  EXPECT_TRUE(proxied(b));
}

TEST_F(ControlTest, Dup2BeyondTheAllowedNumbers) {
  for (bool queue : {false, true}) {
    SCOPED_TRACE(queue ? "udp" : "tcp");
    int fd = queue ? Udp() : Tcp();
    uint32_t refused = netclt_stats[122];
    // Counted before the call, so that a kernel copy made and then forgotten on the refusal path
    // would show as one descriptor too many.
    int fds = open_fds();
    EXPECT_EQ(dup2(fd, 2000), -1);
    EXPECT_EQ(errno, EMFILE);
    EXPECT_FALSE(kernel_open(2000));
    EXPECT_FALSE(marked(2000));
    EXPECT_EQ(open_fds(), fds);
    EXPECT_EQ(netclt_stats[122], refused + 1);
    EXPECT_EQ(Sent(kOpDup).size(), 0u);
  }
}

// However OP_DUP fails, the new number is closed and unmarked.
TEST_F(ControlTest, FailedDupLeavesNothing) {
  // The three faults strike at different moments: the stack answers with an error, the connection
  // breaks while the library waits for the answer, or the stack is already gone when the request
  // is sent.
  enum Fault { kRefused, kDropped, kStopped };
  enum Call { kDupCall, kDup2Call, kDupfdCall };
  struct Case {
    const char *what;
    Call call;
    Fault fault;
    // Index of the counter in netclt_stats that must rise by exactly one. A refused dup and a
    // refused dup2 use different ones, and F_DUPFD shares that of dup2.
    int counter;
  } cases[] = {
      {"dup refused", kDupCall, kRefused, 118},     {"dup2 refused", kDup2Call, kRefused, 121},
      {"dupfd refused", kDupfdCall, kRefused, 121}, {"dup, wait fails", kDupCall, kDropped, 117},
      {"dup2, send fails", kDup2Call, kStopped, 116},
  };
  for (bool queue : {false, true}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(queue ? "udp " : "tcp ") + c.what);
      // A fresh stack and registration for every case: the faults break
      // the thread's queue.
      tcp_teardown();
      tcp::thread_info_destroy(nullptr);
      stack_.reset();
      stack_ = std::make_unique<FakeStack>();
      for (uint16_t op : {kOpSocket, kOpCleanup, kOpDup}) stack_->Always(op, Answer::Ok());
      ASSERT_EQ(tcp_clt_init("unit"), 1);
      int fd = queue ? Udp() : Tcp();
      int fds = open_fds();
      // The number the failed call would have used has to be worked out beforehand, as it is
      // closed again afterwards: the lowest free one for dup, 50 for dup2 and 100 for F_DUPFD.
      int expect = c.call == kDupCall ? next_free(1)[0] : c.call == kDup2Call ? 50 : 100;
      uint32_t counted = netclt_stats[c.counter];
      switch (c.fault) {
        case kRefused: stack_->Next(kOpDup, Answer::Error(EPERM)); break;
        case kDropped: stack_->Next(kOpDup, Answer::DropConnection()); break;
        // The stack stops only now, after the source socket was created through it; stopped any
        // earlier, there would be nothing to duplicate.
        case kStopped: stack_->Stop(); break;
      }
      errno = 0;
      int rc = c.call == kDupCall    ? dup(fd)
               : c.call == kDup2Call ? dup2(fd, 50)
                                     : fcntl(fd, F_DUPFD, 100);
      EXPECT_EQ(rc, -1);
      if (c.fault == kRefused) {
        EXPECT_EQ(errno, EPERM);
        auto r = Sent(kOpDup);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].u32(32), static_cast<uint32_t>(expect));
      } else {
        EXPECT_NE(errno, 0);
      }
      EXPECT_EQ(netclt_stats[c.counter], counted + 1);
      EXPECT_EQ(open_fds(), fds);
      EXPECT_FALSE(kernel_open(expect));
      EXPECT_FALSE(marked(expect));
      EXPECT_EQ(rec(expect), nullptr);
      // A stack that has gone leaves the source a descriptor of its own.
      if (c.fault == kRefused) {
        EXPECT_TRUE(marked(fd));
      } else {
        EXPECT_TRUE(tcp::fd_stale(fd));
      }
      if (queue) {
        // A failed duplicate must not keep a share. If the count stayed raised, closing the source
        // would wait for a duplicate that does not exist.
        EXPECT_EQ(rec(fd)->dup_count, 0u);
      }
    }
  }
}

// A marked descriptor without its record cannot be duplicated, and the
// attempt leaves no descriptor behind.
TEST_F(ControlTest, DupWithoutARecord) {
  int fd = Tcp();
  free(tcp::socket_table[fd]);
  // The slot is emptied along with the freed record, so the library finds no record instead of a
  // dangling pointer. The descriptor's mark stays, which is the inconsistent state wanted here.
  tcp::socket_table[fd] = nullptr;
  int fds = open_fds();
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    errno = 0;
    EXPECT_EQ(call == 0 ? dup(fd) : dup2(fd, 60), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(open_fds(), fds);
    EXPECT_FALSE(kernel_open(60));
    EXPECT_FALSE(marked(60));
  }
}

// --- kernel descriptor producers --------------------------------------------

// Every call that gets new numbers from the kernel has the stack forget a
// stack socket still marked on them, before it returns.
TEST_F(ControlTest, ProducersCleanStaleMarks) {
  // count is how many new numbers the call takes, and call returns those it got. The dup2 entry
  // returns none because its target is known only once the loop has chosen it.
  struct Case {
    const char *what;
    int count;
    std::function<std::vector<int>()> call;
  } cases[] = {
      {"open", 1, [] { return std::vector<int>{open("/dev/null", O_RDONLY)}; }},
      {"pipe", 2,
       [] {
         int p[2] = {-1, -1};
         EXPECT_EQ(pipe(p), 0);
         return std::vector<int>{p[0], p[1]};
       }},
      {"socketpair", 2,
       [] {
         int p[2] = {-1, -1};
         EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
         return std::vector<int>{p[0], p[1]};
       }},
      {"socket", 1, [] { return std::vector<int>{socket(AF_UNIX, SOCK_DGRAM, 0)}; }},
      {"dup", 1, [] { return std::vector<int>{dup(2)}; }},
      {"dup2", 1, [] { return std::vector<int>{}; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    stack_->ClearRequests();
    std::vector<int> numbers = next_free(c.count);
    // The second number of a pair is marked with the other value of the flag, so pipe and
    // socketpair meet both variants in one call.
    for (size_t i = 0; i < numbers.size(); ++i) stale_mark(numbers[i], i % 2 == 1);
    std::vector<int> got;
    if (std::string(c.what) == "dup2") {
      got.push_back(dup2(2, numbers[0]));
    } else {
      got = c.call();
    }
    // The kernel must have given exactly the numbers that were marked; otherwise the checks below
    // would look at descriptors the call never touched.
    EXPECT_EQ(got, numbers);
    auto r = Sent(kOpCleanup);
    ASSERT_EQ(r.size(), numbers.size());
    for (size_t i = 0; i < numbers.size(); ++i) {
      EXPECT_EQ(r[i].u32(28), static_cast<uint32_t>(numbers[i]));
      EXPECT_FALSE(marked(numbers[i]));
      EXPECT_EQ(rec(numbers[i]), nullptr);
      EXPECT_TRUE(kernel_open(numbers[i]));
    }
  }
}

// The stack no longer knows the old socket: the new number is still freed
// of its mark, since it is a kernel descriptor now.
TEST_F(ControlTest, StaleMarkTheStackDoesNotKnow) {
  int n = next_free(1)[0];
  stale_mark(n);
  stack_->Next(kOpCleanup, Answer::Error(ENOENT));
  errno = EXDEV;
  int fd = open("/dev/zero", O_RDONLY);
  ASSERT_EQ(fd, n);
  EXPECT_EQ(errno, EXDEV);
  EXPECT_EQ(Sent(kOpCleanup).size(), 1u);
  EXPECT_FALSE(marked(fd));
  EXPECT_EQ(rec(fd), nullptr);
  char c = 1;
  // Reading /dev/zero turns the 1 in c into 0, which shows that the number works as an ordinary
  // kernel descriptor.
  EXPECT_EQ(read(fd, &c, 1), 1);
  EXPECT_EQ(c, 0);
  EXPECT_EQ(Sent(8).size(), 0u);  // not read through the stack
}

// A stale mark met while the process cannot register again: the call fails
// with EACCES and the numbers the kernel gave are not kept open.
TEST_F(ControlTest, StaleMarkWhileRegistrationFails) {
  tcp_teardown();
  stack_->Always(kOpHello, Answer::Error(EAGAIN));
  // Each failed registration binds a thread queue for its OP_HELLO and
  // gives it back; the one made by the first registration goes now.
  tcp::thread_info_destroy(nullptr);
  struct Case {
    const char *what;
    std::function<int()> call;
  } cases[] = {
      {"open", [] { return open("/dev/null", O_RDONLY); }},
      {"pipe",
       [] {
         int p[2];
         return pipe(p);
       }},
      {"socketpair",
       [] {
         int p[2];
         return socketpair(AF_UNIX, SOCK_STREAM, 0, p);
       }},
      {"socket", [] { return socket(AF_UNIX, SOCK_STREAM, 0); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Only the first number is marked, yet for pipe and socketpair both must be closed again,
    // since the caller gets -1 and never learns either of them.
    std::vector<int> numbers = next_free(2);
    stale_mark(numbers[0]);
    int fds = open_fds();
    errno = 0;
    EXPECT_EQ(c.call(), -1);
    // The caller sees EACCES, not the EAGAIN with which the stack refused the registration.
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(open_fds(), fds);
    EXPECT_FALSE(kernel_open(numbers[0]));
    EXPECT_FALSE(kernel_open(numbers[1]));
  }
}

// Descriptors outside the tables are never stack sockets: every call goes
// to the kernel, which refuses them, and nothing reaches the stack.
TEST_F(ControlTest, DescriptorsOutsideTheTables) {
  // The negative numbers, this one past the tables and 1 << 30 together test both ends of the
  // range check. Indexing a table with any of them would reach outside it.
  int beyond = kFdLimit + 700;
  ASSERT_FALSE(kernel_open(beyond));
  struct sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  auto sa = reinterpret_cast<struct sockaddr *>(&sin);
  socklen_t len = sizeof sin;
  int v = 1;
  std::vector<std::pair<const char *, std::function<int(int)>>> calls = {
      {"bind", [&](int fd) { return bind(fd, sa, sizeof sin); }},
      {"connect", [&](int fd) { return connect(fd, sa, sizeof sin); }},
      {"listen", [&](int fd) { return listen(fd, 1); }},
      {"shutdown", [&](int fd) { return shutdown(fd, SHUT_RDWR); }},
      {"getsockname", [&](int fd) { return getsockname(fd, sa, &len); }},
      {"getpeername", [&](int fd) { return getpeername(fd, sa, &len); }},
      {"setsockopt", [&](int fd) { return setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, sizeof v); }},
      {"getsockopt", [&](int fd) { return getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, &len); }},
      {"ioctl", [&](int fd) { return ioctl(fd, FIONREAD, &v); }},
      {"fcntl", [&](int fd) { return fcntl(fd, F_GETFL); }},
      {"dup", [&](int fd) { return dup(fd); }},
      {"dup2 from", [&](int fd) { return dup2(fd, 40); }},
      {"close", [&](int fd) { return close(fd); }},
  };
  for (int fd : {-1, -40000, beyond, 1 << 30}) {
    for (const auto &call : calls) {
      SCOPED_TRACE(std::string(call.first) + " " + std::to_string(fd));
      errno = 0;
      EXPECT_EQ(call.second(fd), -1);
      EXPECT_EQ(errno, EBADF);
    }
  }
  int s = Tcp();
  // Here the source is a valid stack socket and only the target is out of range, so the refusal
  // must come before any OP_DUP is sent; the final count covers this as well.
  EXPECT_EQ(dup2(s, -1), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(dup2(s, 1 << 30), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(SentCount(), 0u);
}

}  // namespace
}  // namespace lifecycle_test
