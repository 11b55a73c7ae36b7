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

int Request::cancel() { return tcp_send_cancel_msg(opcode_); }

int Request::call() {
  if (send() == -1) {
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

int Request::call_accepted() { return call() == -1 || refused() ? -1 : 0; }

bool Request::refused() {
  int err = reply_->h.error;
  if (err == 0) return false;
  release();
  count(kStatStackError);
  errno = err;
  return true;
}

uint32_t Request::copy_out(void *dst, uint32_t capacity, const void *field, uint32_t claimed) const {
  uint32_t n = claimed < capacity ? claimed : capacity;
  if (n > 0) memcpy(dst, field, n);
  return n;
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

}  // namespace tcp
