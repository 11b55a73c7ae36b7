/*
 * Carries one request to the stack and its reply back: the constructor obtains a message buffer,
 * send passes it on, a wait stores the reply, and release or keep ends the exchange. Whichever of
 * those two comes first sets released_, so the destructor's own release then does nothing. Both
 * also null the reply pointer, so whatever is needed from the reply must be read before them.
 */
#include "src/frame/request.h"

#include <string.h>

#include "src/frame/log.h"
#include "src/frame/thread.h"
#include "tcp_clt/tcp_clt.h"

namespace tcp {

Request::Request(int opcode, int32_t fd, uint32_t req_mark) : opcode_(opcode), msg_(tcp_msg_alloc()) {
  if (msg_ == nullptr) return;
  msg_->h.req_mark = req_mark;
  msg_->h.fd = fd;
}

Request::~Request() { release(); }

int Request::send(const struct iovec *pieces, uint32_t count) {
  return tcp_send_request_gather(opcode_, msg_, pieces, count);
}

int Request::wait(bool block, const struct timeval *timeout) { return wait_as(opcode_, block, timeout); }

int Request::wait_as(int opcode, bool block, const struct timeval *timeout) {
  return tcp_wait_msg_manage_eintr(opcode, &reply_, block, timeout);
}

int Request::take_now() { return tcp_take_reply_now(&reply_); }

int Request::cancel() { return tcp_send_cancel_msg(opcode_); }

int Request::call() {
  if (send() == -1) {
    // The send's errno survives this, since release() keeps errno. A failed wait leaves the
    // release to the destructor.
    release();
    return -1;
  }
  return wait();
}

int Request::call(Stat send_failed, Stat wait_failed) {
  if (send() == -1) {
    count(send_failed);
    release();
    return -1;
  }
  if (wait() == -1) {
    count(wait_failed);
    return -1;
  }
  return 0;
}

// A failed call short-circuits, so refused() looks at a reply only after a wait that succeeded.
int Request::call_accepted() { return call() == -1 || refused() ? -1 : 0; }

bool Request::refused() {
  // Copied out first, because release() nulls the reply that error() reads.
  int err = error();
  if (err == 0) return false;
  release();
  count(kStatStackError);
  errno = err;
  return true;
}

namespace {

// The stack's answer is out of range: logged with its request's name.
void log_out_of_range(int opcode, const char *what, int64_t value, int64_t limit) {
  const char *name = tcp_proto::opcode_name(static_cast<uint32_t>(opcode));
  syslog_log(kLogLevel, "%s: reply refused: %s %lld out of range (limit %lld)\n",
             name != nullptr ? name : "request", what, static_cast<long long>(value),
             static_cast<long long>(limit));
}

}  // namespace

int32_t Request::error() const {
  int32_t err = reply_->h.error;
  // An error of -1, or one above kErrnoMax, becomes EPROTO, so a malformed answer still counts as
  // a refusal. errno itself is left alone here.
  if (err == 0 || (err >= 1 && err <= tcp_proto::kErrnoMax)) return err;
  log_out_of_range(opcode_, "error", err, tcp_proto::kErrnoMax);
  return EPROTO;
}

int32_t Request::result_within(uint32_t limit) const {
  int32_t r = result();
  // The sign is tested before the cast, which would turn -1 into 4294967295. With a limit of 16,
  // 16 passes, while 17 and -1 both answer -1 with EPROTO.
  if (r >= 0 && static_cast<uint32_t>(r) <= limit) return r;
  log_out_of_range(opcode_, "result", r, limit);
  errno = EPROTO;
  return -1;
}

bool Request::length_within(uint32_t claimed, uint32_t room, const char *what) const {
  if (claimed <= room) return true;
  log_out_of_range(opcode_, what, claimed, room);
  errno = EPROTO;
  return false;
}

void Request::release() {
  // Without a buffer the thread has no context either, and nothing to give
  // back; asking for one would only log its absence a second time.
  if (msg_ == nullptr || released_) return;
  released_ = true;
  reply_ = nullptr;
  ErrnoSaver keep;
  tcp_release_reply();
}

// Ends the exchange without tcp_release_reply: the reply is handed over under ref, and released_
// stops the destructor from giving it back.
void Request::keep(uint8_t *ref) {
  if (msg_ == nullptr || released_) return;
  released_ = true;
  reply_ = nullptr;
  tcp_keep_reply(ref);
}

}  // namespace tcp
