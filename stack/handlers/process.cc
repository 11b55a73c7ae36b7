// The process table: OP_REGISTER, OP_UNREGISTER, OP_FORK and OP_EXECVE.
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "platform/mts/log.h"
#include "stack/handlers/common.h"
#include "stack/handlers/handlers.h"

namespace stackd {

using namespace tcp_proto;

Process *caller(Server &server, Call &call) {
  Process *p = server.stack().find(call.cred().pid);
  if (p == nullptr || !p->registered) {
    call.answer(EACCES);
    return nullptr;
  }
  return p;
}

FdEntry *caller_fd(Server &server, Call &call, Process &p, int fd) {
  FdEntry *e = server.stack().entry(p, fd);
  if (e == nullptr)
    call.answer(EBADF);
  else
    call.set_subject(e->sock);
  return e;
}

bool client_lacks_privilege(const Call &call) { return geteuid() == 0 && call.cred().uid != 0; }

namespace {

// Gives a child a copy of its parent's descriptor table, once: whichever
// of OP_FORK and the child's registration comes second finds the child flag
// set and leaves the table alone. An empty table cannot tell, since the
// parent may have made sockets since the fork that the child does not hold.
void copy_table(Process &parent, Process &child) {
  if (child.registered || (child.flags & kRegisterChild)) return;
  child.fds = parent.fds;
  child.flags |= kRegisterChild;
  mts::logf(mts::kLogDebug, "pid %d: %zu descriptors inherited from pid %d",
            static_cast<int>(child.pid), child.fds.size(), static_cast<int>(parent.pid));
}

// Whether the process p's entry was made for still runs: its pidfd is not
// readable yet. A process that has ended is forgotten a loop turn later,
// and its number may meanwhile name another process.
bool alive(const Process &p) {
  if (p.pidfd < 0) return false;
  struct pollfd pfd = {p.pidfd, POLLIN, 0};
  return poll(&pfd, 1, 0) == 0;
}

}  // namespace

void handle_register(Server &server, Call &call) {
  Stack &stack = server.stack();
  pid_t pid = call.cred().pid;
  const TcpMsg &req = call.req();
  uint32_t flags = req.b.reg.flags;
  char name[34];
  memcpy(name, req.b.reg.name, 33);
  name[33] = '\0';

  Process &p = stack.add(pid);
  if (flags & kRegisterChild) {
    // The parent named in the request must be the kernel's parent of the
    // caller: a process cannot take over another's descriptors. A child
    // that parent announced, and that has lived since, was its child then:
    // it may register after the parent has ended (a daemon's child does).
    pid_t parent = static_cast<pid_t>(req.b.reg.parent_tgid);
    bool announced = parent != 0 && !p.registered && p.announced_by == parent && alive(p);
    if (!announced && (parent == 0 || parent_of(pid) != parent)) {
      mts::logf(mts::kLogWarn, "pid %d registers as a child of pid %d, which is not its parent",
                static_cast<int>(pid), static_cast<int>(parent));
      call.answer(EPERM);
      return;
    }
    if (Process *pp = stack.find(parent)) copy_table(*pp, p);
  }
  if (p.exec_pending) {
    // A new program image: the close-on-exec descriptors went with the old.
    std::vector<int> gone;
    for (const auto &kv : p.fds)
      if (kv.second.cloexec) gone.push_back(kv.first);
    for (int fd : gone) stack.erase_fd(p, fd);
    p.exec_pending = false;
    // The new image binds a control queue of its own when it uses fast TCP.
    p.ctrl_sap = 0;
  }
  // The page is the process's for as long as stackd knows it: a new image
  // maps it again, with the entries of the sockets it kept.
  if (p.page == nullptr) p.page = ReadyPage::make();
  p.name = name;
  p.flags = flags;
  p.registered = true;

  RegisterReply r;
  memset(&r, 0, sizeof r);
  memcpy(&r.m, &call.reply(), sizeof r.m);
  bool any_stream = false;
  for (const auto &kv : p.fds) {
    int fd = kv.first;
    if (fd < 0 || fd >= static_cast<int>(kFdLimit)) continue;
    map_set(kv.second.kind == kKindQueue ? r.queue_map : r.proxy_map, fd);
    if (kv.second.sock->type == SOCK_STREAM) {
      map_set(r.stream_map, fd);
      any_stream = true;
    }
  }
  call.reply().h.fd = any_stream ? 1 : 0;
  mts::logf(mts::kLogInfo, "pid %d registered as \"%s\" (flags %u, %zu descriptors)",
            static_cast<int>(pid), name, flags, p.fds.size());
  struct iovec tail = {reinterpret_cast<uint8_t *>(&r) + sizeof(TcpMsg), sizeof r - sizeof(TcpMsg)};
  call.answer_passing(p.page != nullptr ? p.page->fd() : -1, 0, 0, &tail, 1);
}

void handle_unregister(Server &server, Call &call) {
  // The library does not wait for an answer; an answer would only be
  // dropped later as stale, so none is sent: the call is taken over and
  // let go unanswered, as a parked call whose process went.
  Call unanswered(std::move(call));
  if (Process *p = server.stack().find(unanswered.cred().pid)) {
    p->registered = false;
    mts::logf(mts::kLogInfo, "pid %d unregistered", static_cast<int>(p->pid));
  }
}

void handle_fork(Server &server, Call &call) {
  Process *p = caller(server, call);
  if (p == nullptr) return;
  pid_t child = static_cast<pid_t>(call.req().b.i.value);
  if (child <= 0 || parent_of(child) != p->pid) {
    mts::logf(mts::kLogWarn, "pid %d announces pid %d, which is not its child",
              static_cast<int>(p->pid), static_cast<int>(child));
    call.answer(EPERM);
    return;
  }
  Process &c = server.stack().add(child);
  if (!c.registered) c.announced_by = p->pid;
  copy_table(*p, c);
  call.answer(0);
}

void handle_execve(Server &server, Call &call) {
  Process *p = caller(server, call);
  if (p == nullptr) return;
  if (call.req().h.fd == 1) {
    p->exec_pending = true;
    ++p->exec_generation;
    // What the undo request must carry back.
    call.reply().b.cleanup.answer = p->exec_generation;
    call.reply().b.cleanup.send_seq = static_cast<uint32_t>(p->pid);
    call.answer(0);
    return;
  }
  if (!p->exec_pending || call.req().b.cleanup.answer != p->exec_generation) {
    call.answer(EINVAL);
    return;
  }
  p->exec_pending = false;
  call.answer(0);
}

}  // namespace stackd
