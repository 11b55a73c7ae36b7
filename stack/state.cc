#include "stack/state.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/mts/log.h"
#include "platform/mts/mts.h"

namespace stackd {

Socket::Socket(Stack &st, int h, int d, int t, int p)
    : stack(st), host(h), domain(d), type(t), protocol(p) {}

Socket::~Socket() {
  // A helper that has posted its write's answer may not have let go of the
  // job yet: it is taken back before it goes with the socket.
  if (unsent.write != nullptr) stack.server().helpers().withdraw(unsent.write.get());
  stack.socket_gone(*this);
  if (host >= 0) close(host);
}

Stack::Stack(Server &server) : server_(server), notices_(*this) {}

Stack::~Stack() {
  // Parked requests go first: they hold sockets.
  for (auto &kv : parked_)
    if (kv.second->timer) loop().cancel_timer(kv.second->timer);
  parked_.clear();
  if (gather_timer_) loop().cancel_timer(gather_timer_);
  to_write_.clear();
  unsent_holds_.clear();
  for (auto &kv : procs_)
    if (kv.second->pidfd >= 0) {
      loop().remove_fd(kv.second->pidfd);
      close(kv.second->pidfd);
    }
  procs_.clear();
}

Process *Stack::find(pid_t pid) {
  auto it = procs_.find(pid);
  return it == procs_.end() ? nullptr : it->second.get();
}

Process &Stack::add(pid_t pid) {
  auto it = procs_.find(pid);
  if (it != procs_.end()) return *it->second;
  auto p = std::make_unique<Process>();
  p->pid = pid;
  p->pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (p->pidfd >= 0) {
    loop().add_fd(p->pidfd, EPOLLIN, [this, pid](uint32_t) { process_ended(pid); });
  } else {
    mts::logf(mts::kLogWarn, "pidfd of pid %d: %s", static_cast<int>(pid), strerror(errno));
  }
  Process &ref = *p;
  procs_[pid] = std::move(p);
  return ref;
}

namespace {

// Whether pid still has a thread queue bound at the hub.
bool has_thread_queue(const std::unordered_map<uint32_t, mts::QueueInfo> &queues, pid_t pid) {
  for (const auto &kv : queues)
    if (kv.second.cred.pid == pid && kv.second.kind == kMtsBindThread) return true;
  return false;
}

}  // namespace

void Stack::process_ended(pid_t pid) {
  Process *p = find(pid);
  if (p == nullptr) return;
  if (p->pidfd >= 0) {
    loop().remove_fd(p->pidfd);
    close(p->pidfd);
    p->pidfd = -1;
  }
  if (has_thread_queue(queues_, pid)) {
    p->ended = true;
    loop().add_timer(kEndedGraceMs, [this, pid] {
      if (Process *q = find(pid); q != nullptr && q->ended) forget(pid);
    });
    return;
  }
  mts::logf(mts::kLogInfo, "pid %d ended: releasing what it held", static_cast<int>(pid));
  forget(pid);
}

void Stack::forget(pid_t pid) {
  auto it = procs_.find(pid);
  if (it == procs_.end()) return;
  // A datagram a one-way send left waiting for room still goes, as a
  // kernel sends what a socket took from a process that has ended.
  std::vector<uint64_t> gone;
  for (auto &kv : parked_)
    if (kv.second->pid == pid && !kv.second->call.oneway()) gone.push_back(kv.first);
  for (uint64_t id : gone) finish(id);
  if (it->second->pidfd >= 0) {
    loop().remove_fd(it->second->pidfd);
    close(it->second->pidfd);
  }
  // Its sockets are no longer watched for it: neither its epoll sets nor
  // its readiness page go on.
  Process &p = *it->second;
  while (!p.fds.empty()) erase_fd(p, p.fds.begin()->first);
  procs_.erase(it);
}

FdEntry *Stack::entry(Process &p, int fd) {
  auto it = p.fds.find(fd);
  return it == p.fds.end() ? nullptr : &it->second;
}

void Stack::set_fd(Process &p, int fd, const FdEntry &e) {
  auto it = p.fds.find(fd);
  if (it == p.fds.end()) {
    p.fds.emplace(fd, e);
    return;
  }
  // Kept until its new holder is in place: the old socket may go with it.
  SocketRef old = it->second.sock;
  if (old != e.sock) notices_.forget_fd(p.pid, fd, *old);
  it->second = e;
}

void Stack::erase_fd(Process &p, int fd) {
  auto it = p.fds.find(fd);
  if (it == p.fds.end()) return;
  SocketRef old = it->second.sock;
  notices_.forget_fd(p.pid, fd, *old);
  p.fds.erase(it);
}

SocketRef Stack::make_socket(int host, int domain, int type, int protocol) {
  return std::make_shared<Socket>(*this, host, domain, type, protocol);
}

uint64_t Stack::park(std::unique_ptr<Parked> w) {
  uint64_t id = next_park_++;
  Parked &p = *w;
  parked_[id] = std::move(w);
  for (auto &s : p.socks) {
    s->waiters.insert(id);
    update_events(*s);
  }
  if (p.deadline_ms > 0) {
    int64_t delay = p.deadline_ms - mts::EventLoop::now_ms();
    p.timer = loop().add_timer(delay > 0 ? delay : 0, [this, id] { on_timer(id); });
  }
  return id;
}

void Stack::finish(uint64_t id) {
  auto it = parked_.find(id);
  if (it == parked_.end()) return;
  std::unique_ptr<Parked> p = std::move(it->second);
  parked_.erase(it);
  if (p->timer) loop().cancel_timer(p->timer);
  for (auto &s : p->socks) {
    s->waiters.erase(id);
    update_events(*s);
  }
}

void Stack::on_timer(uint64_t id) {
  auto it = parked_.find(id);
  if (it == parked_.end()) return;
  it->second->timer = 0;
  if (it->second->expire) it->second->expire(*it->second);
  finish(id);
}

void Stack::wake(Socket &s) {
  // A retry may park more requests or finish others: work on a copy.
  std::vector<uint64_t> ids(s.waiters.begin(), s.waiters.end());
  for (uint64_t id : ids) {
    auto it = parked_.find(id);
    if (it == parked_.end()) continue;
    if (it->second->retry(*it->second)) finish(id);
  }
}

bool Stack::parked_before(const Socket &s, uint16_t opcode, uint64_t id) const {
  for (uint64_t other : s.waiters) {
    if (id != 0 && other >= id) break;
    auto it = parked_.find(other);
    if (it != parked_.end() && it->second->call.opcode() == opcode) return true;
  }
  return false;
}

size_t Stack::parked_of(pid_t pid) const {
  size_t n = 0;
  for (const auto &kv : parked_) n += kv.second->pid == pid ? 1 : 0;
  return n;
}

void Stack::queue_gone(const mts::QueueInfo &q) {
  queues_.erase(q.sap);
  notices_.queue_gone(q.sap);
  std::vector<uint64_t> gone;
  for (auto &kv : parked_)
    if (kv.second->call.sap() == q.sap && !kv.second->call.oneway()) gone.push_back(kv.first);
  for (uint64_t id : gone) finish(id);
  // The last thread queue of an ended process: nothing more can come.
  Process *p = find(q.cred.pid);
  if (p != nullptr && p->ended && !has_thread_queue(queues_, p->pid)) {
    mts::logf(mts::kLogInfo, "pid %d ended: releasing what it held", static_cast<int>(p->pid));
    forget(p->pid);
  }
}

bool Stack::withdraw(uint32_t sap, uint32_t token) {
  for (auto &kv : parked_) {
    Parked &p = *kv.second;
    if (p.call.sap() != sap || p.call.token() != token) continue;
    if (p.withdraw) p.withdraw(p);
    finish(kv.first);
    return true;
  }
  return false;
}

void Stack::withdraw_named(pid_t pid, int fd) {
  std::vector<uint64_t> named;
  for (auto &kv : parked_) {
    const Call &c = kv.second->call;
    uint16_t op = c.opcode();
    bool names_fd = op == tcp_proto::OP_RECVMSG || op == tcp_proto::OP_SENDMSG ||
                    op == tcp_proto::OP_CONNECT || op == tcp_proto::OP_ACCEPT;
    if (kv.second->pid == pid && names_fd && c.req().h.fd == fd) named.push_back(kv.first);
  }
  for (uint64_t id : named) {
    auto it = parked_.find(id);
    if (it == parked_.end()) continue;
    if (it->second->withdraw) it->second->withdraw(*it->second);
    finish(id);
  }
}

void Stack::set_events(Socket &s, bool linger) {
  uint32_t want = 0;
  for (uint64_t id : s.waiters) {
    auto it = parked_.find(id);
    if (it == parked_.end()) continue;
    const Parked &p = *it->second;
    if (p.sock_events.empty()) {
      want |= p.events;
      continue;
    }
    for (size_t i = 0; i < p.socks.size() && i < p.sock_events.size(); i++)
      if (p.socks[i].get() == &s) want |= p.sock_events[i];
  }
  want |= s.readiness.watch();
  // Bytes that a write at the end of the turn, or a helper's, is about to
  // write need EPOLLOUT only once that write leaves some over (it asks for
  // it then): asked for meanwhile, it was registered and dropped again
  // around every write that a helper made.
  if (!s.unsent.empty() && !s.unsent.writing && !s.to_write) want |= EPOLLOUT;
  want |= fast_events(s);
  if (s.queue_sap != 0 && (s.type == SOCK_DGRAM || s.type == SOCK_RAW)) want |= EPOLLIN;
  s.wanted = want;
  uint32_t reg = want;
  if (linger) reg |= s.events & EPOLLIN;
  if ((reg & EPOLLIN) == 0) s.rd_empty = false;
  if (reg == s.events) return;
  Socket *raw = &s;
  if (s.events == 0)
    loop().add_fd(s.host, reg, [this, raw](uint32_t ev) { on_host_event(*raw, ev); });
  else if (reg == 0)
    loop().remove_fd(s.host);
  else
    loop().modify_fd(s.host, reg);
  s.events = reg;
}

void Stack::on_host_event(Socket &s, uint32_t ev) {
  if (ev & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP)) s.rd_empty = false;
  if (ev & (EPOLLERR | EPOLLHUP)) s.unsent.broken = true;
  // Kept alive to the end: a parked request may hold the socket's last
  // reference and take it along when it is answered.
  SocketRef keep = s.weak_from_this().lock();
  if (!s.unsent.empty() && (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP))) unsent_flush(*this, s);
  if (s.fast) fast_on_events(s, ev);
  if ((ev & (EPOLLIN | EPOLLERR)) && s.queue_sap != 0 && (s.type == SOCK_DGRAM || s.type == SOCK_RAW) &&
      on_dgram_readable)
    on_dgram_readable(s);
  // Told before the parked requests run, which may change it.
  if (s.readiness.watched()) notices_.refresh(s);
  // What the socket reported and nobody waited for when it came (input on
  // a socket whose EPOLLIN lingered) is no longer watched: a
  // level-triggered loop would report it at every turn. Input that a
  // parked receive takes keeps EPOLLIN lingering, although the receive is
  // no longer parked after: taken from now (after wake), it dropped the
  // socket from the loop and back at every round trip of a request and
  // answer protocol (two epoll_ctl), and with it the knowledge that the
  // socket is empty, which spares the next receive its recvmsg.
  bool unwanted = (ev & s.events & ~s.wanted) != 0;
  wake(s);
  if (keep != nullptr && unwanted) set_events(s, false);
}

void Stack::hold_while_unsent(Socket &s) { unsent_holds_[&s] = s.shared_from_this(); }

void Stack::release_unsent_hold(Socket &s) {
  if (!s.unsent.empty()) return;
  auto it = unsent_holds_.find(&s);
  if (it == unsent_holds_.end()) return;
  SocketRef last = std::move(it->second);
  unsent_holds_.erase(it);
}

void Stack::write_at_turn_end(Socket &s) {
  if (s.to_write) return;
  s.to_write = true;
  to_write_.push_back(s.shared_from_this());
}

void Stack::end_turn() {
  if (to_write_.empty()) return;
  std::vector<SocketRef> now;
  now.swap(to_write_);
  int64_t now_ns = mts::EventLoop::now_ns();
  mts::HelperPool &helpers = server_.helpers();
  // The loop writes the first itself while no helper writes: a lone
  // client's write gains nothing from handing it over but the wait for a
  // helper. With several clients busy, every write goes to the helpers, in
  // whose threads the kernel wakes the peers that the writes make readable
  // (and runs the loopback's delivery to them): written by the loop, the
  // first write of each turn cost it more than half of its time.
  bool first = writes_beside_ == 0;
  for (SocketRef &s : now) {
    if (unsent_may_gather(*s, now_ns)) {
      // The loop looks again soon, without sleeping, while it waits.
      if (gather_timer_ == 0) gather_timer_ = loop().add_timer(0, [this] { gather_timer_ = 0; });
      to_write_.push_back(std::move(s));
      continue;
    }
    s->to_write = false;
    if (first && !s->unsent.writing) {
      first = false;
      unsent_flush(*this, *s);
      unsent_copy_kept(*s);
      continue;
    }
    unsent_flush_beside(*this, *s, helpers);
  }
}

void Stack::socket_gone(Socket &s) {
  notices_.socket_gone(s);
  window_due.erase(&s);
  if (s.events != 0) loop().remove_fd(s.host);
  s.events = 0;
}

pid_t parent_of(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE *f = fopen(path, "r");
  if (f == nullptr) return 0;
  char buf[512];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = '\0';
  // The name in parentheses may hold spaces: the fields follow the last ')'.
  char *close_paren = strrchr(buf, ')');
  if (close_paren == nullptr) return 0;
  char state;
  int ppid = 0;
  if (sscanf(close_paren + 1, " %c %d", &state, &ppid) != 2) return 0;
  return static_cast<pid_t>(ppid);
}

}  // namespace stackd
