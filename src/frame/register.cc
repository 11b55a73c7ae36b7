#include "src/frame/register.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/kernel/os_syscall.h"
#include "platform/sys/sys.h"
#include "src/frame/clock.h"
#include "src/frame/exchange.h"
#include "src/frame/gate.h"
#include "src/frame/lifecycle.h"
#include "src/frame/log.h"
#include "src/frame/ready_page.h"
#include "src/frame/request.h"
#include "src/frame/state.h"
#include "src/frame/stats.h"
#include "src/frame/thread.h"
#include "src/ready/fast_tcp.h"

using namespace tcp_proto;

namespace tcp {

pthread_mutex_t init_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
int stack_lost;
int64_t next_register_ms;

void ptcpauto_env_set(int value) {
  ksink_snprintf(ptcpauto_env, sizeof ptcpauto_env, "%s=%d", "PTCPAUTO", value);
  putenv(ptcpauto_env);
}

int tcp_hello_probe() {
  Request req(OP_HELLO, 0);
  if (!req.ok()) return fail(ENOMEM);
  req->h.error = -1;
  // Probes of concurrent forks each get their own number.
  req->h.fd = static_cast<int32_t>(__atomic_add_fetch(&hello_seq, 1, __ATOMIC_RELAXED));
  if (req.send() == -1) return -1;
  const struct timeval limit = {30, 0};
  if (req.wait(false, &limit) == -1) return -1;
  if (req.error() != 0) return fail(req.error());
  return 0;
}

namespace {

// The tables, then the stream bitmap of the reply. The bitmap is read
// under one look at the lock, so that the descriptors the reply does not
// name cost nothing.
bool make_tables(const RegisterReply *reply) {
  if (!tables_create()) return false;
  if (reply->m.h.fd != 0) {
    uint32_t streams[kMapWords];
    {
      MapLock lock(false);
      memcpy(streams, stream_fd_map, sizeof streams);
    }
    for (int fd = 0; fd < FD_LIMIT; ++fd) {
      if (streams[fd / 32] == 0) {
        fd |= 31;
        continue;
      }
      if (!map_test(streams, fd)) continue;
      FdLockGuard guard(fd, "tcp_register");
      if (!guard.ok()) return false;
      SocketRecord *rec = socket_record(fd);
      if (rec == nullptr) {
        count(kStatNoRecord);
        continue;
      }
      rec->type = 1;
      guard.unlock();
      MapLock lock(true);
      map_clear(stream_fd_map, fd);
    }
  }
  return true;
}

// Registers the process (OP_REGISTER) and builds the descriptor tables
// from the bitmaps of the reply.
bool request_register(uint32_t flags, const uint32_t *parent_tgid) {
  Request req(OP_REGISTER, 0);
  if (!req.ok()) return false;
  req->h.error = -1;
  if ((flags & kRegisterChild) && parent_tgid != nullptr) req->b.reg.parent_tgid = *parent_tgid;
  ksink_strcpy(req->b.reg.name, sizeof req->b.reg.name, process_name);
  req->b.reg.flags = flags | (getenv("ZORN_TCP_PERF") != nullptr ? kRegisterTcpPerf : 0);
  if (req.call() == -1 || req.error() != 0) return false;
  // The bitmaps are only looked at in a reply that carries them.
  const RegisterReply *r = req.reply_as<RegisterReply>();
  if (r == nullptr) {
    syslog_log(kLogLevel, "tcp_register: short registration reply\n");
    return false;
  }
  {
    MapLock lock(true);
    memcpy(proxy_fd_map, r->proxy_map, sizeof proxy_fd_map);
    memcpy(queue_fd_map, r->queue_map, sizeof queue_fd_map);
    memcpy(stream_fd_map, r->stream_map, sizeof stream_fd_map);
  }
  ready_page_attach(req.take_fd());
  // Sockets the process kept through a reset connection are its own again
  // when the stack still answers for them.
  if (__atomic_load_n(&stale_fd_count, __ATOMIC_RELAXED) != 0) unstale_marked_sockets();
  return make_tables(r);
}

int register_locked(const char *name, uint32_t flags, const uint32_t *parent_tgid) {
  init_in_progress = 1;
  global_socket_vdc = sysmgr_vdc_get();
  if (!thread_key_create()) {
    init_in_progress = 0;
    return 0;
  }
  if (getenv("ZORN_LARGE_SOCKETS") != nullptr) large_sockets = 1;
  if (getenv("ZORN_COMPAT") != nullptr) {
    compat_mode = 1;
  } else {
    struct stat64 st;
    compat_mode = stat64("/kelp/sbin", &st) != 0 ? 1 : 0;
  }
  if (main_pid == 0 && !(flags & kRegisterChild))
    ksink_atfork(tcp_fork_prepare, tcp_fork_parent, child_init);
  // thread_list holds the records under thread_info_key, and the key
  // outlives a teardown: the threads alive now keep their records and stay
  // listed. In a forked child child_init has dropped the records of the
  // threads that do not exist.
  main_pid = getpid();
  main_epid = ksink_get_epid(main_pid);
  msg_tgid = 0;

  char derived[32];
  const char *chosen = name;
  if (chosen == nullptr || chosen[0] == '\0') {
    if (ksink_get_name_by_pid(main_pid, derived, sizeof derived) == 0)
      ksink_snprintf(derived, sizeof derived, "tcp_clt_%d", static_cast<int>(main_pid));
    chosen = derived;
  }
  memset(process_name, 0, sizeof process_name);
  ksink_strcpy(process_name, 33, chosen);

  {
    MapLock lock(true);
    memset(proxy_fd_map, 0, sizeof proxy_fd_map);
    memset(queue_fd_map, 0, sizeof queue_fd_map);
    memset(stream_fd_map, 0, sizeof stream_fd_map);
  }
  stats_share();
  stats_clear();

  bool ok = tcp_hello_probe() == 0 && request_register(flags, parent_tgid);
  if (!ok) {
    // A forked child must not read its parent's page.
    ready_page_detach();
    // The calling thread's context and queue go; the key stays, because
    // the other threads' records still hang on it.
    thread_info_destroy(nullptr);
    init_in_progress = 0;
    return 0;
  }
  tcp_setup_done = 1;
  stack_lost = 0;
  stack_sees_own_pid = msg_tgid == static_cast<uint32_t>(main_pid) ? 1 : 0;
  fast_tcp_after_register((flags & kRegisterChild) != 0);
  init_in_progress = 0;
  return 1;
}

}  // namespace

int tcp_register(const char *name, uint32_t flags, const uint32_t *parent_tgid) {
  pthread_mutex_lock(&init_lock);
  int answer;
  if (init_in_progress || tcp_setup_done) {
    answer = 1;
  } else if (fork_registration_owed) {
    // A forked child registers as its parent's child, whoever asks. The
    // mark goes only once the registration has ended, so that another
    // thread's gate meanwhile waits for it here instead of going on as
    // unregistered.
    answer = register_locked(nullptr, kRegisterChild, &owed_parent_tgid);
    fork_registration_owed = 0;
    child_registration_done(answer);
  } else {
    answer = register_locked(name, flags, parent_tgid);
  }
  pthread_mutex_unlock(&init_lock);
  if (!xinetd_fast_tcp &&
      (strcmp(process_name, "zorn_Xssh") == 0 || strcmp(process_name, "zorn-xinetddd") == 0))
    xinetd_fast_tcp = 1;
  return answer;
}

void tcp_stack_lost(uint32_t epoch) {
  ErrnoSaver keep;
  pthread_mutex_lock(&init_lock);
  if (epoch == __atomic_load_n(&stack_epoch, __ATOMIC_ACQUIRE)) {
    __atomic_store_n(&stack_epoch, epoch + 1, __ATOMIC_RELEASE);
    if (tcp_setup_done) {
      tcp_setup_done = 0;
      stack_lost = 1;
      fast_tcp_stack_lost();
      ready_page_detach();
      uint32_t n = stale_all_sockets();
      syslog_log(kLogLevel, "tcp_stack_lost: the connection to the stack was reset; %u sockets answer "
                            "ECONNRESET until closed\n", n);
    }
  }
  pthread_mutex_unlock(&init_lock);
}

int ptcpauto_gate_slow() {
  // A child that failed its registration goes on as a process that never
  // registered: PTCPAUTO may still have it register afresh.
  if (fork_registration_owed && tcp_register(nullptr, 0, nullptr) == 1) return 0;
  const char *value = getenv("PTCPAUTO");
  if (value == nullptr || strtol(value, nullptr, 10) == 0) {
    ptcpauto_check = 0;
    return 0;
  }
  if (tcp_setup_done) return 0;
  // A process whose stack went looks for the next one, but at most once a
  // quiet interval, and its calls go on without a stack meanwhile: its
  // files and pipes are the kernel's, and only its sockets were the
  // stack's (those answer ECONNRESET).
  bool lost = __atomic_load_n(&stack_lost, __ATOMIC_RELAXED) != 0;
  int64_t now = 0;
  if (lost) {
    now = monotonic_ns() / 1000000;
    if (now < __atomic_load_n(&next_register_ms, __ATOMIC_RELAXED)) return 0;
  }
  if (tcp_clt_init(nullptr) != 0) return 0;
  if (lost) {
    __atomic_store_n(&next_register_ms, now + kStackQuietMs, __ATOMIC_RELAXED);
    return 0;
  }
  errno = EACCES;
  return -1;
}

}  // namespace tcp

using namespace tcp;

extern "C" {

TCP_API int tcp_clt_init(const char *name) {
  ErrnoSaver keep;
  return tcp_register(name, 0, nullptr);
}

TCP_API int tcp_setup(const char *name) { return tcp_clt_init(name); }

TCP_API void tcp_teardown(void) {
  ErrnoSaver keep;
  pthread_mutex_lock(&init_lock);
  {
    // OP_UNREGISTER is the header alone, and its answer is not awaited.
    Request req(OP_UNREGISTER, 0, 0);
    if (req.ok() && tcp_setup_done) {
      tcp_setup_done = 0;
      ptcpauto_env_set(0);
      req.send();
    }
  }
  pthread_mutex_unlock(&init_lock);
}

TCP_API int tcp_is_setup_done(void) {
  // A forked child that owes its registration is one the stack already
  // serves: it registers now rather than answer otherwise.
  if (fork_registration_owed) {
    ErrnoSaver keep;
    tcp_register(nullptr, 0, nullptr);
  }
  return tcp_setup_done;
}

}  // extern "C"
