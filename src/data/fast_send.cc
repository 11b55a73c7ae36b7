// The one-way senders: fast TCP data and fast datagram sends. Neither waits
// for a reply; the caller's pieces travel attached to the message.
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>

#include "platform/kernel/os_syscall.h"
#include "platform/mts/mts.h"
#include "src/frame/exchange.h"
#include "src/frame/log.h"
#include "src/frame/state.h"
#include "src/ready/fast_tcp.h"

using namespace tcp;
using namespace tcp_proto;

namespace tcp {
namespace {

constexpr uint32_t kFastTxHead = sizeof(FastTxMsg);

void make_oneway_options(MtsSendOptions *opts, const struct iovec *pieces, uint32_t count) {
  make_send_options(opts);
  opts->oneway = 1;
  opts->oneway_byte = 1;
  opts->pieces = pieces;
  opts->npieces = count;
}

// The head of a message to the fast TCP service: format, type, the sender,
// the length of a message without data, the socket.
void fast_tx_head(FastTxMsg *head, uint16_t type, int qh, int fd, const SocketRecord *rec) {
  memset(head, 0, sizeof *head);
  MsgHeader sender;
  fill_sender(&sender, type, qh);
  head->format = sender.format;
  head->type = type;
  head->tgid = sender.tgid;
  head->sender_id = sender.sender_id;
  head->length = kFastTxHead;
  head->fd = static_cast<uint32_t>(fd);
  head->so_id = rec->so_id;
}

// The pieces of the first len bytes of a caller's pieces: the caller's own
// array when they end on a piece's end, else a copy with the last piece
// cut (on the stack for a few pieces).
class FirstBytes {
 public:
  FirstBytes() = default;
  ~FirstBytes() {
    if (heap_ != nullptr) {
      ErrnoSaver keep;
      free(heap_);
    }
  }
  FirstBytes(const FirstBytes &) = delete;
  FirstBytes &operator=(const FirstBytes &) = delete;

  bool make(const struct iovec *iov, size_t n, uint32_t len) {
    size_t k = 0;
    uint64_t sum = 0;
    while (k < n && sum + iov[k].iov_len <= len) sum += iov[k++].iov_len;
    // Pieces of no bytes after the last byte carry nothing.
    if (sum == len) {
      pieces = iov;
      count = static_cast<uint32_t>(k);
      return true;
    }
    struct iovec *copy = local_;
    if (k + 1 > kLocal) {
      heap_ = static_cast<struct iovec *>(malloc((k + 1) * sizeof(struct iovec)));
      if (heap_ == nullptr) {
        errno = ENOMEM;
        return false;
      }
      copy = heap_;
    }
    if (k > 0) memcpy(copy, iov, k * sizeof(struct iovec));
    copy[k].iov_base = iov[k].iov_base;
    copy[k].iov_len = static_cast<size_t>(len - sum);
    pieces = copy;
    count = static_cast<uint32_t>(k + 1);
    return true;
  }

  const struct iovec *pieces = nullptr;
  uint32_t count = 0;

 private:
  static constexpr size_t kLocal = 16;
  struct iovec local_[kLocal];
  struct iovec *heap_ = nullptr;
};

// How a one-way message waits out a full transport (EBUSY): not at all
// (EAGAIN), up to a deadline (EAGAIN when it passes; 0 for none), or
// without ever giving up (a window update: the stack would wait for it).
struct BusyWait {
  bool nonblock;
  int64_t deadline_ms;
};

// Sends a one-way message; EBUSY is waited out with a growing pause rather
// than retried at once.
int send_oneway_backing_off(int qh, const FastTxMsg *head, const MtsSendOptions *opts,
                            const BusyWait &how) {
  int pause_ms = 1;
  for (;;) {
    if (mts_send(qh, kStackNode, kSapFastTcp, kMtsOpcode, head, sizeof *head, nullptr, 0, opts) == 0)
      return 0;
    if (errno == EINTR) continue;
    if (errno != EBUSY) return -1;
    if (how.nonblock) return fail(EAGAIN);
    if (how.deadline_ms != 0 && clock_ms() >= how.deadline_ms) return fail(EAGAIN);
    struct pollfd p = {qh, POLLOUT, 0};
    os_syscall_poll(&p, 1, pause_ms);
    if (pause_ms < 64) pause_ms *= 2;
  }
}

}  // namespace

int fast_tcp_send_window(int fd, const SocketRecord *rec, uint32_t delivered) {
  int qh = tcp_get_qh();
  if (qh < 0) return -1;
  FastTxMsg head;
  fast_tx_head(&head, kFastTxWindow, qh, fd, rec);
  head.snd_mbmax = delivered;
  MtsSendOptions opts;
  make_oneway_options(&opts, nullptr, 0);
  return send_oneway_backing_off(qh, &head, &opts, BusyWait{false, 0});
}

void fast_tcp_rx_start(int fd, SocketRecord *rec) {
  if (rec->flags & SOCKREC_RX_STARTED) return;
  int qh = tcp_get_qh();
  if (qh < 0) return;
  FastTxMsg head;
  fast_tx_head(&head, kFastTxStart, qh, fd, rec);
  MtsSendOptions opts;
  make_oneway_options(&opts, nullptr, 0);
  ErrnoSaver keep;
  if (send_oneway_backing_off(qh, &head, &opts, BusyWait{false, 0}) == 0) rec->flags |= SOCKREC_RX_STARTED;
}

}  // namespace tcp

extern "C" {

TCP_API ssize_t zorn_sendmsg_fast_tcp(int fd, struct SocketRecord *rec, const struct msghdr *msg,
                                      int flags) {
  if (rec == nullptr || msg == nullptr || (msg->msg_iovlen > 0 && msg->msg_iov == nullptr))
    return fail(EINVAL);
  int qh = tcp_get_qh();
  if (qh < 0) return -1;
  uint64_t total = 0;
  for (size_t i = 0; i < msg->msg_iovlen; ++i) total += msg->msg_iov[i].iov_len;
  if (total > INT32_MAX) return fail(EINVAL);
  uint64_t space = static_cast<uint64_t>(fast_send_space(rec));
  uint32_t len = static_cast<uint32_t>(total < space ? total : space);

  FastTxMsg head;
  fast_tx_head(&head, kFastTxData, qh, fd, rec);
  head.length = kFastTxHead + len;
  head.data_len = len;
  head.snd_cc = rec->snd.cc + len;
  head.snd_mbmax = rec->snd.mbmax;
  head.snd_mbcnt = rec->snd.mbcnt;
  head.len_again = len;
  head.msg_flags = static_cast<uint32_t>(msg->msg_flags);
  head.flags = static_cast<uint32_t>(flags);

  // Only the len bytes that the message carries travel: the caller's
  // pieces up to them, the last one cut.
  FirstBytes data;
  if (!data.make(msg->msg_iov, msg->msg_iovlen, len)) return -1;
  MtsSendOptions opts;
  make_oneway_options(&opts, data.pieces, data.count);
  BusyWait how = {(rec->flags & SOCKREC_NONBLOCK) || (flags & MSG_DONTWAIT), deadline_after_s(rec->snd.timeo)};
  if (send_oneway_backing_off(qh, &head, &opts, how) != 0) return -1;
  rec->snd.cc += len;
  return static_cast<ssize_t>(len);
}

TCP_API ssize_t zorn_udp_raw_fast_sendmsg(uint16_t opcode, struct TcpMsg *msg,
                                          const struct iovec *pieces, uint32_t count) {
  int qh = tcp_get_qh();
  fill_sender(&msg->h, opcode, qh);
  MtsSendOptions opts;
  make_oneway_options(&opts, pieces, count);
  if (mts_send(qh, kStackNode, kSapFastDgram, kMtsOpcode, msg, kMsgSize, nullptr, 0, &opts) < 0)
    return -1;
  return static_cast<ssize_t>(static_cast<int32_t>(msg->b.msg.data_len));
}

}  // extern "C"
