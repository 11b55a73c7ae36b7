// stackd as a service: going to the background, the pid file, where the log
// goes (standard error, the journal, syslog or a file that SIGHUP reopens),
// and telling systemd that it serves.
#ifndef STACK_SERVICE_H
#define STACK_SERVICE_H

#include <string>

namespace stackd {

// Detaches from the terminal. The parent stays until the daemon reports
// whether it could start, so that its exit status tells the caller.
// Answers, in the daemon, the descriptor to report on with report(); a
// failure is reported by exiting with the descriptor still open.
int daemonize();
void report(int fd, bool started);
// Points standard input and output, and standard error too unless it is
// the log file, at /dev/null.
void detach_stdio(bool with_stderr);

int write_pid_file(const std::string &path);

// Sends the log to the journal, "<N>" before each line, when standard error
// is the journal's stream (JOURNAL_STREAM names it).
void log_to_journal_if_there();
// The log's destination once stackd serves. log_file empty: standard error
// as it was, or syslog for a daemon, which is about to detach. Otherwise the
// file, appended to and stamped, in place of standard error. Answers false
// with errno when the file cannot be opened.
bool open_log(const std::string &log_file, bool daemon);
// Opens the log file again (SIGHUP, after a rotation); false with errno
// when it cannot, and the old file stays.
bool reopen_log();

// Sends state ("READY=1", "STOPPING=1") to the service manager when it
// started us with NOTIFY_SOCKET; nothing otherwise.
void notify_manager(const char *state);

}  // namespace stackd

#endif
