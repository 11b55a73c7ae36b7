#include "platform/mts/hub.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/mts/hub_pieces.h"
#include "platform/mts/log.h"
#include "platform/mts/mts.h"
#include "platform/mts/sys.h"

namespace mts {

using mts_wire::Frame;

namespace {

constexpr int kPacketsPerWakeup = 64;
constexpr int kIovMax = 64;

bool make_addr(const std::string &path, struct sockaddr_un *addr) {
  memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr->sun_path)) return false;
  memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Checks the transport directory, making it when missing.
int prepare_dir(const std::string &dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    int e = errno;
    logf(kLogError, "cannot make %s: %s", dir.c_str(), strerror(e));
    errno = e;
    return -1;
  }
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) {
    int e = errno;
    logf(kLogError, "cannot examine %s: %s", dir.c_str(), strerror(e));
    errno = e;
    return -1;
  }
  if (!S_ISDIR(st.st_mode)) {
    logf(kLogError, "%s is not a directory", dir.c_str());
    errno = ENOTDIR;
    return -1;
  }
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    logf(kLogError, "refusing %s: it must belong to uid %u and be closed to group and others "
         "(it belongs to uid %u, mode %03o)", dir.c_str(), static_cast<unsigned>(geteuid()),
         static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 0777));
    errno = EPERM;
    return -1;
  }
  return 0;
}

// True when something accepts connections on path.
bool someone_listens(const struct sockaddr_un &addr) {
  int fd = sys::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int r = sys::connect(fd, reinterpret_cast<const struct sockaddr *>(&addr), sizeof(addr));
  // EAGAIN: a listener whose backlog is full, alive all the same.
  bool alive = r == 0 || errno == EAGAIN;
  sys::close(fd);
  return alive;
}

void set_buffers(int fd) {
  int size = mts_wire::kSocketBuffer;
  sys::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  sys::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
}

}  // namespace

Hub::OwnedFd &Hub::OwnedFd::operator=(OwnedFd &&o) noexcept {
  if (this != &o) {
    if (fd >= 0) sys::close(fd);
    fd = o.fd;
    o.fd = -1;
  }
  return *this;
}

Hub::OwnedFd::~OwnedFd() {
  if (fd >= 0) sys::close(fd);
}

Hub::Hub(EventLoop &loop) : loop_(loop), rx_(mts_wire::kPacketSize) {}

Hub::~Hub() { stop(); }

int Hub::start(const HubOptions &opts) {
  if (running()) {
    errno = EALREADY;
    return -1;
  }
  opts_ = opts;
  dir_ = opts.dir;
  if (dir_.empty()) {
    char buf[PATH_MAX];
    if (mts_wire::dir_path(buf, sizeof(buf), false) != 0) return -1;
    dir_ = buf;
  }
  if (prepare_dir(dir_) != 0) return -1;
  path_ = dir_ + "/" + mts_wire::kHubSocketName;
  struct sockaddr_un addr;
  if (!make_addr(path_, &addr)) {
    logf(kLogError, "socket path %s is too long", path_.c_str());
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = sys::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const struct sockaddr *sa = reinterpret_cast<const struct sockaddr *>(&addr);
  int r = sys::bind(fd, sa, sizeof(addr));
  if (r != 0 && errno == EADDRINUSE) {
    if (someone_listens(addr)) {
      logf(kLogError, "another hub already serves %s", dir_.c_str());
      sys::close(fd);
      errno = EADDRINUSE;
      return -1;
    }
    // Left behind by a hub that died: nothing answers on it.
    unlink(path_.c_str());
    r = sys::bind(fd, sa, sizeof(addr));
  }
  if (r != 0 || sys::listen(fd, 1024) != 0) {
    int e = errno;
    logf(kLogError, "cannot listen on %s: %s", path_.c_str(), strerror(e));
    sys::close(fd);
    errno = e;
    return -1;
  }
  if (loop_.add_fd(fd, EPOLLIN, [this](uint32_t) { on_accept(); }) != 0) {
    int e = errno;
    sys::close(fd);
    unlink(path_.c_str());
    errno = e;
    return -1;
  }
  listen_fd_ = fd;
  int64_t period = opts_.reassembly_timeout_ms / 2;
  if (period < 10) period = 10;
  if (period > 1000) period = 1000;
  sweep_timer_ = loop_.add_timer(period, [this] { sweep(); }, period);
  loop_.set_poller([this] { return poll_rings(); }, [this] { return idle_rings(); });
  logf(kLogInfo, "listening on %s", path_.c_str());
  return 0;
}

void Hub::stop() {
  if (!running()) return;
  loop_.remove_fd(listen_fd_);
  sys::close(listen_fd_);
  listen_fd_ = -1;
  unlink(path_.c_str());
  loop_.cancel_timer(sweep_timer_);
  loop_.cancel_timer(accept_timer_);
  loop_.set_poller(nullptr, nullptr);
  accept_timer_ = 0;
  std::vector<ConnId> ids;
  for (const auto &c : conns_) ids.push_back(c.first);
  for (ConnId id : ids) close_conn(id, nullptr);
  log_flush_suppressed(true);
}

void Hub::serve(uint32_t sap, Handler h) { served_[sap] = std::move(h); }

Hub::Conn *Hub::find(ConnId id) {
  auto it = conns_.find(id);
  return it == conns_.end() ? nullptr : it->second.get();
}

ConnId Hub::conn_of(uint32_t sap) const {
  auto it = saps_.find(sap);
  return it == saps_.end() ? 0 : it->second;
}

uint32_t Hub::drops(uint32_t sap) const {
  auto it = drops_.find(sap);
  return it == drops_.end() ? 0 : it->second;
}

void Hub::refuse(Conn *c) {
  // The answer goes after the client's bind has been read: closing with
  // that bind unread would reset the connection before the client could
  // read why.
  Frame h = {};
  h.version = mts_wire::kVersion;
  h.kind = mts_wire::kFrameBindAnswer;
  mts_wire::BindAnswer ans = {EACCES, 0, 0, 0};
  struct iovec iov[2] = {{&h, sizeof(h)}, {&ans, sizeof(ans)}};
  struct msghdr mh = {};
  mh.msg_iov = iov;
  mh.msg_iovlen = 2;
  sys::sendmsg(c->fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
  close_conn(c->id, nullptr);
}

void Hub::on_accept() {
  for (;;) {
    int fd = sys::accept4(listen_fd_, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: stop accepting for a moment rather than spin
        // on a listener that stays readable.
        logf(kLogError, "accept failed: %s; pausing for 100 ms", strerror(errno));
        loop_.modify_fd(listen_fd_, 0);
        if (accept_timer_ == 0) {
          accept_timer_ = loop_.add_timer(100, [this] {
            accept_timer_ = 0;
            if (running()) loop_.modify_fd(listen_fd_, EPOLLIN);
          });
        }
      }
      return;
    }
    struct ucred uc = {};
    socklen_t len = sizeof(uc);
    if (sys::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &len) != 0) {
      logf(kLogWarn, "no credentials for a new connection: %s", strerror(errno));
      sys::close(fd);
      continue;
    }
    Cred cred = {uc.pid, uc.uid, uc.gid};
    bool refused = uc.uid != geteuid() && uc.uid != 0;
    if (refused) {
      LogClient client(cred.pid);
      stats_.refused++;
      logf(kLogWarn, "refused a connection from pid %d uid %u: only uid %u and root are served",
           static_cast<int>(cred.pid), static_cast<unsigned>(cred.uid),
           static_cast<unsigned>(geteuid()));
    }
    set_buffers(fd);
    ConnId id = next_conn_++;
    auto c = std::make_unique<Conn>();
    c->id = id;
    c->fd = fd;
    c->cred = cred;
    c->refused = refused;
    c->events = EPOLLIN;
    if (loop_.add_fd(fd, EPOLLIN, [this, id](uint32_t ev) { on_conn_event(id, ev); }) != 0) {
      logf(kLogError, "cannot watch a new connection: %s", strerror(errno));
      sys::close(fd);
      continue;
    }
    conns_.emplace(id, std::move(c));
  }
}

void Hub::update_events(Conn *c) {
  uint32_t ev = 0;
  // A queue with rings is paused by not taking from its request ring; its
  // connection carries the doorbells that say its replies have room.
  if ((!c->user_paused && !c->pressure_paused) || c->ctl != nullptr) ev |= EPOLLIN;
  if (!c->out.empty()) ev |= EPOLLOUT;
  if (ev != c->events) {
    c->events = ev;
    loop_.modify_fd(c->fd, ev);
  }
}

void Hub::on_conn_event(ConnId id, uint32_t events) {
  Conn *c = find(id);
  if (c == nullptr) return;
  if ((events & EPOLLOUT) != 0) {
    drain(c);
    if ((c = find(id)) == nullptr) return;
  }
  if ((events & EPOLLIN) != 0) {
    read_conn(id);
    return;
  }
  if ((events & (EPOLLHUP | EPOLLERR)) != 0) close_conn_after_ring(id);
}

void Hub::close_conn_after_ring(ConnId id) {
  // What a client that has gone put in its request ring before it went is
  // taken, as the kernel's buffer of a connection is read to its end.
  for (int i = 0; i < 1024; i++) {
    Conn *c = find(id);
    if (c == nullptr || c->ctl == nullptr || !poll_ring(c, mts_ring::this_cpu())) break;
  }
  close_conn(id, nullptr);
}

void Hub::read_conn(ConnId id) {
  for (int i = 0; i < kPacketsPerWakeup; i++) {
    Conn *c = find(id);
    if (c == nullptr || ((c->user_paused || c->pressure_paused) && c->ctl == nullptr)) return;
    struct iovec iov = {rx_.data(), rx_.size()};
    struct msghdr mh = {};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    ssize_t n = sys::recvmsg(c->fd, &mh, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      // A client that closed with packets of the hub's unread (a datagram,
      // a wake-up) leaves ECONNRESET for the first receive after it, ahead
      // of what it sent before it closed: that is read to its end all the
      // same, and the end of the stream closes the connection.
      if (errno == ECONNRESET) continue;
      logf(kLogDebug, "connection %llu: receive failed: %s",
           static_cast<unsigned long long>(id), strerror(errno));
      close_conn(id, nullptr);
      return;
    }
    if (n == 0) {
      close_conn_after_ring(id);
      return;
    }
    stats_.packets_in++;
    // What the packet makes the hub or a handler warn about counts against
    // its client's share of the log.
    LogClient client(c->cred.pid);
    if ((mh.msg_flags & MSG_TRUNC) != 0) {
      bad(c, "packet larger than %zu bytes", rx_.size());
      continue;
    }
    Frame h = {};
    memcpy(&h, rx_.data(), static_cast<size_t>(n) < sizeof(h) ? static_cast<size_t>(n) : sizeof(h));
    bool thread_queue = c->bound && c->info.kind == kMtsBindThread;
    handle_packet(c, static_cast<size_t>(n));
    // A thread queue's client has just sent the whole of a request and
    // waits for its answer: nothing more comes before it, and another
    // receive would only answer EAGAIN. The loop is level-triggered, so a
    // packet that does come (a withdrawal from a signal handler) is
    // reported at the next turn.
    if (thread_queue && h.kind == mts_wire::kFrameData &&
        (h.flags & (mts_wire::kFlagMore | mts_wire::kFlagOneway)) == 0)
      return;
    // A doorbell has made the hub look at the ring; another one would only
    // make it look again.
    if (h.kind == mts_wire::kFrameDoorbell) return;
  }
}

void Hub::bad(Conn *c, const char *fmt, ...) {
  stats_.bad_packets++;
  char what[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(what, sizeof(what), fmt, ap);
  va_end(ap);
  logf_kind(kLogWarn, fmt, "connection %llu (pid %d, SAP %u): %s; dropped",
            static_cast<unsigned long long>(c->id), static_cast<int>(c->cred.pid), c->info.sap,
            what);
}

void Hub::handle_packet(Conn *c, size_t n) {
  if (c->refused) {
    refuse(c);
    return;
  }
  if (n < sizeof(Frame)) {
    bad(c, "packet of %zu bytes is shorter than the %zu-byte frame header", n, sizeof(Frame));
    return;
  }
  Frame h;
  memcpy(&h, rx_.data(), sizeof(h));
  const uint8_t *data = rx_.data() + sizeof(h);
  size_t len = n - sizeof(h);
  if (h.version != mts_wire::kVersion) {
    bad(c, "frame version %u", h.version);
    return;
  }
  if (!c->bound) {
    if (h.kind != mts_wire::kFrameBind) {
      bad(c, "first packet is of kind %u, not a bind", h.kind);
      close_conn(c->id, nullptr);
      return;
    }
    handle_bind(c, data, len);
    return;
  }
  switch (h.kind) {
    case mts_wire::kFrameData:
      handle_data(c, h, data, len);
      return;
    case mts_wire::kFrameQlimit: {
      mts_wire::QlimitRequest q;
      if (len < sizeof(q)) {
        bad(c, "queue limit of %zu bytes", len);
        return;
      }
      memcpy(&q, data, sizeof(q));
      c->qlimit = q.limit;
      return;
    }
    case mts_wire::kFrameNudge:
      nudge(c);
      return;
    case mts_wire::kFrameDoorbell:
      if (c->ctl != nullptr) {
        if (!c->ring_out.empty()) drain_ring_out(c);
        arm(c);
        poll_ring(c, mts_ring::this_cpu());
      }
      return;
    default:
      bad(c, "frame of kind %u", h.kind);
      return;
  }
}

// A receiver that took a message off its connection to keep it (a peek at
// a large message) asks for its descriptor to stay readable. One empty
// packet does it, and only when nothing else is queued there, so that a
// client asking again and again queues no more than one.
void Hub::nudge(Conn *c) {
  int unread = 0;
  if (!c->out.empty() || sys::ioctl(c->fd, SIOCOUTQ, &unread) != 0 || unread > 0) return;
  Frame h = {};
  h.version = mts_wire::kVersion;
  h.kind = mts_wire::kFrameNudge;
  struct iovec iov = {&h, sizeof(h)};
  struct msghdr mh = {};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  // Refused only by a client that has gone or whose buffer is full; its
  // descriptor is readable then anyway. A queue with rings counts it with
  // its wake-ups.
  if (c->ctl != nullptr) send_empty(c, &mh);
  else sys::sendmsg(c->fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
}

void Hub::handle_bind(Conn *c, const uint8_t *data, size_t len) {
  mts_wire::BindRequest req;
  if (len < sizeof(req)) {
    bad(c, "bind of %zu bytes", len);
    close_conn(c->id, nullptr);
    return;
  }
  memcpy(&req, data, sizeof(req));
  req.name[32] = '\0';
  bool rings = opts_.rings && req.kind == kMtsBindThread;
  uint32_t req_size = mts_ring::req_ring_size(req.req_ring_kib);
  size_t block = rings ? mts_ring::region_size(req_size) : mts_wire::kCountersSize;
  int memfd = sys::memfd(rings ? "mts-rings" : "mts-counters");
  void *map = MAP_FAILED;
  if (memfd >= 0 && sys::ftruncate(memfd, static_cast<off_t>(block)) == 0 && sys::seal_size(memfd) == 0)
    map = mmap(nullptr, block, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
  if (map == MAP_FAILED) {
    logf(kLogError, "no counter block for a queue: %s", strerror(errno));
    if (memfd >= 0) sys::close(memfd);
    close_conn(c->id, nullptr);
    return;
  }
  uint32_t sap = next_sap_++;
  Frame h = {};
  h.version = mts_wire::kVersion;
  h.kind = mts_wire::kFrameBindAnswer;
  mts_wire::BindAnswer ans = {0, sap, static_cast<uint32_t>(c->cred.pid), static_cast<uint32_t>(block)};
  struct iovec iov[2] = {{&h, sizeof(h)}, {&ans, sizeof(ans)}};
  struct msghdr mh = {};
  mh.msg_iov = iov;
  mh.msg_iovlen = 2;
  PassFd pass;
  pass.attach(&mh, memfd);
  // The answer is the first packet on a fresh connection: the buffer is empty.
  ssize_t sent = sys::sendmsg(c->fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
  sys::close(memfd);
  c->counters = static_cast<mts_wire::Counters *>(map);
  c->block_size = block;
  // Requests that handlers keep where they lie in the rings keep the
  // mapping; a block of counters alone goes with its connection.
  if (rings) c->block = new Mapping{map, block, 1};
  if (rings) make_rings(c, map, req_size);
  if (sent < 0) {
    logf(kLogDebug, "bind answer to pid %d failed: %s", static_cast<int>(c->cred.pid),
         strerror(errno));
    close_conn(c->id, nullptr);
    return;
  }
  c->bound = true;
  c->info = QueueInfo{sap, req.kind, req.arg, req.vdc, std::string(req.name), c->cred, c->id};
  saps_[sap] = c->id;
  logf(kLogDebug, "queue \"%s\" kind %d of pid %d bound as SAP %u", req.name, req.kind,
       static_cast<int>(c->cred.pid), sap);
  if (on_bind_) on_bind_(c->info);
}

void Hub::discard_reassembly(Conn *c, const char *why) {
  Reassembly &r = c->reasm;
  if (!r.active) return;
  stats_.reassembly_discarded++;
  logf(kLogWarn, "connection %llu (pid %d, SAP %u): message of %llu bytes to SAP %u discarded "
       "after %zu bytes: %s", static_cast<unsigned long long>(c->id),
       static_cast<int>(c->cred.pid), c->info.sap,
       static_cast<unsigned long long>(uint64_t{r.first.msg_len} + r.first.att_len),
       r.first.dst_sap, r.got, why);
  r.active = false;
  r.got = 0;
  std::vector<uint8_t>().swap(r.data);
}

void Hub::handle_data(Conn *c, const Frame &h, const uint8_t *data, size_t len, bool shared) {
  uint64_t total = uint64_t{h.msg_len} + h.att_len;
  Reassembly &r = c->reasm;
  if (total > kMtsMaxMessage) {
    bad(c, "message of %llu bytes exceeds the %zu-byte limit",
        static_cast<unsigned long long>(total), kMtsMaxMessage);
    if ((h.flags & mts_wire::kFlagFirst) == 0) discard_reassembly(c, "oversize fragment");
    return;
  }
  if ((h.flags & mts_wire::kFlagFirst) != 0) {
    if (h.frag_off != 0) {
      bad(c, "first fragment at offset %u", h.frag_off);
      return;
    }
    if ((h.flags & mts_wire::kFlagMore) == 0) {
      if (len != total) {
        bad(c, "message length %llu but %zu bytes in the packet",
            static_cast<unsigned long long>(total), len);
        return;
      }
      deliver(c, h, data, len, shared);
      return;
    }
    if (len == 0 || len >= total) {
      bad(c, "first fragment of %zu bytes for a message of %llu", len,
          static_cast<unsigned long long>(total));
      return;
    }
    discard_reassembly(c, "a new message began");
    r.active = true;
    r.first = h;
    r.data.resize(total);
    memcpy(r.data.data(), data, len);
    r.got = len;
    r.started_ms = EventLoop::now_ms();
    return;
  }
  if (!r.active) {
    bad(c, "fragment at offset %u without its first fragment", h.frag_off);
    return;
  }
  bool more = (h.flags & mts_wire::kFlagMore) != 0;
  if (h.token != r.first.token || h.dst_sap != r.first.dst_sap ||
      h.msg_len != r.first.msg_len || h.att_len != r.first.att_len || h.frag_off != r.got ||
      len == 0 || r.got + len > r.data.size() || more != (r.got + len < r.data.size())) {
    bad(c, "fragment at offset %u of %zu bytes does not continue the message", h.frag_off, len);
    discard_reassembly(c, "broken fragment");
    return;
  }
  memcpy(r.data.data() + r.got, data, len);
  r.got += len;
  if (more) return;
  std::vector<uint8_t> whole;
  whole.swap(r.data);
  Frame first = r.first;
  r.active = false;
  r.got = 0;
  deliver(c, first, whole.data(), whole.size(), false);
}

void Hub::deliver(Conn *c, const Frame &h, const uint8_t *data, size_t size, bool shared) {
  stats_.messages_in++;
  ConnId src_id = c->id;
  // Only the hub writes to a client's queue, and only the hub's own SAPs
  // take a client's messages: a reply or a notice on a queue is then the
  // stack's, never another process's. Clients answer nothing (the hub asks
  // them nothing), so a reply from a client is refused as well.
  if ((h.flags & mts_wire::kFlagReply) != 0) {
    stats_.refused_routes++;
    bad(c, "reply frame for SAP %u from a client", h.dst_sap);
    return;
  }
  auto local = served_.find(h.dst_sap);
  if (local == served_.end()) {
    if (saps_.count(h.dst_sap) != 0) {
      stats_.refused_routes++;
      bad(c, "message for client SAP %u refused: clients send to the stack only", h.dst_sap);
    } else {
      stats_.unknown_sap++;
      bad(c, "message for unknown SAP %u", h.dst_sap);
    }
    return;
  }
  stats_.delivered++;
  Message m = {h.dst_sap, c->info.sap, h.opcode, h.token,
               (h.flags & mts_wire::kFlagOneway) != 0, data, size, h.msg_len, h.att_len,
               c->cred, src_id, shared};
  // The handler may close any connection, this one included: c is not
  // touched after it. Handlers are never replaced while one runs, so the
  // map's own copy serves.
  const Handler &handler = local->second;
  handler(m);
  // Back-pressure: a client that does not read its answers stops being
  // read; its kernel buffer then fills and blocks it, instead of the hub's
  // memory growing.
  if ((c = find(src_id)) != nullptr && c->out_bytes > opts_.high_water && !c->pressure_paused) {
    c->pressure_paused = true;
    update_events(c);
  }
}

int Hub::send(uint32_t dst_sap, const SendHow &how, const struct iovec *pieces, size_t n) {
  auto it = saps_.find(dst_sap);
  Conn *d = it == saps_.end() ? nullptr : find(it->second);
  if (d == nullptr) {
    errno = ENOENT;
    return -1;
  }
  return send_to(d, how, dst_sap, pieces, n);
}

int Hub::reply(const Message &req, const struct iovec *pieces, size_t n) {
  SendHow how;
  how.token = req.token;
  how.flags = mts_wire::kFlagReply;
  how.opcode = req.opcode;
  how.src_sap = req.dst_sap;
  return send(req.src_sap, how, pieces, n);
}

void Hub::account(Conn *d, uint32_t msg_bytes) {
  stats_.sent++;
  count_queued(d, msg_bytes, 1);
}

void Hub::count_queued(Conn *d, uint32_t msg_bytes, int sign) {
  // bytes before msgs: a reader that sees the new count sees its bytes too
  // (and, taking one back, msgs before bytes). arrived first of all, and
  // never taken back: it counts arrivals, not what is queued.
  if (sign > 0) {
    __atomic_add_fetch(&d->counters->arrived, 1, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&d->counters->bytes, msg_bytes, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&d->counters->msgs, 1, __ATOMIC_SEQ_CST);
  } else {
    __atomic_sub_fetch(&d->counters->msgs, 1, __ATOMIC_SEQ_CST);
    __atomic_sub_fetch(&d->counters->bytes, msg_bytes, __ATOMIC_SEQ_CST);
  }
}

void Hub::queue_packet(Conn *d, const struct iovec *iov, int iovcnt, uint32_t msg_bytes,
                       bool last, OwnedFd passed) {
  OutPacket p;
  p.passed = std::move(passed);
  size_t len = 0;
  for (int i = 0; i < iovcnt; i++) len += iov[i].iov_len;
  p.bytes.resize(len);
  size_t at = 0;
  for (int i = 0; i < iovcnt; i++) {
    memcpy(p.bytes.data() + at, iov[i].iov_base, iov[i].iov_len);
    at += iov[i].iov_len;
  }
  p.msg_bytes = msg_bytes;
  p.last = last;
  d->out_bytes += len;
  d->out.push_back(std::move(p));
}

Frame Hub::data_frame(const SendHow &how, uint32_t dst_sap, uint64_t total) {
  Frame h = {};
  h.version = mts_wire::kVersion;
  h.kind = mts_wire::kFrameData;
  h.dst_node = mts_wire::kNode;
  h.dst_sap = dst_sap;
  h.src_sap = how.src_sap;
  h.opcode = how.opcode;
  h.token = how.token;
  h.msg_len = static_cast<uint32_t>(total);
  h.att_len = 0;
  return h;
}

int Hub::send_to(Conn *d, const SendHow &how, uint32_t dst_sap, const struct iovec *pieces,
                 size_t n) {
  uint64_t total = 0;
  for (size_t i = 0; i < n; i++) total += pieces[i].iov_len;
  if (total > kMtsMaxMessage) {
    errno = EMSGSIZE;
    return -1;
  }
  if ((how.flags & mts_wire::kFlagOneway) != 0) {
    // What the queue holds: in the kernel's buffer and in the hub's output
    // buffer. A reader that never reads would otherwise keep a message
    // limit's worth of the largest messages in the hub. A connection's
    // shared counts hold both already; a ring queue's only what is in its
    // ring.
    int32_t queued = __atomic_load_n(&d->counters->msgs, __ATOMIC_SEQ_CST);
    int32_t queued_bytes = static_cast<int32_t>(__atomic_load_n(&d->counters->bytes, __ATOMIC_SEQ_CST));
    bool ring = d->ctl != nullptr;
    uint64_t backlog = (queued < 0 ? 0 : static_cast<uint64_t>(queued)) + (ring ? d->out_msgs : 0);
    uint64_t backlog_bytes =
        (queued_bytes < 0 ? 0 : static_cast<uint64_t>(queued_bytes)) + (ring ? d->out_bytes : 0);
    if ((d->qlimit != 0 && backlog >= d->qlimit) ||
        (backlog_bytes != 0 && backlog_bytes + total > kMtsQueueMaxBytes)) {
      stats_.dropped_full++;
      drops_[dst_sap]++;
      __atomic_add_fetch(&d->counters->drops, 1, __ATOMIC_SEQ_CST);
      errno = ENOBUFS;
      return -1;
    }
  }
  // The hub's own duplicate goes with the first packet, sent now or queued;
  // taken before anything leaves, so that a message never goes without it.
  OwnedFd passed;
  if (how.fd >= 0) {
    passed.fd = sys::lift(sys::fcntl(how.fd, F_DUPFD_CLOEXEC, 0));
    if (passed.fd < 0) return -1;
  }
  Frame h = data_frame(how, dst_sap, total);
  if (d->ctl != nullptr) return ring_send_to(d, h, how.flags, pieces, n, std::move(passed));
  PieceCursor cur{pieces, n};
  struct iovec iov[kIovMax];
  iov[0].iov_base = &h;
  iov[0].iov_len = sizeof(h);
  bool direct = d->out.empty();
  uint64_t off = 0;
  bool first = true;
  uint32_t msg_bytes = static_cast<uint32_t>(total);
  d->out_msgs++;
  // Counted before any of it is written: a reader that the message's
  // arrival wakes finds it in the counts, and never takes the descriptor's
  // readiness for a message that is not there.
  count_queued(d, msg_bytes, 1);
  while (first || off < total) {
    int used = 0;
    size_t chunk = cur.take(iov + 1, kIovMax - 1, &used, mts_wire::kPacketData);
    bool last = off + chunk >= total;
    h.flags = how.flags | (first ? mts_wire::kFlagFirst : 0) | (last ? 0 : mts_wire::kFlagMore);
    h.frag_off = static_cast<uint32_t>(off);
    if (direct) {
      struct msghdr mh = {};
      mh.msg_iov = iov;
      mh.msg_iovlen = static_cast<size_t>(1 + used);
      PassFd pass;
      pass.attach(&mh, passed.fd);
      ssize_t r = sys::sendmsg(d->fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (r < 0 && errno != EAGAIN) {
        // The client has gone; its connection's hang-up closes it shortly.
        int e = errno;
        logf(kLogDebug, "send to SAP %u failed: %s", dst_sap, strerror(e));
        d->out_msgs--;
        count_queued(d, msg_bytes, -1);
        if (!first) {
          // Fragments that left cannot be recalled: the connection is no
          // longer usable.
          close_conn(d->id, nullptr);
        }
        errno = e;
        return -1;
      }
      if (r < 0) {
        direct = false;
      } else {
        passed = OwnedFd();
        if (last) {
          d->out_msgs--;
          stats_.sent++;
        }
      }
    }
    if (!direct) queue_packet(d, iov, 1 + used, msg_bytes, last, std::move(passed));
    off += chunk;
    first = false;
  }
  if (!d->out.empty()) update_events(d);
  return 0;
}

void Hub::drain(Conn *c) {
  while (!c->out.empty()) {
    OutPacket &p = c->out.front();
    struct iovec iov = {p.bytes.data(), p.bytes.size()};
    struct msghdr mh = {};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    PassFd pass;
    pass.attach(&mh, p.passed.fd);
    ssize_t r = sys::sendmsg(c->fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EAGAIN || errno == EINTR) break;
      close_conn(c->id, nullptr);
      return;
    }
    c->out_bytes -= p.bytes.size();
    if (p.last) {
      c->out_msgs--;
      stats_.sent++;
    }
    c->out.pop_front();
  }
  if (c->out_bytes <= opts_.high_water / 2 && c->pressure_paused) c->pressure_paused = false;
  update_events(c);
}

void Hub::pause_input(ConnId id, bool paused) {
  Conn *c = find(id);
  if (c == nullptr) return;
  c->user_paused = paused;
  update_events(c);
  if (!paused && c->ctl != nullptr) arm(c);
}

int Hub::inject_packet(uint32_t dst_sap, const void *bytes, size_t len) {
  auto it = saps_.find(dst_sap);
  Conn *d = it == saps_.end() ? nullptr : find(it->second);
  if (d == nullptr) {
    errno = ENOENT;
    return -1;
  }
  struct iovec iov = {const_cast<void *>(bytes), len};
  uint32_t counted = len > sizeof(Frame) ? static_cast<uint32_t>(len - sizeof(Frame)) : 0;
  d->out_msgs++;
  count_queued(d, counted, 1);
  queue_packet(d, &iov, 1, counted, true, OwnedFd());
  drain(d);
  return 0;
}

void Hub::sweep() {
  log_flush_suppressed(false);
  int64_t now = EventLoop::now_ms();
  for (auto &entry : conns_) {
    Conn *c = entry.second.get();
    if (c->reasm.active && now - c->reasm.started_ms >= opts_.reassembly_timeout_ms)
      discard_reassembly(c, "timed out");
  }
}

void Hub::close_conn(ConnId id) { close_conn(id, nullptr); }

void Hub::close_conn(ConnId id, const char *why) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  std::unique_ptr<Conn> c = std::move(it->second);
  conns_.erase(it);
  if (why != nullptr) logf(kLogInfo, "closing connection %llu: %s",
                           static_cast<unsigned long long>(id), why);
  loop_.remove_fd(c->fd);
  drop_wakes(c.get());
  if (c->ctl != nullptr) {
    mts_ring::store(c->ctl->hub_polls, 0);
    mts_ring::store(c->ctl->hub_closed, 1);
  }
  sys::close(c->fd);
  // The mapping goes with the last request a handler keeps from it.
  if (c->block != nullptr) unref(c->block);
  else if (c->counters != nullptr) munmap(c->counters, c->block_size);
  c->block = nullptr;
  if (c->bound) {
    saps_.erase(c->info.sap);
    if (on_gone_) on_gone_(c->info);
  }
}

}  // namespace mts
