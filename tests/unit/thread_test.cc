// The per-thread context: one record per thread, listed while the thread
// lives, its request buffer reused and cleared, and everything it holds
// given back when the thread ends.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string.h>

#include <future>
#include <thread>

#include "platform/mts/mts.h"
#include "src/frame/exchange.h"
#include "src/frame/state.h"
#include "src/frame/thread.h"
#include "tests/support/lib_fixture.h"

using namespace tcp;
using namespace tcp_test;

namespace {

constexpr uint16_t kOp = kOpGetsockopt;

bool Listed(const ThreadInfo *ti) {
  bool found = false;
  pthread_mutex_lock(&thread_list_lock);
  for (RQueueLink *l = thread_list.head; l != nullptr; l = l->next)
    if (reinterpret_cast<ThreadInfo *>(l) == ti) found = true;
  pthread_mutex_unlock(&thread_list_lock);
  return found;
}

// Sends one request from the calling thread and waits for its reply, which
// the caller then holds.
int Exchange(StackReply **reply) {
  TcpMsg *m = tcp_msg_alloc();
  if (m == nullptr) return -1;
  m->h.req_mark = 1;
  if (tcp_send_request(kOp, m) == -1) return -1;
  return tcp_wait_msg_manage_eintr(kOp, reply, true, nullptr);
}

int ExchangeAndRelease() {
  StackReply *reply;
  int rc = Exchange(&reply);
  if (rc == 0) tcp_release_reply();
  return rc;
}

bool FdOpen(int fd) { return os_syscall_fcntl(fd, F_GETFD, 0) != -1; }

using ThreadTest = LibTest;

TEST_F(ThreadTest, OneRecordPerThreadListedWhileItLives) {
  Register();
  ThreadInfo *mine = tcp_api_get_thread_info();
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(tcp_api_get_thread_info(), mine);
  EXPECT_TRUE(pthread_equal(mine->tid, pthread_self()));
  size_t queues = stack_->Queues().size();

  ThreadInfo *theirs = nullptr;
  std::promise<void> made, checked;
  std::thread t([&] {
    theirs = tcp_api_get_thread_info();
    made.set_value();
    checked.get_future().wait();
  });
  made.get_future().wait();
  ASSERT_NE(theirs, nullptr);
  EXPECT_NE(theirs, mine);
  EXPECT_EQ(theirs->qh, -1);
  EXPECT_EQ(theirs->fork_pipe[0], -1);
  EXPECT_EQ(theirs->fork_pipe[1], -1);
  EXPECT_TRUE(Listed(mine));
  EXPECT_TRUE(Listed(theirs));
  checked.set_value();
  t.join();

  // The record went with its thread; a thread that never bound a queue
  // leaves every queue where it was.
  EXPECT_FALSE(Listed(theirs));
  EXPECT_TRUE(Listed(mine));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(stack_->Queues().size(), queues);
  EXPECT_TRUE(HasQueue(mts_sap_get(mine->qh)));
  EXPECT_EQ(ExchangeAndRelease(), 0);
}

TEST_F(ThreadTest, RequestBufferReusedAllZero) {
  Register();
  TcpMsg *m = tcp_msg_alloc();
  ASSERT_NE(m, nullptr);
  memset(m, 0xa5, sizeof *m);
  m->h.req_mark = 1;
  ASSERT_EQ(tcp_send_request(kOp, m), 0);
  StackReply *reply;
  ASSERT_EQ(tcp_wait_msg_manage_eintr(kOp, &reply, true, nullptr), 0);
  tcp_release_reply();

  TcpMsg *again = tcp_msg_alloc();
  EXPECT_EQ(again, m);
  const uint8_t *p = reinterpret_cast<const uint8_t *>(again);
  size_t nonzero = 0;
  for (size_t i = 0; i < kMsgSize; ++i) nonzero += p[i] != 0;
  EXPECT_EQ(nonzero, 0u);
}

TEST_F(ThreadTest, ThreadEndGivesBackReplyAndQueue) {
  Register();
  ThreadInfo *gone = nullptr;
  int qh = -1;
  uint32_t sap = 0;
  std::thread t([&] {
    StackReply *reply;
    // The reply stays held when the thread ends.
    ASSERT_EQ(Exchange(&reply), 0);
    gone = tcp_api_get_thread_info();
    ASSERT_EQ(gone->ref_valid, 1u);
    qh = gone->qh;
    sap = mts_sap_get(qh);
  });
  t.join();
  ASSERT_NE(sap, 0u);
  EXPECT_TRUE(WaitQueueGone(sap));
  EXPECT_FALSE(Listed(gone));
  EXPECT_FALSE(FdOpen(qh));

  // The former queue number is an ordinary descriptor now: close closes it.
  int null_fd = os_syscall_open("/dev/null", O_RDONLY, 0);
  ASSERT_GE(null_fd, 0);
  if (null_fd != qh) {
    ASSERT_EQ(os_syscall_dup2(null_fd, qh), qh);
    os_syscall_close(null_fd);
  }
  EXPECT_EQ(close(qh), 0);
  EXPECT_FALSE(FdOpen(qh));
}

// A thread that has talked to the stack lives on across a teardown and a
// new registration of the process (which may fail once before it works).
// It keeps its record and queue: the record stays listed, so the
// application cannot close the queue under it, and the queue still goes
// when the thread ends.
TEST_F(ThreadTest, LiveThreadKeepsItsContextAcrossReregistration) {
  for (bool fail_once : {false, true}) {
    SCOPED_TRACE(fail_once ? "re-registration failed once" : "re-registration at once");
    Register();
    ThreadInfo *rec = nullptr;
    int qh = -1;
    std::promise<void> bound, reregistered;
    std::future<void> go = reregistered.get_future();
    int second_rc = -1;
    ThreadInfo *second_rec = nullptr;
    std::thread t([&] {
      if (ExchangeAndRelease() == 0) {
        rec = tcp_api_get_thread_info();
        qh = rec->qh;
      }
      bound.set_value();
      go.wait();
      second_rc = ExchangeAndRelease();
      second_rec = tcp_api_get_thread_info();
    });
    bound.get_future().wait();
    ASSERT_NE(rec, nullptr);
    uint32_t sap = mts_sap_get(qh);

    tcp_teardown();
    if (fail_once) {
      stack_->Next(kOpHello, Answer::Error(EIO));
      EXPECT_EQ(tcp_clt_init("libtest"), 0);
    }
    ASSERT_EQ(tcp_clt_init("libtest"), 1);
    EXPECT_TRUE(Listed(rec));
    EXPECT_EQ(close(qh), 0);
    EXPECT_TRUE(FdOpen(qh));

    reregistered.set_value();
    t.join();
    EXPECT_EQ(second_rc, 0);
    EXPECT_EQ(second_rec, rec);
    EXPECT_TRUE(WaitQueueGone(sap));
    tcp_teardown();
  }
}

}  // namespace
