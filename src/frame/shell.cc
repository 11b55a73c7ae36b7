// system, popen and pclose. Each runs the C library's own unless a child
// could hold a stack socket; then it is built on the library's spawn
// (src/frame/spawn.h) as the C library builds it on its own.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/kernel/os_syscall.h"
#include "platform/sys/sys.h"
#include "src/frame/gate.h"
#include "src/frame/log.h"
#include "src/frame/spawn.h"

namespace tcp {
namespace {

const char kShell[] = "/bin/sh";

// The shell's argument vector for command.
struct ShellArgs {
  char *argv[4];
  explicit ShellArgs(const char *command)
      : argv{const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>(command), nullptr} {}
};

// While any thread of the process runs system, SIGINT and SIGQUIT are
// ignored; the last one out puts back what the program had. system_lock
// guards the count and the saved actions.
pthread_mutex_t system_lock = PTHREAD_MUTEX_INITIALIZER;
int system_users;
struct sigaction saved_intr;
struct sigaction saved_quit;

int system_own(const char *command) {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  pthread_mutex_lock(&system_lock);
  if (system_users++ == 0) {
    sigaction(SIGINT, &ignore, &saved_intr);
    sigaction(SIGQUIT, &ignore, &saved_quit);
  }
  struct sigaction intr = saved_intr, quit = saved_quit;
  pthread_mutex_unlock(&system_lock);
  sigset_t chld, old_mask;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &chld, &old_mask);

  // The child gets the caller's mask and the default actions of the two
  // signals, unless the program ignored them itself.
  sigset_t defaults;
  sigemptyset(&defaults);
  if (intr.sa_handler != SIG_IGN) sigaddset(&defaults, SIGINT);
  if (quit.sa_handler != SIG_IGN) sigaddset(&defaults, SIGQUIT);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setsigmask(&attr, &old_mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  ShellArgs args(command);
  pid_t pid;
  int err = tcp_spawn(&pid, SpawnPlan{kShell, false, args.argv, environ, &attr, nullptr, 0});
  posix_spawnattr_destroy(&attr);
  int status;
  if (err == 0) {
    pid_t r;
    do {
      r = waitpid(pid, &status, 0);
    } while (r == -1 && errno == EINTR);
    if (r != pid) status = -1;
  } else {
    // A shell that could not run is reported as the exit status 127.
    status = W_EXITCODE(127, 0);
  }
  ErrnoSaver keep;
  pthread_mutex_lock(&system_lock);
  if (--system_users == 0) {
    sigaction(SIGINT, &saved_intr, nullptr);
    sigaction(SIGQUIT, &saved_quit, nullptr);
  }
  pthread_mutex_unlock(&system_lock);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return status;
}

// The streams popen made here and their children. popen_lock guards the
// list.
struct PopenStream {
  FILE *fp;
  int fd;
  pid_t pid;
  PopenStream *next;
};
pthread_mutex_t popen_lock = PTHREAD_MUTEX_INITIALIZER;
PopenStream *popen_streams;

// Reads popen's mode: "r" or "w", with "e" for a close-on-exec stream.
bool parse_mode(const char *mode, bool *reading, bool *cloexec) {
  bool r = false, w = false;
  *cloexec = false;
  for (const char *m = mode; *m != '\0'; m++) {
    switch (*m) {
      case 'r':
        r = true;
        break;
      case 'w':
        w = true;
        break;
      case 'e':
        *cloexec = true;
        break;
      default:
        return false;
    }
  }
  *reading = r;
  return r != w;
}

FILE *popen_own(const char *command, bool reading, bool cloexec) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return nullptr;
  int parent_end = reading ? ends[0] : ends[1];
  int child_end = reading ? ends[1] : ends[0];
  int child_std = reading ? 1 : 0;
  PopenStream *entry = static_cast<PopenStream *>(malloc(sizeof *entry));
  FILE *fp = entry != nullptr ? ksink_sys_fdopen(parent_end, reading ? "r" : "w") : nullptr;
  if (fp == nullptr) {
    ErrnoSaver keep;
    free(entry);
    os_syscall_close(ends[0]);
    os_syscall_close(ends[1]);
    errno = entry == nullptr ? ENOMEM : errno;
    return nullptr;
  }
  // The child's end becomes its standard stream (a dup2 onto itself only
  // clears close-on-exec), and the streams of earlier calls, still open
  // here, are closed in the child.
  pthread_mutex_lock(&popen_lock);
  int others = 0;
  for (PopenStream *s = popen_streams; s != nullptr; s = s->next) others++;
  SpawnAction actions[1 + others];
  int n = 0;
  actions[n++] = SpawnAction{SpawnAction::kDup2, child_end, child_std, 0, 0, nullptr};
  for (PopenStream *s = popen_streams; s != nullptr; s = s->next)
    if (s->fd != child_std) actions[n++] = SpawnAction{SpawnAction::kClose, s->fd, -1, 0, 0, nullptr};
  pthread_mutex_unlock(&popen_lock);
  ShellArgs args(command);
  pid_t pid;
  int err = tcp_spawn(&pid, SpawnPlan{kShell, false, args.argv, environ, nullptr, actions, n});
  os_syscall_close(child_end);
  if (err != 0) {
    fclose(fp);
    free(entry);
    errno = err;
    return nullptr;
  }
  if (!cloexec) os_syscall_fcntl(parent_end, F_SETFD, 0);
  *entry = PopenStream{fp, parent_end, pid, nullptr};
  pthread_mutex_lock(&popen_lock);
  entry->next = popen_streams;
  popen_streams = entry;
  pthread_mutex_unlock(&popen_lock);
  return fp;
}

// Takes fp's entry off the list; null when popen did not make it here.
PopenStream *take_stream(FILE *fp) {
  pthread_mutex_lock(&popen_lock);
  PopenStream **at = &popen_streams;
  while (*at != nullptr && (*at)->fp != fp) at = &(*at)->next;
  PopenStream *s = *at;
  if (s != nullptr) *at = s->next;
  pthread_mutex_unlock(&popen_lock);
  return s;
}

}  // namespace
}  // namespace tcp

using namespace tcp;

extern "C" {

TCP_API int system(const char *command) {
  static int (*real)(const char *);
  if (ptcpauto_gate() != 0) return -1;
  // Without a command it only asks whether there is a shell.
  if (command == nullptr || !spawn_keeps_stack_sockets(nullptr, 0)) {
    auto fn = libc_next("system", &real);
    return fn != nullptr ? fn(command) : fail(ENOSYS);
  }
  return system_own(command);
}

TCP_API FILE *popen(const char *command, const char *mode) {
  static FILE *(*real)(const char *, const char *);
  if (ptcpauto_gate() != 0) return nullptr;
  bool reading, cloexec;
  if (!parse_mode(mode, &reading, &cloexec)) {
    errno = EINVAL;
    return nullptr;
  }
  if (!spawn_keeps_stack_sockets(nullptr, 0)) {
    auto fn = libc_next("popen", &real);
    if (fn == nullptr) errno = ENOSYS;
    return fn != nullptr ? fn(command, mode) : nullptr;
  }
  return popen_own(command, reading, cloexec);
}

TCP_API int pclose(FILE *fp) {
  static int (*real)(FILE *);
  PopenStream *s = take_stream(fp);
  if (s == nullptr) {
    auto fn = libc_next("pclose", &real);
    return fn != nullptr ? fn(fp) : fail(ENOSYS);
  }
  pid_t pid = s->pid;
  free(s);
  fclose(fp);
  int status;
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r == -1 && errno == EINTR);
  return r == -1 ? -1 : status;
}

}  // extern "C"
