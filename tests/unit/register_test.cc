// Registration with the stack, the PTCPAUTO gate and teardown: the requests
// as they leave (read at their raw offsets), what the reply sets up, and
// what a failed or absent stack leaves behind.
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "src/frame/register.h"
#include "src/frame/state.h"
#include "src/frame/stats.h"
#include "src/frame/thread.h"
#include "platform/mts/mts.h"
#include "tests/support/lib_fixture.h"

using namespace tcp;
using namespace tcp_test;

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The pair is made and closed through os_syscall_ calls, so the first exported call in a test is
// the one that meets the PTCPAUTO gate. A call on these unmarked descriptors gives SOCK_STREAM
// whether or not the process registered; tests must look at tcp_is_setup_done() or the request log
// to tell which happened.
class RegisterTest : public LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    ASSERT_EQ(os_syscall_socketpair(AF_UNIX, SOCK_STREAM, 0, pair_), 0);
  }
  void TearDown() override {
    os_syscall_close(pair_[0]);
    os_syscall_close(pair_[1]);
  }

  // An exported call on a kernel descriptor: SO_TYPE of a stream socket,
  // or -1 with errno.
  int ExportedCall() {
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(pair_[0], SOL_SOCKET, SO_TYPE, &type, &len) == -1) return -1;
    return type;
  }

  // Minus one matters when SetUp fails: googletest skips the body but still runs TearDown, which
  // would otherwise close whatever descriptor number happened to be here.
  int pair_[2] = {-1, -1};
};

TEST_F(RegisterTest, GateWithoutPtcpautoGoesToTheKernelAndStopsLooking) {
  struct Case {
    const char *value;  // null: absent
  } cases[] = {{nullptr}, {"0"}, {"000"}, {"no"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "absent" : c.value);
    // Arms the gate again. The case before left the flag at 0, and with it the call below would go
    // to the kernel without reading this case's value.
    ptcpauto_check = 1;
    if (c.value != nullptr) setenv("PTCPAUTO", c.value, 1);
    else unsetenv("PTCPAUTO");
    EXPECT_EQ(ExportedCall(), SOCK_STREAM);
    EXPECT_EQ(ptcpauto_check, 0);
    // Until socket creation asks again, the environment is not read.
    setenv("PTCPAUTO", "1", 1);
    EXPECT_EQ(ExportedCall(), SOCK_STREAM);
    unsetenv("PTCPAUTO");
  }
  EXPECT_EQ(tcp_is_setup_done(), 0);
  EXPECT_TRUE(stack_->Requests().empty());
  EXPECT_TRUE(stack_->Queues().empty());
}

TEST_F(RegisterTest, GateWithSilentStackWaitsThirtySecondsThenTriesAgain) {
  // This answer is used up by one probe, so the first call waits out the full limit in real time
  // and the second finds a stack that replies. A failure must leave ptcpauto_check at 1, because
  // that flag is what makes the next exported call try again.
  stack_->Next(kOpHello, Answer::None());
  setenv("PTCPAUTO", "1", 1);
  auto t0 = Clock::now();
  errno = 0;
  EXPECT_EQ(ExportedCall(), -1);
  EXPECT_EQ(errno, EACCES);
  double took = SecondsSince(t0);
  EXPECT_GE(took, 29.5);
  EXPECT_LT(took, 40.0);
  EXPECT_EQ(tcp_is_setup_done(), 0);
  EXPECT_EQ(ptcpauto_check, 1);
  EXPECT_EQ(stack_->Requests(kOpRegister).size(), 0u);
  // The failed registration took the thread's queue with it.
  auto end = Clock::now() + std::chrono::seconds(5);
  while (!stack_->Queues().empty() && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(stack_->Queues().empty());

  // The stack answers this time.
  EXPECT_EQ(ExportedCall(), SOCK_STREAM);
  EXPECT_EQ(tcp_is_setup_done(), 1);
  EXPECT_EQ(stack_->Requests(kOpHello).size(), 2u);
  EXPECT_EQ(stack_->Requests(kOpRegister).size(), 1u);
}

TEST_F(RegisterTest, GateWithoutHubFailsAtOnceAndTriesAgain) {
  stack_->Stop();
  setenv("PTCPAUTO", "1", 1);
  // The second round shows that a failed attempt leaves the gate armed. The one-second bound
  // separates a missing hub from a silent stack, which holds the caller for about thirty seconds.
  for (int i = 0; i < 2; ++i) {
    auto t0 = Clock::now();
    errno = 0;
    EXPECT_EQ(ExportedCall(), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_LT(SecondsSince(t0), 1.0);
    EXPECT_EQ(ptcpauto_check, 1);
  }
  ASSERT_EQ(stack_->Start(), 0);
  // Primes errno with an unrelated value: a registration carried out inside a successful call must
  // leave the caller's errno as it was.
  errno = EDOM;
  EXPECT_EQ(ExportedCall(), SOCK_STREAM);
  EXPECT_EQ(errno, EDOM);
  EXPECT_EQ(tcp_is_setup_done(), 1);
}

TEST_F(RegisterTest, SecondInitSendsNothing) {
  Register("first");
  EXPECT_EQ(tcp_clt_init("second"), 1);
  EXPECT_EQ(tcp_setup("third"), 1);
  EXPECT_TRUE(stack_->Requests().empty());
  EXPECT_STREQ(process_name, "first");
}

TEST_F(RegisterTest, ConcurrentInitWaitsForTheRegistrationUnderWay) {
  // Holding back the probe's reply for 400 ms keeps the first registration under way. WaitFor
  // makes sure that it has begun before the main thread calls, so the second call has to block
  // rather than start a registration itself. The 0.2 second bound is half the delay, which leaves
  // room for time lost between the probe's arrival and the clock reading.
  stack_->Next(kOpHello, Answer::Ok().Delay(400));
  int first = -1;
  std::thread t([&] { first = tcp_clt_init("first"); });
  ASSERT_TRUE(stack_->WaitFor(kOpHello, 1));
  auto t0 = Clock::now();
  EXPECT_EQ(tcp_clt_init("second"), 1);
  EXPECT_GT(SecondsSince(t0), 0.2);
  t.join();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(stack_->Requests(kOpRegister).size(), 1u);
  EXPECT_STREQ(process_name, "first");
}

TEST_F(RegisterTest, RequestsAtRawOffsets) {
  const std::string long_name(40, 'n');
  const uint32_t parent = 0x1234;
  // ZORN_TCP_PERF adds 32 to the caller's flags, so 1 becomes 33. The parent is sent when flag 1
  // is set and is otherwise 0, although a pointer to 0x1234 is passed in every row. A name of 40
  // characters is cut to 32.
  struct Case {
    const char *name;
    uint32_t flags;
    bool perf;
    std::string sent_name;
    uint32_t sent_flags;
    uint32_t sent_parent;
  } cases[] = {
      {"reg-a", 0, false, "reg-a", 0, 0},
      {"reg-b", 0, true, "reg-b", 32, 0},
      {"reg-c", 1, false, "reg-c", 1, parent},
      {"reg-d", 1, true, "reg-d", 33, parent},
      {long_name.c_str(), 0, false, std::string(32, 'n'), 0, 0},
  };
  // The probe carries a running count at offset 28 that goes up by one per registration, across
  // teardowns: 1 in the first row, 5 in the last. The test needs the count to be fresh when the
  // loop starts, so no registration may be added before it.
  uint32_t hellos = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.perf) setenv("ZORN_TCP_PERF", "", 1);
    else unsetenv("ZORN_TCP_PERF");
    stack_->ClearRequests();
    ASSERT_EQ(tcp_register(c.name, c.flags, &parent), 1);
    ++hellos;

    auto hello = stack_->Requests(kOpHello);
    ASSERT_EQ(hello.size(), 1u);
    const Recorded &h = hello[0];
    EXPECT_EQ(h.msg_len, kMsgSize);
    EXPECT_EQ(h.u16(0), 16);
    EXPECT_EQ(h.u32(12), 1u);
    EXPECT_EQ(h.u32(20), 0xffffffffu);
    EXPECT_EQ(h.u32(28), hellos);
    EXPECT_TRUE(zero_between(h, 32, kMsgSize));

    auto reg = stack_->Requests(kOpRegister);
    ASSERT_EQ(reg.size(), 1u);
    const Recorded &r = reg[0];
    EXPECT_EQ(r.msg_len, kMsgSize);
    EXPECT_EQ(r.u16(0), 16);
    EXPECT_EQ(r.u32(12), 1u);
    EXPECT_EQ(r.u32(16), 0u);
    EXPECT_EQ(r.u32(20), 0xffffffffu);
    EXPECT_EQ(r.u32(28), 0u);
    EXPECT_EQ(r.u32(32), c.sent_parent);
    EXPECT_TRUE(zero_between(r, 36, 808));
    ASSERT_GE(r.bytes.size(), kMsgSize);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&r.bytes[808])), c.sent_name);
    // The name field ends before offset 844. A name cut to 32 characters fills 808 to 839, and the
    // four zero bytes after it are its terminator, which the string built above depends on.
    EXPECT_TRUE(zero_between(r, 808 + c.sent_name.size(), 844));
    EXPECT_EQ(r.u32(844), c.sent_flags);
    EXPECT_TRUE(zero_between(r, 848, kMsgSize));
    tcp_teardown();
  }
}

TEST_F(RegisterTest, EmptyNameRegistersUnderTheDerivedName) {
  // The fallback joins a fixed prefix and the process id, so process 4321 registers as
  // tcp_clt_4321. A null and an empty argument must lead to the same name.
  const std::string pid_name = "tcp_clt_" + std::to_string(getpid());
  struct Case {
    const char *comm;
    const char *given;
    std::string expected;
  } cases[] = {
      {"regname", nullptr, "regname"},
      {"regname", "", "regname"},
      // The platform has no name for a process whose name is empty.
      {"", nullptr, pid_name},
      {"", "", pid_name},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("comm '") + c.comm + "'");
    ASSERT_EQ(prctl(PR_SET_NAME, c.comm, 0, 0, 0), 0);
    stack_->ClearRequests();
    ASSERT_EQ(tcp_clt_init(c.given), 1);
    auto reg = stack_->Requests(kOpRegister);
    ASSERT_EQ(reg.size(), 1u);
    ASSERT_GE(reg[0].bytes.size(), kMsgSize);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&reg[0].bytes[808])), c.expected);
    EXPECT_EQ(std::string(process_name), c.expected);
    tcp_teardown();
  }
}

// The registration reply carries the stack's view of the process's
// descriptors; the offset-28 word says whether the stream bitmap applies.
class StreamMapTest : public RegisterTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(StreamMapTest, ReplyBitmapsSetUpTheTables) {
  // The parameter is the word at offset 28 of the reply. Zero leaves the stream bitmap unapplied;
  // 1 and 0x80000000 both apply it, which shows that the word is not tested for one particular bit
  // or for a positive value.
  const uint32_t apply = GetParam();
  // 600 and 9983 are placeholders, 640 a queue socket; 600 and 640 are
  // streams, and so is 700, which the stack did not mark as a socket.
  stack_->Next(kOpRegister, Answer::Ok().Length(kRegReplySize).Edit([apply](std::vector<uint8_t> &r) {
    put32(r, 28, apply);
    for (int fd : {600, 9983}) set_map_bit(r, kAtProxyMap, fd);
    set_map_bit(r, kAtQueueMap, 640);
    for (int fd : {600, 640, 700}) set_map_bit(r, kAtStreamMap, fd);
  }));
  Register();

  for (int fd : {600, 640, 9983}) {
    SCOPED_TRACE(fd);
    EXPECT_TRUE(fd_owned(fd));
    SocketRecord *rec = socket_record(fd);
    ASSERT_NE(rec, nullptr);
    bool stream = apply != 0 && fd != 9983;
    EXPECT_EQ(rec->type, stream ? 1 : 0);
    // Zero-filled but for orig_fd, which says "not a duplicate".
    SocketRecord expected;
    // memset also clears the padding bytes, which memcmp compares along with the fields. The type
    // is copied from the record because it was checked above, so a difference here means that some
    // other field was set.
    memset(&expected, 0, sizeof expected);
    expected.orig_fd = -1;
    expected.type = rec->type;
    EXPECT_EQ(memcmp(rec, &expected, sizeof expected), 0);
  }
  EXPECT_TRUE(fd_in_queue_map(640));
  EXPECT_FALSE(fd_in_queue_map(600));
  EXPECT_FALSE(fd_owned(700));
  EXPECT_EQ(socket_record(700), nullptr);
  EXPECT_FALSE(fd_owned(601));

  // Applied, a stream bit is cleared where a record took it, and stays
  // where there was no record to take it.
  EXPECT_EQ(map_image_bit(stream_fd_map, 600), apply == 0);
  EXPECT_EQ(map_image_bit(stream_fd_map, 640), apply == 0);
  EXPECT_TRUE(map_image_bit(stream_fd_map, 700));
  EXPECT_EQ(netclt_stats[kStatNoRecord], apply != 0 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(OffsetTwentyEight, StreamMapTest, ::testing::Values(0u, 1u, 0x80000000u));

TEST_F(RegisterTest, CounterBlockClearedByRegistration) {
  static uint32_t own[kStatWords];
  struct Case {
    const char *what;
    uint32_t *block;
  } cases[] = {{"netclt_stats", netclt_stats}, {"a block of the program's own", own}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Both blocks are filled so that a cleared word can be told from one that was zero before.
    // Registration clears the block that netcltstatsp points to; when that is own, netclt_stats
    // keeps its filling.
    for (int i = 0; i < kStatWords; ++i) netclt_stats[i] = own[i] = 0xdeadbeefu;
    netcltstatsp = c.block;
    Register();
    for (int i = 0; i < kStatWords; ++i) EXPECT_EQ(c.block[i], 0u) << i;
    if (c.block != netclt_stats) {
      EXPECT_EQ(netclt_stats[5], 0xdeadbeefu);
    }
    netcltstatsp = netclt_stats;
    tcp_teardown();
  }
}

TEST_F(RegisterTest, FailedRegistrationLeavesNothingBehind) {
  // The rows break the exchange at the probe and at the register request: by an error, by a
  // dropped connection, and by a plain Ok reply that is too short to hold the bitmaps.
  struct Case {
    const char *what;
    uint16_t opcode;
    Answer answer;
  } cases[] = {
      {"probe refused", kOpHello, Answer::Error(EIO)},
      {"probe connection dropped", kOpHello, Answer::DropConnection()},
      {"registration refused", kOpRegister, Answer::Error(EPERM)},
      {"registration reply without bitmaps", kOpRegister, Answer::Ok()},
      {"registration connection dropped", kOpRegister, Answer::DropConnection()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A mark left by an earlier registration is cleared by the next one.
    Register();
    mark_fd(900, FdKind::kPlaceholder);
    tcp_teardown();
    // Scripted after Register() and its teardown, or that first registration would use up the
    // fault.
    stack_->Next(c.opcode, c.answer);
    EXPECT_EQ(tcp_clt_init("failing"), 0);
    EXPECT_EQ(tcp_is_setup_done(), 0);
    EXPECT_EQ(init_in_progress, 0);
    // Teardown leaves marks in place, so it is the failing attempt that cleared 900, even when its
    // probe was refused.
    EXPECT_FALSE(fd_owned(900));
    auto end = Clock::now() + std::chrono::seconds(5);
    while (!stack_->Queues().empty() && Clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(stack_->Queues().empty());
    // Nothing stands in the way of the next attempt.
    EXPECT_EQ(tcp_clt_init("failing"), 1);
    tcp_teardown();
  }
}

TEST_F(RegisterTest, TeardownWhenNotRegisteredDoesNothing) {
  tcp_teardown();
  EXPECT_EQ(getenv("PTCPAUTO"), nullptr);
  Register();
  tcp_teardown();
  // The unregister request can be recorded after tcp_teardown has returned. Waiting for it keeps
  // it from landing after ClearRequests and being taken for one sent by the second teardown.
  ASSERT_TRUE(stack_->WaitFor(kOpUnregister, 1));
  unsetenv("PTCPAUTO");
  stack_->ClearRequests();
  tcp_teardown();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(stack_->Requests().empty());
  EXPECT_EQ(getenv("PTCPAUTO"), nullptr);
  EXPECT_EQ(ptcpauto_check, 1);
}

TEST_F(RegisterTest, TeardownUnregistersAndLeavesPtcpautoZero) {
  Register();
  mark_fd(700, FdKind::kPlaceholder);
  int check = ptcpauto_check;
  tcp_teardown();
  EXPECT_EQ(tcp_is_setup_done(), 0);
  ASSERT_NE(getenv("PTCPAUTO"), nullptr);
  EXPECT_STREQ(getenv("PTCPAUTO"), "0");
  EXPECT_EQ(ptcpauto_check, check);
  ASSERT_TRUE(stack_->WaitFor(kOpUnregister, 1));
  Recorded r = stack_->Requests(kOpUnregister).at(0);
  EXPECT_EQ(r.msg_len, kMsgSize);
  EXPECT_EQ(r.u16(0), 16);
  EXPECT_EQ(r.u16(2), 2);
  EXPECT_EQ(r.u32(4), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(r.u32(12), 0u);
  EXPECT_EQ(r.u32(20), 0u);
  EXPECT_EQ(r.u32(28), 0u);
  EXPECT_TRUE(zero_between(r, 32, kMsgSize));

  // The marks stay; their operations are refused until the process
  // registers again.
  EXPECT_TRUE(fd_owned(700));
  int type;
  socklen_t len = sizeof type;
  errno = 0;
  // Descriptor 700 was marked but never opened, so the kernel would report EBADF; EACCES shows
  // that the library refused the call itself.
  EXPECT_EQ(getsockopt(700, SOL_SOCKET, SO_TYPE, &type, &len), -1);
  EXPECT_EQ(errno, EACCES);
}

TEST_F(RegisterTest, XinetdNamesSetFastTcp) {
  // The names are matched whole: zorn_Xsshd is one character too long and zorn_Xss one too short.
  // The failing rows show that a refused registration leaves the flag set.
  struct Case {
    const char *name;
    bool fails;
    int expected;
  } cases[] = {
      {"zorn_Xssh", false, 1},     {"zorn_Xssh", true, 1},   {"zorn-xinetddd", false, 1},
      {"zorn-xinetddd", true, 1},  {"zorn_Xsshd", false, 0}, {"zorn_Xss", false, 0},
      {"zorn_Xsshd", true, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.fails ? ", failing" : ""));
    xinetd_fast_tcp = 0;
    if (c.fails) stack_->Next(kOpRegister, Answer::Error(EPERM));
    EXPECT_EQ(tcp_clt_init(c.name), c.fails ? 0 : 1);
    EXPECT_EQ(xinetd_fast_tcp, c.expected);
    tcp_teardown();
  }
}

TEST_F(RegisterTest, EnvironmentReadAtRegistration) {
  struct stat st;
  const int compat_without = stat("/kelp/sbin", &st) != 0 ? 1 : 0;
  // The order of the rows counts: the third sets large_sockets and the last expects to find it
  // still set.
  struct Case {
    const char *what;
    bool compat;
    bool large;
    int compat_mode_after;
    int large_after;
  } cases[] = {
      {"neither", false, false, compat_without, 0},
      {"ZORN_COMPAT", true, false, 1, 0},
      {"ZORN_LARGE_SOCKETS", false, true, compat_without, 1},
      // large_sockets is never reset.
      {"neither again", false, false, compat_without, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.compat) setenv("ZORN_COMPAT", "1", 1);
    else unsetenv("ZORN_COMPAT");
    if (c.large) setenv("ZORN_LARGE_SOCKETS", "1", 1);
    else unsetenv("ZORN_LARGE_SOCKETS");
    // Starts from the opposite of the default, so that registration has to write the value. Where
    // /kelp/sbin is absent the default is 1, so compat_mode starts at 0 and must come out as 1 in
    // the rows without ZORN_COMPAT.
    compat_mode = 1 - compat_without;
    Register("sshd");
    EXPECT_EQ(compat_mode, c.compat_mode_after);
    EXPECT_EQ(large_sockets, c.large_after);
    EXPECT_EQ(fd_number_allowed(5000), c.large_after == 1);
    EXPECT_TRUE(fd_number_allowed(1023));
    tcp_teardown();
  }
}

// ZORN_FAST_TCP turns fast TCP on as zorn_socklib_init would, with the
// process's first stream socket (a process that makes none binds no
// control queue); a stream socket on its own queue that the process holds
// from before an exec turns it on at registration, and its record is made
// a fast TCP record.
TEST_F(LibTest, FastTcpIsTurnedOnAtRegistration) {
  setenv("ZORN_FAST_TCP", "1", 1);
  stack_->Next(kOpSocklibInit, Answer::Ok());
  ASSERT_EQ(tcp_clt_init("fast"), 1);
  EXPECT_EQ(fast_tcp_enabled, 0);
  EXPECT_TRUE(stack_->Requests(kOpSocklibInit).empty());
  stack_->Next(kOpSocket, Answer::Ok());
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fast_tcp_enabled, 1);
  EXPECT_TRUE(fd_in_queue_map(fd));
  ASSERT_EQ(stack_->Requests(kOpSocklibInit).size(), 1u);
  EXPECT_EQ(stack_->Requests(kOpSocklibInit)[0].u32(kAtSocklibSap), mts_sap_get(ctrl_queue_fd));
}

TEST_F(LibTest, InheritedFastSocketsTurnFastTcpOn) {
  constexpr int kFd = 50;
  stack_->Next(kOpRegister, Answer::Ok().Length(kRegReplySize).Edit([](std::vector<uint8_t> &r) {
    put32(r, kAtFd, 1);
    // Both bits are set for the same descriptor: the first gives it a queue, the second makes it a
    // stream, and together they make it an inherited fast TCP socket. ZORN_FAST_TCP plays no part,
    // as this test does not set it.
    set_map_bit(r, kAtQueueMap, kFd);
    set_map_bit(r, kAtStreamMap, kFd);
  }));
  stack_->Next(kOpSocklibInit, Answer::Ok());
  ASSERT_EQ(tcp_clt_init("exec"), 1);
  EXPECT_EQ(fast_tcp_enabled, 1);
  const SocketRecord *r = socket_record(kFd);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->type, 1);
  EXPECT_NE(r->fast_tcp_buf, nullptr);
  EXPECT_EQ(r->snd.hiwat, 16384u);
  EXPECT_EQ(r->so_id, 0u);
}

}  // namespace
