#include "stack/unsent.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include "platform/mts/log.h"
#include "platform/mts/loop.h"
#include "stack/state.h"

namespace stackd {

namespace {

// The host socket is shut for sending once the last byte before the
// shutdown has gone.
void finish_shutdown(Socket &s) {
  if (!s.unsent.shut_waits) return;
  s.unsent.shut_waits = false;
  if (shutdown(s.host, SHUT_WR) != 0 && errno != ENOTCONN)
    mts::logf(mts::kLogDebug, "socket %u: deferred shutdown failed: %s", s.so_id, strerror(errno));
}

}  // namespace

namespace {

// A chunk written at the end of the turn needs the host socket's EPOLLOUT
// only if the write then leaves bytes over: watch says whether to ask for
// it now.
void add_chunk(Stack &stack, Socket &s, UnsentChunk c, bool watch) {
  bool was_empty = s.unsent.empty();
  s.unsent.bytes += c.len;
  s.unsent.chunks.push_back(std::move(c));
  if (was_empty) {
    stack.hold_while_unsent(s);
    if (watch) stack.update_events(s);
  }
}

}  // namespace

void unsent_add(Stack &stack, Socket &s, const uint8_t *data, size_t len) {
  if (len == 0) return;
  UnsentChunk c{std::vector<uint8_t>(data, data + len), nullptr, len, nullptr};
  c.data = c.copy.data();
  add_chunk(stack, s, std::move(c), true);
}

void unsent_add_kept(Stack &stack, Socket &s, const uint8_t *data, size_t len, std::shared_ptr<void> keep) {
  if (len == 0) return;
  if (s.unsent.empty()) s.unsent.kept_since_ns = mts::EventLoop::now_ns();
  add_chunk(stack, s, UnsentChunk{std::vector<uint8_t>(), data, len, std::move(keep)}, false);
  stack.write_at_turn_end(s);
}

namespace {

size_t gather(const Unsent &u, struct iovec *iov) {
  size_t n = 0;
  for (size_t i = 0; i < u.chunks.size() && n < kFlushPieces; i++, n++) {
    const UnsentChunk &c = u.chunks[i];
    size_t skip = i == 0 ? u.off : 0;
    iov[n] = {const_cast<uint8_t *>(c.data) + skip, c.len - skip};
  }
  return n;
}

ssize_t write_host(int host, struct iovec *iov, size_t n) {
  struct msghdr mh;
  memset(&mh, 0, sizeof mh);
  mh.msg_iov = iov;
  mh.msg_iovlen = n;
  return sendmsg(host, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
}

enum class After {
  kMore,  // more can be written at once
  kWait,  // the host socket is full: EPOLLOUT is watched
  kDone,  // nothing left, or a failure dropped it all
};

// Takes the answer of a write of what s holds: written bytes, or -1 and
// error.
After took(Stack &stack, Socket &s, ssize_t written, int error) {
  Unsent &u = s.unsent;
  if (written < 0) {
    if (error == EINTR) return After::kMore;
    if (error == EAGAIN) {
      // The rest waits for room: EPOLLOUT is watched from now on.
      stack.update_events(s);
      return After::kWait;
    }
    // Bytes the application was told had gone are lost, as they are in a
    // kernel's buffer when the connection fails; the failure is the
    // socket's to report.
    u.error = error;
    u.broken = true;
    if (s.fast) fast_unsent_failed(s, u.error);
    mts::logf(mts::kLogDebug, "socket %u: %zu accepted bytes not written: %s", s.so_id, u.bytes,
              strerror(error));
    u.chunks.clear();
    u.off = 0;
    u.bytes = 0;
    u.shut_waits = false;
    return After::kDone;
  }
  size_t left = static_cast<size_t>(written);
  if (s.fast) fast_unsent_written(s, left);
  u.bytes -= left;
  while (left > 0) {
    size_t in_first = u.chunks.front().len - u.off;
    if (left < in_first) {
      u.off += left;
      break;
    }
    left -= in_first;
    u.chunks.pop_front();
    u.off = 0;
  }
  return u.empty() ? After::kDone : After::kMore;
}

// Everything written (or dropped): s may be gone after.
void flushed(Stack &stack, Socket &s) {
  finish_shutdown(s);
  stack.update_events(s);
  // Last: the socket may go with its hold when nobody else has it.
  stack.release_unsent_hold(s);
}

// The loop's thread: a helper's write is answered.
void written_beside(HostWrite &j) {
  Socket &s = *j.sock;
  Stack &stack = *j.stack;
  s.unsent.writing = false;
  stack.write_answered();
  After a = took(stack, s, j.written, j.error);
  if (a == After::kDone) {
    flushed(stack, s);
    return;
  }
  if (a == After::kMore) stack.write_at_turn_end(s);
  unsent_copy_kept(s);
}

// A helper's thread: only the host socket's descriptor and the bytes the
// loop gathered are read here.
void write_beside(mts::HelperJob *job) {
  HostWrite *j = static_cast<HostWrite *>(job);
  j->written = write_host(j->sock->host, j->iov, j->n);
  j->error = j->written < 0 ? errno : 0;
  j->stack->loop().post([j] { written_beside(*j); });
}

}  // namespace

void unsent_flush(Stack &stack, Socket &s) {
  Unsent &u = s.unsent;
  if (u.writing) return;
  while (!u.empty()) {
    struct iovec iov[kFlushPieces];
    size_t n = gather(u, iov);
    ssize_t w = write_host(s.host, iov, n);
    After a = took(stack, s, w, w < 0 ? errno : 0);
    if (a == After::kWait) return;
    if (a == After::kDone) break;
  }
  flushed(stack, s);
}

void unsent_flush_beside(Stack &stack, Socket &s, mts::HelperPool &helpers) {
  Unsent &u = s.unsent;
  if (u.writing) return;
  // A fast TCP socket's window follows what its host socket has taken, and
  // its hand-over to a new program image waits for that: its bytes are
  // written by the loop, at once.
  if (u.empty() || !helpers.running() || s.fast) {
    unsent_flush(stack, s);
    unsent_copy_kept(s);
    return;
  }
  if (u.write == nullptr) {
    u.write = std::make_unique<HostWrite>();
    u.write->fn = write_beside;
    u.write->stack = &stack;
    u.write->sock = &s;
  }
  u.write->n = gather(u, u.write->iov);
  u.writing = true;
  stack.write_handed_over();
  helpers.submit(u.write.get());
}

bool unsent_may_gather(const Socket &s, int64_t now_ns) {
  const Unsent &u = s.unsent;
  // Bytes that wait for room, or that end in a shutdown, and a fast TCP
  // socket's, which keeps its own window, go as they did.
  return !s.fast && !u.broken && !u.shut_waits && (s.events & EPOLLOUT) == 0 && u.bytes >= kGatherMin &&
         u.bytes < kGatherMax && now_ns - u.kept_since_ns < kGatherNs;
}

void unsent_copy_kept(Socket &s) {
  Unsent &u = s.unsent;
  // A helper writes from where the bytes lie: they are copied, if still
  // held, once it has answered.
  if (u.writing) return;
  for (size_t i = 0; i < u.chunks.size(); i++) {
    UnsentChunk &c = u.chunks[i];
    if (c.keep == nullptr) continue;
    size_t skip = i == 0 ? u.off : 0;
    c.copy.assign(c.data + skip, c.data + c.len);
    c.data = c.copy.data();
    c.len -= skip;
    if (i == 0) u.off = 0;
    c.keep.reset();
  }
}

int unsent_shutdown(Stack &stack, Socket &s, int how) {
  bool wr = how == SHUT_WR || how == SHUT_RDWR;
  if (!wr || s.unsent.empty()) {
    if (shutdown(s.host, how) != 0) return errno;
    if (wr) s.unsent.shut_wr = true;
    return 0;
  }
  // Bytes the application sent before the shutdown go first. The host
  // socket must still say whether it can be shut at all.
  if (how == SHUT_RDWR && shutdown(s.host, SHUT_RD) != 0) return errno;
  s.unsent.shut_wr = true;
  s.unsent.shut_waits = true;
  (void)stack;
  return 0;
}

short unsent_revents(const Socket &s, short revents) {
  if (!s.unsent.empty()) revents &= static_cast<short>(~(POLLOUT | POLLWRNORM | POLLWRBAND));
  if (s.unsent.error != 0) revents |= POLLERR;
  if (s.rx_first_off < s.rx_first.size() || s.rx_first_error != 0) revents |= POLLIN | POLLRDNORM;
  return revents;
}

}  // namespace stackd
