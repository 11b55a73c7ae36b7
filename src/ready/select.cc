// select and the library's larger select calls. One kernel select waits for
// kernel descriptors, the thread's own request queue (on which the stack's
// answer to OP_SELECT arrives) and, for fast TCP write interest, the control
// queue; whichever fires first wakes it, and the other side is collected or
// the stack's part withdrawn with OP_CANCEL.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "platform/kernel/os_syscall.h"
#include "src/frame/exchange.h"
#include "src/frame/gate.h"
#include "src/frame/log.h"
#include "src/frame/stats.h"
#include "src/ready/ready_ops.h"

using namespace tcp_proto;

namespace tcp {

namespace {

constexpr int kSetWords = kMapWords;  // working sets: FD_LIMIT descriptors

struct Variant {
  bool compat;
  int max_words_large;
  const char *cancel_problem;     // the withdrawn request was never answered
  const char *interrupt_problem;  // the answer after an interruption never came
};
const Variant kCommon = {false, kMapWords, "select_common: 1: problem here", nullptr};
const Variant kCompat = {true, 64, "select_common_compat: 1: problem here",
                         "select_common_compat: 2: problem here"};

inline void set_bit(uint32_t *set, int fd) { set[fd >> 5] |= 1u << (fd & 31); }
inline void clear_bit(uint32_t *set, int fd) { set[fd >> 5] &= ~(1u << (fd & 31)); }
inline bool test_bit(const uint32_t *set, int fd) { return (set[fd >> 5] >> (fd & 31)) & 1u; }

// The ready entries the stack listed, at most slots of them and never more
// than the reply carries.
void copy_list(ReadyFdEntry *list, uint32_t slots, const uint8_t *entries, uint32_t n,
               uint32_t carried) {
  if (n > slots) n = slots;
  if (n > carried) n = carried;
  memcpy(list, entries, static_cast<size_t>(n) * kReadyEntrySize);
}

int select_core(const Variant &v, int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                struct timeval *timeout, bool large_sets, ReadyFdEntry *rlist,
                ReadyFdEntry *wlist) {
  switch (gate_b()) {
    case Route::kFail:
      return -1;
    case Route::kKernel:
      count(kStatSelectUnregistered);
      return os_syscall_select(nfds, readfds, writefds, exceptfds, timeout);
    case Route::kStack:
      break;
  }
  // What the kernel's select refuses is refused before the stack is asked:
  // a request already sent would otherwise wait for an answer to a call
  // that cannot be made.
  if (nfds < 0 || (timeout != nullptr && (timeout->tv_sec < 0 || timeout->tv_usec < 0)))
    return fail(EINVAL);
  uint32_t *caller[3] = {reinterpret_cast<uint32_t *>(readfds), reinterpret_cast<uint32_t *>(writefds),
                         reinterpret_cast<uint32_t *>(exceptfds)};
  unsigned max_words = large_sets ? v.max_words_large : 32;
  unsigned words = (static_cast<uint32_t>(nfds) + 31u) / 32u;
  if (words > max_words) words = max_words;
  // The kernel never looks past the working sets.
  int kernel_nfds = nfds < 0 ? nfds : (nfds > static_cast<int>(words * 32) ? static_cast<int>(words * 32) : nfds);

  uint32_t kset[3][kSetWords];
  uint32_t sset[3][kSetWords];
  memset(kset, 0, sizeof kset);
  memset(sset, 0, sizeof sset);
  int kernel_words = 0;
  int stack_words = 0;
  {
    int cancel_state;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    for (unsigned w = 0; w < words; ++w) {
      pthread_rwlock_rdlock(&fd_map_lock);
      uint32_t proxy = proxy_fd_map[w];
      pthread_rwlock_unlock(&fd_map_lock);
      for (int s = 0; s < 3; ++s) {
        uint32_t bits = caller[s] != nullptr ? caller[s][w] : 0;
        kset[s][w] = bits & ~proxy;
        sset[s][w] = bits & proxy;
        if (kset[s][w]) ++kernel_words;
        if (sset[s][w]) ++stack_words;
      }
    }
    int ignored;
    pthread_setcancelstate(cancel_state, &ignored);
  }

  auto copy_out = [&](uint32_t (*sets)[kSetWords]) {
    for (int s = 0; s < 3; ++s)
      if (caller[s] != nullptr) memcpy(caller[s], sets[s], words * 4);
  };

  if (kernel_words > 0 && stack_words > 0) {
    uint32_t scratch[3][kSetWords];
    memcpy(scratch, kset, sizeof scratch);
    struct timeval zero = {0, 0};
    int r = os_syscall_select(kernel_nfds, reinterpret_cast<fd_set *>(scratch[0]),
                              reinterpret_cast<fd_set *>(scratch[1]),
                              reinterpret_cast<fd_set *>(scratch[2]), &zero);
    if (r != 0) {
      count(kStatSelectKernelProbe);
      if (r == -1) return -1;
      copy_out(scratch);
      return r;
    }
  }

  int qh = -1;
  int maxfd = kernel_nfds;
  if (stack_words > 0) {
    TcpMsg *msg = tcp_msg_alloc();
    if (msg == nullptr) return fail(ENOMEM);
    msg->h.req_mark = 1;
    msg->h.fd = nfds;
    if (timeout != nullptr) {
      msg->b.select.has_timeout = 1;
      // The request has 32 bits of seconds: a longer time-out is kept as
      // the longest it can carry, not cut to its low bits.
      msg->b.select.tv_sec = static_cast<uint64_t>(timeout->tv_sec) > UINT32_MAX
                                 ? UINT32_MAX
                                 : static_cast<uint32_t>(timeout->tv_sec);
      msg->b.select.tv_usec = static_cast<uint32_t>(timeout->tv_usec);
    }
    if (rlist != nullptr) {
      if (kernel_words > 0) {
        count(kStatSelectRlistMixed);
        return fail(EINVAL);
      }
      msg->b.select.want_rlist = 1;
      count(kStatSelectWantRlist);
    }
    if (wlist != nullptr) {
      if (kernel_words > 0) {
        count(kStatSelectWlistMixed);
        return fail(EINVAL);
      }
      msg->b.select.want_wlist = 1;
      count(kStatSelectWantWlist);
    }
    const struct iovec pieces[3] = {{sset[0], kMapBytes}, {sset[1], kMapBytes}, {sset[2], kMapBytes}};
    if (tcp_send_request_gather(OP_SELECT, msg, pieces, 3) == -1) {
      count(kStatSelectSendFailed);
      ErrnoSaver keep;
      tcp_release_reply();
      return -1;
    }
    qh = tcp_get_qh();
    if (qh < 0 || qh >= FD_LIMIT) {
      // The queue must fit in the working sets to be waited on.
      tcp_release_reply();
      return fail(EMFILE);
    }
    set_bit(kset[0], qh);
    if (qh >= maxfd) maxfd = qh + 1;
  }

  int r = os_syscall_select(maxfd, reinterpret_cast<fd_set *>(kset[0]),
                            reinterpret_cast<fd_set *>(kset[1]), reinterpret_cast<fd_set *>(kset[2]),
                            timeout);
  if (r < 0) {
    int e = errno;
    count(kStatSelectKernelProbe);
    if (qh < 0) return fail(e);
    StackReply *reply;
    if (e == EINTR && timeout != nullptr && timeout->tv_sec == 0 && timeout->tv_usec <= 299999) {
      // The stack answers within the time that was left: take its answer.
      if (tcp_wait_msg_manage_eintr(v.compat ? OP_CANCEL : OP_SELECT, &reply, true, nullptr) == -1 &&
          v.interrupt_problem != nullptr) {
        count(kStatSelectCancelNoAnswer);
        puts(v.interrupt_problem);
      }
    } else if (tcp_send_cancel_msg(OP_SELECT) == 0) {
      count(kStatSelectCancelAfterFail);
      if (tcp_wait_msg_manage_eintr(OP_CANCEL, &reply, true, nullptr) == -1) {
        count(kStatSelectCancelNoAnswer);
        puts(v.cancel_problem);
      }
    }
    tcp_release_reply();
    return fail(e);
  }

  int n = r;
  copy_out(kset);
  if (qh < 0) return n;

  bool q = test_bit(kset[0], qh);
  StackReply *reply;
  if (!q && n != 0) {
    // Kernel descriptors were ready before the stack answered.
    if (tcp_send_cancel_msg(OP_SELECT) != 0) {
      ErrnoSaver keep;
      tcp_release_reply();
      count(kStatSelectSendFailed);
      return -1;
    }
    count(kStatSelectCancelKernelFirst);
    const struct timeval limit = {30, 0};
    if (tcp_wait_msg_manage_eintr(OP_CANCEL, &reply, false, &limit) == -1) {
      count(kStatSelectWaitFailed);
      ErrnoSaver keep;
      tcp_release_reply();
      return -1;
    }
    tcp_release_reply();
    if (readfds != nullptr && static_cast<unsigned>(qh) < words * 32) clear_bit(caller[0], qh);
    return n;
  }

  bool block = !(timeout != nullptr && timeout->tv_sec == 0 && timeout->tv_usec == 0);
  if (tcp_wait_msg_manage_eintr(OP_SELECT, &reply, block, nullptr) == -1) {
    count(kStatSelectWaitFailed);
    int e = errno;
    tcp_release_reply();
    if (!block && e == EIO) return 0;
    return fail(e);
  }
  uint32_t size = tcp_reply_size();
  if (reply->h.result != 0 && size < sizeof(SelectReply)) {
    // A count without the ready sets it stands for.
    tcp_release_reply();
    syslog_log(kLogLevel, "select_common: answer of %u bytes without its ready sets\n", size);
    return fail(EPROTO);
  }
  n = n - (q ? 1 : 0) + static_cast<int32_t>(reply->h.result);
  if (reply->h.result != 0) {
    const SelectReply *sr = reinterpret_cast<const SelectReply *>(reply);
    const uint32_t *ready[3] = {sr->read_set, sr->write_set, sr->except_set};
    for (int s = 0; s < 3; ++s)
      if (caller[s] != nullptr)
        for (unsigned w = 0; w < words; ++w) caller[s][w] |= ready[s][w];
    uint32_t slots = nfds > 0 ? static_cast<uint32_t>(nfds) : 0;
    uint32_t carried = static_cast<uint32_t>((size - kSelectListOffset) / kReadyEntrySize);
    uint32_t n_read = reply->b.select.n_read;
    const uint8_t *entries = reinterpret_cast<const uint8_t *>(reply) + kSelectListOffset;
    if (rlist != nullptr) {
      copy_list(rlist, slots, entries, n_read, carried);
      count(kStatSelectListFilled);
    }
    if (wlist != nullptr) {
      uint32_t skip = n_read < carried ? n_read : carried;
      copy_list(wlist, slots, entries + skip * kReadyEntrySize, reply->b.select.n_write, carried - skip);
      count(kStatSelectWlistCopied);
    }
  }
  tcp_release_reply();
  if (readfds != nullptr && static_cast<unsigned>(qh) < words * 32) clear_bit(caller[0], qh);
  return n;
}

}  // namespace

int select_common(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                  struct timeval *timeout, bool large_sets, ReadyFdEntry *rlist,
                  ReadyFdEntry *wlist) {
  return select_core(kCommon, nfds, readfds, writefds, exceptfds, timeout, large_sets, rlist, wlist);
}

int select_compat(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                  struct timeval *timeout, bool large_sets, ReadyFdEntry *rlist,
                  ReadyFdEntry *wlist) {
  return select_core(kCompat, nfds, readfds, writefds, exceptfds, timeout, large_sets, rlist, wlist);
}

}  // namespace tcp

using namespace tcp;

extern "C" {

TCP_API int select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                   struct timeval *timeout) {
  count(kStatSelectCalled);
  if (tcp_setup_done && !compat_mode)
    return select_common(nfds, readfds, writefds, exceptfds, timeout, false, nullptr, nullptr);
  return select_compat(nfds, readfds, writefds, exceptfds, timeout, false, nullptr, nullptr);
}

TCP_API int zorn_select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                        struct timeval *timeout) {
  return select_common(nfds, readfds, writefds, exceptfds, timeout, true, nullptr, nullptr);
}

TCP_API int select_2(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                     struct timeval *timeout, ReadyFdEntry *rlist, ReadyFdEntry *wlist) {
  count(kStatSelect2Called);
  return select_common(nfds, readfds, writefds, exceptfds, timeout, true, rlist, wlist);
}

TCP_API int zorn_select_optimized(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                                  struct timeval *timeout, ReadyFdEntry *list) {
  int sets = (readfds != nullptr) + (writefds != nullptr) + (exceptfds != nullptr);
  if (sets > 1) return fail(EINVAL);
  ReadyFdEntry *rlist = readfds != nullptr ? list : nullptr;
  ReadyFdEntry *wlist = (readfds == nullptr && writefds != nullptr) ? list : nullptr;
  return select_common(nfds, readfds, writefds, exceptfds, timeout, true, rlist, wlist);
}

}  // extern "C"
