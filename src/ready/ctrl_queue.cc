// The fast TCP switch and control queue.
#include <errno.h>

#include "platform/kernel/os_syscall.h"
#include "src/frame/log.h"

using namespace tcp;

extern "C" TCP_API int zorn_socklib_init(const void *options) {
  (void)options;
  return fail(ENOSYS);
}
