#include "stack/readiness.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/epoll.h>

#include "platform/mts/log.h"
#include "stack/state.h"
#include "tcp_clt/protocol.h"

namespace stackd {

using namespace tcp_proto;

namespace {

// What a host socket is asked for: every bit a set may be interested in.
constexpr short kPollAll = POLLIN | POLLPRI | POLLOUT | POLLRDNORM | POLLRDBAND | POLLWRNORM |
                           POLLWRBAND | POLLRDHUP;
constexpr uint32_t kWatchable = EPOLLIN | EPOLLPRI | EPOLLOUT | EPOLLRDNORM | EPOLLRDBAND |
                                EPOLLWRNORM | EPOLLWRBAND | EPOLLRDHUP;
constexpr uint32_t kAlways = EPOLLERR | EPOLLHUP;

// The poll bits are the epoll bits on Linux.
static_assert(POLLIN == EPOLLIN && POLLOUT == EPOLLOUT && POLLRDHUP == EPOLLRDHUP &&
                  POLLERR == EPOLLERR && POLLHUP == EPOLLHUP && POLLWRBAND == EPOLLWRBAND,
              "poll and epoll bits");

// What a readiness page's reader, select, looks at.
constexpr uint32_t kPublishedInterest = EPOLLIN | EPOLLOUT | EPOLLPRI;

}  // namespace

uint32_t Readiness::watch() const {
  // A hang-up or an error lasts, and the loop would report it at every
  // turn: from then on only requests change what the sets are told.
  if (!watched() || (mask & kAlways) != 0) return 0;
  uint32_t w = published.empty() ? 0 : kPublishedInterest;
  for (const Subscription &sub : subs) w |= sub.interest;
  return w & kWatchable & ~mask;
}

uint32_t Notices::next_seq(uint32_t sap) const {
  auto it = seq_.find(sap);
  return (it == seq_.end() ? 0 : it->second) + 1;
}

bool Notices::tell(uint32_t sap, int fd, uint32_t mask) {
  uint32_t seq = ++seq_[sap];
  EpollNoticeHead head = {static_cast<uint16_t>(kFormat), kEpollNoticeType, 1};
  EpollNoticeEntry entry = {fd, mask, seq};
  struct iovec pieces[2] = {{&head, sizeof head}, {&entry, sizeof entry}};
  mts::SendHow how;
  how.flags = mts_wire::kFlagOneway;
  how.opcode = kMtsOpcode;
  how.src_sap = kSapRequest;
  if (stack_.hub().send(sap, how, pieces, 2) == 0) {
    sent_++;
    return true;
  }
  if (errno == ENOENT) return false;
  // The queue has no limit, so a notice is never refused for room.
  mts::logf(mts::kLogWarn, "notice to SAP %u about descriptor %d not sent: %s", sap, fd, strerror(errno));
  return true;
}

void Notices::drop(Socket &s, size_t i) {
  std::vector<Subscription> &subs = s.readiness.subs;
  uint32_t sap = subs[i].sap;
  subs.erase(subs.begin() + static_cast<long>(i));
  for (const Subscription &o : subs)
    if (o.sap == sap) return;
  auto it = by_queue_.find(sap);
  if (it != by_queue_.end()) it->second.erase(&s);
}

bool Notices::still_held(const Socket &s, pid_t pid, int fd) {
  Process *p = stack_.find(pid);
  if (p == nullptr) return false;
  FdEntry *e = stack_.entry(*p, fd);
  return e != nullptr && e->sock.get() == &s;
}

bool Notices::shown(const Socket &s, pid_t pid, int fd) {
  if (fd < 0 || static_cast<size_t>(fd) >= kFdLimit) return false;
  for (const Publication &pub : s.readiness.published) {
    if (pub.pid != pid || pub.fd != fd) continue;
    Process *p = stack_.find(pid);
    return p != nullptr && p->page != nullptr;
  }
  return false;
}

void Notices::refresh(Socket &s) {
  Readiness &r = s.readiness;
  struct pollfd p = {s.host, kPollAll, 0};
  int n;
  do {
    n = poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  // A poll that fails leaves the mask as it was told.
  if (n >= 0) r.mask = static_cast<uint16_t>(unsent_revents(s, p.revents));
  // The pages first: a set that reads falls from its page must never take
  // a notice that the page is older than.
  for (size_t i = 0; i < r.published.size();) {
    const Publication &pub = r.published[i];
    Process *p = stack_.find(pub.pid);
    if (p == nullptr || p->page == nullptr || !still_held(s, pub.pid, pub.fd)) {
      r.published.erase(r.published.begin() + static_cast<long>(i));
      continue;
    }
    p->page->publish(pub.fd, r.mask);
    i++;
  }
  std::vector<uint32_t> gone;
  for (size_t i = 0; i < r.subs.size();) {
    Subscription &sub = r.subs[i];
    if (!still_held(s, sub.pid, sub.fd)) {
      drop(s, i);
      continue;
    }
    uint32_t view = r.mask & sub.interest;
    // A fall needs no notice where the set reads the page, which shows it
    // already: before the answer of the request that caused it leaves.
    if (view != sub.told && (view & ~sub.told) == 0 && sub.paged && shown(s, sub.pid, sub.fd)) {
      sub.told = view;
    } else if (view != sub.told) {
      if (tell(sub.sap, sub.fd, r.mask))
        sub.told = view;
      else
        gone.push_back(sub.sap);
    }
    i++;
  }
  for (uint32_t sap : gone) queue_gone(sap);
  stack_.update_events(s);
}

void Notices::publish(Process &p, int fd, Socket &s) {
  if (p.page == nullptr) return;
  for (const Publication &pub : s.readiness.published)
    if (pub.pid == p.pid && pub.fd == fd) return;
  s.readiness.published.push_back({p.pid, fd});
}

int Notices::subscribe(Process &p, int fd, const std::shared_ptr<Socket> &s, uint32_t op,
                       uint32_t sap, uint32_t interest, bool paged, uint32_t *mask, uint32_t *seq) {
  Readiness &r = s->readiness;
  paged = paged && p.page != nullptr;
  auto it = r.subs.begin();
  for (; it != r.subs.end(); ++it)
    if (it->sap == sap && it->fd == fd) break;
  bool found = it != r.subs.end();
  *seq = next_seq(sap);
  switch (op) {
    case kEpollAdd:
      if (found) return EEXIST;
      r.subs.push_back({sap, p.pid, fd, (interest & kWatchable) | kAlways, 0, paged});
      by_queue_[sap].insert(s.get());
      break;
    case kEpollMod:
      if (!found) return ENOENT;
      it->interest = (interest & kWatchable) | kAlways;
      it->paged = paged;
      // Told afresh: a set that is modified hears of the socket's readiness
      // as a set that adds it does.
      it->told = 0;
      break;
    case kEpollDel:
      if (!found) return ENOENT;
      drop(*s, static_cast<size_t>(it - r.subs.begin()));
      *mask = r.mask;
      stack_.update_events(*s);
      return 0;
    default:
      return EINVAL;
  }
  if (paged) {
    bool listed = false;
    for (const Publication &pub : r.published) listed = listed || (pub.pid == p.pid && pub.fd == fd);
    if (!listed) r.published.push_back({p.pid, fd});
  }
  refresh(*s);
  *mask = r.mask;
  return 0;
}

void Notices::forget_fd(pid_t pid, int fd, Socket &s) {
  Readiness &r = s.readiness;
  bool changed = false;
  for (size_t i = 0; i < r.published.size();) {
    if (r.published[i].pid != pid || r.published[i].fd != fd) {
      i++;
      continue;
    }
    r.published.erase(r.published.begin() + static_cast<long>(i));
    if (Process *p = stack_.find(pid))
      if (p->page != nullptr) p->page->clear(fd);
    changed = true;
  }
  for (size_t i = 0; i < r.subs.size();) {
    if (r.subs[i].pid != pid || r.subs[i].fd != fd) {
      i++;
      continue;
    }
    drop(s, i);
    changed = true;
  }
  if (changed) stack_.update_events(s);
}

void Notices::queue_gone(uint32_t sap) {
  seq_.erase(sap);
  auto it = by_queue_.find(sap);
  if (it == by_queue_.end()) return;
  std::set<Socket *> sockets = std::move(it->second);
  by_queue_.erase(it);
  for (Socket *s : sockets) {
    std::vector<Subscription> &subs = s->readiness.subs;
    for (size_t i = 0; i < subs.size();) {
      if (subs[i].sap == sap)
        subs.erase(subs.begin() + static_cast<long>(i));
      else
        i++;
    }
    stack_.update_events(*s);
  }
}

void Notices::socket_gone(Socket &s) {
  for (const Subscription &sub : s.readiness.subs) {
    auto it = by_queue_.find(sub.sap);
    if (it != by_queue_.end()) it->second.erase(&s);
  }
  s.readiness.subs.clear();
  s.readiness.published.clear();
}

}  // namespace stackd
