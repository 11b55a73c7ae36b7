// The bulk receive interface.
#include <errno.h>

#include "platform/kernel/os_syscall.h"
#include "src/frame/log.h"

using namespace tcp;

extern "C" {

TCP_API int zorn_recv_populate_fd(uint16_t fd, int32_t len) {
  (void)fd;
  (void)len;
  return fail(ENOSYS);
}

TCP_API int zorn_recv_get_data(void) { return fail(ENOSYS); }

TCP_API int zorn_recv_get_data_fast_tcp(void) { return fail(ENOSYS); }

TCP_API int zorn_recv(int fd, void *buf, int32_t offset, size_t len) {
  (void)fd;
  (void)buf;
  (void)offset;
  (void)len;
  return fail(ENOSYS);
}

}  // extern "C"
