// One request to the stack and its reply, from the thread's request buffer
// to the release of the reply: the library's side of stackd's Call.
//
// A Request takes the thread's request buffer (tcp_msg_alloc), cleared and
// marked as a request about fd; the caller fills the body through ->. call()
// sends it and waits without limit; send() and wait() take the two steps
// apart, for attached pieces, a bounded wait or a withdrawal in between.
// The thread holds one reply at a time: it is released when the Request
// goes out of scope, or earlier by release() when the caller has another
// request to make first. Releasing keeps errno.
//
// What the stack answers is read through the accessors: error(), result()
// and result_within() for a count, copy_out() and length_within() for a
// field the stack filled up to a length it names, bytes()
// and reply_as() for what follows the common message, select_lists() for
// select's ready lists. They are the one place where a reply meets what its
// request asked for, so a bound on what the stack may claim (no more bytes
// than were asked for, no more descriptors than were asked about) belongs
// in them, once for every operation.
#ifndef TCP_FRAME_REQUEST_H
#define TCP_FRAME_REQUEST_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/time.h>
#include <sys/uio.h>

#include "src/frame/exchange.h"
#include "src/frame/stats.h"
#include "tcp_clt/protocol.h"

namespace tcp {

class Request {
 public:
  // req_mark is 1 on every request but the header-only OP_UNREGISTER.
  Request(int opcode, int32_t fd, uint32_t req_mark = 1);
  ~Request();
  Request(const Request &) = delete;
  Request &operator=(const Request &) = delete;

  // False when the thread has no request buffer (no context, or no
  // memory); the caller answers ENOMEM in its own way.
  bool ok() const { return msg_ != nullptr; }
  TcpMsg *operator->() const { return msg_; }
  TcpMsg *msg() const { return msg_; }

  // Sends the request as its opcode, with the attached pieces when given.
  // 0, or -1 with the send's errno.
  int send(const struct iovec *pieces = nullptr, uint32_t count = 0);
  // Waits for the reply: without limit when block, otherwise at most
  // timeout (2 seconds when null), failing with EIO when nothing came.
  int wait(bool block = true, const struct timeval *timeout = nullptr);
  // The same wait, reported to the interruption hook as opcode: the answer
  // still awaited after the request was withdrawn (OP_CANCEL).
  int wait_as(int opcode, bool block, const struct timeval *timeout);
  // Takes the reply if it has come, without waiting; -1 with EAGAIN when
  // it has not (see tcp_take_reply_now).
  int take_now();
  // Withdraws the sent request (OP_CANCEL); its answer is still to come.
  int cancel();

  // send() then wait() without limit. On failure nothing is held and errno
  // is the send's or the wait's.
  int call();
  // call() for an operation that counts how it failed: send_failed when
  // the send fails, wait_failed when the wait does.
  int call(Stat send_failed, Stat wait_failed);
  // call(), with the stack's refusal as the call's failure too: 0 when the
  // stack accepted, -1 with errno otherwise (the stack's error counted).
  int call_accepted();
  // A held reply that carries an error: released, counted, and errno set to
  // the stack's error. False (the reply still held) when it carries none.
  bool refused();

  // The held reply. Valid from a successful wait until release.
  const StackReply *reply() const { return reply_; }
  // The stack's error: 0, or an errno of 1 to 4095. Any other number is no
  // errno a call can hand on, and is refused as EPROTO.
  int32_t error() const;
  // The result word as the stack sent it.
  int32_t result() const { return static_cast<int32_t>(reply_->h.result); }
  // The result word as a count of at most limit: the count, or -1 with
  // errno EPROTO when it is negative or larger (an answer with error 0 and
  // a negative result is never handed on as -1 without an errno).
  int32_t result_within(uint32_t limit) const;
  // A length the stack claims for a reply field of room bytes: true when
  // it fits, false with errno EPROTO otherwise.
  bool length_within(uint32_t claimed, uint32_t room, const char *what) const;
  // Copies a reply field of N bytes, of which the stack claims to have
  // filled claimed, into the caller's capacity bytes at dst: the smaller of
  // the two. 0, or -1 with errno EPROTO when the claim exceeds the field.
  template <size_t N>
  int copy_out(void *dst, uint32_t capacity, const uint8_t (&field)[N], uint32_t claimed) const {
    if (!length_within(claimed, N, "length")) return -1;
    uint32_t n = claimed < capacity ? claimed : capacity;
    if (n > 0) memcpy(dst, field, n);
    return 0;
  }
  // The descriptor the stack passed with the reply, now the caller's
  // (close-on-exec); -1 when it passed none.
  int take_fd() const { return tcp_reply_take_fd(); }
  // The bytes the reply holds: the common message and whatever follows it.
  uint32_t reply_size() const { return tcp_reply_size(); }
  // The len bytes at offset of the reply, or null when the reply ends
  // before them.
  const uint8_t *bytes(size_t offset, size_t len) const {
    return tcp_proto::bytes_at(reply_, reply_size(), offset, len);
  }
  // The reply as the larger layout T, or null when it is too short to be
  // one.
  template <typename T>
  const T *reply_as() const {
    return tcp_proto::view_as<T>(reply_, reply_size());
  }
  // The ready lists that follow an OP_SELECT reply's sets, cut to what the
  // reply carries; false when it is shorter than its sets.
  bool select_lists(tcp_proto::ReadyLists *out) const {
    return tcp_proto::decode_select_lists(reply_, reply_size(), out);
  }

  // Gives the held reply back now; the destructor then has nothing to do.
  void release();
  // Keeps the held reply beyond the Request: its handle moves to ref (29
  // bytes), from which the caller gives it back with mts_drop, and the
  // thread's next requests no longer release it.
  void keep(uint8_t *ref);

 private:
  int opcode_;
  TcpMsg *msg_;
  StackReply *reply_ = nullptr;
  bool released_ = false;
};

}  // namespace tcp

#endif
