#include "stack/unsent.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include "platform/mts/log.h"
#include "stack/state.h"

namespace stackd {

namespace {

constexpr size_t kFlushPieces = 64;

// The host socket is shut for sending once the last byte before the
// shutdown has gone.
void finish_shutdown(Socket &s) {
  if (!s.unsent.shut_waits) return;
  s.unsent.shut_waits = false;
  if (shutdown(s.host, SHUT_WR) != 0 && errno != ENOTCONN)
    mts::logf(mts::kLogDebug, "socket %u: deferred shutdown failed: %s", s.so_id, strerror(errno));
}

}  // namespace

void unsent_add(Stack &stack, Socket &s, const uint8_t *data, size_t len) {
  if (len == 0) return;
  bool was_empty = s.unsent.empty();
  s.unsent.chunks.emplace_back(data, data + len);
  s.unsent.bytes += len;
  if (was_empty) {
    stack.hold_while_unsent(s);
    stack.update_events(s);
  }
}

void unsent_flush(Stack &stack, Socket &s) {
  Unsent &u = s.unsent;
  while (!u.empty()) {
    struct iovec iov[kFlushPieces];
    size_t n = 0;
    for (size_t i = 0; i < u.chunks.size() && n < kFlushPieces; i++, n++) {
      std::vector<uint8_t> &c = u.chunks[i];
      size_t skip = i == 0 ? u.off : 0;
      iov[n] = {c.data() + skip, c.size() - skip};
    }
    struct msghdr mh;
    memset(&mh, 0, sizeof mh);
    mh.msg_iov = iov;
    mh.msg_iovlen = n;
    ssize_t w = sendmsg(s.host, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return;
      // Bytes the application was told had gone are lost, as they are in a
      // kernel's buffer when the connection fails; the failure is the
      // socket's to report.
      u.error = errno;
      if (s.fast) fast_unsent_failed(s, u.error);
      mts::logf(mts::kLogDebug, "socket %u: %zu accepted bytes not written: %s", s.so_id, u.bytes,
                strerror(errno));
      u.chunks.clear();
      u.off = 0;
      u.bytes = 0;
      u.shut_waits = false;
      break;
    }
    size_t left = static_cast<size_t>(w);
    if (s.fast) fast_unsent_written(s, left);
    u.bytes -= left;
    while (left > 0) {
      size_t in_first = u.chunks.front().size() - u.off;
      if (left < in_first) {
        u.off += left;
        break;
      }
      left -= in_first;
      u.chunks.pop_front();
      u.off = 0;
    }
  }
  finish_shutdown(s);
  stack.update_events(s);
  // Last: the socket may go with its hold when nobody else has it.
  stack.release_unsent_hold(s);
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
  return revents;
}

}  // namespace stackd
