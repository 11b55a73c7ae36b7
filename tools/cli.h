// The command lines of stackd and tcpclt: CLI11 parses them, and this header
// keeps what both programs say about a bad one in one form: one line naming
// what was wrong, then where the help is. Each program prints its --help
// text itself, from the manual page's source.
#ifndef TOOLS_CLI_H
#define TOOLS_CLI_H

#include <stdio.h>

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace cli {

constexpr int kUsageError = 2;

// "PROGRAM[ COMMAND]: what", then "Try 'PROGRAM[ COMMAND] --help'.".
inline int usage_error(const std::string &who, const std::string &what) {
  fprintf(stderr, "%s: %s\nTry '%s --help'.\n", who.c_str(), what.c_str(), who.c_str());
  return kUsageError;
}

// The words CLI11 did not take, as the error they make: the first of them
// names an unknown option or an argument that the command does not take.
inline std::string leftover(const std::vector<std::string> &rest, const char *word = "unexpected argument") {
  const std::string &w = rest.front();
  if (w.size() > 1 && w[0] == '-') return "unknown option '" + w + "'";
  return std::string(word) + " '" + w + "'";
}

// Parses argv into app, which allows extras (the caller looks at them).
// Answers 0, or the status of the usage error it has reported as who.
inline int parse(CLI::App &app, int argc, char **argv, const std::string &who) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    return usage_error(who, e.what());
  }
  return 0;
}

// A -h/--help flag of our own in place of CLI11's, whose text would not be
// the manual page's.
inline void help_flag(CLI::App *app, bool *help) {
  app->set_help_flag();
  app->add_flag("-h,--help", *help);
  app->allow_extras();
}

}  // namespace cli

#endif
