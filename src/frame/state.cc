/*
 * Tracks what each descriptor number is through bitmaps under one reader/writer lock, and keeps a
 * mutex and a heap record per number. Until tables_create has succeeded, FdLockGuard answers not
 * ok and socket_record gives null, so work on a socket starts there. A record is then made, used
 * under its guard and released, while the bitmaps are read and changed through short MapLock holds
 * that may nest inside a guard. When the stack goes, marks move to the stale map in one step. The
 * epoch counters let answers kept in records expire without visiting the records.
 */
#include "src/frame/state.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "platform/kernel/os_syscall.h"
#include "platform/mts/mts.h"
#include "src/frame/log.h"
#include "src/frame/stats.h"
#include "src/frame/thread.h"

extern "C" {
TCP_API uint16_t global_socket_vdc = 1;
TCP_API int tcp_api_eintr_ret = 1;
TCP_API int xinetd_fast_tcp;
TCP_API void *recvinfoptr;
TCP_API uint32_t rpmh;
TCP_API uint32_t handlehead;
}

namespace tcp {

int tcp_setup_done;
int init_in_progress;
int ptcpauto_check = 1;
int compat_mode;
int large_sockets;
int fast_tcp_enabled;
pid_t main_pid;
uint32_t main_epid;
uint32_t msg_tgid;
char process_name[64];
uint32_t hello_seq;
char ptcpauto_env[64];

uint32_t proxy_fd_map[kMapWords];
uint32_t queue_fd_map[kMapWords];
uint32_t stream_fd_map[kMapWords];
pthread_rwlock_t fd_map_lock = PTHREAD_RWLOCK_INITIALIZER;
uint32_t stale_fd_map[kMapWords];
uint32_t stale_fd_count;

uint32_t socket_seq;
// The epochs start at 1 because 0 in a CachedName or KnownSend means nothing is kept, so an empty
// entry can't match.
uint32_t name_epoch = 1;
uint32_t send_epoch = 1;
uint32_t fork_generation = 1;
pthread_mutex_t socket_seq_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

FdLock *fd_lock_table;
uint32_t fd_lock_used[kMapWords];
SocketRecord **socket_table;

// The queue map is tested first, so a number marked in both maps answers kQueue.
FdKind fd_kind(int fd) {
  if (!fd_in_range(fd)) return FdKind::kKernel;
  MapLock lock(false);
  if (map_test(queue_fd_map, fd)) return FdKind::kQueue;
  if (map_test(proxy_fd_map, fd)) return FdKind::kPlaceholder;
  return FdKind::kKernel;
}

bool fd_in_queue_map(int fd) {
  if (!fd_in_range(fd)) return false;
  MapLock lock(false);
  return map_test(queue_fd_map, fd);
}

pthread_mutex_t library_fd_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

// The descriptors families hold privately, in no order, under
// library_fd_lock.
int *library_fds;
// Entries 0 to library_fd_count - 1 are valid; library_fd_room is how many the array can hold.
size_t library_fd_count;
size_t library_fd_room;

// The smallest queue socket in [from, to] that the application has closed
// while duplicates still share its queue, or -1.
int next_close_pending(int from, int to) {
  if (to >= FD_LIMIT) to = FD_LIMIT - 1;
  for (int fd = from; fd <= to; ++fd) {
    uint32_t word;
    {
      MapLock lock(false);
      // The shift brings fd's own bit to bit 0 with the higher descriptors of the word above it:
      // fd 37 reads word 1 shifted by 5.
      word = queue_fd_map[fd >> 5] >> (fd & 31);
    }
    // Nothing from fd to the end of its word is marked, so jump to the word's last number and let
    // the loop step past it: 37 becomes 63, then 64.
    if (word == 0) {
      fd |= 31;
      continue;
    }
    if (!(word & 1u)) continue;
    // The map lock is already given back, since a descriptor lock may not be taken under it. The
    // mark may have gone meanwhile, so the record decides.
    FdLockGuard lock(fd, "close_range");
    SocketRecord *rec = lock.ok() ? socket_record(fd) : nullptr;
    if (rec != nullptr && (rec->flags & SOCKREC_CLOSE_PENDING)) return fd;
  }
  return -1;
}

}  // namespace

int next_library_fd(int from, int to) {
  // With from at 0 or more, the -1 of a queue or pipe that isn't open can't pass for a match.
  if (from < 0) from = 0;
  if (to < from) return -1;
  int best = -1;
  auto consider = [&](int fd) {
    if (fd >= from && fd <= to && (best < 0 || fd < best)) best = fd;
  };
  consider(ctrl_queue_fd);
  pthread_mutex_lock(&thread_list_lock);
  for (RQueueLink *l = thread_list.head; l != nullptr; l = l->next) {
    const ThreadInfo *ti = reinterpret_cast<const ThreadInfo *>(l);
    consider(ti->qh);
    consider(ti->fork_pipe[0]);
    consider(ti->fork_pipe[1]);
  }
  pthread_mutex_unlock(&thread_list_lock);
  pthread_mutex_lock(&library_fd_lock);
  for (size_t i = 0; i < library_fd_count; ++i) consider(library_fds[i]);
  pthread_mutex_unlock(&library_fd_lock);
  // Descriptor locks are taken after thread_list_lock is given back, as the
  // lock order asks.
  int pending = next_close_pending(from, best < 0 ? to : best - 1);
  // The pending scan stopped at best - 1, so a hit is smaller than best without comparing: with
  // from 3 and best 9 it looked at 3 to 8.
  return pending >= 0 ? pending : best;
}

// The test for a negative fd is needed: for -1 the search answers -1, meaning none, which would
// compare equal.
bool fd_is_library_own(int fd) { return fd >= 0 && next_library_fd(fd, fd) == fd; }

bool library_fd_hold(int fd) {
  pthread_mutex_lock(&library_fd_lock);
  // Room grows 16, 32, 64 and so on. A failed realloc leaves the old array and its entries in
  // place.
  if (library_fd_count == library_fd_room) {
    size_t room = library_fd_room == 0 ? 16 : library_fd_room * 2;
    int *grown = static_cast<int *>(realloc(library_fds, room * sizeof(int)));
    if (grown == nullptr) {
      pthread_mutex_unlock(&library_fd_lock);
      errno = ENOMEM;
      return false;
    }
    library_fds = grown;
    library_fd_room = room;
  }
  library_fds[library_fd_count++] = fd;
  pthread_mutex_unlock(&library_fd_lock);
  return true;
}

// Removes one entry by moving the last into its slot, so a number held twice needs two releases;
// an unknown number is ignored.
void library_fd_release(int fd) {
  pthread_mutex_lock(&library_fd_lock);
  for (size_t i = 0; i < library_fd_count; ++i) {
    if (library_fds[i] == fd) {
      library_fds[i] = library_fds[--library_fd_count];
      break;
    }
  }
  pthread_mutex_unlock(&library_fd_lock);
}

int queue_source(int fd) {
  // A chain is as long as the duplicates of duplicates made; the bound
  // only keeps a damaged record from looping.
  for (int hops = 0; hops < FD_LIMIT; ++hops) {
    // The guard ends with each pass, so two descriptor locks are never held together here. If 9
    // duplicates 7 and 7 duplicates 5, the walk answers 5.
    FdLockGuard lock(fd, "queue_source");
    SocketRecord *rec = lock.ok() ? socket_record(fd) : nullptr;
    if (rec == nullptr || !(rec->flags & SOCKREC_IS_DUP) || !fd_in_range(rec->orig_fd)) return fd;
    fd = rec->orig_fd;
  }
  return fd;
}

bool fd_is_fast_tcp(int fd) {
  if (!fast_tcp_enabled || !fd_in_queue_map(fd)) return false;
  SocketRecord *rec = socket_record(fd);
  return rec != nullptr && rec->type == 1;
}

void mark_fd(int fd, FdKind kind) {
  if (!fd_in_range(fd) || kind == FdKind::kKernel) return;
  MapLock lock(true);
  map_set(kind == FdKind::kQueue ? queue_fd_map : proxy_fd_map, fd);
}

// Removes one mark per call, the queue's first; a number in both maps is still a placeholder
// afterwards.
void clear_fd_mark(int fd) {
  if (!fd_in_range(fd)) return;
  MapLock lock(true);
  if (map_test(queue_fd_map, fd))
    map_clear(queue_fd_map, fd);
  else
    map_clear(proxy_fd_map, fd);
}

namespace {

// The caller holds fd_map_lock for writing.
void recount_stale() {
  uint32_t n = 0;
  for (int w = 0; w < kMapWords; ++w) n += static_cast<uint32_t>(__builtin_popcount(stale_fd_map[w]));
  // Counted afresh from the map rather than adjusted, and stored atomically because fd_stale reads
  // it before taking the lock.
  __atomic_store_n(&stale_fd_count, n, __ATOMIC_RELAXED);
}

}  // namespace

uint32_t stale_all_sockets() {
  MapLock lock(true);
  uint32_t moved = 0;
  for (int w = 0; w < kMapWords; ++w) {
    // The union counts a number marked in both maps once: proxy bits 0110 and queue bits 0100 give
    // two moved.
    uint32_t gone = proxy_fd_map[w] | queue_fd_map[w];
    moved += static_cast<uint32_t>(__builtin_popcount(gone));
    stale_fd_map[w] |= gone;
    proxy_fd_map[w] = queue_fd_map[w] = stream_fd_map[w] = 0;
  }
  recount_stale();
  return moved;
}

void unstale_marked_sockets() {
  MapLock lock(true);
  for (int w = 0; w < kMapWords; ++w) stale_fd_map[w] &= ~(proxy_fd_map[w] | queue_fd_map[w]);
  recount_stale();
}

bool clear_stale_mark(int fd) {
  if (!fd_stale(fd)) return false;
  MapLock lock(true);
  // Tested again under the write lock, as another thread may have cleared the mark since fd_stale
  // looked; only one caller gets true.
  bool had = map_test(stale_fd_map, fd);
  map_clear(stale_fd_map, fd);
  recount_stale();
  return had;
}

bool fd_number_allowed(int fd) {
  int limit = FD_LIMIT;
  // Without the name match or large_sockets, 1023 is the highest number allowed.
  if (strstr(process_name, "bgp") == nullptr && !large_sockets) limit = 1024;
  return fd < limit;
}

namespace {

void advance(uint32_t *counter) {
  // Wrapping from 0xFFFFFFFF gives 0, which is reserved, so a second step moves on to 1.
  if (__atomic_add_fetch(counter, 1, __ATOMIC_ACQ_REL) == 0) __atomic_add_fetch(counter, 1, __ATOMIC_ACQ_REL);
}

}  // namespace

void names_changed() { advance(&name_epoch); }
void sends_changed() { advance(&send_epoch); }
void fork_happened() { advance(&fork_generation); }

int sock_buf_reserve(SockBufAcct *side, uint32_t size) {
  // Too large a size is refused before any field changes.
  if (size > 1864135u) return 0;
  side->hiwat = size;
  uint64_t max = static_cast<uint64_t>(size) * 8;
  // Eight times the size, capped: 16384 gives 131072, and from 262144 upwards the cap 0x200000
  // applies.
  side->mbmax = max > 0x200000u ? 0x200000u : static_cast<uint32_t>(max);
  if (side->lowat > size) side->lowat = size;
  return 1;
}

int fast_tcp_record_init(int fd) {
  SocketRecord *rec = socket_record(fd);
  if (rec == nullptr) return -1;
  rec->fast_tcp_buf = static_cast<uint8_t *>(calloc(1, kFastTcpBufSize));
  if (rec->fast_tcp_buf == nullptr) {
    count(kStatFastBufFailed);
    return -1;
  }
  // Low-water marks are set before the reserve calls, which lower any that exceed the new size;
  // marks already set are otherwise kept.
  if (rec->rcv.lowat == 0) rec->rcv.lowat = 1;
  if (rec->snd.lowat == 0) rec->snd.lowat = 2048;
  sock_buf_reserve(&rec->rcv, 16384);
  sock_buf_reserve(&rec->snd, 16384);
  return 0;
}

void clear_sin_zero(void *addr) {
  if (!compat_mode || addr == nullptr) return;
  uint16_t family;
  memcpy(&family, addr, sizeof family);
  // Family 2 is AF_INET, whose last 8 of 16 bytes are padding, so the caller's buffer must hold
  // all 16.
  if (family == 2) memset(static_cast<uint8_t *>(addr) + 8, 0, 8);
}

void release_socket_record(int fd) {
  SocketRecord *rec = socket_record(fd);
  if (rec == nullptr) {
    count(kStatNoRecord);
    return;
  }
  // A message held partly read goes back to the transport with its record.
  if (rec->rx_held) mts_drop(fd, rec->rx_handle);
  // The test reads the queue mark, so the record has to be released before clear_fd_mark for the
  // buffer to be freed here.
  if (fast_tcp_enabled && fd_in_queue_map(fd) && rec->type == 1) {
    free(rec->fast_tcp_buf);
    rec->fast_tcp_buf = nullptr;
  }
  free(rec);
  socket_table[fd] = nullptr;
}

bool tables_create() {
  if (fd_lock_table == nullptr) {
    fd_lock_table = static_cast<FdLock *>(calloc(FD_LIMIT, sizeof(FdLock)));
    if (fd_lock_table == nullptr) return false;
  }
  // An existing socket_table means the mutexes were set up too; initialising them again could
  // break one in use.
  if (socket_table != nullptr) return true;
  socket_table = static_cast<SocketRecord **>(calloc(FD_LIMIT, sizeof(SocketRecord *)));
  if (socket_table == nullptr) return false;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  for (int fd = 0; fd < FD_LIMIT; ++fd) {
    pthread_mutex_init(&fd_lock_table[fd].mutex, &attr);
    fd_lock_table[fd].owner_tid = static_cast<pthread_t>(-1);
    // A socket found at registration may be another process's as well.
    if (fd_owned(fd) && new_socket_record(fd)) socket_table[fd]->born = 0;
  }
  pthread_mutexattr_destroy(&attr);
  return true;
}

bool new_socket_record(int fd) {
  if (socket_table == nullptr || !fd_in_range(fd)) return false;
  // Allocated before the old record is touched, so a failure leaves the slot as it was.
  SocketRecord *rec = static_cast<SocketRecord *>(calloc(1, sizeof(SocketRecord)));
  if (rec == nullptr) return false;
  // Zero would name descriptor 0 as the source; -1 is out of range and ends queue_source's walk.
  rec->orig_fd = -1;
  rec->born = __atomic_load_n(&fork_generation, __ATOMIC_ACQUIRE);
  // A record left on the number (its socket closed while the library was
  // not registered, say) belongs to nobody any more.
  if (SocketRecord *old = socket_table[fd]) {
    free(old->fast_tcp_buf);
    free(old);
  }
  socket_table[fd] = rec;
  return true;
}

FdLockGuard::FdLockGuard(int fd, const char *op) : fd_(fd), held_(false) {
  if (fd_lock_table == nullptr || !fd_in_range(fd)) return;
  uint32_t bit = 1u << (fd % 32);
  // The plain load spares an atomic write on every later lock of the same descriptor.
  if ((__atomic_load_n(&fd_lock_used[fd / 32], __ATOMIC_RELAXED) & bit) == 0)
    __atomic_fetch_or(&fd_lock_used[fd / 32], bit, __ATOMIC_SEQ_CST);
  pthread_mutex_lock(&fd_lock_table[fd].mutex);
  ThreadInfo *ti = tcp_api_get_thread_info();
  if (ti == nullptr) {
    log_no_thread_info(op);
    pthread_mutex_unlock(&fd_lock_table[fd].mutex);
    return;
  }
  fd_lock_table[fd].owner_tid = ti->tid;
  held_ = true;
}

SocketRecord *FdLockGuard::record() {
  if (!held_) return nullptr;
  SocketRecord *rec = socket_record(fd_);
  if (rec == nullptr) {
    count(kStatNoRecord);
    errno = EBADF;
  }
  return rec;
}

void FdLockGuard::unlock() {
  if (!held_) return;
  // Cleared first so that the destructor does nothing after an explicit unlock. The owner is reset
  // while the mutex is still held, or it could wipe the next holder's id.
  held_ = false;
  fd_lock_table[fd_].owner_tid = static_cast<pthread_t>(-1);
  pthread_mutex_unlock(&fd_lock_table[fd_].mutex);
}

}  // namespace tcp
