// Socket creation, close and the addressing calls against the fake stack.
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>

#include "platform/mts/mts.h"
#include "src/frame/exchange.h"
#include "src/socket/socket_ops.h"
#include "tests/unit/lifecycle_fixture.h"

namespace lifecycle_test {
namespace {

using SocketTest = LifecycleTest;
using SocketUnregisteredTest = UnregisteredTest;

// --- creation ---------------------------------------------------------------

TEST_F(SocketTest, CreationKindsAndRequest) {
  // The three entry points differ in the context they send at offset 44: socket sends 0,
  // zorn_socket the word its caller points to, and prkt_socket its last argument in the upper half
  // of the word, so 0x1234 goes out as 0x12340000. The datagram and raw rows get a queue of their
  // own; the stream rows get a placeholder descriptor.
  enum Via { kViaSocket, kViaZorn, kViaPrkt };
  struct Case {
    const char *what;
    int domain, type, protocol;
    Via via;
    bool queue;
    int rec_type;
    uint32_t context;
    int counter;
  } cases[] = {
      {"tcp", AF_INET, SOCK_STREAM, 0, kViaSocket, false, 1, 0, 36},
      {"tcp6 with context", AF_INET6, SOCK_STREAM, 6, kViaZorn, false, 1, 0xa1b2c3d4u, 36},
      {"udp", AF_INET, SOCK_DGRAM, 17, kViaSocket, true, 2, 0, 37},
      {"udp6 prkt", AF_INET6, SOCK_DGRAM, 0, kViaPrkt, true, 2, 0x12340000u, 37},
      {"raw", AF_INET, SOCK_RAW, 1, kViaZorn, true, 0, 7, 38},
  };
  struct stat null_st;
  ASSERT_EQ(stat("/dev/null", &null_st), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    stack_->ClearRequests();
    uint32_t before = netclt_stats[c.counter];
    int fd = c.via == kViaSocket ? socket(c.domain, c.type, c.protocol)
             : c.via == kViaZorn ? zorn_socket(c.domain, c.type, c.protocol, &c.context)
                              : prkt_socket(c.domain, c.type, c.protocol, 0x1234);
    ASSERT_GE(fd, 0) << strerror(errno);
    auto reqs = Sent(kOpSocket);
    ASSERT_EQ(reqs.size(), 1u);
    const Recorded &r = reqs[0];
    EXPECT_EQ(r.u16(0), 16);
    EXPECT_EQ(r.u32(12), 1u);
    EXPECT_EQ(r.u32(28), static_cast<uint32_t>(fd));
    EXPECT_EQ(r.u32(32), static_cast<uint32_t>(c.domain));
    EXPECT_EQ(r.u32(36), static_cast<uint32_t>(c.type));
    EXPECT_EQ(r.u32(40), static_cast<uint32_t>(c.protocol));
    EXPECT_EQ(r.u32(44), c.context);
    ASSERT_NE(rec(fd), nullptr);
    EXPECT_EQ(r.u32(48), rec(fd)->so_id);
    EXPECT_NE(r.u32(48), 0u);
    EXPECT_EQ(rec(fd)->type, c.rec_type);
    if (c.type != SOCK_RAW) {
      EXPECT_EQ(rec(fd)->domain, c.domain);
      EXPECT_EQ(rec(fd)->orig_fd, -1);
    }
    EXPECT_EQ(netclt_stats[c.counter], before + 1);
    if (c.queue) {
      EXPECT_TRUE(queued(fd));
      EXPECT_FALSE(proxied(fd));
      EXPECT_EQ(r.u32(52), kStackNode);
      // The request tells the stack where the socket's own queue is, by node and sap, and the hub
      // must know that sap by the time the call returns. A stream socket made here has no queue
      // and sends zero for both.
      EXPECT_EQ(r.u32(56), mts_sap_get(fd));
      EXPECT_TRUE(HasQueue(r.u32(56)));
    } else {
      EXPECT_TRUE(proxied(fd));
      EXPECT_FALSE(queued(fd));
      EXPECT_EQ(r.u32(52), 0u);
      EXPECT_EQ(r.u32(56), 0u);
      struct stat64 st;
      ASSERT_EQ(os_syscall_fstat64(fd, &st), 0);
      EXPECT_EQ(st.st_rdev, null_st.st_rdev);  // the "/dev/null" placeholder
    }
  }
}

TEST_F(SocketUnregisteredTest, OtherDomainsAreKernelSockets) {
  // A domain that the stack does not serve passes straight to the kernel, type flags included, and
  // must neither register the process nor set PTCPAUTO. The unknown domain 12345 below shows that
  // the kernel's own error is handed back.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(marked(fd));
  EXPECT_EQ(fd_flags(fd) & FD_CLOEXEC, FD_CLOEXEC);
  int type = 0;
  socklen_t len = sizeof type;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len), 0);
  EXPECT_EQ(type, SOCK_STREAM);
  EXPECT_EQ(tcp_is_setup_done(), 0);
  EXPECT_EQ(getenv("PTCPAUTO"), nullptr);

  EXPECT_EQ(socket(12345, SOCK_STREAM, 0), -1);
  EXPECT_EQ(errno, EAFNOSUPPORT);
  EXPECT_EQ(SentCount(), 0u);
  close(fd);
}

TEST_F(SocketUnregisteredTest, FirstStackSocketRegistersAndLeavesPtcpauto) {
  ASSERT_EQ(tcp_is_setup_done(), 0);
  // Creating a stack socket registers the process without PTCPAUTO having asked for it. It leaves
  // PTCPAUTO at 1 and the check armed, so that a later exported call can register again should the
  // registration be lost.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(tcp_is_setup_done(), 1);
  ASSERT_NE(getenv("PTCPAUTO"), nullptr);
  EXPECT_STREQ(getenv("PTCPAUTO"), "1");
  EXPECT_EQ(tcp::ptcpauto_check, 1);
  EXPECT_EQ(Sent(kOpHello).size(), 1u);
  EXPECT_EQ(Sent(kOpSocket).size(), 1u);
}

// Descriptors 0 to 1023 taken: a stack socket lands on 1024, which only
// bit 31 of the type allows.
TEST_F(SocketTest, DescriptorAbove1023) {
  int null_fd = os_syscall_open("/dev/null", O_RDONLY, 0);
  // Fills the holes below 1024 and leaves descriptors that are open already alone, so that the
  // next free number is exactly 1024.
  for (int n = 0; n < 1024; ++n) {
    if (!kernel_open(n)) {
      ASSERT_EQ(os_syscall_dup2(null_fd, n), n);
    }
  }
  ASSERT_EQ(next_free(1)[0], 1024);

  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    SCOPED_TRACE(type);
    stack_->ClearRequests();
    int fds = open_fds();
    // The refusal comes before anything is sent: no extra descriptor stays open, 1024 is not
    // marked, and counter 98 goes up by one.
    uint32_t emfile = netclt_stats[98];
    EXPECT_EQ(socket(AF_INET, type, 0), -1);
    EXPECT_EQ(errno, EMFILE);
    EXPECT_EQ(netclt_stats[98], emfile + 1);
    EXPECT_EQ(SentCount(), 0u);
    EXPECT_EQ(open_fds(), fds);
    EXPECT_FALSE(marked(1024));

    uint8_t ctx[4] = {};
    // Bit 31 speaks to the library and is not part of the type: the stack receives the plain type.
    int fd = zorn_socket(AF_INET, type | static_cast<int>(0x80000000u), 0, ctx);
    ASSERT_EQ(fd, 1024) << strerror(errno);
    auto reqs = Sent(kOpSocket);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].u32(36), static_cast<uint32_t>(type));
    EXPECT_TRUE(marked(1024));
    ASSERT_EQ(close(fd), 0);
  }
}

TEST_F(SocketTest, NonblockAndCloexecOnDescriptorZero) {
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    SCOPED_TRACE(type);
    stack_->ClearRequests();
    // Frees number 0, the lowest, so the kernel hands it to the new socket. Zero must count as a
    // valid descriptor through creation, the two fcntl requests and close.
    os_syscall_close(0);
    int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_EQ(fd, 0) << strerror(errno);
    auto sock = Sent(kOpSocket);
    ASSERT_EQ(sock.size(), 1u);
    EXPECT_EQ(sock[0].u32(36), static_cast<uint32_t>(type));
    auto ctl = Sent(kOpFcntl);
    // The flags are taken off the type and sent as fcntl requests, F_SETFL first and F_SETFD
    // second. FD_CLOEXEC must also be set on the kernel descriptor, which would otherwise stay
    // open across an exec.
    ASSERT_EQ(ctl.size(), 2u);
    EXPECT_EQ(ctl[0].u32(28), 0u);
    EXPECT_EQ(ctl[0].u32(32), static_cast<uint32_t>(F_SETFL));
    EXPECT_EQ(ctl[0].u32(36), static_cast<uint32_t>(O_NONBLOCK));
    EXPECT_EQ(ctl[1].u32(32), static_cast<uint32_t>(F_SETFD));
    EXPECT_EQ(ctl[1].u32(36), static_cast<uint32_t>(FD_CLOEXEC));
    EXPECT_EQ(fd_flags(0) & FD_CLOEXEC, FD_CLOEXEC);
    ASSERT_EQ(close(0), 0);
  }
}

TEST_F(SocketTest, SoIdsAreConsecutiveAndWrap) {
  auto so_id_of_next = [&]() {
    stack_->ClearRequests();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(fd, 0);
    auto r = Sent(kOpSocket);
    EXPECT_EQ(r.size(), 1u);
    EXPECT_EQ(r.empty() ? 0 : r[0].u32(48), rec(fd)->so_id);
    return r.empty() ? 0 : r[0].u32(48);
  };
  uint32_t first = so_id_of_next();
  EXPECT_EQ(so_id_of_next(), first + 1);
  // The counter is raised before it is used: from 0xffffffff the next id is 0 and the one after it
  // 1. The wrap gives out 0 like any other id, without skipping it.
  tcp::socket_seq = 0xffffffffu;
  EXPECT_EQ(so_id_of_next(), 0u);
  EXPECT_EQ(so_id_of_next(), 1u);
}

// Whatever fails once the descriptor is made gives it back.
TEST_F(SocketTest, FailedCreationLeaksNothing) {
  // kRefused and kFcntlRefused are answers of the stack, kDropped cuts the connection under the
  // request, and kStopped takes the stack away before the call is made.
  enum Fault { kRefused, kDropped, kStopped, kFcntlRefused };
  struct Case {
    const char *what;
    int type;
    Fault fault;
    int err;  // 0: whatever the transport reports
    int counter;  // -1: none, the registration tried again cleared them
  } cases[] = {
      {"tcp refused", SOCK_STREAM, kRefused, EPROTONOSUPPORT, 96},
      {"udp refused", SOCK_DGRAM, kRefused, EPERM, 96},
      {"tcp nonblock refused", SOCK_STREAM | SOCK_NONBLOCK, kFcntlRefused, EINVAL, 62},
      {"udp cloexec refused", SOCK_DGRAM | SOCK_CLOEXEC, kFcntlRefused, EINVAL, 62},
      {"tcp, wait fails", SOCK_STREAM, kDropped, 0, 101},
      {"udp, wait fails", SOCK_DGRAM, kDropped, 0, 101},
      {"tcp, send fails and no stack to register with", SOCK_STREAM, kStopped, EACCES, -1},
      {"udp, no hub for the queue", SOCK_DGRAM, kStopped, 0, 136},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh stack and registration for every case: the faults below
    // break the thread's queue.
    tcp_teardown();
    tcp::thread_info_destroy(nullptr);
    // Destroys the old stack before the new one is built; a plain assignment would construct the
    // second while the first still exists.
    stack_.reset();
    stack_ = std::make_unique<FakeStack>();
    // The new stack knows none of the answers the old one was given, so the standing replies are
    // set again.
    for (uint16_t op : {kOpSocket, kOpCleanup, kOpFcntl}) stack_->Always(op, Answer::Ok());
    ASSERT_EQ(tcp_clt_init("unit"), 1);
    int fds = open_fds();
    int expect_fd = next_free(1)[0];
    // Read after tcp_clt_init, which clears the counters. In the dropped rows the registration
    // between the two attempts clears them once more, so the second failure alone brings the
    // counter to 1, which is still one more than the 0 read here.
    uint32_t counted = c.counter < 0 ? 0 : netclt_stats[c.counter];
    switch (c.fault) {
      case kRefused: stack_->Next(kOpSocket, Answer::Error(c.err)); break;
      case kFcntlRefused: stack_->Next(kOpFcntl, Answer::Error(c.err)); break;
        // A connection reset under the request is tried once more, with the
      // stack that serves after it (a registration, which clears the
      // counters first): both attempts fail here.
      case kDropped:
        stack_->Next(kOpSocket, Answer::DropConnection());
        stack_->Next(kOpSocket, Answer::DropConnection());
        break;
      case kStopped: stack_->Stop(); break;
    }
    errno = 0;
    EXPECT_EQ(socket(AF_INET, c.type, 0), -1);
    if (c.err != 0) {
      EXPECT_EQ(errno, c.err);
    } else {
      EXPECT_NE(errno, 0);
    }
    if (c.counter >= 0) {
      EXPECT_EQ(netclt_stats[c.counter], counted + 1);
    }
    // A registration that failed gave back the thread's dead queue.
    EXPECT_EQ(open_fds(), fds - (c.err == EACCES ? 1 : 0));
    EXPECT_FALSE(marked(expect_fd));
    EXPECT_EQ(rec(expect_fd), nullptr);
    if (c.fault == kFcntlRefused) {
      // The socket existed at the stack when the fcntl was refused, so the stack has to be told to
      // forget it. Counter 62 in those rows is the one that close raises.
      EXPECT_EQ(Sent(kOpCleanup).size(), 1u);
    }
    for (const Recorded &r : Sent(kOpSocket)) {
      // Zero at offset 56 means a stream socket, which has no queue to give back.
      if (r.u32(56) != 0) {
        EXPECT_TRUE(QueueGone(r.u32(56)));
      }
    }
  }
}

// A stack socket made on a number the library still marks: the stack
// forgets the old socket before the new one is asked for.
TEST_F(SocketTest, StaleMarkUnderNewStackSocket) {
  for (bool queue : {false, true}) {
    SCOPED_TRACE(queue ? "udp" : "tcp");
    stack_->ClearRequests();
    int n = next_free(1)[0];
    stale_mark(n, !queue);
    SocketRecord *old = rec(n);
    // Leaves a value in the old record: the record of the new socket must start from 0 and not
    // inherit the 5.
    old->send_seq = 5;
    int fd = socket(AF_INET, queue ? SOCK_DGRAM : SOCK_STREAM, 0);
    // The kernel hands out the lowest free number, which is the one that was marked.
    ASSERT_EQ(fd, n);
    auto all = stack_->Requests();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].opcode, kOpCleanup);
    EXPECT_EQ(all[0].u32(28), static_cast<uint32_t>(n));
    EXPECT_EQ(all[0].u32(36), 0u);
    EXPECT_EQ(all[1].opcode, kOpSocket);
    EXPECT_EQ(queued(n), queue);
    EXPECT_EQ(proxied(n), !queue);
    ASSERT_NE(rec(n), nullptr);
    EXPECT_EQ(rec(n)->send_seq, 0u);
  }
}

// --- close ------------------------------------------------------------------

TEST_F(SocketTest, CloseOfAThreadQueueIsRefusedQuietly) {
  int qh = tcp::tcp_get_qh();
  ASSERT_GE(qh, 0);
  // Closing the queue would cut the thread off from the stack, so close reports success and leaves
  // the descriptor open. The socket made afterwards proves that the queue still carries requests.
  EXPECT_EQ(close(qh), 0);
  EXPECT_TRUE(kernel_open(qh));
  EXPECT_EQ(SentCount(), 0u);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0) << "the queue must still carry requests";
}

TEST_F(SocketTest, CloseReleasesEverything) {
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    SCOPED_TRACE(type);
    int fd = socket(AF_INET, type, 0);
    ASSERT_GE(fd, 0);
    // Taken before the log is cleared. It is 0 for the stream socket, which therefore skips the
    // queue check at the end.
    uint32_t sap = Sent(kOpSocket).back().u32(56);
    // The clean-up request passes the record's send_seq at offset 36, so a planted value shows
    // that it is read before the record is given up.
    rec(fd)->send_seq = 0x1234;
    stack_->ClearRequests();
    uint32_t closes = netclt_stats[62];
    errno = EXDEV;
    ASSERT_EQ(close(fd), 0);
    EXPECT_EQ(errno, EXDEV);
    auto r = Sent(kOpCleanup);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].u32(12), 1u);
    EXPECT_EQ(r[0].u32(28), static_cast<uint32_t>(fd));
    EXPECT_EQ(r[0].u32(36), 0x1234u);
    EXPECT_EQ(netclt_stats[62], closes + 1);
    EXPECT_FALSE(marked(fd));
    EXPECT_EQ(rec(fd), nullptr);
    EXPECT_FALSE(kernel_open(fd));
    if (sap != 0) {
      EXPECT_TRUE(QueueGone(sap));
    }
  }
}

// The stack refusing the clean-up does not keep the descriptor alive.
TEST_F(SocketTest, CloseGoesOnWhenTheStackRefuses) {
  int fd = Udp();
  uint32_t sap = mts_sap_get(fd);
  // close differs here from zorn_cleanup with release, which keeps the mark and the record when
  // the stack answers ENOENT.
  stack_->Next(kOpCleanup, Answer::Error(ENOENT));
  // The descriptors are counted while the fake stack's hub, in this
  // process, has nothing under way: one that its thread (or the
  // sanitizer's runtime in it) opens for a moment would be counted too.
  stack_->Run([](mts::Hub &) {});
  int fds = open_fds();
  EXPECT_EQ(close(fd), 0);
  EXPECT_FALSE(marked(fd));
  EXPECT_TRUE(QueueGone(sap));
  stack_->Run([](mts::Hub &) {});
  EXPECT_EQ(open_fds(), fds - 1);
}

// A queue socket A and its duplicate B share one queue: whichever closes
// last gives it back.
TEST_F(SocketTest, QueueSocketAndDuplicateCloseOrders) {
  for (bool source_first : {true, false}) {
    SCOPED_TRACE(source_first ? "A then B" : "B then A");
    int a = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(a, 0);
    uint32_t sap = Sent(kOpSocket).back().u32(56);
    int b = dup(a);
    ASSERT_GE(b, 0);
    ASSERT_EQ(rec(a)->dup_count, 1u);
    stack_->ClearRequests();

    // When a closes first, its descriptor, mark and record stay, flagged kRecClosePending, because
    // b still uses the queue; closing b then releases both. When b closes first it goes at once,
    // and a's dup_count falls from 1 to 0.
    if (source_first) {
      ASSERT_EQ(close(a), 0);
      EXPECT_TRUE(queued(a));
      ASSERT_NE(rec(a), nullptr);
      EXPECT_TRUE(rec(a)->flags & kRecClosePending);
      EXPECT_TRUE(kernel_open(a));
      EXPECT_TRUE(HasQueue(sap));
      ASSERT_EQ(close(b), 0);
    } else {
      ASSERT_EQ(close(b), 0);
      EXPECT_FALSE(queued(b));
      EXPECT_EQ(rec(b), nullptr);
      EXPECT_FALSE(kernel_open(b));
      ASSERT_NE(rec(a), nullptr);
      EXPECT_EQ(rec(a)->dup_count, 0u);
      EXPECT_TRUE(kernel_open(a));
      EXPECT_TRUE(HasQueue(sap));
      ASSERT_EQ(close(a), 0);
    }
    // One clean-up request goes out per close call, in call order. That includes a, whose
    // descriptor outlives its own close in the first round.
    auto r = Sent(kOpCleanup);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].u32(28), static_cast<uint32_t>(source_first ? a : b));
    EXPECT_EQ(r[1].u32(28), static_cast<uint32_t>(source_first ? b : a));
    for (int fd : {a, b}) {
      EXPECT_FALSE(marked(fd)) << fd;
      EXPECT_EQ(rec(fd), nullptr) << fd;
      EXPECT_FALSE(kernel_open(fd)) << fd;
    }
    EXPECT_TRUE(QueueGone(sap));
  }
}

// A duplicate of a duplicate: the middle one closed first stays pending
// until the last; the queue still goes when the source closes.
TEST_F(SocketTest, DuplicateChainGivesTheQueueBack) {
  int a = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(a, 0);
  uint32_t sap = Sent(kOpSocket).back().u32(56);
  int b = dup(a);
  int c = dup(b);
  ASSERT_GE(c, 0);
  // b is the source of c, so its close stays pending just as a's does when a closes before its
  // duplicate. Closing c drops b's last duplicate, which releases b, and that in turn brings a's
  // dup_count to 0. Were the release to stop at b, the close of a would stay pending and its queue
  // would leak.
  ASSERT_EQ(close(b), 0);
  EXPECT_TRUE(queued(b));
  ASSERT_EQ(close(c), 0);
  EXPECT_FALSE(queued(b));
  EXPECT_FALSE(kernel_open(b));
  ASSERT_NE(rec(a), nullptr);
  EXPECT_EQ(rec(a)->dup_count, 0u);
  ASSERT_EQ(close(a), 0);
  for (int fd : {a, b, c}) {
    EXPECT_FALSE(marked(fd)) << fd;
    EXPECT_EQ(rec(fd), nullptr) << fd;
  }
  EXPECT_TRUE(QueueGone(sap));
}

TEST_F(SocketTest, CleanupWithRelease) {
  // With release, the word at offset 32 of the reply becomes the return value, 5 here. On an error
  // the result is -1 and the descriptor keeps its mark and record.
  struct Case {
    const char *what;
    Answer answer;
    int rc;
    int err;
    bool kept;
  } cases[] = {
      {"accepted", Reply(0, {{32, 5}}), 5, 0, false},
      {"socket already gone", Answer::Error(ENOENT), -1, ENOENT, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    int fd = Tcp();
    rec(fd)->send_seq = 9;
    stack_->Next(kOpCleanup, c.answer);
    uint32_t errors = netclt_stats[102];
    errno = 0;
    EXPECT_EQ(tcp::zorn_cleanup(fd, true), c.rc);
    if (c.err) {
      EXPECT_EQ(errno, c.err);
    }
    auto r = Sent(kOpCleanup);
    ASSERT_EQ(r.size(), 1u);
    // Unlike close, this path sends 0 and not the record's send_seq of 9.
    EXPECT_EQ(r[0].u32(36), 0u);
    EXPECT_EQ(marked(fd), c.kept);
    EXPECT_EQ(rec(fd) != nullptr, c.kept);
    EXPECT_EQ(netclt_stats[102], errors + (c.kept ? 1 : 0));
    EXPECT_TRUE(kernel_open(fd));  // the descriptor itself is the caller's
    stack_->ClearRequests();
  }
}

TEST_F(SocketTest, CloseAfterTeardownClosesOnlyTheKernelDescriptor) {
  int t = Tcp();
  int u = Udp();
  // Teardown leaves PTCPAUTO at 0, so the closes below do not register the process again. They
  // close the kernel descriptors and send nothing, and the marks and records stay behind.
  tcp_teardown();
  ASSERT_NE(getenv("PTCPAUTO"), nullptr);
  EXPECT_STREQ(getenv("PTCPAUTO"), "0");
  // Looked at before any other call: a number closed here is the next one
  // the kernel hands out, and whichever call gets it cleans the mark.
  int rc[2] = {close(t), close(u)};
  bool open_after[2] = {kernel_open(t), kernel_open(u)};
  bool marked_after[2] = {marked(t), marked(u)};
  bool rec_after[2] = {rec(t) != nullptr, rec(u) != nullptr};
  size_t cleanups = Sent(kOpCleanup).size();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(rc[i], 0) << i;
    EXPECT_FALSE(open_after[i]) << i;
    EXPECT_TRUE(marked_after[i]) << i;
    EXPECT_TRUE(rec_after[i]) << i;
  }
  EXPECT_EQ(cleanups, 0u);
}

// --- addressing and connection calls ----------------------------------------

TEST_F(SocketTest, AddressCopyRules) {
  // Caller's bytes: family first, then a recognisable pattern.
  auto address = [](uint16_t family, size_t size) {
    std::vector<uint8_t> a(size);
    // Byte i holds 0x40 + i, so bytes 8 to 15 are 0x48 to 0x4f and not zero; one that arrives as 0
    // was cleared or not copied. The family then overwrites the first two bytes.
    for (size_t i = 0; i < size; ++i) a[i] = static_cast<uint8_t>(0x40 + i);
    memcpy(a.data(), &family, 2);
    return a;
  };
  // Three rules meet here. At most 32 address bytes are sent, so a length of 64 becomes 32. An
  // AF_INET6 address of 24 or 28 bytes is announced as 32, with the rest of the field zero. In
  // compat mode an AF_INET address has bytes 8 to 15 cleared; the AF_INET6 row of 28 runs in
  // compat mode too and keeps them.
  struct Case {
    const char *what;
    uint16_t family;
    size_t buf;
    socklen_t len;
    int compat;
    uint32_t len_sent;
    size_t copied;
    bool padding_zeroed;
  } cases[] = {
      {"inet, addrlen 64", AF_INET, 64, 64, 0, 32, 32, false},
      {"inet6 of 28", AF_INET6, 28, 28, 1, 32, 28, false},
      {"inet6 of 24", AF_INET6, 24, 24, 0, 32, 24, false},
      {"inet in compat mode", AF_INET, 16, 16, 1, 16, 16, true},
      {"inet outside compat mode", AF_INET, 16, 16, 0, 16, 16, false},
      {"short inet", AF_INET, 4, 4, 1, 4, 4, true},
      // Too short to be an AF_INET6 address: its own length goes, and the
      // stack refuses it as a kernel would.
      {"short inet6", AF_INET6, 12, 12, 0, 12, 12, false},
  };
  int fd = Tcp();
  for (const Case &c : cases) {
    for (uint16_t op : {kOpBind, kOpConnect}) {
      SCOPED_TRACE(std::string(c.what) + (op == kOpBind ? " bind" : " connect"));
      stack_->ClearRequests();
      tcp::compat_mode = c.compat;
      std::vector<uint8_t> a = address(c.family, c.buf);
      const std::vector<uint8_t> original = a;
      auto sa = reinterpret_cast<const struct sockaddr *>(a.data());
      errno = EXDEV;
      ASSERT_EQ(op == kOpBind ? bind(fd, sa, c.len) : connect(fd, sa, c.len), 0) << strerror(errno);
      EXPECT_EQ(errno, EXDEV);
      // The padding is cleared in the request's copy and not in the caller's buffer.
      EXPECT_EQ(a, original);
      auto r = Sent(op);
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(r[0].u32(28), static_cast<uint32_t>(fd));
      EXPECT_EQ(r[0].u32(64), c.len_sent);
      for (size_t i = 0; i < 32; ++i) {
        uint8_t want = i < c.copied ? original[i] : 0;
        if (c.padding_zeroed && i >= 8 && i < 16) want = 0;
        EXPECT_EQ(r[0].bytes[32 + i], want) << "address byte " << i;
      }
    }
  }
}

TEST_F(SocketTest, BadAddressArguments) {
  int fd = Tcp();
  struct sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  auto sa = reinterpret_cast<struct sockaddr *>(&sin);
  socklen_t len16 = 16, negative = static_cast<socklen_t>(-1);
  struct Case {
    const char *what;
    std::function<int()> call;
    int err;
  } cases[] = {
      {"bind null address", [&] { return bind(fd, nullptr, 16); }, EFAULT},
      {"connect null address", [&] { return connect(fd, nullptr, 16); }, EFAULT},
      {"bind negative length", [&] { return bind(fd, sa, static_cast<socklen_t>(-1)); }, EINVAL},
      {"connect length past any address", [&] { return connect(fd, sa, 129); }, EINVAL},
      {"getsockname null length", [&] { return getsockname(fd, sa, nullptr); }, EFAULT},
      {"getpeername null address", [&] { return getpeername(fd, nullptr, &len16); }, EFAULT},
      {"getsockname negative length", [&] { return getsockname(fd, sa, &negative); }, EINVAL},
  };
  // The library refuses these arguments before a request goes out, with EFAULT for a null pointer
  // and EINVAL for a length. The length of 129 is one more than the 128 bytes of a
  // sockaddr_storage, and len16 is a valid length, so the null address is the one fault in its
  // row.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(errno, c.err);
  }
  EXPECT_EQ(SentCount(), 0u);
}

TEST_F(SocketTest, GetNameCopiesWithinCapacity) {
  std::vector<uint8_t> pattern(32);
  for (size_t i = 0; i < 32; ++i) pattern[i] = static_cast<uint8_t>(0xa0 + i);
  // The capacity sent is the caller's length cut to 32, and the copy is the smaller of that and
  // the stack's length: 100 with a reply of 16 copies 16 bytes. The length handed back is the
  // stack's. A buffer of 8 gets 8 bytes and the length 16, which tells the caller that the name
  // was cut.
  struct Case {
    socklen_t len_in;
    uint32_t capacity;
    uint32_t reply_len;
    size_t copied;
  } cases[] = {
      {0, 0, 16, 0}, {8, 8, 16, 8}, {100, 32, 16, 16}, {32, 32, 32, 32}, {16, 16, 0, 0},
  };
  for (uint16_t op : {kOpGetsockname, kOpGetpeername}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::to_string(op) + " len " + std::to_string(c.len_in));
      // A socket of its own: a name the stack told whole is not asked for
      // again.
      int fd = Tcp();
      stack_->ClearRequests();
      stack_->Next(op, ReplyBytes(0, 32, pattern, {{64, c.reply_len}}));
      uint8_t out[128];
      // The pattern runs from 0xa0 to 0xbf, so 0xee marks bytes that were not written, including
      // those past the caller's length.
      memset(out, 0xee, sizeof out);
      socklen_t len = c.len_in;
      auto sa = reinterpret_cast<struct sockaddr *>(out);
      ASSERT_EQ(op == kOpGetsockname ? getsockname(fd, sa, &len) : getpeername(fd, sa, &len), 0);
      auto r = Sent(op);
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(r[0].u32(28), static_cast<uint32_t>(fd));
      EXPECT_EQ(r[0].u32(64), c.capacity);
      EXPECT_EQ(len, c.reply_len);
      for (size_t i = 0; i < sizeof out; ++i) {
        EXPECT_EQ(out[i], i < c.copied ? pattern[i] : 0xee) << "byte " << i;
      }
    }
  }
  // A refused call writes nothing back.
  int fd = Tcp();
  stack_->Next(kOpGetsockname, ReplyBytes(ENOTCONN, 32, pattern, {{64, 16}}));
  uint8_t out[16] = {};
  socklen_t len = sizeof out;
  EXPECT_EQ(getsockname(fd, reinterpret_cast<struct sockaddr *>(out), &len), -1);
  EXPECT_EQ(errno, ENOTCONN);
  EXPECT_EQ(len, sizeof out);
  // The refused reply held 0xa0 for this byte, so a 0 shows that the name was not copied out.
  EXPECT_EQ(out[0], 0);
}

TEST_F(SocketTest, ConnectKeepsTheReportedStateWhateverTheAnswer) {
  struct Case {
    int32_t error;
    uint32_t state;
  } cases[] = {{0, 0x2}, {ECONNREFUSED, 0x20}, {EINPROGRESS, 0x4}};
  // One socket serves the three rows. The state at offset 72 differs from row to row, so a record
  // that was not updated on an error would still show the previous one. A success raises counter
  // 39 and a failure counter 102.
  int fd = Tcp();
  struct sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.error);
    stack_->Next(kOpConnect, Reply(c.error, {{72, c.state}}));
    uint32_t ok = netclt_stats[39], errors = netclt_stats[102];
    int rc = connect(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin);
    EXPECT_EQ(rc, c.error ? -1 : 0);
    if (c.error) {
      EXPECT_EQ(errno, c.error);
    }
    EXPECT_EQ(rec(fd)->so_state, c.state);
    EXPECT_EQ(netclt_stats[39], ok + (c.error ? 0 : 1));
    EXPECT_EQ(netclt_stats[102], errors + (c.error ? 1 : 0));
  }
}

TEST_F(SocketTest, ListenAndShutdownCarryTheirArgument) {
  int fd = Udp();
  // The library does not judge these values: a backlog of -1 and a shutdown mode of 9 reach the
  // stack unchanged, and the error is the stack's.
  struct Case {
    uint16_t op;
    int value;
    int32_t error;
  } cases[] = {{kOpListen, 7, 0}, {kOpListen, -1, EOPNOTSUPP}, {kOpShutdown, SHUT_WR, 0},
               {kOpShutdown, 9, EINVAL}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.op) + " " + std::to_string(c.value));
    stack_->ClearRequests();
    if (c.error) stack_->Next(c.op, Answer::Error(c.error));
    errno = EXDEV;
    int rc = c.op == kOpListen ? listen(fd, c.value) : shutdown(fd, c.value);
    EXPECT_EQ(rc, c.error ? -1 : 0);
    EXPECT_EQ(errno, c.error ? c.error : EXDEV);
    auto r = Sent(c.op);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].u32(28), static_cast<uint32_t>(fd));
    EXPECT_EQ(static_cast<int32_t>(r[0].u32(32)), c.value);
  }
}

// A marked descriptor while the process is not registered and PTCPAUTO does
// not ask for it: calls of shape A refuse, calls of shape B go to the
// kernel; nothing reaches the stack.
TEST_F(SocketUnregisteredTest, MarkedDescriptorWhileNotSetUp) {
  int fd = os_syscall_open("/dev/null", O_RDWR, 0);
  ASSERT_GE(fd, 0);
  tcp::mark_fd(fd, tcp::FdKind::kPlaceholder);
  struct sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  auto sa = reinterpret_cast<struct sockaddr *>(&sin);
  socklen_t len = sizeof sin;
  int v = 1;
  // The order matters at the end: the ioctl row sets FD_CLOEXEC with FIOCLEX, and the fcntl row
  // succeeds only if it finds that flag. The descriptor is /dev/null, so a shutdown passed to the
  // kernel fails with ENOTSOCK, which tells it apart from the library's EACCES.
  struct Case {
    const char *what;
    std::function<int()> call;
    int err;  // 0: the call succeeds in the kernel
  } cases[] = {
      {"bind", [&] { return bind(fd, sa, sizeof sin); }, EACCES},
      {"connect", [&] { return connect(fd, sa, sizeof sin); }, EACCES},
      {"listen", [&] { return listen(fd, 1); }, EACCES},
      {"getsockname", [&] { return getsockname(fd, sa, &len); }, EACCES},
      {"getpeername", [&] { return getpeername(fd, sa, &len); }, EACCES},
      {"setsockopt", [&] { return setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, sizeof v); }, EACCES},
      {"getsockopt", [&] { return getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, &len); }, EACCES},
      {"shutdown", [&] { return shutdown(fd, SHUT_RDWR); }, ENOTSOCK},
      {"ioctl", [&] { return ioctl(fd, FIOCLEX, nullptr); }, 0},
      {"fcntl", [&] { return fcntl(fd, F_GETFD) & FD_CLOEXEC ? 0 : -1; }, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    int rc = c.call();
    EXPECT_EQ(rc, c.err ? -1 : 0);
    EXPECT_EQ(errno, c.err);
  }
  EXPECT_EQ(netclt_stats[66], 1u);
  EXPECT_EQ(close(fd), 0);
  EXPECT_FALSE(kernel_open(fd));
  EXPECT_EQ(SentCount(), 0u);
  EXPECT_EQ(tcp_is_setup_done(), 0);
}

}  // namespace
}  // namespace lifecycle_test
