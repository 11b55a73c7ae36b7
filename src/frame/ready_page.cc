#include "src/frame/ready_page.h"

#include "platform/kernel/os_syscall.h"
#include "src/frame/log.h"
#include "src/frame/state.h"
#include "tcp_clt/protocol.h"

namespace tcp {

namespace {

using tcp_proto::kReadyPageSize;

__attribute__((aligned(4096), section(".bss.tcp_ready_page")))
uint32_t ready_region[kReadyPageSize / sizeof(uint32_t)];

// Set while the region holds a page of the stack's. Written under
// init_lock, read by select without a lock.
int ready_mapped;

const tcp_proto::ReadyEntry *entries() {
  return reinterpret_cast<const tcp_proto::ReadyEntry *>(reinterpret_cast<const uint8_t *>(ready_region) +
                                                          sizeof(tcp_proto::ReadyPageHead));
}

// Zero pages of the process's own in the region: every entry unknown.
void zero_region() {
  __atomic_store_n(&ready_mapped, 0, __ATOMIC_RELEASE);
  if (os_map_fixed_private(ready_region, kReadyPageSize) != 0)
    syslog_log(kLogLevel, "tcp_register: readiness page not given back, err %s\n", strerror(errno));
}

}  // namespace

void ready_page_detach() {
  if (__atomic_load_n(&ready_mapped, __ATOMIC_RELAXED)) zero_region();
}

void ready_page_attach(int page_fd) {
  if (page_fd < 0) {
    ready_page_detach();
    return;
  }
  ErrnoSaver keep;
  uint64_t size = 0;
  // A file shorter than the region would fault its readers past its end.
  bool sized = os_fd_size(page_fd, &size) == 0 && size >= kReadyPageSize;
  bool mapped = sized && os_map_fixed_shared_readonly(ready_region, kReadyPageSize, page_fd) == 0;
  os_syscall_close(page_fd);
  const auto *head = reinterpret_cast<const tcp_proto::ReadyPageHead *>(ready_region);
  if (mapped && head->magic == tcp_proto::kReadyPageMagic && head->entries == tcp_proto::kFdLimit) {
    __atomic_store_n(&ready_mapped, 1, __ATOMIC_RELEASE);
    return;
  }
  syslog_log(kLogLevel, "tcp_register: readiness page of %llu bytes not used\n",
             static_cast<unsigned long long>(size));
  // A failed fixed mapping may have taken the old pages away: the region
  // gets pages again whatever it held.
  if (sized) zero_region();
  else ready_page_detach();
}

bool ready_page_attached() { return __atomic_load_n(&ready_mapped, __ATOMIC_ACQUIRE) != 0; }

bool ready_page_look(int fd, uint32_t *mask) {
  if (!fd_in_range(fd)) return false;
  const tcp_proto::ReadyEntry *e = entries() + fd;
  uint32_t seq = __atomic_load_n(&e->seq, __ATOMIC_ACQUIRE);
  if (seq == 0 || (seq & 1) != 0) return false;
  uint32_t m = __atomic_load_n(&e->mask, __ATOMIC_RELAXED);
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  if (__atomic_load_n(&e->seq, __ATOMIC_RELAXED) != seq || (m & tcp_proto::kReadyKnown) == 0) return false;
  *mask = m & 0xffffu;
  return true;
}

}  // namespace tcp
