// The request protocol between libtcp_clt and the stack process, and the
// layouts of every other message they exchange. Little-endian, naturally
// aligned; every offset is pinned by a static_assert so that the library,
// stackd and the fake stack cannot drift apart.
//
// The end of the file is the codec that every side shares: filling a
// header, and reading a reply or a queue message from the bytes that
// arrived, refusing what is shorter than it claims. It is header-only and
// freestanding (no exceptions, no allocation, nothing but memcpy and
// memset), so that the library can use it as well as stackd and the tools.
#ifndef TCP_CLT_PROTOCOL_H
#define TCP_CLT_PROTOCOL_H

#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace tcp_proto {

constexpr uint32_t kStackNode = 0xfe000000u;
constexpr uint32_t kSapRequest = 284;   // requests and their replies
constexpr uint32_t kSapFastTcp = 685;   // fast TCP data and window updates
constexpr uint32_t kSapFastDgram = 764; // one-way datagram sends
constexpr uint32_t kMtsOpcode = 86017;  // 0x15001, on every message

constexpr uint16_t kFormat = 16;
// The largest errno a reply's error field may carry (the kernel's own
// bound on error numbers); anything beyond is no errno at all.
constexpr int32_t kErrnoMax = 4095;
constexpr size_t kMsgSize = 852;
constexpr size_t kFdLimit = 9984;
constexpr size_t kMapWords = 312;       // 9984 bits
constexpr size_t kMapBytes = 1248;

// The request opcodes, name and number: the one list from which the enum
// and the names that stackd and the tests print are made.
#define TCP_PROTO_OPCODES(X) \
  X(OP_REGISTER, 1)          \
  X(OP_UNREGISTER, 2)        \
  X(OP_SOCKET, 3)            \
  X(OP_BIND, 4)              \
  X(OP_LISTEN, 5)            \
  X(OP_ACCEPT, 6)            \
  X(OP_CONNECT, 7)           \
  X(OP_RECVMSG, 8)           \
  X(OP_SENDMSG, 9)           \
  X(OP_SELECT, 10)           \
  X(OP_SHUTDOWN, 11)         \
  X(OP_CLEANUP, 12)          \
  X(OP_FCNTL, 13)            \
  X(OP_IOCTL, 14)            \
  X(OP_SETSOCKOPT, 15)       \
  X(OP_GETSOCKOPT, 16)       \
  X(OP_GETSOCKNAME, 17)      \
  X(OP_GETPEERNAME, 18)      \
  X(OP_FORK, 19)             \
  X(OP_EXECVE, 20)           \
  X(OP_DUP, 21)              \
  X(OP_CANCEL, 24)           \
  X(OP_RECV_GET_DATA, 25)    \
  X(OP_SENDTO_MULTIDEST, 26) \
  X(OP_UDP_RAW_FAST_SEND, 27) \
  X(OP_SOCKLIB_INIT, 28)     \
  X(OP_HELLO, 29)            \
  X(OP_VRF, 30)              \
  X(OP_EPOLL_CTL, 31)        \
  X(OP_HANDOVER, 32)         \
  X(OP_STACK_STATUS, 45)     \
  X(OP_READ_STATS, 46)

#define TCP_PROTO_ENUM_(name, number) name = number,
enum Opcode : uint16_t { TCP_PROTO_OPCODES(TCP_PROTO_ENUM_) };
#undef TCP_PROTO_ENUM_

// The name of a request opcode; nullptr for a number that no request has.
constexpr const char *opcode_name(uint32_t opcode) {
#define TCP_PROTO_NAME_(name, number) \
  if (opcode == number) return #name;
  TCP_PROTO_OPCODES(TCP_PROTO_NAME_)
#undef TCP_PROTO_NAME_
  return nullptr;
}
constexpr int kOpcodeCount = 31;  // entries of opcodehitstats
// One past the highest opcode a request may carry. The opcodes from
// kOpcodeCount on (31 to 37 event loops, 38 and 39 faults, 40 to 44
// transport speed, 45 to 49 status tools) are never counted in
// opcodehitstats.
constexpr int kOpcodeLimit = 50;

// Common header of every request and reply (offsets 0 to 31).
struct MsgHeader {
  uint16_t format;     // 0: always 16
  uint16_t opcode;     // 2
  uint32_t tgid;       // 4
  uint32_t sender_id;  // 8
  uint32_t req_mark;   // 12
  uint32_t result;     // 16
  int32_t error;       // 20
  uint32_t rr_token;   // 24
  int32_t fd;          // 28: the descriptor, or the opcode's own use
};
static_assert(sizeof(MsgHeader) == 32, "header");

struct BodyRegister {          // OP_REGISTER request
  uint32_t parent_tgid;        // 32
  uint8_t pad[808 - 36];
  char name[33];               // 808
  uint8_t pad2[3];
  uint32_t flags;              // 844
  uint8_t pad3[852 - 848];
};
constexpr uint32_t kRegisterChild = 1;   // registration of a forked child
constexpr uint32_t kRegisterTcpPerf = 32;

struct BodySocket {            // OP_SOCKET
  int32_t domain;              // 32
  int32_t type;                // 36
  int32_t protocol;            // 40
  uint8_t context[4];          // 44
  uint32_t so_id;              // 48
  uint32_t queue_node;         // 52
  uint32_t queue_sap;          // 56
};

struct BodyAddr {              // OP_BIND, OP_CONNECT, OP_GETSOCKNAME, OP_GETPEERNAME
  uint8_t addr[32];            // 32
  uint32_t addrlen;            // 64
  uint32_t pad;                // 68
  uint32_t so_state;           // 72: OP_CONNECT reply
};

struct BodyInt {               // OP_LISTEN backlog, OP_SHUTDOWN how, OP_DUP new fd,
  int32_t value;               // 32   OP_FORK child pid
};

struct BodyAccept {            // OP_ACCEPT
  int32_t new_fd;              // 32
  uint8_t addr[32];            // 36: peer address (reply)
  uint32_t addrlen;            // 68: capacity (request), length (reply)
  uint32_t so_id;              // 72
  uint32_t queue_node;         // 76
  uint32_t queue_sap;          // 80
};

struct BodyMsg {               // OP_SENDMSG, OP_UDP_RAW_FAST_SEND, OP_RECVMSG
  uint32_t flags;              // 32
  uint8_t addr[32];            // 36
  uint32_t addrlen;            // 68
  uint32_t msg_flags;          // 72
  uint32_t data_len;           // 76: data length (send); capacity (receive
                               //     request); length after the head (reply)
  uint32_t so_id;              // 80: one-way datagram send
  uint32_t pad[2];             // 84
  uint32_t extra32;            // 92
  uint16_t extra16;            // 96
  uint8_t has_extra;           // 98
  uint8_t pad2;
  uint32_t send_seq;           // 100: one-way datagram send
  uint32_t control_len;        // 104
};

struct BodySelect {            // OP_SELECT; the header's fd holds nfds
  uint16_t has_timeout;        // 32
  uint16_t pad0;
  uint32_t n_read;             // 36: reply
  uint32_t n_write;            // 40: reply
  uint16_t want_rlist;         // 44
  uint16_t want_wlist;         // 46
  uint32_t tv_sec;             // 48
  uint32_t tv_usec;            // 52
};

struct BodyCleanup {           // OP_CLEANUP
  uint32_t answer;             // 32: reply
  uint32_t send_seq;           // 36
};

struct BodyCtl {               // OP_FCNTL (cmd, arg), OP_IOCTL (request, arg)
  uint32_t cmd;                // 32
  uint32_t arg;                // 36
};

constexpr size_t kOptMax = 256;
struct BodySockopt {           // OP_SETSOCKOPT, OP_GETSOCKOPT
  int32_t level;               // 32
  int32_t optname;             // 36
  uint32_t optlen;             // 40
  uint8_t value[kOptMax];      // 44
};

struct BodyCancel {            // OP_CANCEL; the header's fd holds the opcode
  uint32_t token;              // 32
};

// OP_SENDTO_MULTIDEST: one datagram, attached once (the header's fd holds
// its length), sent to count destinations (1 to kMultidestMax), each a
// datagram or raw socket of the sender with an address of its own (addrlen
// 1 to 32; an AF_INET address at least 16 bytes, an AF_INET6 one at least
// 28). The stack sends to each destination and fills its block's two
// result words:
//   res0: the bytes sent to that destination (the datagram's length), 0
//         when it did not go;
//   res1: 0 when it went, else the errno of that destination: EBADF (no
//         socket of the sender), EOPNOTSUPP (a stream socket), EINVAL (a
//         bad address length or family), or the host send's error.
// The reply's result is the number of destinations the datagram went to.
// Its error is 0 when it went to at least one, else the errno of the first
// destination; EINVAL when the count or the attached length is wrong. A
// blocking socket whose send buffer is full is waited for, as sendto waits;
// a non-blocking one (or MSG_DONTWAIT) reports EAGAIN for its destination.
struct MultidestBlock {
  uint32_t fd;                 // +0
  uint8_t addr[32];            // +4
  uint32_t addrlen;            // +36
  uint32_t res0;               // +40
  uint32_t res1;               // +44
};
static_assert(sizeof(MultidestBlock) == 48, "multidest block");
constexpr int kMultidestMax = 16;
struct BodyMultidest {         // OP_SENDTO_MULTIDEST; the header's fd holds
  int32_t count;               // 32                  the data length
  uint32_t flags;              // 36
  MultidestBlock dest[kMultidestMax];  // 40
};

// OP_RECV_GET_DATA, the bulk receive: the header's fd holds the number of
// entries (1 to kBulkMax), and the entries travel attached, 8 bytes each:
// a descriptor and the bytes wanted from it (the wanted lengths at most
// kBulkTotalMax in all). The stack never waits: it takes from each listed
// socket what it holds now, up to the wanted length, and answers at once.
// The reply's result is the number of entries; at kReplyDataOffset the
// entries again, each with the length fetched and a status, then the data
// of each entry in entry order, exactly its fetched length. The status:
//   0           data; a fetched length of 0 is the end of the stream (as
//               recv's 0), or a wanted length of 0;
//   EAGAIN      nothing is pending now;
//   EBADF       the sender holds no stack socket under the descriptor;
//   EOPNOTSUPP  a socket whose descriptor is its own queue (datagram and
//               raw sockets, fast TCP): its data arrives on that queue and
//               is read there, and taking it off the host socket for a
//               listing would reorder it;
//   otherwise   the receive's error (ECONNRESET, ENOTCONN, ...),
// each an errno's low 8 bits. A count outside 1 to kBulkMax or entries the
// piece does not carry are refused with EINVAL, wanted lengths beyond
// kBulkTotalMax in all with E2BIG.
struct BulkEntry {
  uint16_t fd;                 // +0
  uint16_t len;                // +2: wanted (request), fetched (reply)
  uint8_t status;              // +4: reply
  uint8_t unused[3];           // +5: 0
};
static_assert(sizeof(BulkEntry) == 8, "bulk entry");
constexpr int kBulkMax = 100;
constexpr uint32_t kBulkLenMax = 65535;    // what the 16-bit length holds
constexpr uint32_t kBulkTotalMax = 102400;

// OP_SOCKLIB_INIT: the process's fast TCP control queue, which must be a
// queue the process bound (EINVAL otherwise). From then on stackd serves
// the process's stream sockets that sit on a queue of their own as fast TCP
// sockets (the messages below) and sends their window and state updates to
// that queue.
//
// Fork and exec: the control queue is a process's own. A forked child
// binds one of its own (the transport rebinds the inherited descriptor)
// and announces it with OP_SOCKLIB_INIT of its own, after its registration
// and before it takes anything from the queue; until then stackd sends the
// child nothing. The child's copies of the inherited records start from an
// empty send window, since stackd credits the bytes the parent sent to the
// parent. A new program image's registration forgets the old image's
// control queue (it was close-on-exec); the image announces its own.
//
// A fast TCP socket that a new program image inherits becomes a proxied
// one before the exec, its stream kept in order: the new image cannot take
// over the library's part of the queue (what it holds, what it counts).
// The body's op asks, for the socket of descriptor fd (and so_id, 0 when
// the record does not know it):
//   kSocklibStop   stackd stops reading the host socket for the queue and
//                  puts a notice with kNoticeStopped on it after everything
//                  it has put there; the library takes the queue's messages
//                  up to that notice. Answers 0, EBADF or EINVAL (not a fast
//                  TCP socket of the caller, another id).
//   kSocklibProxy  the bytes the library had not delivered, attached in
//                  order (those held, then those of the queue), and the
//                  error its reader has still to get (0: none): stackd
//                  delivers them first to the receives of the now proxied
//                  socket, the error after them, once; every descriptor of
//                  the caller that names the socket becomes a placeholder.
//                  Another process that holds the socket on its queue gets
//                  nothing more there, and its data messages are ignored
//                  (an inetd-style server closes its copy).
//                  Answers 0, EBADF, or EINVAL (not stopped, another id, an
//                  error beyond kErrnoMax, fewer bytes than data_len).
constexpr uint32_t kSocklibAnnounce = 0;
constexpr uint32_t kSocklibStop = 1;
constexpr uint32_t kSocklibProxy = 2;
struct BodySocklib {           // OP_SOCKLIB_INIT; the header's fd holds msg_tgid
  uint32_t node;               // 32: announce
  uint32_t sap;                // 36: announce
  uint32_t op;                 // 40: kSocklib*
  uint32_t fd;                 // 44: stop, proxy
  uint32_t so_id;              // 48: stop, proxy
  uint32_t error;              // 52: proxy
  uint32_t data_len;           // 56: proxy: the bytes attached
};

// OP_VRF: a lookup in the stack's VRF table. The header's fd holds the
// direction; name to index sends the NUL-terminated name (at most 32
// characters) and the reply's index carries the number, index to name
// sends the number and the reply's name carries the name, NUL-terminated.
// Errors: ENODEV, no VRF of that name; ENXIO, none of that number; EINVAL,
// an unknown direction or a name without its NUL. The wildcard VRF
// (kVrfWildcard, "Wildcard") is the library's own and never asked for.
constexpr uint32_t kVrfNameToIndex = 1;
constexpr uint32_t kVrfIndexToName = 2;
constexpr uint32_t kVrfWildcard = 65535;
constexpr size_t kVrfNameMax = 32;
struct BodyVrf {               // OP_VRF; the header's fd holds the direction
  char name[33];               // 32
  uint8_t pad[3];
  uint32_t index;              // 68
};

// OP_EPOLL_CTL: an epoll set's interest in a stack socket, for the sets of
// the library that hold proxied sockets. The header's fd is the socket's
// descriptor. Each such set has a notice queue of its own (bound by the
// library, close-on-exec); the stack sends it a notice (EpollNotice below)
// whenever the readiness of a socket the set watches changes in a way its
// interest sees, and also right after an add or a modify when the socket
// is ready then. A change the stack causes by serving a request on the
// socket (a receive that empties it, a send that fills it, an accept, a
// connect that completes) is noticed before that request's reply leaves,
// so that a thread whose call has returned finds the new state in the
// queue. Readiness masks are the kernel's epoll bits (EPOLLIN 0x1, EPOLLPRI
// 0x2, EPOLLOUT 0x4, EPOLLERR 0x8, EPOLLHUP 0x10, EPOLLRDNORM 0x40,
// EPOLLRDBAND 0x80, EPOLLWRNORM 0x100, EPOLLWRBAND 0x200, EPOLLRDHUP
// 0x2000), as the host socket reports them.
//
// With kEpollPaged in flags, the set also reads the socket's readiness
// page entry (below) before it reports the socket, and takes from it the
// bits that have fallen: the stack then publishes the socket in the
// caller's page (when it has one) and sends no notice for a change that
// only clears bits, since the page already shows it when the change is
// made. Rises are always noticed: they are what wakes a waiting set.
constexpr uint32_t kEpollAdd = 1;      // the EPOLL_CTL_ numbers
constexpr uint32_t kEpollDel = 2;
constexpr uint32_t kEpollMod = 3;
constexpr uint32_t kEpollPaged = 1;    // flags
struct BodyEpollCtl {
  uint32_t op;                 // 32: kEpollAdd, kEpollDel or kEpollMod
  uint32_t events;             // 36: the interest (EPOLLERR and EPOLLHUP are
                               //     always part of it)
  uint32_t queue_node;         // 40: the set's notice queue
  uint32_t queue_sap;          // 44
  uint32_t mask;               // 48: reply: the socket's readiness now
  uint32_t seq;                // 52: reply: the sequence number from which
                               //     notices about the socket are newer than
                               //     this reply (older ones are stale)
  uint32_t flags;              // 56: kEpollPaged
};

// OP_HANDOVER: the header's fd names a descriptor of the caller. The stack
// answers with its host socket of that descriptor attached to the reply
// (the transport's descriptor passing), its non-blocking flag and time-outs
// set as the application set them, and forgets the descriptor; the library
// puts the host socket in the descriptor's place before an exec, so that
// the new program reads and writes the socket itself. Only a connected
// stream socket that the caller holds under a placeholder is handed over:
// such a socket carries no right that the caller could not use itself (its
// address, its options and its peer are the caller's already), and stackd
// never holds its data (it reads it only when asked). Anything else is
// refused (EOPNOTSUPP; ENOTCONN when the socket is not connected); the body
// is empty both ways.

}  // namespace tcp_proto

// The 852-byte request, and the reply of the same layout.
struct TcpMsg {
  tcp_proto::MsgHeader h;
  union {
    uint8_t raw[tcp_proto::kMsgSize - 32];
    tcp_proto::BodyRegister reg;
    tcp_proto::BodySocket socket;
    tcp_proto::BodyAddr addr;
    tcp_proto::BodyInt i;
    tcp_proto::BodyAccept accept;
    tcp_proto::BodyMsg msg;
    tcp_proto::BodySelect select;
    tcp_proto::BodyCleanup cleanup;
    tcp_proto::BodyCtl ctl;
    tcp_proto::BodySockopt opt;
    tcp_proto::BodyCancel cancel;
    tcp_proto::BodyMultidest multidest;
    tcp_proto::BodySocklib socklib;
    tcp_proto::BodyVrf vrf;
    tcp_proto::BodyEpollCtl epoll;
  } b;
};
typedef TcpMsg StackReply;

namespace tcp_proto {

#define TCP_AT(field, off) static_assert(offsetof(TcpMsg, field) == (off), #field)
static_assert(sizeof(TcpMsg) == kMsgSize, "TcpMsg size");
TCP_AT(h.opcode, 2);
TCP_AT(h.tgid, 4);
TCP_AT(h.sender_id, 8);
TCP_AT(h.req_mark, 12);
TCP_AT(h.result, 16);
TCP_AT(h.error, 20);
TCP_AT(h.rr_token, 24);
TCP_AT(h.fd, 28);
TCP_AT(b.reg.parent_tgid, 32);
TCP_AT(b.reg.name, 808);
TCP_AT(b.reg.flags, 844);
TCP_AT(b.socket.domain, 32);
TCP_AT(b.socket.type, 36);
TCP_AT(b.socket.protocol, 40);
TCP_AT(b.socket.context, 44);
TCP_AT(b.socket.so_id, 48);
TCP_AT(b.socket.queue_node, 52);
TCP_AT(b.socket.queue_sap, 56);
TCP_AT(b.addr.addr, 32);
TCP_AT(b.addr.addrlen, 64);
TCP_AT(b.addr.so_state, 72);
TCP_AT(b.i.value, 32);
TCP_AT(b.accept.new_fd, 32);
TCP_AT(b.accept.addr, 36);
TCP_AT(b.accept.addrlen, 68);
TCP_AT(b.accept.so_id, 72);
TCP_AT(b.accept.queue_node, 76);
TCP_AT(b.accept.queue_sap, 80);
TCP_AT(b.msg.flags, 32);
TCP_AT(b.msg.addr, 36);
TCP_AT(b.msg.addrlen, 68);
TCP_AT(b.msg.msg_flags, 72);
TCP_AT(b.msg.data_len, 76);
TCP_AT(b.msg.so_id, 80);
TCP_AT(b.msg.extra32, 92);
TCP_AT(b.msg.extra16, 96);
TCP_AT(b.msg.has_extra, 98);
TCP_AT(b.msg.send_seq, 100);
TCP_AT(b.msg.control_len, 104);
TCP_AT(b.select.has_timeout, 32);
TCP_AT(b.select.n_read, 36);
TCP_AT(b.select.n_write, 40);
TCP_AT(b.select.want_rlist, 44);
TCP_AT(b.select.want_wlist, 46);
TCP_AT(b.select.tv_sec, 48);
TCP_AT(b.select.tv_usec, 52);
TCP_AT(b.cleanup.answer, 32);
TCP_AT(b.cleanup.send_seq, 36);
TCP_AT(b.ctl.cmd, 32);
TCP_AT(b.ctl.arg, 36);
TCP_AT(b.opt.level, 32);
TCP_AT(b.opt.optname, 36);
TCP_AT(b.opt.optlen, 40);
TCP_AT(b.opt.value, 44);
TCP_AT(b.cancel.token, 32);
TCP_AT(b.multidest.count, 32);
TCP_AT(b.multidest.flags, 36);
TCP_AT(b.multidest.dest, 40);
TCP_AT(b.socklib.node, 32);
TCP_AT(b.socklib.sap, 36);
TCP_AT(b.socklib.op, 40);
TCP_AT(b.socklib.fd, 44);
TCP_AT(b.socklib.so_id, 48);
TCP_AT(b.socklib.error, 52);
TCP_AT(b.socklib.data_len, 56);
TCP_AT(b.vrf.name, 32);
TCP_AT(b.vrf.index, 68);
TCP_AT(b.epoll.op, 32);
TCP_AT(b.epoll.events, 36);
TCP_AT(b.epoll.queue_node, 40);
TCP_AT(b.epoll.queue_sap, 44);
TCP_AT(b.epoll.mask, 48);
TCP_AT(b.epoll.seq, 52);
TCP_AT(b.epoll.flags, 56);
#undef TCP_AT

// Registration reply: the common message, then the stack's view of the
// process's descriptors. The header's fd word, when non-zero, says that the
// stream bitmap is to be applied.
struct RegisterReply {
  TcpMsg m;
  uint32_t proxy_map[kMapWords];   // 852
  uint32_t queue_map[kMapWords];   // 2100
  uint32_t stream_map[kMapWords];  // 3348
};
static_assert(offsetof(RegisterReply, proxy_map) == 852, "proxy map");
static_assert(offsetof(RegisterReply, queue_map) == 2100, "queue map");
static_assert(offsetof(RegisterReply, stream_map) == 3348, "stream map");
static_assert(sizeof(RegisterReply) == 4596, "register reply");

// Select: the request carries the three stack sets as attached pieces;
// the reply carries the ready sets, then n_read read-list entries followed
// by n_write write-list entries (8 bytes each, ReadyFdEntry).
struct SelectReply {
  TcpMsg m;
  uint32_t read_set[kMapWords];    // 852
  uint32_t write_set[kMapWords];   // 2100
  uint32_t except_set[kMapWords];  // 3348
  // 4596: list entries
};
static_assert(sizeof(SelectReply) == 4596, "select reply head");
constexpr size_t kSelectListOffset = 4596;
constexpr size_t kReadyEntrySize = 8;

// tcpclt's view of the stack: what it serves (OP_STACK_STATUS) and one
// process's counters (OP_READ_STATS). stackd answers them for any client it
// serves (its own user and root), from its own tables; neither names a
// descriptor of the sender.
//
// OP_STACK_STATUS, the header alone. The reply: the common message, then a
// StatusSummary, then its n_processes StatusProcess records, n_sockets
// StatusSocket records and n_holders StatusHolder records, in that order.
struct StatusSummary {         // offsets in the reply
  char version[16];            // 852: stackd's version, NUL-terminated
  char dir[108];               // 868: its transport directory
  uint32_t pid;                // 976
  uint32_t n_processes;        // 980
  uint32_t n_sockets;          // 984
  uint32_t n_holders;          // 988
  uint32_t started_s;          // 992: when it started, seconds since the epoch
  uint32_t uptime_s;           // 996
};
static_assert(sizeof(StatusSummary) == 148, "status summary");

struct StatusProcess {
  uint32_t pid;                // +0
  uint32_t flags;              // +4: its registration flags
  char name[33];               // +8
  uint8_t pad[3];
  uint32_t thread_queues;      // +44: its thread queues bound at the hub
  uint32_t ctrl_sap;           // +48: its fast TCP control queue, 0 when none
  uint32_t n_fds;              // +52: its stack descriptors
  uint32_t parked;             // +56: its requests waiting in the stack
  uint32_t reserved;           // +60
};
static_assert(sizeof(StatusProcess) == 64, "status process");

constexpr uint32_t kSockQueueBacked = 1;  // the descriptor is the socket's own queue
constexpr uint32_t kSockFastTcp = 2;      // a stream socket served as fast TCP
constexpr uint32_t kSockListening = 4;
constexpr uint32_t kSockNonblocking = 8;
constexpr uint32_t kSockConnecting = 16;  // a non-blocking connect under way
struct StatusSocket {
  uint32_t index;              // +0: what StatusHolder.socket names
  int32_t domain;              // +4
  int32_t type;                // +8
  int32_t protocol;            // +12
  uint32_t state;              // +16: the kernel's TCP state, 0 for other sockets
  uint32_t flags;              // +20: kSock*
  uint32_t recv_q;             // +24: bytes received and not yet read
  uint32_t send_q;             // +28: bytes sent and not yet acknowledged
  uint32_t queue_sap;          // +32: its own queue, 0 when proxied
  uint32_t local_len;          // +36
  uint32_t remote_len;         // +40: 0 when not connected
  uint32_t pad;
  uint8_t local[28];           // +48: a sockaddr_in or sockaddr_in6
  uint8_t remote[28];          // +76
};
static_assert(sizeof(StatusSocket) == 104, "status socket");

struct StatusHolder {          // one (process, descriptor) that holds a socket
  uint32_t socket;             // +0: StatusSocket.index
  uint32_t pid;                // +4
  int32_t fd;                  // +8
  uint32_t cloexec;            // +12
};
static_assert(sizeof(StatusHolder) == 16, "status holder");

// OP_READ_STATS: the header's fd holds the pid whose counters are asked
// for. The reply: the common message, then StatsReply. Errors: ESRCH, the
// pid is not registered; ENODATA, it shares no counters; another errno,
// they could not be read.
//
// How the counters are shared: at registration the library maps a memfd
// named kStatsMemfdName (sealed against shrinking and growing, one page)
// over the page that holds netclt_stats and keeps its descriptor open, so
// that every increment lands in that memory. stackd finds the descriptor
// among the process's own (/proc/PID/fd), opens it there and reads the
// block with pread at each request: the process is neither stopped nor
// slowed, and stackd never maps memory the process could shrink under it.
constexpr const char *kStatsMemfdName = "tcp_clt-stats";
constexpr size_t kStatsPageSize = 4096;
constexpr uint32_t kStatsWords = 177;
struct StatsReply {
  TcpMsg m;
  uint32_t pid;                // 852
  uint32_t words;              // 856: kStatsWords
  uint32_t counters[kStatsWords];  // 860: netclt_stats as it is now
};
static_assert(offsetof(StatsReply, counters) == 860, "stats counters");

// The readiness page: what stackd knows of the readiness of a process's
// stack sockets, in memory it shares with the process, so that select and
// poll can answer at once for a socket that is ready and ask (OP_SELECT)
// only when they must wait. stackd makes one memfd per process (named
// kReadyMemfdName, kReadyPageSize bytes, sealed against shrinking, growing
// and any writable mapping but its own) and passes it with every reply to
// that process's OP_REGISTER; the library maps it read-only over a region
// of its own. A forked child registers and gets a page of its own.
//
// The page begins with ReadyPageHead, then one ReadyEntry per descriptor.
// stackd publishes a descriptor once the process has asked OP_SELECT about
// it, and from then on writes its entry whenever the socket's readiness may
// have changed: before it answers any request about the socket, and when
// the host socket reports an event; it clears the entry when the
// descriptor no longer names the socket. An entry is written as a
// sequence lock with one writer: seq becomes odd, mask is written, seq
// becomes even again. A reader that finds seq 0 or odd, seq changed across
// its read of mask, or kReadyKnown clear in mask, cannot tell the
// descriptor's readiness and asks the stack.
constexpr const char *kReadyMemfdName = "tcp_clt-ready";
constexpr uint32_t kReadyPageMagic = 0x79646572u;  // "redy"
constexpr size_t kReadyPageSize = 20 * 4096;
struct ReadyPageHead {
  uint32_t magic;              // +0: kReadyPageMagic
  uint32_t entries;            // +4: kFdLimit
  uint32_t reserved[14];
};
static_assert(sizeof(ReadyPageHead) == 64, "ready page head");
struct ReadyEntry {
  uint32_t seq;                // +0: even while mask is whole, 0 never written
  uint32_t mask;               // +4: the host socket's poll bits, kReadyKnown
};
static_assert(sizeof(ReadyEntry) == 8, "ready entry");
constexpr uint32_t kReadyKnown = 0x80000000u;
static_assert(sizeof(ReadyPageHead) + kFdLimit * sizeof(ReadyEntry) <= kReadyPageSize, "ready page");
// What select counts as ready in its read, write and exception sets, of a
// socket's poll bits (as the kernel's select counts them).
constexpr uint32_t kSelectSetBits[3] = {POLLIN | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR,
                                        POLLOUT | POLLWRNORM | POLLWRBAND | POLLERR, POLLPRI};

// Received data follows the 852-byte head of an OP_RECVMSG reply, and the
// fetched block follows the head of an OP_RECV_GET_DATA reply.
constexpr size_t kReplyDataOffset = 852;

// A datagram on a queue socket's own queue. The two lengths are big-endian.
struct DgramMsg {
  uint16_t format;             // 0 (not read by the library)
  uint16_t type;               // 2 (not read by the library)
  uint32_t reserved;           // 4
  uint32_t data_len_be;        // 8
  uint8_t addr[32];            // 12
  uint32_t control_len_be;     // 44
  // 48: control data, then the datagram's data
};
static_assert(offsetof(DgramMsg, data_len_be) == 8, "dgram data len");
static_assert(offsetof(DgramMsg, addr) == 12, "dgram addr");
static_assert(offsetof(DgramMsg, control_len_be) == 44, "dgram control len");
static_assert(sizeof(DgramMsg) == 48, "dgram head");
constexpr size_t kDgramControlMax = 256;

// Messages on a fast TCP socket's own queue, from the stack (SAP 685):
// data (type 1, up to 64 KiB each, 0 bytes for the end of the
// stream), urgent-data notices (type 1 with kOobUrgent, the byte at 53,
// the state at the mark at 28), error notices (type 5, the errno at 24,
// after the data before the error) and a listener's connection notice
// (type 5 with kNoticeAcceptConn, one until a process asks for that
// connection with OP_ACCEPT). stackd keeps the data bytes on the queue that
// the library has not told back read (window updates) below the receive
// window, 256 KiB unless SO_RCVBUF sets it (16 KiB to 4 MiB).
constexpr uint16_t kFastMsgData = 1;    // data, or urgent-data notice
constexpr uint16_t kFastMsgNotice = 5;  // state or error notice
constexpr uint8_t kNoticeState = 0x1;   // offset 28 holds the new state
constexpr uint8_t kNoticeAcceptConn = 0x2;
constexpr uint8_t kNoticeStopped = 0x4;  // kSocklibStop: nothing comes after it
constexpr uint8_t kOobUrgent = 0x1;
constexpr uint8_t kOobGone = 0x2;
struct FastRxMsg {
  uint16_t format;             // 0
  uint16_t type;               // 2
  uint32_t tgid;               // 4
  uint32_t sender_id;          // 8
  uint32_t length;             // 12
  uint32_t fd;                 // 16
  uint32_t so_id;              // 20
  uint32_t error;              // 24
  uint32_t state;              // 28
  uint8_t notice_flags;        // 32
  uint8_t pad[7];
  uint32_t data_len;           // 40
  uint32_t rcv_cc;             // 44
  uint32_t pad2;               // 48
  uint8_t oob_flags;           // 52
  uint8_t oob_byte;            // 53
  uint8_t pad3[14];
  // 68: data
};
static_assert(offsetof(FastRxMsg, error) == 24, "fast rx error");
static_assert(offsetof(FastRxMsg, state) == 28, "fast rx state");
static_assert(offsetof(FastRxMsg, notice_flags) == 32, "fast rx flags");
static_assert(offsetof(FastRxMsg, data_len) == 40, "fast rx len");
static_assert(offsetof(FastRxMsg, oob_flags) == 52, "fast rx oob");
static_assert(offsetof(FastRxMsg, oob_byte) == 53, "fast rx oob byte");
static_assert(sizeof(FastRxMsg) == 68, "fast rx head");

// Fast TCP data message (type 3) and window update (type 2), to SAP 685.
// stackd takes a data message for the descriptor and socket id it names
// (an id of 0 for a record that does not know it), only from the process
// that holds that descriptor, and writes its bytes to the host socket in
// order, keeping what the host socket cannot take yet. A window update's
// offset 32 is the number of the stream's bytes a receive took off the
// queue.
// A start message (type 4, the head alone) asks stackd to read a connected
// socket's host socket for its queue at all: it does so only once asked,
// which the library does with a socket's first receive or look at its
// readiness, so that a socket a program hands to a new image before it
// reads anything keeps its stream in the host socket.
constexpr uint16_t kFastTxData = 3;
constexpr uint16_t kFastTxWindow = 2;
constexpr uint16_t kFastTxStart = 4;
struct FastTxMsg {
  uint16_t format;             // 0
  uint16_t type;               // 2
  uint32_t tgid;               // 4
  uint32_t sender_id;          // 8
  uint32_t length;             // 12: 68 + data length
  uint32_t fd;                 // 16
  uint32_t so_id;              // 20
  uint32_t data_len;           // 24 (0 in a window update)
  uint32_t snd_cc;             // 28
  uint32_t snd_mbmax;          // 32: delivered count in a window update
  uint32_t snd_mbcnt;          // 36
  uint32_t zero;               // 40
  uint32_t len_again;          // 44
  uint32_t msg_flags;          // 48
  uint32_t flags;              // 52
  uint8_t reserved[12];        // 56
};
static_assert(sizeof(FastTxMsg) == 68, "fast tx");
static_assert(offsetof(FastTxMsg, snd_mbmax) == 32, "window delivered");

// Control messages on the process's fast TCP control queue, from SAP 685.
// A window update (CTRL_MSG_WINDOW) gives back, at 48, the bytes of one
// (process, descriptor)'s data messages that stackd has taken off the
// library's window, at most one a loop turn for each; its mbmax (36) is
// what stackd can hold of the socket's bytes, mbcnt (40) what it holds now.
// A state update (CTRL_MSG_STATE) carries the socket's state word (0x2
// connected, 0x10 no more sending) and its error: a non-blocking connect's
// end, a shutdown of sending, a failed send.
constexpr uint16_t CTRL_MSG_WINDOW = 4;
constexpr uint16_t CTRL_MSG_STATE = 5;
struct CtrlMsg {
  uint16_t format;             // 0
  uint16_t type;               // 2
  uint32_t pad[3];             // 4
  uint32_t fd;                 // 16
  uint32_t so_id;              // 20
  uint32_t error;              // 24
  uint32_t state;              // 28
  uint32_t pad2;               // 32
  uint32_t mbmax;              // 36
  uint32_t mbcnt;              // 40
  uint32_t pad3;               // 44
  uint32_t cc_taken;           // 48
  uint8_t reserved[16];        // 52
};
static_assert(offsetof(CtrlMsg, fd) == 16, "ctrl fd");
static_assert(offsetof(CtrlMsg, mbmax) == 36, "ctrl mbmax");
static_assert(offsetof(CtrlMsg, cc_taken) == 48, "ctrl cc");
static_assert(sizeof(CtrlMsg) == 68, "ctrl size");

// A readiness notice on an epoll set's notice queue, one-way from SAP 284:
// a head, then count entries. Each notice to one queue has the next
// sequence number of that queue (modulo 2^32), so that an entry can be told
// stale against the seq of an OP_EPOLL_CTL reply.
constexpr uint16_t kEpollNoticeType = 1;
struct EpollNoticeHead {
  uint16_t format;             // 0: 16
  uint16_t type;               // 2: kEpollNoticeType
  uint32_t count;              // 4
};
struct EpollNoticeEntry {
  int32_t fd;                  // +0: the descriptor the set watches
  uint32_t mask;               // +4: its readiness now
  uint32_t seq;                // +8
};
static_assert(sizeof(EpollNoticeHead) == 8, "notice head");
static_assert(sizeof(EpollNoticeEntry) == 12, "notice entry");

// The bits of a 312-word descriptor map (and of select's sets): descriptor
// fd is bit fd % 32 of word fd / 32.
inline void map_set(uint32_t *map, int fd) { map[fd >> 5] |= 1u << (fd & 31); }
inline void map_clear(uint32_t *map, int fd) { map[fd >> 5] &= ~(1u << (fd & 31)); }
inline bool map_test(const uint32_t *map, int fd) { return (map[fd >> 5] >> (fd & 31)) & 1u; }

// What every request's header carries: the format, the opcode and the
// sender. The rest of the header (req_mark, fd, result) is the caller's.
inline void fill_header(MsgHeader *h, uint16_t opcode, uint32_t tgid, uint32_t sender_id) {
  h->format = kFormat;
  h->opcode = opcode;
  h->tgid = tgid;
  h->sender_id = sender_id;
}

// A new request: zeroed, its header filled, req_mark 1 (the sender awaits
// the answer) and the descriptor the request names.
inline void init_request(TcpMsg *m, uint16_t opcode, uint32_t tgid, uint32_t sender_id, int32_t fd) {
  memset(m, 0, sizeof *m);
  fill_header(&m->h, opcode, tgid, sender_id);
  m->h.req_mark = 1;
  m->h.fd = fd;
}

// The answer to a request: its header echoed with result and error cleared
// and the request's token, the body zeroed.
inline void init_reply(TcpMsg *reply, const MsgHeader &req, uint32_t token) {
  memset(reply, 0, sizeof *reply);
  reply->h = req;
  reply->h.format = kFormat;
  reply->h.result = 0;
  reply->h.error = 0;
  reply->h.rr_token = token;
}

// The len bytes at off of a message of size bytes; nullptr when the message
// ends before them.
inline const uint8_t *bytes_at(const void *msg, size_t size, size_t off, size_t len) {
  if (off > size || size - off < len) return nullptr;
  return static_cast<const uint8_t *>(msg) + off;
}

// Copies the T at off of a message of size bytes; false, *out untouched,
// when the message is shorter.
template <typename T>
inline bool read_at(const void *msg, size_t size, size_t off, T *out) {
  const uint8_t *p = bytes_at(msg, size, off, sizeof(T));
  if (p == nullptr) return false;
  memcpy(out, p, sizeof(T));
  return true;
}

// A message read in place as a T, when it holds a whole one; nullptr when it
// is shorter. The transport hands out payloads aligned for any of these.
template <typename T>
inline const T *view_as(const void *msg, size_t size) {
  return size >= sizeof(T) ? static_cast<const T *>(msg) : nullptr;
}

// The header of a request or reply; false when the message is shorter.
inline bool decode_header(const void *msg, size_t size, MsgHeader *h) { return read_at(msg, size, 0, h); }

// A registration reply with its three bitmaps; nullptr when it is shorter
// (an error answer, or a stack that sent the common message only).
inline const RegisterReply *decode_register_reply(const void *msg, size_t size) {
  return view_as<RegisterReply>(msg, size);
}

// The ready-list entries that follow an OP_SELECT reply's ready sets, cut to
// what the reply carries: the write list starts after the read list.
struct ReadyLists {
  const uint8_t *read;
  uint32_t n_read;
  const uint8_t *write;
  uint32_t n_write;
};
// False when the reply is shorter than its ready sets.
inline bool decode_select_lists(const void *msg, size_t size, ReadyLists *out) {
  const SelectReply *r = view_as<SelectReply>(msg, size);
  if (r == nullptr) return false;
  uint32_t carried = static_cast<uint32_t>((size - kSelectListOffset) / kReadyEntrySize);
  const uint8_t *first = static_cast<const uint8_t *>(msg) + kSelectListOffset;
  out->n_read = r->m.b.select.n_read < carried ? r->m.b.select.n_read : carried;
  out->read = first;
  carried -= out->n_read;
  out->n_write = r->m.b.select.n_write < carried ? r->m.b.select.n_write : carried;
  out->write = first + out->n_read * kReadyEntrySize;
  return true;
}

// The entries of an epoll notice, cut to what the message carries; nullptr
// (count 0) for a message that is no notice.
inline const EpollNoticeEntry *decode_epoll_notice(const void *msg, size_t size, uint32_t *count) {
  EpollNoticeHead head;
  *count = 0;
  if (!read_at(msg, size, 0, &head) || head.format != kFormat || head.type != kEpollNoticeType)
    return nullptr;
  size_t carried = (size - sizeof head) / sizeof(EpollNoticeEntry);
  *count = head.count < carried ? head.count : static_cast<uint32_t>(carried);
  return reinterpret_cast<const EpollNoticeEntry *>(static_cast<const uint8_t *>(msg) + sizeof head);
}

constexpr uint32_t swap32(uint32_t v) { return __builtin_bswap32(v); }

// A datagram message's head. addr_len bytes of the source address are
// copied (at most 32); the two lengths are stored big-endian.
inline void encode_dgram_head(DgramMsg *head, uint32_t data_len, const void *addr, size_t addr_len,
                              uint32_t control_len) {
  memset(head, 0, sizeof *head);
  head->format = kFormat;
  head->data_len_be = swap32(data_len);
  if (addr_len > sizeof head->addr) addr_len = sizeof head->addr;
  if (addr_len > 0) memcpy(head->addr, addr, addr_len);
  head->control_len_be = swap32(control_len);
}

// A datagram message as it arrived on a queue socket's queue.
struct Dgram {
  const uint8_t *addr;  // the 32 bytes of the source address
  const uint8_t *control;
  uint32_t control_len;
  const uint8_t *data;
  uint32_t data_len;
};
enum DgramCheck {
  kDgramOk,
  kDgramShort,        // shorter than its head
  kDgramControlLong,  // more control data than any datagram carries
  kDgramOverclaims,   // the lengths claim more than the message carries
};
inline DgramCheck decode_dgram(const void *msg, size_t size, Dgram *out) {
  DgramMsg head;
  if (!read_at(msg, size, 0, &head)) return kDgramShort;
  uint32_t control_len = swap32(head.control_len_be);
  uint32_t data_len = swap32(head.data_len_be);
  if (control_len > kDgramControlMax) return kDgramControlLong;
  if (uint64_t{sizeof head} + control_len + data_len > size) return kDgramOverclaims;
  const uint8_t *p = static_cast<const uint8_t *>(msg);
  out->addr = p + offsetof(DgramMsg, addr);
  out->control = p + sizeof head;
  out->control_len = control_len;
  out->data = p + sizeof head + control_len;
  out->data_len = data_len;
  return kDgramOk;
}

}  // namespace tcp_proto

#endif
