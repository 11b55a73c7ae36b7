#include "src/frame/lifecycle.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/kernel/os_syscall.h"
#include "platform/sys/sys.h"
#include "src/frame/exchange.h"
#include "src/frame/gate.h"
#include "src/frame/log.h"
#include "src/frame/register.h"
#include "src/frame/request.h"
#include "src/frame/state.h"
#include "src/frame/stats.h"
#include "src/frame/thread.h"
#include "src/ready/fast_tcp.h"

using namespace tcp_proto;

namespace tcp {

int fork_registration_owed;
uint32_t owed_parent_tgid;
int stack_sees_own_pid;

namespace {

using Handler = void (*)(void *);

constexpr unsigned kEntryMarker = 1;

struct AtforkEntry {
  unsigned flags;
  Handler fn;
  AtforkEntry *next;
  AtforkEntry *prev;
};

struct AtforkList {
  AtforkEntry *head;
  AtforkEntry *tail;
};

// fork_lock guards the three lists and the markers; handlers run without it.
pthread_mutex_t fork_lock = PTHREAD_MUTEX_INITIALIZER;
AtforkList prepare_list;
AtforkList parent_list;
AtforkList child_list;

void push_head(AtforkList *l, AtforkEntry *e) {
  e->prev = nullptr;
  e->next = l->head;
  if (l->head) l->head->prev = e; else l->tail = e;
  l->head = e;
}

void push_tail(AtforkList *l, AtforkEntry *e) {
  e->next = nullptr;
  e->prev = l->tail;
  if (l->tail) l->tail->next = e; else l->head = e;
  l->tail = e;
}

void unlink_entry(AtforkList *l, AtforkEntry *e) {
  if (e->prev) e->prev->next = e->next; else l->head = e->next;
  if (e->next) e->next->prev = e->prev; else l->tail = e->prev;
}

// The first entry from e on that is not another run's marker. Called under
// fork_lock: a marker lives on its run's stack and is unlinked, under the
// lock, whenever that run ends, so a walk never stands on a marker but its
// own.
AtforkEntry *skip_markers(AtforkEntry *e, const AtforkEntry *own) {
  while (e != own && (e->flags & kEntryMarker)) e = e->next;
  return e;
}

// Handlers added while the list runs land behind the marker and wait for
// the next fork. Entries are never freed, so only the links are read under
// the lock; the handlers run without it.
void run_atfork_list(AtforkList *l, void *arg) {
  AtforkEntry marker = {kEntryMarker, nullptr, nullptr, nullptr};
  pthread_mutex_lock(&fork_lock);
  push_tail(l, &marker);
  AtforkEntry *e = skip_markers(l->head, &marker);
  pthread_mutex_unlock(&fork_lock);
  while (e != &marker) {
    e->fn(arg);
    if (tsp_should_sched_yield()) sched_yield();
    pthread_mutex_lock(&fork_lock);
    e = skip_markers(e->next, &marker);
    pthread_mutex_unlock(&fork_lock);
  }
  pthread_mutex_lock(&fork_lock);
  unlink_entry(l, &marker);
  pthread_mutex_unlock(&fork_lock);
}

// In a forked child, the markers of runs that other threads of the parent
// were making: those runs never end there, and their stacks may be given
// to new threads.
void drop_markers(AtforkList *l) {
  for (AtforkEntry *e = l->head; e != nullptr;) {
    AtforkEntry *next = e->next;
    if (e->flags & kEntryMarker) unlink_entry(l, e);
    e = next;
  }
}

void close_pair(int fds[2]) {
  fds[0] = fds[1] = -1;
}

// Guards the numbers of the threads' fork pipes (ThreadInfo::fork_pipe)
// together with the descriptors: a number is recorded exactly while its
// pipe end is open. A child forked by one thread closes the numbers it
// finds recorded for the other threads; a number closed first and forgotten
// after could meanwhile be the kernel's answer to another thread's open
// (its request queue, a file of the application), which that child would
// then lose. fork holds the lock around the kernel's fork, and the pipes'
// numbers are recorded and closed under it; it is held across no request
// and taken before the transport's fork lock and before a descriptor lock,
// never after.
pthread_mutex_t fork_pipe_lock = PTHREAD_MUTEX_INITIALIZER;

void close_fork_pipe_end(ThreadInfo *ti, int end) {
  pthread_mutex_lock(&fork_pipe_lock);
  int fd = ti->fork_pipe[end];
  ti->fork_pipe[end] = -1;
  if (fd != -1) close(fd);
  pthread_mutex_unlock(&fork_pipe_lock);
}

// Reads the compat-mode report of the child (its thread-group id, written
// once it has registered) into tgid, and closes the pipe. Left unread, the
// pipe would outlive the fork and the child could write into a pipe with
// no reader, which kills it with SIGPIPE.
void take_child_report(ThreadInfo *ti, uint32_t *tgid) {
  if (ti == nullptr || ti->fork_pipe[0] == -1) return;
  close_fork_pipe_end(ti, 1);
  // The report may be interrupted by a signal (another child's SIGCHLD,
  // say): give up only at the end of the pipe.
  uint32_t value;
  ssize_t n;
  do {
    n = read(ti->fork_pipe[0], &value, sizeof value);
  } while (n == -1 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof value)) *tgid = value;
  close_fork_pipe_end(ti, 0);
}

// After a failed fork nobody reads or writes the prepare handler's pipe.
void drop_fork_pipe() {
  if (!tcp_setup_done) return;
  ThreadInfo *ti = tcp_api_get_thread_info();
  if (ti == nullptr || ti->fork_pipe[0] == -1) return;
  close_fork_pipe_end(ti, 0);
  close_fork_pipe_end(ti, 1);
}

template <class Lock>
void make_afresh(Lock *lock, const Lock &fresh) {
  // An unused lock already looks like its initialiser; leaving it alone
  // spares the child a copy of every page of the descriptor locks.
  if (memcmp(lock, &fresh, sizeof fresh) != 0) memcpy(lock, &fresh, sizeof fresh);
}

// In the child only the forking thread exists. A lock that another thread
// of the parent held at the fork would never be given back, and the
// child's registration, or any call on the descriptor concerned, would
// wait for it for ever; a registration that thread was running will not
// end either. The forking thread holds none of these (fork is an entry
// point of its own), so all are made afresh, and the other threads' runs
// of the handler lists are forgotten. What a vanished holder was changing
// stays as it was; the child's registration rewrites the bitmaps and the
// thread list.
void reset_in_child() {
  static const pthread_mutex_t plain = PTHREAD_MUTEX_INITIALIZER;
  static const pthread_mutex_t recursive = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
  static const pthread_rwlock_t rw = PTHREAD_RWLOCK_INITIALIZER;
  make_afresh(&fork_lock, plain);
  make_afresh(&fork_pipe_lock, plain);
  drop_markers(&prepare_list);
  drop_markers(&parent_list);
  drop_markers(&child_list);
  make_afresh(&init_lock, recursive);
  make_afresh(&thread_list_lock, recursive);
  make_afresh(&socket_seq_lock, recursive);
  make_afresh(&ctrl_queue_lock, recursive);
  make_afresh(&fd_map_lock, rw);
  make_afresh(&library_fd_lock, plain);
  // Of the descriptor locks only those ever taken can be held; the others
  // are as they were made, and the child need not look at all 9984.
  if (fd_lock_table != nullptr) {
    for (int w = 0; w < kMapWords; ++w) {
      for (uint32_t used = fd_lock_used[w]; used != 0; used &= used - 1) {
        int fd = w * 32 + __builtin_ctz(used);
        make_afresh(&fd_lock_table[fd].mutex, recursive);
        if (fd_lock_table[fd].owner_tid != static_cast<pthread_t>(-1))
          fd_lock_table[fd].owner_tid = static_cast<pthread_t>(-1);
      }
    }
  }
  init_in_progress = 0;
  // The other threads' hand-shake pipes. A parent whose own child dies
  // before it reports waits for the end of its pipe, which a copy kept
  // here would hold off for as long as this child lives.
  for (RQueueLink *l = thread_list.head; l != nullptr; l = l->next) {
    ThreadInfo *ti = reinterpret_cast<ThreadInfo *>(l);
    if (pthread_equal(ti->tid, pthread_self()) || ti->fork_pipe[0] == -1) continue;
    os_syscall_close(ti->fork_pipe[0]);
    if (ti->fork_pipe[1] != -1) os_syscall_close(ti->fork_pipe[1]);
    close_pair(ti->fork_pipe);
  }
}

}  // namespace

pid_t libc_fork() {
  static pid_t (*real)();
  auto fn = libc_next("fork", &real);
  if (fn == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return fn();
}

void tcp_fork_prepare(void *) {
  if (!tcp_setup_done) return;
  ThreadInfo *ti = tcp_api_get_thread_info();
  if (ti == nullptr) return;
  close_pair(ti->fork_pipe);
  ti->fork_tgid = tcp_thread_tgid();
  if (!compat_mode) return;
  // The hand-shake carries the child's id as the hub sees it, which the
  // kernel's id of the child is when the hub sees this process under its
  // own: nothing then needs to come back from the child.
  if (stack_sees_own_pid) return;
  // Made outside the lock: pipe may tell the stack to forget a stale mark,
  // and no lock is held across an exchange. A fork by another thread in
  // between gives its child copies it does not know of; they can only keep
  // this thread from seeing the end of its pipe while that child lives,
  // should this fork's child die before it reports.
  int fds[2];
  if (pipe(fds) != 0) {
    count(kStatForkParentUnregistered);
    return;
  }
  pthread_mutex_lock(&fork_pipe_lock);
  ti->fork_pipe[0] = fds[0];
  ti->fork_pipe[1] = fds[1];
  pthread_mutex_unlock(&fork_pipe_lock);
}

namespace {

// Tells the stack of the new child (OP_FORK). 0, or the errno of the
// failure; *unreached says that the request could not be sent.
int announce_child(uint32_t announced, bool *unreached) {
  *unreached = false;
  Request req(OP_FORK, 0);
  if (!req.ok()) {
    count(kStatForkNoBuffer);
    return ENOMEM;
  }
  req->b.i.value = static_cast<int32_t>(announced);
  if (req.send() == -1) {
    count(kStatForkSendFailed);
    *unreached = true;
    return errno;
  }
  if (req.wait() == -1) {
    count(kStatForkWaitFailed);
    return errno;
  }
  count(kStatForkAnswered);
  return req.error();
}

}  // namespace

void tcp_fork_parent(void *arg) {
  const pid_t child = *static_cast<pid_t *>(arg);
  if (!tcp_setup_done) {
    count(kStatForkParentUnregistered);
    return;
  }
  // The stack knows the child by the id its queue showed the hub, which
  // the child reports when that is not the kernel's (the hand-shake), once
  // it has registered. The kernel's id stays the one that is killed: it
  // names this process's child whatever the hub saw.
  ThreadInfo *ti = tcp_api_get_thread_info();
  bool handshake = ti != nullptr && ti->fork_pipe[0] != -1;
  // Without the hand-shake no probe of the stack goes first, so that the
  // announcement is the fork's only round trip: its own wait asks the stack
  // whether it lives when it has been quiet, and a stack that cannot be
  // reached is told by the send. Such a stack leaves the fork standing, as
  // a failed probe does; the child is killed when the stack refuses it or
  // does not answer.
  bool probed = !handshake || tcp_hello_probe() == 0;
  uint32_t announced = static_cast<uint32_t>(child);
  take_child_report(ti, &announced);
  if (!probed) return;
  bool unreached;
  if (announce_child(announced, &unreached) == 0) {
    count(kStatForkParentDone);
    return;
  }
  if (unreached && !handshake) return;
  count(kStatForkChildKilled);
  kill(child, SIGKILL);
  // Interrupted, the wait would leave the killed child behind.
  while (waitpid(child, nullptr, 0) == -1 && errno == EINTR) {
  }
  count(kStatForkParentDone);
}

void child_init(void *) {
  if (!tcp_setup_done) {
    count(kStatChildInitUnregistered);
    return;
  }
  ThreadInfo *ti = tcp_api_get_thread_info();
  if (ti == nullptr) return;
  int pipe_fds[2] = {-1, -1};
  if (ti->fork_pipe[0] != -1) {
    pipe_fds[0] = ti->fork_pipe[0];
    pipe_fds[1] = ti->fork_pipe[1];
    close_pair(ti->fork_pipe);
  }
  tcp_setup_done = 0;
  uint32_t parent = ti->fork_tgid;
  // The records of the parent's other threads go while the forking thread
  // is the child's only one: the child may have threads of its own by the
  // time it registers.
  thread_list_restart();
  // Fast TCP sockets carry windows and a control queue of the process's
  // own, which the child's registration makes afresh: such a child
  // registers at once.
  if (pipe_fds[0] == -1 && !fast_tcp_enabled) {
    // The parent announces the child by the kernel's id and waits for
    // nothing from it; the stack holds the child's copy of the sockets from
    // that announcement on, and the child registers at the gate of its
    // first call of the library. Until then it counts on a page of its own.
    stats_unshare();
    owed_parent_tgid = parent;
    fork_registration_owed = 1;
    count(kStatChildInitDone);
    return;
  }
  child_registration_done(tcp_register(nullptr, kRegisterChild, &parent));
  if (pipe_fds[0] == -1) return;
  close(pipe_fds[0]);
  uint32_t tgid = tcp_thread_tgid();
  ssize_t n;
  do {
    n = write(pipe_fds[1], &tgid, sizeof tgid);
  } while (n == -1 && errno == EINTR);
  close(pipe_fds[1]);
}

void child_registration_done(int registered) {
  if (registered == 0) {
    count(kStatChildInitFailed);
    puts("child_init: exiting..");
  }
  count(kStatChildInitDone);
}

}  // namespace tcp

using namespace tcp;

extern "C" {

TCP_API int ksink_atfork(void (*prepare)(void *), void (*parent)(void *), void (*child)(void *)) {
  // Entries that go on no list would be lost.
  if (prepare == nullptr && parent == nullptr && child == nullptr) return 0;
  AtforkEntry *e = static_cast<AtforkEntry *>(calloc(3, sizeof(AtforkEntry)));
  if (e == nullptr) return ENOMEM;
  e[0].fn = prepare;
  e[1].fn = parent;
  e[2].fn = child;
  pthread_mutex_lock(&fork_lock);
  if (prepare) push_head(&prepare_list, &e[0]);
  if (parent) push_tail(&parent_list, &e[1]);
  if (child) push_tail(&child_list, &e[2]);
  pthread_mutex_unlock(&fork_lock);
  return 0;
}

TCP_API pid_t fork(void) {
  // A process that PTCPAUTO would register at its next call registers
  // now: its child then registers as its child and inherits the stack's
  // view of its sockets, which a child registering on its own, later,
  // would not. A shell's vfork may be the first call it makes. A failed
  // registration leaves the fork as it would be unregistered.
  ptcpauto_gate();
  run_atfork_list(&prepare_list, nullptr);
  pthread_mutex_lock(&fork_pipe_lock);
  pid_t pid = libc_fork();
  if (pid >= 0) fork_happened();
  if (pid != 0) {
    ErrnoSaver keep;
    pthread_mutex_unlock(&fork_pipe_lock);
  }
  if (pid == 0) {
    reset_in_child();
    run_atfork_list(&child_list, nullptr);
  } else if (pid > 0) {
    ErrnoSaver keep;
    sched_yield();
    // The handlers get a copy: fork answers the kernel's id whatever they
    // do with theirs.
    pid_t child = pid;
    run_atfork_list(&parent_list, &child);
  } else {
    ErrnoSaver keep;
    drop_fork_pipe();
  }
  return pid;
}

TCP_API pid_t vfork(void) { return fork(); }

TCP_API int daemon(int nochdir, int noclose) {
  pid_t pid = fork();
  if (pid == -1) return -1;
  if (pid != 0) _exit(0);
  if (setsid() == -1) return -1;
  if (nochdir == 0) {
    // As the C library's daemon does, a failed chdir is not reported.
    int rc = chdir("/");
    (void)rc;
  }
  if (noclose != 0) return 0;
  int fd = open("/dev/null", O_RDWR, 0);
  if (fd == -1) return 0;
  dup2(fd, 0);
  dup2(fd, 1);
  dup2(fd, 2);
  if (fd > 2) close(fd);
  return 0;
}

}  // extern "C"
