// Fast TCP: the control queue on which the stack tells the library of each
// fast TCP socket's send window and state, and the readiness of fast TCP
// sockets that only the library knows.
#ifndef TCP_READY_FAST_TCP_H
#define TCP_READY_FAST_TCP_H

#include <pthread.h>
#include <stdint.h>

#include "src/frame/state.h"

namespace tcp {

// ctrl_queue_lock: held by the thread that receives and applies a batch of
// control messages, so that the queue has one consumer at a time.
// Recursive; taken before a descriptor lock, never after one.
extern pthread_mutex_t ctrl_queue_lock;

// Receives and applies control messages: with one_message 0 a batch of up
// to 50 without waiting, otherwise one in the transport's default mode.
// 0 when it ran (nothing queued included), -1 when the receive failed, 12
// (ENOMEM) when the thread's batch buffer cannot be made.
int zorn_fast_tcp_process_ctrl_q(int one_message);

// Sleeps until fd is readable, at most until deadline_ms (a clock_ms()
// time; 0: no deadline) and at most slice_ms at a time: the caller looks at
// its state again after each slice. 0 when it may be worth looking again,
// -1 with errno ETIMEDOUT when the deadline has passed or EINTR when a
// signal came.
int wait_readable(int fd, int64_t deadline_ms, int slice_ms);

// The control queue's doorbell. Any thread that needs the stack's window
// and state updates takes them from the queue, so one that waits for an
// update may find that another has taken and applied it: the taker rings
// the doorbell (an eventfd of the library's) for the threads that wait. A
// waiter notes ctrl_epoch() before it looks at a record, and waits only
// while the epoch has not moved since.
uint32_t ctrl_epoch();
// Waits for the control queue or the doorbell, at most until deadline_ms
// (a clock_ms() time; 0: none), in short slices. 0 when it may be worth
// looking again, -1 with ETIMEDOUT (the deadline has passed) or EINTR.
int ctrl_queue_wait(int64_t deadline_ms, uint32_t seen);
// For a wait of the caller's own (select's): registers it as a waiter and
// answers the doorbell's descriptor (-1 when none), and after the wait
// takes it back and quiets the doorbell.
int ctrl_watch_begin();
void ctrl_watch_end();

// Calls f(fd) for each descriptor below limit whose bit is set in the word
// that word_of(w) answers for word w, in ascending order; f answers false
// to end the walk, which then answers false.
template <typename Words, typename F>
bool for_each_fd(int limit, Words word_of, F f) {
  for (int w = 0; w * 32 < limit; ++w) {
    for (uint32_t bits = word_of(w); bits != 0; bits &= bits - 1) {
      int fd = w * 32 + __builtin_ctz(bits);
      if (fd >= limit) return true;
      if (!f(fd)) return false;
    }
  }
  return true;
}

// The send side's room: the smaller of hiwat - cc and mbmax - mbcnt,
// computed without wrapping and never below 0.
int64_t fast_send_space(const SocketRecord *rec);

// The poll bits of the fast TCP socket fd (or of a duplicate of one) as
// only the library can tell them: POLLIN for a message queued or held or a
// receive that answers at once, POLLRDHUP at the end of the stream (and
// POLLHUP once sending has ended too), POLLERR for an error waiting,
// POLLOUT for room in the window. 0 for any other descriptor. Takes the
// descriptor's lock. With room, also what became of a send that found the
// window full: room has come since (told once), or is still awaited.
enum class FastRoom { kNone, kCame, kAwaited };
uint32_t fast_tcp_poll_bits(int fd, FastRoom *room = nullptr);

// The kernel found the queue of the fast TCP socket fd readable: whether a
// receive has something to take. The empty packet with which the transport
// answers a request to keep the queue readable can come after the message
// it was for has been read; such a packet is taken off (false), so that a
// select never reports a socket whose receive would find nothing. Takes
// the descriptor's lock.
bool fast_tcp_queue_readable(int fd);

// The bytes a receive on the fast TCP socket fd could take now: the rest of
// a held message and the data queued, counted from the queue's byte count
// less each message's overhead (never below 0). The caller holds fd's lock.
int64_t fast_pending_bytes(int fd, const SocketRecord *rec);

// Tells the stack that a receive on fd delivered that many bytes (the
// window update, to the fast TCP service). 0, or -1 with the transport's
// errno.
int fast_tcp_send_window(int fd, const SocketRecord *rec, uint32_t delivered);

// Asks the stack, once per socket, to read the host socket of the fast TCP
// socket fd (its own queue's descriptor; rec its record, locked) for the
// queue: every receive and every look at its readiness calls it first.
// Until then the stream's bytes stay in the host socket, which an exec can
// then hand to the new image whole.
void fast_tcp_rx_start(int fd, SocketRecord *rec);

// The monotonic clock in milliseconds, and the deadline of a time-out of
// whole seconds from now (0 for none).
int64_t clock_ms();
int64_t deadline_after_s(uint32_t seconds);

// Turns fast TCP on as zorn_socklib_init does for an options block with
// bit 0 set: binds and announces the control queue. The caller holds
// init_lock and the process is registered. 0, or the failure's answer.
int fast_tcp_enable();

// Registration's part: a program started with ZORN_FAST_TCP, or one that
// holds fast TCP sockets of the image before an exec, turns fast TCP on; a
// forked child gets a control queue of its own (see OP_SOCKLIB_INIT in the
// protocol header). The caller holds init_lock.
void fast_tcp_after_register(bool child);

// Binds what fast TCP still lacks: the control queue of a program that
// asked for fast TCP at its registration (with its first stream socket),
// or a forked child's own (before it takes anything from the queue).
// Cheap when nothing is due; takes init_lock otherwise, so the caller holds
// no lock.
void fast_tcp_prepare();

// The stack has gone: its control queue with it. Fast TCP is off until the
// next registration turns it on again, which it does for a process that
// had asked for it. The caller holds init_lock.
void fast_tcp_stack_lost();

}  // namespace tcp

#endif
