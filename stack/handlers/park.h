// What the handlers that park requests share: the deadline of a socket
// time-out.
#ifndef STACK_HANDLERS_PARK_H
#define STACK_HANDLERS_PARK_H

#include <stdint.h>
#include <sys/time.h>

#include "platform/mts/loop.h"

namespace stackd {

// The loop time at which a wait of tv ends; 0 (no end) for {0, 0}. A time
// beyond a few decades is as good as none and is kept from overflowing.
inline int64_t deadline_after(int64_t sec, int64_t usec) {
  if (sec <= 0 && usec <= 0) return 0;
  constexpr int64_t kLongest = int64_t{1} << 30;  // seconds, about 34 years
  if (sec > kLongest) sec = kLongest;
  if (sec < 0) sec = 0;
  if (usec < 0) usec = 0;
  return mts::EventLoop::now_ms() + sec * 1000 + (usec + 999) / 1000;
}

inline int64_t deadline_after(const struct timeval &tv) { return deadline_after(tv.tv_sec, tv.tv_usec); }

}  // namespace stackd

#endif
