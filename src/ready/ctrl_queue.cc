// The fast TCP switch and control queue.
#include <errno.h>

#include "src/frame/log.h"
#include "src/kernel/os_syscall.h"

using namespace tcp;

extern "C" TCP_API int zorn_socklib_init(const void *options) {
  (void)options;
  return fail(ENOSYS);
}
