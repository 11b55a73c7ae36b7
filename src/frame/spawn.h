// Children made without the exported fork: posix_spawn, posix_spawnp,
// system and popen. The C library makes them with a clone of its own that
// runs none of the library's code, so a child would inherit stack sockets
// that the stack never hears of, and a close in the parent right after the
// spawn would close the child's socket. When the child could inherit a
// stack socket, the library makes it itself, on its own fork and exec, as
// the C library would; otherwise the C library's own routine runs.
#ifndef TCP_FRAME_SPAWN_H
#define TCP_FRAME_SPAWN_H

#include <spawn.h>
#include <sys/types.h>

namespace tcp {

// One file action of a spawn, as posix_spawn_file_actions_add* recorded it.
struct SpawnAction {
  enum Kind { kClose, kDup2, kOpen, kChdir, kFchdir, kClosefrom, kTcsetpgrp } kind;
  int fd;         // the descriptor acted on; the source of a dup2
  int newfd;      // the target of a dup2
  int oflag;      // open
  mode_t mode;    // open
  const char *path;  // open, chdir: owned by the record
};

// A copy of the file actions of one spawn, taken before the fork (the
// child has the parent's memory, and no thread that could be changing it).
struct SpawnActions {
  SpawnAction *list = nullptr;
  int count = 0;
  bool known = true;  // false: the C library's object has actions the library has no record of
  SpawnActions() = default;
  SpawnActions(const SpawnActions &) = delete;
  SpawnActions &operator=(const SpawnActions &) = delete;
  ~SpawnActions();
};

// Copies the recorded actions of fa (none for a null fa) into *out. The
// copy shares the record's paths, which live until fa is destroyed.
// false, with out->known false, when fa holds actions that were not
// recorded (an object copied, or built past the library), or on ENOMEM.
bool spawn_actions_copy(const posix_spawn_file_actions_t *fa, SpawnActions *out);

// What a spawn makes: the program (searched in PATH when search), its
// arguments and environment, the attributes (null: none) and the file
// actions.
struct SpawnPlan {
  const char *path;
  bool search;
  char *const *argv;
  char *const *envp;
  const posix_spawnattr_t *attr;
  const SpawnAction *actions;
  int nactions;
};

// Whether a child made now could hold a stack socket: one whose descriptor
// is not close-on-exec, or one that a dup2 action copies. False for a
// process that is not registered.
bool spawn_keeps_stack_sockets(const SpawnAction *actions, int n);

// Makes the child on the library's fork and exec, with the attributes and
// file actions applied in the child as the C library applies them. Answers
// 0 (the child's id in *pid when pid is not null) once the child has
// replaced its image, or the error number of the first step that failed,
// the child then reaped.
int tcp_spawn(pid_t *pid, const SpawnPlan &plan);

}  // namespace tcp

#endif
