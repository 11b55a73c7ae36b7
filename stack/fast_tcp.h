// The fast TCP engine: a stream socket whose descriptor in the application
// is its own queue. What the application sends arrives one-way at SAP 685
// as data messages; stackd keeps what the host socket cannot take yet in a
// send FIFO and tells each sender, on its process's control queue, the
// bytes the host socket took (window updates, at most one per loop turn
// per socket). What the host socket receives goes to the socket's queue as
// data messages, while the bytes on the queue that the library has not
// told back read (its window updates to SAP 685) stay below the receive
// window; the end of the stream, errors, urgent data and a listener's
// pending connections are notices on the same queue, state changes
// (connected, no more sending) updates on the control queue. The layouts
// are protocol.h's. What the host socket cannot take at once waits in the
// socket's Unsent (stack/unsent.h), which also keeps a closed socket until
// it is written and shuts sending only after it. A data message that lies
// in its sender's ring stays there to the end of the loop's turn, when the
// host socket takes it with the others of the turn in one write.
#ifndef STACK_FAST_TCP_H
#define STACK_FAST_TCP_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <deque>
#include <map>
#include <utility>
#include <vector>

namespace mts {
struct Message;
}

namespace stackd {

class Server;
class Call;
struct Socket;

// The receive window: the most bytes of a socket's stream on its queue
// that the library has not yet told back read. SO_RCVBUF sets it within
// the bounds.
constexpr uint32_t kFastRecvWindow = 256u << 10;
constexpr uint32_t kFastRecvWindowMin = 16u << 10;
constexpr uint32_t kFastRecvWindowMax = 4u << 20;
// The most data one message carries: what one read of the host socket
// takes.
constexpr size_t kFastRecvChunk = 64u << 10;
// Reads of one socket per loop turn, so that a busy socket cannot starve
// the others.
constexpr int kFastRecvBatch = 8;
// The buffer space stackd reports to senders (a window update's mbmax)
// beside the bytes of the socket waiting in its FIFO (mbcnt).
constexpr uint32_t kFastSendBuffer = 4u << 20;

// The library's state word (so_state) as stackd keeps it for a socket.
constexpr uint32_t kStateConnected = 0x2;
constexpr uint32_t kStateCantSend = 0x10;
constexpr uint32_t kStateAtMark = 0x40;

struct FastTcp {
  // Sending: the bytes of the socket's Unsent (its stack-side send buffer)
  // by the (process, descriptor) that sent them, in order, so that each
  // sender is given back what the host socket took of its own.
  struct Owed {
    pid_t pid;
    int fd;
    size_t bytes;
  };
  std::deque<Owed> owed;
  // Per (process, descriptor) that sends: the bytes the host socket took
  // and the sender has not been told yet, what it has in flight by its
  // last data message, and whether a data message came from it since its
  // last update was due.
  struct Sender {
    uint32_t untold = 0;
    uint32_t in_flight = 0;
    bool sending = false;
  };
  std::map<std::pair<pid_t, int>, Sender> taken;
  bool send_closed = false;  // shut down or failed: data that comes now is dropped

  // Receiving.
  uint64_t in_flight = 0;  // bytes on the queue not yet told back read
  uint32_t window = kFastRecvWindow;
  bool ended = false;      // the stream's end or its error is on the queue
  bool oob_inline = false; // urgent data is read in the stream (MSG_OOB fails)
  // Messages the queue refused for room, sent before anything else.
  std::deque<std::vector<uint8_t>> backlog;

  uint32_t state = 0;         // kState* bits
  bool connecting = false;    // a non-blocking connect under way: its end is told
  int connect_error = 0;      // how that connect ended, for SO_ERROR
  bool notice_queued = false; // a listener's connection notice waits on its queue
  bool handed_over = false;   // the host socket is a process's own: not read
  // The library has asked for the socket's stream (kFastTxStart), and
  // reading for the queue has not stopped since (kSocklibStop: the socket
  // becomes a proxied one).
  bool started = false;
  bool stopped = false;
};

// Makes s a fast TCP socket; one that accept made is connected.
void fast_socket_init(Socket &s, bool connected);
// What the engine asks the loop to watch on s's host socket.
uint32_t fast_events(const Socket &s);
// s's host socket has events.
void fast_on_events(Socket &s, uint32_t events);
// A message to SAP 685: data to send, or a window update.
void fast_on_message(Server &server, const mts::Message &m);

// A connect of s ended (err 0: connected), or a non-blocking one started.
void fast_connect_done(Socket &s, int err);
void fast_connect_started(Socket &s);
// A process asked the listener for a connection: its notice is used up.
void fast_accept_asked(Socket &listener);
// shutdown(how) of s: the host's sending is shut only after the FIFO is
// written. 0, or the errno to answer.
int fast_shutdown(Socket &s, int how);
// SO_ERROR of s when its connect was watched: that connect's error, given
// once; -1 when the host socket answers.
int fast_take_connect_error(Socket &s);
// SO_RCVBUF of s: the receive window.
void fast_set_rcvbuf(Socket &s, int bytes);
// The host socket took n bytes of s's Unsent, or failed (err) and they
// were dropped: their senders get them back.
void fast_unsent_written(Socket &s, size_t n);
void fast_unsent_failed(Socket &s, int err);

void handle_socklib_init(Server &server, Call &call);
// Whether a connected fast TCP socket can go to a process as its host
// socket: nothing read from the host socket waits on the queue untold or
// in the backlog, and its stream has not ended there.
bool fast_may_hand_over(const Socket &s);
// The socket's host socket has been handed over: stackd reads it no more.
void fast_handed_over(Socket &s);

}  // namespace stackd

#endif
