// The one-way senders: fast TCP data and fast datagram sends. Neither waits
// for a reply; the caller's pieces travel attached to the message.
#include <errno.h>
#include <string.h>

#include "platform/kernel/os_syscall.h"
#include "platform/mts/mts.h"
#include "src/frame/exchange.h"
#include "src/frame/log.h"
#include "src/frame/state.h"

using namespace tcp;
using namespace tcp_proto;

namespace tcp {
namespace {

void make_oneway_options(MtsSendOptions *opts, const struct iovec *pieces, uint32_t count) {
  make_send_options(opts);
  opts->oneway = 1;
  opts->oneway_byte = 1;
  opts->pieces = pieces;
  opts->npieces = count;
}

}  // namespace
}  // namespace tcp

extern "C" {

TCP_API ssize_t zorn_sendmsg_fast_tcp(int fd, struct SocketRecord *rec, const struct msghdr *msg,
                                      int flags) {
  (void)fd;
  (void)rec;
  (void)msg;
  (void)flags;
  return fail(EOPNOTSUPP);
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
