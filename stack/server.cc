/*
 * Turns transport messages into requests, runs the handler of each and sends the answer back.
 * Server::start hooks up the loop, helpers, stack and hub; from then on the hub passes messages to
 * deliver, which sends them to on_request or on_oneway_data by their destination SAP. on_request
 * checks the header, wraps the message in a Call and hands it to the opcode's handler. The handler
 * answers through the Call, at once or, having moved it away, later. Answers pass begin_answer,
 * which lets only the first through, and leave by send_reply or commit_reply. The counters
 * gathered on the way are logged when run ends.
 */
#include "stack/server.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <time.h>

#include "platform/mts/log.h"
#include "stack/dgram.h"
#include "stack/fast_tcp.h"
#include "stack/handlers/handlers.h"
#include "stack/state.h"

namespace stackd {

using tcp_proto::kMsgSize;

namespace {

constexpr size_t kHeaderSize = sizeof(tcp_proto::MsgHeader);

mts::SendHow reply_how(uint32_t token, uint32_t mts_opcode, int fd) {
  mts::SendHow how;
  how.token = token;
  how.flags = mts_wire::kFlagReply;
  how.opcode = mts_opcode;
  how.src_sap = tcp_proto::kSapRequest;
  how.fd = fd;
  return how;
}

}  // namespace

// Views the message where it lies or copies it, then splits it: the first kMsgSize bytes are the
// TcpMsg, the rest is extra_. A message of kMsgSize + 100 bytes has an extra_ of 100. One of 40
// bytes, if that is less than kMsgSize, is copied into a zeroed head_, so the fields it lacks read
// as zero, and extra_ stays empty.
Call::Call(Server *server, const mts::Message &m)
    : server_(server),
      req_(&head_),
      size_(m.size),
      token_(m.token),
      sap_(m.src_sap),
      dst_sap_(m.dst_sap),
      mts_opcode_(m.opcode),
      cred_(m.cred),
      conn_(m.conn),
      oneway_(m.oneway) {
  // A request in memory that its client can write while it is served (a
  // ring) is read from a copy, so that nothing changes under a check; only
  // the bytes of a plain send, which stackd hands to the host socket
  // unread, are read where they lie.
  if (!m.shared && m.size >= kMsgSize && reinterpret_cast<uintptr_t>(m.data) % alignof(TcpMsg) == 0) {
    req_ = reinterpret_cast<const TcpMsg *>(m.data);
  } else {
    memset(&head_, 0, sizeof(head_));
    memcpy(&head_, m.data, m.size < kMsgSize ? m.size : kMsgSize);
  }
  if (m.size > kMsgSize) extra_ = {m.data + kMsgSize, m.size - kMsgSize};
  // head_ can be read here, and not only req_, because a shared message has taken the copying
  // branch above.
  if (m.shared && extra_.len != 0 && !(head_.h.opcode == tcp_proto::OP_SENDMSG && head_.b.msg.control_len == 0))
    own();
  tcp_proto::init_reply(&reply_, req_->h, token_);
}

// Returns null when there is nothing to hold: no extra bytes, bytes already copied into owned_, or
// a Call that was moved from. Otherwise extra_ still points into the message being delivered, and
// the hub's hold is what the caller keeps.
std::shared_ptr<void> Call::keep_extra() {
  if (server_ == nullptr || extra_.len == 0 || extra_.ptr == owned_.data()) return nullptr;
  return server_->hub().hold_current();
}

// Makes the Call independent of the transport's buffer. A second call copies nothing, since req_
// and extra_ then point at its own storage already.
void Call::own() {
  if (req_ != &head_) memcpy(&head_, req_, sizeof(head_));
  req_ = &head_;
  if (extra_.len != 0 && extra_.ptr != owned_.data()) {
    owned_.assign(extra_.ptr, extra_.ptr + extra_.len);
    extra_.ptr = owned_.data();
  }
}

// The request travels with its answered_ state, but reserved reply room does not: room_ starts
// closed here, and the old Call gives its own back.
Call::Call(Call &&o) noexcept
    : server_(o.server_),
      subject_(std::move(o.subject_)),
      req_(&head_),
      extra_(o.extra_),
      reply_(o.reply_),
      owned_(std::move(o.owned_)),
      size_(o.size_),
      token_(o.token_),
      sap_(o.sap_),
      dst_sap_(o.dst_sap_),
      mts_opcode_(o.mts_opcode_),
      cred_(o.cred_),
      conn_(o.conn_),
      oneway_(o.oneway_),
      answered_(o.answered_) {
  // A parked request reads its bytes anew when it is continued.
  o.release_tail();
  // The moved-from Call's views point into the transport's buffer or into
  // its own storage, which has just moved here (a vector's bytes stay put).
  if (o.req_ != &o.head_) req_ = o.req_;
  else memcpy(&head_, &o.head_, sizeof(head_));
  own();
  // Must come after release_tail above, which needs the server to cancel the room. From here on
  // the old Call can neither answer nor reserve, as those paths test server_.
  o.server_ = nullptr;
}

Call::~Call() { release_tail(); }

void Call::release_tail() {
  if (room_.open() && server_ != nullptr) server_->hub().cancel_reply(&room_);
}

// Reserves room for a reply whose tail the handler writes directly. The pointer returned skips the
// first kMsgSize bytes, which commit_reply fills from reply_. Null means that the handler has to
// use answer instead, or that no reply is due; only one room can be open at a time.
uint8_t *Call::reserve_tail(size_t cap) {
  if (answered_ || oneway_ || server_ == nullptr || room_.open()) return nullptr;
  // The hub takes a 32-bit size, so kMsgSize + cap must not wrap.
  if (cap > UINT32_MAX - kMsgSize) return nullptr;
  if (!server_->hub().reserve_reply(sap_, static_cast<uint32_t>(kMsgSize + cap), &room_)) return nullptr;
  return room_.data + kMsgSize;
}

// Completes reserve_tail: len counts the tail bytes actually written, at most the cap reserved.
// Without an open room nothing is sent and the request stays unanswered.
void Call::answer_in_place(int32_t error, uint32_t result, size_t len) {
  if (!room_.open()) return;
  if (!begin_answer(error, result)) {
    release_tail();
    return;
  }
  server_->commit_reply(&room_, token_, mts_opcode_, reply_, kMsgSize + len);
}

// The gate for both ways of answering; the caller sends only on true. A one-way request is marked
// answered too, but yields false, so handlers can answer without asking which kind they serve.
bool Call::begin_answer(int32_t error, uint32_t result) {
  if (answered_ || server_ == nullptr) return false;
  answered_ = true;
  if (oneway_) return false;
  reply_.h.error = error;
  reply_.h.result = result;
  reply_.h.rr_token = token_;
  if (subject_ != nullptr) server_->refresh_readiness(*subject_);
  return true;
}

void Call::answer(int32_t error, uint32_t result, const struct iovec *tail, size_t ntail) {
  send_answer(error, result, tail, ntail, -1);
}

void Call::answer_passing(int fd, int32_t error, uint32_t result, const struct iovec *tail,
                          size_t ntail) {
  send_answer(error, result, tail, ntail, fd);
}

void Call::send_answer(int32_t error, uint32_t result, const struct iovec *tail, size_t ntail,
                       int fd) {
  // An ordinary answer may follow a reserve_tail that the handler did not use, for instance on an
  // error; its room goes back first.
  release_tail();
  if (!begin_answer(error, result)) return;
  // Up to seven tail pieces go with the header in an array on the stack; eight make a vector of
  // nine.
  constexpr size_t kTailMax = 7;
  if (ntail > kTailMax) {
    std::vector<struct iovec> pieces;
    pieces.reserve(1 + ntail);
    pieces.push_back({&reply_, sizeof(reply_)});
    for (size_t i = 0; i < ntail; i++) pieces.push_back(tail[i]);
    server_->send_reply(sap_, token_, mts_opcode_, pieces.data(), pieces.size(), fd);
    return;
  }
  struct iovec pieces[1 + kTailMax];
  pieces[0] = {&reply_, sizeof(reply_)};
  for (size_t i = 0; i < ntail; i++) pieces[1 + i] = tail[i];
  server_->send_reply(sap_, token_, mts_opcode_, pieces, 1 + ntail, fd);
}

Server::Server(ServerOptions opts)
    : opts_(std::move(opts)), hub_(loop_), stack_(std::make_unique<Stack>(*this)) {}

Server::~Server() {
  hub_.stop();
  // Before the sockets go: a helper may be writing to one's host socket.
  helpers_.stop();
  // Reset by hand, so that the sockets go after both stops, whatever the order of the members.
  stack_.reset();
}

int Server::start() {
  if (!loop_.ok()) return -1;
  started_s_ = time(nullptr);
  started_ms_ = mts::EventLoop::now_ms();
  // A write to a closed peer must come back as EPIPE, not end the process.
  signal(SIGPIPE, SIG_IGN);
  for (int sig : {SIGTERM, SIGINT}) {
    if (loop_.add_signal(sig, [this, sig] {
          mts::logf(mts::kLogInfo, "%s: stopping", strsignal(sig));
          loop_.stop();
        }) != 0)
      return -1;
  }
  // Receivers and callbacks are set before hub_.start at the end, so that no message or queue
  // event finds them absent.
  for (uint32_t sap : {tcp_proto::kSapRequest, tcp_proto::kSapFastTcp, tcp_proto::kSapFastDgram})
    hub_.serve(sap, [this](const mts::Message &m) { deliver(m); });
  stack_->on_dgram_readable = [this](Socket &s) { dgram_readable(*this, s); };
  loop_.at_turn_end([this] {
    stack_->end_turn();
    helpers_.end_turn();
  });
  hub_.on_bind([this](const mts::QueueInfo &q) {
    mts::logf(mts::kLogDebug, "pid %d bound queue \"%s\" (kind %d) as SAP %u",
              static_cast<int>(q.cred.pid), q.name.c_str(), q.kind, q.sap);
    stack_->queue_bound(q);
  });
  hub_.on_gone([this](const mts::QueueInfo &q) {
    mts::logf(mts::kLogDebug, "SAP %u of pid %d gone", q.sap, static_cast<int>(q.cred.pid));
    stack_->queue_gone(q);
  });
  mts::HubOptions ho;
  ho.dir = opts_.dir;
  // The thread count includes the loop's own: 5 starts four helpers, 1 starts none and leaves the
  // hub without any.
  if (opts_.threads > 1) {
    if (helpers_.start(opts_.threads - 1) != 0) return -1;
    ho.helpers = &helpers_;
  }
  return hub_.start(ho);
}

int Server::run() {
  int r = loop_.run();
  hub_.stop();
  mts::logf(mts::kLogInfo, "%llu requests, %llu malformed, %llu not served yet; "
            "%llu fast TCP and %llu datagram messages ignored",
            static_cast<unsigned long long>(counters_.requests),
            static_cast<unsigned long long>(counters_.malformed),
            static_cast<unsigned long long>(counters_.unsupported),
            static_cast<unsigned long long>(counters_.ignored_fast_tcp),
            static_cast<unsigned long long>(counters_.ignored_dgram));
  mts::logf(mts::kLogInfo, "datagrams: %llu one-way sends, %llu failed; %llu delivered, %llu dropped",
            static_cast<unsigned long long>(counters_.dgram_sent),
            static_cast<unsigned long long>(counters_.dgram_send_failed),
            static_cast<unsigned long long>(counters_.dgram_delivered),
            static_cast<unsigned long long>(counters_.dgram_dropped));
  return r;
}

void Server::deliver(const mts::Message &m) {
  if (m.dst_sap == tcp_proto::kSapRequest)
    on_request(m);
  else
    on_oneway_data(m);
}

void Server::refresh_readiness(Socket &s) {
  // Saves the poll when nobody listens. The mask may go stale meanwhile, but Notices::subscribe
  // refreshes it when a set joins.
  if (s.readiness.watched()) stack_->notices().refresh(s);
}

void Server::send_reply(uint32_t dst_sap, uint32_t token, uint32_t mts_opcode,
                        const struct iovec *pieces, size_t n, int fd) {
  if (hub_.send(dst_sap, reply_how(token, mts_opcode, fd), pieces, n) != 0) {
    // The client's queue went away meanwhile; nobody waits for the answer.
    mts::logf(mts::kLogDebug, "reply to SAP %u not sent: %s", dst_sap, strerror(errno));
    return;
  }
  counters_.answered++;
}

void Server::commit_reply(mts::ReplyRoom *room, uint32_t token, uint32_t mts_opcode,
                          const TcpMsg &head, size_t len) {
  mts::SendHow how = reply_how(token, mts_opcode, -1);
  // len is the whole reply, header included, unlike the len of answer_in_place.
  if (hub_.commit_reply(room, how, &head, sizeof head, static_cast<uint32_t>(len)) != 0) {
    mts::logf(mts::kLogDebug, "reply written in place not sent: %s", strerror(errno));
    return;
  }
  counters_.answered++;
}

// Answers without a Call, for messages whose header cannot be relied on. A one-way message is only
// counted.
void Server::reject(const mts::Message &m, int32_t error) {
  counters_.malformed++;
  if (m.oneway) return;
  // What there is of the header is echoed; a short one is zero-padded.
  tcp_proto::MsgHeader h;
  memset(&h, 0, sizeof(h));
  memcpy(&h, m.data, m.size < kHeaderSize ? m.size : kHeaderSize);
  TcpMsg reply;
  tcp_proto::init_reply(&reply, h, m.token);
  reply.h.error = error;
  struct iovec piece = {&reply, sizeof(reply)};
  send_reply(m.src_sap, m.token, m.opcode, &piece, 1);
}

void Server::on_request(const mts::Message &m) {
  counters_.requests++;
  tcp_proto::MsgHeader h;
  if (!tcp_proto::decode_header(m.data, m.size, &h)) {
    mts::logf(mts::kLogWarn, "request of %zu bytes from pid %d: shorter than its header",
              m.size, static_cast<int>(m.cred.pid));
    reject(m, EINVAL);
    return;
  }
  if (h.format != tcp_proto::kFormat) {
    mts::logf(mts::kLogWarn, "request of format %u from pid %d", h.format,
              static_cast<int>(m.cred.pid));
    reject(m, EINVAL);
    return;
  }
  Call call(this, m);
  const OpEntry *op = op_entry(call.opcode());
  if (op == nullptr || op->handler == nullptr) {
    counters_.unsupported++;
    // The string made by to_string lives until the logf call is over, so its c_str is good for the
    // whole call.
    mts::logf(mts::kLogDebug, "%s%s from pid %d is not served yet",
              op == nullptr ? "unknown opcode " : op->name,
              op == nullptr ? std::to_string(call.opcode()).c_str() : "",
              static_cast<int>(m.cred.pid));
    call.answer(ENOSYS);
    return;
  }
  op->handler(*this, call);
  // A handler must answer or move the Call away; otherwise the client would wait on its token for
  // good.
  if (!call.moved() && !call.answered() && !call.oneway()) {
    mts::logf(mts::kLogError, "the %s handler neither answered nor parked its request", op->name);
    call.answer(EIO);
  }
}

void Server::on_oneway_data(const mts::Message &m) {
  if (m.dst_sap == tcp_proto::kSapFastTcp) {
    fast_on_message(*this, m);
    return;
  }
  tcp_proto::MsgHeader h;
  // A datagram message needs a whole header, the right format and the one opcode served here; any
  // other is counted and dropped without a reply.
  if (m.dst_sap == tcp_proto::kSapFastDgram && tcp_proto::decode_header(m.data, m.size, &h)) {
    if (h.format == tcp_proto::kFormat && h.opcode == tcp_proto::OP_UDP_RAW_FAST_SEND) {
      Call call(this, m);
      call.decline();
      handle_udp_raw_fast_send(*this, call);
      return;
    }
  }
  if (m.dst_sap == tcp_proto::kSapFastTcp) counters_.ignored_fast_tcp++;
  else counters_.ignored_dgram++;
  mts::logf(mts::kLogDebug, "%zu-byte message to SAP %u from pid %d ignored", m.size, m.dst_sap,
            static_cast<int>(m.cred.pid));
}

}  // namespace stackd
