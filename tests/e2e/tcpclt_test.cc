// tcpclt with the real stackd: what a program gets from `tcpclt run`, one
// stackd per transport directory however many runs race for it, `tcpclt
// stop`, recovery after a stackd was killed, and the one-line failures.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "tests/e2e/tcpclt_test_util.h"

namespace tcpclt_test {
namespace {

// Runs the tcpclt binary as a child process and compares its exit status and output with the files
// in the transport directory and the processes that stackds_for finds. A test begins with dir()
// not yet made and no stackd, so order matters: the first successful run starts the stackd that
// later steps share. stackd.pid names the stackd that serves, and started-by-tcpclt holds the same
// pid when tcpclt started it, which separates the stop tests that succeed from the one that is
// refused. The $LIB in this constant stays literal in LD_PRELOAD, since the dynamic loader expands
// it, not the shell.
const std::string kPreloadEntry = std::string(TCPCLT_PRELOAD_DIR) + "/$LIB/libtcp_clt.so";

TEST_F(TcpcltTest, ProgramGetsItsEnvironmentAndKeepsItsExitStatus) {
  struct Case {
    std::vector<std::string> options;
    std::string script;
    std::vector<std::string> env;
    std::string out;
    // An exit status, or a signal number when signaled is true: the first case holds 7, the last
    // SIGTERM.
    int code;
    bool signaled;
  };
  const Case cases[] = {
      {{}, "echo $PTCPAUTO $MTS_DIR; exit 7", {}, "1 " + dir() + "\n", 7, false},
      {{}, "echo ${ZORN_COMPAT-unset} ${ZORN_LARGE_SOCKETS-unset}", {}, "unset unset\n", 0, false},
      {{"--compat", "--large-sockets"}, "echo $ZORN_COMPAT $ZORN_LARGE_SOCKETS", {}, "1 1\n", 0, false},
      // The user's own preloads stay, after the library.
      {{}, "echo \"$LD_PRELOAD\"", {"LD_PRELOAD=libm.so.6"}, kPreloadEntry + ":libm.so.6\n", 0, false},
      // A run inside a run does not preload the library twice.
      {{}, std::string(TCPCLT_BIN) + " run --dir " + dir() + " -- /bin/sh -c 'echo \"$LD_PRELOAD\"'", {},
       kPreloadEntry + "\n", 0, false},
      // The program ends the way it ends, by a signal too.
      {{}, "kill -TERM $$", {}, "", SIGTERM, true},
  };
  // The run that starts the stackd says where it is; later runs do not.
  Result first = run({"/bin/true"});
  EXPECT_EQ(first.code(), 0);
  EXPECT_EQ(first.err, started_line(read_pid(path("stackd.pid"))));
  EXPECT_EQ(run({"/bin/true"}).err, "");
  // The cases need the stackd started above. With none there, the first case's run would print the
  // started line and fail the check for empty standard error.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.script);
    std::vector<std::string> args = {"run", "--dir", dir()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"--", "/bin/sh", "-c", c.script});
    Result r = tcpclt(args, c.env);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    if (c.signaled) {
      // The raw wait status is taken apart here because a program that died of SIGTERM must not
      // pass for one that exited with the same number.
      EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == c.code) << "status " << r.status;
    } else {
      EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == c.code) << "status " << r.status;
    }
  }
  // The run nested inside a run has to share the one stackd too, so the count stays 1 after all
  // the cases.
  EXPECT_EQ(stackds_for(dir()).size(), 1u);
}

TEST_F(TcpcltTest, ProgramArgumentsThatLookLikeOptionsAreTheProgramsOwn) {
  // The leading "a" keeps /bin/echo from taking the words after it as its own options, so they
  // come back as plain text.
  const std::vector<std::string> words = {"a", "-h", "--help", "--version", "-v", "--dir", "b"};
  // Without "--", option parsing has to stop at the first word that is no option, /bin/echo.
  // Otherwise the second --dir would be read as tcpclt's and would take "b" as its directory. On a
  // failure the printed head size, 4 or 3, tells which form broke.
  const std::vector<std::string> heads[] = {{"run", "--dir", dir(), "--"}, {"run", "--dir", dir()}};
  for (const auto &head : heads) {
    std::vector<std::string> args = head;
    args.push_back("/bin/echo");
    args.insert(args.end(), words.begin(), words.end());
    Result r = tcpclt(args);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.code(), 0) << r.err;
    EXPECT_EQ(r.out, "a -h --help --version -v --dir b\n") << head.size();
  }
}

TEST_F(TcpcltTest, LaterRunsUseTheStackdAlreadyThere) {
  ASSERT_EQ(run({"/bin/true"}).code(), 0);
  pid_t pid = read_pid(path("stackd.pid"));
  ASSERT_GT(pid, 0);
  EXPECT_EQ(read_pid(path("started-by-tcpclt")), pid);
  Result verbose = tcpclt({"run", "-v", "--dir", dir(), "--", "/bin/true"});
  EXPECT_EQ(verbose.code(), 0);
  EXPECT_EQ(verbose.err, "tcpclt: stackd (pid " + std::to_string(pid) + ") serves " + dir() + "\n");

  // The same directory however it is named.
  struct Case {
    const char *what;
    std::string command;
    std::vector<std::string> env;
  };
  // The single quotes keep the outer shell from expanding $MTS_DIR. The inner shell does it, so
  // the output is the value the program was given, not the one the test passed in.
  const std::string echo = " -- /bin/sh -c 'echo $MTS_DIR'";
  // Every spelling must come back as the same absolute path: "tcpclt/" given from inside top()
  // prints dir(), with no trailing slash. A path kept as typed would fail the comparison.
  const Case cases[] = {
      {"--dir=", std::string(TCPCLT_BIN) + " run --dir=" + dir() + echo, {}},
      {"relative", "cd " + top() + " && exec " + TCPCLT_BIN + " run --dir tcpclt/" + echo, {}},
      {"MTS_DIR", std::string(TCPCLT_BIN) + " run" + echo, {"MTS_DIR=" + dir()}},
      {"XDG_RUNTIME_DIR", std::string(TCPCLT_BIN) + " run" + echo, {"MTS_DIR", "XDG_RUNTIME_DIR=" + top()}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Result r = run_cmd({"/bin/sh", "-c", c.command}, c.env);
    EXPECT_EQ(r.out, dir() + "\n");
    EXPECT_EQ(r.code(), 0) << r.err;
  }

  EXPECT_EQ(read_pid(path("stackd.pid")), pid);
  // The pid file alone could hide a second stackd that left the file untouched, so the processes
  // are counted as well.
  EXPECT_EQ(stackds_for(dir()), std::vector<pid_t>{pid});
}

TEST_F(TcpcltTest, ConcurrentRunsStartOneStackd) {
  constexpr int kRuns = 8;
  std::vector<Result> results(kRuns);
  std::vector<std::thread> threads;
  // Each thread writes only its own element of a vector sized beforehand, so no lock is needed. i
  // is captured by value because the loop goes on changing it while the threads run.
  for (int i = 0; i < kRuns; i++) threads.emplace_back([&, i] { results[i] = run({"/bin/true"}); });
  for (auto &t : threads) t.join();
  for (const Result &r : results) EXPECT_EQ(r.code(), 0) << r.err;
  std::vector<pid_t> running = stackds_for(dir());
  ASSERT_EQ(running.size(), 1u);
  // The marker must name the stackd that survived the race, not one started by a run that lost it.
  EXPECT_EQ(read_pid(path("started-by-tcpclt")), running[0]);
}

TEST_F(TcpcltTest, StopEndsTheStackdItStarted) {
  ASSERT_EQ(run({"/bin/true"}).code(), 0);
  pid_t pid = read_pid(path("stackd.pid"));
  ASSERT_TRUE(alive(pid));

  Result r = tcpclt({"stop", "--dir", dir()});
  EXPECT_EQ(r.code(), 0) << r.err;
  // Checked without polling, so stop may return only once the process has ended, not merely after
  // signalling it.
  EXPECT_FALSE(alive(pid));
  for (const char *name : {"stackd.pid", "hub", "started-by-tcpclt"}) EXPECT_FALSE(exists(path(name))) << name;

  r = tcpclt({"stop", "--dir", dir()});
  EXPECT_EQ(r.code(), 0);
  EXPECT_EQ(r.err, "tcpclt: no stackd runs for " + dir() + "\n");
}

TEST_F(TcpcltTest, StopEndsAStackdWhoseStartWasInterrupted) {
  // In place of stackd, a script that kills its tcpclt and then becomes the
  // real stackd: the run ends before the stackd answers.
  const std::string script = top() + "/stackd";
  {
    // The inner block closes the stream, so the script is completely written before chmod and the
    // run that executes it.
    std::ofstream f(script);
    f << "#!/bin/sh\nkill -KILL $PPID\nexec " << STACKD_BIN << " \"$@\"\n";
  }
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  Result r = run({"/bin/true"}, {"TCPCLT_STACKD=" + script});
  ASSERT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGKILL) << "status " << r.status;
  pid_t pid = 0;
  // Polls for up to 5 seconds, because nothing is left to wait for the stackd once its tcpclt is
  // dead. exec keeps the script's pid, so the process that the killed run started is the one that
  // serves.
  for (int64_t end = now_ms() + 5000; (pid = read_pid(path("stackd.pid"))) == 0 && now_ms() < end;)
    sleep_ms(20);
  ASSERT_TRUE(alive(pid)) << "the stackd never served";

  Result stop = tcpclt({"stop", "--dir", dir()});
  // Status 0 rather than the refusal with 1 shows that the stackd still counts as started by
  // tcpclt, although the run died before it got an answer.
  EXPECT_EQ(stop.code(), 0) << stop.err;
  EXPECT_FALSE(alive(pid));
  for (const char *name : {"stackd.pid", "hub", "started-by-tcpclt"}) EXPECT_FALSE(exists(path(name))) << name;
}

TEST_F(TcpcltTest, StopLeavesAStackdItDidNotStart) {
  // No tcpclt run comes first here to make the directory, so the test does. Mode 0700 matters,
  // since stackd refuses a directory that others may write.
  ASSERT_EQ(mkdir(dir().c_str(), 0700), 0);
  std::unique_ptr<stack_test::Stackd> stackd = own_stackd("error");
  ASSERT_TRUE(stackd->start()) << stackd->log();
  pid_t own = stackd->pid();

  Result r = tcpclt({"stop", "--dir", dir()});
  EXPECT_EQ(r.code(), 1);
  EXPECT_EQ(r.err, "tcpclt: the stackd for " + dir() + " (pid " + std::to_string(own) +
                       ") was not started by tcpclt; not stopping it\n");
  EXPECT_TRUE(alive(own));

  // A run uses it and does not claim it.
  EXPECT_EQ(run({"/bin/true"}).code(), 0);
  EXPECT_EQ(stackds_for(dir()), std::vector<pid_t>{own});
  EXPECT_FALSE(exists(path("started-by-tcpclt")));

  stackd->stop();
}

TEST_F(TcpcltTest, StartsAfreshAfterItsStackdWasKilled) {
  ASSERT_EQ(run({"/bin/true"}).code(), 0);
  pid_t first = read_pid(path("stackd.pid"));
  ASSERT_EQ(kill(first, SIGKILL), 0);
  // kill returns before the process is gone, and a stop sent too early could still find it alive.
  for (int64_t end = now_ms() + 5000; alive(first) && now_ms() < end;) sleep_ms(20);
  ASSERT_FALSE(alive(first));

  // Its pid file, marker and socket are left behind.
  Result r = tcpclt({"stop", "--dir", dir()});
  EXPECT_EQ(r.code(), 0);
  EXPECT_EQ(r.err, "tcpclt: no stackd runs for " + dir() + "\n");
  // stop clears the stale marker even though it had nothing to end.
  EXPECT_FALSE(exists(path("started-by-tcpclt")));

  ASSERT_EQ(run({"/bin/true"}).code(), 0);
  std::vector<pid_t> running = stackds_for(dir());
  ASSERT_EQ(running.size(), 1u);
  EXPECT_NE(running[0], first);
  EXPECT_EQ(read_pid(path("started-by-tcpclt")), running[0]);
}

// Each failure is one line on standard error and status 127; the program
// does not run and no stackd is left behind.
TEST_F(TcpcltTest, FailuresBeforeTheProgramRuns) {
  std::string open_dir = top() + "/open";
  ASSERT_EQ(mkdir(open_dir.c_str(), 0777), 0);
  // mkdir's mode is cut by the umask: with 022, 0777 becomes 0755, which stackd would not refuse.
  // chmod sets the full mode.
  ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
  // /bin/touch would create this file, so its absence proves that the program never ran.
  std::string ran = top() + "/ran";
  struct Case {
    const char *what;
    std::string dir;
    std::vector<std::string> env;
    std::string program;
    std::string line;  // the whole line, or its beginning when it ends in ": "
  };
  const Case cases[] = {
      {"program not found", dir(), {}, "no-such-program-here", "tcpclt: no-such-program-here: No such file or directory"},
      {"program path not found", dir(), {}, top() + "/nothing", "tcpclt: " + top() + "/nothing: No such file or directory"},
      {"stackd fails", dir(), {"TCPCLT_STACKD=/bin/false"}, "/bin/touch",
       "tcpclt: cannot start stackd for " + dir() + ": stackd exited with status 1"},
      {"no stackd program", dir(), {"TCPCLT_STACKD=" + top() + "/stackd"}, "/bin/touch",
       "tcpclt: cannot start stackd for " + dir() + ": " + top() + "/stackd: No such file or directory"},
      {"directory cannot be made", "/proc/tcpclt-test/mts", {}, "/bin/touch",
       "tcpclt: cannot start stackd for /proc/tcpclt-test/mts: No such file or directory"},
      // stackd refuses a directory that others may write; its reason is shown.
      {"stackd refuses the directory", open_dir, {}, "/bin/touch", "tcpclt: cannot start stackd for " + open_dir + ": "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Result r = tcpclt({"run", "--dir", c.dir, "--", c.program, ran}, c.env);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.code(), 127);
    EXPECT_EQ(r.out, "");
    std::vector<std::string> lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    // The size test comes first because size() - 2 would wrap around on a shorter string. A line
    // ending in ": " is matched as a prefix, and something must follow it: the reason that stackd
    // gave.
    if (c.line.size() >= 2 && c.line.compare(c.line.size() - 2, 2, ": ") == 0) {
      EXPECT_EQ(lines[0].compare(0, c.line.size(), c.line), 0) << lines[0];
      EXPECT_GT(lines[0].size(), c.line.size());
    } else {
      EXPECT_EQ(lines[0], c.line);
    }
    EXPECT_FALSE(exists(ran));
    // This also protects the next case: a stackd left in dir() would be used by the cases that
    // expect a failed start, and their program would run.
    EXPECT_TRUE(stackds_for(c.dir).empty());
  }
}

TEST_F(TcpcltTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // beginning of standard output
    std::string err;  // first line of standard error
  };
  const Case cases[] = {
      {{"--help"}, 0, "usage: tcpclt run", ""},
      {{"run", "--help"}, 0, "usage: tcpclt run", ""},
      {{"stop", "--help"}, 0, "usage: tcpclt stop", ""},
      {{"status", "--help"}, 0, "usage: tcpclt status", ""},
      {{"stats", "--help"}, 0, "usage: tcpclt stats", ""},
      {{"--version"}, 0, "tcpclt ", ""},
      {{}, 2, "", "tcpclt: no command given"},
      {{"start"}, 2, "", "tcpclt: unknown command 'start'"},
      {{"--verbose"}, 2, "", "tcpclt: unknown option '--verbose'"},
      {{"run", "--quiet", "--", "/bin/true"}, 2, "", "tcpclt run: unknown option '--quiet'"},
      {{"run", "--dir"}, 2, "", "tcpclt run: --dir: 1 required DIR missing"},
      {{"run", "--dir="}, 2, "", "tcpclt run: --dir: 1 required DIR missing"},
      {{"run", "--dir", dir()}, 2, "", "tcpclt run: no program given"},
      {{"stop", "--compat"}, 2, "", "tcpclt stop: unknown option '--compat'"},
      {{"stop", "--dir", dir(), "now"}, 2, "", "tcpclt stop: unexpected argument 'now'"},
  };
  for (const Case &c : cases) {
    std::string shown;
    for (const std::string &a : c.args) shown += " " + a;
    SCOPED_TRACE("tcpclt" + shown);
    Result r = tcpclt(c.args);
    EXPECT_EQ(r.code(), c.code);
    // An empty expected string matches any output here, so the failing cases check separately that
    // standard output is empty.
    EXPECT_EQ(r.out.compare(0, c.out.size(), c.out), 0) << r.out;
    if (c.code == 0) {
      EXPECT_EQ(r.err, "");
    } else {
      // The error, then where to look for help.
      std::vector<std::string> lines = lines_of(r.err);
      ASSERT_EQ(lines.size(), 2u) << r.err;
      EXPECT_EQ(lines[0], c.err);
      EXPECT_EQ(lines[1].compare(0, 11, "Try 'tcpclt"), 0) << lines[1];
      EXPECT_EQ(r.out, "");
    }
  }
  // Usage errors must be caught before anything is made, even with a valid --dir, as in the run
  // that names no program.
  EXPECT_FALSE(exists(dir()));
}

}  // namespace
}  // namespace tcpclt_test
