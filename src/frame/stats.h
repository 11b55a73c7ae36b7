// Statistics counters. Counter [n] is word n of the exported block that
// netcltstatsp points to; every increment reads the pointer at that moment,
// so a program that redirects it gets every further count. Increments are
// plain read-add-write: the counters are diagnostic and nothing reads them
// to decide anything.
#ifndef TCP_FRAME_STATS_H
#define TCP_FRAME_STATS_H

#include <stdint.h>

#include "tcp_clt/tcp_clt.h"

namespace tcp {

constexpr int kStatWords = 177;

enum Stat : int {
#define TCP_STAT(name, word) kStat##name = word,
#include "tcp_clt/stats.def"
#undef TCP_STAT
};

inline void count(Stat n) {
  uint32_t *block = __atomic_load_n(&netcltstatsp, __ATOMIC_RELAXED);
  uint32_t v = __atomic_load_n(&block[n], __ATOMIC_RELAXED);
  __atomic_store_n(&block[n], v + 1, __ATOMIC_RELAXED);
}

// Puts the page of netclt_stats on a memfd that stackd can read (see
// OP_READ_STATS in the protocol header), once per process: a forked child
// gets a page of its own. Silent when it cannot: the counters still count,
// only privately. Registration calls it before it clears the counters.
void stats_share();

// Clears every word of the block netcltstatsp points to.
void stats_clear();

// In a forked child that does not register yet: its counters go on, from
// zero, on a page of its own instead of its parent's shared one.
void stats_unshare();

// Counts an interrupted wait for a reply to opcode.
void count_opcode_hit(int opcode);

}  // namespace tcp

#endif
