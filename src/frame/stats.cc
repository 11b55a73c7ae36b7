#include "src/frame/stats.h"

#include <fcntl.h>
#include <linux/memfd.h>

#include "platform/kernel/os_syscall.h"
#include "tcp_clt/protocol.h"

extern "C" {
// netclt_stats is the start of a page of its own, so that the page can be
// shared with stackd (stats_share) without sharing anything else: the block
// is an alias of the page, exported with the block's own size.
__attribute__((visibility("hidden"), aligned(tcp_proto::kStatsPageSize), section(".bss.tcp_stats_page")))
uint32_t tcp_stats_page[tcp_proto::kStatsPageSize / sizeof(uint32_t)];
TCP_API extern uint32_t netclt_stats[tcp::kStatWords] __attribute__((alias("tcp_stats_page")));
TCP_API uint32_t *netcltstatsp = netclt_stats;
TCP_API uint32_t opcodehitstats[tcp_proto::kOpcodeCount];
}
asm(".size netclt_stats, 708");
static_assert(tcp::kStatWords * sizeof(uint32_t) == 708, "the .size above");
static_assert(tcp::kStatWords == tcp_proto::kStatsWords, "the block stackd reads");

namespace tcp {

namespace {

// The memfd under the counters' page, the process it was made for and its
// inode, by which a descriptor number the program has since closed and
// reused is told from it. Guarded by init_lock: registration is the only
// caller of stats_share.
int stats_fd = -1;
pid_t stats_pid = 0;
uint64_t stats_ino = 0;

constexpr unsigned kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

}  // namespace

void stats_share() {
  pid_t self = os_getpid();
  if (stats_fd >= 0) {
    uint64_t ino = 0;
    bool ours = os_fd_inode(stats_fd, &ino) == 0 && ino == stats_ino;
    if (ours && stats_pid == self) return;
    // A forked child holds its parent's memfd and still shares its page;
    // it gets a memfd of its own below, and the parent's goes.
    if (ours) os_syscall_close(stats_fd);
    stats_fd = -1;
  }
  // A program that refers to netclt_stats itself may have the block copied
  // into its own image by the loader (a copy relocation), and every count
  // then lands there: that block is not the library's to share.
  if (static_cast<void *>(netclt_stats) != static_cast<void *>(tcp_stats_page)) return;
  int fd = os_memfd_create(tcp_proto::kStatsMemfdName, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  uint64_t ino = 0;
  // The kernel makes its checks (the map count, the file and its seals)
  // before it takes the old page away; after that only its allocation of a
  // few bytes could fail. A failure leaves the page as it was.
  if (fd >= 0 && os_ftruncate(fd, tcp_proto::kStatsPageSize) == 0 &&
      os_syscall_fcntl(fd, F_ADD_SEALS, kSeals) == 0 && os_fd_inode(fd, &ino) == 0 &&
      os_map_fixed_shared(tcp_stats_page, tcp_proto::kStatsPageSize, fd) == 0) {
    // The new page starts at zero; registration clears the counters next.
    stats_fd = fd;
    stats_pid = self;
    stats_ino = ino;
    return;
  }
  if (fd >= 0) os_syscall_close(fd);
  // Without a memfd the counters stay private; a forked child must not go
  // on counting into its parent's page.
  os_map_fixed_private(tcp_stats_page, tcp_proto::kStatsPageSize);
}

void stats_unshare() {
  // A page that was never shared, or a block the program's image holds,
  // is the child's own copy already.
  if (stats_fd < 0 || static_cast<void *>(netclt_stats) != static_cast<void *>(tcp_stats_page)) return;
  // The memfd stays open: stats_share tells it for the parent's by
  // stats_pid, and closes it when the child shares a page of its own.
  os_map_fixed_private(tcp_stats_page, tcp_proto::kStatsPageSize);
}

void stats_clear() {
  uint32_t *block = __atomic_load_n(&netcltstatsp, __ATOMIC_RELAXED);
  for (int i = 0; i < kStatWords; ++i) __atomic_store_n(&block[i], 0u, __ATOMIC_RELAXED);
}

void count_opcode_hit(int opcode) {
  if (opcode < 0 || opcode >= tcp_proto::kOpcodeCount) return;
  uint32_t v = __atomic_load_n(&opcodehitstats[opcode], __ATOMIC_RELAXED);
  __atomic_store_n(&opcodehitstats[opcode], v + 1, __ATOMIC_RELAXED);
}

}  // namespace tcp
