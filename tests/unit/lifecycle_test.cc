// The process lifecycle against the fake stack: the fork-handler lists,
// fork and vfork with the stack told of the child, daemon, and execve with
// the stack told before the exec and undone after a failed one. Requests
// are read at their raw offsets. A forked child talks to the fake stack of
// the test process over queues of its own, ends with _exit and is always
// reaped.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/frame/exchange.h"
#include "src/frame/lifecycle.h"
#include "src/frame/register.h"
#include "src/frame/state.h"
#include "src/frame/thread.h"
#include "tests/support/lib_fixture.h"
#include "tests/unit/lifecycle_fixture.h"

using namespace tcp_test;
using lifecycle_test::inode;
using lifecycle_test::kernel_open;
using lifecycle_test::next_free;

namespace {


// OP_FORK's body is the child's pid, where OP_REGISTER's is the parent's.
constexpr size_t kAtForkChild = kAtBody;

enum : int {
  kForkAnswered = 82,
  kForkParentDone = 83,
  kForkUnregistered = 84,
  kChildInitDone = 85,
  kChildInitUnregistered = 86,
  kExecUndone = 87,
  kExecKernel = 88,
  kStackError = 102,
  kForkSendFailed = 132,
  kForkWaitFailed = 133,
  kForkChildKilled = 134,
};

uint32_t Counter(int n) { return netclt_stats[n]; }

// Open descriptors below the tables' bound (the hub keeps its own above).
int OpenFds() {
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (struct dirent *e = readdir(d))
    if (e->d_name[0] != '.' && atoi(e->d_name) < static_cast<int>(kFdLimit)) ++n;
  closedir(d);
  return n;
}

// How pid ended: its exit code, or 128 + the signal that killed it. A child
// still running after the limit (a deadlock) is killed and reaped, and the
// answer is -1.
int ExitStatus(pid_t pid, int limit_ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (r == -1 && errno != EINTR) return -2;
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::vector<Recorded> From(const FakeStack &stack, pid_t pid, uint16_t opcode) {
  std::vector<Recorded> out;
  for (const Recorded &r : stack.Requests(opcode))
    if (r.cred.pid == pid) out.push_back(r);
  return out;
}

// Position of the first request of that opcode from pid; -1 when none.
long IndexOf(const std::vector<Recorded> &all, pid_t pid, uint16_t opcode) {
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i].opcode == opcode && all[i].cred.pid == pid) return static_cast<long>(i);
  return -1;
}

// A registration reply with fd marked as a proxied stack socket.
Answer RegistrationMarking(int fd) {
  return Answer::Ok().Length(kRegReplySize).Edit([fd](std::vector<uint8_t> &r) {
    set_map_bit(r, kAtProxyMap, fd);
  });
}

// The handlers' journal: each appends its letter and what its argument
// points to (0 for none). A forked child writes its own copy.
char journal[32];
pid_t journal_args[32];
size_t journal_len;

void ClearJournal() {
  memset(journal, 0, sizeof journal);
  journal_len = 0;
}

void Note(char c, void *arg) {
  journal_args[journal_len] = arg != nullptr ? *static_cast<pid_t *>(arg) : 0;
  journal[journal_len++] = c;
}

template <char C>
void Noted(void *arg) {
  Note(C, arg);
}

class LifecycleTest : public LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    stack_->Always(kOpFork, Answer::Ok());
  }

  // ZORN_COMPAT at registration gives compat mode. Without it compat mode
  // depends on "/kelp/sbin", which a test host lacks, so compat mode is
  // then cleared as a host with that directory would have it.
  void RegisterWith(bool compat) {
    if (compat) setenv("ZORN_COMPAT", "1", 1);
    Register("lifecycle");
    if (!compat) tcp::compat_mode = 0;
    ASSERT_EQ(tcp::compat_mode, compat ? 1 : 0);
  }
};

TEST_F(LifecycleTest, HandlerListsRunInTheirOrdersAndNullHandlersAreLeftOut) {
  // Not registered, so the library's own handlers are not installed.
  ASSERT_EQ(ksink_atfork(Noted<'a'>, Noted<'A'>, Noted<'1'>), 0);
  ASSERT_EQ(ksink_atfork(nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(ksink_atfork(Noted<'b'>, Noted<'B'>, Noted<'2'>), 0);
  ASSERT_EQ(ksink_atfork(nullptr, Noted<'C'>, nullptr), 0);
  ASSERT_EQ(ksink_atfork(Noted<'d'>, nullptr, Noted<'3'>), 0);
  pid_t pid = fork();
  if (pid == 0) {
    bool ok = strcmp(journal, "dba123") == 0;
    for (size_t i = 0; i < journal_len; ++i) ok = ok && journal_args[i] == 0;
    _exit(ok ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  EXPECT_EQ(ExitStatus(pid), 0) << "the child's journal is not \"dba123\"";
  // Prepare handlers in the reverse order of registration, parent handlers
  // in that order, each with a pointer to the child's id.
  EXPECT_STREQ(journal, "dbaABC");
  for (size_t i = 0; i < journal_len; ++i) EXPECT_EQ(journal_args[i], i < 3 ? 0 : pid) << journal[i];
  EXPECT_TRUE(stack_->Requests().empty());
}

// Each adds a handler to the list it runs in, once per process.
bool added_prepare, added_parent, added_child;
void AddsPrepare(void *arg) {
  Note('p', arg);
  if (!added_prepare) ksink_atfork(Noted<'q'>, nullptr, nullptr);
  added_prepare = true;
}
void AddsParent(void *) {
  Note('P', nullptr);
  if (!added_parent) ksink_atfork(nullptr, Noted<'Q'>, nullptr);
  added_parent = true;
}
void AddsChild(void *arg) {
  Note('1', arg);
  if (!added_child) ksink_atfork(nullptr, nullptr, Noted<'2'>);
  added_child = true;
}

TEST_F(LifecycleTest, HandlerAddedWhileItsListRunsWaitsForTheNextFork) {
  ASSERT_EQ(ksink_atfork(AddsPrepare, AddsParent, AddsChild), 0);
  struct {
    const char *parent;
    const char *child;
  } forks[] = {{"pP", "p1"}, {"qpPQ", "qp1"}};
  for (const auto &f : forks) {
    SCOPED_TRACE(f.parent);
    ClearJournal();
    pid_t pid = fork();
    if (pid == 0) _exit(strcmp(journal, f.child) == 0 ? 0 : 1);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(ExitStatus(pid), 0) << "the child's journal is not " << f.child;
    EXPECT_STREQ(journal, f.parent);
  }
}

volatile int vfork_word;

// Kept apart so that nothing of the test lives across the vfork.
__attribute__((noinline)) pid_t VforkAndWriteInTheChild() {
  pid_t pid = vfork();
  if (pid == 0) {
    vfork_word = 1;
    _exit(tcp_is_setup_done() == 1 && vfork_word == 1 ? 0 : 1);
  }
  return pid;
}

TEST_F(LifecycleTest, VforkIsAFullForkAndTellsTheStack) {
  RegisterWith(true);
  pid_t pid = VforkAndWriteInTheChild();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(ExitStatus(pid), 0);
  // A sharing vfork would let the parent see the child's write once the
  // child has ended.
  EXPECT_EQ(vfork_word, 0);
  auto forks = From(*stack_, getpid(), kOpFork);
  ASSERT_EQ(forks.size(), 1u);
  EXPECT_EQ(forks[0].u32(kAtForkChild), static_cast<uint32_t>(pid));
  auto regs = From(*stack_, pid, kOpRegister);
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].u32(kAtRegFlags), 1u);
}

TEST_F(LifecycleTest, ForkOfAnUnregisteredProcessSendsNothing) {
  // The handlers come with the first registration; after a teardown the
  // process is not registered but keeps them. Compat mode would have the
  // prepare handler make a pipe, were it to act.
  RegisterWith(true);
  tcp_teardown();
  // A round trip on the same queue: the hub has dealt with OP_UNREGISTER
  // before the record is cleared.
  ASSERT_EQ(tcp::tcp_hello_probe(), 0);
  ASSERT_EQ(stack_->Requests(kOpUnregister).size(), 1u);
  stack_->ClearRequests();
  uint32_t before[177];
  memcpy(before, netclt_stats, sizeof before);
  int fds = OpenFds();
  pid_t pid = fork();
  if (pid == 0) {
    bool ok = Counter(kChildInitUnregistered) == before[kChildInitUnregistered] + 1 &&
              Counter(kChildInitDone) == before[kChildInitDone] && tcp_is_setup_done() == 0;
    _exit(ok ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  EXPECT_EQ(ExitStatus(pid), 0) << "child_init did not count [86] alone";
  EXPECT_EQ(Counter(kForkUnregistered), before[kForkUnregistered] + 1);
  for (int n : {kForkAnswered, kForkParentDone, kForkChildKilled})
    EXPECT_EQ(Counter(n), before[n]) << "counter " << n;
  EXPECT_EQ(OpenFds(), fds);
  EXPECT_TRUE(stack_->Requests().empty());
}

TEST_F(LifecycleTest, ChildIsKilledAndReapedWhenTheForkIsRefusedOrNeverAnswered) {
  RegisterWith(true);
  pid_t self = getpid();
  struct Case {
    const char *name;
    bool drop;        // OP_FORK is never answered, and the parent's queue is dropped
    bool hung;        // after the fork's probe the stack answers nothing at all
    int answered;     // counter [82]
    int wait_failed;  // counter [133]
  } cases[] = {
      {"refused", false, false, 1, 0},
      {"unanswered by a stack that no longer answers", false, true, 0, 1},
      // Last: the parent's queue is gone once the hub has dropped it.
      {"unanswered, then dropped", true, false, 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Hung: the parent's first question during the wait for OP_FORK's
    // answer is answered, the next is not; the child's own registration is
    // served.
    auto parent_probes = std::make_shared<std::atomic<int>>(0);
    stack_->SetHandler([parent_probes, hung = c.hung, self](const Recorded &r) -> std::optional<Answer> {
      if (!hung || r.opcode != kOpHello || r.cred.pid != self) return std::nullopt;
      return (*parent_probes)++ == 0 ? Answer::Ok() : Answer::None();
    });
    stack_->Next(kOpFork, c.drop || c.hung ? Answer::None() : Answer::Error(EPERM));
    size_t announced = From(*stack_, self, kOpFork).size();
    uint32_t before[177];
    memcpy(before, netclt_stats, sizeof before);
    int ready[2];
    ASSERT_EQ(os_syscall_pipe(ready), 0);
    std::thread dropper;
    if (c.drop) {
      // The hub runs in this process, so a child holds copies of its
      // descriptors, and a connection the hub closes stays open until the
      // child has closed them too.
      dropper = std::thread([&] {
        struct pollfd p = {ready[0], POLLIN, 0};
        if (poll(&p, 1, 10000) != 1 || !stack_->WaitFor(kOpFork, announced + 1)) return;
        stack_->DropQueue(From(*stack_, self, kOpFork).back().src_sap);
      });
    }
    pid_t pid = fork();
    if (pid == 0) {
      syscall(SYS_close_range, static_cast<unsigned>(kFdLimit), ~0u, 0);
      char b = 1;
      os_syscall_write(ready[1], &b, 1);
      // Only the parent's kill ends this child.
      for (;;) pause();
    }
    if (dropper.joinable()) dropper.join();
    os_syscall_close(ready[0]);
    os_syscall_close(ready[1]);
    ASSERT_GT(pid, 0);
    errno = 0;
    pid_t r = waitpid(pid, nullptr, WNOHANG);
    int err = errno;
    if (r != -1) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    EXPECT_EQ(r, -1) << "the child was still there";
    EXPECT_EQ(err, ECHILD);
    EXPECT_EQ(Counter(kForkAnswered), before[kForkAnswered] + c.answered);
    EXPECT_EQ(Counter(kForkWaitFailed), before[kForkWaitFailed] + c.wait_failed);
    EXPECT_EQ(Counter(kForkChildKilled), before[kForkChildKilled] + 1);
    EXPECT_EQ(Counter(kForkParentDone), before[kForkParentDone] + 1);
    auto forks = From(*stack_, self, kOpFork);
    stack_->SetHandler(nullptr);
    ASSERT_EQ(forks.size(), announced + 1);
    EXPECT_EQ(forks.back().u32(kAtForkChild), static_cast<uint32_t>(pid));
  }
}

void OnAlarm(int) {}

TEST_F(LifecycleTest, RefusedChildIsReapedWhileSignalsArrive) {
  // A signal handler without SA_RESTART and a fast timer aimed at this
  // thread: the wait for the killed child is interrupted now and then.
  RegisterWith(true);
  stack_->Always(kOpFork, Answer::Error(EPERM));
  struct sigaction sa = {};
  sa.sa_handler = OnAlarm;
  ASSERT_EQ(sigaction(SIGALRM, &sa, nullptr), 0);
  struct sigevent ev = {};
  ev.sigev_notify = SIGEV_THREAD_ID;
  ev.sigev_signo = SIGALRM;
  ev._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
  timer_t timer;
  ASSERT_EQ(timer_create(CLOCK_MONOTONIC, &ev, &timer), 0);
  struct itimerspec every = {{0, 50000}, {0, 50000}};
  ASSERT_EQ(timer_settime(timer, 0, &every, nullptr), 0);
  int left_behind = 0;
  for (int i = 0; i < 40; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      for (;;) pause();
    }
    if (pid <= 0) break;
    if (waitpid(pid, nullptr, WNOHANG) != -1) {
      ++left_behind;
      kill(pid, SIGKILL);
      while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
      }
    }
  }
  timer_delete(timer);
  EXPECT_EQ(left_behind, 0);
  EXPECT_EQ(Counter(kForkChildKilled), 40u);
}

std::vector<Recorded> AllFrom(const FakeStack &stack, pid_t pid) {
  std::vector<Recorded> out;
  for (const Recorded &r : stack.Requests())
    if (r.cred.pid == pid) out.push_back(r);
  return out;
}

TEST_F(LifecycleTest, ChildRegistersWhenItNeedsTheStackAndTheParentAnnouncesIt) {
  // The children's probes are answered late, so that only the hand-shake
  // of compat mode puts a child's registration before the parent's
  // OP_FORK. Without it the parent announces the child by the kernel's id
  // and waits for nothing from it; the child registers at its first call,
  // and one that makes none never does.
  pid_t self = getpid();
  struct Case {
    const char *name;
    bool compat;
    bool hub_sees_own_pid;
    bool handshake;
  } cases[] = {
      {"compat, the hub sees the kernel's ids", true, true, false},
      {"compat, the hub sees other ids", true, false, true},
      {"not compat", false, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (tcp_is_setup_done() == 0) RegisterWith(c.compat);
    tcp::compat_mode = c.compat;
    tcp::stack_sees_own_pid = c.hub_sees_own_pid;
    stack_->SetHandler([self](const Recorded &r) -> std::optional<Answer> {
      if (r.opcode == kOpHello && r.cred.pid != self) return Answer::Ok().Delay(300);
      return std::nullopt;
    });
    stack_->ClearRequests();
    int fds = OpenFds();
    pid_t quiet = fork();
    if (quiet == 0) _exit(0);
    ASSERT_GT(quiet, 0);
    EXPECT_EQ(ExitStatus(quiet), 0);
    if (!c.handshake) {
      EXPECT_TRUE(AllFrom(*stack_, quiet).empty()) << "a child that needed no stack asked it";
    }
    auto quiet_forks = From(*stack_, self, kOpFork);
    ASSERT_EQ(quiet_forks.size(), 1u);
    EXPECT_EQ(quiet_forks[0].u32(kAtForkChild), static_cast<uint32_t>(quiet));
    stack_->ClearRequests();

    pid_t pid = fork();
    if (pid == 0)
      _exit(tcp_is_setup_done() == 1 && Counter(kChildInitDone) == 1 ? 0 : 1);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(ExitStatus(pid), 0) << "the child is not registered";
    EXPECT_EQ(OpenFds(), fds);

    auto all = stack_->Requests();
    long reg = IndexOf(all, pid, kOpRegister);
    long announce = IndexOf(all, self, kOpFork);
    ASSERT_GE(reg, 0);
    ASSERT_GE(announce, 0);
    EXPECT_EQ(From(*stack_, pid, kOpRegister).size(), 1u);
    auto forks = From(*stack_, self, kOpFork);
    ASSERT_EQ(forks.size(), 1u);
    if (c.handshake) {
      EXPECT_LT(IndexOf(all, self, kOpHello), announce) << "no probe before kOpFork";
      EXPECT_LT(reg, announce) << "kOpFork came before the child's registration";
    } else {
      EXPECT_EQ(IndexOf(all, self, kOpHello), -1) << "the fork waited for a probe of the stack";
      EXPECT_GT(reg, announce) << "the parent waited for its child";
    }

    const Recorded &r = all[static_cast<size_t>(reg)];
    EXPECT_EQ(r.u32(kAtRegFlags), 1u);
    EXPECT_EQ(r.u32(kAtForkChild), static_cast<uint32_t>(self));
    const Recorded &f = forks[0];
    EXPECT_EQ(f.u32(kAtForkChild), static_cast<uint32_t>(pid));
    EXPECT_EQ(f.u32(kAtReqMark), 1u);
    EXPECT_EQ(f.u32(kAtFd), 0u);
  }
}

TEST_F(LifecycleTest, ConcurrentForksEachAnnounceTheirOwnChild) {
  // One thread's fork waits for its child's report, its pipe's write end
  // already closed, when another thread opens a file on that number and
  // forks: the second child must keep the file (a child closes the other
  // threads' pipes), and each fork announces its own child. The first
  // child's registration is held until the second fork is done, so the
  // steps fall in this order every time. The hub is taken to see the
  // process under ids of another pid namespace, so that each child reports
  // its own.
  RegisterWith(true);
  tcp::stack_sees_own_pid = 0;
  const pid_t self = getpid();
  std::mutex lock;
  Recorded held;
  std::atomic<bool> holding{false};
  stack_->SetHandler([&](const Recorded &r) -> std::optional<Answer> {
    if (r.opcode != kOpHello || r.cred.pid == self || holding.load()) return std::nullopt;
    std::lock_guard<std::mutex> g(lock);
    held = r;
    holding = true;
    return Answer::None();
  });
  std::promise<int> write_end;
  std::future<int> predicted = write_end.get_future();
  pid_t first = -1;
  std::thread forker([&] {
    tcp::tcp_thread_tgid();  // the thread's queue is bound before the pipe is made
    write_end.set_value(next_free(2)[1]);
    first = fork();
    if (first == 0) _exit(tcp_is_setup_done() == 1 ? 0 : 1);
  });
  const int wr = predicted.get();
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((!holding.load() || kernel_open(wr)) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(holding.load()) << "the first child never asked";
  ASSERT_FALSE(kernel_open(wr)) << "the first parent never closed its pipe's write end";
  char path[] = "/tmp/lifecycle-XXXXXX";
  int file = mkstemp(path);
  ASSERT_GE(file, 0);
  unlink(path);
  if (file != wr) {
    ASSERT_EQ(os_syscall_dup2(file, wr), wr);
    os_syscall_close(file);
  }
  const ino_t ino = inode(wr);
  pid_t second = fork();
  if (second == 0) _exit(inode(wr) != ino ? 2 : tcp_is_setup_done() == 1 ? 0 : 1);
  ASSERT_GT(second, 0);
  EXPECT_EQ(ExitStatus(second), 0) << "2: the child lost the file on the pipe's old number";
  std::vector<uint8_t> reply;
  {
    std::lock_guard<std::mutex> g(lock);
    reply.assign(held.bytes.begin(), held.bytes.begin() + 32);
  }
  reply.resize(kMsgSize, 0);
  put32(reply, kAtResult, 0);
  put32(reply, kAtError, 0);
  put32(reply, 24, held.token);
  ASSERT_EQ(stack_->SendTo(held.src_sap, reply.data(), reply.size(), false, held.token), 0);
  forker.join();
  ASSERT_GT(first, 0);
  EXPECT_EQ(ExitStatus(first), 0);
  EXPECT_EQ(inode(wr), ino);
  os_syscall_close(wr);
  std::vector<uint32_t> announced;
  for (const Recorded &r : From(*stack_, self, kOpFork)) announced.push_back(r.u32(kAtForkChild));
  EXPECT_EQ(announced, (std::vector<uint32_t>{static_cast<uint32_t>(second),
                                              static_cast<uint32_t>(first)}));
  EXPECT_EQ(Counter(kForkChildKilled), 0u);
}

TEST_F(LifecycleTest, ChildDyingBeforeItsReportReleasesItsParentWhileAnotherChildLives) {
  // One thread's child never reports (its registration is left unanswered)
  // and is killed, while another thread's child, forked when the first
  // pipe was open, lives on: the first parent must still see the end of
  // its pipe. That parent's probe is answered late, so that the other fork
  // falls while it holds both ends of its pipe. The hub is taken to see
  // the process under ids of another pid namespace, as above.
  RegisterWith(true);
  tcp::stack_sees_own_pid = 0;
  pid_t self = getpid();
  std::atomic<pid_t> stuck{0};
  std::atomic<bool> probed{false};
  stack_->SetHandler([self, &stuck, &probed](const Recorded &r) -> std::optional<Answer> {
    if (r.opcode != kOpHello) return std::nullopt;
    if (r.cred.pid == self) {
      if (probed.exchange(true)) return std::nullopt;
      return Answer::Ok().Delay(1000);
    }
    pid_t none = 0;
    if (stuck.compare_exchange_strong(none, r.cred.pid) || none == r.cred.pid) return Answer::None();
    return std::nullopt;
  });
  std::promise<pid_t> forked;
  std::future<pid_t> first = forked.get_future();
  std::thread t([&forked] {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    forked.set_value(pid);
  });
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (stuck.load() == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  pid_t other = stuck.load() != 0 ? fork() : -1;
  if (other == 0) {
    for (;;) pause();
  }
  if (stuck.load() != 0) kill(stuck.load(), SIGKILL);
  bool returned = first.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  int other_status = other > 0 ? (kill(other, SIGKILL), ExitStatus(other)) : -3;
  t.join();
  ASSERT_NE(stuck.load(), 0) << "the first child never asked";
  EXPECT_EQ(other_status, 128 + SIGKILL);
  EXPECT_TRUE(returned) << "fork waited for the other child to end";
  pid_t pid = first.get();
  EXPECT_EQ(pid, stuck.load());
  EXPECT_EQ(ExitStatus(pid), 128 + SIGKILL);
}

TEST_F(LifecycleTest, FailedProbeLeavesTheForkStanding) {
  // The hand-shake's probe: the hub is taken to see the process under ids
  // of another pid namespace.
  RegisterWith(true);
  tcp::stack_sees_own_pid = 0;
  pid_t self = getpid();
  stack_->SetHandler([self](const Recorded &r) -> std::optional<Answer> {
    if (r.opcode == kOpHello && r.cred.pid == self) return Answer::Error(EIO);
    return std::nullopt;
  });
  uint32_t killed = Counter(kForkChildKilled);
  int fds = OpenFds();
  pid_t pid = fork();
  if (pid == 0) _exit(tcp_is_setup_done() == 1 ? 7 : 1);
  ASSERT_GT(pid, 0);
  // The child registers, reports through the pipe and ends on its own.
  EXPECT_EQ(ExitStatus(pid), 7);
  EXPECT_TRUE(From(*stack_, self, kOpFork).empty());
  EXPECT_EQ(Counter(kForkChildKilled), killed);
  EXPECT_EQ(OpenFds(), fds) << "the hand-shake pipe was left open";
}

TEST_F(LifecycleTest, AStackThatCannotBeReachedLeavesTheForkStanding) {
  RegisterWith(true);
  pid_t self = getpid();
  ASSERT_EQ(tcp::tcp_hello_probe(), 0);
  stack_->DropQueue(From(*stack_, self, kOpHello).back().src_sap);
  uint32_t before[177];
  memcpy(before, netclt_stats, sizeof before);
  pid_t pid = fork();
  if (pid == 0) _exit(7);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(ExitStatus(pid), 7) << "the child was killed";
  EXPECT_EQ(Counter(kForkSendFailed), before[kForkSendFailed] + 1);
  EXPECT_EQ(Counter(kForkChildKilled), before[kForkChildKilled]);
  EXPECT_TRUE(From(*stack_, self, kOpFork).empty());
}

// Makes every process-creating system call of the calling thread fail with
// EAGAIN, as a process limit would, whatever the user; other threads are
// not affected.
bool RefuseForksInThisThread() {
#if defined(__x86_64__)
  constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#else
  constexpr uint32_t kArch = AUDIT_ARCH_I386;
#endif
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 4, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fork, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_vfork, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

TEST_F(LifecycleTest, FailedForkRunsNoParentHandler) {
  RegisterWith(true);
  uint32_t before[177];
  memcpy(before, netclt_stats, sizeof before);
  struct {
    bool filtered = false;
    pid_t pid = 0;
    int err = 0;
    int fds_before = 0;
    int fds_after = 0;
  } r;
  // In a thread of its own, which alone is refused new processes.
  std::thread t([&r] {
    // The thread's context and queue exist before the descriptors are
    // counted.
    if (tcp::tcp_hello_probe() != 0) return;
    r.fds_before = OpenFds();
    r.filtered = RefuseForksInThisThread();
    if (!r.filtered) return;
    errno = 0;
    r.pid = fork();
    r.err = errno;
    if (r.pid == 0) _exit(0);
    r.fds_after = OpenFds();
  });
  t.join();
  if (!r.filtered) GTEST_SKIP() << "no seccomp filter could be installed";
  if (r.pid > 0) ExitStatus(r.pid);
  EXPECT_EQ(r.pid, -1);
  EXPECT_EQ(r.err, EAGAIN);
  // The prepare handler's pipe of compat mode does not outlive the fork.
  EXPECT_EQ(r.fds_after, r.fds_before);
  EXPECT_EQ(stack_->Requests(kOpHello).size(), 1u) << "the parent handler probed the stack";
  EXPECT_TRUE(stack_->Requests(kOpFork).empty());
  for (int n : {kForkAnswered, kForkParentDone, kForkUnregistered, kForkChildKilled})
    EXPECT_EQ(Counter(n), before[n]) << "counter " << n;
}

// What a daemon finds itself with, written back by the daemon.
struct DaemonReport {
  int rc;
  pid_t pid;
  pid_t sid;
  struct stat fd_stat[3];
  int fds_before;  // the caller's descriptors before daemon
  int fds_after;
  char cwd[256];
};

TEST_F(LifecycleTest, DaemonDetachesAndMovesToDevNullAndRootUnlessTold) {
  // The daemon is a grandchild; the test process adopts it when its parent
  // (daemon's caller) ends, so that it can be reaped.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
  char dir_tmpl[] = "/tmp/lifecycle-daemon-XXXXXX";
  ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
  std::string dir = dir_tmpl;
  std::string file = dir + "/std";
  struct stat null_st;
  ASSERT_EQ(::stat("/dev/null", &null_st), 0);

  struct Case {
    int nochdir;
    int noclose;
    bool registered;  // the stack is told of the daemon, which registers
  } cases[] = {{0, 0, false}, {1, 1, false}, {0, 0, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "nochdir " << c.nochdir << " noclose " << c.noclose
                                    << (c.registered ? " registered" : ""));
    if (c.registered && tcp_is_setup_done() == 0) RegisterWith(true);
    int rep[2];
    ASSERT_EQ(os_syscall_pipe(rep), 0);
    pid_t caller = fork();
    if (caller == 0) {
      os_syscall_close(rep[0]);
      DaemonReport d = {};
      int f = os_syscall_open(file.c_str(), O_RDWR | O_CREAT, 0600);
      if (f < 3 || chdir(dir.c_str()) != 0) _exit(2);
      for (int i = 0; i < 3; ++i) dup2(f, i);
      os_syscall_close(f);
      d.fds_before = OpenFds();
      d.rc = daemon(c.nochdir, c.noclose);
      d.pid = getpid();
      d.sid = getsid(0);
      for (int i = 0; i < 3; ++i) fstat(i, &d.fd_stat[i]);
      d.fds_after = OpenFds();
      if (getcwd(d.cwd, sizeof d.cwd) == nullptr) d.cwd[0] = '\0';
      _exit(os_syscall_write(rep[1], &d, sizeof d) == sizeof d ? 0 : 3);
    }
    ASSERT_GT(caller, 0);
    os_syscall_close(rep[1]);
    EXPECT_EQ(ExitStatus(caller), 0) << "daemon's caller did not end with 0";
    DaemonReport d = {};
    struct pollfd p = {rep[0], POLLIN, 0};
    ssize_t n = poll(&p, 1, 10000) == 1 ? os_syscall_read(rep[0], &d, sizeof d) : -1;
    os_syscall_close(rep[0]);
    ASSERT_EQ(n, static_cast<ssize_t>(sizeof d)) << "no report from the daemon";
    EXPECT_EQ(ExitStatus(d.pid), 0);
    EXPECT_NE(d.pid, caller);
    EXPECT_EQ(d.rc, 0);
    EXPECT_EQ(d.sid, d.pid) << "not a session leader";
    EXPECT_EQ(d.fds_after, d.fds_before) << "daemon left a descriptor behind";
    struct stat file_st;
    ASSERT_EQ(::stat(file.c_str(), &file_st), 0);
    for (int i = 0; i < 3; ++i) {
      if (c.noclose == 0) {
        EXPECT_TRUE(S_ISCHR(d.fd_stat[i].st_mode)) << "descriptor " << i;
        EXPECT_EQ(d.fd_stat[i].st_rdev, null_st.st_rdev) << "descriptor " << i;
      } else {
        EXPECT_EQ(d.fd_stat[i].st_ino, file_st.st_ino) << "descriptor " << i;
      }
    }
    EXPECT_STREQ(d.cwd, c.nochdir == 0 ? "/" : dir.c_str());
    if (c.registered) {
      auto forks = From(*stack_, caller, kOpFork);
      ASSERT_EQ(forks.size(), 1u);
      EXPECT_EQ(forks[0].u32(kAtForkChild), static_cast<uint32_t>(d.pid));
      auto regs = From(*stack_, d.pid, kOpRegister);
      ASSERT_EQ(regs.size(), 1u);
      EXPECT_EQ(regs[0].u32(kAtRegFlags), 1u);
      EXPECT_EQ(regs[0].u32(kAtForkChild), static_cast<uint32_t>(caller));
    } else {
      EXPECT_TRUE(stack_->Requests().empty());
    }
  }
  unlink(file.c_str());
  rmdir(dir.c_str());
}

uint8_t Pattern(size_t i) { return static_cast<uint8_t>(i * 7 % 251 + 1); }

// A first OP_EXECVE reply with result 7 and a pattern in bytes 32 to 851.
Answer PatternReply() {
  return Answer::Ok(7).Edit([](std::vector<uint8_t> &r) {
    for (size_t i = 32; i < r.size(); ++i) r[i] = Pattern(i);
  });
}

TEST_F(LifecycleTest, FailedExecveIsUndoneAndAnswersTheKernelsError) {
  RegisterWith(true);
  char arg0[] = "prog";
  char env0[] = "LIFECYCLE=1";
  char *argv[] = {arg0, nullptr};
  char *envp[] = {env0, nullptr};
  char *const *bad = reinterpret_cast<char *const *>(uintptr_t{8});
  // The C library's declaration forbids a null path; the entry point must
  // still answer one as the kernel does.
  int (*volatile exec_unchecked)(const char *, char *const[], char *const[]) = execve;
  struct Case {
    const char *name;
    const char *path;
    char *const *argv;
    char *const *envp;
    int undo_error;  // the stack's answer to the second request
    int want;
  } cases[] = {
      {"missing program", "/nonexistent/lifecycle-prog", argv, envp, 0, ENOENT},
      {"directory", "/", argv, envp, 0, EACCES},
      {"null path", nullptr, argv, envp, 0, EFAULT},
      // An exec that went ahead would end the test with a failure.
      {"bad argument vector", "/bin/false", bad, envp, 0, EFAULT},
      {"bad environment vector", "/bin/false", argv, bad, 0, EFAULT},
      {"undo refused", "/nonexistent/lifecycle-prog", argv, envp, EIO, EIO},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    stack_->ClearRequests();
    stack_->Next(kOpExecve, PatternReply());
    stack_->Next(kOpExecve, Answer::Error(c.undo_error));
    uint32_t undone = Counter(kExecUndone);
    uint32_t errors = Counter(kStackError);
    errno = 0;
    EXPECT_EQ(exec_unchecked(c.path, c.argv, c.envp), -1);
    EXPECT_EQ(errno, c.want);
    EXPECT_EQ(Counter(kExecUndone), undone + (c.undo_error == 0 ? 1 : 0));
    EXPECT_EQ(Counter(kStackError), errors + (c.undo_error == 0 ? 0 : 1));

    auto sent = stack_->Requests(kOpExecve);
    ASSERT_EQ(sent.size(), 2u);
    const Recorded &first = sent[0];
    EXPECT_EQ(first.u32(kAtReqMark), 1u);
    EXPECT_EQ(first.u32(kAtFd), 1u);
    EXPECT_EQ(first.u32(kAtResult), 0u);
    EXPECT_EQ(first.u32(kAtError), 0u);
    EXPECT_TRUE(zero_between(first, 32, kMsgSize));
    const Recorded &second = sent[1];
    ASSERT_EQ(second.bytes.size(), kMsgSize);
    EXPECT_EQ(second.u32(kAtReqMark), 1u);
    EXPECT_EQ(second.u32(kAtFd), 0u);
    EXPECT_EQ(second.u32(kAtResult), 7u);
    EXPECT_EQ(second.u32(kAtError), 0u);
    size_t wrong = 0;
    for (size_t i = 32; i < kAtExecCarryEnd; ++i) wrong += second.bytes[i] != Pattern(i);
    EXPECT_EQ(wrong, 0u) << "bytes 32 to 807 not carried back";
    EXPECT_TRUE(zero_between(second, kAtExecCarryEnd, kMsgSize)) << "carried past byte 807";
  }
}

TEST_F(LifecycleTest, ExecveOfAnUnregisteredProcessGoesToTheKernel) {
  char arg0[] = "prog";
  char *argv[] = {arg0, nullptr};
  uint32_t kernel = Counter(kExecKernel);
  errno = 0;
  EXPECT_EQ(execve("/nonexistent/lifecycle-prog", argv, environ), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(Counter(kExecKernel), kernel + 1);
  EXPECT_TRUE(stack_->Requests().empty());
}

TEST_F(LifecycleTest, RefusedExecveIsNotAttempted) {
  // In a child, where an exec that goes ahead ends the process with the
  // new image's exit code.
  RegisterWith(true);
  stack_->Always(kOpExecve, Answer::Ok());
  stack_->Next(kOpExecve, Answer::Error(EPERM));
  pid_t pid = fork();
  if (pid == 0) {
    char a0[] = "sh", a1[] = "-c", a2[] = "exit $LIFECYCLE_EXIT", e0[] = "LIFECYCLE_EXIT=42";
    char *argv[] = {a0, a1, a2, nullptr};
    char *envp[] = {e0, nullptr};
    errno = 0;
    if (execve("/bin/sh", argv, envp) != -1 || errno != EPERM) _exit(1);
    if (Counter(kStackError) != 1) _exit(2);
    // Accepted this time: the image is replaced, with the given environment.
    execve("/bin/sh", argv, envp);
    _exit(3);
  }
  ASSERT_GT(pid, 0);
  EXPECT_EQ(ExitStatus(pid), 42);
  auto sent = From(*stack_, pid, kOpExecve);
  ASSERT_EQ(sent.size(), 2u) << "a refused exec is not undone, a successful one not either";
  for (const Recorded &r : sent) EXPECT_EQ(r.u32(kAtFd), 1u);
}

// The child, after a fork that happened while another thread held a lock or
// waited for the stack: registered, and able to make and close a stack
// socket and to close the one it inherited.
int ChildUsesTheStack(int inherited) {
  if (tcp_is_setup_done() != 1) return 2;
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return 3;
  if (close(s) != 0) return 4;
  if (!tcp::fd_owned(inherited)) return 5;
  if (close(inherited) != 0) return 6;
  return 0;
}

TEST_F(LifecycleTest, ForkWhileAnotherThreadHoldsALockLeavesTheChildWorking) {
  // Not compat mode: the parent's own path then takes none of these locks,
  // while the holder keeps them.
  RegisterWith(false);
  stack_->Always(kOpSocket, Answer::Ok());
  stack_->Always(kOpCleanup, Answer::Ok());
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(tcp::fd_owned(fd));
  stack_->SetHandler([fd](const Recorded &r) -> std::optional<Answer> {
    if (r.opcode == kOpRegister && (r.u32(kAtRegFlags) & 1u)) return RegistrationMarking(fd);
    return std::nullopt;
  });
  using Hold = std::function<void()>;
  struct Case {
    const char *name;
    std::function<void(const Hold &)> holder;  // takes the lock around hold()
  } cases[] = {
      {"descriptor lock",
       [fd](const Hold &hold) {
         tcp::FdLockGuard g(fd, "lifecycle_test");
         hold();
       }},
      {"fd_map_lock",
       [](const Hold &hold) {
         tcp::MapLock g(true);
         hold();
       }},
      {"init_lock",
       [](const Hold &hold) {
         pthread_mutex_lock(&tcp::init_lock);
         hold();
         pthread_mutex_unlock(&tcp::init_lock);
       }},
      {"thread_list_lock",
       [](const Hold &hold) {
         pthread_mutex_lock(&tcp::thread_list_lock);
         hold();
         pthread_mutex_unlock(&tcp::thread_list_lock);
       }},
      {"socket_seq_lock",
       [](const Hold &hold) {
         pthread_mutex_lock(&tcp::socket_seq_lock);
         hold();
         pthread_mutex_unlock(&tcp::socket_seq_lock);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> held, release;
    std::shared_future<void> released = release.get_future().share();
    std::thread t([&] {
      tcp::tcp_api_get_thread_info();
      c.holder([&] {
        held.set_value();
        released.wait();
      });
    });
    held.get_future().wait();
    pid_t pid = fork();
    if (pid == 0) _exit(ChildUsesTheStack(fd));
    // Nothing here may print while the lock is held: output goes through
    // the library's write, which may need it.
    int st = pid > 0 ? ExitStatus(pid) : -3;
    release.set_value();
    t.join();
    EXPECT_EQ(st, 0) << "-1: the child deadlocked";
  }
}

TEST_F(LifecycleTest, ForkDuringAnotherThreadsRegistrationLetsTheChildRegister) {
  stack_->Next(kOpHello, Answer::Ok().Delay(1000));
  int registered = 0;
  std::thread t([&registered] { registered = tcp_clt_init("first"); });
  ASSERT_TRUE(stack_->WaitFor(kOpHello, 1));
  pid_t pid = fork();
  if (pid == 0) _exit(tcp_clt_init("child") == 1 && tcp_is_setup_done() == 1 ? 0 : 1);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(ExitStatus(pid), 0) << "-1: the child deadlocked";
  t.join();
  EXPECT_EQ(registered, 1);
  auto regs = From(*stack_, pid, kOpRegister);
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].u32(kAtRegFlags), 0u);
}

TEST_F(LifecycleTest, ForkWhileAnotherThreadWaitsForTheStackLeavesTheChildItsOwnQueue) {
  RegisterWith(true);
  stack_->Always(kOpSocket, Answer::Ok());
  stack_->Always(kOpCleanup, Answer::Ok());
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  stack_->SetHandler([fd](const Recorded &r) -> std::optional<Answer> {
    if (r.opcode == kOpRegister && (r.u32(kAtRegFlags) & 1u)) return RegistrationMarking(fd);
    return std::nullopt;
  });
  stack_->ClearRequests();
  stack_->Next(kOpSocket, Answer::Ok().Delay(1500));
  int waiter_fd = -1;
  std::thread t([&waiter_fd] { waiter_fd = socket(AF_INET, SOCK_STREAM, 0); });
  ASSERT_TRUE(stack_->WaitFor(kOpSocket, 1));
  pid_t pid = fork();
  if (pid == 0) _exit(ChildUsesTheStack(fd));
  ASSERT_GT(pid, 0);
  // The parent's forking thread makes requests of its own meanwhile, on the
  // queue the child would share if it had not been given a fresh one.
  for (int i = 0; i < 20; ++i) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(s, 0);
    EXPECT_EQ(close(s), 0);
  }
  EXPECT_EQ(ExitStatus(pid), 0);
  t.join();
  EXPECT_GE(waiter_fd, 0) << "the waiting thread lost its reply";
  EXPECT_EQ(From(*stack_, pid, kOpSocket).size(), 1u);
}

}  // namespace
