// The exec family. Every call that replaces the program image tells the
// stack, as execve does: the C library's execv, execvp, execl... reach the
// kernel through its own internal execve, past the library's, so each is
// served here. The stack hears OP_EXECVE first, the fast TCP sockets the
// new image inherits become proxied ones and the standard streams that are
// stack sockets are handed over (src/frame/handover.h), and a failed exec
// is undone with the second OP_EXECVE (the sockets stay proxied).
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <stdarg.h>
#include <string.h>
#include <unistd.h>

#include "platform/kernel/os_syscall.h"
#include "platform/sys/sys.h"
#include "src/frame/exec.h"
#include "src/frame/gate.h"
#include "src/frame/handover.h"
#include "src/frame/log.h"
#include "src/frame/request.h"
#include "src/frame/stats.h"

using namespace tcp_proto;

namespace tcp {
namespace {

// Runs run(), which replaces the image or answers -1 with errno, with the
// stack told before and, when it answers, after.
template <typename Run>
int exec_told(Run run) {
  Route route = gate_b();
  if (route == Route::kFail) return -1;
  if (route == Route::kKernel) {
    count(kStatExecKernel);
    return run();
  }
  int rc;
  int exec_errno;
  // The stack is told to undo: the second request carries back bytes 12 to
  // 807 of the first reply.
  uint8_t saved[808 - 12];
  {
    Request req(OP_EXECVE, 1);
    if (!req.ok()) return fail(ENOMEM);
    if (req.call_accepted() == -1) return -1;
    memcpy(saved, reinterpret_cast<const uint8_t *>(req.reply()) + 12, sizeof saved);
    // The thread's one reply goes back before the hand-over's requests.
    req.release();
    tcp_fast_proxy_inherited();
    tcp_handover_std();
    rc = run();
    exec_errno = errno;
  }
  {
    Request undo(OP_EXECVE, 0);
    if (!undo.ok()) return fail(ENOMEM);
    memcpy(reinterpret_cast<uint8_t *>(undo.msg()) + 12, saved, sizeof saved);
    undo->h.req_mark = 1;
    undo->h.fd = 0;
    if (undo.call_accepted() == -1) return -1;
  }
  count(kStatExecUndone);
  errno = exec_errno;
  return rc;
}

// The C library's own routines, for the calls whose search or descriptor
// handling the library leaves to it.
int libc_execvpe(const char *file, char *const argv[], char *const envp[]) {
  static int (*real)(const char *, char *const[], char *const[]);
  auto fn = libc_next("execvpe", &real);
  return fn != nullptr ? fn(file, argv, envp) : fail(ENOSYS);
}

int libc_fexecve(int fd, char *const argv[], char *const envp[]) {
  static int (*real)(int, char *const[], char *const[]);
  auto fn = libc_next("fexecve", &real);
  return fn != nullptr ? fn(fd, argv, envp) : fail(ENOSYS);
}

int libc_execveat(int dirfd, const char *path, char *const argv[], char *const envp[], int flags) {
  static int (*real)(int, const char *, char *const[], char *const[], int);
  auto fn = libc_next("execveat", &real);
  return fn != nullptr ? fn(dirfd, path, argv, envp, flags) : fail(ENOSYS);
}

// posix_spawnp's search of PATH, with the kernel's execve on each candidate.
int search_path(const char *file, char *const argv[], char *const envp[]) {
  if (file[0] == '\0') return fail(ENOENT);
  if (strchr(file, '/') != nullptr) return os_syscall_execve(file, argv, envp);
  const char *path = getenv("PATH");
  if (path == nullptr) path = "/bin:/usr/bin";
  size_t file_len = strlen(file);
  if (file_len > NAME_MAX) return fail(ENAMETOOLONG);
  bool refused = false;
  for (const char *dir = path;; dir++) {
    const char *end = strchrnul(dir, ':');
    size_t dir_len = static_cast<size_t>(end - dir);
    char candidate[PATH_MAX];
    // An empty element is the current directory.
    if (dir_len + 1 + file_len < sizeof candidate) {
      memcpy(candidate, dir, dir_len);
      size_t at = dir_len;
      if (dir_len > 0) candidate[at++] = '/';
      memcpy(candidate + at, file, file_len + 1);
      os_syscall_execve(candidate, argv, envp);
      switch (errno) {
        case EACCES:
          refused = true;
          break;
        case ENOENT:
        case ESTALE:
        case ENOTDIR:
        case ENODEV:
        case ETIMEDOUT:
          break;
        default:
          return -1;
      }
    }
    dir = end;
    if (*dir == '\0') break;
  }
  return fail(refused ? EACCES : ENOENT);
}

// Runs then(argv, envp) with the argument vector of an execl-style call,
// from arg up to the null pointer, built on this frame's stack as the C
// library builds it; with_env: the pointer after the null is the
// environment (execle), otherwise the process's own is given.
template <typename Then>
int with_list(const char *arg, va_list ap, bool with_env, Then then) {
  va_list counting;
  va_copy(counting, ap);
  size_t n = 0;
  for (const char *a = arg; a != nullptr; a = va_arg(counting, const char *)) n++;
  va_end(counting);
  char *argv[n + 1];
  size_t i = 0;
  for (const char *a = arg; a != nullptr; a = va_arg(ap, const char *)) argv[i++] = const_cast<char *>(a);
  argv[i] = nullptr;
  char *const *envp = with_env ? va_arg(ap, char *const *) : environ;
  return then(argv, envp);
}

}  // namespace

int tcp_exec_search(const char *file, char *const argv[], char *const envp[]) {
  return exec_told([&] { return search_path(file, argv, envp); });
}

}  // namespace tcp

using namespace tcp;

extern "C" {

TCP_API int execve(const char *path, char *const argv[], char *const envp[]) {
  return exec_told([&] { return os_syscall_execve(path, argv, envp); });
}

TCP_API int execv(const char *path, char *const argv[]) { return execve(path, argv, environ); }

TCP_API int execvpe(const char *file, char *const argv[], char *const envp[]) {
  return exec_told([&] { return libc_execvpe(file, argv, envp); });
}

TCP_API int execvp(const char *file, char *const argv[]) { return execvpe(file, argv, environ); }

TCP_API int fexecve(int fd, char *const argv[], char *const envp[]) {
  return exec_told([&] { return libc_fexecve(fd, argv, envp); });
}

TCP_API int execveat(int dirfd, const char *path, char *const argv[], char *const envp[], int flags) {
  return exec_told([&] { return libc_execveat(dirfd, path, argv, envp, flags); });
}

TCP_API int execl(const char *path, const char *arg, ...) {
  va_list ap;
  va_start(ap, arg);
  int rc = with_list(arg, ap, false, [&](char **argv, char *const *envp) { return execve(path, argv, envp); });
  va_end(ap);
  return rc;
}

TCP_API int execle(const char *path, const char *arg, ...) {
  va_list ap;
  va_start(ap, arg);
  int rc = with_list(arg, ap, true, [&](char **argv, char *const *envp) { return execve(path, argv, envp); });
  va_end(ap);
  return rc;
}

TCP_API int execlp(const char *file, const char *arg, ...) {
  va_list ap;
  va_start(ap, arg);
  int rc = with_list(arg, ap, false, [&](char **argv, char *const *envp) { return execvpe(file, argv, envp); });
  va_end(ap);
  return rc;
}

}  // extern "C"
