// Readiness of fast TCP sockets against the fake stack: the fast checks of
// select (select_fast_tcp_sockets, zorn_socklib_populate_r_fd_list), select
// and poll waiting on them, and the fast steps of accept, dup and fork.
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>

#include "src/frame/handover.h"
#include "tests/unit/fast_fixture.h"

namespace tcp_test {
namespace {

using FastReadyTest = FastTcpTest;

uint32_t raw32(const void *p, size_t off) {
  uint32_t v;
  memcpy(&v, static_cast<const uint8_t *>(p) + off, 4);
  return v;
}
uint32_t entry_fd(const ReadyFdEntry &e) { return raw32(&e, kAtEntryFd) & 0xffff; }
uint32_t entry_bytes(const ReadyFdEntry &e) { return raw32(&e, kAtEntryBytes) & 0xffff; }
uint8_t entry_valid(const ReadyFdEntry &e) { return reinterpret_cast<const uint8_t *>(&e)[kAtEntryValid]; }

struct Sets {
  uint32_t r[kMapWords] = {}, w[kMapWords] = {}, e[kMapWords] = {};
  fd_set *rd() { return reinterpret_cast<fd_set *>(r); }
  fd_set *wr() { return reinterpret_cast<fd_set *>(w); }
  fd_set *ex() { return reinterpret_cast<fd_set *>(e); }
};
void set(uint32_t *s, int fd) { s[fd / 32] |= 1u << (fd % 32); }
bool has(const uint32_t *s, int fd) { return (s[fd / 32] >> (fd % 32)) & 1u; }

// One fast TCP socket per case, asked about for reading and writing.
TEST_F(FastReadyTest, FastCheckTable) {
  struct Case {
    const char *what;
    uint32_t held, held_len, held_off;
    uint32_t state, hiwat, cc, mbmax, mbcnt, lowat;
    uint16_t flags;
    uint32_t so_error;
    bool readable, writable;
    uint32_t read_bytes, write_bytes;
  } cases[] = {
      {"held 600", 1, 1000, 400, 0x2, 16384, 15000, 131072, 0, 2048, 0, 0, true, false, 600, 0},
      {"space 1384, low-water 1000", 0, 0, 0, 0x2, 16384, 15000, 131072, 0, 1000, 0, 0, false, true, 0, 1384},
      {"not connected", 0, 0, 0, 0, 16384, 0, 131072, 0, 1, 0, 0, false, false, 0, 0},
      {"space shown as 65535", 0, 0, 0, 0x2, 1u << 20, 0, 1u << 21, 0, 1, 0, 0, false, true, 0, 65535},
      // A receive or a send that answers at once is ready.
      {"end delivered", 0, 0, 0, 0x2, 16384, 16384, 131072, 0, 2048, tcp::SOCKREC_RX_END, 0, true, false, 0, 0},
      {"error waiting", 0, 0, 0, 0, 16384, 16384, 131072, 0, 2048, 0, ECONNRESET, true, true, 0, 0},
      {"sending ended", 0, 0, 0, 0x12, 16384, 16384, 131072, 0, 2048, 0, 0, false, true, 0, 0},
  };
  int fd = FastSocket();
  int kernel = open("/dev/null", O_RDONLY);
  ASSERT_GE(kernel, 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SocketRecord *r = Rec(fd);
    r->rx_held = c.held;
    r->rx_held_len = c.held_len;
    r->rx_held_off = c.held_off;
    r->so_state = c.state;
    r->flags = c.flags;
    r->so_error = c.so_error;
    Window(fd, c.hiwat, c.cc, c.mbmax, c.mbcnt, c.lowat);
    Sets s;
    for (uint32_t *x : {s.r, s.w, s.e}) {
      set(x, fd);
      set(x, kernel);
    }
    int nfds = (fd > kernel ? fd : kernel) + 1;
    std::vector<ReadyFdEntry> rl(nfds), wl(nfds);
    memset(rl.data(), 0xee, rl.size() * sizeof rl[0]);
    int nr = -1, nw = -1;
    int n = select_fast_tcp_sockets(nfds, s.rd(), s.wr(), s.ex(), rl.data(), wl.data(), &nr, &nw);
    EXPECT_EQ(n, int(c.readable) + int(c.writable));
    EXPECT_EQ(nr, int(c.readable));
    EXPECT_EQ(nw, int(c.writable));
    EXPECT_EQ(has(s.r, fd), c.readable);
    EXPECT_EQ(has(s.w, fd), c.writable);
    EXPECT_FALSE(has(s.e, fd));
    for (uint32_t *x : {s.r, s.w, s.e}) EXPECT_FALSE(has(x, kernel)) << "a kernel descriptor stays";
    if (c.readable) {
      EXPECT_EQ(entry_fd(rl[0]), uint32_t(fd));
      EXPECT_EQ(entry_bytes(rl[0]), c.read_bytes);
      EXPECT_EQ(entry_valid(rl[0]), 1);
    } else {
      EXPECT_EQ(entry_valid(rl[0]), 0) << "the list is cleared";
    }
    if (c.writable) {
      EXPECT_EQ(entry_fd(wl[0]), uint32_t(fd));
      EXPECT_EQ(entry_bytes(wl[0]), c.write_bytes);
    }
    Rec(fd)->rx_held = 0;
    // Without lists the counts are still reported.
    Sets again;
    set(again.r, fd);
    set(again.w, fd);
    Rec(fd)->rx_held = c.held;
    EXPECT_EQ(select_fast_tcp_sockets(nfds, again.rd(), again.wr(), nullptr, nullptr, nullptr, &nr, &nw),
              n);
    EXPECT_EQ(nr + nw, n);
  }
  Rec(fd)->rx_held = 0;
  Rec(fd)->flags = 0;
  Rec(fd)->so_error = 0;
  // nfds 0: nothing cleared or written, the control queue still processed.
  Control(ctrl_msg({kCtrlState, uint32_t(fd), Rec(fd)->so_id, 0, 0x2}));
  ASSERT_TRUE(WaitQueued(tcp::ctrl_queue_fd, 1));
  ReadyFdEntry untouched[1];
  memset(untouched, 0xee, sizeof untouched);
  int nr = 5, nw = 5;
  EXPECT_EQ(select_fast_tcp_sockets(0, nullptr, nullptr, nullptr, untouched, untouched, &nr, &nw), 0);
  EXPECT_EQ(nr + nw, 0);
  EXPECT_EQ(reinterpret_cast<uint8_t *>(untouched)[0], 0xee);
  EXPECT_EQ(stat(154), 1u);
  close(kernel);
}

TEST_F(FastReadyTest, QueuedDataIsTheKernelsToReportAndIsCountedInTheList) {
  int fd = FastSocket();
  Deliver(fd, data_msg(pattern(300, 1)));
  Deliver(fd, data_msg(pattern(500, 2)));
  ASSERT_TRUE(WaitQueued(fd, 2));
  Sets s;
  set(s.r, fd);
  int nr, nw;
  EXPECT_EQ(select_fast_tcp_sockets(fd + 1, s.rd(), nullptr, nullptr, nullptr, nullptr, &nr, &nw), 0);
  EXPECT_FALSE(has(s.r, fd));
  // The list counts what is queued, less 112 bytes a message.
  set(s.r, fd);
  std::vector<ReadyFdEntry> rl(fd + 1);
  uint8_t info[kMtsInfoSize];
  ASSERT_EQ(mts_sap_info_get(fd, info), 0);
  uint32_t bytes = raw32(info, kMtsInfoBytesOffset), msgs = raw32(info, kMtsInfoMsgsOffset);
  ASSERT_EQ(msgs, 2u);
  EXPECT_EQ(zorn_socklib_populate_r_fd_list(fd + 1, s.rd(), rl.data()), 1);
  EXPECT_EQ(entry_fd(rl[0]), uint32_t(fd));
  int64_t want = int64_t(bytes) - 112 * 2;
  EXPECT_EQ(entry_bytes(rl[0]), want < 0 ? 0 : uint32_t(want));
  // A held part adds its bytes.
  uint8_t buf[100];
  ASSERT_EQ(recv(fd, buf, sizeof buf, 0), 100);
  EXPECT_EQ(zorn_socklib_populate_r_fd_list(fd + 1, s.rd(), rl.data()), 1);
  ASSERT_EQ(mts_sap_info_get(fd, info), 0);
  want = 200 + int64_t(raw32(info, kMtsInfoBytesOffset)) - 112;
  EXPECT_EQ(entry_bytes(rl[0]), want < 200 ? 200 : uint32_t(want));
  // Closed, the socket gives its held message back.
  stack_->Next(kOpCleanup, Answer::Ok());
  EXPECT_EQ(close(fd), 0);
}

TEST_F(FastReadyTest, SelectAndPollWaitForFastSockets) {
  int fd = FastSocket();
  uint32_t id = Rec(fd)->so_id;
  // Room now: write interest is answered at once.
  fd_set w;
  FD_ZERO(&w);
  FD_SET(fd, &w);
  struct timeval tv = {5, 0};
  EXPECT_EQ(select(fd + 1, nullptr, &w, nullptr, &tv), 1);
  EXPECT_TRUE(FD_ISSET(fd, &w));

  // No room: the control queue is watched. An update that does not make
  // room starts a new pass for the time left; one that does wakes it.
  Window(fd, 16384, 16384, 131072, 0, 2048);
  std::thread updates([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Control(ctrl_msg({kCtrlWindow, uint32_t(fd), id, 0, 0, 131072, 0, 100}));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Control(ctrl_msg({kCtrlWindow, uint32_t(fd), id, 0, 0, 131072, 0, 4000}));
  });
  FD_ZERO(&w);
  FD_SET(fd, &w);
  tv = {5, 0};
  EXPECT_EQ(select(fd + 1, nullptr, &w, nullptr, &tv), 1);
  EXPECT_TRUE(FD_ISSET(fd, &w));
  EXPECT_FALSE(FD_ISSET(tcp::ctrl_queue_fd, &w));
  updates.join();
  EXPECT_GE(stat(151), 1u);
  EXPECT_EQ(Rec(fd)->snd.cc, 16384u - 4100u);

  // No room and no update: the time runs out.
  Window(fd, 16384, 16384, 131072, 0, 2048);
  FD_ZERO(&w);
  FD_SET(fd, &w);
  tv = {0, 200000};
  EXPECT_EQ(select(fd + 1, nullptr, &w, nullptr, &tv), 0);

  // Reading: a held message answers at once; queued data wakes the kernel.
  struct pollfd p = {fd, POLLIN | POLLOUT, 0};
  EXPECT_EQ(poll(&p, 1, 100), 0);
  Deliver(fd, data_msg(pattern(100, 3)));
  EXPECT_EQ(poll(&p, 1, 5000), 1);
  EXPECT_EQ(p.revents & POLLIN, POLLIN);
  uint8_t buf[10];
  ASSERT_EQ(recv(fd, buf, sizeof buf, 0), 10);
  ASSERT_TRUE(WaitQueued(fd, 0));
  p.revents = 0;
  EXPECT_EQ(poll(&p, 1, 0), 1) << "the held rest is readable";
  fd_set r;
  FD_ZERO(&r);
  FD_SET(fd, &r);
  tv = {0, 0};
  EXPECT_EQ(select(fd + 1, &r, nullptr, nullptr, &tv), 1);
  // The record owns the held message until the socket is closed.
  stack_->Next(kOpCleanup, Answer::Ok());
  EXPECT_EQ(close(fd), 0);
}

// The transport's answer to keeping a queue readable can come after the
// message it was for has been read: an empty packet that makes the queue's
// descriptor readable with nothing for a receive. select takes it off and
// waits on; a blocking receive that it wakes takes it off and sleeps again.
TEST_F(FastReadyTest, LateEmptyPacketIsNoData) {
  int fd = FastSocket();
  ASSERT_EQ(mts_nudge(fd), 0);
  struct pollfd p = {fd, POLLIN, 0};
  ASSERT_EQ(os_syscall_poll(&p, 1, 5000), 1) << "the empty packet came";
  fd_set r;
  FD_ZERO(&r);
  FD_SET(fd, &r);
  struct timeval tv = {0, 200000};
  EXPECT_EQ(select(fd + 1, &r, nullptr, nullptr, &tv), 0);
  EXPECT_EQ(os_syscall_poll(&p, 1, 0), 0) << "taken off";

  ASSERT_EQ(mts_nudge(fd), 0);
  ASSERT_EQ(os_syscall_poll(&p, 1, 5000), 1);
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Deliver(fd, data_msg(pattern(10, 7)));
  });
  struct timespec cpu0, cpu1;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
  uint8_t buf[16];
  EXPECT_EQ(recv(fd, buf, sizeof buf, 0), 10);
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
  later.join();
  double cpu_ms = (cpu1.tv_sec - cpu0.tv_sec) * 1e3 + (cpu1.tv_nsec - cpu0.tv_nsec) / 1e6;
  // A receive that went on finding the descriptor readable would spend the
  // 300 ms turning.
  EXPECT_LT(cpu_ms, 100.0);
  stack_->Next(kOpCleanup, Answer::Ok());
  EXPECT_EQ(close(fd), 0);
}

// epoll reads a fast TCP socket's readiness from its record, not from the
// stack: the window's room (an edge again once a send found it full and an
// update gave room back), data, and the end of the stream as a hang-up of
// the peer.
TEST_F(FastReadyTest, EpollSeesTheWindowDataAndTheEnd) {
  int fd = FastSocket();
  uint32_t id = Rec(fd)->so_id;
  Rec(fd)->flags |= tcp::SOCKREC_NONBLOCK;
  int ep = epoll_create1(0);
  ASSERT_GE(ep, 0);
  struct epoll_event ev = {EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, {.u64 = 77}};
  ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev), 0);
  EXPECT_TRUE(stack_->Requests(kOpEpollCtl).empty());
  struct epoll_event out[4];
  ASSERT_EQ(epoll_wait(ep, out, 4, 0), 1);
  EXPECT_EQ(out[0].events, uint32_t(EPOLLOUT));
  EXPECT_EQ(out[0].data.u64, 77u);
  EXPECT_EQ(epoll_wait(ep, out, 4, 0), 0) << "the edge was told";

  Window(fd, 16384, 16384, 131072, 0, 2048);
  uint8_t buf[100] = {};
  EXPECT_EQ(send(fd, buf, sizeof buf, 0), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(epoll_wait(ep, out, 4, 0), 0);
  std::thread update([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Control(ctrl_msg({kCtrlWindow, uint32_t(fd), id, 0, 0, 131072, 0, 4000}));
  });
  ASSERT_EQ(epoll_wait(ep, out, 4, 5000), 1);
  update.join();
  EXPECT_EQ(out[0].events, uint32_t(EPOLLOUT));
  // The window fills and comes back between two looks, which both find
  // room: still an edge.
  Window(fd, 16384, 16384, 131072, 0, 2048);
  EXPECT_EQ(send(fd, buf, sizeof buf, 0), -1);
  Control(ctrl_msg({kCtrlWindow, uint32_t(fd), id, 0, 0, 131072, 0, 4000}));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(epoll_wait(ep, out, 4, 2000), 1);
  EXPECT_EQ(out[0].events, uint32_t(EPOLLOUT));

  Deliver(fd, data_msg(pattern(100, 3)));
  ASSERT_EQ(epoll_wait(ep, out, 4, 5000), 1);
  EXPECT_EQ(out[0].events & (EPOLLIN | EPOLLRDHUP), uint32_t(EPOLLIN));
  ASSERT_EQ(recv(fd, buf, sizeof buf, 0), 100);
  Deliver(fd, data_msg({}));
  ASSERT_EQ(epoll_wait(ep, out, 4, 5000), 1);
  EXPECT_EQ(out[0].events & (EPOLLIN | EPOLLRDHUP), uint32_t(EPOLLIN | EPOLLRDHUP));
  EXPECT_EQ(close(ep), 0);
  stack_->Next(kOpCleanup, Answer::Ok());
  EXPECT_EQ(close(fd), 0);
}

// An edge-triggered entry hears of each message once. A receive that
// keeps part of a message asks the transport to keep the queue readable,
// and the empty packet that does it comes after the edge was told: no new
// edge, as the kernel tells none for bytes still unread. A message that
// arrives and is read between two looks is still an edge, which then tells
// what else the socket shows (here its room), as the kernel's epoll does.
TEST_F(FastReadyTest, EpollEdgeIsAMessageNotAPacket) {
  int fd = FastSocket();
  Rec(fd)->flags |= tcp::SOCKREC_NONBLOCK;
  int ep = epoll_create1(0);
  ASSERT_GE(ep, 0);
  struct epoll_event ev = {EPOLLIN | EPOLLET, {.u64 = 9}};
  ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev), 0);
  struct epoll_event out[4];
  EXPECT_EQ(epoll_wait(ep, out, 4, 0), 0);
  Deliver(fd, data_msg(pattern(100, 5)));
  ASSERT_EQ(epoll_wait(ep, out, 4, 5000), 1);
  EXPECT_EQ(out[0].events, uint32_t(EPOLLIN));
  EXPECT_EQ(epoll_wait(ep, out, 4, 0), 0) << "the edge was told";

  uint8_t buf[256];
  ASSERT_EQ(recv(fd, buf, 10, 0), 10);
  struct pollfd p = {fd, POLLIN, 0};
  ASSERT_EQ(os_syscall_poll(&p, 1, 5000), 1) << "the empty packet came";
  EXPECT_EQ(epoll_wait(ep, out, 4, 0), 0) << "an empty packet is no edge";

  Deliver(fd, data_msg(pattern(100, 6)));
  ASSERT_EQ(epoll_wait(ep, out, 4, 5000), 1) << "the next message is one";
  EXPECT_EQ(out[0].events, uint32_t(EPOLLIN));
  EXPECT_EQ(epoll_wait(ep, out, 4, 0), 0);
  ASSERT_EQ(recv(fd, buf, sizeof buf, 0), 190);
  ASSERT_EQ(recv(fd, buf, sizeof buf, 0), -1);
  EXPECT_EQ(errno, EAGAIN);

  ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
  ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev), 0);
  ASSERT_EQ(epoll_wait(ep, out, 4, 0), 1);
  EXPECT_EQ(out[0].events, uint32_t(EPOLLOUT));
  EXPECT_EQ(epoll_wait(ep, out, 4, 0), 0);
  Deliver(fd, data_msg(pattern(30, 7)));
  ASSERT_TRUE(WaitQueued(fd, 1));
  ASSERT_EQ(recv(fd, buf, sizeof buf, 0), 30);
  ASSERT_EQ(epoll_wait(ep, out, 4, 0), 1) << "a message read between two looks";
  EXPECT_EQ(out[0].events, uint32_t(EPOLLOUT));
  EXPECT_EQ(close(ep), 0);
  stack_->Next(kOpCleanup, Answer::Ok());
  EXPECT_EQ(close(fd), 0);
}

// The waiting thread's voluntary context switches so far: each sleep that
// ends is one.
long voluntary_switches() {
  FILE *f = fopen("/proc/thread-self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long n = -1;
  while (fgets(line, sizeof line, f) != nullptr)
    if (sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1) break;
  fclose(f);
  return n;
}

// An epoll_wait on a fast TCP socket that waits for room sleeps until the
// window update comes on the control queue, not in slices: its thread
// wakes a few times, not once per tick.
TEST_F(FastReadyTest, EpollWaitForRoomSleepsUntilTheUpdate) {
  int fd = FastSocket();
  uint32_t id = Rec(fd)->so_id;
  Rec(fd)->flags |= tcp::SOCKREC_NONBLOCK;
  int ep = epoll_create1(0);
  ASSERT_GE(ep, 0);
  struct epoll_event ev = {EPOLLOUT, {.u64 = 5}};
  ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev), 0);
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    Window(fd, 16384, 16384, 131072, 0, 2048);
    struct epoll_event out[4];
    ASSERT_EQ(epoll_wait(ep, out, 4, 0), 0);
    std::atomic<bool> waiting{false};
    long woke = -1;
    int got = -1;
    std::thread waiter([&] {
      long before = voluntary_switches();
      waiting = true;
      got = epoll_wait(ep, out, 4, 20000);
      woke = voluntary_switches() - before;
    });
    while (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    Control(ctrl_msg({kCtrlWindow, uint32_t(fd), id, 0, 0, 131072, 0, 4000}));
    waiter.join();
    ASSERT_EQ(got, 1);
    EXPECT_EQ(out[0].events, uint32_t(EPOLLOUT));
    EXPECT_EQ(Rec(fd)->snd.cc, 16384u - 4000u);
    // 400 ms of 10 ms slices would be 40. The second round finds the
    // control queue's registration of the first spent and arms it again.
    EXPECT_LT(woke, 10);
  }
  EXPECT_EQ(close(ep), 0);
  stack_->Next(kOpCleanup, Answer::Ok());
  EXPECT_EQ(close(fd), 0);
}

// FIONBIO on a fast TCP socket reaches the stack (whose accept and connect
// answer at once on a non-blocking socket) and the record; FIONREAD counts
// the bytes queued and held, which only the library knows.
TEST_F(FastReadyTest, IoctlOnAFastSocket) {
  int fd = FastSocket();
  stack_->Next(kOpIoctl, Answer::Ok());
  int on = 1;
  ASSERT_EQ(ioctl(fd, FIONBIO, &on), 0);
  Recorded r = Only(kOpIoctl);
  EXPECT_EQ(r.u32(kAtCtlCmd), uint32_t(FIONBIO));
  EXPECT_EQ(r.u32(kAtCtlArg), 1u);
  EXPECT_TRUE(Rec(fd)->flags & tcp::SOCKREC_NONBLOCK);
  stack_->ClearRequests();
  int n = -1;
  ASSERT_EQ(ioctl(fd, FIONREAD, &n), 0);
  EXPECT_EQ(n, 0);
  Deliver(fd, data_msg(pattern(100, 4)));
  ASSERT_TRUE(WaitQueued(fd, 1));
  uint8_t buf[10];
  ASSERT_EQ(recv(fd, buf, sizeof buf, 0), 10);
  ASSERT_EQ(ioctl(fd, FIONREAD, &n), 0);
  EXPECT_EQ(n, 90) << "the held rest";
  EXPECT_TRUE(stack_->Requests(kOpIoctl).empty());
  stack_->Next(kOpCleanup, Answer::Ok());
  EXPECT_EQ(close(fd), 0);
}

// Before an exec, a fast TCP socket on a standard descriptor is handed
// over (its host socket put in its place) only while nothing of its stream
// waits in the library: bytes on its queue stay the library's to deliver.
TEST_F(FastReadyTest, ExecHandsOverAStandardDescriptorWithNothingWaiting) {
  int fd = FastSocket();
  int saved = os_syscall_fcntl(0, F_DUPFD_CLOEXEC, 100);
  ASSERT_GE(saved, 0);
  stack_->Next(kOpDup, Answer::Ok());
  ASSERT_EQ(dup2(fd, 0), 0);
  Deliver(fd, data_msg(pattern(5, 1)));
  ASSERT_TRUE(WaitQueued(fd, 1));
  stack_->ClearRequests();
  tcp::tcp_handover_std();
  EXPECT_TRUE(stack_->Requests(kOpHandover).empty()) << "bytes wait on its queue";
  EXPECT_TRUE(tcp::fd_in_queue_map(0));
  uint8_t buf[8];
  ASSERT_EQ(recv(0, buf, sizeof buf, 0), 5);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  stack_->Next(kOpHandover, Answer::Ok().PassFd(sv[0]));
  tcp::tcp_handover_std();
  EXPECT_EQ(Only(kOpHandover).u32(kAtFd), 0u);
  EXPECT_FALSE(tcp::fd_in_queue_map(0));
  EXPECT_FALSE(tcp::fd_owned(0));
  ASSERT_EQ(os_syscall_write(sv[1], "x", 1), 1);
  ASSERT_EQ(os_syscall_read(0, buf, 1), 1) << "descriptor 0 is the host socket";
  EXPECT_EQ(buf[0], 'x');
  os_syscall_dup2(saved, 0);
  os_syscall_close(saved);
  for (int s : sv) os_syscall_close(s);
  stack_->Next(kOpCleanup, Answer::Ok());
  EXPECT_EQ(close(fd), 0);
}

// A fast TCP listener waits for its connection notice without its lock: a
// call on the listener from another thread goes ahead meanwhile.
TEST_F(FastReadyTest, AcceptWaitsForTheNoticeWithoutTheLock) {
  int lfd = FastSocket();
  Rec(lfd)->so_state = 0;
  std::atomic<int> nfd{-2};
  stack_->Next(kOpAccept, Answer::Ok());
  std::thread acceptor([&] { nfd = accept(lfd, nullptr, nullptr); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(nfd.load(), -2);
  EXPECT_TRUE(stack_->Requests(kOpAccept).empty());
  stack_->Next(kOpGetsockopt, Answer::Ok());
  int v;
  socklen_t len = sizeof v;
  auto t0 = Clock::now();
  EXPECT_EQ(getsockopt(lfd, SOL_SOCKET, SO_ERROR, &v, &len), 0);
  {
    tcp::FdLockGuard lock(lfd, "test");
    EXPECT_TRUE(lock.ok());
  }
  EXPECT_LT(ms_since(t0), 1000);
  Deliver(lfd, notice_msg(0x2, 0, 0x80));
  acceptor.join();
  ASSERT_GE(nfd.load(), 0);
  EXPECT_EQ(Rec(lfd)->so_state, 0x80u);
  EXPECT_TRUE(tcp::fd_in_queue_map(nfd));
  Recorded a = Only(kOpAccept);
  EXPECT_EQ(a.u32(kAtAcceptQueueNode), kStackNode);
  EXPECT_EQ(a.u32(kAtAcceptQueueSap), mts_sap_get(nfd));
  EXPECT_EQ(Rec(nfd)->so_id, a.u32(kAtAcceptSoId));
  EXPECT_EQ(Rec(nfd)->so_state & 0x2, 0x2u);
  EXPECT_EQ(Rec(nfd)->type, 1);
  ASSERT_NE(Rec(nfd)->fast_tcp_buf, nullptr);
}

// An accept on a fast TCP listener that has no descriptor to give fails
// with EMFILE and leaves the connection notice on the listener's queue:
// the listener stays readable, as the kernel's does, and the next accept
// takes the connection.
TEST_F(FastReadyTest, AcceptOutOfDescriptorsKeepsTheConnection) {
  int lfd = FastSocket();
  Rec(lfd)->so_state = 0;
  Deliver(lfd, notice_msg(0x2, 0, 0x80));
  ASSERT_TRUE(WaitQueued(lfd, 1));
  int lowest = dup(0);
  ASSERT_GE(lowest, 0);
  close(lowest);
  struct rlimit lim, was;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
  lim = was;
  lim.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  int nfd = accept(lfd, nullptr, nullptr);
  int err = errno;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
  EXPECT_EQ(nfd, -1);
  EXPECT_EQ(err, EMFILE);
  EXPECT_TRUE(stack_->Requests(kOpAccept).empty());
  struct pollfd p = {lfd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 1) << "the connection notice is gone";
  stack_->Next(kOpAccept, Answer::Ok());
  nfd = accept(lfd, nullptr, nullptr);
  ASSERT_GE(nfd, 0);
  EXPECT_EQ(Rec(lfd)->so_state, 0x80u);
  EXPECT_TRUE(tcp::fd_in_queue_map(nfd));
  EXPECT_EQ(Only(kOpAccept).u32(kAtAcceptQueueSap), mts_sap_get(nfd));
}

// A duplicate works through the queue and the record of the socket it
// duplicates: its data, its window and its flags are that socket's.
TEST_F(FastReadyTest, DuplicateIsTheSameSocket) {
  int fd = FastSocket();
  stack_->Next(kOpDup, Answer::Ok());
  int nfd = dup(fd);
  ASSERT_GE(nfd, 0);
  EXPECT_TRUE(tcp::fd_in_queue_map(nfd));
  EXPECT_EQ(Rec(nfd)->flags, tcp::SOCKREC_IS_DUP);
  EXPECT_EQ(Rec(nfd)->so_id, Rec(fd)->so_id);
  EXPECT_EQ(Rec(fd)->dup_count, 1u);
  // Non-blocking set through the duplicate holds for both numbers.
  stack_->Next(kOpFcntl, Answer::Ok().Edit([](std::vector<uint8_t> &r) {
    put32(r, kAtCtlCmd, F_SETFL);
    put32(r, kAtCtlArg, O_NONBLOCK);
  }));
  ASSERT_EQ(fcntl(nfd, F_SETFL, O_NONBLOCK), 0);
  EXPECT_TRUE(Rec(fd)->flags & tcp::SOCKREC_NONBLOCK);
  uint8_t buf[10];
  EXPECT_EQ(recv(fd, buf, sizeof buf, 0), -1);
  EXPECT_EQ(errno, EAGAIN);
  Deliver(fd, data_msg(pattern(20, 1)));
  ASSERT_TRUE(WaitQueued(fd, 1));
  EXPECT_EQ(recv(nfd, buf, sizeof buf, 0), 10);
  EXPECT_EQ(recv(fd, buf, sizeof buf, 0), 10);
  EXPECT_EQ(send(nfd, "abc", 3, 0), 3);
  auto sent = WaitFast(kFastTxData, 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].u32(kAtFastFd), static_cast<uint32_t>(fd));
  EXPECT_EQ(Rec(fd)->snd.cc, 3u);
  Sets s;
  set(s.w, nfd);
  EXPECT_EQ(select_fast_tcp_sockets(nfd + 1, nullptr, s.wr(), nullptr, nullptr, nullptr, nullptr, nullptr), 1);
  EXPECT_TRUE(has(s.w, nfd));
}

// A forked child binds a control queue of its own on the same descriptor,
// before it first takes anything from it, and announces it; its copies of
// the records start from an empty window and hold no message of the
// parent's.
TEST_F(FastReadyTest, ForkedChildAnnouncesItsOwnControlQueue) {
  stack_->Always(kOpFork, Answer::Ok());
  stack_->Always(kOpSocklibInit, Answer::Ok());
  int fd = FastSocket();
  Rec(fd)->snd.cc = 5000;
  Deliver(fd, data_msg(pattern(100, 1)));
  ASSERT_TRUE(WaitQueued(fd, 1));
  uint8_t buf[10];
  ASSERT_EQ(recv(fd, buf, sizeof buf, 0), 10);
  int ctrl = tcp::ctrl_queue_fd;
  stack_->ClearRequests();
  // The child's registration: the stack's view of the descriptors it holds.
  stack_->Next(kOpRegister, Answer::Ok().Length(kRegReplySize).Edit([fd](std::vector<uint8_t> &r) {
    put32(r, kAtFd, 1);
    set_bit(r, kAtQueueMap, fd);
    set_bit(r, kAtStreamMap, fd);
  }));
  pid_t pid = fork();
  if (pid == 0) {
    bool ok = Rec(fd)->snd.cc == 0 && Rec(fd)->rx_held == 0 && tcp::fast_tcp_enabled == 1;
    tcp::zorn_fast_tcp_process_ctrl_q(0);
    ok = ok && tcp::ctrl_queue_fd == ctrl && mts_sap_get(ctrl) != ctrl_sap_ && mts_sap_get(ctrl) != 0 &&
         (fcntl(ctrl, F_GETFD) & FD_CLOEXEC);
    _exit(ok ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<Recorded> inits;
  for (const Recorded &r : stack_->Requests(kOpSocklibInit))
    if (r.cred.pid == pid) inits.push_back(r);
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_NE(inits[0].u32(kAtSocklibSap), ctrl_sap_);
  EXPECT_EQ(inits[0].u32(kAtSocklibNode), kStackNode);
  // The parent keeps its own.
  EXPECT_EQ(mts_sap_get(ctrl), ctrl_sap_);
  EXPECT_EQ(Rec(fd)->snd.cc, 5000u);
  EXPECT_EQ(Rec(fd)->rx_held, 1u);
  stack_->Next(kOpCleanup, Answer::Ok());
  EXPECT_EQ(close(fd), 0);
}

}  // namespace
}  // namespace tcp_test
