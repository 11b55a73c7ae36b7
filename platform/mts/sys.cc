/*
 * Issues each system call through os_raw_syscall and hands back its result, narrowed to int where
 * the wrapper answers one. The calls that create a descriptor (socket, accept4, memfd) pass it
 * through lift, which may renumber it according to the shared floor_fd. The floor has to be set
 * before descriptors are made, since set_fd_floor moves none that already exist.
 */
#include "platform/mts/sys.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/kernel/raw_syscall.h"

#include <atomic>

namespace mts::sys {
namespace {
// Zero, the initial value, means no floor: lift then returns its argument unchanged.
std::atomic<int> floor_fd{0};
}

int socket(int domain, int type, int protocol) {
  return lift(static_cast<int>(os_raw_syscall(SYS_socket, domain, type, protocol)));
}
int bind(int fd, const struct sockaddr *addr, socklen_t len) {
  return static_cast<int>(os_raw_syscall(SYS_bind, fd, addr, len));
}
int listen(int fd, int backlog) { return static_cast<int>(os_raw_syscall(SYS_listen, fd, backlog)); }
int connect(int fd, const struct sockaddr *addr, socklen_t len) {
  return static_cast<int>(os_raw_syscall(SYS_connect, fd, addr, len));
}
int accept4(int fd, int flags) {
  return lift(static_cast<int>(os_raw_syscall(SYS_accept4, fd, nullptr, nullptr, flags)));
}
int close(int fd) { return static_cast<int>(os_raw_syscall(SYS_close, fd)); }
int fcntl(int fd, int cmd, long arg) { return static_cast<int>(os_raw_syscall(SYS_fcntl, fd, cmd, arg)); }
int ioctl(int fd, unsigned long request, void *arg) {
  return static_cast<int>(os_raw_syscall(SYS_ioctl, fd, request, arg));
}
ssize_t read(int fd, void *buf, size_t len) { return os_raw_syscall(SYS_read, fd, buf, len); }
ssize_t write(int fd, const void *buf, size_t len) { return os_raw_syscall(SYS_write, fd, buf, len); }
ssize_t sendmsg(int fd, const struct msghdr *msg, int flags) {
  return os_raw_syscall(SYS_sendmsg, fd, msg, flags);
}
ssize_t recvmsg(int fd, struct msghdr *msg, int flags) {
  return os_raw_syscall(SYS_recvmsg, fd, msg, flags);
}
int setsockopt(int fd, int level, int name, const void *val, socklen_t len) {
  return static_cast<int>(os_raw_syscall(SYS_setsockopt, fd, level, name, val, len));
}
int getsockopt(int fd, int level, int name, void *val, socklen_t *len) {
  return static_cast<int>(os_raw_syscall(SYS_getsockopt, fd, level, name, val, len));
}
int poll(struct pollfd *fds, nfds_t n, int timeout_ms) {
  return static_cast<int>(os_raw_syscall(SYS_poll, fds, n, timeout_ms));
}
// Sealing has to be allowed at creation, or seal_size would fail on the descriptor.
int memfd(const char *name) {
  return lift(static_cast<int>(os_raw_syscall(SYS_memfd_create, name, MFD_CLOEXEC | MFD_ALLOW_SEALING)));
}
// Set the length with ftruncate first: growing and shrinking are both refused afterwards.
// F_SEAL_SEAL bars further seals, while writes to the contents stay possible.
int seal_size(int fd) {
  return static_cast<int>(os_raw_syscall(SYS_fcntl, fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL));
}
int ftruncate(int fd, off_t len) { return static_cast<int>(os_raw_syscall(SYS_ftruncate, fd, len)); }

void set_fd_floor(int floor) { floor_fd.store(floor); }
int fd_floor() { return floor_fd.load(); }

int lift(int fd) {
  int floor = floor_fd.load(std::memory_order_relaxed);
  if (fd < 0 || floor <= 0 || fd >= floor) return fd;
  // The kernel picks the lowest free number from floor up: fd 5 with floor 100 becomes 100, or 101
  // if 100 is taken. The duplicate is close-on-exec whatever flags the original had.
  int high = fcntl(fd, F_DUPFD_CLOEXEC, floor);
  if (high < 0) return fd;
  // Closed only once the duplicate exists, so a failed move leaves fd usable.
  close(fd);
  return high;
}

}  // namespace mts::sys
