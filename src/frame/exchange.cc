#include "src/frame/exchange.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include "platform/kernel/os_syscall.h"
#include "platform/mts/mts.h"
#include "platform/sys/sys.h"
#include "src/frame/log.h"
#include "src/frame/register.h"
#include "src/frame/state.h"
#include "src/frame/stats.h"
#include "src/frame/thread.h"

using namespace tcp_proto;

namespace tcp {

namespace {

// The thread's queue is a connection to a stack that has gone: the reply
// it may hold and the queue are given back, so that the next request binds
// a queue with the stack that serves now.
void drop_dead_queue(ThreadInfo *ti) {
  int old = ti->qh;
  if (ti->ref_valid) {
    ti->ref_valid = 0;
    mts_drop(old, ti->reply_ref);
  }
  // close() reads every thread's qh under thread_list_lock: the number is
  // forgotten before the kernel may give it out again.
  pthread_mutex_lock(&thread_list_lock);
  ti->qh = -1;
  pthread_mutex_unlock(&thread_list_lock);
  ErrnoSaver keep;
  mts_unbind(old, 0);
}

}  // namespace

int tcp_get_qh() {
  ThreadInfo *ti = tcp_api_get_thread_info();
  if (ti == nullptr) {
    log_no_thread_info("tcp_get_qh");
    return -1;
  }
  mts_my_vdc_set(global_socket_vdc);
  uint32_t epoch = __atomic_load_n(&stack_epoch, __ATOMIC_ACQUIRE);
  if (ti->qh != -1 && ti->qh_epoch != epoch) drop_dead_queue(ti);
  if (ti->qh == -1) {
    char name[32];
    tcp_queue_name(nullptr, name);
    int q = mts_bind(kMtsBindThread, -1, kMtsBindTemplate, name);
    // A blocking wait on the queue gives up after a quiet interval, to ask
    // whether the stack lives.
    if (q >= 0) mts_recv_quiet_set(q, kStackQuietMs);
    pthread_mutex_lock(&thread_list_lock);
    ti->qh = q < 0 ? -1 : q;
    ti->qh_epoch = epoch;
    pthread_mutex_unlock(&thread_list_lock);
  }
  return ti->qh;
}

void tcp_queue_reset(ThreadInfo *ti) {
  if (ti != nullptr && errno == ECONNRESET) tcp_stack_lost(ti->qh_epoch);
}

void tcp_queue_name(const char *given, char out[32]) {
  if (given != nullptr && given[0] != '\0') {
    ksink_strcpy(out, 32, given);
    return;
  }
  if (ksink_get_name_by_pid(main_pid, out, 32) == 0)
    ksink_snprintf(out, 32, "tcp_clt_%d", static_cast<int>(getpid()));
  out[31] = '\0';
}

uint32_t tcp_get_tgid(int qh) {
  uint32_t tgid = 0;
  if (mts_sap_tgid_get(qh, &tgid) != 0) return static_cast<uint32_t>(getpid());
  return tgid;
}

uint32_t tcp_thread_tgid() { return tcp_get_tgid(tcp_get_qh()); }

void fill_sender(MsgHeader *h, uint16_t opcode, int qh) {
  if (msg_tgid == 0) msg_tgid = tcp_get_tgid(qh);
  fill_header(h, opcode, msg_tgid, msg_tgid == static_cast<uint32_t>(main_pid) ? main_epid : msg_tgid);
}

void make_send_options(MtsSendOptions *opts) {
  memset(opts, 0, sizeof *opts);
  opts->word0 = 1;
}

int tcp_send_msg(TcpMsg *msg, const MtsSendOptions *opts, bool record_token) {
  int qh = tcp_get_qh();
  // Without a queue errno is the bind's; sending on -1 would replace it
  // with EBADF, which the application would take for its own descriptor.
  if (qh < 0) return -1;
  uint8_t sent[kMtsHandleSize];
  int rc;
  do {
    rc = mts_send(qh, kStackNode, kSapRequest, kMtsOpcode, msg, kMsgSize, sent, 0, opts);
  } while (rc == -1 && errno == EINTR);
  if (rc == -1) {
    tcp_queue_reset(tcp_api_get_thread_info());
    return -1;
  }
  uint32_t token = mts_rr_token_get(sent);
  if (record_token) {
    ThreadInfo *ti = tcp_api_get_thread_info();
    if (ti == nullptr)
      log_no_thread_info("tcp_set_rr_token");
    else
      ti->rr_token = token;
  }
  msg->h.rr_token = token;
  mts_drop(qh, sent);
  return 0;
}

int tcp_send_request_gather(int opcode, TcpMsg *msg, const struct iovec *pieces, uint32_t count) {
  MtsSendOptions opts;
  make_send_options(&opts);
  opts.pieces = pieces;
  opts.npieces = count;
  fill_sender(&msg->h, static_cast<uint16_t>(opcode), tcp_get_qh());
  return tcp_send_msg(msg, &opts, true);
}

int tcp_send_request(int opcode, TcpMsg *msg) {
  return tcp_send_request_gather(opcode, msg, nullptr, 0);
}

namespace {

// Waits until qh is readable or the limit passes; false with errno EIO
// when nothing came or select failed.
bool wait_readable(int qh, const struct timeval *timeout) {
  struct timeval limit = timeout ? *timeout : timeval{2, 0};
  for (;;) {
    // The set is sized for qh + 1 descriptors, which may exceed fd_set. The
    // kernel reads and writes back whole longs, so the set is made of them.
    constexpr int kBits = 8 * sizeof(unsigned long);
    unsigned long words[qh / kBits + 1];
    memset(words, 0, sizeof words);
    words[qh / kBits] = 1ul << (qh % kBits);
    int r = os_syscall_select(qh + 1, reinterpret_cast<fd_set *>(words), nullptr, nullptr, &limit);
    if (r > 0) return true;
    if (r == -1 && errno == EINTR) continue;
    errno = EIO;
    return false;
  }
}

// Asks the stack whether it lives, without touching the request the thread
// waits for: the probe has a buffer and a token of its own. The probe's
// token, or 0 with the send's errno.
uint32_t send_probe() {
  TcpMsg probe;
  memset(&probe, 0, sizeof probe);
  probe.h.req_mark = 1;
  probe.h.error = -1;
  probe.h.fd = static_cast<int32_t>(__atomic_add_fetch(&hello_seq, 1, __ATOMIC_RELAXED));
  MtsSendOptions opts;
  make_send_options(&opts);
  fill_sender(&probe.h, OP_HELLO, tcp_get_qh());
  if (tcp_send_msg(&probe, &opts, false) != 0) return 0;
  return probe.h.rr_token;
}

// The stack answered neither the request nor the probe: the request is
// withdrawn, so that a stack that wakes up does not serve it for nobody,
// and the wait fails.
int stack_hung(int opcode) {
  syslog_log(kLogLevel, "tcp_wait_msg_manage_eintr: the stack has not answered for %u ms\n",
             2 * kStackQuietMs);
  tcp_send_cancel_msg(opcode);
  errno = ETIMEDOUT;
  return -1;
}

// Only the stack's answer ends a wait: a message with the awaited token
// that is not a reply from the request SAP is dropped like a stale one.
bool awaited(const ThreadInfo *ti, uint32_t expected) {
  return mts_rr_token_get(ti->reply_ref) == expected && mts_is_reply(ti->reply_ref) &&
         mts_src_sap_get(ti->reply_ref) == kSapRequest;
}

// Holds the awaited answer that the thread's handle received. A reply
// shorter than the common message is padded by nobody: the operations read
// fixed offsets of the 852 bytes, so such a reply is refused as malformed.
int take_awaited(int qh, ThreadInfo *ti, StackReply **reply) {
  uint32_t size = mts_payload_size(ti->reply_ref);
  if (size < kMsgSize) {
    mts_drop(qh, ti->reply_ref);
    syslog_log(kLogLevel, "tcp_wait_msg_manage_eintr: short reply of %u bytes\n", size);
    errno = EPROTO;
    return -1;
  }
  *reply = static_cast<StackReply *>(mts_payload_get(ti->reply_ref));
  ti->ref_valid = 1;
  return 0;
}

}  // namespace

int tcp_wait_msg_manage_eintr(int opcode, StackReply **reply, bool block,
                              const struct timeval *timeout) {
  int qh = tcp_get_qh();
  ThreadInfo *ti = tcp_api_get_thread_info();
  if (ti == nullptr) {
    log_no_thread_info("tcp_get_msg_ref");
    return -1;
  }
  *reply = nullptr;
  if (qh < 0) {
    errno = ENOTCONN;
    return -1;
  }
  uint32_t expected = ti->rr_token;
  uint32_t probe = 0;  // the token of a probe not answered yet
  for (;;) {
    if (!block && !wait_readable(qh, timeout)) return -1;
    if (mts_recv(qh, ti->reply_ref, nullptr) == -1) {
      if (errno == ETIMEDOUT) {
        // A quiet interval: the stack is asked, or, asked already, hung.
        if (probe != 0) return stack_hung(opcode);
        probe = send_probe();
        if (probe == 0) return -1;
        continue;
      }
      if (errno != EINTR) {
        ErrnoSaver keep;
        syslog_log(kLogLevel, "tcp_wait_msg_manage_eintr: mts_recv failed %s\n", strerror(errno));
        tcp_queue_reset(ti);
        return -1;
      }
      if (tcp_api_eintr_ret != 0 && tcp_setup_done) {
        if (manage_eintr(opcode) != 0) {
          errno = EINTR;
          return -1;
        }
      } else {
        pthread_testcancel();
      }
      continue;
    }
    if (awaited(ti, expected)) return take_awaited(qh, ti, reply);
    if (probe != 0 && mts_rr_token_get(ti->reply_ref) == probe && mts_is_reply(ti->reply_ref)) probe = 0;
    mts_drop(qh, ti->reply_ref);
  }
}

int tcp_take_reply_now(StackReply **reply) {
  int qh = tcp_get_qh();
  ThreadInfo *ti = tcp_api_get_thread_info();
  *reply = nullptr;
  if (ti == nullptr || qh < 0) {
    errno = ti == nullptr ? ENOMEM : ENOTCONN;
    return -1;
  }
  MtsRecvOptions now;
  memset(&now, 0, sizeof now);
  now.mode = kMtsRecvNoWait;
  for (;;) {
    if (mts_recv(qh, ti->reply_ref, &now) == -1) {
      if (errno == ENOMSG) errno = EAGAIN;
      return -1;
    }
    if (awaited(ti, ti->rr_token)) return take_awaited(qh, ti, reply);
    mts_drop(qh, ti->reply_ref);
  }
}

uint32_t tcp_reply_size() {
  ThreadInfo *ti = tcp_api_get_thread_info();
  if (ti == nullptr || !ti->ref_valid) return 0;
  return mts_payload_size(ti->reply_ref);
}

int tcp_reply_take_fd() {
  ThreadInfo *ti = tcp_api_get_thread_info();
  if (ti == nullptr || !ti->ref_valid) return -1;
  return mts_fd_take(ti->reply_ref);
}

void tcp_release_reply() {
  ThreadInfo *ti = tcp_api_get_thread_info();
  if (ti == nullptr) {
    log_no_thread_info("tcp_get_msg_ref");
    return;
  }
  if (ti->ref_valid) {
    int qh = tcp_get_qh();
    ti->ref_valid = 0;
    mts_drop(qh, ti->reply_ref);
  }
}

void tcp_keep_reply(uint8_t *ref) {
  ThreadInfo *ti = tcp_api_get_thread_info();
  if (ti == nullptr || !ti->ref_valid) return;
  memcpy(ref, ti->reply_ref, sizeof ti->reply_ref);
  ti->ref_valid = 0;
}

}  // namespace tcp

extern "C" TCP_API int manage_eintr(int opcode) {
  tcp::count_opcode_hit(opcode);
  return 0;
}
