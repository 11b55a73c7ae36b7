#include "platform/mts/log.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <time.h>

#include <atomic>
#include <mutex>

#include "platform/mts/sys.h"

namespace mts {
namespace {

std::atomic<int> level{kLogInfo};
char prefix[32] = "hub";
// Guards sink and sink_arg together; held while the sink runs so that a
// test's sink is never called after it has been replaced.
std::mutex sink_lock;
LogSink sink = nullptr;
void *sink_arg = nullptr;
LogTarget target = LogTarget::kStderr;
bool stamped = false;

const char *level_word(int l) {
  if (l <= kLogError) return "error";
  if (l == kLogWarn) return "warn";
  if (l <= kLogInfo) return "info";
  return "debug";
}

}  // namespace

void log_set_level(int l) { level.store(l); }
int log_level() { return level.load(); }

bool log_parse_level(const char *name, int *out) {
  static const struct {
    const char *word;
    int level;
  } words[] = {{"error", kLogError}, {"warn", kLogWarn}, {"warning", kLogWarn},
               {"info", kLogInfo},   {"debug", kLogDebug}};
  for (const auto &w : words) {
    if (strcmp(name, w.word) == 0) {
      *out = w.level;
      return true;
    }
  }
  char *end = nullptr;
  long n = strtol(name, &end, 10);
  if (end != name && *end == '\0' && n >= 0 && n <= 7) {
    *out = static_cast<int>(n);
    return true;
  }
  return false;
}

void log_set_name(const char *name) {
  std::lock_guard<std::mutex> g(sink_lock);
  snprintf(prefix, sizeof(prefix), "%s", name);
}

void log_set_sink(LogSink s, void *arg) {
  std::lock_guard<std::mutex> g(sink_lock);
  sink = s;
  sink_arg = arg;
}

void log_set_target(LogTarget t, bool stamp) {
  std::lock_guard<std::mutex> g(sink_lock);
  target = t;
  stamped = stamp;
}

void logf(int l, const char *fmt, ...) {
  if (l > level.load(std::memory_order_relaxed)) return;
  char line[1024];
  std::lock_guard<std::mutex> g(sink_lock);
  bool plain = sink == nullptr && target != LogTarget::kStderr;
  int n = 0;
  if (plain) {
    // The journal and syslog keep the name and the level themselves.
    n = target == LogTarget::kJournal ? snprintf(line, sizeof(line), "<%d>", l < 0 ? 0 : l) : 0;
  } else {
    if (sink == nullptr && stamped) {
      struct timespec ts;
      clock_gettime(CLOCK_REALTIME, &ts);
      struct tm tm;
      localtime_r(&ts.tv_sec, &tm);
      n = static_cast<int>(strftime(line, sizeof(line), "%Y-%m-%dT%H:%M:%S", &tm));
      n += snprintf(line + n, sizeof(line) - static_cast<size_t>(n), ".%03ld ", ts.tv_nsec / 1000000);
    }
    n += snprintf(line + n, sizeof(line) - static_cast<size_t>(n), "%s: %s: ", prefix, level_word(l));
  }
  va_list ap;
  va_start(ap, fmt);
  int m = vsnprintf(line + n, sizeof(line) - static_cast<size_t>(n), fmt, ap);
  va_end(ap);
  size_t len = static_cast<size_t>(n) + (m < 0 ? 0 : static_cast<size_t>(m));
  if (len > sizeof(line) - 2) len = sizeof(line) - 2;
  while (len > 0 && line[len - 1] == '\n') len--;
  line[len] = '\0';
  if (sink != nullptr) {
    sink(l, line, sink_arg);
    return;
  }
  if (target == LogTarget::kSyslog) {
    syslog(l < 0 ? 0 : l > 7 ? 7 : l, "%s", line);
    return;
  }
  line[len] = '\n';
  sys::write(2, line, len + 1);
}

}  // namespace mts
