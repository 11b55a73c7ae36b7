// The transport's wire format, shared by the client side (linked into the
// library, both ABIs) and the hub (stackd, the fake stack). Every packet on a
// queue's SOCK_SEQPACKET connection starts with a Frame; fixed-width fields
// only, so that an i386 client and an x86_64 hub agree.
#ifndef PLATFORM_MTS_FRAME_H
#define PLATFORM_MTS_FRAME_H

#include <stddef.h>
#include <stdint.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace mts_wire {

constexpr uint8_t kVersion = 1;

enum FrameKind : uint8_t {
  kFrameData = 1,        // a message, or one fragment of it
  kFrameBind = 2,        // client -> hub, first packet: BindRequest
  kFrameBindAnswer = 3,  // hub -> client: BindAnswer (+ the counter block)
  kFrameQlimit = 4,      // client -> hub: QlimitRequest
  // client -> hub: keep my descriptor readable (a receiver took a message
  // off its connection to keep it); hub -> client: an empty packet that
  // carries no message, sent only when nothing else is queued there.
  kFrameNudge = 5,
  // The wake-ups of a thread queue's rings (platform/mts/ring.h): client ->
  // hub, look at my request ring (or at the room I freed in the reply
  // ring); hub -> client, look at your reply ring (or at the room freed in
  // the request ring). Neither carries anything.
  kFrameDoorbell = 6,
  kFrameWake = 7,
  // hub -> client: the descriptor that comes with the ring message of this
  // token (SCM_RIGHTS), sent before the message is published.
  kFrameFd = 8,
};

enum FrameFlags : uint16_t {
  kFlagOneway = 1,  // no reply expected; the token is 0
  kFlagReply = 2,   // a reply; the token is the request's
  kFlagFirst = 4,   // first (or only) fragment of a message
  kFlagMore = 8,    // further fragments follow
  kFlagFd = 16,     // in a ring: a kFrameFd packet brings the message's descriptor
};

struct Frame {
  uint8_t version;    // 0: kVersion
  uint8_t kind;       // 1: FrameKind
  uint16_t flags;     // 2: FrameFlags
  uint32_t dst_node;  // 4
  uint32_t dst_sap;   // 8
  uint32_t src_sap;   // 12: set by the hub, whatever the client wrote
  uint32_t opcode;    // 16: the MTS opcode
  uint32_t token;     // 20: request/reply token, 0 for one-way messages
  uint32_t msg_len;   // 24: message bytes of the whole message
  uint32_t att_len;   // 28: attached bytes of the whole message
  uint32_t frag_off;  // 32: where this packet's data sits in the whole
  uint32_t reserved;  // 36
};
static_assert(sizeof(Frame) == 40, "frame header");
static_assert(offsetof(Frame, token) == 20, "token");
static_assert(offsetof(Frame, frag_off) == 32, "fragment offset");

// One packet, header included. AF_UNIX refuses a packet larger than the
// sender's SO_SNDBUF less a little overhead; 128 KiB fits under the kernel's
// default (208 KiB), so a packet never fails for its size even where the
// buffer could not be raised.
constexpr size_t kPacketSize = 128u << 10;
constexpr size_t kPacketData = kPacketSize - sizeof(Frame);

// What both sides ask for as SO_SNDBUF/SO_RCVBUF (the kernel caps it at
// net.core.wmem_max). Several packets in flight keep a large message moving.
constexpr int kSocketBuffer = 1 << 20;

struct BindRequest {
  int32_t kind;       // 4 thread queue, 1 socket or control queue
  int32_t arg;
  uint32_t tmpl[6];
  uint16_t vdc;
  // A thread queue's request ring, KiB (mts_ring::req_ring_size); 0 the
  // smallest.
  uint16_t req_ring_kib;
  char name[33];      // NUL-terminated, at most 32 characters
  uint8_t pad2[3];
};
static_assert(sizeof(BindRequest) == 72, "bind request");

struct BindAnswer {
  int32_t error;      // 0, or the errno the bind fails with
  uint32_t sap;
  uint32_t tgid;      // the process the hub saw connect (SO_PEERCRED)
  // The size of the shared block: kCountersSize, or for a thread queue
  // with rings mts_ring::region_size of its request ring (the counters,
  // then the rings).
  uint32_t counters_size;
};
static_assert(sizeof(BindAnswer) == 16, "bind answer");

struct QlimitRequest {
  uint32_t limit;     // messages; 0 removes the limit
};

// The counter block of a queue, shared by the hub and every process that
// holds the queue (a memfd mapped MAP_SHARED). msgs is signed: a receiver
// subtracts one before it takes a message and adds it back if it took none,
// and the hub adds one as it takes the message for the queue, before any of
// it is written: msgs counts what the hub's output still holds as well,
// so a receiver that the message's arrival wakes always finds it counted,
// while a receive that does not wait may find a counted message not there
// yet (ENOMSG); msgs may dip below zero while a receive is in progress. A
// thread queue's rings count a message once it is in the ring. bytes is
// modular and is subtracted after the take. arrived counts every message
// the hub has taken for the queue, modular and never taken back, added
// before msgs: a reader that sees a message in msgs and then reads
// arrived finds it there too. It tells a new message from a packet that
// carries none (the empty packet that keeps a descriptor readable).
struct Counters {
  int32_t msgs;
  uint32_t bytes;
  uint32_t drops;     // one-way deliveries refused by the queue's limit
  uint32_t arrived;
};
static_assert(sizeof(Counters) == 16, "counter block head");
constexpr size_t kCountersSize = 4096;

constexpr const char *kHubSocketName = "hub";

// The node every queue of this transport lives on (the stack's node).
constexpr uint32_t kNode = 0xfe000000u;

// The first SAP handed to a queue; the stack's own SAPs sit below it.
constexpr uint32_t kFirstClientSap = 4096;

// Fills buf with the transport directory: MTS_DIR, else
// $XDG_RUNTIME_DIR/tcpclt, else /tmp/tcpclt-UID; with want_socket, the hub's
// socket in it. Answers 0, or -1 with ENAMETOOLONG. Allocation-free, so the
// library can use it; inline so that the client and the hub, when linked into
// one test program, do not clash.
inline int dir_path(char *buf, size_t size, bool want_socket) {
  const char *dir = getenv("MTS_DIR");
  int n;
  if (dir != nullptr && dir[0] != '\0') {
    n = snprintf(buf, size, "%s", dir);
  } else {
    const char *run = getenv("XDG_RUNTIME_DIR");
    if (run != nullptr && run[0] != '\0')
      n = snprintf(buf, size, "%s/tcpclt", run);
    else
      n = snprintf(buf, size, "/tmp/tcpclt-%u", static_cast<unsigned>(getuid()));
  }
  if (n >= 0 && want_socket && static_cast<size_t>(n) < size)
    n += snprintf(buf + n, size - static_cast<size_t>(n), "/%s", kHubSocketName);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return 0;
}

}  // namespace mts_wire

#endif
