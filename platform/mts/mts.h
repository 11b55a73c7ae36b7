// The message transport, client side: the calls that libtcp_clt makes.
//
// A queue is an AF_UNIX SOCK_SEQPACKET connection to the hub (part of
// stackd) in the directory named by MTS_DIR. The queue's handle is that
// connection's descriptor, so select and poll wait on it and FIONBIO applies
// to it. Every call here reaches the kernel through the os_syscall_* layer
// only: this code is linked into the library, which exports the C library's
// own names.
#ifndef PLATFORM_MTS_MTS_H
#define PLATFORM_MTS_MTS_H

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

// A message handle: 29 opaque bytes, the first four holding kMtsHandleMagic
// while the handle refers to a message.
constexpr size_t kMtsHandleSize = 29;
constexpr uint32_t kMtsHandleMagic = 0xbba6e3ccu;

// The largest message (message plus attached pieces) the transport carries.
constexpr size_t kMtsMaxMessage = 64u << 20;

// The most a queue holds of one-way messages (datagrams, notices), in
// bytes, whatever its message limit: a one-way message that would take it
// past this is dropped and counted, as a kernel drops a datagram for a full
// receive buffer. A message always fits in an empty queue. Replies are
// never dropped.
constexpr size_t kMtsQueueMaxBytes = 8u << 20;

// How long a bind waits for the hub's answer: a hub that takes the
// connection and does not answer in that time is taken for hung.
constexpr uint32_t kMtsBindWaitMs = 2000;

// Bind kinds: 4 a thread's request queue (close-on-exec, replaced in a
// forked child); 1 a socket's or the control queue (inherited as is).
constexpr int kMtsBindThread = 4;
constexpr int kMtsBindSocket = 1;

// The six-word binding template that every queue of this system is bound
// with, thread, socket and control queues alike. The hub keeps it with the
// queue and gives its words no meaning of their own.
constexpr uint32_t kMtsBindTemplate[6] = {1, 0, 1024, 0, 0, 15};

// Send options: nineteen 32-bit words on the 32-bit ABI. Word 0 is always 1;
// word 1 and byte 34 mark a one-way message; words 5 and 6 are the attached
// pieces.
struct MtsSendOptions {
  uint32_t word0;
  uint32_t oneway;
  uint32_t word2;
  uint32_t word3;
  uint32_t word4;
  const struct iovec *pieces;  // word 5
  uint32_t npieces;            // word 6
  uint32_t word7;
  uint8_t byte32;
  uint8_t byte33;
  uint8_t oneway_byte;         // byte 34
  uint8_t byte35;
  uint32_t rest[10];
};
#if defined(__i386__)
static_assert(sizeof(MtsSendOptions) == 76, "nineteen words");
static_assert(offsetof(MtsSendOptions, pieces) == 20, "word 5");
static_assert(offsetof(MtsSendOptions, npieces) == 24, "word 6");
static_assert(offsetof(MtsSendOptions, oneway_byte) == 34, "byte 34");
#endif

// Receive options: ten 32-bit words from the template {1, 1, 0, ...}.
// mode: 0 or 1 wait, 2 do not wait (ENOMSG when empty); timeout: whole
// seconds, 0 none (ETIMEDOUT when it expires); peek: non-zero leaves the
// message queued; batch: more than 1 receives up to that many handles into
// consecutive 29-byte slots, and the number received is written back here.
// A peek at a message larger than one packet takes it off the connection
// (the kernel's buffer need not hold all of it at once) and keeps it in
// this process for the next receive; it stays counted as queued, and the
// descriptor stays readable. A process that shares the queue (a forked
// child) does not see a message another process keeps that way.
struct MtsRecvOptions {
  uint32_t word0;
  uint32_t mode;
  uint32_t timeout;
  uint32_t peek;
  uint32_t word4;
  uint32_t word5;
  uint32_t word6;
  uint32_t word7;
  uint32_t batch;
  uint32_t word9;
};
static_assert(sizeof(MtsRecvOptions) == 40, "ten words");
constexpr uint32_t kMtsRecvWait = 1;
constexpr uint32_t kMtsRecvNoWait = 2;

// Queue information record (232 bytes): messages queued at byte 60, bytes
// queued at byte 80.
constexpr size_t kMtsInfoSize = 232;
constexpr size_t kMtsInfoMsgsOffset = 60;
constexpr size_t kMtsInfoBytesOffset = 80;

extern "C" {

// Sets the virtual device context used by the calling thread's queues.
void mts_my_vdc_set(uint16_t vdc);

// Connects a new queue to the hub and announces it; answers the queue's
// descriptor, or -1 with errno (the connect's errno at once when no hub
// listens; ETIMEDOUT when a hub takes the connection but does not answer
// within the bind wait). tmpl is the six-word binding template, name at
// most 32 bytes.
int mts_bind(int kind, int arg, const uint32_t tmpl[6], const char *name);

// How long mts_bind waits for the hub's answer, for the whole process
// (kMtsBindWaitMs until set).
void mts_bind_wait_set(uint32_t ms);

// Releases the queue and gives back its descriptor.
int mts_unbind(int queue, int flags);

// The queue's SAP number (0 when the descriptor is not a queue).
uint32_t mts_sap_get(int queue);

// Sets the hard limit (messages) of the queue at the hub; the byte limit
// kMtsQueueMaxBytes holds as well.
int mts_sap_qlimit_hard_set(int queue, uint32_t limit);

// Stores the thread-group id the hub saw for the queue; 0, or -1 with errno.
int mts_sap_tgid_get(int queue, uint32_t *tgid);

// Fills a 232-byte record: messages and bytes queued. Answers 0 or -1.
int mts_sap_info_get(int queue, void *info);

// Stores how many messages have arrived on the queue since it was bound (a
// modular count that only grows: compare for inequality); 0, or -1 with
// errno.
int mts_sap_arrived_get(int queue, uint32_t *arrived);

// Sends payload (len bytes) and the attached pieces of opts from queue to
// node/sap. A message that awaits a reply gets a fresh non-zero token,
// readable from *handle with mts_rr_token_get when handle is not null.
// Answers 0, or -1 with errno (EINTR before anything left; EBUSY when a
// non-blocking queue is full; ECONNRESET when the hub has gone).
int mts_send(int queue, uint32_t node, uint32_t sap, uint32_t opcode, const void *payload,
             uint32_t len, void *handle, int flags, const MtsSendOptions *opts);

// The request/reply token of a message; a reply carries its request's.
uint32_t mts_rr_token_get(const void *handle);

// Of a received message: the SAP it came from, as the hub stamped it (0 for
// a handle that holds no received message), and whether it is a reply.
// Clients reach only the hub's own SAPs, so a message on a queue always
// comes from the hub's side; a reply from the stack's request SAP is the
// stack's answer.
uint32_t mts_src_sap_get(const void *handle);
bool mts_is_reply(const void *handle);

// Receives the next message of queue into handle (or a batch of handles;
// see MtsRecvOptions). opts may be null: wait without limit. Answers 0, or
// -1 with errno (EINTR, ENOMSG, ETIMEDOUT, ECONNRESET, EBADF, EPROTO).
int mts_recv(int queue, void *handle, MtsRecvOptions *opts);

// Makes a receive on queue that waits without limit (no options, or mode 1
// without a time-out) give up with ETIMEDOUT once ms pass with nothing
// received; 0 waits without limit again. The kernel's receive time-out
// does it, so such a receive costs no system call more; the queue must be
// a blocking one. A forked child's replacement of the queue keeps it.
// Answers 0, or -1 with errno.
int mts_recv_quiet_set(int queue, uint32_t ms);

// The payload of a received message and its size (message followed by its
// attached bytes), valid until the handle is given back.
void *mts_payload_get(const void *handle);
uint32_t mts_payload_size(const void *handle);

// The descriptor that came with a received message (close-on-exec), now the
// caller's; -1 when it brought none or it has been taken. One that nobody
// takes is closed when the message is given back.
int mts_fd_take(void *handle);

// Gives a message back and clears the handle's magic.
int mts_drop(int queue, void *handle);

// Gives back the first arg[0] handles of a batch.
int mts_drop_generic(int queue, void *batch, const uint32_t arg[2]);

// Keeps the queue's descriptor readable for something its receiver keeps
// outside it (a message read in part): the hub queues one empty packet when
// nothing else is queued, which a receive drops. Answers 0, or -1 with
// errno.
int mts_nudge(int queue);

// Replaces the queue with a fresh one of the same kind and name, bound to
// the hub, on the same descriptor number (new SAP, new counters). A forked
// child uses it for a library-private queue that must not stay shared with
// the parent (the control queue). Answers 0, or -1 with errno; on failure
// the descriptor is left on a socket that answers every call with an error.
int mts_rebind(int queue);

// Moves a queue to the lowest free descriptor number, with its state, its
// counters and the close-on-exec flag of its descriptor: the caller is
// about to give the old number to something else (a dup2 onto it), which
// replaces the old number's copy of the queue. Answers the new descriptor,
// or -1 with errno (the old number is then still the queue).
int mts_move(int queue);

// Fork hand-over. The transport registers these with pthread_atfork at the
// first mts_bind; a fork that bypasses the C library's fork (a raw fork
// system call) must call mts_fork_prepare before it and mts_fork_parent or
// mts_fork_child after it. The child handler replaces every inherited thread
// queue (kind 4) with a fresh queue on the same descriptor; socket queues
// stay shared. Calling a handler twice for one fork is harmless.
void mts_fork_prepare(void);
void mts_fork_parent(void);
void mts_fork_child(void);

}  // extern "C"

#endif
