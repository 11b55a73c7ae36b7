// What tcpclt knows about the stackd that serves one transport directory:
// whether one answers, starting one in the background, and stopping the one
// it started.
#ifndef TOOLS_TCPCLT_STACK_H
#define TOOLS_TCPCLT_STACK_H

#include <sys/types.h>

#include <string>

namespace tcpclt {

// Files tcpclt and stackd keep in the transport directory. stackd writes
// stackd.pid; tcpclt writes the marker, holding the pid of the stackd it
// started (or, until that stackd answers, the mark it gave the stackd's
// environment), and takes the lock around probing, starting and stopping.
constexpr const char *kPidFile = "stackd.pid";
constexpr const char *kMarkerFile = "started-by-tcpclt";
constexpr const char *kLockFile = "tcpclt.lock";

// The directory as an absolute path: given, or the transport's default when
// given is empty. Answers false with errno when it cannot be formed.
bool resolve_dir(const std::string &given, std::string *dir);

// Sends OP_HELLO from a fresh thread queue to the stack and waits up to
// wait_s seconds for the reply. MTS_DIR must name the directory. True when
// the reply carries error 0.
bool stack_answers(unsigned wait_s);

// What is left in dir of a stackd that no longer answers there, in a few
// words ("its socket was left by a stackd that ended"); empty when there is
// nothing of one.
std::string leftover_of_stack(const std::string &dir);

// An exclusive flock on DIR/tcpclt.lock, held while the object lives. The
// descriptor is close-on-exec, so neither stackd nor the program inherit it.
class DirLock {
 public:
  DirLock() = default;
  ~DirLock();
  DirLock(const DirLock &) = delete;
  DirLock &operator=(const DirLock &) = delete;
  // Answers false with errno when the lock file cannot be opened.
  bool take(const std::string &dir);

 private:
  int fd_ = -1;
};

// The pid of a live stackd serving dir, as the pid file or the process list
// names it; 0 when none is found.
pid_t running_stackd(const std::string &dir);

// The log of a stackd that tcpclt starts, in its directory.
constexpr const char *kLogFile = "stackd.log";

// What ensure_stack did: whether it started the stackd, which one, and
// where that one logs.
struct Started {
  bool now = false;
  pid_t pid = 0;
  std::string log;
};

// Makes sure a stackd answers on dir (which must exist; MTS_DIR names it),
// starting stackd in the background when none does. On failure *reason says
// why in a few words.
bool ensure_stack(const std::string &dir, const std::string &stackd, Started *started, std::string *reason);

enum class StopOutcome { kStopped, kNoneRunning, kNotOurs, kFailed };

// Stops the stackd that tcpclt started for dir: SIGTERM, then SIGKILL after
// five seconds. *pid is the stackd concerned (0 when none).
StopOutcome stop_stack(const std::string &dir, pid_t *pid, std::string *reason);

}  // namespace tcpclt

#endif
