// The request/reply exchange with the stack process. Each thread sends its
// 852-byte requests from its own queue to the stack's SAP 284 and waits on
// that queue for the reply that carries the request's token.
#ifndef TCP_FRAME_EXCHANGE_H
#define TCP_FRAME_EXCHANGE_H

#include <stdint.h>
#include <sys/time.h>
#include <sys/uio.h>

#include "src/frame/thread.h"
#include "tcp_clt/protocol.h"

struct MtsSendOptions;

namespace tcp {

// A wait for the stack that has received nothing for kStackQuietMs asks
// the stack whether it lives (OP_HELLO, from the thread's queue, beside the
// request); when that too goes unanswered for kStackQuietMs, the stack is
// taken for hung and the wait fails with ETIMEDOUT. So a blocking call
// waits as long as its data takes, while a stack that keeps its connection
// but no longer answers fails it within 2 * kStackQuietMs.
constexpr uint32_t kStackQuietMs = 1000;

// The calling thread's queue, bound on first use and again after the stack
// it was bound with has gone; -1 with errno when it cannot be had.
int tcp_get_qh();
// A send or receive on the thread's queue failed: when the connection was
// reset (errno ECONNRESET), the stack has gone (tcp_stack_lost). errno is
// kept.
void tcp_queue_reset(ThreadInfo *ti);
void tcp_queue_name(const char *given, char out[32]);
uint32_t tcp_get_tgid(int qh);
uint32_t tcp_thread_tgid();

// Fills the common header's format, opcode, tgid and sender_id, learning
// msg_tgid first.
void fill_sender(tcp_proto::MsgHeader *h, uint16_t opcode, int qh);
void make_send_options(MtsSendOptions *opts);

int tcp_send_msg(TcpMsg *msg, const MtsSendOptions *opts, bool record_token);
int tcp_send_request(int opcode, TcpMsg *msg);
int tcp_send_request_gather(int opcode, TcpMsg *msg, const struct iovec *pieces, uint32_t count);

// Waits for the reply of the thread's last request. block: wait without
// limit; otherwise wait at most timeout (2 seconds when null) for the queue
// to become readable, EIO when nothing came.
int tcp_wait_msg_manage_eintr(int opcode, StackReply **reply, bool block,
                              const struct timeval *timeout);
// Takes the reply of the thread's last request if it is on the queue now,
// without waiting: what else is there (stale replies) is dropped. 0, or -1
// with errno EAGAIN when the reply has not come, or the receive's errno.
int tcp_take_reply_now(StackReply **reply);
// The size of the reply the thread holds (0 when none).
uint32_t tcp_reply_size();
// The descriptor that came with the reply the thread holds, now the
// caller's (close-on-exec); -1 when none came.
int tcp_reply_take_fd();
void tcp_release_reply();
// Moves the held reply's handle to ref (29 bytes): the thread no longer
// holds it, and whoever keeps ref gives it back with mts_drop.
void tcp_keep_reply(uint8_t *ref);

// An operation makes its request through a Request (src/frame/request.h),
// which is built of the routines above.

}  // namespace tcp

#endif
