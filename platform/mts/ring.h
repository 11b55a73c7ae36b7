// The shared-memory data plane of a thread queue, shared by the client side
// (linked into the library, both ABIs) and the hub.
//
// A thread queue's messages travel through two single-producer rings in a
// memfd that the hub makes at the bind and hands over with the counter
// block: requests from the client to the hub, and replies from the hub to
// the client. The queue's SOCK_SEQPACKET connection stays: it binds the
// queue, tells either side of the other's death at once, carries
// descriptors, and carries the wake-ups:
//
//  - a doorbell (kFrameDoorbell) from the client when it has published a
//    request while the hub does not look at the ring of its own accord
//    (hub_polls is 0), or has freed room the hub waits for;
//  - a wake-up (kFrameWake) from the hub when it has published a reply
//    while the client is not looking at the ring (client_looks is 0), or
//    has freed room the client waits for. The client looks only inside a
//    receive (and not while it sleeps there), so whoever waits on the
//    descriptor itself (select, poll, epoll) sees it readable whenever a
//    reply is there; a receive reads the wake-ups of what it has taken.
//
// Each side says it is about to stop looking (stores its flag, fences,
// looks once more) and the other publishes, fences and reads the flag, so
// that a message is never left unseen between them.
//
// A ring is a power-of-two byte array with free-running 32-bit positions:
// the producer's head (bytes published) and the consumer's tail (bytes
// given back). A record starts at an 8-byte boundary with a RecHead; a
// message is one record (a Frame and its bytes) or, larger than kRecordData,
// fragments of it marked as on the connection. A record never wraps: the
// producer fills the end of the array with a skip record and starts again at
// 0, and it also starts at 0 whenever the ring is empty, so that the pages
// of an idle or lightly used ring stay few.
//
// Everything in the region can be written by the client: the hub copies a
// record's header before it checks it, takes positions only within the
// ring's size, and copies a request before it reads its fields.
#ifndef PLATFORM_MTS_RING_H
#define PLATFORM_MTS_RING_H

#include <sched.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "platform/mts/frame.h"

namespace mts_ring {

// The reply ring, then the request ring, whose size the client asks for at
// the bind: a client that streams one-way messages (fast TCP data, which
// stackd writes to its host socket from where they lie) writes on into it
// while what it wrote before is being written, as a kernel socket's send
// buffer lets a writer go on. The region's size tells both sides which
// size the hub chose.
constexpr uint32_t kRepRingSize = 256u << 10;
constexpr uint32_t kReqRingMin = 256u << 10;
constexpr uint32_t kReqRingMax = 1024u << 10;
constexpr uint32_t kRecordMax = 128u << 10;      // a record, headers included
constexpr size_t kControlOffset = mts_wire::kCountersSize;
constexpr size_t kRepOffset = kControlOffset + 4096;
constexpr size_t kReqOffset = kRepOffset + kRepRingSize;

inline size_t region_size(uint32_t req_size) { return kReqOffset + req_size; }

// The request ring for a bind that asks for ask_kib KiB: the largest power
// of two within the bounds that is no larger, the smallest for less.
inline uint32_t req_ring_size(uint32_t ask_kib) {
  uint32_t size = kReqRingMin;
  while (size < kReqRingMax && uint64_t{size} * 2 <= uint64_t{ask_kib} << 10) size *= 2;
  return size;
}

// The request ring of a region of that many bytes, or 0 when no region
// with rings has that size.
inline uint32_t req_ring_of(size_t region) {
  if (region <= kReqOffset) return 0;
  size_t size = region - kReqOffset;
  if (size < kReqRingMin || size > kReqRingMax || (size & (size - 1)) != 0) return 0;
  return static_cast<uint32_t>(size);
}

enum RecKind : uint32_t {
  kRecMessage = 1,  // a Frame, then its bytes
  kRecSkip = 2,     // nothing: the ring goes on at its start
  kRecDone = 0x100, // or-ed in by a consumer that gives records back out of order
};

struct RecHead {
  uint32_t size;  // bytes after the head (Frame and data), before the padding
  uint32_t kind;
};
static_assert(sizeof(RecHead) == 8, "record head");

constexpr uint32_t kRecordData = kRecordMax - sizeof(RecHead) - sizeof(mts_wire::Frame);

inline uint32_t padded(uint32_t n) { return (n + 7u) & ~7u; }
inline uint32_t record_bytes(uint32_t size) { return padded(static_cast<uint32_t>(sizeof(RecHead)) + size); }

// One cache line per word that one side writes, so that the two sides do
// not share lines they write. Explicit padding: both ABIs lay it out alike.
struct Line {
  uint32_t v;
  uint32_t pad[15];
};
static_assert(sizeof(Line) == 64, "line");

struct Control {
  // The request ring: the client produces, the hub consumes.
  Line req_head;          // client
  Line req_tail;          // hub
  Line hub_polls;         // hub: 1 while it looks at the ring without a doorbell
  // client: 1 while it waits for room in the request ring; the hub clears
  // it as it decides to wake the client, so that a wait costs one wake-up
  // however many records are given back meanwhile.
  Line client_waits_room;
  // The reply ring: the hub produces, the client consumes.
  Line rep_head;          // hub
  Line rep_tail;          // client
  Line client_looks;      // client: 1 while a receive looks at the reply ring
  Line hub_waits_room;    // hub: 1 while replies wait for room
  // The empty packets (wake-ups, nudges) the hub sends: counted when it
  // decides to send one, when it has, and when that has succeeded, so
  // that a receive knows what is on the way and what is there to read.
  Line wakes_meant;       // hub
  Line wakes_done;        // hub
  Line wakes_sent;        // hub
  Line wakes_taken;       // client: empty packets read
  Line hub_closed;        // hub: 1 once it has closed the connection
  // The processor each side ran on when it last looked at the rings, plus
  // one (0: not known). A spin that finds the other side on its own
  // processor gives the processor up at once: the other side can only
  // answer once it runs.
  Line hub_cpu;           // hub
  Line client_cpu;        // client
};
static_assert(sizeof(Control) <= 4096, "control page");

inline Control *control(void *region) {
  return reinterpret_cast<Control *>(static_cast<uint8_t *>(region) + kControlOffset);
}
inline uint8_t *req_ring(void *region) { return static_cast<uint8_t *>(region) + kReqOffset; }
inline uint8_t *rep_ring(void *region) { return static_cast<uint8_t *>(region) + kRepOffset; }

inline uint32_t load(const Line &l) { return __atomic_load_n(&l.v, __ATOMIC_ACQUIRE); }
inline void store(Line &l, uint32_t v) { __atomic_store_n(&l.v, v, __ATOMIC_RELEASE); }
inline void fence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
// Whether the flag was set, clearing it: of two sides that take it, one
// finds it set. Looked at first, so that a flag that is not set costs no
// write to the other side's line.
inline bool take_flag(Line &l) {
  return load(l) != 0 && __atomic_exchange_n(&l.v, 0u, __ATOMIC_SEQ_CST) != 0;
}

// The processor the caller runs on, plus one; 0 when not known.
inline uint32_t this_cpu() {
  int cpu = sched_getcpu();
  return cpu < 0 ? 0 : static_cast<uint32_t>(cpu) + 1;
}
// Tells the other side where this one runs, writing the word only when it
// changes.
inline void tell_cpu(Line &l, uint32_t cpu) {
  if (__atomic_load_n(&l.v, __ATOMIC_RELAXED) != cpu) store(l, cpu);
}

// The producer's side of a ring. head is the producer's own position (the
// shared word is only published), tail is read from the consumer.
struct Producer {
  uint8_t *base;
  uint32_t size;  // of the ring, a power of two
  Line *head_word;
  Line *tail_word;
  uint32_t head;

  // Where a record of that many bytes (after its head) can be written now, or
  // null when there is no room. A skip record is written first when the
  // record does not fit before the end, or when the ring is empty and the
  // skip costs no room a record needs.
  uint8_t *reserve(uint32_t bytes) {
    uint32_t need = record_bytes(bytes);
    uint32_t tail = load(*tail_word);
    uint32_t used = head - tail;
    if (used > size) return nullptr;  // a consumer that lies: no room ever
    uint32_t at = head % size;
    uint32_t to_end = size - at;
    bool restart = at != 0 && (to_end < need || (used == 0 && to_end + need <= size));
    uint32_t skip = restart ? to_end : 0;
    if (used + skip + need > size) return nullptr;
    if (restart) {
      RecHead s = {to_end - static_cast<uint32_t>(sizeof(RecHead)), kRecSkip};
      if (to_end >= sizeof(RecHead)) memcpy(base + at, &s, sizeof s);
      head += to_end;
      at = 0;
    }
    return base + at + sizeof(RecHead);
  }

  // Publishes the record reserved last (that many bytes written after its
  // head).
  void publish(uint32_t bytes) {
    RecHead h = {bytes, kRecMessage};
    memcpy(base + head % size, &h, sizeof h);
    head += record_bytes(bytes);
    store(*head_word, head);
  }
};

// The record at pos of a ring published up to head, its head copied into
// *out; false when there is none or it is malformed (which only a producer
// that writes the ring out of turn can cause). The record ends at
// pos + record_bytes(out->size).
inline bool record_at(const uint8_t *base, uint32_t size, uint32_t pos, uint32_t head, RecHead *out) {
  uint32_t avail = head - pos;
  if (avail == 0 || avail > size) return false;
  uint32_t at = pos % size;
  if (at % 8 != 0) return false;
  memcpy(out, base + at, sizeof *out);
  uint32_t kind = out->kind & ~static_cast<uint32_t>(kRecDone);
  uint32_t to_end = size - at;
  if (kind == kRecSkip) return out->size == to_end - sizeof(RecHead) && avail >= to_end;
  if (kind != kRecMessage || out->size < sizeof(mts_wire::Frame) || out->size > kRecordMax) return false;
  uint32_t bytes = record_bytes(out->size);
  return bytes <= to_end && bytes <= avail;
}

}  // namespace mts_ring

#endif
