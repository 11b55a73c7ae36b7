// The transport's hub: listens in the transport directory, gives every
// queue (one SOCK_SEQPACKET connection) its SAP and delivers the messages
// of its queues to the callbacks of its own SAPs; only the hub writes to a
// queue, so a client can never reach another client's queue.
// It never blocks: every connection has an output buffer drained on
// EPOLLOUT. It lives in one EventLoop and every call belongs to that loop's
// thread; helper threads (HubOptions::helpers) only send the wake-ups of
// the thread queues' rings that the loop has decided on.
#ifndef PLATFORM_MTS_HUB_H
#define PLATFORM_MTS_HUB_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/mts/frame.h"
#include "platform/mts/helpers.h"
#include "platform/mts/loop.h"
#include "platform/mts/ring.h"

namespace mts {

using ConnId = uint64_t;

// The client's identity as the kernel gave it at connect (SO_PEERCRED).
struct Cred {
  pid_t pid;
  uid_t uid;
  gid_t gid;
};

// A message for one of the hub's own SAPs. data holds the message bytes
// followed by the attached bytes and is valid during the callback only.
struct Message {
  uint32_t dst_sap;
  uint32_t src_sap;
  uint32_t opcode;
  uint32_t token;
  bool oneway;
  const uint8_t *data;
  size_t size;
  uint32_t msg_len;
  uint32_t att_len;
  Cred cred;
  ConnId conn;
  // The data lies in a ring that the client can write while the handler
  // runs: what must not change under a check is read from a copy.
  bool shared = false;
};

struct QueueInfo {
  uint32_t sap;
  int32_t kind;
  int32_t arg;
  uint16_t vdc;
  std::string name;
  Cred cred;
  ConnId conn;
};

struct HubOptions {
  std::string dir;                      // empty: the transport's default
  int64_t reassembly_timeout_ms = 10000;
  size_t high_water = 8u << 20;         // output bytes that pause a sender
  bool rings = true;                    // thread queues get rings (ring.h)
  // Sends the rings' wake-ups, which cost the sender the client's wake-up,
  // beside the loop; null: the loop sends them itself.
  HelperPool *helpers = nullptr;
};

struct HubStats {
  uint64_t packets_in = 0;
  uint64_t messages_in = 0;
  uint64_t delivered = 0;       // to the hub's own SAPs
  uint64_t sent = 0;            // messages handed to the kernel
  uint64_t bad_packets = 0;
  uint64_t unknown_sap = 0;
  uint64_t refused_routes = 0;  // client to client, or a reply from a client
  uint64_t dropped_full = 0;    // one-way deliveries refused by a queue's limits
  uint64_t reassembly_discarded = 0;
  uint64_t refused = 0;         // connections of another user
};

// How a message leaves the hub.
struct SendHow {
  uint32_t token = 0;
  uint16_t flags = 0;           // mts_wire::kFlagOneway, kFlagReply
  uint32_t opcode = 0;
  uint32_t src_sap = 0;
  // A descriptor passed with the message (SCM_RIGHTS on its first packet),
  // or -1. The hub sends a duplicate of its own and the caller keeps fd.
  int fd = -1;
};

// Room in a client's reply ring for one reply that its sender writes in
// place (Hub::reserve_reply): the message's bytes go at data, at most cap
// of them.
struct ReplyRoom {
  uint8_t *data = nullptr;
  uint32_t cap = 0;
  ConnId conn = 0;
  uint32_t dst_sap = 0;
  bool others = false;  // records not given back when the room was taken
  bool open() const { return data != nullptr; }
};

class Hub {
 public:
  using Handler = std::function<void(const Message &)>;
  using QueueCallback = std::function<void(const QueueInfo &)>;

  explicit Hub(EventLoop &loop);
  ~Hub();
  Hub(const Hub &) = delete;
  Hub &operator=(const Hub &) = delete;

  // Makes the directory (0700; an existing one must be ours and closed to
  // others), listens on DIR/hub. 0, or -1 with errno and a log line
  // (EADDRINUSE when another hub answers there).
  int start(const HubOptions &opts);
  // Closes every connection (the gone callback runs for each bound queue),
  // stops listening and removes the socket.
  void stop();
  bool running() const { return listen_fd_ >= 0; }
  const std::string &dir() const { return dir_; }
  const std::string &socket_path() const { return path_; }

  // Messages to sap are handed to h.
  void serve(uint32_t sap, Handler h);
  void on_bind(QueueCallback cb) { on_bind_ = std::move(cb); }
  void on_gone(QueueCallback cb) { on_gone_ = std::move(cb); }

  // Sends pieces as one message to a queue. 0, or -1 with errno: ENOENT no
  // such queue, EMSGSIZE too large, ENOBUFS a one-way message refused by the
  // queue's message limit or by kMtsQueueMaxBytes (counted in its drops).
  int send(uint32_t dst_sap, const SendHow &how, const struct iovec *pieces, size_t n);
  // The reply to req: its token, the reply flag, from the SAP it was sent to.
  int reply(const Message &req, const struct iovec *pieces, size_t n);
  // Reserves room for one message of up to cap bytes in the reply ring of
  // the queue at dst_sap, for its sender to write there in place of
  // handing pieces to send(); what else is sent to that queue meanwhile
  // waits behind it. false when the queue has no ring, replies wait for
  // room in it already, it lacks room, or cap bytes take more than one
  // record: the message then goes by send().
  bool reserve_reply(uint32_t dst_sap, uint32_t cap, ReplyRoom *room);
  // Publishes the room as one message of len bytes (at most its cap) sent
  // as how says (no descriptor), head_len bytes of head written at its
  // start first; or, cancel_reply, gives the room back unused. Either
  // closes the room. 0, or -1 with errno (ENOENT: the queue has gone).
  int commit_reply(ReplyRoom *room, const SendHow &how, const void *head, uint32_t head_len,
                   uint32_t len);
  void cancel_reply(ReplyRoom *room);

  // Closes a connection as if its client had gone.
  void close_conn(ConnId id);
  // Stops (or resumes) reading a connection: its sender blocks once the
  // kernel's buffer is full.
  void pause_input(ConnId id, bool paused);
  // Queues raw bytes as one packet to a queue, counted as one message: for
  // showing a receiver malformed input.
  int inject_packet(uint32_t dst_sap, const void *bytes, size_t len);

  // Keeps the request whose handler runs now where it lies in its client's
  // ring once the handler has returned, until the object answered goes (in
  // the loop's thread): its bytes can be read there meanwhile. Null when the
  // request does not lie in a ring in one piece: it is not kept then.
  std::shared_ptr<void> hold_current();

  const HubStats &stats() const { return stats_; }
  uint32_t drops(uint32_t sap) const;
  ConnId conn_of(uint32_t sap) const;
  size_t queue_count() const { return saps_.size(); }

 private:
  // A descriptor the hub owns until the packet that passes it has left.
  struct OwnedFd {
    int fd = -1;
    OwnedFd() = default;
    explicit OwnedFd(int f) : fd(f) {}
    OwnedFd(OwnedFd &&o) noexcept : fd(o.fd) { o.fd = -1; }
    OwnedFd &operator=(OwnedFd &&o) noexcept;
    OwnedFd(const OwnedFd &) = delete;
    OwnedFd &operator=(const OwnedFd &) = delete;
    ~OwnedFd();
  };
  struct OutPacket {
    std::vector<uint8_t> bytes;
    uint32_t msg_bytes;  // with last: the message's size, counted when sent
    bool last;
    OwnedFd passed;      // the message's descriptor, on its first packet
  };
  struct Reassembly {
    bool active = false;
    mts_wire::Frame first{};
    std::vector<uint8_t> data;
    size_t got = 0;
    int64_t started_ms = 0;
  };
  // A shared block that requests kept where they lie (hold_current) keep
  // mapped after their connection has gone; counted in the loop's thread
  // only.
  struct Mapping {
    void *addr;
    size_t size;
    uint32_t refs;
  };
  static void unref(Mapping *m);

  // The wake-ups of a queue with rings that the loop has decided on and a
  // helper sends: decided counts them (wakes_meant counted them already),
  // token is what the last of them announces.
  // sending: held by whoever runs the job (a helper, or the loop at the end
  // of its turn) from taking decided to the last packet, so that of two
  // runs of the job the one that announces less never arrives after the
  // one that announces more, which the client would read first and then
  // take the other for the wake-up of what it has received.
  struct WakeJob : HelperJob {
    int fd = -1;
    mts_ring::Control *ctl = nullptr;
    std::atomic<uint32_t> decided{0};
    std::atomic<uint32_t> token{0};
    SpinLock sending;
  };
  static void run_wake(HelperJob *job);

  struct Conn {
    ConnId id;
    int fd;
    Cred cred;
    bool bound = false;
    bool refused = false;  // another user's: answered EACCES at its bind
    QueueInfo info;
    mts_wire::Counters *counters = nullptr;
    uint32_t qlimit = 0;
    std::deque<OutPacket> out;
    size_t out_bytes = 0;
    size_t out_msgs = 0;       // messages not yet wholly in the kernel
    bool user_paused = false;
    bool pressure_paused = false;
    uint32_t events = 0;
    Reassembly reasm;
    size_t block_size = mts_wire::kCountersSize;  // the shared block counters starts
    // A thread queue's rings, in the shared block after the counters, or
    // none (ctl null). req_tail is where the hub takes the next request;
    // ring_out holds, in order, replies that wait for room in the ring
    // (counted in out_bytes and out_msgs); armed: in armed_, the hub looks
    // at the ring of its own accord (hub_polls 1).
    mts_ring::Control *ctl = nullptr;
    Mapping *block = nullptr;  // the rings' mapping, kept by holds (hold_current)
    uint32_t req_tail = 0;
    uint32_t req_size = 0;  // of the request ring
    // Requests taken past req_tail whose room is not yet given back, in
    // ring order: kept ones, and those after them.
    struct Kept {
      uint32_t pos;
      uint32_t next;
      bool done;
    };
    std::deque<Kept> kept;
    mts_ring::Producer rep{};
    std::deque<OutPacket> ring_out;
    bool armed = false;
    // A reply is being written in place (reserve_reply): the ring's head
    // stays where it is, and what else comes for the queue waits in
    // ring_out until the reply is published or given up.
    bool reserved = false;
    std::unique_ptr<WakeJob> wake;  // with helpers only
    uint32_t cpu_told = 0;  // what hub_cpu holds
  };

  void on_accept();
  void on_conn_event(ConnId id, uint32_t events);
  void read_conn(ConnId id);
  void drain(Conn *c);
  void update_events(Conn *c);
  void handle_packet(Conn *c, size_t n);
  void handle_bind(Conn *c, const uint8_t *data, size_t len);
  void nudge(Conn *c);
  void handle_data(Conn *c, const mts_wire::Frame &h, const uint8_t *data, size_t len,
                   bool shared = false);
  void deliver(Conn *c, const mts_wire::Frame &h, const uint8_t *data, size_t size, bool shared);
  int send_to(Conn *d, const SendHow &how, uint32_t dst_sap, const struct iovec *pieces,
              size_t n);
  // The header of a message of total bytes for d's queue at dst_sap, its
  // fragment's flags and offset still to set.
  static mts_wire::Frame data_frame(const SendHow &how, uint32_t dst_sap, uint64_t total);
  void queue_packet(Conn *d, const struct iovec *iov, int iovcnt, uint32_t msg_bytes, bool last,
                    OwnedFd passed);
  // A message in a ring counted as sent and queued once it is there.
  void account(Conn *d, uint32_t msg_bytes);
  // A message for a connection counted in, or (sign -1) out of, its
  // queue's shared counts.
  void count_queued(Conn *d, uint32_t msg_bytes, int sign);
  void bad(Conn *c, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
  void discard_reassembly(Conn *c, const char *why);
  void sweep();
  void refuse(Conn *c);
  Conn *find(ConnId id);
  void close_conn(ConnId id, const char *why);
  void close_conn_after_ring(ConnId id);

  // The rings (hub_ring.cc).
  void make_rings(Conn *c, void *map, uint32_t req_size);
  bool poll_rings();
  bool idle_rings();
  bool poll_ring(Conn *c, uint32_t cpu);
  void arm(Conn *c);
  // Sends the message of header h (flags besides) through d's reply ring.
  int ring_send_to(Conn *d, mts_wire::Frame h, uint16_t flags, const struct iovec *pieces, size_t n,
                   OwnedFd passed);
  bool drain_ring_out(Conn *c);
  void give_back(Conn *c, uint32_t pos, uint32_t next, bool kept);
  void release_kept(ConnId id, uint32_t pos);
  void published(Conn *c, bool others);
  void wake_client(Conn *c);
  // Takes back c's wake-up job from the helpers before its descriptor or
  // its mapping goes.
  void drop_wakes(Conn *c);
  void send_empty(Conn *c, const struct msghdr *mh);

  EventLoop &loop_;
  HubOptions opts_;
  std::string dir_;
  std::string path_;
  int listen_fd_ = -1;
  EventLoop::TimerId sweep_timer_ = 0;
  EventLoop::TimerId accept_timer_ = 0;
  ConnId next_conn_ = 1;
  uint32_t next_sap_ = mts_wire::kFirstClientSap;
  std::unordered_map<ConnId, std::unique_ptr<Conn>> conns_;
  std::unordered_map<uint32_t, ConnId> saps_;
  std::unordered_map<uint32_t, Handler> served_;
  std::unordered_map<uint32_t, uint32_t> drops_;
  QueueCallback on_bind_;
  QueueCallback on_gone_;
  std::vector<uint8_t> rx_;
  HubStats stats_;
  std::vector<ConnId> armed_;  // the rings the hub looks at without a doorbell
  // The ring request whose handler runs now, for hold_current.
  struct Current {
    ConnId conn = 0;
    uint32_t pos = 0;
    const uint8_t *data = nullptr;
    bool whole = false;
    bool held = false;
  } current_;
};

}  // namespace mts

#endif
