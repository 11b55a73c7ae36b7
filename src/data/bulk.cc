// The bulk receive: a thread lists descriptors with the bytes it wants from
// each (zorn_recv_populate_fd), fetches what all of them hold in one
// request (zorn_recv_get_data), and takes each descriptor's bytes out of the
// fetched block (zorn_recv). The block is the stack's reply, kept until the
// last entry has been taken, or with fast TCP one of the library's own. All
// of it is the calling thread's own state.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "platform/kernel/os_syscall.h"
#include "src/frame/exchange.h"
#include "src/frame/log.h"
#include "src/frame/request.h"
#include "src/frame/state.h"
#include "src/frame/thread.h"

using namespace tcp_proto;

namespace tcp {
namespace {

static_assert(sizeof(BulkRecvEntry) == sizeof(BulkEntry), "the entry the stack reads");
constexpr uint32_t kEntrySize = sizeof(BulkRecvEntry);

ThreadInfo *bulk_thread(const char *op) {
  ThreadInfo *ti = tcp_api_get_thread_info();
  if (ti == nullptr) log_no_thread_info(op);
  return ti;
}

bool taken(const ThreadInfo *ti, int i) { return map_test(ti->bulk_taken, i); }

void take(ThreadInfo *ti, int i) {
  map_set(ti->bulk_taken, i);
  ti->bulk_count--;
}

uint32_t listed_total(const ThreadInfo *ti) {
  uint32_t sum = 0;
  for (int i = 0; i < ti->bulk_count; ++i) sum += ti->bulk_list[i].len;
  return sum;
}

// The stack's block against the listing: one entry for each listed one,
// for the same descriptor, none with more bytes than were wanted, and all
// the data inside the reply. False (logged) when it does not fit.
bool block_fits(const Request &req, const BulkRecvEntry *listed, uint32_t count) {
  if (req.result() != static_cast<int32_t>(count)) {
    syslog_log(kLogLevel, "zorn_recv_get_data: reply has %d entries for %u listed\n", req.result(), count);
    return false;
  }
  const uint8_t *block = req.bytes(kReplyDataOffset, size_t{count} * kEntrySize);
  if (block == nullptr) {
    syslog_log(kLogLevel, "zorn_recv_get_data: reply ends before its %u entries\n", count);
    return false;
  }
  uint64_t sum = 0;
  for (uint32_t i = 0; i < count; ++i) {
    BulkRecvEntry e;
    memcpy(&e, block + size_t{i} * kEntrySize, sizeof e);
    if (e.fd != listed[i].fd || e.len > listed[i].len) {
      syslog_log(kLogLevel, "zorn_recv_get_data: entry %u answers descriptor %u with %u bytes for %u of %u\n",
                 i, e.fd, e.len, listed[i].len, listed[i].fd);
      return false;
    }
    sum += e.len;
  }
  if (req.bytes(kReplyDataOffset + size_t{count} * kEntrySize, sum) == nullptr) {
    syslog_log(kLogLevel, "zorn_recv_get_data: entries claim %llu bytes the reply does not carry\n",
               static_cast<unsigned long long>(sum));
    return false;
  }
  return true;
}

int get_data_stack(ThreadInfo *ti) {
  uint32_t count = ti->bulk_count;
  Request req(OP_RECV_GET_DATA, static_cast<int32_t>(count));
  if (!req.ok()) return fail(ENOMEM);
  struct iovec piece = {ti->bulk_list, size_t{count} * kEntrySize};
  if (req.send(&piece, 1) == -1) return -1;
  if (req.wait() == -1) return -1;
  int err = req.error();
  if (err == 0 && !block_fits(req, ti->bulk_list, count)) err = EPROTO;
  if (err != 0) {
    // The listing is dropped: what the stack took from the sockets is lost
    // to this cycle either way, and a new one starts from nothing.
    ti->bulk_count = 0;
    req.release();
    return fail(err);
  }
  const uint8_t *block = req.bytes(kReplyDataOffset, size_t{count} * kEntrySize);
  memcpy(ti->bulk_list, block, size_t{count} * kEntrySize);
  ti->bulk_data = const_cast<uint8_t *>(block);
  ti->bulk_own_block = 0;
  memset(ti->bulk_taken, 0, sizeof ti->bulk_taken);
  ti->bulk_fetched = static_cast<uint16_t>(count);
  ti->bulk_ready = 1;
  req.keep(ti->bulk_saved_ref);
  return 0;
}

// One more entry in the thread's listing.
int list_entry(ThreadInfo *ti, uint16_t fd, int32_t len) {
  if (ti->bulk_ready) return fail(EPERM);
  if (ti->bulk_list == nullptr) {
    ti->bulk_list = static_cast<BulkRecvEntry *>(calloc(kBulkMax, kEntrySize));
    if (ti->bulk_list == nullptr) return fail(ENOMEM);
  }
  if (len < 0) return fail(EINVAL);
  // An entry holds 16 bits of length: a larger one is refused, not cut.
  if (ti->bulk_count >= kBulkMax || static_cast<uint32_t>(len) > kBulkLenMax ||
      listed_total(ti) + static_cast<uint32_t>(len) > kBulkTotalMax)
    return fail(E2BIG);
  BulkRecvEntry &e = ti->bulk_list[ti->bulk_count];
  memset(&e, 0, sizeof e);
  e.fd = fd;
  e.len = static_cast<uint16_t>(len);
  ti->bulk_count++;
  return 0;
}

// Up to len of fd's fetched bytes from offset into buf; the entry is taken
// once its last byte is, and the block released with the last entry.
int take_bytes(ThreadInfo *ti, int fd, void *buf, int32_t offset, size_t len) {
  if (ti->bulk_count == 0 || ti->bulk_list == nullptr || ti->bulk_fetched == 0 || ti->bulk_ready != 1)
    return fail(EPERM);
  if (offset < 0) return fail(EINVAL);
  size_t at = size_t{ti->bulk_fetched} * kEntrySize;
  int i = 0;
  for (; i < ti->bulk_fetched; ++i) {
    if (ti->bulk_list[i].fd == fd && !taken(ti, i)) break;
    at += ti->bulk_list[i].len;
  }
  if (i == ti->bulk_fetched) return fail(ENOMSG);
  const BulkRecvEntry &e = ti->bulk_list[i];
  int err = 0;
  int answer;
  if (e.status != 0) {
    take(ti, i);
    err = e.status;
    answer = -1;
  } else {
    uint32_t offs = static_cast<uint32_t>(offset);
    if (offs > e.len) return fail(EMSGSIZE);
    size_t left = e.len - offs;
    size_t n = len < left ? len : left;
    if (n > 0 && buf == nullptr) return fail(EFAULT);
    if (n > 0) memcpy(buf, ti->bulk_data + at + offs, n);
    if (offs + n == e.len) take(ti, i);
    answer = static_cast<int>(n);
  }
  if (ti->bulk_count == 0) tcp_bulk_release(ti);
  errno = err;
  return answer;
}

}  // namespace
}  // namespace tcp

using namespace tcp;

extern "C" {

TCP_API int zorn_recv_populate_fd(uint16_t fd, int32_t len) {
  ThreadInfo *ti = bulk_thread("zorn_recv_populate_fd");
  if (ti == nullptr) return -1;
  __atomic_store_n(&recvinfoptr, static_cast<void *>(ti), __ATOMIC_RELAXED);
  return list_entry(ti, fd, len);
}

TCP_API int zorn_recv_get_data(void) {
  ThreadInfo *ti = bulk_thread("zorn_recv_get_data");
  if (ti == nullptr) return -1;
  if (fast_tcp_enabled) return zorn_recv_get_data_fast_tcp();
  if (ti->bulk_count == 0 || ti->bulk_list == nullptr || ti->bulk_ready) return fail(EPERM);
  return get_data_stack(ti);
}

// With fast TCP a stream socket's bytes arrive on its own queue, so this
// fetch is one receive per listed descriptor, through this library's own
// recv (which waits on a blocking socket with nothing to read, as it does
// for any call), into a block of the library's own (bulk_own_block, freed
// by tcp_bulk_release): the entries, then each one's bytes. A receive that
// fails leaves its entry no bytes and its errno as the status; the others
// are fetched as ever. No reply is held on this road, so the thread's own
// is left alone.
TCP_API int zorn_recv_get_data_fast_tcp(void) {
  ThreadInfo *ti = bulk_thread("zorn_recv_get_data_fast_tcp");
  if (ti == nullptr) return -1;
  if (ti->bulk_count == 0 || ti->bulk_list == nullptr || ti->bulk_ready) return fail(EPERM);
  uint32_t count = ti->bulk_count;
  size_t head = size_t{count} * kEntrySize;
  uint8_t *block = static_cast<uint8_t *>(malloc(head + listed_total(ti)));
  if (block == nullptr) return fail(ENOMEM);
  int saved = errno;
  size_t at = head;
  for (uint32_t i = 0; i < count; ++i) {
    BulkRecvEntry &e = ti->bulk_list[i];
    ssize_t n = recv(e.fd, block + at, e.len, 0);
    if (n >= 0) {
      // recv never answers more than it was given room for.
      e.len = static_cast<uint16_t>(n);
      e.status = 0;
      at += static_cast<size_t>(n);
    } else {
      e.len = 0;
      e.status = static_cast<uint8_t>(errno);
    }
  }
  memcpy(block, ti->bulk_list, head);
  ti->bulk_data = block;
  ti->bulk_own_block = 1;
  memset(ti->bulk_taken, 0, sizeof ti->bulk_taken);
  ti->bulk_fetched = static_cast<uint16_t>(count);
  ti->bulk_ready = 1;
  errno = saved;
  return 0;
}

TCP_API int zorn_recv(int fd, void *buf, int32_t offset, size_t len) {
  ThreadInfo *ti = bulk_thread("zorn_recv");
  if (ti == nullptr) return -1;
  return take_bytes(ti, fd, buf, offset, len);
}

}  // extern "C"
