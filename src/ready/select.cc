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
#include "src/frame/ready_page.h"
#include "src/frame/request.h"
#include "src/frame/stats.h"
#include "src/ready/fast_tcp.h"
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

// The ready entries the stack listed, at most slots of them.
void copy_list(ReadyFdEntry *list, uint32_t slots, const uint8_t *entries, uint32_t n) {
  if (n > slots) n = slots;
  memcpy(list, entries, static_cast<size_t>(n) * kReadyEntrySize);
}

// The caller's three sets, split into the kernel's descriptors and the
// stack's, over the words both look at.
struct SelectSets {
  uint32_t *caller[3];
  unsigned words;
  int kernel_nfds;
  uint32_t kset[3][kSetWords];
  uint32_t sset[3][kSetWords];
  int kernel_words;
  int stack_words;
  // The signal mask the kernel applies while the call waits (ppoll,
  // pselect); null for the caller's own.
  const sigset_t *mask;

  void copy_out(uint32_t (*sets)[kSetWords]) const {
    for (int s = 0; s < 3; ++s)
      if (caller[s] != nullptr) memcpy(caller[s], sets[s], words * 4);
  }
  // The descriptors of three sets, counted once per set.
  uint32_t bits_of(const uint32_t (*sets)[kSetWords]) const {
    uint32_t n = 0;
    for (int k = 0; k < 3; ++k)
      for (unsigned w = 0; w < words; ++w) n += static_cast<uint32_t>(__builtin_popcount(sets[k][w]));
    return n;
  }
  // The request queue is never one of the caller's descriptors.
  void clear_queue(int qh) {
    if (caller[0] != nullptr && static_cast<unsigned>(qh) < words * 32) map_clear(caller[0], qh);
  }
};

void split_sets(SelectSets *s, const Variant &v, int nfds, fd_set *readfds, fd_set *writefds,
                fd_set *exceptfds, bool large_sets) {
  s->caller[0] = reinterpret_cast<uint32_t *>(readfds);
  s->caller[1] = reinterpret_cast<uint32_t *>(writefds);
  s->caller[2] = reinterpret_cast<uint32_t *>(exceptfds);
  unsigned max_words = large_sets ? v.max_words_large : 32;
  s->words = (static_cast<uint32_t>(nfds) + 31u) / 32u;
  if (s->words > max_words) s->words = max_words;
  // The kernel never looks past the working sets.
  s->kernel_nfds = nfds > static_cast<int>(s->words * 32) ? static_cast<int>(s->words * 32) : nfds;
  memset(s->kset, 0, sizeof s->kset);
  memset(s->sset, 0, sizeof s->sset);
  s->kernel_words = 0;
  s->stack_words = 0;
  int cancel_state;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
  for (unsigned w = 0; w < s->words; ++w) {
    pthread_rwlock_rdlock(&fd_map_lock);
    uint32_t proxy = proxy_fd_map[w];
    pthread_rwlock_unlock(&fd_map_lock);
    for (int k = 0; k < 3; ++k) {
      uint32_t bits = s->caller[k] != nullptr ? s->caller[k][w] : 0;
      s->kset[k][w] = bits & ~proxy;
      s->sset[k][w] = bits & proxy;
      if (s->kset[k][w]) ++s->kernel_words;
      if (s->sset[k][w]) ++s->stack_words;
    }
  }
  int ignored;
  pthread_setcancelstate(cancel_state, &ignored);
}

// The kernel's select, or with a signal mask its pselect6, which applies
// the mask for the wait only; either writes the time left into timeout.
int kernel_wait(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                struct timeval *timeout, const sigset_t *mask) {
  if (mask == nullptr) return os_syscall_select(nfds, readfds, writefds, exceptfds, timeout);
  struct timespec ts;
  if (timeout != nullptr) {
    ts.tv_sec = timeout->tv_sec;
    ts.tv_nsec = timeout->tv_usec * 1000;
  }
  int r = os_pselect6(nfds, readfds, writefds, exceptfds, timeout != nullptr ? &ts : nullptr, mask);
  if (timeout != nullptr) {
    timeout->tv_sec = ts.tv_sec;
    timeout->tv_usec = ts.tv_nsec / 1000;
  }
  return r;
}

// The kernel's select over the kernel sets, with the request queue among
// them when the stack has been asked.
int kernel_select(SelectSets *s, int maxfd, struct timeval *timeout) {
  int r = kernel_wait(maxfd, reinterpret_cast<fd_set *>(s->kset[0]),
                      reinterpret_cast<fd_set *>(s->kset[1]), reinterpret_cast<fd_set *>(s->kset[2]),
                      timeout, s->mask);
  if (r < 0) count(kStatSelectKernelProbe);
  return r;
}

// The descriptors of asked (one bit per descriptor and set) that the stack
// marks ready in its answer to OP_SELECT, ORed into dst (the caller's sets,
// or null for a set nobody wants); the number of bits that became set. -1
// with EPROTO when the answer counts more than it was asked about or lacks
// the ready sets it counts.
int merge_ready(const Request &req, const SelectSets *s, const uint32_t (*asked)[kSetWords],
                uint32_t *const dst[3]) {
  int32_t claimed = req.result_within(s->bits_of(asked));
  if (claimed <= 0) return claimed;
  const SelectReply *sr = req.reply_as<SelectReply>();
  if (sr == nullptr) {
    syslog_log(kLogLevel, "select_common: answer of %u bytes without its ready sets\n", req.reply_size());
    return fail(EPROTO);
  }
  const uint32_t *ready[3] = {sr->read_set, sr->write_set, sr->except_set};
  int added = 0;
  for (int k = 0; k < 3; ++k) {
    if (dst[k] == nullptr) continue;
    for (unsigned w = 0; w < s->words; ++w) {
      uint32_t fresh = ready[k][w] & asked[k][w] & ~dst[k][w];
      dst[k][w] |= fresh;
      added += __builtin_popcount(fresh);
    }
  }
  return added;
}

// The stack's descriptors of asked that are ready now, asked with a zero
// time-out (OP_SELECT without lists), ORed into dst; their number. What
// cannot be asked, or is not answered, counts as not ready: the caller
// answers with the descriptors it already found ready.
int stack_ready_now(const SelectSets *s, int nfds, const uint32_t (*asked)[kSetWords],
                    uint32_t *const dst[3]) {
  ErrnoSaver keep;
  Request req(OP_SELECT, nfds);
  if (!req.ok()) return 0;
  req->b.select.has_timeout = 1;
  const struct iovec pieces[3] = {
      {const_cast<uint32_t *>(asked[0]), kMapBytes},
      {const_cast<uint32_t *>(asked[1]), kMapBytes},
      {const_cast<uint32_t *>(asked[2]), kMapBytes}};
  if (req.send(pieces, 3) == -1) {
    count(kStatSelectSendFailed);
    return 0;
  }
  if (req.wait(false) == -1) {
    count(kStatSelectWaitFailed);
    return 0;
  }
  int n = merge_ready(req, s, asked, dst);
  return n < 0 ? 0 : n;
}

// The fast TCP sockets among the caller's read and write interest, found
// once per call. Whether one can be written is the library's to say, from
// the window it keeps; its queue, where its data arrives, stays the
// kernel's to watch for reading.
struct FastSets {
  uint32_t read[kSetWords];
  uint32_t write[kSetWords];
  int reads = 0;
  int writes = 0;
};

// The fast TCP sockets of the caller's write interest that can be written
// now, into scratch; their number.
int writable_fast(const SelectSets *s, const FastSets *f, uint32_t *scratch, ReadyFdEntry *wlist,
                  int *writes) {
  memcpy(scratch, f->write, sizeof f->write);
  return select_fast_tcp_sockets(s->kernel_nfds, nullptr, reinterpret_cast<fd_set *>(scratch), nullptr,
                                 nullptr, wlist, nullptr, writes);
}

// The stack's descriptors as its readiness page shows them: those it
// shows ready are set in found (their number is the answer), those it
// cannot tell about in unknown, which is filled whole, since it may travel
// to the stack.
int look_at_page(const SelectSets *s, uint32_t (*found)[kSetWords], uint32_t (*unknown)[kSetWords]) {
  for (int k = 0; k < 3; ++k) memset(unknown[k] + s->words, 0, (kSetWords - s->words) * 4);
  int n = 0;
  for (unsigned w = 0; w < s->words; ++w) {
    for (int k = 0; k < 3; ++k) unknown[k][w] = 0;
    for (uint32_t any = s->sset[0][w] | s->sset[1][w] | s->sset[2][w]; any != 0; any &= any - 1) {
      uint32_t bit = any & -any;
      uint32_t mask = 0;
      bool known = ready_page_look(static_cast<int>(w * 32 + __builtin_ctz(any)), &mask);
      for (int k = 0; k < 3; ++k) {
        if (!(s->sset[k][w] & bit)) continue;
        if (!known) {
          unknown[k][w] |= bit;
        } else if (mask & kSelectSetBits[k]) {
          found[k][w] |= bit;
          ++n;
        }
      }
    }
  }
  return n;
}

// Whether ready_now can tell anything: a kernel descriptor to probe beside
// the stack's or fast TCP write interest, or the stack's descriptors with
// their readiness page to read (not when a ready list is asked for, which
// needs the stack's byte counts).
bool page_readable(const SelectSets *s, bool lists) {
  return s->stack_words > 0 && !lists && ready_page_attached();
}
bool can_tell_now(const SelectSets *s, const FastSets *f, bool lists) {
  return (s->kernel_words > 0 && (f->writes > 0 || s->stack_words > 0)) || page_readable(s, lists);
}

// What is ready now, told without waiting: the kernel's descriptors by a
// zero-time probe, the stack's by its readiness page where the page can
// tell. Once anything is ready the call answers at once and reports every
// ready descriptor, as a kernel does: the stack's that the page cannot
// tell about are asked in the same round with a zero time-out, and the
// fast TCP sockets that can be written now join them. Answers the number
// of ready bits (written to the caller's sets), 0 when nothing is ready
// yet, -1 when the probe failed.
int ready_now(SelectSets *s, int nfds, const FastSets *f, bool lists) {
  uint32_t found[3][kSetWords];
  int r = 0;
  if (s->kernel_words > 0) {
    memcpy(found, s->kset, sizeof found);
    struct timeval zero = {0, 0};
    r = kernel_wait(s->kernel_nfds, reinterpret_cast<fd_set *>(found[0]),
                    reinterpret_cast<fd_set *>(found[1]), reinterpret_cast<fd_set *>(found[2]), &zero,
                    s->mask);
    if (r != 0) count(kStatSelectKernelProbe);
    if (r < 0) return -1;
  } else {
    for (int k = 0; k < 3; ++k) memset(found[k], 0, s->words * 4);
  }
  uint32_t unknown_sets[3][kSetWords];
  const uint32_t(*unknown)[kSetWords] = s->sset;
  if (page_readable(s, lists)) {
    r += look_at_page(s, found, unknown_sets);
    unknown = unknown_sets;
  }
  if (r == 0) return 0;
  uint32_t *const dst[3] = {found[0], found[1], found[2]};
  if (s->bits_of(unknown) > 0) r += stack_ready_now(s, nfds, unknown, dst);
  // Fast TCP sockets that can be written now are ready in the same round.
  if (f->writes > 0) {
    uint32_t writable[kSetWords];
    int writes = 0;
    if (writable_fast(s, f, writable, nullptr, &writes) > 0) {
      for (unsigned w = 0; w < s->words; ++w) {
        uint32_t fresh = writable[w] & ~found[1][w];
        found[1][w] |= fresh;
        r += __builtin_popcount(fresh);
      }
    }
  }
  s->copy_out(found);
  return r;
}

// A ready list is filled only when every descriptor asked about is the
// stack's; EINVAL (counted as mixed) otherwise.
bool want_list(const SelectSets *s, Stat mixed, Stat wanted, uint16_t *want) {
  if (s->kernel_words > 0) {
    count(mixed);
    errno = EINVAL;
    return false;
  }
  *want = 1;
  count(wanted);
  return true;
}

// Asks the stack about its sets (OP_SELECT) and adds the request queue, on
// which the answer arrives, to the kernel's read set. The queue, or -1.
int send_select(Request &req, SelectSets *s, const struct timeval *timeout, ReadyFdEntry *rlist,
                ReadyFdEntry *wlist) {
  if (timeout != nullptr) {
    req->b.select.has_timeout = 1;
    // The request has 32 bits of seconds: a longer time-out is kept as
    // the longest it can carry, not cut to its low bits.
    req->b.select.tv_sec = static_cast<uint64_t>(timeout->tv_sec) > UINT32_MAX
                               ? UINT32_MAX
                               : static_cast<uint32_t>(timeout->tv_sec);
    req->b.select.tv_usec = static_cast<uint32_t>(timeout->tv_usec);
  }
  BodySelect &body = req->b.select;
  if (rlist != nullptr && !want_list(s, kStatSelectRlistMixed, kStatSelectWantRlist, &body.want_rlist))
    return -1;
  if (wlist != nullptr && !want_list(s, kStatSelectWlistMixed, kStatSelectWantWlist, &body.want_wlist))
    return -1;
  const struct iovec pieces[3] = {
      {s->sset[0], kMapBytes}, {s->sset[1], kMapBytes}, {s->sset[2], kMapBytes}};
  if (req.send(pieces, 3) == -1) {
    count(kStatSelectSendFailed);
    return -1;
  }
  int qh = tcp_get_qh();
  // The queue must fit in the working sets to be waited on.
  if (qh < 0 || qh >= FD_LIMIT) return fail(EMFILE);
  map_set(s->kset[0], qh);
  return qh;
}

// The kernel's select failed (err) with the stack's part outstanding: its
// answer is collected, or the request withdrawn and the withdrawal's answer
// awaited, before the failure is reported.
int select_failed(const Variant &v, Request &req, const struct timeval *timeout, int err) {
  if (err == EINTR && timeout != nullptr && timeout->tv_sec == 0 && timeout->tv_usec <= 299999) {
    // The stack answers within the time that was left: take its answer.
    if (req.wait_as(v.compat ? OP_CANCEL : OP_SELECT, true, nullptr) == -1 &&
        v.interrupt_problem != nullptr) {
      count(kStatSelectCancelNoAnswer);
      puts(v.interrupt_problem);
    }
  } else if (req.cancel() == 0) {
    count(kStatSelectCancelAfterFail);
    if (req.wait_as(OP_CANCEL, true, nullptr) == -1) {
      count(kStatSelectCancelNoAnswer);
      puts(v.cancel_problem);
    }
  }
  return fail(err);
}

// Kernel descriptors were ready before the stack answered: the request is
// withdrawn and the answer awaited, at most 30 seconds. That answer tells
// which of the stack's descriptors were ready when it was withdrawn, and
// they are reported beside the kernel's.
int withdraw_select(Request &req, SelectSets *s, int qh, int n) {
  if (req.cancel() != 0) {
    count(kStatSelectSendFailed);
    return -1;
  }
  count(kStatSelectCancelKernelFirst);
  const struct timeval limit = {30, 0};
  if (req.wait_as(OP_CANCEL, false, &limit) == -1) {
    count(kStatSelectWaitFailed);
    return -1;
  }
  s->clear_queue(qh);
  ErrnoSaver keep;
  int added = merge_ready(req, s, s->sset, s->caller);
  return added > 0 ? n + added : n;
}

// Whether a wait for the stack's answer blocks: not once the time is up (a
// zero time-out, or one that the kernel's select ran out).
bool answer_blocks(const struct timeval *timeout) {
  return !(timeout != nullptr && timeout->tv_sec == 0 && timeout->tv_usec == 0);
}

// The stack's answer, awaited unless taken already: its count joins the
// kernel's (less the request queue), its ready sets join the caller's, and
// its ready lists fill the caller's lists.
int take_select_answer(Request &req, SelectSets *s, int nfds, const struct timeval *timeout,
                       ReadyFdEntry *rlist, ReadyFdEntry *wlist, int qh, int n, bool q, bool taken) {
  bool block = answer_blocks(timeout);
  if (!taken && req.wait(block) == -1) {
    count(kStatSelectWaitFailed);
    if (!block && errno == EIO) return 0;
    return -1;
  }
  // The stack answers for the descriptors it was asked about: its count is
  // at most their number, and its ready sets mark none of the others.
  int32_t ready_count = req.result_within(s->bits_of(s->sset));
  if (ready_count == -1) return -1;
  const SelectReply *sr = req.reply_as<SelectReply>();
  ReadyLists lists = {};
  if (ready_count != 0 && !req.select_lists(&lists)) {
    // A count without the ready sets it stands for.
    syslog_log(kLogLevel, "select_common: answer of %u bytes without its ready sets\n",
               req.reply_size());
    return fail(EPROTO);
  }
  n = n - (q ? 1 : 0) + ready_count;
  if (ready_count != 0) {
    const uint32_t *ready[3] = {sr->read_set, sr->write_set, sr->except_set};
    for (int k = 0; k < 3; ++k)
      if (s->caller[k] != nullptr)
        for (unsigned w = 0; w < s->words; ++w) s->caller[k][w] |= ready[k][w] & s->sset[k][w];
    uint32_t slots = nfds > 0 ? static_cast<uint32_t>(nfds) : 0;
    if (rlist != nullptr) {
      copy_list(rlist, slots, lists.read, lists.n_read);
      count(kStatSelectListFilled);
    }
    if (wlist != nullptr) {
      copy_list(wlist, slots, lists.write, lists.n_write);
      count(kStatSelectWlistCopied);
    }
  }
  s->clear_queue(qh);
  return n;
}

void classify_fast(FastSets *f, const SelectSets *s) {
  memset(f->read, 0, sizeof f->read);
  memset(f->write, 0, sizeof f->write);
  if (!fast_tcp_enabled || s->kernel_nfds < 1) return;
  auto interest = [s](int k, int w) { return s->caller[k] != nullptr ? s->caller[k][w] : 0u; };
  for_each_fd(s->kernel_nfds, [&](int w) {
    MapLock lock(false);
    return (interest(0, w) | interest(1, w)) & queue_fd_map[w];
  }, [&](int fd) {
    FdLockGuard lock(fd, "select_common");
    if (!lock.ok() || !fd_is_fast_tcp(fd)) return true;
    if (s->caller[0] != nullptr && map_test(s->caller[0], fd)) {
      int source = queue_source(fd);
      FdLockGuard source_lock(source, "select_common");
      if (SocketRecord *rec = source_lock.ok() ? socket_record(source) : nullptr) fast_tcp_rx_start(source, rec);
      map_set(f->read, fd);
      ++f->reads;
    }
    if (s->caller[1] != nullptr && map_test(s->caller[1], fd)) {
      map_set(f->write, fd);
      ++f->writes;
    }
    return true;
  });
}

// Fast TCP sockets already ready answer at once, alone. The answer, 0 when
// none is ready, -1 when the check failed.
int check_fast(SelectSets *s, const FastSets *f, ReadyFdEntry *rlist, ReadyFdEntry *wlist) {
  uint32_t scratch[3][kSetWords];
  memcpy(scratch[0], f->read, sizeof scratch[0]);
  memcpy(scratch[1], f->write, sizeof scratch[1]);
  memset(scratch[2], 0, sizeof scratch[2]);
  count(kStatFastCheckMade);
  int reads = 0, writes = 0;
  int n = select_fast_tcp_sockets(s->kernel_nfds, reinterpret_cast<fd_set *>(scratch[0]),
                                  reinterpret_cast<fd_set *>(scratch[1]),
                                  reinterpret_cast<fd_set *>(scratch[2]), rlist, wlist, &reads, &writes);
  if (n == -1) {
    count(kStatFastCheckFailed);
    return -1;
  }
  if (n == 0) {
    count(kStatFastCheckNone);
    return 0;
  }
  s->copy_out(scratch);
  if (reads > 0) count(kStatSelectListFilled);
  if (writes > 0) count(kStatSelectListFilled);
  count(kStatFastCheckMade);
  return n;
}


// The control queue was among what woke the kernel's select: its messages
// are applied, and the fast TCP sockets they made writable join the kernel's
// answer. The new count (0: nothing the caller asked about is ready).
int after_control_queue(SelectSets *s, const FastSets *f, ReadyFdEntry *wlist, int n) {
  if (ctrl_queue_fd >= 0 && ctrl_queue_fd < FD_LIMIT && map_test(s->kset[0], ctrl_queue_fd)) {
    map_clear(s->kset[0], ctrl_queue_fd);
    --n;
    count(kStatCtrlQueueReadable);
  }
  zorn_fast_tcp_process_ctrl_q(0);
  uint32_t scratch[kSetWords];
  int writes = 0;
  int ready = writable_fast(s, f, scratch, wlist, &writes);
  if (ready > 0) {
    for (unsigned w = 0; w < s->words; ++w) s->kset[1][w] |= scratch[w];
    count(kStatFastWritableMerged);
    n += ready;
  }
  return n;
}

// One pass: the probes that answer at once, the stack's request, one kernel
// select for everything, the answers collected. kAnotherPass when only the
// control queue woke the select and no fast TCP socket became writable.
constexpr int kAnotherPass = -2;

int wait_pass(const Variant &v, SelectSets *s, const FastSets *f, int nfds, struct timeval *timeout,
              ReadyFdEntry *rlist, ReadyFdEntry *wlist, Request *req);

int select_pass(const Variant &v, SelectSets *s, const FastSets *f, int nfds,
                struct timeval *timeout, ReadyFdEntry *rlist, ReadyFdEntry *wlist) {
  for (unsigned w = 0; f->writes > 0 && w < s->words; ++w) {
    uint32_t fast = s->kset[1][w] & f->write[w];
    s->kset[1][w] &= ~fast;
    for (int n = __builtin_popcount(fast); n > 0; --n) count(kStatFastWriteFromKernel);
  }
  bool lists = rlist != nullptr || wlist != nullptr;
  if (can_tell_now(s, f, lists)) {
    int r = ready_now(s, nfds, f, lists);
    if (r > 0 && rlist != nullptr && fast_tcp_enabled)
      zorn_socklib_populate_r_fd_list(s->kernel_nfds, reinterpret_cast<fd_set *>(s->caller[0]), rlist);
    if (r != 0) return r;
  }
  if (fast_tcp_enabled && (f->reads > 0 || f->writes > 0)) {
    int r = check_fast(s, f, rlist, wlist);
    if (r != 0) return r;
  }
  if (s->stack_words == 0) return wait_pass(v, s, f, nfds, timeout, rlist, wlist, nullptr);
  Request req(OP_SELECT, nfds);
  if (!req.ok()) return fail(ENOMEM);
  return wait_pass(v, s, f, nfds, timeout, rlist, wlist, &req);
}

// A look that found the request queue readable with no answer to the
// request on it, and nothing else ready: the kernel's select starts again.
constexpr int kLookAgain = -3;

int look(const Variant &v, SelectSets *s, const FastSets *f, int nfds, struct timeval *timeout,
         ReadyFdEntry *rlist, ReadyFdEntry *wlist, Request *req, int qh, int maxfd);

// The rest of a pass: the stack asked (req, when it has descriptors in the
// sets), one kernel select for everything, the answers collected.
int wait_pass(const Variant &v, SelectSets *s, const FastSets *f, int nfds, struct timeval *timeout,
              ReadyFdEntry *rlist, ReadyFdEntry *wlist, Request *req) {
  int qh = -1;
  int maxfd = s->kernel_nfds;
  if (req != nullptr) {
    qh = send_select(*req, s, timeout, rlist, wlist);
    if (qh < 0) return -1;
    if (qh >= maxfd) maxfd = qh + 1;
  }
  // The sets as the kernel is to watch them, for a look that starts again.
  uint32_t watched[3][kSetWords];
  memcpy(watched, s->kset, sizeof watched);
  for (;;) {
    int n = look(v, s, f, nfds, timeout, rlist, wlist, req, qh, maxfd);
    if (n != kLookAgain) return n;
    memcpy(s->kset, watched, sizeof watched);
  }
}

// One kernel select for everything, with the request (req, when there is
// one) answered on qh, and what it found collected.
int look(const Variant &v, SelectSets *s, const FastSets *f, int nfds, struct timeval *timeout,
         ReadyFdEntry *rlist, ReadyFdEntry *wlist, Request *req, int qh, int maxfd) {
  // Waiting for a fast TCP socket's room: the control queue, and the
  // doorbell that rings when another thread applies what came on it, wake
  // the kernel's select. The watch begins before the look, so that an
  // update applied in between still wakes it.
  int bell = -1;
  if (f->writes > 0) {
    bell = ctrl_watch_begin();
    uint32_t scratch[kSetWords];
    int writes = 0;
    int ready = writable_fast(s, f, scratch, wlist, &writes);
    if (ready > 0) {
      ctrl_watch_end();
      // A request already sent is left to its answer, which the thread's
      // next wait drops as stale.
      for (int k = 0; k < 3; ++k)
        if (s->caller[k] != nullptr) memset(s->caller[k], 0, s->words * 4);
      if (s->caller[1] != nullptr) memcpy(s->caller[1], scratch, s->words * 4);
      count(kStatFastWritableMerged);
      if (writes > 0) count(kStatSelectListFilled);
      return ready;
    }
    count(kStatFastWriteCtrlWatch);
    const int own_fds[2] = {ctrl_queue_fd, bell};
    for (int own : own_fds) {
      if (own < 0 || own >= FD_LIMIT) continue;
      map_set(s->kset[0], own);
      if (own >= maxfd) maxfd = own + 1;
    }
  }
  int n = kernel_select(s, maxfd, timeout);
  bool rang = false;
  if (f->writes > 0) {
    ErrnoSaver keep;
    if (n > 0 && bell >= 0 && bell < FD_LIMIT && map_test(s->kset[0], bell)) {
      map_clear(s->kset[0], bell);
      --n;
      rang = true;
    }
    ctrl_watch_end();
  }
  if (n < 0) {
    if (req != nullptr) return select_failed(v, *req, timeout, errno);
    return -1;
  }
  if (f->writes > 0 && (n > 0 || rang)) {
    n = after_control_queue(s, f, wlist, n);
    if (n == 0) {
      count(kStatCtrlOnlyRestart);
      return kAnotherPass;
    }
  }
  // A fast TCP queue that the kernel finds readable with nothing for a
  // receive (an empty packet that came late) is no answer. Without a
  // request to the stack under way, the pass starts again when nothing
  // else came.
  if (n > 0 && f->reads > 0 && req == nullptr) {
    for (unsigned w = 0; w < s->words; ++w) {
      for (uint32_t bits = s->kset[0][w] & f->read[w]; bits != 0; bits &= bits - 1) {
        int fd = static_cast<int>(w * 32 + __builtin_ctz(bits));
        if (fast_tcp_queue_readable(fd)) continue;
        map_clear(s->kset[0], fd);
        --n;
      }
    }
    if (n == 0) return kAnotherPass;
  }
  // The request queue readable is no answer yet: what came may be the late
  // answer of an earlier call's request, which the thread no longer awaits
  // (dropped here), or a wake-up that came after its reply was taken. A
  // wait for the answer would then let the kernel's descriptors and the
  // signals that the call's mask lets through wait on the stack.
  bool q = req != nullptr && map_test(s->kset[0], qh);
  bool taken = false;
  if (q && answer_blocks(timeout)) {
    if (req->take_now() == 0) {
      taken = true;
    } else if (errno != EAGAIN) {
      count(kStatSelectWaitFailed);
      return -1;
    } else {
      map_clear(s->kset[0], qh);
      q = false;
      if (--n == 0) return kLookAgain;
    }
  }
  s->copy_out(s->kset);
  if (n > 0 && fast_tcp_enabled && rlist != nullptr)
    zorn_socklib_populate_r_fd_list(s->kernel_nfds, reinterpret_cast<fd_set *>(s->kset[0]), rlist);
  if (req == nullptr) return n;
  if (!q && n != 0) return withdraw_select(*req, s, qh, n);
  return take_select_answer(*req, s, nfds, timeout, rlist, wlist, qh, n, q, taken);
}

int select_core(const Variant &v, int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                struct timeval *timeout, bool large_sets, ReadyFdEntry *rlist, ReadyFdEntry *wlist,
                const sigset_t *mask) {
  switch (gate_b()) {
    case Route::kFail:
      return -1;
    case Route::kKernel:
      count(kStatSelectUnregistered);
      return kernel_wait(nfds, readfds, writefds, exceptfds, timeout, mask);
    case Route::kStack:
      break;
  }
  // What the kernel's select refuses is refused before the stack is asked:
  // a request already sent would otherwise wait for an answer to a call
  // that cannot be made.
  if (nfds < 0 || (timeout != nullptr && (timeout->tv_sec < 0 || timeout->tv_usec < 0)))
    return fail(EINVAL);
  SelectSets s;
  FastSets fast;
  bool classified = false;
  for (;;) {
    split_sets(&s, v, nfds, readfds, writefds, exceptfds, large_sets);
    s.mask = mask;
    if (!classified) {
      classify_fast(&fast, &s);
      classified = true;
    }
    int n = select_pass(v, &s, &fast, nfds, timeout, rlist, wlist);
    if (n != kAnotherPass) return n;
  }
}

}  // namespace

int select_common(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                  struct timeval *timeout, bool large_sets, ReadyFdEntry *rlist,
                  ReadyFdEntry *wlist, const sigset_t *mask) {
  return select_core(kCommon, nfds, readfds, writefds, exceptfds, timeout, large_sets, rlist, wlist,
                     mask);
}

int select_compat(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                  struct timeval *timeout, bool large_sets, ReadyFdEntry *rlist,
                  ReadyFdEntry *wlist, const sigset_t *mask) {
  return select_core(kCompat, nfds, readfds, writefds, exceptfds, timeout, large_sets, rlist, wlist,
                     mask);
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
