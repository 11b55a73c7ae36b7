// The monotonic clock that the library's deadlines are reckoned on.
#ifndef SRC_FRAME_CLOCK_H
#define SRC_FRAME_CLOCK_H

#include <stdint.h>
#include <time.h>

namespace tcp {

inline int64_t monotonic_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace tcp

#endif
