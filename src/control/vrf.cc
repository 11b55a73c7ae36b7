// VRF name and index lookups.
#include <errno.h>

#include "platform/kernel/os_syscall.h"
#include "src/frame/log.h"

using namespace tcp;

extern "C" {

TCP_API int ostro_vrf_nametoindex(const char *name) {
  (void)name;
  return fail(ENOSYS);
}

TCP_API int ostro_vrf_indextoname(uint32_t index, char *dst, size_t size) {
  (void)index;
  (void)dst;
  (void)size;
  return fail(ENOSYS);
}

}  // extern "C"
