// posix_spawn, posix_spawnp, system and popen, and the exec family, against
// the fake stack. With no stack socket a child could inherit, the C library
// makes the child; with one, the library makes it on its own fork and exec.
// Either way the child must come out the same: each case runs both roads and
// compares what the child reports about itself.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <functional>
#include <string>

#include "tests/unit/lifecycle_fixture.h"

namespace lifecycle_test {
namespace {

extern "C" char **environ;

// What the child shell reports: its signal mask and ignored signals, its
// process group and session measured against its own pid, its directory,
// and what descriptors 50 to 52 are. The masks are read by the shell
// itself: while it runs a command it blocks every signal until that command
// has started. The C library's spawn leaves its own two internal signals
// (32 and 33) ignored in the child, where the next image's C library sets
// them as it needs them; they are left out.
const char kReport[] =
    "while read -r key value; do case $key in "
    "SigBlk:) echo blocked $value;; SigIgn:) printf 'ignored %x\\n' $((0x$value & ~0x180000000));; "
    "esac; done < /proc/$$/status; "
    "set -- $(cut -d' ' -f1,5,6 /proc/$$/stat); "
    "[ $1 = $2 ] && echo own group || echo group of parent; "
    "[ $1 = $3 ] && echo own session || echo session of parent; "
    "pwd; for fd in 50 51 52; do echo $fd $(readlink /proc/$$/fd/$fd || echo closed); done";

class SpawnTest : public LifecycleTest {
 protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    for (uint16_t op : {kOpFork, kOpExecve}) stack_->Always(op, Answer::Ok());
    stack_->Always(kOpHandover, Answer::Error(EOPNOTSUPP));
    signal(SIGPIPE, SIG_IGN);
  }

  // A stack socket that a child would inherit, or none; on a number of its
  // own, out of the way of the descriptors a case looks at.
  void Inheritable(bool on) {
    if (on && held_ < 0) {
      int fd = Tcp();
      held_ = dup2(fd, 200);
      close(fd);
    }
    if (!on && held_ >= 0) {
      close(held_);
      held_ = -1;
    }
    stack_->ClearRequests();
  }

  // Reads what the child writes on the pipe until it ends, then reaps it.
  static std::string collect(int rd, pid_t pid, int *status) {
    std::string out;
    char buf[512];
    for (ssize_t n; (n = os_syscall_read(rd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    os_syscall_close(rd);
    while (waitpid(pid, status, 0) == -1 && errno == EINTR) {
    }
    return out;
  }

  int held_ = -1;
};

struct SpawnCase {
  const char *name;
  short flags;
  bool sigdef_usr2;  // SIGUSR2, which the parent ignores, back to its default
  bool mask_usr1;    // SIGUSR1 blocked in the child
  bool actions;      // open 50, close 51, chdir, closefrom 52
};

TEST_F(SpawnTest, TheLibrarysChildIsTheCLibrarysChild) {
  const SpawnCase cases[] = {
      {"none", 0, false, false, false},
      {"signals and group", POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP, true, true,
       false},
      {"session and actions", POSIX_SPAWN_SETSID, false, false, true},
      {"everything", POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID, true, true, true},
  };
  signal(SIGUSR2, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  for (const SpawnCase &c : cases) {
    std::string out[2];
    for (int road = 0; road < 2; road++) {
      SCOPED_TRACE(testing::Message() << c.name << (road ? ", the library's" : ", the C library's"));
      Inheritable(road == 1);
      int p[2];
      ASSERT_EQ(pipe(p), 0);
      for (int &end : p) {
        int high = os_syscall_fcntl(end, F_DUPFD, 100);
        os_syscall_close(end);
        end = high;
      }
      int null = os_syscall_open("/dev/null", O_RDONLY, 0);
      ASSERT_EQ(os_syscall_dup2(null, 51), 51);
      ASSERT_EQ(os_syscall_dup2(null, 52), 52);
      os_syscall_close(null);
      posix_spawn_file_actions_t fa;
      ASSERT_EQ(posix_spawn_file_actions_init(&fa), 0);
      posix_spawn_file_actions_adddup2(&fa, p[1], 1);
      posix_spawn_file_actions_addclose(&fa, p[0]);
      if (c.actions) {
        posix_spawn_file_actions_addopen(&fa, 50, "/etc/passwd", O_RDONLY, 0);
        posix_spawn_file_actions_addclose(&fa, 51);
        posix_spawn_file_actions_addchdir_np(&fa, "/tmp");
        posix_spawn_file_actions_addclosefrom_np(&fa, 52);
      }
      posix_spawnattr_t attr;
      posix_spawnattr_init(&attr);
      posix_spawnattr_setflags(&attr, c.flags);
      sigset_t set;
      sigemptyset(&set);
      if (c.sigdef_usr2) sigaddset(&set, SIGUSR2);
      posix_spawnattr_setsigdefault(&attr, &set);
      sigemptyset(&set);
      if (c.mask_usr1) sigaddset(&set, SIGUSR1);
      posix_spawnattr_setsigmask(&attr, &set);
      char *argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>(kReport), nullptr};
      pid_t pid = -1;
      ASSERT_EQ(posix_spawnp(&pid, "sh", &fa, &attr, argv, environ), 0);
      close(p[1]);
      os_syscall_close(51);
      os_syscall_close(52);
      int status;
      out[road] = collect(p[0], pid, &status);
      EXPECT_EQ(status, 0);
      EXPECT_EQ(Sent(kOpFork).size(), road == 1 ? 1u : 0u) << "made by the wrong road";
      posix_spawn_file_actions_destroy(&fa);
      posix_spawnattr_destroy(&attr);
    }
    EXPECT_EQ(out[1], out[0]) << c.name;
    EXPECT_NE(out[0].find("/"), std::string::npos) << out[0];
  }
}

// The C library's answers for a child that cannot be made, with the child
// reaped: a missing program, a name PATH does not hold, a file action that
// fails.
TEST_F(SpawnTest, FailuresAreTheCLibrarysAndLeaveNoChild) {
  struct Case {
    const char *name;
    bool search;
    const char *program;
    const char *open_path;
  } cases[] = {
      {"missing program", false, "/nonexistent/prog", nullptr},
      {"not in PATH", true, "no-such-program-here", nullptr},
      {"a directory", false, "/tmp", nullptr},
      {"failing open", false, "/bin/true", "/nonexistent/file"},
  };
  for (const Case &c : cases) {
    int answer[2];
    for (int road = 0; road < 2; road++) {
      Inheritable(road == 1);
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      if (c.open_path != nullptr) posix_spawn_file_actions_addopen(&fa, 5, c.open_path, O_RDONLY, 0);
      char *argv[] = {const_cast<char *>(c.program), nullptr};
      pid_t pid = 0;
      answer[road] = c.search ? posix_spawnp(&pid, c.program, &fa, nullptr, argv, environ)
                              : posix_spawn(&pid, c.program, &fa, nullptr, argv, environ);
      posix_spawn_file_actions_destroy(&fa);
      int status;
      EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << c.name << ": a child is left";
      EXPECT_EQ(Sent(kOpFork).size(), road == 1 ? 1u : 0u) << c.name;
    }
    EXPECT_NE(answer[0], 0) << c.name;
    EXPECT_EQ(answer[1], answer[0]) << c.name << ": " << strerror(answer[1]) << " for " << strerror(answer[0]);
  }
}

// File actions the library has no record of (an object copied by value)
// cannot be replayed: the C library makes the child.
TEST_F(SpawnTest, UnrecordedFileActionsLeaveTheChildToTheCLibrary) {
  Inheritable(true);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 5, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_t copy;
  memcpy(&copy, &fa, sizeof fa);
  char *argv[] = {const_cast<char *>("true"), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, "/bin/true", &copy, nullptr, argv, environ), 0);
  int status;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(Sent(kOpFork).empty());
  ASSERT_EQ(posix_spawn(&pid, "/bin/true", &fa, nullptr, argv, environ), 0);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(Sent(kOpFork).size(), 1u) << "the recorded object is replayed";
  posix_spawn_file_actions_destroy(&fa);
}

// Every name of the exec family tells the stack as execve does: the exec
// is announced, and a failed one undone, with the kernel's error answered.
TEST_F(SpawnTest, EveryExecNameTellsTheStackAndUndoesAFailure) {
  char *argv[] = {const_cast<char *>("x"), nullptr};
  int null = open("/dev/null", O_RDONLY);
  struct Case {
    const char *name;
    int err;
    std::function<int()> run;
  } cases[] = {
      {"execv", ENOENT, [&] { return execv("/nonexistent/x", argv); }},
      {"execvp", ENOENT, [&] { return execvp("no-such-program-here", argv); }},
      {"execvpe", ENOENT, [&] { return execvpe("no-such-program-here", argv, environ); }},
      {"execl", ENOENT, [] { return execl("/nonexistent/x", "x", nullptr); }},
      {"execlp", ENOENT, [] { return execlp("no-such-program-here", "x", nullptr); }},
      {"execle", ENOENT, [] { return execle("/nonexistent/x", "x", nullptr, environ); }},
      {"fexecve", EACCES, [&] { return fexecve(null, argv, environ); }},
      {"execveat", ENOENT, [&] { return execveat(AT_FDCWD, "/nonexistent/x", argv, environ, 0); }},
  };
  for (const Case &c : cases) {
    stack_->ClearRequests();
    errno = 0;
    EXPECT_EQ(c.run(), -1) << c.name;
    EXPECT_EQ(errno, c.err) << c.name;
    std::vector<Recorded> told = Sent(kOpExecve);
    ASSERT_EQ(told.size(), 2u) << c.name;
    EXPECT_EQ(told[0].u32(kAtFd), 1u) << c.name;
    EXPECT_EQ(told[1].u32(kAtFd), 0u) << c.name;
  }
  close(null);
}

volatile sig_atomic_t interrupts;
void on_interrupt(int) { interrupts = interrupts + 1; }

// system: the status as wait gives it, SIGINT ignored in the caller while
// the command runs (the shell interrupts its parent here) and the caller's
// handler back afterwards; 127 for a shell that does not run the command.
TEST_F(SpawnTest, SystemAnswersAndTreatsSignalsAsTheCLibrarys) {
  struct sigaction sa = {};
  sa.sa_handler = on_interrupt;
  sigaction(SIGINT, &sa, nullptr);
  const char *commands[] = {"exit 3", "kill -INT $PPID; exit 0", "kill -TERM $$", "no-such-command-here 2>/dev/null"};
  for (const char *command : commands) {
    int status[2];
    for (int road = 0; road < 2; road++) {
      Inheritable(road == 1);
      status[road] = system(command);
      EXPECT_EQ(Sent(kOpFork).size(), road == 1 ? 1u : 0u) << command;
    }
    EXPECT_EQ(status[1], status[0]) << command;
  }
  EXPECT_EQ(interrupts, 0) << "SIGINT reached the caller's handler";
  struct sigaction now;
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, on_interrupt);
  EXPECT_NE(system(nullptr), 0);
}

// popen in both directions and with close-on-exec, its refused modes, and
// pclose's status; the stream of an earlier popen is closed in later
// children.
TEST_F(SpawnTest, PopenAndPcloseAsTheCLibrarys) {
  for (int road = 0; road < 2; road++) {
    SCOPED_TRACE(road ? "the library's" : "the C library's");
    Inheritable(road == 1);
    FILE *r = popen("echo out; exit 4", "r");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(fcntl(fileno(r), F_GETFD) & FD_CLOEXEC, 0);
    char line[64] = "";
    ASSERT_NE(fgets(line, sizeof line, r), nullptr);
    EXPECT_STREQ(line, "out\n");
    std::string path = std::string("/tmp/spawn-test-") + std::to_string(getpid());
    FILE *w = popen(("cat > " + path).c_str(), "w");
    ASSERT_NE(w, nullptr);
    std::string probe = "[ -e /proc/$$/fd/" + std::to_string(fileno(w)) + " ] && echo held || echo closed";
    FILE *later = popen(probe.c_str(), "re");
    ASSERT_NE(later, nullptr);
    EXPECT_NE(fcntl(fileno(later), F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_NE(fgets(line, sizeof line, later), nullptr);
    EXPECT_STREQ(line, "closed\n") << "a later child holds an earlier stream";
    EXPECT_EQ(pclose(later), 0);
    fputs("in\n", w);
    EXPECT_EQ(pclose(w), 0);
    FILE *f = fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    ASSERT_NE(fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "in\n");
    fclose(f);
    unlink(path.c_str());
    int status = pclose(r);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 4);
    EXPECT_EQ(Sent(kOpFork).size(), road == 1 ? 3u : 0u);
    for (const char *mode : {"rw", "x", "", "re+"}) {
      errno = 0;
      EXPECT_EQ(popen("true", mode), nullptr) << mode;
      EXPECT_EQ(errno, EINVAL) << mode;
    }
  }
}

}  // namespace
}  // namespace lifecycle_test
