// A stack that goes away and comes back while the process lives: the
// sockets of the stack that went answer as reset connections until they are
// closed, every thread's queue is bound anew, and the process registers
// with the stack that serves next and works with it.
#include <sys/syscall.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "src/frame/exchange.h"
#include "tests/unit/data_fixture.h"

namespace tcp_test {
namespace {

using RestartTest = DataPathTest;

// Asked of the kernel itself: the library's fcntl would be refused for a
// descriptor of a stack that has gone.
bool kernel_open(int fd) { return syscall(SYS_fcntl, fd, F_GETFD) != -1; }

TEST_F(RestartTest, SocketsOfAStackThatWentAnswerResetAndTheNextStackServes) {
  // PTCPAUTO as socket creation leaves it: the next call registers.
  int tcp = StackSocket(SOCK_STREAM);
  int udp = StackSocket(SOCK_DGRAM);
  // A second thread with a queue of its own, bound with the first stack.
  int helper_rc = -1;
  std::mutex m;
  std::condition_variable cv;
  int phase = 0;
  std::thread helper([&] {
    stack_->Next(kOpFcntl, Answer::Ok(0));
    fcntl(tcp, F_GETFL);
    std::unique_lock<std::mutex> l(m);
    phase = 1;
    cv.notify_all();
    cv.wait(l, [&] { return phase == 2; });
    l.unlock();
    // After the restart, on a queue that was the first stack's.
    stack_->Next(kOpSocket, Answer::Ok());
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    helper_rc = fd >= 0 ? 0 : errno;
    if (fd >= 0) close(fd);
  });
  {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return phase == 1; });
  }

  stack_->Stop();
  ASSERT_EQ(stack_->Start(), 0);
  stack_->ClearRequests();

  // The call that finds the stack gone fails as on a reset connection.
  errno = 0;
  EXPECT_EQ(send(tcp, "x", 1, MSG_NOSIGNAL), -1);
  EXPECT_EQ(errno, ECONNRESET);
  EXPECT_EQ(tcp_is_setup_done(), 0);
  EXPECT_TRUE(tcp::fd_stale(tcp));
  EXPECT_TRUE(tcp::fd_stale(udp));
  EXPECT_FALSE(tcp::fd_owned(tcp));

  // The next call registers with the new stack; the old sockets answer
  // ECONNRESET, never EIO, and nothing about them reaches the new stack.
  char b[8];
  struct Op {
    const char *what;
    std::function<long()> call;
  } ops[] = {
      {"recv", [&] { return static_cast<long>(recv(tcp, b, sizeof b, 0)); }},
      {"write", [&] { return static_cast<long>(write(tcp, "x", 1)); }},
      {"read of the queue socket", [&] { return static_cast<long>(read(udp, b, sizeof b)); }},
      {"sendto", [&] {
         struct sockaddr_in to = {};
         to.sin_family = AF_INET;
         return static_cast<long>(sendto(udp, "x", 1, 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to));
       }},
      {"getsockname", [&] {
         struct sockaddr_in a;
         socklen_t len = sizeof a;
         return static_cast<long>(getsockname(tcp, reinterpret_cast<struct sockaddr *>(&a), &len));
       }},
      {"dup", [&] { return static_cast<long>(dup(tcp)); }},
  };
  for (Op &op : ops) {
    SCOPED_TRACE(op.what);
    errno = 0;
    EXPECT_EQ(op.call(), -1);
    EXPECT_EQ(errno, ECONNRESET);
  }
  EXPECT_EQ(tcp_is_setup_done(), 1);
  EXPECT_EQ(stack_->Requests(kOpRegister).size(), 1u);
  EXPECT_TRUE(stack_->Requests(kOpRecvmsg).empty());
  EXPECT_TRUE(stack_->Requests(kOpSendmsg).empty());

  // New sockets are the new stack's, from every thread.
  int fresh = StackSocket(SOCK_STREAM);
  EXPECT_TRUE(tcp::fd_owned(fresh));
  stack_->Next(kOpSendmsg, Answer::Ok(2));
  EXPECT_EQ(send(fresh, "ok", 2, 0), 2);
  {
    std::lock_guard<std::mutex> l(m);
    phase = 2;
    cv.notify_all();
  }
  helper.join();
  EXPECT_EQ(helper_rc, 0) << strerror(helper_rc);

  // The old descriptors close, as descriptors of the process, and ask
  // nothing of the new stack.
  stack_->ClearRequests();
  EXPECT_EQ(close(tcp), 0);
  EXPECT_EQ(close(udp), 0);
  EXPECT_FALSE(kernel_open(tcp));
  EXPECT_FALSE(kernel_open(udp));
  EXPECT_FALSE(tcp::fd_stale(tcp));
  EXPECT_EQ(tcp::socket_record(tcp), nullptr);
  EXPECT_EQ(tcp::stale_fd_count, 0u);
  EXPECT_TRUE(stack_->Requests(kOpCleanup).empty());
  // Their numbers are free for whatever the kernel gives out next.
  int again = open("/dev/null", O_RDONLY);
  EXPECT_TRUE(again == tcp || again == udp) << again;
  EXPECT_FALSE(tcp::fd_stale(again));
  EXPECT_EQ(fcntl(again, F_GETFD), 0) << strerror(errno);
  close(again);
  close(fresh);
}

TEST_F(RestartTest, ExplicitlyRegisteredProcessMakesItsNextSocketWithTheNextStack) {
  unsetenv("PTCPAUTO");
  tcp::ptcpauto_check = 0;
  int old = StackSocket(SOCK_STREAM);
  unsetenv("PTCPAUTO");
  tcp::ptcpauto_check = 0;
  stack_->Stop();
  ASSERT_EQ(stack_->Start(), 0);
  stack_->ClearRequests();
  // The first new socket finds the stack gone, registers with the next one
  // and is made there.
  int fd = StackSocket(SOCK_STREAM);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(tcp::fd_owned(fd));
  EXPECT_EQ(tcp_is_setup_done(), 1);
  EXPECT_EQ(stack_->Requests(kOpRegister).size(), 1u);
  EXPECT_TRUE(tcp::fd_stale(old));
  EXPECT_EQ(close(old), 0);
  close(fd);
}

TEST_F(RestartTest, WhileNoStackServesTheKernelsDescriptorsStillWork) {
  int old = StackSocket(SOCK_STREAM);
  stack_->Stop();
  errno = 0;
  EXPECT_EQ(send(old, "x", 1, MSG_NOSIGNAL), -1);
  EXPECT_EQ(errno, ECONNRESET);
  // PTCPAUTO asks for a stack that is not there: the calls on kernel
  // descriptors go on, new stack sockets cannot be had.
  int p[2];
  ASSERT_EQ(pipe(p), 0) << strerror(errno);
  EXPECT_EQ(write(p[1], "ok", 2), 2);
  char b[2];
  EXPECT_EQ(read(p[0], b, 2), 2);
  errno = 0;
  EXPECT_EQ(socket(AF_INET, SOCK_STREAM, 0), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(read(old, b, 1), -1);
  EXPECT_EQ(errno, ECONNRESET);
  close(p[0]);
  close(p[1]);

  // Once a stack serves again, a call finds it, at most a quiet interval
  // after the last attempt.
  ASSERT_EQ(stack_->Start(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(tcp::kStackQuietMs + 100));
  EXPECT_NE(fcntl(0, F_GETFD), -1);
  EXPECT_EQ(tcp_is_setup_done(), 1);
  EXPECT_EQ(close(old), 0);
}

}  // namespace
}  // namespace tcp_test
