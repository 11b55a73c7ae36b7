// The file actions of a spawn. posix_spawn_file_actions_t keeps its list
// in a layout private to the C library, which has changed between its
// versions; the builders are public names, so the library records each
// action as the program adds it, beside the C library's own list, and reads
// back of the object only its public count of actions, to tell whether a
// record still describes it.
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "platform/sys/sys.h"
#include "src/frame/spawn.h"
#include "tcp_clt/tcp_clt.h"

namespace tcp {
namespace {

struct Record {
  const posix_spawn_file_actions_t *owner;
  SpawnAction *list;
  int count;
  int room;
  bool broken;  // an action the C library took could not be recorded
  Record *next;
};

// Guards records and every record in it; never held across a call of the
// C library's builders.
pthread_mutex_t records_lock = PTHREAD_MUTEX_INITIALIZER;
Record *records;

Record **find_locked(const posix_spawn_file_actions_t *fa) {
  Record **at = &records;
  while (*at != nullptr && (*at)->owner != fa) at = &(*at)->next;
  return at;
}

void free_record(Record *r) {
  for (int i = 0; i < r->count; i++) free(const_cast<char *>(r->list[i].path));
  free(r->list);
  free(r);
}

void forget(const posix_spawn_file_actions_t *fa) {
  pthread_mutex_lock(&records_lock);
  Record **at = find_locked(fa);
  Record *r = *at;
  if (r != nullptr) *at = r->next;
  pthread_mutex_unlock(&records_lock);
  if (r != nullptr) free_record(r);
}

// Appends a to fa's record, made when there is none. An action that cannot
// be recorded breaks the record, so that a spawn never replays a list with
// a gap in it; without a record at all the count tells.
void record(const posix_spawn_file_actions_t *fa, SpawnAction a) {
  bool copied = true;
  if (a.path != nullptr) copied = (a.path = strdup(a.path)) != nullptr;
  bool kept = false;
  pthread_mutex_lock(&records_lock);
  Record *r = *find_locked(fa);
  if (r == nullptr && (r = static_cast<Record *>(calloc(1, sizeof *r))) != nullptr) {
    r->owner = fa;
    r->next = records;
    records = r;
  }
  if (r != nullptr && copied && !r->broken) {
    if (r->count == r->room) {
      int room = r->room == 0 ? 4 : 2 * r->room;
      void *grown = realloc(r->list, static_cast<size_t>(room) * sizeof *r->list);
      if (grown != nullptr) {
        r->list = static_cast<SpawnAction *>(grown);
        r->room = room;
      }
    }
    if (r->count < r->room) {
      r->list[r->count++] = a;
      kept = true;
    }
  }
  if (r != nullptr && !kept) r->broken = true;
  pthread_mutex_unlock(&records_lock);
  if (!kept) free(const_cast<char *>(a.path));
}

// Calls the C library's builder name; ENOSYS when it has none.
template <typename... P, typename... A>
int libc_call(const char *name, int (**cache)(P...), A... args) {
  auto fn = libc_next(name, cache);
  return fn != nullptr ? fn(args...) : ENOSYS;
}

SpawnAction action(SpawnAction::Kind kind, int fd, int newfd = -1, const char *path = nullptr,
                   int oflag = 0, mode_t mode = 0) {
  return SpawnAction{kind, fd, newfd, oflag, mode, path};
}

}  // namespace

SpawnActions::~SpawnActions() { free(list); }

bool spawn_actions_copy(const posix_spawn_file_actions_t *fa, SpawnActions *out) {
  if (fa == nullptr) return true;
  pthread_mutex_lock(&records_lock);
  const Record *r = *find_locked(fa);
  int recorded = r == nullptr ? 0 : r->count;
  out->known = (r == nullptr || !r->broken) && recorded == fa->__used;
  if (out->known && recorded > 0) {
    out->list = static_cast<SpawnAction *>(malloc(static_cast<size_t>(recorded) * sizeof *out->list));
    if (out->list != nullptr) {
      memcpy(out->list, r->list, static_cast<size_t>(recorded) * sizeof *out->list);
      out->count = recorded;
    } else {
      out->known = false;
    }
  }
  pthread_mutex_unlock(&records_lock);
  return out->known;
}

}  // namespace tcp

using namespace tcp;

extern "C" {

TCP_API int posix_spawn_file_actions_init(posix_spawn_file_actions_t *fa) {
  static int (*real)(posix_spawn_file_actions_t *);
  // A record left at this address by an object never destroyed is stale.
  forget(fa);
  return libc_call("posix_spawn_file_actions_init", &real, fa);
}

TCP_API int posix_spawn_file_actions_destroy(posix_spawn_file_actions_t *fa) {
  static int (*real)(posix_spawn_file_actions_t *);
  forget(fa);
  return libc_call("posix_spawn_file_actions_destroy", &real, fa);
}

TCP_API int posix_spawn_file_actions_addclose(posix_spawn_file_actions_t *fa, int fd) {
  static int (*real)(posix_spawn_file_actions_t *, int);
  int rc = libc_call("posix_spawn_file_actions_addclose", &real, fa, fd);
  if (rc == 0) record(fa, action(SpawnAction::kClose, fd));
  return rc;
}

TCP_API int posix_spawn_file_actions_adddup2(posix_spawn_file_actions_t *fa, int fd, int newfd) {
  static int (*real)(posix_spawn_file_actions_t *, int, int);
  int rc = libc_call("posix_spawn_file_actions_adddup2", &real, fa, fd, newfd);
  if (rc == 0) record(fa, action(SpawnAction::kDup2, fd, newfd));
  return rc;
}

TCP_API int posix_spawn_file_actions_addopen(posix_spawn_file_actions_t *fa, int fd, const char *path,
                                             int oflag, mode_t mode) {
  static int (*real)(posix_spawn_file_actions_t *, int, const char *, int, mode_t);
  int rc = libc_call("posix_spawn_file_actions_addopen", &real, fa, fd, path, oflag, mode);
  if (rc == 0) record(fa, action(SpawnAction::kOpen, fd, -1, path, oflag, mode));
  return rc;
}

TCP_API int posix_spawn_file_actions_addchdir_np(posix_spawn_file_actions_t *fa, const char *path) {
  static int (*real)(posix_spawn_file_actions_t *, const char *);
  int rc = libc_call("posix_spawn_file_actions_addchdir_np", &real, fa, path);
  if (rc == 0) record(fa, action(SpawnAction::kChdir, -1, -1, path));
  return rc;
}

TCP_API int posix_spawn_file_actions_addfchdir_np(posix_spawn_file_actions_t *fa, int fd) {
  static int (*real)(posix_spawn_file_actions_t *, int);
  int rc = libc_call("posix_spawn_file_actions_addfchdir_np", &real, fa, fd);
  if (rc == 0) record(fa, action(SpawnAction::kFchdir, fd));
  return rc;
}

TCP_API int posix_spawn_file_actions_addclosefrom_np(posix_spawn_file_actions_t *fa, int from) {
  static int (*real)(posix_spawn_file_actions_t *, int);
  int rc = libc_call("posix_spawn_file_actions_addclosefrom_np", &real, fa, from);
  if (rc == 0) record(fa, action(SpawnAction::kClosefrom, from));
  return rc;
}

TCP_API int posix_spawn_file_actions_addtcsetpgrp_np(posix_spawn_file_actions_t *fa, int fd) {
  static int (*real)(posix_spawn_file_actions_t *, int);
  int rc = libc_call("posix_spawn_file_actions_addtcsetpgrp_np", &real, fa, fd);
  if (rc == 0) record(fa, action(SpawnAction::kTcsetpgrp, fd));
  return rc;
}

}  // extern "C"
