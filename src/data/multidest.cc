// The multi-destination send.
#include <errno.h>

#include "platform/kernel/os_syscall.h"
#include "src/frame/log.h"

using namespace tcp;

extern "C" TCP_API int tarn_sendto_multidest(const void *buf, uint32_t len, int flags,
                                             struct MultidestEntry *entries, int32_t count) {
  (void)buf;
  (void)len;
  (void)flags;
  (void)entries;
  (void)count;
  return fail(ENOSYS);
}
