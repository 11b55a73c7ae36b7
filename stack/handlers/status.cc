// tcpclt's requests: OP_STACK_STATUS (the stack, its processes and every
// socket, from stackd's own tables) and OP_READ_STATS (one process's
// counters, read from the memfd its library shares).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "platform/mts/log.h"
#include "platform/mts/mts.h"
#include "stack/handlers/common.h"
#include "stack/handlers/handlers.h"

namespace stackd {

using namespace tcp_proto;

namespace {

template <size_t N>
void copy_string(char (&dst)[N], const std::string &src) {
  size_t n = src.size() < N - 1 ? src.size() : N - 1;
  memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

// What the host kernel says of a socket: its TCP state, its addresses and
// the bytes queued each way (for a listening socket, like ss: the
// connections waiting to be accepted and the backlog).
void describe(const Socket &s, StatusSocket *out) {
  out->domain = s.domain;
  out->type = s.type;
  out->protocol = s.protocol;
  out->queue_sap = s.queue_sap;
  // A stream socket whose descriptor is its own queue is a fast TCP one.
  out->flags = (s.queue_sap != 0 ? kSockQueueBacked : 0) |
               (s.queue_sap != 0 && s.type == SOCK_STREAM ? kSockFastTcp : 0) |
               (s.listening ? kSockListening : 0) | (s.nonblock ? kSockNonblocking : 0) |
               (s.connecting ? kSockConnecting : 0);
  socklen_t len = sizeof out->local;
  if (getsockname(s.host, reinterpret_cast<struct sockaddr *>(out->local), &len) == 0)
    out->local_len = len < sizeof out->local ? len : sizeof out->local;
  len = sizeof out->remote;
  if (getpeername(s.host, reinterpret_cast<struct sockaddr *>(out->remote), &len) == 0)
    out->remote_len = len < sizeof out->remote ? len : sizeof out->remote;
  bool tcp = s.type == SOCK_STREAM && (s.domain == AF_INET || s.domain == AF_INET6);
  struct tcp_info ti;
  socklen_t tl = sizeof ti;
  if (tcp && getsockopt(s.host, IPPROTO_TCP, TCP_INFO, &ti, &tl) == 0) {
    out->state = ti.tcpi_state;
    if (ti.tcpi_state == TCP_LISTEN) {
      out->recv_q = ti.tcpi_unacked;
      out->send_q = ti.tcpi_sacked;
      return;
    }
  }
  int n = 0;
  if (ioctl(s.host, SIOCINQ, &n) == 0 && n > 0) out->recv_q = static_cast<uint32_t>(n);
  n = 0;
  if (ioctl(s.host, SIOCOUTQ, &n) == 0 && n > 0) out->send_q = static_cast<uint32_t>(n);
  out->send_q += static_cast<uint32_t>(s.unsent.bytes);
}

// The library's counter memfd among pid's descriptors, opened through
// /proc; -1 with errno (ENODATA when there is none).
int open_stats_memfd(pid_t pid) {
  std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR *d = opendir(fds.c_str());
  if (d == nullptr) {
    // A process that has ended, and is not forgotten yet, has no /proc.
    if (errno == ENOENT) errno = ESRCH;
    return -1;
  }
  std::string want = std::string("/memfd:") + kStatsMemfdName + " (deleted)";
  int found = -1;
  int err = ENODATA;
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string link = fds + "/" + e->d_name;
    char target[128];
    ssize_t n = readlink(link.c_str(), target, sizeof target);
    if (n != static_cast<ssize_t>(want.size()) || want.compare(0, want.size(), target, n) != 0) continue;
    int fd = open(link.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      err = errno;
      continue;
    }
    // The library seals its memfd at one page: a file that could still
    // change size is not its.
    struct stat st;
    int seals = fcntl(fd, F_GET_SEALS);
    if (seals >= 0 && (seals & (F_SEAL_SHRINK | F_SEAL_GROW)) == (F_SEAL_SHRINK | F_SEAL_GROW) &&
        fstat(fd, &st) == 0 && st.st_size == static_cast<off_t>(kStatsPageSize)) {
      found = fd;
      break;
    }
    close(fd);
  }
  closedir(d);
  if (found < 0) errno = err;
  return found;
}

}  // namespace

void handle_stack_status(Server &server, Call &call) {
  Stack &stack = server.stack();
  StatusSummary sum;
  memset(&sum, 0, sizeof sum);
  copy_string(sum.version, server.version());
  copy_string(sum.dir, server.dir());
  sum.pid = static_cast<uint32_t>(getpid());
  sum.started_s = static_cast<uint32_t>(server.started_s());
  sum.uptime_s = static_cast<uint32_t>((mts::EventLoop::now_ms() - server.started_ms()) / 1000);

  std::map<pid_t, uint32_t> thread_queues;
  for (const auto &kv : stack.queues())
    if (kv.second.kind == kMtsBindThread) thread_queues[kv.second.cred.pid]++;

  // In pid order, each socket once, numbered where it is first held.
  std::map<pid_t, const Process *> procs;
  for (const auto &kv : stack.processes())
    if (kv.second->registered) procs[kv.first] = kv.second.get();
  std::vector<StatusProcess> ps;
  std::vector<StatusSocket> socks;
  std::vector<StatusHolder> holders;
  std::map<const Socket *, uint32_t> index;
  for (const auto &kv : procs) {
    const Process &p = *kv.second;
    StatusProcess sp;
    memset(&sp, 0, sizeof sp);
    sp.pid = static_cast<uint32_t>(p.pid);
    sp.flags = p.flags;
    copy_string(sp.name, p.name);
    sp.thread_queues = thread_queues[p.pid];
    sp.ctrl_sap = p.ctrl_sap;
    sp.n_fds = static_cast<uint32_t>(p.fds.size());
    sp.parked = static_cast<uint32_t>(stack.parked_of(p.pid));
    ps.push_back(sp);
    for (const auto &fe : p.fds) {
      const Socket *s = fe.second.sock.get();
      if (s == nullptr) continue;
      auto it = index.find(s);
      if (it == index.end()) {
        it = index.emplace(s, static_cast<uint32_t>(socks.size())).first;
        StatusSocket ss;
        memset(&ss, 0, sizeof ss);
        ss.index = it->second;
        describe(*s, &ss);
        socks.push_back(ss);
      }
      holders.push_back({it->second, static_cast<uint32_t>(p.pid), fe.first, fe.second.cloexec ? 1u : 0u});
    }
  }
  sum.n_processes = static_cast<uint32_t>(ps.size());
  sum.n_sockets = static_cast<uint32_t>(socks.size());
  sum.n_holders = static_cast<uint32_t>(holders.size());
  struct iovec tail[] = {{&sum, sizeof sum},
                         {ps.data(), ps.size() * sizeof(StatusProcess)},
                         {socks.data(), socks.size() * sizeof(StatusSocket)},
                         {holders.data(), holders.size() * sizeof(StatusHolder)}};
  call.answer(0, sum.n_processes, tail, 4);
}

void handle_read_stats(Server &server, Call &call) {
  pid_t pid = call.req().h.fd;
  Process *p = pid > 0 ? server.stack().find(pid) : nullptr;
  if (p == nullptr || !p->registered) {
    call.answer(ESRCH);
    return;
  }
  int fd = open_stats_memfd(pid);
  if (fd < 0) {
    call.answer(errno);
    return;
  }
  uint32_t counters[kStatsWords];
  ssize_t n = pread(fd, counters, sizeof counters, 0);
  int e = errno;
  close(fd);
  // The descriptors were the process's only if it was still alive after
  // they were opened: its pid cannot have gone to another process before.
  bool alive = p->pidfd >= 0 && syscall(SYS_pidfd_send_signal, p->pidfd, 0, nullptr, 0) == 0;
  if (n != static_cast<ssize_t>(sizeof counters) || !alive) {
    call.answer(!alive ? ESRCH : n < 0 ? e : EIO);
    return;
  }
  struct {
    uint32_t pid;
    uint32_t words;
  } head = {static_cast<uint32_t>(pid), kStatsWords};
  struct iovec tail[] = {{&head, sizeof head}, {counters, sizeof counters}};
  call.answer(0, 0, tail, 2);
}

}  // namespace stackd
