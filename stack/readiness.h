// The readiness of stack sockets as the library's epoll sets and its
// select see it: one tracker per socket (what its host socket showed last,
// and who listens), the book of subscriptions, which tells each set's
// notice queue of the changes its interest sees, and the publications, which
// keep a socket's entry right in the readiness page (protocol.h) of every
// process that selected on it.
//
// A socket's mask is taken from its host socket with poll() whenever
// something may have changed it: an event of the host socket that the loop
// was asked to watch, or an answer to a request about the socket (Call's
// subject), which is noticed before the answer leaves. The loop watches
// only what would be news to some subscriber: the interest bits not set in
// the mask it told. A bit that is set stays set until a request clears it
// (a receive empties the socket, a send fills it), so a ready socket that
// nobody reads is never watched and never wakes the loop; after a hang-up
// or an error, which the host socket reports for as long as it lasts, it is
// not watched at all. A published socket is watched the same way for what
// select looks at: reading, writing and urgent data.
#ifndef STACK_READINESS_H
#define STACK_READINESS_H

#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

namespace stackd {

class Stack;
struct Process;
struct Socket;

// One set's interest in a socket: the set by its notice queue, the socket by
// the descriptor the set's process watches it under.
struct Subscription {
  uint32_t sap;
  pid_t pid;
  int fd;
  uint32_t interest;  // what the set asked for, EPOLLERR and EPOLLHUP added
  uint32_t told;      // the mask last told, as the interest sees it
  // The set reads fallen bits from the process's readiness page, which
  // shows the socket under fd: a change that only clears bits is not told.
  bool paged;
};

// A descriptor under which a process's readiness page shows the socket.
struct Publication {
  pid_t pid;
  int fd;
};

// A socket's tracker.
struct Readiness {
  uint32_t mask = 0;  // as the host socket showed it last
  std::vector<Subscription> subs;
  std::vector<Publication> published;

  bool watched() const { return !subs.empty() || !published.empty(); }
  // The host events that would be news to a subscriber.
  uint32_t watch() const;
};

class Notices {
 public:
  explicit Notices(Stack &stack) : stack_(stack) {}
  Notices(const Notices &) = delete;
  Notices &operator=(const Notices &) = delete;

  // OP_EPOLL_CTL's work for the socket s that p holds under fd: op is
  // kEpollAdd, kEpollMod or kEpollDel, sap the set's notice queue, paged
  // whether the set reads fallen bits from p's readiness page (the socket
  // is then published there). Fills the socket's readiness and the first
  // sequence number of the notices that follow. 0, or the errno to answer
  // (EEXIST, ENOENT).
  int subscribe(Process &p, int fd, const std::shared_ptr<Socket> &s, uint32_t op, uint32_t sap,
                uint32_t interest, bool paged, uint32_t *mask, uint32_t *seq);
  // Takes the socket's mask from its host socket, tells the subscribers
  // what changed for them and writes the readiness pages that show it.
  void refresh(Socket &s);
  // p asked OP_SELECT about s under fd: from now on p's readiness page
  // shows s there (when p has a page), from the next refresh on.
  void publish(Process &p, int fd, Socket &s);
  // The process gives up fd (closed, replaced): its sets no longer watch
  // it, and its readiness page no longer shows it.
  void forget_fd(pid_t pid, int fd, Socket &s);
  void queue_gone(uint32_t sap);
  void socket_gone(Socket &s);

  uint64_t sent() const { return sent_; }

 private:
  uint32_t next_seq(uint32_t sap) const;
  // Sends one notice; false when the queue is gone (its subscriptions are
  // then dropped by queue_gone).
  bool tell(uint32_t sap, int fd, uint32_t mask);
  bool still_held(const Socket &s, pid_t pid, int fd);
  // Whether the readiness page of pid shows s under fd.
  bool shown(const Socket &s, pid_t pid, int fd);
  // Drops the socket's subscription i, and the socket from its queue's
  // index when no other subscription of that queue is left on it.
  void drop(Socket &s, size_t i);

  Stack &stack_;
  std::unordered_map<uint32_t, uint32_t> seq_;                  // last sequence number per queue
  std::unordered_map<uint32_t, std::set<Socket *>> by_queue_;  // the sockets each queue watches
  uint64_t sent_ = 0;
};

}  // namespace stackd

#endif
