// stackd as a service: its log on the journal's stream and in a file that
// SIGHUP reopens, and the service manager's readiness notification.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/stackd_harness.h"

namespace {

// A file that cannot be opened reads as an empty string, so finding no match in the result does
// not prove that the file was written.
std::string slurp(const std::string &path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/stackd-service-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    top_ = tmpl;
    dir_ = top_ + "/mts";
  }
  void TearDown() override {
    // The harness object is destroyed first, so that what it holds in the directory is let go
    // before the tree is removed.
    stackd_.reset();
    if (system(("rm -rf " + top_).c_str()) != 0) {
      // Leftovers in /tmp are harmless.
    }
  }

  // Starts stackd in the foreground with args, standard error on err_file
  // and env ("NAME=VALUE") added, and waits until it serves.
  void start(const std::vector<std::string> &args, const std::string &err_file,
             const std::vector<std::string> &env = {}) {
    stack_test::StackdOptions o;
    o.dir = dir_;
    o.log = err_file;
    o.log_level = "";
    o.args = args;
    o.env = env;
    stackd_ = std::make_unique<stack_test::Stackd>(o);
    pid_ = -1;
    ASSERT_TRUE(stackd_->start()) << "stackd does not serve: " << slurp(err_file);
    pid_ = stackd_->pid();
  }

  int stop() { return stackd_->stop(); }

  std::string top_, dir_;
  std::unique_ptr<stack_test::Stackd> stackd_;
  pid_t pid_ = -1;
};

TEST_F(ServiceTest, OnTheJournalsStreamEachLineCarriesItsLevel) {
  std::string err = top_ + "/err";
  // The file is made before stackd starts because its device and inode numbers must already stand
  // in the environment. close() fails on the -1 of a failed open(), so one check covers both
  // calls.
  ASSERT_EQ(close(open(err.c_str(), O_WRONLY | O_CREAT, 0600)), 0);
  struct stat st;
  ASSERT_EQ(stat(err.c_str(), &st), 0);
  std::string stream = "JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  start({"--log-level", "info"}, err, {stream});
  EXPECT_EQ(stop(), 0);
  std::string log = slurp(err);
  // The 6 in angle brackets is the syslog number of the info level, which the journal takes off
  // and stores as the line's priority. It replaces the level written out as a word.
  EXPECT_NE(log.find("<6>stackd "), std::string::npos) << log;
  EXPECT_NE(log.find("<6>Terminated: stopping\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("stackd: info:"), std::string::npos) << log;

  // A stream that is not standard error's is some other program's journal.
  std::string other = top_ + "/other";
  start({}, other, {"JOURNAL_STREAM=1:1"});
  EXPECT_EQ(stop(), 0);
  EXPECT_NE(slurp(other).find("stackd: info: Terminated: stopping"), std::string::npos) << slurp(other);
}

TEST_F(ServiceTest, SighupReopensTheLogFileAfterARotation) {
  std::string log = top_ + "/stackd.log";
  std::string err = top_ + "/err";
  start({"--log-file", log}, err);
  // A rename does not disturb the open file: stackd goes on writing to the renamed one until the
  // signal makes it open the old name again, and the new file's appearance is the sign that it
  // has.
  ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
  kill(pid_, SIGHUP);
  for (int i = 0; i < 500 && !exists(log); i++) usleep(10000);
  EXPECT_EQ(stop(), 0);
  std::string old_log = slurp(log + ".1"), new_log = slurp(log);
  EXPECT_NE(old_log.find("stackd: info: stackd "), std::string::npos) << old_log;
  EXPECT_NE(new_log.find("stackd: info: SIGHUP: log reopened"), std::string::npos) << new_log;
  EXPECT_NE(new_log.find("stackd: info: Terminated: stopping"), std::string::npos) << new_log;
  EXPECT_EQ(new_log.find("serving"), std::string::npos) << new_log;
  // Lines in a file are stamped: "YYYY-MM-DDTHH:MM:SS.mmm stackd: ...".
  ASSERT_GT(new_log.size(), 24u);
  EXPECT_EQ(new_log[4], '-');
  EXPECT_EQ(new_log[10], 'T');
  // The stamp takes 23 characters, at indexes 0 to 22, so the text after it starts at index 23.
  EXPECT_EQ(new_log.compare(23, 8, " stackd:"), 0) << new_log;
  // Once the file is open, nothing more goes to standard error.
  EXPECT_EQ(slurp(err).find("SIGHUP"), std::string::npos);
}

TEST_F(ServiceTest, TellsTheServiceManagerWhenItServesAndWhenItStops) {
  std::string path = top_ + "/notify";
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  struct sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  // Bound before the start, since a datagram sent to a socket that does not exist yet is lost.
  ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa), 0);
  // A call takes one datagram and waits up to 10 s for it. Failures come back as text in
  // parentheses, so the comparison shows them instead of the test hanging.
  auto next = [fd]() {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return std::string("(nothing)");
    char buf[256];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n < 0 ? std::string("(error)") : std::string(buf, static_cast<size_t>(n));
  };
  start({}, top_ + "/err", {"NOTIFY_SOCKET=" + path});
  EXPECT_EQ(next(), "READY=1");
  EXPECT_TRUE(exists(dir_ + "/stackd.pid")) << "ready only once its pid file is written";
  // The signal is sent directly and not through stop(), so that the STOPPING message is read
  // before stop() gives the exit status.
  kill(pid_, SIGTERM);
  EXPECT_EQ(next(), "STOPPING=1");
  EXPECT_EQ(stop(), 0);
  close(fd);
}

}  // namespace
