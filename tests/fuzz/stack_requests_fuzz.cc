// stackd's request decoder and handlers, from raw bytes: each input is a
// series of messages to the stack's SAPs (284 requests, 685 fast TCP data,
// 764 one-way datagram sends), delivered as the hub hands them over, to a
// stack of its own that the input registers with first.
//
// Input: repeated [SAP selector, 1 byte][flags, 1 byte: bit 0 one-way,
// bit 1 raw][opcode, 1 byte][length, 2 bytes little-endian][that many bytes].
// A raw message is the bytes as they stand; any other is a request of that
// opcode (its header filled as the library fills it) whose bytes from
// offset 28 on, the descriptor and the body, are the input's, so that the
// handlers are reached at once.
//
// The handlers act on real host sockets. So that no input can send a packet
// anywhere, the fuzzer moves itself into a network namespace of its own
// before the first input, with nothing in it but a loopback device.
#include <errno.h>
#include <net/if.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "platform/mts/log.h"
#include "stack/server.h"
#include "tcp_clt/protocol.h"

namespace {

void loopback_up() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  strcpy(ifr.ifr_name, "lo");
  if (ioctl(fd, SIOCGIFFLAGS, &ifr) == 0) {
    ifr.ifr_flags |= IFF_UP;
    ioctl(fd, SIOCSIFFLAGS, &ifr);
  }
  close(fd);
}

mts::Message message(uint32_t sap, bool oneway, uint32_t token, const uint8_t *data, size_t size) {
  mts::Message m;
  memset(&m, 0, sizeof m);
  m.dst_sap = sap;
  m.src_sap = mts_wire::kFirstClientSap;
  m.opcode = tcp_proto::kMtsOpcode;
  m.token = oneway ? 0 : token;
  m.oneway = oneway;
  m.data = data;
  m.size = size;
  m.msg_len = static_cast<uint32_t>(size < tcp_proto::kMsgSize ? size : tcp_proto::kMsgSize);
  m.att_len = static_cast<uint32_t>(size - m.msg_len);
  m.cred.pid = getpid();
  m.cred.uid = getuid();
  m.cred.gid = getgid();
  m.conn = 1;
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    fprintf(stderr, "stack_requests_fuzz: no network namespace of its own (%s): not run, so that "
                    "no input reaches a network\n", strerror(errno));
    exit(1);
  }
  loopback_up();
  mts::log_set_level(mts::kLogError - 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const uint32_t kSaps[3] = {tcp_proto::kSapRequest, tcp_proto::kSapFastTcp,
                                    tcp_proto::kSapFastDgram};
  stackd::Server server(stackd::ServerOptions{});
  TcpMsg reg;
  tcp_proto::init_request(&reg, tcp_proto::OP_REGISTER, static_cast<uint32_t>(getpid()),
                          static_cast<uint32_t>(getpid()), 0);
  strcpy(reg.b.reg.name, "fuzz");
  server.deliver(message(tcp_proto::kSapRequest, false, 1, reinterpret_cast<const uint8_t *>(&reg), sizeof reg));
  uint32_t token = 2;
  // The hub hands over an empty message as a pointer into its buffer,
  // never a null one.
  std::vector<uint8_t> msg;
  msg.reserve(1);
  while (size >= 5) {
    uint32_t sap = kSaps[data[0] % 3];
    bool oneway = (data[1] & 1) != 0;
    bool raw = (data[1] & 2) != 0;
    uint8_t opcode = data[2];
    size_t len = static_cast<size_t>(data[3]) | static_cast<size_t>(data[4]) << 8;
    data += 5;
    size -= 5;
    if (len > size) len = size;
    // A copy of exactly its length, so that a read past it is caught.
    if (raw) {
      msg.assign(data, data + len);
    } else {
      TcpMsg head;
      tcp_proto::init_request(&head, opcode, static_cast<uint32_t>(getpid()), static_cast<uint32_t>(getpid()), 0);
      constexpr size_t kFromFd = offsetof(tcp_proto::MsgHeader, fd);
      msg.assign(reinterpret_cast<const uint8_t *>(&head), reinterpret_cast<const uint8_t *>(&head) + kFromFd);
      msg.insert(msg.end(), data, data + len);
    }
    server.deliver(message(sap, oneway, token++, msg.data(), msg.size()));
    data += len;
    size -= len;
  }
  return 0;
}
