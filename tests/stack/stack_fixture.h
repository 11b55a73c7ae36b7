// The fixture of the stack tests: a stackd of its own, a registered client,
// and a clean end of stackd checked after every test (under the sanitizers
// a leak or a fault makes that end unclean).
#ifndef TESTS_STACK_STACK_FIXTURE_H
#define TESTS_STACK_STACK_FIXTURE_H

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "tests/support/stack_client.h"

namespace stack_test {

class StackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stackd.start()) << stackd.log();
    client = std::make_unique<Client>();
    ASSERT_TRUE(client->ok());
    ASSERT_EQ(client->register_process(), 0);
  }
  void TearDown() override {
    if (!stopped_) {
      client.reset();
      EXPECT_EQ(stackd.stop(), 0) << "stackd did not end cleanly";
    }
    if (HasFailure()) fprintf(stderr, "stackd's log:\n%s\n", stackd.log().c_str());
  }

  // Ends stackd (checking that it ends cleanly) and answers its log.
  std::string stop_and_log() {
    client.reset();
    stopped_ = true;
    EXPECT_EQ(stackd.stop(), 0) << "stackd did not end cleanly";
    return stackd.log();
  }

  // stackd's processor time so far, in clock ticks.
  long cpu_ticks() const {
    std::ifstream f("/proc/" + std::to_string(stackd.pid()) + "/stat");
    std::string line;
    std::getline(f, line);
    size_t paren = line.rfind(')');
    if (paren == std::string::npos) return -1;
    std::istringstream in(line.substr(paren + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; in >> field; i++) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) {
        stime = std::stol(field);
        break;
      }
    }
    return utime + stime;
  }

  // A stack stream socket under fd connected to a kernel listener; the
  // kernel's end in *peer. rcvbuf and sndbuf, when given, are the kernel
  // end's receive buffer and the stack socket's send buffer, set before the
  // connection is made (so that the window stays small).
  void connect_tcp(int fd, int *peer, int rcvbuf = 0, int sndbuf = 0) {
    uint16_t port;
    int l = kernel_socket(AF_INET, SOCK_STREAM, &port);
    ASSERT_GE(l, 0);
    if (rcvbuf != 0) ::setsockopt(l, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    ASSERT_EQ(::listen(l, 4), 0);
    ASSERT_EQ(client->socket(fd, AF_INET, SOCK_STREAM), 0);
    if (sndbuf != 0) {
      ASSERT_EQ(client->setsockopt_int(fd, SOL_SOCKET, SO_SNDBUF, sndbuf), 0);
    }
    struct sockaddr_in a = loopback4(port);
    ASSERT_EQ(client->connect(fd, &a, sizeof a), 0);
    *peer = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    close(l);
    ASSERT_GE(*peer, 0);
  }

  Stackd stackd;
  std::unique_ptr<Client> client;

 private:
  bool stopped_ = false;
};

}  // namespace stack_test

#endif
