// Logging and errno helpers of the library.
#ifndef TCP_FRAME_LOG_H
#define TCP_FRAME_LOG_H

#include <errno.h>
#include <string.h>

#include "platform/sys/sys.h"

namespace tcp {

constexpr int kLogLevel = 7;

// Keeps errno across clean-up steps that may change it.
class ErrnoSaver {
 public:
  ErrnoSaver() : saved_(errno) {}
  ~ErrnoSaver() { errno = saved_; }
  ErrnoSaver(const ErrnoSaver &) = delete;
  ErrnoSaver &operator=(const ErrnoSaver &) = delete;

 private:
  int saved_;
};

// "<op>: tcp_api_get_thread_info failed, err <strerror(errno)>"
inline void log_no_thread_info(const char *op) {
  ErrnoSaver keep;
  syslog_log(kLogLevel, "%s: tcp_api_get_thread_info failed, err %s\n", op, strerror(errno));
}

// Sets errno and answers -1: the usual failure of an exported call.
inline int fail(int err) {
  errno = err;
  return -1;
}

}  // namespace tcp

#endif
