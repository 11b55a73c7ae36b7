// The one-way senders: fast TCP data and fast datagram sends.
#include <errno.h>

#include "src/frame/log.h"
#include "src/kernel/os_syscall.h"

using namespace tcp;

extern "C" {

TCP_API ssize_t zorn_sendmsg_fast_tcp(int fd, struct SocketRecord *rec, const struct msghdr *msg,
                                      int flags) {
  (void)fd;
  (void)rec;
  (void)msg;
  (void)flags;
  return fail(ENOSYS);
}

TCP_API ssize_t zorn_udp_raw_fast_sendmsg(uint16_t opcode, struct TcpMsg *msg,
                                          const struct iovec *pieces, uint32_t count) {
  (void)opcode;
  (void)msg;
  (void)pieces;
  (void)count;
  return fail(ENOSYS);
}

}  // extern "C"
