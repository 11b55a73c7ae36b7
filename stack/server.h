// stackd's server: the event loop, the hub on the stack's SAPs, and the
// dispatch of each request to the handler of its opcode.
#ifndef STACK_SERVER_H
#define STACK_SERVER_H

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/mts/helpers.h"
#include "platform/mts/hub.h"
#include "platform/mts/loop.h"
#include "stack/vrf.h"
#include "tcp_clt/protocol.h"

namespace stackd {

class Server;
class Stack;
struct Socket;

// Bytes a Call reads without owning them: a view of the message where the
// transport holds it, or of the Call's own copy once it is parked.
struct Bytes {
  const uint8_t *ptr = nullptr;
  size_t len = 0;
  const uint8_t *data() const { return ptr; }
  size_t size() const { return len; }
};

// One request to SAP 284, from its arrival to its answer. A handler answers
// it before it returns, or parks it: moves the Call into its own state and
// answers it later from the loop (when the host socket is ready, a time-out
// expires, the request is withdrawn, or its process goes).
//
// A Call reads its request where the transport delivered it, valid only
// while the handler runs; moving the Call (parking it) copies the request
// into the Call, so that a parked request owns what it reads.
class Call {
 public:
  Call(Server *server, const mts::Message &m);
  Call(Call &&other) noexcept;
  ~Call();
  Call &operator=(Call &&) = delete;
  Call(const Call &) = delete;

  // The request: its first 852 bytes (zero-padded when shorter), the bytes
  // beyond them (attached pieces), its length as sent.
  const TcpMsg &req() const { return *req_; }
  Bytes extra() const { return extra_; }
  size_t size() const { return size_; }
  uint16_t opcode() const { return req_->h.opcode; }

  uint32_t token() const { return token_; }
  uint32_t sap() const { return sap_; }
  const mts::Cred &cred() const { return cred_; }
  mts::ConnId conn() const { return conn_; }
  bool oneway() const { return oneway_; }

  // The reply in the making: the request's header echoed, the body zeroed.
  TcpMsg &reply() { return reply_; }
  // Sends the reply with error and result set, then tail when given. Only
  // the first answer counts; a one-way request is never answered.
  void answer(int32_t error, uint32_t result = 0, const struct iovec *tail = nullptr,
              size_t ntail = 0);
  // Room for up to cap bytes of the reply's tail in the client's reply
  // ring, for the handler to write there in place (a receive's bytes read
  // straight from the host socket); null when the reply cannot go so (no
  // ring, no room in it, a one-way or answered request): answer() then
  // sends it as usual.
  uint8_t *reserve_tail(size_t cap);
  // answer() for a reply whose tail is the first len bytes of that room.
  // Any other answer gives the room back first; so does a Call that goes
  // or is parked with the room still taken.
  void answer_in_place(int32_t error, uint32_t result, size_t len);
  // Gives the room back unused: other replies to the client wait behind it
  // until then.
  void release_tail();
  // answer() with a descriptor passed along with the reply (none when fd
  // is -1); fd stays the caller's.
  void answer_passing(int fd, int32_t error, uint32_t result = 0, const struct iovec *tail = nullptr,
                      size_t ntail = 0);
  bool answered() const { return answered_; }
  // Marks the request as served without an answer: for a request whose
  // sender waits for another request's answer instead (OP_CANCEL), or one
  // that came one-way.
  void decline() { answered_ = true; }
  bool moved() const { return server_ == nullptr; }
  // Keeps the attached bytes where they lie after the handler returns (a
  // request in its client's ring), valid as long as the object answered
  // lives; null when they cannot be kept so, or the Call is parked.
  std::shared_ptr<void> keep_extra();
  // The socket the request is about, once its handler has found it: the
  // epoll sets that watch it are told of its readiness before the answer
  // leaves.
  void set_subject(std::shared_ptr<Socket> s) { subject_ = std::move(s); }

 private:
  void send_answer(int32_t error, uint32_t result, const struct iovec *tail, size_t ntail, int fd);
  // Marks the request answered and fills the reply's header; false when
  // there is nothing to send.
  bool begin_answer(int32_t error, uint32_t result);
  // Makes req_ and extra_ point into owned_ (or head_), copied from where
  // they point now.
  void own();

  Server *server_;
  std::shared_ptr<Socket> subject_;
  const TcpMsg *req_;
  Bytes extra_;
  // The request's first 852 bytes when the message was shorter, or not
  // aligned for reading in place.
  TcpMsg head_;
  TcpMsg reply_;
  std::vector<uint8_t> owned_;  // a parked request's attached bytes
  mts::ReplyRoom room_;          // reserve_tail's, while taken
  size_t size_;
  uint32_t token_;
  uint32_t sap_;
  uint32_t dst_sap_;
  uint32_t mts_opcode_;
  mts::Cred cred_;
  mts::ConnId conn_;
  bool oneway_;
  bool answered_ = false;
};

// A handler: decode and check the request, perform it or park it, answer.
using Handler = void (*)(Server &server, Call &call);

struct OpEntry {
  const char *name;
  Handler handler;  // nullptr: not served yet (answered ENOSYS)
};
// The entry of a request opcode; nullptr for a number that no request has.
const OpEntry *op_entry(uint16_t opcode);

struct ServerOptions {
  std::string dir;      // empty: the transport's default directory
  std::string version;  // what OP_STACK_STATUS reports
  VrfTable vrfs;        // "default" and the VRFs of the command line
  // The loop's thread and threads - 1 helpers beside it, which send the
  // wake-ups of the clients' rings and write accepted bytes to host sockets
  // (stack/unsent.h); 1: the loop does everything.
  int threads = 1;
};

struct ServerCounters {
  uint64_t requests = 0;
  uint64_t answered = 0;
  uint64_t malformed = 0;
  uint64_t unsupported = 0;
  uint64_t ignored_fast_tcp = 0;  // SAP 685 messages refused (malformed, not the sender's socket)
  uint64_t fast_sent_bytes = 0;   // fast TCP data bytes taken from the applications
  uint64_t ignored_dgram = 0;     // SAP 764 messages that are no datagram send
  uint64_t dgram_sent = 0;        // one-way datagram sends performed
  uint64_t dgram_send_failed = 0; // one-way datagram sends refused or failed
  uint64_t dgram_delivered = 0;   // datagrams put on their socket's queue
  uint64_t dgram_dropped = 0;     // datagrams dropped at a full or broken queue
};

class Server {
 public:
  explicit Server(ServerOptions opts);
  ~Server();

  // Listens (the hub) and takes SIGTERM and SIGINT. 0, or -1 with errno.
  int start();
  // Runs the loop until a signal or stop(); then stops the hub.
  int run();
  // Serves one message for a stack SAP as the hub hands it over: a request
  // (SAP 284), a fast TCP data message (685) or a one-way datagram send
  // (764).
  void deliver(const mts::Message &m);
  void stop() { loop_.stop(); }

  mts::EventLoop &loop() { return loop_; }
  // The helper threads beside the loop; not running with --threads 1.
  mts::HelperPool &helpers() { return helpers_; }
  mts::Hub &hub() { return hub_; }
  // The process table, the sockets and the parked requests.
  Stack &stack() { return *stack_; }
  const std::string &dir() const { return hub_.dir(); }
  const std::string &version() const { return opts_.version; }
  const VrfTable &vrfs() const { return opts_.vrfs; }
  // When start() ran: the wall clock (seconds) and the loop's clock (ms).
  int64_t started_s() const { return started_s_; }
  int64_t started_ms() const { return started_ms_; }
  const ServerCounters &counters() const { return counters_; }
  ServerCounters &counters() { return counters_; }

  // Tells the epoll sets watching s of its readiness; a Call's answer does
  // it for its subject before the answer leaves.
  void refresh_readiness(Socket &s);
  // Sends a reply built by a Call, passing fd along when it is one.
  void send_reply(uint32_t dst_sap, uint32_t token, uint32_t mts_opcode, const struct iovec *pieces,
                  size_t n, int fd = -1);
  // Sends a reply written in place in room (Hub::reserve_reply): head at
  // its start, len bytes in all.
  void commit_reply(mts::ReplyRoom *room, uint32_t token, uint32_t mts_opcode, const TcpMsg &head,
                    size_t len);

 private:
  void on_request(const mts::Message &m);
  void on_oneway_data(const mts::Message &m);
  void reject(const mts::Message &m, int32_t error);

  ServerOptions opts_;
  int64_t started_s_ = 0;
  int64_t started_ms_ = 0;
  // Before the loop and the hub: the hub's connections hand their jobs to
  // it until the hub has closed them.
  mts::HelperPool helpers_;
  mts::EventLoop loop_;
  mts::Hub hub_;
  std::unique_ptr<Stack> stack_;
  ServerCounters counters_;
};

}  // namespace stackd

#endif
