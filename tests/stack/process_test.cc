// stackd's process table, from clients speaking the protocol at raw
// offsets: registration and its bitmaps, de-registration, the identity the
// kernel gives a client, the end of a process, fork and exec.
#include <sys/prctl.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "tests/stack/stack_fixture.h"

namespace stack_test {
namespace {

using ProcessTest = StackTest;
using Fds = std::vector<int>;

Fds sorted(Fds v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST_F(ProcessTest, RegistrationReplyMapsEachDescriptorByKind) {
  // The first registration of a process: the long reply, nothing held.
  const Reply &first = registration;
  ASSERT_EQ(first.size(), kRegReplySize);
  EXPECT_EQ(first.u16(kAtFormat), 16);
  EXPECT_EQ(first.u16(kAtOpcode), kOpRegister);
  EXPECT_EQ(first.u32(kAtFd), 0u);
  for (size_t map : {kAtProxyMap, kAtQueueMap, kAtStreamMap}) EXPECT_EQ(first.marked(map), Fds{}) << map;
  EXPECT_TRUE(stackd.log_shows("pid " + std::to_string(getpid()) + " registered as \"stack-test\""));

  // Placeholders on the edges of the map's words, a datagram socket and a
  // stream socket on queues of their own.
  SocketQueue dq, sq;
  ASSERT_GE(dq.fd(), 0);
  ASSERT_GE(sq.fd(), 0);
  const Fds placeholders = {0, 31, 32, kFdLimit - 1};
  for (int fd : placeholders) ASSERT_EQ(client->socket(fd, AF_INET, SOCK_STREAM), 0) << fd;
  ASSERT_EQ(client->socket(dq.fd(), AF_INET, SOCK_DGRAM, dq.sap()), 0);
  ASSERT_EQ(client->socket(sq.fd(), AF_INET6, SOCK_STREAM, sq.sap()), 0);

  struct Step {
    const char *what;
    std::vector<int> drop;  // cleaned up before registering again
    Fds proxy, queue, stream;
    uint32_t apply_stream;
  };
  Fds all_streams = placeholders;
  all_streams.push_back(sq.fd());
  const Step steps[] = {
      {"all held", {}, placeholders, sorted({dq.fd(), sq.fd()}), sorted(all_streams), 1},
      // Without a stream socket the stream map is not to be applied.
      {"datagram only", all_streams, {}, {dq.fd()}, {}, 0},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    for (int fd : s.drop) ASSERT_EQ(client->cleanup(fd), 0) << fd;
    Reply r = client->reg(0, 0, "again");
    ASSERT_EQ(r.error(), 0);
    ASSERT_EQ(r.size(), kRegReplySize);
    EXPECT_EQ(r.marked(kAtProxyMap), s.proxy);
    EXPECT_EQ(r.marked(kAtQueueMap), s.queue);
    EXPECT_EQ(r.marked(kAtStreamMap), s.stream);
    EXPECT_EQ(r.u32(kAtFd), s.apply_stream);
  }
}

TEST_F(ProcessTest, UnregisterIsNotAnsweredAndTheTableWaitsForTheNextRegistration) {
  ASSERT_EQ(client->socket(40, AF_INET, SOCK_STREAM), 0);
  ASSERT_EQ(client->bind(40, 0), 0);
  int port = client->local_port(40);
  client->unregister();
  // call() fails the test if the first message back is not the HELLO's.
  EXPECT_EQ(client->call(Msg(kOpHello, 7)).error(), 0);
  EXPECT_EQ(client->name(kOpGetsockname, 40).error(), EACCES);
  EXPECT_EQ(client->socket(41, AF_INET, SOCK_STREAM), EACCES);

  Reply r = client->reg();
  ASSERT_EQ(r.error(), 0);
  EXPECT_EQ(r.marked(kAtProxyMap), Fds{40});
  EXPECT_EQ(client->local_port(40), port);
}

// Every request about a descriptor, with a body that a kernel would accept.
Msg descriptor_request(uint16_t op, int fd) {
  Msg m(op, fd);
  if (op == kOpBind || op == kOpConnect) {
    m.put(kAtBody, loopback(0).data(), 32);
    m.put32(kAtAddrLen, 16);
  } else if (op == kOpGetsockname || op == kOpGetpeername) {
    m.put32(kAtAddrLen, 32);
  } else if (op == kOpGetsockopt || op == kOpSetsockopt) {
    m.put32(kAtOptLevel, SOL_SOCKET);
    m.put32(kAtOptName, SO_REUSEADDR);
    m.put32(kAtOptLen, 4);
  } else if (op == kOpFcntl) {
    m.put32(kAtBody, F_GETFL);
  } else if (op == kOpDup) {
    m.put32(kAtBody, 60);
  }
  return m;
}

const uint16_t kDescriptorOps[] = {kOpBind,       kOpListen,     kOpConnect,    kOpShutdown,    kOpCleanup,
                                   kOpFcntl,      kOpIoctl,      kOpSetsockopt, kOpGetsockopt,  kOpGetsockname,
                                   kOpGetpeername, kOpDup};

TEST_F(ProcessTest, RequestsNeedARegisteredSenderAndNameOnlyItsOwnDescriptors) {
  Child other([](Child &self) {
    Client cc;
    std::vector<uint16_t> ops(std::begin(kDescriptorOps), std::end(kDescriptorOps));
    ops.insert(ops.end(), {kOpSocket, kOpFork, kOpExecve});
    for (uint16_t op : ops)
      if (cc.call(descriptor_request(op, 50)).error() != EACCES) return 100 + op;
    if (cc.reg().error() != 0 || cc.socket(50, AF_INET, SOCK_STREAM) != 0 || cc.bind(50, 0) != 0) return 1;
    self.tell(cc.local_port(50));
    self.hear();
    // Its socket is as it left it, whatever the other process asked.
    int port = cc.local_port(50);
    self.tell(port);
    return cc.listen(50) == 0 ? 0 : 2;
  });
  int port = other.hear();
  ASSERT_GT(port, 0);
  // The other process's descriptor, even with the other's ids in the header:
  // stackd goes by the queue's kernel credentials.
  for (uint16_t op : kDescriptorOps) {
    Msg m = descriptor_request(op, 50);
    m.put32(kAtTgid, static_cast<uint32_t>(other.pid()));
    m.put32(kAtSender, static_cast<uint32_t>(other.pid()));
    EXPECT_EQ(client->call(m).error(), EBADF) << "opcode " << op;
  }
  other.tell(1);
  EXPECT_EQ(other.hear(), port);
  EXPECT_EQ(other.wait(), 0);
}

TEST_F(ProcessTest, EndOfAProcessReleasesItsSocketsAndItsParkedRequests) {
  int lport;
  int listener = kernel_listener(&lport);
  Child dying([lport](Child &self) {
    Client cc;
    if (cc.reg().error() != 0) return 1;
    if (cc.socket(10, AF_INET, SOCK_STREAM) != 0 || cc.connect(10, lport).error() != 0) return 2;
    if (cc.socket(11, AF_INET, SOCK_STREAM) != 0 || cc.bind(11, 0) != 0 || cc.listen(11) != 0) return 3;
    self.tell(cc.local_port(11));
    self.hear();
    return 0;  // nothing closed, nothing unregistered
  });
  int peer = accept_within(listener);
  ASSERT_GE(peer, 0);
  int held_port = dying.hear();
  ASSERT_GT(held_port, 0);
  EXPECT_FALSE(sees_eof(peer, 100));
  dying.tell(1);
  ASSERT_EQ(dying.wait(), 0);

  EXPECT_TRUE(sees_eof(peer, 3000)) << "the connection of an ended process stays open";
  EXPECT_TRUE(stackd.log_shows("pid " + std::to_string(dying.pid()) + " ended"));
  // Its listening port is free again. The peer's end of stream only shows
  // that stackd has closed the first of its sockets: an answer to a request
  // sent now comes once the turn that releases them all is over.
  EXPECT_EQ(client->call(Msg(kOpHello, 1)).error(), 0);
  int again = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(held_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(again, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0) << strerror(errno);
  close(again);
  close(peer);

  // A process killed while its connect is parked: the request is dropped
  // and its socket closed, so the listener never sees that connection.
  int full_port;
  int full = kernel_listener(&full_port, 0);
  int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in fa = a;
  fa.sin_port = htons(static_cast<uint16_t>(full_port));
  ASSERT_EQ(::connect(filler, reinterpret_cast<struct sockaddr *>(&fa), sizeof fa), 0);
  Child parked([full_port](Child &self) {
    Client cc;
    if (cc.reg().error() != 0 || cc.socket(12, AF_INET, SOCK_STREAM) != 0) return 1;
    Msg m(kOpConnect, 12);
    m.put(kAtBody, loopback(full_port).data(), 32);
    m.put32(kAtAddrLen, 16);
    if (cc.send(m) == 0) return 2;
    self.tell(1);
    cc.receive(30000);
    return 3;
  });
  ASSERT_EQ(parked.hear(), 1);
  sleep_ms(200);
  kill(parked.pid(), SIGKILL);
  parked.wait();
  EXPECT_TRUE(stackd.log_shows("pid " + std::to_string(parked.pid()) + " ended"));
  int first = accept_within(full, 1000);
  EXPECT_GE(first, 0);
  EXPECT_EQ(accept_within(full, 2000), -1) << "the parked connect went on after its process ended";
  EXPECT_EQ(client->call(Msg(kOpHello, 1)).error(), 0);
  close(first);
  close(filler);
  close(full);
  close(listener);
}

TEST_F(ProcessTest, ASocketSharedWithAForkedChildClosesWithItsLastHolder) {
  int lport;
  int listener = kernel_listener(&lport);
  ASSERT_EQ(client->socket(20, AF_INET, SOCK_STREAM), 0);
  ASSERT_EQ(client->connect(20, lport).error(), 0);
  int peer = accept_within(listener);
  ASSERT_GE(peer, 0);
  Child child([](Child &self) {
    self.hear();
    Client cc;
    Reply r = cc.reg(1, static_cast<uint32_t>(getppid()));
    if (r.error() != 0 || r.marked(kAtProxyMap) != Fds{20}) return 1;
    return 0;
  });
  ASSERT_EQ(client->fork_announce(child.pid()), 0);
  child.tell(1);
  ASSERT_EQ(child.wait(), 0);
  ASSERT_TRUE(stackd.log_shows("pid " + std::to_string(child.pid()) + " ended"));
  EXPECT_FALSE(sees_eof(peer, 300)) << "the child's end closed the parent's socket";
  EXPECT_EQ(client->name(kOpGetpeername, 20).error(), 0);
  EXPECT_EQ(client->cleanup(20), 0);
  EXPECT_TRUE(sees_eof(peer, 3000));
  close(peer);
  close(listener);
}

TEST_F(ProcessTest, AnAnnouncedChildKeepsItsCopyAfterItsParentHasEnded) {
  // A daemon's child: its parent announces it and ends before the child
  // registers, naming the parent that is no longer the kernel's; or the
  // child never registers at all. The test process adopts the child.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int lport;
  int listener = kernel_listener(&lport);
  for (bool registers : {true, false}) {
    SCOPED_TRACE(registers ? "the child registers once its parent has ended" : "the child never registers");
    Child parent([lport, registers](Child &self) {
      Client pc;
      if (pc.reg().error() != 0 || pc.socket(20, AF_INET, SOCK_STREAM) != 0 || pc.connect(20, lport).error() != 0)
        return 1;
      uint32_t announcer = static_cast<uint32_t>(getpid());
      pid_t child = fork();
      if (child == 0) {
        self.hear();
        if (!registers) _exit(0);
        Client cc;
        Reply r = cc.reg(1, announcer);
        self.tell(r.error() != 0 ? 100 + r.error() : r.marked(kAtProxyMap) == Fds{20} ? 0 : 1);
        self.hear();
        self.tell(cc.cleanup(20));
        _exit(0);
      }
      if (child < 0 || pc.fork_announce(child) != 0) return 2;
      self.tell(child);
      _exit(0);  // nothing closed, nothing unregistered
    });
    int peer = accept_within(listener);
    ASSERT_GE(peer, 0);
    pid_t child = parent.hear();
    ASSERT_GT(child, 0);
    ASSERT_EQ(parent.wait(), 0);
    EXPECT_FALSE(sees_eof(peer, 300)) << "the parent's end closed the socket its child holds";
    parent.tell(1);
    if (registers) {
      EXPECT_EQ(parent.hear(), 0) << "the child's registration or its table";
      EXPECT_FALSE(sees_eof(peer, 200));
      parent.tell(1);
      EXPECT_EQ(parent.hear(), 0);
    }
    EXPECT_TRUE(sees_eof(peer, 3000)) << "the child's copy outlived its last holder";
    int status = -1;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    close(peer);
  }
  close(listener);
}

TEST_F(ProcessTest, AChildMustNameItsKernelParent) {
  ASSERT_EQ(client->socket(20, AF_INET, SOCK_STREAM), 0);
  Child sibling([](Child &self) {
    self.hear(30000);
    return 0;
  });
  Child child([](Child &self) {
    Client cc;
    std::vector<int> named = self.hear_list();
    for (int parent : named)
      if (cc.reg(1, static_cast<uint32_t>(parent)).error() != EPERM) return 10;
    // Refused registrations leave it unregistered and without a table.
    if (cc.name(kOpGetsockname, 20).error() != EACCES) return 11;
    Reply r = cc.reg(1, static_cast<uint32_t>(getppid()));
    if (r.error() != 0) return 12;
    return r.marked(kAtProxyMap) == Fds{20} ? 0 : 13;
  });
  // Nobody, itself, its grandparent, its sibling, a pid that is not there.
  child.tell_list({0, child.pid(), getppid(), sibling.pid(), 0x3ffffff0});
  EXPECT_EQ(child.wait(), 0);
  sibling.tell(1);
  EXPECT_EQ(sibling.wait(), 0);
}

TEST_F(ProcessTest, AForkAnnouncementMustNameTheCallersChild) {
  ASSERT_EQ(client->socket(20, AF_INET, SOCK_STREAM), 0);
  // A grandchild: the child of a child.
  Child child([](Child &self) {
    Child grandchild([](Child &g) {
      g.hear(30000);
      Client gc;
      Reply r = gc.reg();
      return r.error() == 0 && r.marked(kAtProxyMap).empty() ? 0 : 1;
    });
    self.tell(grandchild.pid());
    self.hear(30000);
    grandchild.tell(1);
    return grandchild.wait() == 0 ? 0 : 1;
  });
  pid_t grandchild = child.hear();
  ASSERT_GT(grandchild, 0);
  const int32_t named[] = {0, -1, getpid(), getppid(), grandchild, 0x3ffffff0};
  for (int32_t pid : named) EXPECT_EQ(client->fork_announce(pid), EPERM) << pid;
  // The grandchild did not get the table of the process that named it.
  child.tell(1);
  EXPECT_EQ(child.wait(), 0);
}

TEST_F(ProcessTest, AForkedChildGetsItsParentsTableOnceWhicheverComesFirst) {
  struct Case {
    const char *what;
    bool announce_first;  // OP_FORK before the child's registration
    bool holds;           // the parent holds sockets when it forks
  };
  const Case cases[] = {
      {"announced, then registered", true, true},
      {"registered, then announced", false, true},
      {"announced with an empty table, then registered", true, false},
  };
  int lport;
  int listener = kernel_listener(&lport);
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    Stackd own;  // a fresh stack: the parent's table as the case wants it
    ASSERT_TRUE(own.start());
    Client pc;
    ASSERT_EQ(pc.reg().error(), 0);
    SocketQueue dq;
    int peer = -1;
    Fds proxy, queue;
    if (k.holds) {
      ASSERT_EQ(pc.socket(20, AF_INET, SOCK_STREAM), 0);
      ASSERT_EQ(pc.connect(20, lport).error(), 0);
      peer = accept_within(listener);
      ASSERT_GE(peer, 0);
      ASSERT_EQ(pc.socket(dq.fd(), AF_INET, SOCK_DGRAM, dq.sap()), 0);
      proxy = {20};
      queue = {dq.fd()};
    }
    Child child([](Child &self) {
      self.hear();
      Client cc;
      Reply r = cc.reg(1, static_cast<uint32_t>(getppid()));
      if (r.error() != 0) return 1;
      self.tell_list(r.marked(kAtProxyMap));
      self.tell_list(r.marked(kAtQueueMap));
      self.tell(r.bit(kAtProxyMap, 20) ? cc.local_port(20) : -1);
      self.hear();
      if (r.bit(kAtProxyMap, 20) && cc.cleanup(20) != 0) return 2;
      self.tell(1);
      self.hear();
      Reply again = cc.reg();
      if (again.error() != 0) return 3;
      self.tell_list(again.marked(kAtProxyMap));
      self.tell_list(again.marked(kAtQueueMap));
      return 0;
    });
    // A socket made after the fork is never the child's.
    auto announce = [&] {
      EXPECT_EQ(pc.fork_announce(child.pid()), 0);
      EXPECT_EQ(pc.socket(21, AF_INET, SOCK_STREAM), 0);
    };
    if (k.announce_first) announce();
    child.tell(1);
    EXPECT_EQ(child.hear_list(), proxy);
    EXPECT_EQ(child.hear_list(), queue);
    EXPECT_EQ(child.hear(), k.holds ? pc.local_port(20) : -1);
    child.tell(1);
    EXPECT_EQ(child.hear(), 1);
    if (peer >= 0) {
      EXPECT_FALSE(sees_eof(peer, 200)) << "the child's clean-up closed the parent's socket";
    }
    if (!k.announce_first) announce();
    child.tell(1);
    // The second of the two finds the copy made: what the child dropped
    // stays dropped.
    EXPECT_EQ(child.hear_list(), Fds{});
    EXPECT_EQ(child.hear_list(), queue);
    EXPECT_EQ(child.wait(), 0);
    if (peer >= 0) close(peer);
    EXPECT_EQ(own.stop(), 0) << "stackd did not end cleanly";
  }
  close(listener);
}

TEST_F(ProcessTest, ExecDropsCloseOnExecDescriptorsAndAFailedExecKeepsThem) {
  int lport;
  int listener = kernel_listener(&lport);
  for (bool exec_fails : {false, true}) {
    SCOPED_TRACE(exec_fails ? "exec fails" : "exec succeeds");
    Stackd own;
    ASSERT_TRUE(own.start());
    Client old_image;
    ASSERT_EQ(old_image.reg().error(), 0);
    SocketQueue dq;
    int peers[2];
    for (int i = 0; i < 2; i++) {
      ASSERT_EQ(old_image.socket(30 + i, AF_INET, SOCK_STREAM), 0);
      ASSERT_EQ(old_image.connect(30 + i, lport).error(), 0);
      peers[i] = accept_within(listener);
      ASSERT_GE(peers[i], 0);
    }
    ASSERT_EQ(old_image.socket(dq.fd(), AF_INET, SOCK_DGRAM, dq.sap()), 0);
    for (int fd : {30, dq.fd()}) ASSERT_EQ(old_image.ctl(kOpFcntl, fd, F_SETFD, FD_CLOEXEC).error(), 0);

    Reply announced = old_image.call(Msg(kOpExecve, 1));
    ASSERT_EQ(announced.error(), 0);
    if (exec_fails) {
      Msg undo(kOpExecve, 0);
      undo.put(12, &announced.bytes[12], 808 - 12);
      undo.put32(kAtReqMark, 1);
      undo.put32(kAtFd, 0);
      ASSERT_EQ(old_image.call(undo).error(), 0);
    }
    // The new image binds a queue of its own and registers.
    Client new_image;
    Reply r = new_image.reg();
    ASSERT_EQ(r.error(), 0);
    EXPECT_EQ(r.marked(kAtProxyMap), exec_fails ? Fds({30, 31}) : Fds{31});
    EXPECT_EQ(r.marked(kAtQueueMap), exec_fails ? Fds{dq.fd()} : Fds{});
    EXPECT_EQ(new_image.name(kOpGetpeername, 30).error(), exec_fails ? 0 : EBADF);
    EXPECT_EQ(sees_eof(peers[0], exec_fails ? 200 : 3000), !exec_fails);
    EXPECT_FALSE(sees_eof(peers[1], 100));
    close(peers[0]);
    close(peers[1]);
    EXPECT_EQ(own.stop(), 0) << "stackd did not end cleanly";
  }
  close(listener);
}

TEST_F(ProcessTest, AnExecUndoMustCarryBackTheAnnouncementsReply) {
  ASSERT_EQ(client->socket(30, AF_INET, SOCK_STREAM), 0);
  ASSERT_EQ(client->ctl(kOpFcntl, 30, F_SETFD, FD_CLOEXEC).error(), 0);
  EXPECT_EQ(client->call(Msg(kOpExecve, 0)).error(), EINVAL) << "an undo with no exec announced";
  Reply announced = client->call(Msg(kOpExecve, 1));
  ASSERT_EQ(announced.error(), 0);
  EXPECT_EQ(client->call(Msg(kOpExecve, 0)).error(), EINVAL) << "an undo without the reply's bytes";
  Msg undo(kOpExecve, 0);
  undo.put(12, &announced.bytes[12], 808 - 12);
  undo.put32(kAtReqMark, 1);
  undo.put32(kAtFd, 0);
  EXPECT_EQ(client->call(undo).error(), 0);
  EXPECT_EQ(client->reg().marked(kAtProxyMap), Fds{30});
}

}  // namespace
}  // namespace stack_test
