// select and the library's larger select calls.
#include <errno.h>
#include <string.h>

#include "src/frame/gate.h"
#include "src/frame/log.h"
#include "src/frame/stats.h"
#include "src/kernel/os_syscall.h"
#include "src/ready/ready_ops.h"

namespace tcp {

namespace {

// True when one of the three sets names a proxied stack socket.
bool sets_hold_proxied(int nfds, fd_set *r, fd_set *w, fd_set *e, int max_words) {
  unsigned words = (static_cast<unsigned>(nfds) + 31) / 32;
  if (words > static_cast<unsigned>(max_words)) words = max_words;
  const uint32_t *sets[3] = {reinterpret_cast<uint32_t *>(r), reinterpret_cast<uint32_t *>(w),
                             reinterpret_cast<uint32_t *>(e)};
  MapLock lock(false);
  for (unsigned i = 0; i < words; ++i)
    for (const uint32_t *s : sets)
      if (s != nullptr && (s[i] & proxy_fd_map[i])) return true;
  return false;
}

}  // namespace

int select_common(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                  struct timeval *timeout, bool large_sets, ReadyFdEntry *rlist,
                  ReadyFdEntry *wlist) {
  (void)rlist;
  (void)wlist;
  switch (gate_b()) {
    case Route::kFail:
      return -1;
    case Route::kKernel:
      count(kStatSelectUnregistered);
      return os_syscall_select(nfds, readfds, writefds, exceptfds, timeout);
    case Route::kStack:
      break;
  }
  if (!sets_hold_proxied(nfds, readfds, writefds, exceptfds, large_sets ? kMapWords : 32))
    return os_syscall_select(nfds, readfds, writefds, exceptfds, timeout);
  return fail(ENOSYS);
}

}  // namespace tcp

using namespace tcp;

extern "C" {

TCP_API int select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                   struct timeval *timeout) {
  count(kStatSelectCalled);
  if (tcp_setup_done && !compat_mode)
    return select_common(nfds, readfds, writefds, exceptfds, timeout, false, nullptr, nullptr);
  return select_common_compat(nfds, readfds, writefds, exceptfds, timeout, 0, nullptr, nullptr);
}

TCP_API int zorn_select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                        struct timeval *timeout) {
  return select_common(nfds, readfds, writefds, exceptfds, timeout, true, nullptr, nullptr);
}

TCP_API int select_2(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                     struct timeval *timeout, ReadyFdEntry *rlist, ReadyFdEntry *wlist) {
  count(kStatSelect2Called);
  return select_common(nfds, readfds, writefds, exceptfds, timeout, true, rlist, wlist);
}

TCP_API int zorn_select_optimized(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                                  struct timeval *timeout, ReadyFdEntry *list) {
  int sets = (readfds != nullptr) + (writefds != nullptr) + (exceptfds != nullptr);
  if (sets > 1) return fail(EINVAL);
  ReadyFdEntry *rlist = readfds != nullptr ? list : nullptr;
  ReadyFdEntry *wlist = (readfds == nullptr && writefds != nullptr) ? list : nullptr;
  return select_common(nfds, readfds, writefds, exceptfds, timeout, true, rlist, wlist);
}

}  // extern "C"
