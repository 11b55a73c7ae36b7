#include "src/frame/stats.h"

#include "platform/kernel/os_syscall.h"
#include "tcp_clt/protocol.h"

extern "C" {
TCP_API uint32_t netclt_stats[tcp::kStatWords];
TCP_API uint32_t *netcltstatsp = netclt_stats;
TCP_API uint32_t opcodehitstats[tcp_proto::kOpcodeCount];
}

namespace tcp {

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
