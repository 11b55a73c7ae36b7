// Stream bytes that stackd has accepted from blocking sends and answered,
// and that the host socket has not taken yet: the stack's own send buffer
// in front of the host socket's.
//
// A blocking stream send that finds the host socket full need not wait for
// it: up to kUnsentMax bytes per socket are copied here and the send is
// answered with its whole count, as a kernel answers once its buffer holds
// the bytes. They are written, in order and before anything sent later, as
// the host socket takes them. What a kernel would report later reports
// later here too: a write of accepted bytes that fails is the next send's
// error (and the socket's pending error); a shutdown of sending is made on
// the host socket once everything before it is written, and a close keeps
// the host socket until then.
#ifndef STACK_UNSENT_H
#define STACK_UNSENT_H

#include <stddef.h>
#include <stdint.h>

#include <sys/uio.h>

#include <deque>
#include <memory>
#include <vector>

#include "platform/mts/helpers.h"

namespace stackd {

class Stack;
struct Socket;

constexpr size_t kUnsentMax = 256u << 10;
// A bulk send's bytes kept where they lie wait at the end of the loop's
// turn for the next send while they come to at least kGatherMin and less
// than kGatherMax bytes, for at most kGatherNs: the client, answered, has
// its next send in its ring within a few microseconds, and one write of
// both costs stackd far less than two (the kernel's reader then takes its
// share of the loopback's work). A send of fewer bytes, a request and
// answer protocol's, goes at once.
constexpr size_t kGatherMin = 32u << 10;
constexpr size_t kGatherMax = 128u << 10;
constexpr int64_t kGatherNs = 10000;

constexpr size_t kFlushPieces = 64;

// A write of the bytes a socket holds that a helper makes: the loop fills
// it and hands it over, the helper writes and posts the answer to the loop.
// The bytes stay where they lie meanwhile (the chunks before it are not
// touched: later sends go behind them), and so does the host socket (the
// socket holds bytes, so it is kept, and only its destruction closes it).
struct HostWrite : mts::HelperJob {
  Stack *stack = nullptr;
  Socket *sock = nullptr;
  struct iovec iov[kFlushPieces];
  size_t n = 0;
  ssize_t written = 0;
  int error = 0;
};

// Bytes the stack holds: a copy of its own, or bytes that stay where they
// lie (a request in its client's ring) as long as keep lives.
struct UnsentChunk {
  std::vector<uint8_t> copy;
  const uint8_t *data;
  size_t len;
  std::shared_ptr<void> keep;
};

struct Unsent {
  std::deque<UnsentChunk> chunks;
  size_t off = 0;     // what the host has taken of the first chunk
  size_t bytes = 0;   // accepted and not yet written
  int error = 0;      // a write of accepted bytes failed: the next send's answer
  bool shut_wr = false;      // the application shut sending down
  bool shut_waits = false;   // ... and the host socket is shut once all is written
  // A write failed, or the host socket reported an error or a hang-up:
  // sends go to the host socket before they are answered from then on, so
  // that they get its answer.
  bool broken = false;
  int64_t kept_since_ns = 0;  // when the first byte held now came (kept where it lay)

  // A helper writes the first bytes (write): nothing else writes them, nor
  // lets go of them, until the loop has the answer.
  bool writing = false;
  std::unique_ptr<HostWrite> write;

  bool empty() const { return bytes == 0; }
  size_t room() const { return bytes >= kUnsentMax ? 0 : kUnsentMax - bytes; }
};

// Copies len bytes behind what s holds (the caller has checked the room).
void unsent_add(Stack &stack, Socket &s, const uint8_t *data, size_t len);
// Puts len bytes that stay where they lie while keep lives behind what s
// holds, to be written at the end of the loop's turn.
void unsent_add_kept(Stack &stack, Socket &s, const uint8_t *data, size_t len, std::shared_ptr<void> keep);
// Whether the bytes s holds may wait at the end of this turn (at now_ns)
// for the next send's (see kGatherNs).
bool unsent_may_gather(const Socket &s, int64_t now_ns);
// Copies the bytes s still holds where they lay, letting go of them there:
// a client's ring gives its room back in order, so that bytes kept in it
// while the host socket is full would stop every later request of the
// client's thread.
void unsent_copy_kept(Socket &s);
// Writes what the host socket takes now; on a failure the bytes are
// dropped and the error kept for the next send. Nothing while a helper
// writes: its answer goes on.
void unsent_flush(Stack &stack, Socket &s);
// unsent_flush through one of the helpers, when they run; then what
// unsent_copy_kept does once the answer is in.
void unsent_flush_beside(Stack &stack, Socket &s, mts::HelperPool &helpers);
// Shuts sending down (SHUT_WR, or the sending half of SHUT_RDWR) now, or
// once the bytes held are written. 0, or the errno of the host's shutdown.
int unsent_shutdown(Stack &stack, Socket &s, int how);
// A host socket's poll bits as the application sees them: not writable
// while bytes wait here, the error a failed write left, and readable while
// the bytes a fast TCP socket's library handed back (rx_first) wait.
short unsent_revents(const Socket &s, short revents);

}  // namespace stackd

#endif
