// The library's record of each epoll set: what the kernel instance holds
// (for a forked child's copy), and the proxied stack sockets the kernel's
// epoll refuses (their placeholders are "/dev/null"), which the set keeps in
// an interest list of its own, their readiness pushed by the stack.
//
// The epoll descriptor is always a real kernel epoll instance. Kernel
// descriptors and queue sockets (whose descriptor is their transport queue,
// readable exactly when a datagram is queued) go to it unchanged, so a set
// without proxied sockets is the kernel's alone. The first proxied socket
// opens the set's stack road: a notice queue (a library-private transport
// queue, close-on-exec, on which the stack sends a notice whenever a watched
// socket's readiness changes; OP_EPOLL_CTL subscribes) and an eventfd, both
// in the kernel instance. The eventfd is kept readable while stack entries
// have something to report, so that the epoll descriptor is readable to
// poll, select and an outer epoll exactly when the set has something to
// say, through the kernel alone; a waiting thread sleeps in the kernel's
// wait on the instance and wakes for a kernel descriptor, a notice or the
// eventfd.
//
// Locks: epoll_list_lock (the list of active sets and the table's blocks)
// comes before a set's lock; a set's lock comes before the locks the
// request exchange and the transport take (thread_list_lock, the
// transport's table lock), and is held across an OP_EPOLL_CTL exchange, so
// that no drain can see that subscription's first notice before its reply.
// Neither is held while a thread sleeps in the kernel's wait.
#ifndef TCP_EVENTS_EPOLL_SET_H
#define TCP_EVENTS_EPOLL_SET_H

#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <sys/epoll.h>

#include "platform/kernel/os_syscall.h"
#include "src/events/fd_table.h"

namespace tcp {

// A kernel descriptor the instance holds, as it was added.
struct EpollKernelEntry {
  int32_t fd;
  uint32_t events;
  uint64_t data;
};

// A proxied stack socket of the set's own interest list.
struct EpollStackEntry {
  int32_t fd;
  uint32_t events;  // as the caller gave them, flags included
  uint64_t data;
  uint32_t mask;    // the socket's readiness, as the stack told it last
  uint32_t start;   // notices numbered before this are older than the entry
  uint8_t armed;    // EPOLLONESHOT: cleared once reported, until a modify
  uint8_t edge;     // EPOLLET: a rise not reported yet
  uint8_t linked;   // on the ready list
  uint8_t paged;    // the stack tells no falls: they are read from the readiness page
  uint8_t fast;     // a fast TCP socket: its readiness is the library's
  uint32_t arrived; // fast: its queue's count of arrivals, as last read
  int32_t prev, next;  // the ready list, by slot; -1 at its ends
};

struct EpollSet {
  pthread_mutex_t lock;  // guards everything below but epfd and next
  int epfd;
  bool active;
  // Made by the library's own epoll_create: the kernel record is whole, so
  // a set whose record holds no kernel descriptor need not ask the kernel.
  bool recorded;
  uint32_t image;        // the process image (epoll_image) the set belongs to
  FdTable<EpollKernelEntry> kernel;

  // The stack road; notice_q -1 until the first proxied socket.
  int notice_q;
  uint32_t notice_sap;
  int efd;
  bool efd_up;
  FdTable<EpollStackEntry> stack;
  // The entries that have something to report, oldest first.
  int32_t ready_head, ready_tail;
  uint32_t n_ready;
  bool kernel_first;     // which side a full answer takes first, by turns
  // Fast TCP sockets among the stack entries: their queues sit in an
  // instance of the set's own (fast_ep, -1 until the first), edge-triggered
  // for reading with each descriptor's number as its data, which itself
  // sits in epfd; their readiness is read from their records.
  int fast_ep;
  uint32_t n_fast;

  EpollSet *next;        // the list of active sets, under epoll_list_lock
  // Their addresses are the data of the set's own two registrations in the
  // instance: no caller's data can be the address of the library's memory.
  uint8_t notice_tag, efd_tag, fast_tag;
};

// Incremented in every forked child: a set of another image is the parent's
// and is rebuilt for the child at its first use.
extern uint32_t epoll_image;

// The record of epfd, made when create and missing; nullptr when there is
// none (or no memory). Records are never freed: a waiter that outlives a
// close of its epfd still finds its set's memory.
EpollSet *epoll_set_slot(int epfd, bool create);
// Marks a record active for a new set (recorded: made by epoll_create),
// releasing what an active set of the same number left behind; a road that
// an inactive record has just opened stays.
void epoll_set_activate(EpollSet *s, bool recorded);
// The active set of epfd that holds proxied sockets, or nullptr: a set the
// kernel alone serves. A hint, read without the set's lock.
EpollSet *epoll_set_with_road(int epfd);

// The caller holds s->lock for all of these.
// A set of the parent's image becomes the child's own: a fresh instance on
// the same number with the kernel descriptors of the record, a notice queue
// and eventfd of its own, every stack entry subscribed again.
void epoll_set_own(EpollSet *s);
// Opens the stack road; 0, or -1 with errno (EBADF or EINVAL when epfd is no
// epoll instance, a resource's errno otherwise).
int epoll_road_open(EpollSet *s);
// Takes every notice queued for the set, without waiting, then what the
// readiness page shows has fallen since of the entries that have something
// to report.
void epoll_drain(EpollSet *s);
// Links or unlinks an entry on the ready list as it now has something to
// report or not.
void epoll_relink(EpollSet *s, int32_t slot);
// After an entry was reported: off the list, and back at its end when it
// still has something to report.
void epoll_requeue(EpollSet *s, int32_t slot);
// Removes a stack entry.
void epoll_stack_remove(EpollSet *s, int fd);
// Sets the eventfd's level to whether the set has something to report.
void epoll_efd_update(EpollSet *s);
// Whether fd is a fast TCP socket (or a duplicate of one).
bool by_fast_tcp(int fd);
// Makes the instance of the set's fast TCP sockets; 0, or -1 with errno.
int epoll_fast_open(EpollSet *s);
// Puts a new fast TCP entry's queue in that instance and reads its
// readiness; 0, or -1 with errno.
int epoll_fast_add(EpollSet *s, EpollStackEntry *e);
// Reads every fast TCP entry's readiness again, after what the instance of
// their queues tells (a message that came is an edge of its own; a packet
// that brought none, the empty one that keeps a queue readable, is not),
// and relinks them. Answers whether one waits for room in its window, which
// only a window update gives (the caller then watches for those).
bool epoll_fast_refresh(EpollSet *s);
// The tag of the control queue and its doorbell in the fast TCP sockets'
// instance.
constexpr uint64_t kFastCtrlTag = ~uint64_t{0};
// For a wait on entries that wait for room: puts the control queue, where
// the window updates come, and bell, the doorbell of the thread that takes
// them, in the fast TCP sockets' instance until either is readable, so
// that room wakes the wait. 0, or -1 with errno.
int epoll_fast_watch_room(EpollSet *s, int bell);
// The readiness a fast TCP entry shows now, and the arrivals on its queue
// so far, which later looks compare with; the caller sets the edge.
void epoll_fast_read(EpollStackEntry *e);
// Subscribes an entry at the stack (OP_EPOLL_CTL with op), taking the
// readiness and the first sequence number from the reply. 0, or -1 with
// errno.
int epoll_subscribe(EpollSet *s, uint32_t op, EpollStackEntry *e);

// What a stack entry reports: its readiness through its interest, hang-up
// and error always.
constexpr uint32_t kEpollFlagBits = EPOLLET | EPOLLONESHOT | EPOLLEXCLUSIVE | EPOLLWAKEUP;
inline uint32_t epoll_view(const EpollStackEntry &e) {
  return (e.events & ~kEpollFlagBits) | EPOLLERR | EPOLLHUP;
}

class EpollSetLock {
 public:
  explicit EpollSetLock(EpollSet *s) : s_(s) { pthread_mutex_lock(&s_->lock); }
  ~EpollSetLock() { pthread_mutex_unlock(&s_->lock); }
  EpollSetLock(const EpollSetLock &) = delete;
  EpollSetLock &operator=(const EpollSetLock &) = delete;

 private:
  EpollSet *s_;
};

}  // namespace tcp

#endif
