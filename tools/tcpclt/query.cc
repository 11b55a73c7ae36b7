/*
 * Carries out one request and reply with the stack over a queue bound for that call alone. After a
 * successful send, the receive loop drops whatever is not its own reply until a match, an error or
 * the deadline ends it. Once the bind has succeeded, every path runs through the unbind at the
 * end.
 */
#include "tools/tcpclt/query.h"

#include <errno.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "platform/mts/mts.h"
#include "tcp_clt/protocol.h"

namespace tcpclt {

namespace {

int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

Asked ask(uint16_t opcode, int32_t fd, unsigned wait_s, std::vector<uint8_t> *reply) {
  int q = mts_bind(kMtsBindThread, -1, kMtsBindTemplate, "tcpclt");
  // A hub that takes the connection and never answers the bind times out.
  if (q < 0) return errno == ETIMEDOUT ? Asked::kNoAnswer : Asked::kNoStack;
  TcpMsg msg;
  tcp_proto::init_request(&msg, opcode, static_cast<uint32_t>(getpid()), static_cast<uint32_t>(getpid()), fd);
  msg.h.error = -1;
  MtsSendOptions opts;
  memset(&opts, 0, sizeof opts);
  opts.word0 = 1;
  uint8_t handle[kMtsHandleSize];
  Asked outcome = Asked::kFailed;
  if (mts_send(q, tcp_proto::kStackNode, tcp_proto::kSapRequest, tcp_proto::kMtsOpcode, &msg,
               tcp_proto::kMsgSize, handle, 0, &opts) == 0) {
    // The token has to be read now: the handle is dropped next and then reused for each received
    // message.
    uint32_t token = mts_rr_token_get(handle);
    mts_drop(q, handle);
    outcome = Asked::kNoAnswer;
    for (int64_t end = now_ms() + int64_t{wait_s} * 1000;;) {
      int64_t left = end - now_ms();
      if (left <= 0) break;
      MtsRecvOptions ro;
      memset(&ro, 0, sizeof ro);
      ro.word0 = 1;
      ro.mode = kMtsRecvWait;
      // Rounds up to whole seconds, so 1200 ms left becomes 2 and 300 ms becomes 1, where plain
      // division would give 0.
      ro.timeout = static_cast<uint32_t>((left + 999) / 1000);
      if (mts_recv(q, handle, &ro) != 0) {
        if (errno == EINTR) continue;
        outcome = errno == ETIMEDOUT ? Asked::kNoAnswer : Asked::kFailed;
        break;
      }
      bool mine = mts_rr_token_get(handle) == token && mts_is_reply(handle) &&
                  mts_src_sap_get(handle) == tcp_proto::kSapRequest;
      if (mine) {
        const uint8_t *p = static_cast<const uint8_t *>(mts_payload_get(handle));
        reply->assign(p, p + mts_payload_size(handle));
        outcome = Asked::kAnswered;
      }
      mts_drop(q, handle);
      if (mine) break;
    }
  }
  // The unbind may change errno, which callers print for kFailed.
  int e = errno;
  mts_unbind(q, 0);
  errno = e;
  return outcome;
}

}  // namespace tcpclt
