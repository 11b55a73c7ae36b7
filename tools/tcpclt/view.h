// tcpclt status and tcpclt stats: what the stackd of a transport directory
// serves, and the counters of a process registered with it.
#ifndef TOOLS_TCPCLT_VIEW_H
#define TOOLS_TCPCLT_VIEW_H

#include <sys/types.h>

#include <string>

namespace tcpclt {

// dir is resolved and MTS_DIR names it. Both answer the exit status, having
// said what went wrong in one line on standard error.
int cmd_status(const std::string &dir, bool json);

struct StatsOptions {
  pid_t pid = 0;
  bool all = false;     // zero counters too
  bool json = false;
  bool watch = false;   // samples every interval_s, with the deltas
  double interval_s = 1;
  long count = 0;       // samples to take; 0: one, or until the process goes with watch
};
int cmd_stats(const std::string &dir, const StatsOptions &o);

}  // namespace tcpclt

#endif
