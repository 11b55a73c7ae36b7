// stackd's books: the process table, the sockets it holds for them, and the
// requests parked until their socket is ready.
//
// A process is known by the kernel's word for it (the pid from SO_PEERCRED
// of the queue a request came from), never by a request's own fields. Each
// process has a descriptor table: descriptor -> socket, with the kind the
// library gave the descriptor (placeholder or queue) and its close-on-exec
// flag. A socket is shared by every (process, descriptor) that holds it: dup,
// fork and exec share it, and the last holder closes the host socket.
#ifndef STACK_STATE_H
#define STACK_STATE_H

#include <stdint.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "stack/readiness.h"
#include "stack/fast_tcp.h"
#include "stack/ready_page.h"
#include "stack/unsent.h"
#include "stack/server.h"

namespace stackd {

class Stack;

// A socket served on a non-blocking host kernel socket.
struct Socket : std::enable_shared_from_this<Socket> {
  Socket(Stack &stack, int host, int domain, int type, int protocol);
  ~Socket();
  Socket(const Socket &) = delete;
  Socket &operator=(const Socket &) = delete;

  Stack &stack;
  const int host;
  const int domain;
  const int type;
  const int protocol;
  uint32_t so_id = 0;
  uint32_t queue_sap = 0;      // a queue socket's own queue; 0 for a placeholder
  pid_t queue_owner = 0;       // the process whose queue that is
  bool nonblock = false;       // as the application set it (fcntl, FIONBIO)
  bool listening = false;
  bool connecting = false;     // a non-blocking connect is under way
  struct timeval rcvtimeo = {0, 0};
  struct timeval sndtimeo = {0, 0};
  uint32_t events = 0;         // what the loop watches on host
  uint32_t wanted = 0;         // what someone needs it to watch (see update_events)
  bool to_write = false;       // in the writes at the end of the loop's turn
  // A receive found the host socket empty (EAGAIN, or a stream receive that
  // took less than it had room for) and the loop has reported no input
  // since. It holds only while the loop watches EPOLLIN: a level-triggered
  // loop then reports whatever comes after the receive.
  bool rd_empty = false;
  std::set<uint64_t> waiters;  // parked requests that wait on this socket
  uint64_t dgram_dropped = 0;  // datagrams dropped at a full queue
  uint64_t dgram_delivered = 0;
  uint64_t dgram_errors = 0;       // errors the host socket reported while delivering
  uint64_t dgram_sent = 0;         // one-way sends (SAP 764) performed
  uint64_t dgram_send_failed = 0;  // one-way sends that failed or were refused
  Readiness readiness;             // what the epoll sets watching it were told
  Unsent unsent;                   // accepted stream bytes the host has not taken
  std::unique_ptr<FastTcp> fast;   // set for a fast TCP socket (stack/fast_tcp.h)
  // A fast TCP socket made proxied before an exec (kSocklibProxy): the
  // bytes of its stream that the library had not delivered, which receives
  // take before the host socket's, and after them the error its reader had
  // still to get.
  std::vector<uint8_t> rx_first;
  size_t rx_first_off = 0;
  int rx_first_error = 0;
};
using SocketRef = std::shared_ptr<Socket>;

constexpr int kKindPlaceholder = 0;
constexpr int kKindQueue = 1;

struct FdEntry {
  SocketRef sock;
  int kind = kKindPlaceholder;
  bool cloexec = false;
};

struct Process {
  pid_t pid = 0;
  std::string name;
  uint32_t flags = 0;
  bool registered = false;
  int pidfd = -1;
  std::map<int, FdEntry> fds;
  // An exec announced (OP_EXECVE with fd 1) and not yet undone: the new
  // image's registration drops the close-on-exec descriptors.
  bool exec_pending = false;
  uint32_t exec_generation = 0;
  uint32_t ctrl_sap = 0;           // its fast TCP control queue, 0 when none
  // The process that announced it as its child (OP_FORK) before it
  // registered; 0 when none did.
  pid_t announced_by = 0;
  // The process has ended; it is forgotten once the hub has read what its
  // thread queues still held (data it sent just before it ended).
  bool ended = false;
  // Whether the program is a 32-bit one (its control data has the 32-bit
  // layout), learnt from its executable for the image of abi_generation.
  bool abi32 = false;
  bool abi_known = false;
  uint32_t abi_generation = 0;
  // The readiness page passed with each registration reply; null when none
  // could be made.
  std::unique_ptr<ReadyPage> page;
};

// A request waiting for a socket, a time-out, its withdrawal or the end of
// its process. retry answers it when it can and says whether it did; expire
// answers it when its time is up; withdraw answers it when the process asks
// (OP_CANCEL). Each runs at most once per wake-up and the parked request is
// forgotten as soon as it has been answered.
struct Parked {
  Call call;
  pid_t pid;
  std::vector<SocketRef> socks;
  uint32_t events;  // EPOLLIN and/or EPOLLOUT on each of socks
  // Interest per socket, parallel to socks, for a request that waits for
  // different things on different sockets (select); empty: events on each.
  std::vector<uint32_t> sock_events;
  int64_t deadline_ms = 0;
  std::function<bool(Parked &)> retry;
  std::function<void(Parked &)> expire;
  std::function<void(Parked &)> withdraw;
  mts::EventLoop::TimerId timer = 0;

  explicit Parked(Call &&c, pid_t p) : call(std::move(c)), pid(p), events(0) {}
};

class Stack {
 public:
  explicit Stack(Server &server);
  ~Stack();
  Stack(const Stack &) = delete;
  Stack &operator=(const Stack &) = delete;

  Server &server() { return server_; }
  mts::EventLoop &loop() { return server_.loop(); }
  mts::Hub &hub() { return server_.hub(); }

  Process *find(pid_t pid);
  // The process table and the queues bound at the hub, as they are.
  const std::unordered_map<pid_t, std::unique_ptr<Process>> &processes() const { return procs_; }
  const std::unordered_map<uint32_t, mts::QueueInfo> &queues() const { return queues_; }
  // The requests of pid parked now.
  size_t parked_of(pid_t pid) const;
  // The process, made when it is new; its pidfd watched so that its end
  // releases everything it held.
  Process &add(pid_t pid);
  // Forgets a process: its descriptors (and the sockets only it held), its
  // parked requests (unanswered: nobody waits for them).
  void forget(pid_t pid);
  // The process has ended. What it sent last may still be unread on its
  // thread queues' connections (the end and the data are reported
  // together): it is forgotten once the last of them has gone, or after
  // kEndedGraceMs.
  void process_ended(pid_t pid);
  size_t process_count() const { return procs_.size(); }

  // The socket a process holds under fd, or null.
  FdEntry *entry(Process &p, int fd);
  // Makes fd name e's socket in p's table, or names nothing any more: the
  // socket it named before is no longer watched for it by p's epoll sets,
  // nor shown under it in p's readiness page.
  void set_fd(Process &p, int fd, const FdEntry &e);
  void erase_fd(Process &p, int fd);
  SocketRef make_socket(int host, int domain, int type, int protocol);

  // Parks a request; answers its id.
  uint64_t park(std::unique_ptr<Parked> w);
  // Retries every request parked on s (its host socket has events).
  void wake(Socket &s);
  // Withdraws the parked request of (sap, token); false when none is.
  bool withdraw(uint32_t sap, uint32_t token);
  // Withdraws the parked requests of a process that name descriptor fd (a
  // receive, a send, a connect or an accept on it).
  void withdraw_named(pid_t pid, int fd);
  size_t parked_count() const { return parked_.size(); }
  // True when a request of opcode parked on s before the request id (any
  // such request when id is 0).
  bool parked_before(const Socket &s, uint16_t opcode, uint64_t id) const;

  // Sets what the loop watches on a socket's host descriptor: the union of
  // its waiters' interest, what would be news to the epoll sets that watch
  // it and, for a queue socket, incoming datagrams. EPOLLIN stays watched
  // after the last waiter for it has gone, until the socket reports input
  // that nobody wants: a socket read request after request is then not
  // registered anew for every receive that waits.
  void update_events(Socket &s) { set_events(s, true); }
  // Called by a socket's destructor.
  void socket_gone(Socket &s);
  // Keeps s (and its host socket) while it holds unsent bytes, whoever else
  // lets go of it: a closed socket's accepted bytes are still written.
  void hold_while_unsent(Socket &s);
  // Lets go of that hold once nothing is left unsent; s may be gone after.
  void release_unsent_hold(Socket &s);
  // Writes what s holds unsent at the end of the loop's turn, with what
  // the turn's other requests add: after their answers, so that the
  // clients go on meanwhile, and in one write.
  void write_at_turn_end(Socket &s);
  void end_turn();
  // A write handed to a helper (unsent_flush_beside), and its answer taken.
  void write_handed_over() { writes_beside_++; }
  void write_answered() { writes_beside_--; }

  // The queues bound at the hub, by SAP, with the process that bound them.
  void queue_bound(const mts::QueueInfo &q) { queues_[q.sap] = q; }
  // A queue gone: requests parked from it have nobody to answer to.
  void queue_gone(const mts::QueueInfo &q);
  pid_t queue_owner(uint32_t sap) const {
    auto it = queues_.find(sap);
    return it == queues_.end() ? 0 : it->second.cred.pid;
  }
  const mts::QueueInfo *queue(uint32_t sap) const {
    auto it = queues_.find(sap);
    return it == queues_.end() ? nullptr : &it->second;
  }

  // The epoll sets' subscriptions and their notices.
  Notices &notices() { return notices_; }

  // Fast TCP sockets whose host socket took bytes their senders have not
  // been told of: their window updates go out at the end of a turn, at
  // most once a turn (stack/fast_tcp.cc).
  std::unordered_set<Socket *> window_due;
  // Their sending is due at the end of this turn, or at a later one's.
  bool window_updates_now = false;
  bool window_updates_later = false;

  // Hooks of the datagram engine: a queue socket's host socket readable, or
  // reporting an error (which only a read clears).
  std::function<void(Socket &)> on_dgram_readable;

 private:
  void finish(uint64_t id);
  void set_events(Socket &s, bool linger);
  void on_host_event(Socket &s, uint32_t ev);
  void on_timer(uint64_t id);

  Server &server_;
  // First, so that it outlives the sockets that the other members hold.
  Notices notices_;
  std::unordered_map<pid_t, std::unique_ptr<Process>> procs_;
  std::unordered_map<uint64_t, std::unique_ptr<Parked>> parked_;
  uint64_t next_park_ = 1;
  std::unordered_map<uint32_t, mts::QueueInfo> queues_;
  std::unordered_map<Socket *, SocketRef> unsent_holds_;
  std::vector<SocketRef> to_write_;
  size_t writes_beside_ = 0;  // helpers' writes whose answer has not been taken
  mts::EventLoop::TimerId gather_timer_ = 0;  // keeps the loop awake while writes wait (unsent.h)
};

constexpr int64_t kEndedGraceMs = 2000;

// Reads the parent pid of a process from /proc; 0 when it cannot be read.
pid_t parent_of(pid_t pid);

}  // namespace stackd

#endif
