// The per-thread context: each thread's own request queue, request buffer,
// awaited token and held reply, made on the thread's first need and given
// back when the thread ends.
#ifndef TCP_FRAME_THREAD_H
#define TCP_FRAME_THREAD_H

#include <pthread.h>
#include <stdint.h>

#include "platform/sys/sys.h"
#include "tcp_clt/protocol.h"
#include "tcp_clt/tcp_clt.h"

namespace tcp {

constexpr size_t kCtrlBatchSize = 1450;  // 50 handles of 29 bytes

struct ThreadInfo {
  RQueueLink link;
  int32_t qh;
  pthread_t tid;
  TcpMsg *msg_buf;
  uint32_t rr_token;
  uint8_t reply_ref[29];
  uint8_t *ctrl_batch;
  uint32_t ref_valid;
  uint16_t bulk_count;
  uint16_t bulk_fetched;
  uint8_t bulk_saved_ref[29];
  uint8_t *bulk_data;
  BulkRecvEntry *bulk_list;  // kBulkMax entries, made on the first listing
  uint32_t bulk_ready;
  // Which fetched entries zorn_recv has finished, one bit each: the entry
  // keeps its descriptor, so that descriptor 0 is listed like any other.
  uint32_t bulk_taken[(tcp_proto::kBulkMax + 31) / 32];
  // The fetched block is the library's own allocation, not a kept reply.
  uint8_t bulk_own_block;
  int32_t fork_pipe[2];
  uint32_t ctrl_batch_index;
  uint32_t fork_tgid;
  uint32_t qh_epoch;  // stack_epoch when qh was bound
};

// thread_list: every live ThreadInfo, under thread_list_lock (recursive;
// may be taken while a descriptor lock is held, never the reverse).
extern RQueue thread_list;
extern pthread_mutex_t thread_list_lock;

// Creates thread_info_key when it does not exist; answers false when the
// key cannot be made (errno from pthread_key_create).
bool thread_key_create();
// Empties thread_list but for the calling thread's own record (a forked
// child, whose only thread is the caller).
void thread_list_restart();

ThreadInfo *tcp_api_get_thread_info();
TcpMsg *tcp_msg_alloc();
void thread_info_destroy(void *record);

// Gives back the thread's fetched bulk block (the kept reply, or the
// library's own block) and ends its bulk cycle: nothing listed, nothing
// fetched.
void tcp_bulk_release(ThreadInfo *ti);

// True when fd is some thread's request queue (walks thread_list).
bool fd_is_thread_queue(int fd);

// Counts the stacks this process has lost: a thread's queue bound under an
// earlier count is a connection to a stack that has gone, and is replaced
// on its next use.
extern uint32_t stack_epoch;

// Moves a thread's request queue or the control queue off fd, which the
// application is about to make a descriptor of its own (a dup2 onto it),
// to the lowest free number. 0 when fd is neither or the queue moved; -1
// with errno when it could not move.
int move_library_queue(int fd);

// The process's fast TCP control queue; -1 until it is bound.
extern int ctrl_queue_fd;

}  // namespace tcp

#endif
