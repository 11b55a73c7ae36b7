// Operations of the descriptor control family shared with other families.
#ifndef TCP_CONTROL_CONTROL_OPS_H
#define TCP_CONTROL_CONTROL_OPS_H

#include <stdint.h>
#include <sys/stat.h>

namespace tcp {

// A stack socket as every status call describes it: a socket, every other
// attribute zero.
constexpr uint32_t kSocketMode = 0xC000;
void socket_stat(struct stat64 *buf);

// fcntl of any descriptor, from the gate on: a stack socket's command goes
// to the stack, any other to the kernel.
int zorn_fcntl(int fd, int cmd, long arg);

}  // namespace tcp

#endif
