// The library that `tcpclt run` preloads: each program gets the build of
// its own class, also when a 64-bit program executes a 32-bit one or the
// reverse, with no word from the loader; and unchanged programs behave as
// they do without the library.
#include <limits.h>
#include <stdlib.h>

#include "tests/e2e/tcpclt_test_util.h"

namespace tcpclt_test {
namespace {

std::string real(const char *path) {
  char buf[PATH_MAX];
  return realpath(path, buf) != nullptr ? buf : "";
}

TEST_F(TcpcltTest, EachProgramGetsTheLibraryOfItsClass) {
  const std::string lib64 = real(TCP_LIB64);
  const std::string lib32 = real(TCP_I386_LIB);
  ASSERT_FALSE(lib64.empty());
  // tcpclt_test_maps prints its class and the libtcp_clt it has mapped,
  // then executes the rest of its arguments.
  const std::vector<std::vector<std::string>> chains = {
      {MAPS64},
      {MAPS32},
      {MAPS64, MAPS32},
      {MAPS32, MAPS64},
      {MAPS32, MAPS64, MAPS32},
  };
  // Only the run that starts the stackd says so; the others say nothing.
  ASSERT_EQ(run({"/bin/true"}).code(), 0);
  bool skipped = false;
  for (const auto &chain : chains) {
    std::string expected;
    bool needs32 = false;
    for (const std::string &prog : chain) {
      bool is32 = prog == MAPS32;
      needs32 = needs32 || is32;
      expected += is32 ? "== 32\n" + lib32 + "\n" : "== 64\n" + lib64 + "\n";
    }
    if (needs32 && lib32.empty()) {
      skipped = true;
      continue;
    }
    SCOPED_TRACE(expected);
    Result r = run(chain);
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
  }
  if (skipped) GTEST_SKIP() << "32-bit programs not checked: no i386 library at " << TCP_I386_LIB;
}

TEST_F(TcpcltTest, UnchangedProgramsBehaveAsWithoutTheLibrary) {
  std::string file = top() + "/file";
  ASSERT_TRUE(run_cmd({"/bin/sh", "-c", "printf 'one\\ntwo words\\n\\tthree\\n' > " + file}).code() == 0);
  const std::vector<std::vector<std::string>> commands = {
      {"/bin/ls", "-l", "/usr", "/etc/passwd"},
      {"/bin/cat", file},
      {"/bin/sh", "-c", "echo a | tr a b; exit 3"},
      {"/bin/sh", "-c", "sort -r " + file + " | wc -l; ls " + top() + "/none"},
  };
  ASSERT_EQ(run({"/bin/true"}).code(), 0);
  for (const auto &cmd : commands) {
    SCOPED_TRACE(cmd.back());
    Result plain = run_cmd(cmd);
    Result preloaded = run(cmd);
    // Tests running beside this one change the system (processes, /tmp):
    // when the outputs differ, a second plain run tells whether it changed
    // in between.
    if (preloaded.out != plain.out) plain = run_cmd(cmd);
    EXPECT_EQ(preloaded.out, plain.out);
    EXPECT_EQ(preloaded.err, plain.err);
    EXPECT_EQ(preloaded.status, plain.status);
  }
}

}  // namespace
}  // namespace tcpclt_test
