#include "src/frame/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/kernel/os_syscall.h"
#include "platform/sys/sys.h"
#include "src/frame/exec.h"
#include "src/frame/gate.h"
#include "src/frame/log.h"
#include "src/frame/state.h"

namespace tcp {
namespace {

// The child's end of the error pipe: the errno of the step that failed
// goes there before the child ends, and a successful exec closes it. It
// sits on a number of its own, which a file action may name: the pipe
// moves out of the way first, so that the action meets what the program
// meant (a descriptor it never saw is not open).
struct ErrorPipe {
  int fd;

  // Moves the pipe off number n when it is there. false with errno when
  // it cannot move.
  bool clear_of(int n) {
    if (fd != n) return true;
    int moved = os_syscall_fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (moved == -1) return false;
    os_syscall_close(fd);
    fd = moved;
    return true;
  }
};

// One file action in the child, as the C library performs it: 0, or -1
// with errno.
int perform(const SpawnAction &a, ErrorPipe *pipe_end) {
  switch (a.kind) {
    case SpawnAction::kClose:
      if (!pipe_end->clear_of(a.fd)) return -1;
      // Only a descriptor out of range is an error, and the builder has
      // refused those already.
      close(a.fd);
      return 0;
    case SpawnAction::kDup2:
      if (a.fd == pipe_end->fd) return fail(EBADF);
      if (a.fd == a.newfd) {
        // The same number: the descriptor stays and goes with the exec no
        // longer.
        int flags = fcntl(a.fd, F_GETFD);
        return flags == -1 ? -1 : fcntl(a.fd, F_SETFD, flags & ~FD_CLOEXEC);
      }
      if (!pipe_end->clear_of(a.newfd)) return -1;
      return dup2(a.fd, a.newfd) == a.newfd ? 0 : -1;
    case SpawnAction::kOpen: {
      if (!pipe_end->clear_of(a.fd)) return -1;
      // A descriptor already there is closed before the open, so that the
      // open finds room even at the descriptor limit.
      close(a.fd);
      int fd = open(a.path, a.oflag | O_LARGEFILE, a.mode);
      if (fd == -1) return -1;
      if (fd == a.fd) return 0;
      int rc = dup2(fd, a.fd) == a.fd ? 0 : -1;
      ErrnoSaver keep;
      close(fd);
      return rc;
    }
    case SpawnAction::kChdir:
      return chdir(a.path);
    case SpawnAction::kFchdir:
      if (a.fd == pipe_end->fd) return fail(EBADF);
      return fchdir(a.fd);
    case SpawnAction::kClosefrom:
      // Below the closed range if there is room, so that the exec's
      // failure can still be told.
      if (pipe_end->fd >= a.fd) {
        int moved = os_syscall_fcntl(pipe_end->fd, F_DUPFD_CLOEXEC, 0);
        if (moved != -1 && moved < a.fd) {
          os_syscall_close(pipe_end->fd);
          pipe_end->fd = moved;
        } else if (moved != -1) {
          os_syscall_close(moved);
        }
      }
      closefrom(a.fd);
      return 0;
    case SpawnAction::kTcsetpgrp:
      if (a.fd == pipe_end->fd) return fail(EBADF);
      return tcsetpgrp(a.fd, getpgrp());
  }
  return fail(EINVAL);
}

// Handlers go back to their defaults: those the attributes name, and every
// one the program installed, which must not run in the child before the
// exec removes them anyway. Ignored signals stay ignored.
void reset_handlers(const posix_spawnattr_t *attr, short flags) {
  sigset_t defaults;
  sigemptyset(&defaults);
  if (attr != nullptr && (flags & POSIX_SPAWN_SETSIGDEF)) posix_spawnattr_getsigdefault(attr, &defaults);
  for (int sig = 1; sig < NSIG; sig++) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction sa;
    if (sigaction(sig, nullptr, &sa) != 0) continue;
    bool handled = sa.sa_handler != SIG_IGN && sa.sa_handler != SIG_DFL;
    if (!handled && sigismember(&defaults, sig) != 1) continue;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigaction(sig, &sa, nullptr);
  }
}

// The attributes, in the C library's order. 0, or -1 with errno.
int apply_attributes(const posix_spawnattr_t *attr, short flags) {
  if (attr == nullptr) return 0;
  struct sched_param param;
  if (flags & (POSIX_SPAWN_SETSCHEDPARAM | POSIX_SPAWN_SETSCHEDULER))
    posix_spawnattr_getschedparam(attr, &param);
  if ((flags & (POSIX_SPAWN_SETSCHEDPARAM | POSIX_SPAWN_SETSCHEDULER)) == POSIX_SPAWN_SETSCHEDPARAM) {
    if (sched_setparam(0, &param) == -1) return -1;
  } else if (flags & POSIX_SPAWN_SETSCHEDULER) {
    int policy;
    posix_spawnattr_getschedpolicy(attr, &policy);
    if (sched_setscheduler(0, policy, &param) == -1) return -1;
  }
  if ((flags & POSIX_SPAWN_SETSID) && setsid() == -1) return -1;
  if (flags & POSIX_SPAWN_SETPGROUP) {
    pid_t pgrp;
    posix_spawnattr_getpgroup(attr, &pgrp);
    if (setpgid(0, pgrp) != 0) return -1;
  }
  if ((flags & POSIX_SPAWN_RESETIDS) && (seteuid(getuid()) != 0 || setegid(getgid()) != 0)) return -1;
  return 0;
}

[[noreturn]] void run_child(const SpawnPlan &plan, int err_fd, const sigset_t &parent_mask) {
  ErrorPipe pipe_end = {err_fd};
  short flags = 0;
  if (plan.attr != nullptr) posix_spawnattr_getflags(plan.attr, &flags);
  reset_handlers(plan.attr, flags);
  int rc = apply_attributes(plan.attr, flags);
  for (int i = 0; rc == 0 && i < plan.nactions; i++) rc = perform(plan.actions[i], &pipe_end);
  if (rc == 0) {
    sigset_t mask = parent_mask;
    if (plan.attr != nullptr && (flags & POSIX_SPAWN_SETSIGMASK)) posix_spawnattr_getsigmask(plan.attr, &mask);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    if (plan.search)
      tcp_exec_search(plan.path, plan.argv, plan.envp);
    else
      execve(plan.path, plan.argv, plan.envp);
  }
  int32_t err = errno;
  ssize_t n;
  do {
    n = os_syscall_write(pipe_end.fd, &err, sizeof err);
  } while (n == -1 && errno == EINTR);
  _exit(127);
}

}  // namespace

bool spawn_keeps_stack_sockets(const SpawnAction *actions, int n) {
  if (!tcp_setup_done) return false;
  uint32_t held[kMapWords];
  {
    MapLock lock(false);
    for (int w = 0; w < kMapWords; w++) held[w] = proxy_fd_map[w] | queue_fd_map[w];
  }
  for (int w = 0; w < kMapWords; w++) {
    for (uint32_t bits = held[w]; bits != 0; bits &= bits - 1) {
      int fd = w * 32 + __builtin_ctz(bits);
      int fdflags = os_syscall_fcntl(fd, F_GETFD, 0);
      if (fdflags != -1 && (fdflags & FD_CLOEXEC) == 0) return true;
      for (int i = 0; i < n; i++)
        if (actions[i].kind == SpawnAction::kDup2 && actions[i].fd == fd) return true;
    }
  }
  return false;
}

int tcp_spawn(pid_t *pid, const SpawnPlan &plan) {
  ErrnoSaver keep;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return errno;
  // As in the C library's spawn, no handler of the program runs in the
  // child: every signal waits until the child has set the mask it execs
  // with, and its handlers are gone by then.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  pid_t child = fork();
  if (child == 0) {
    os_syscall_close(ends[0]);
    run_child(plan, ends[1], old);
  }
  int err = child == -1 ? errno : 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  os_syscall_close(ends[1]);
  if (child > 0) {
    // Nothing comes when the exec succeeded: the end closes with it.
    int32_t child_err;
    ssize_t n;
    do {
      n = os_syscall_read(ends[0], &child_err, sizeof child_err);
    } while (n == -1 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof child_err)) {
      err = child_err;
      while (waitpid(child, nullptr, 0) == -1 && errno == EINTR) {
      }
    }
  }
  os_syscall_close(ends[0]);
  if (err == 0 && pid != nullptr) *pid = child;
  return err;
}

}  // namespace tcp

using namespace tcp;

namespace {

int libc_spawn(bool search, pid_t *pid, const char *path, const posix_spawn_file_actions_t *fa,
               const posix_spawnattr_t *attr, char *const argv[], char *const envp[]) {
  using SpawnFn = int (*)(pid_t *, const char *, const posix_spawn_file_actions_t *,
                          const posix_spawnattr_t *, char *const[], char *const[]);
  static SpawnFn plain, searching;
  SpawnFn fn = search ? libc_next("posix_spawnp", &searching) : libc_next("posix_spawn", &plain);
  return fn != nullptr ? fn(pid, path, fa, attr, argv, envp) : ENOSYS;
}

int spawn_frame(bool search, pid_t *pid, const char *path, const posix_spawn_file_actions_t *fa,
                const posix_spawnattr_t *attr, char *const argv[], char *const envp[]) {
  if (ptcpauto_gate() != 0) return errno;
  SpawnActions actions;
  if (!spawn_actions_copy(fa, &actions)) {
    if (spawn_keeps_stack_sockets(nullptr, 0))
      syslog_log(kLogLevel, "posix_spawn: file actions the library did not record; the child's stack sockets are not kept\n");
    return libc_spawn(search, pid, path, fa, attr, argv, envp);
  }
  if (!spawn_keeps_stack_sockets(actions.list, actions.count))
    return libc_spawn(search, pid, path, fa, attr, argv, envp);
  SpawnPlan plan = {path, search, argv, envp, attr, actions.list, actions.count};
  return tcp_spawn(pid, plan);
}

}  // namespace

extern "C" {

TCP_API int posix_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *fa,
                        const posix_spawnattr_t *attr, char *const argv[], char *const envp[]) {
  return spawn_frame(false, pid, path, fa, attr, argv, envp);
}

TCP_API int posix_spawnp(pid_t *pid, const char *file, const posix_spawn_file_actions_t *fa,
                         const posix_spawnattr_t *attr, char *const argv[], char *const envp[]) {
  return spawn_frame(true, pid, file, fa, attr, argv, envp);
}

}  // extern "C"
