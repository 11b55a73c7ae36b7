#include "src/frame/thread.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "platform/mts/mts.h"
#include "src/frame/log.h"
#include "src/frame/state.h"

namespace tcp {

RQueue thread_list;
pthread_mutex_t thread_list_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
int ctrl_queue_fd = -1;
uint32_t stack_epoch;

namespace {

pthread_key_t thread_info_key;
int thread_key_valid;

}  // namespace

bool thread_key_create() {
  // The key is made once per process image and kept by later
  // registrations, failed ones included, so that a thread's context (and
  // its queue) survives a teardown and the re-registration of a forked
  // child instead of being orphaned under a key nobody reads any more.
  if (thread_key_valid) return true;
  int rc = pthread_key_create(&thread_info_key, thread_info_destroy);
  if (rc != 0) {
    errno = rc;
    syslog_log(kLogLevel, "pthread_key_create failed, err %s\n", strerror(rc));
    return false;
  }
  thread_key_valid = 1;
  return true;
}

void thread_list_restart() {
  pthread_mutex_lock(&thread_list_lock);
  void *own = thread_key_valid ? pthread_getspecific(thread_info_key) : nullptr;
  // The other records belong to threads of the parent that do not exist
  // here: their queues (which the transport gave the child afresh) and
  // their buffers are given back, not left open for the child's life.
  RQueueLink *l = thread_list.head;
  while (l != nullptr) {
    ThreadInfo *ti = reinterpret_cast<ThreadInfo *>(l);
    l = l->next;
    if (ti == own) continue;
    if (ti->qh != -1) mts_unbind(ti->qh, 0);
    free(ti->msg_buf);
    free(ti->ctrl_batch);
    tcp_bulk_release(ti);
    free(ti->bulk_list);
    free(ti);
  }
  rqueue_init(&thread_list);
  if (own != nullptr) renqueue(&thread_list, own);
  pthread_mutex_unlock(&thread_list_lock);
}

ThreadInfo *tcp_api_get_thread_info() {
  if (!thread_key_valid) {
    errno = EACCES;
    return nullptr;
  }
  void *v = pthread_getspecific(thread_info_key);
  if (v != nullptr) return static_cast<ThreadInfo *>(v);
  ThreadInfo *ti = static_cast<ThreadInfo *>(calloc(1, sizeof(ThreadInfo)));
  if (ti == nullptr) return nullptr;
  int rc = pthread_setspecific(thread_info_key, ti);
  if (rc != 0) {
    errno = rc;
    syslog_log(kLogLevel, "pthread_setspecific failed, err %s\n", strerror(rc));
    free(ti);
    return nullptr;
  }
  ti->qh = -1;
  ti->tid = pthread_self();
  ti->ctrl_batch_index = 0;
  ti->fork_pipe[0] = ti->fork_pipe[1] = -1;
  pthread_mutex_lock(&thread_list_lock);
  renqueue(&thread_list, ti);
  pthread_mutex_unlock(&thread_list_lock);
  return ti;
}

TcpMsg *tcp_msg_alloc() {
  ThreadInfo *ti = tcp_api_get_thread_info();
  if (ti == nullptr) {
    log_no_thread_info("tcp_msg_alloc");
    return nullptr;
  }
  if (ti->msg_buf == nullptr) {
    ti->msg_buf = static_cast<TcpMsg *>(malloc(sizeof(TcpMsg)));
    if (ti->msg_buf == nullptr) return nullptr;
  }
  memset(ti->msg_buf, 0, sizeof(TcpMsg));
  return ti->msg_buf;
}

void thread_info_destroy(void *record) {
  ThreadInfo *ti = static_cast<ThreadInfo *>(record);
  if (ti == nullptr) {
    if (!thread_key_valid) return;
    ti = static_cast<ThreadInfo *>(pthread_getspecific(thread_info_key));
    if (ti == nullptr) return;
    pthread_setspecific(thread_info_key, nullptr);
  }
  if (ti->ref_valid) mts_drop(ti->qh, ti->reply_ref);
  tcp_bulk_release(ti);
  if (ti->ctrl_batch_index != 0) {
    const uint32_t arg[2] = {ti->ctrl_batch_index, 1};
    mts_drop_generic(ctrl_queue_fd, ti->ctrl_batch, arg);
  }
  // Off the list before the queue's number is given back: once the number
  // is free, another thread may get it for a descriptor that close must
  // treat as its own.
  pthread_mutex_lock(&thread_list_lock);
  runqueue(&thread_list, ti);
  pthread_mutex_unlock(&thread_list_lock);
  if (ti->qh != -1) mts_unbind(ti->qh, 0);
  free(ti->msg_buf);
  free(ti->ctrl_batch);
  free(ti->bulk_list);
  free(ti);
}

void tcp_bulk_release(ThreadInfo *ti) {
  // Which kind of block it is was recorded when it was made: fast TCP may
  // have been switched on since.
  if (ti->bulk_ready) {
    if (ti->bulk_own_block)
      free(ti->bulk_data);
    else
      mts_drop(ti->qh, ti->bulk_saved_ref);
  }
  ti->bulk_data = nullptr;
  ti->bulk_own_block = 0;
  ti->bulk_ready = 0;
  ti->bulk_fetched = 0;
  ti->bulk_count = 0;
}

bool fd_is_thread_queue(int fd) {
  if (fd < 0) return false;
  bool found = false;
  pthread_mutex_lock(&thread_list_lock);
  for (RQueueLink *l = thread_list.head; l != nullptr; l = l->next) {
    if (reinterpret_cast<ThreadInfo *>(l)->qh == fd) {
      found = true;
      break;
    }
  }
  pthread_mutex_unlock(&thread_list_lock);
  return found;
}

int move_library_queue(int fd) {
  if (fd < 0 || (fd != ctrl_queue_fd && !fd_is_thread_queue(fd))) return 0;
  int nfd = mts_move(fd);
  if (nfd < 0) return -1;
  // A thread waiting on the old number in the kernel finishes its wait on
  // the same queue; its next call finds the new number.
  pthread_mutex_lock(&thread_list_lock);
  for (RQueueLink *l = thread_list.head; l != nullptr; l = l->next) {
    ThreadInfo *ti = reinterpret_cast<ThreadInfo *>(l);
    if (ti->qh == fd) ti->qh = nfd;
  }
  if (ctrl_queue_fd == fd) ctrl_queue_fd = nfd;
  pthread_mutex_unlock(&thread_list_lock);
  return 0;
}

}  // namespace tcp
