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

// The C library declares arguments of some of the calls the library defines
// as never null, and the compiler then drops a null test in the definition.
// A null one must be answered as the kernel answers it, so the pointer is
// tested after it has passed through here.
template <typename T>
inline T *may_be_null(T *p) {
  asm("" : "+r"(p));
  return p;
}

}  // namespace tcp

#endif
