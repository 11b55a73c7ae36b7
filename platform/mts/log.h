// The log sink of the hub side and of stackd: one line per call, formatted
// into a stack buffer and written with a single write to standard error, or
// to syslog, or handed to a sink a test installs.
#ifndef PLATFORM_MTS_LOG_H
#define PLATFORM_MTS_LOG_H

#include <stdint.h>

namespace mts {

// Syslog's numbers, so that a level reads the same everywhere.
enum LogLevel : int { kLogError = 3, kLogWarn = 4, kLogInfo = 6, kLogDebug = 7 };

void log_set_level(int level);
int log_level();
// "error", "warn", "info", "debug" (or a number 0-7); false when unknown.
bool log_parse_level(const char *name, int *level);
// The word that starts every line ("stackd", "hub").
void log_set_name(const char *name);

// A replacement sink; nullptr restores standard error. The sink gets every
// line at or below the level, without its trailing newline, and may be
// called from any thread.
using LogSink = void (*)(int level, const char *line, void *arg);
void log_set_sink(LogSink sink, void *arg);

// Where lines go when no sink is installed. kStderr: "name: level: text" on
// standard error, after a time stamp when stamped is set (for a log file
// that stands in for standard error). kJournal: "<N>text" on standard
// error, N the syslog level, which the journal reads as the line's level.
// kSyslog: syslog(3) with the level, under the name openlog was given.
enum class LogTarget { kStderr, kJournal, kSyslog };
void log_set_target(LogTarget target, bool stamped = false);

void logf(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The same, with the kind of the line given apart from its format (the
// hub's one format for every malformed packet, say).
void logf_kind(int level, const void *kind, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Warnings and errors that a client causes (a malformed packet or request,
// a refused one) are limited per client and per kind (the format), so that
// a client sending garbage as fast as it can does not flood the log: at most
// kLogBurst lines of one kind in every kLogWindowMs; the rest are counted,
// and once the window has passed one line says how many were suppressed.
// The hub names the client while it handles a packet (LogClient); lines
// logged meanwhile, by the hub or by a handler, count against that client.
constexpr int kLogBurst = 10;
constexpr int64_t kLogWindowMs = 10000;

// Replaces the burst and the window (tests); 0 for either restores it.
void log_set_limit(int burst, int64_t window_ms);

class LogClient {
 public:
  explicit LogClient(long pid);
  ~LogClient();
  LogClient(const LogClient &) = delete;
  LogClient &operator=(const LogClient &) = delete;

 private:
  long saved_;
};

// Writes the "suppressed" line of every limit whose window has passed (of
// every limit with a count, when all is true). The hub runs it every second
// and when it stops.
void log_flush_suppressed(bool all);

}  // namespace mts

#endif
