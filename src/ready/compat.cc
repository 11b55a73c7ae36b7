// The compatibility select and the cancel message.
#include <errno.h>
#include <string.h>

#include "platform/kernel/os_syscall.h"
#include "platform/mts/mts.h"
#include "src/frame/exchange.h"
#include "src/frame/gate.h"
#include "src/frame/log.h"
#include "src/ready/ready_ops.h"

using namespace tcp;
using namespace tcp_proto;

extern "C" {

TCP_API int select_common_compat(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                                 struct timeval *timeout, int large_sets, ReadyFdEntry *rlist,
                                 ReadyFdEntry *wlist) {
  return select_compat(nfds, readfds, writefds, exceptfds, timeout, large_sets != 0, rlist, wlist);
}

// Withdraws the thread's outstanding request. The message is built in a
// buffer of its own and sent without recording its token, so the thread
// still expects the withdrawn request's answer.
TCP_API int tcp_send_cancel_msg(int opcode) {
  TcpMsg msg;
  memset(&msg, 0, sizeof msg);
  MtsSendOptions opts;
  make_send_options(&opts);
  msg.h.req_mark = 1;
  msg.h.fd = opcode;
  ThreadInfo *ti = tcp_api_get_thread_info();
  if (ti == nullptr)
    log_no_thread_info("tcp_get_rr_token");
  else
    msg.b.cancel.token = ti->rr_token;
  fill_sender(&msg.h, OP_CANCEL, tcp_get_qh());
  return tcp_send_msg(&msg, &opts, false);
}

}  // extern "C"
