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

constexpr size_t kLineMax = 1024;
std::atomic<int> level{kLogInfo};
char prefix[32] = "hub";
// Guards sink and sink_arg together; held while the sink runs so that a
// test's sink is never called after it has been replaced.
std::mutex sink_lock;
LogSink sink = nullptr;
void *sink_arg = nullptr;
LogTarget target = LogTarget::kStderr;
bool stamped = false;

// The client whose packet the calling thread is handling; -1 for none.
thread_local long current_client = -1;

// One (client, kind) pair's window. The table is small and hashed: a pair
// that lands on a slot in use takes it over, after the slot's count has
// been written out. Guarded by sink_lock.
struct Limit {
  long client;
  const void *kind;
  int64_t start_ms;
  uint32_t lines;
  uint64_t suppressed;
  char last[200];  // the last line written for the pair, for the summary
};
constexpr size_t kLimitSlots = 256;
Limit limits[kLimitSlots];
uint32_t burst = kLogBurst;
int64_t window_ms = kLogWindowMs;

int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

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

namespace {

// Starts a line of level l: the time when asked for, the name and the
// level, except for the journal and syslog, which keep those themselves.
// Answers its length. Caller holds sink_lock.
int line_head(char *line, size_t size, int l) {
  bool plain = sink == nullptr && target != LogTarget::kStderr;
  int n = 0;
  if (plain) {
    n = target == LogTarget::kJournal ? snprintf(line, size, "<%d>", l < 0 ? 0 : l) : 0;
  } else {
    if (sink == nullptr && stamped) {
      struct timespec ts;
      clock_gettime(CLOCK_REALTIME, &ts);
      struct tm tm;
      localtime_r(&ts.tv_sec, &tm);
      n = static_cast<int>(strftime(line, size, "%Y-%m-%dT%H:%M:%S", &tm));
      n += snprintf(line + n, size - static_cast<size_t>(n), ".%03ld ", ts.tv_nsec / 1000000);
    }
    n += snprintf(line + n, size - static_cast<size_t>(n), "%s: %s: ", prefix, level_word(l));
  }
  return n;
}

// Writes one line of kLineMax bytes at most. Caller holds sink_lock.
void emit(int l, char *line, size_t len) {
  if (len > kLineMax - 2) len = kLineMax - 2;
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

// Caller holds sink_lock.
void emit_suppressed(Limit *lim) {
  if (lim->suppressed == 0) return;
  char line[kLineMax];
  int n = line_head(line, sizeof(line), kLogWarn);
  int m = snprintf(line + n, sizeof(line) - static_cast<size_t>(n),
                   "pid %ld: %llu similar lines suppressed in %lld s; the last written: \"%s\"",
                   lim->client, static_cast<unsigned long long>(lim->suppressed),
                   static_cast<long long>((now_ms() - lim->start_ms + 999) / 1000), lim->last);
  lim->suppressed = 0;
  emit(kLogWarn, line, static_cast<size_t>(n) + (m < 0 ? 0 : static_cast<size_t>(m)));
}

// Whether a line of kind from the current client may be written now; the
// pair's slot in *slot when it is limited. Caller holds sink_lock.
bool allowed(const void *kind, Limit **slot) {
  *slot = nullptr;
  long client = current_client;
  if (client < 0) return true;
  uintptr_t h = reinterpret_cast<uintptr_t>(kind) * 31u + static_cast<uintptr_t>(client);
  Limit *lim = &limits[(h ^ (h >> 9)) % kLimitSlots];
  int64_t now = now_ms();
  if (lim->client != client || lim->kind != kind) {
    emit_suppressed(lim);
    lim->client = client;
    lim->kind = kind;
    lim->start_ms = now;
    lim->lines = 0;
  } else if (now - lim->start_ms >= window_ms) {
    emit_suppressed(lim);
    lim->start_ms = now;
    lim->lines = 0;
  }
  *slot = lim;
  if (lim->lines < burst) {
    lim->lines++;
    return true;
  }
  lim->suppressed++;
  return false;
}

void vlog(int l, const void *kind, const char *fmt, va_list ap) {
  if (l > level.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> g(sink_lock);
  Limit *lim = nullptr;
  if (l <= kLogWarn && !allowed(kind, &lim)) return;
  char line[kLineMax];
  int n = line_head(line, sizeof(line), l);
  int m = vsnprintf(line + n, sizeof(line) - static_cast<size_t>(n), fmt, ap);
  size_t len = static_cast<size_t>(n) + (m < 0 ? 0 : static_cast<size_t>(m));
  if (lim != nullptr) snprintf(lim->last, sizeof(lim->last), "%s", line + n);
  emit(l, line, len);
}

}  // namespace

void logf(int l, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog(l, fmt, fmt, ap);
  va_end(ap);
}

void logf_kind(int l, const void *kind, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog(l, kind, fmt, ap);
  va_end(ap);
}

LogClient::LogClient(long pid) : saved_(current_client) { current_client = pid; }

LogClient::~LogClient() { current_client = saved_; }

void log_flush_suppressed(bool all) {
  std::lock_guard<std::mutex> g(sink_lock);
  int64_t now = now_ms();
  for (Limit &lim : limits) {
    if (lim.suppressed != 0 && (all || now - lim.start_ms >= window_ms)) emit_suppressed(&lim);
  }
}

void log_set_limit(int b, int64_t w) {
  std::lock_guard<std::mutex> g(sink_lock);
  burst = b > 0 ? static_cast<uint32_t>(b) : kLogBurst;
  window_ms = w > 0 ? w : kLogWindowMs;
}

}  // namespace mts
