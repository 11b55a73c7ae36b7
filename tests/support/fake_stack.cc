/*
 * Runs a transport hub on a thread of its own and plays the server for clients under test,
 * recording their messages and answering as the test arranged. A request goes from OnRequest
 * through Record to a choice of answer: the handler first, then the queue filled by Next, then the
 * one set by Always, then a default; Perform carries it out. The hub belongs to the loop thread,
 * so methods that touch it go through Run. Recordings, queues, logs and arranged answers are
 * shared under lock_, and changed_ wakes the waits. MTS_DIR points at a fresh directory for the
 * object's lifetime.
 */
#include "tests/support/fake_stack.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "tcp_clt/protocol.h"
#include "platform/mts/log.h"
#include "platform/mts/sys.h"

namespace tcp_test {

namespace {

// Together with the room below, this asks for a soft limit of 9984 + 1024 = 11008 descriptors.
constexpr int kFdFloor = 9984;
// Room above the floor for the hub's own descriptors.
constexpr rlim_t kFdRoom = 1024;

// Does nothing when the four bytes do not fit, so a deliberately short reply keeps its length.
void put32(std::vector<uint8_t> &v, size_t off, uint32_t x) {
  if (v.size() >= off + 4) memcpy(v.data() + off, &x, 4);
}

// Raises the descriptor limit when it can and keeps the hub's descriptors
// above the numbers tests use; then makes the transport directory.
std::string prepare() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rlim_t want = kFdFloor + kFdRoom;
    // An unprivileged process may raise its soft limit no further than the hard one, so a hard
    // limit that is too low leaves things as they are.
    if (rl.rlim_cur < want && (rl.rlim_max == RLIM_INFINITY || rl.rlim_max >= want)) {
      rl.rlim_cur = want;
      setrlimit(RLIMIT_NOFILE, &rl);
    }
    // The limit is read again because setrlimit may have failed; a floor above the real limit
    // would leave no usable descriptor numbers.
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur >= want) mts::sys::set_fd_floor(kFdFloor);
  }
  char tmpl[] = "/tmp/fakestack-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    mts::logf(mts::kLogError, "fake stack: mkdtemp failed: %s", strerror(errno));
    abort();
  }
  return tmpl;
}

}  // namespace

// A message too short for the field reads as 0 instead of past its end; u32 does the same.
uint16_t Recorded::u16(size_t off) const {
  uint16_t v = 0;
  if (bytes.size() >= off + 2) memcpy(&v, bytes.data() + off, 2);
  return v;
}

uint32_t Recorded::u32(size_t off) const {
  uint32_t v = 0;
  if (bytes.size() >= off + 4) memcpy(&v, bytes.data() + off, 4);
  return v;
}

Answer Answer::Ok(uint32_t result) {
  Answer a;
  a.result = result;
  return a;
}

Answer Answer::Error(int32_t error, uint32_t result) {
  Answer a;
  a.error = error;
  a.result = result;
  return a;
}

// These bytes go out as given, with no header echoed and no token filled in. An empty vector
// counts as not given, and the usual reply is built.
Answer Answer::Bytes(std::vector<uint8_t> reply) {
  Answer a;
  a.bytes = std::move(reply);
  return a;
}

// The request is still recorded, but its sender gets no reply.
Answer Answer::None() {
  Answer a;
  a.kind = kNone;
  return a;
}

Answer Answer::DropConnection() {
  Answer a;
  a.kind = kDropConnection;
  return a;
}

Answer Answer::StopHub() {
  Answer a;
  a.kind = kStopHub;
  return a;
}

Answer &Answer::Delay(int ms) {
  delay_ms = ms;
  return *this;
}

// Sends a copy with a different token ahead of the real reply, to show whether a client skips an
// answer that is not its own.
Answer &Answer::StaleFirst() {
  stale_first = true;
  return *this;
}

// The descriptor travels with the real reply and not with the stale copy.
Answer &Answer::PassFd(int fd) {
  pass_fd = fd;
  return *this;
}

// Lengths under 32 are raised to 32, and the length is ignored when Bytes gave the reply. Edit can
// still make a shorter one.
Answer &Answer::Length(size_t n) {
  length = n;
  return *this;
}

// The function runs last, on the finished reply, and may change its contents and its size.
Answer &Answer::Edit(std::function<void(std::vector<uint8_t> &)> fn) {
  edit = std::move(fn);
  return *this;
}

FakeStack::FakeStack(int64_t reassembly_timeout_ms, int helpers)
    : dir_(prepare()), reassembly_timeout_ms_(reassembly_timeout_ms), hub_(loop_) {
  if (helpers > 0 && helpers_.start(helpers) != 0) {
    fprintf(stderr, "fake stack: cannot start %d helpers\n", helpers);
    abort();
  }
  const char *old = getenv("MTS_DIR");
  // Kept apart from the value so that the destructor can tell a variable that was empty from one
  // that was not set.
  had_mts_dir_ = old != nullptr;
  if (old != nullptr) saved_mts_dir_ = old;
  setenv("MTS_DIR", dir_.c_str(), 1);
  // The sink is in place before the hub starts, so that what it logs while starting is kept too.
  mts::log_set_sink(&FakeStack::LogSink, this);

  hub_.serve(tcp_proto::kSapRequest, [this](const mts::Message &m) { OnRequest(m); });
  for (uint32_t sap : {tcp_proto::kSapFastTcp, tcp_proto::kSapFastDgram})
    hub_.serve(sap, [this](const mts::Message &m) { Record(m); });
  // The list follows the hub: a queue is added when bound and removed by its sap when gone, and
  // both wake WaitQueue.
  hub_.on_bind([this](const mts::QueueInfo &q) {
    std::lock_guard<std::mutex> g(lock_);
    queues_.push_back(q);
    changed_.notify_all();
  });
  hub_.on_gone([this](const mts::QueueInfo &q) {
    std::lock_guard<std::mutex> g(lock_);
    for (auto it = queues_.begin(); it != queues_.end(); ++it) {
      if (it->sap == q.sap) {
        queues_.erase(it);
        break;
      }
    }
    changed_.notify_all();
  });
  mts::HubOptions opts;
  opts.dir = dir_;
  opts.reassembly_timeout_ms = reassembly_timeout_ms_;
  opts.helpers = helpers_.running() ? &helpers_ : nullptr;
  if (!loop_.ok() || hub_.start(opts) != 0) {
    fprintf(stderr, "fake stack: cannot start the hub in %s\n", dir_.c_str());
    abort();
  }
  // The thread starts last, when the hub is set up; until then Run calls its function directly, as
  // there is no loop thread to hand it to.
  thread_ = std::thread([this] { loop_.run(); });
}

FakeStack::~FakeStack() {
  // The order matters: the hub is stopped on the loop thread while that still runs, then the loop
  // ends and is joined. The log sink goes after that, since the thread may log through this object
  // until its end.
  Run([](mts::Hub &hub) { hub.stop(); });
  loop_.stop();
  thread_.join();
  mts::log_set_sink(nullptr, nullptr);
  rmdir(dir_.c_str());
  if (had_mts_dir_) setenv("MTS_DIR", saved_mts_dir_.c_str(), 1);
  else unsetenv("MTS_DIR");
}

void FakeStack::LogSink(int level, const char *line, void *arg) {
  auto *self = static_cast<FakeStack *>(arg);
  {
    std::lock_guard<std::mutex> g(self->lock_);
    self->logs_.push_back(line);
  }
  // Written after the lock is released. Errors reach standard error even if no test looks at the
  // logs.
  if (level <= mts::kLogError) fprintf(stderr, "%s\n", line);
}

void FakeStack::Run(const std::function<void(mts::Hub &)> &f) {
  // On the loop thread itself, posting and waiting would wait forever for the thread that is
  // waiting.
  if (!thread_.joinable() || std::this_thread::get_id() == thread_.get_id()) {
    f(hub_);
    return;
  }
  std::promise<void> done;
  // Capturing by reference works because this frame stays until done is set. A caller must not
  // hold lock_ here: the loop thread may need it in a callback before it gets to f.
  loop_.post([&] {
    f(hub_);
    done.set_value();
  });
  done.get_future().wait();
}

Recorded FakeStack::Record(const mts::Message &m) {
  Recorded r;
  r.dst_sap = m.dst_sap;
  r.src_sap = m.src_sap;
  r.mts_opcode = m.opcode;
  r.token = m.token;
  r.oneway = m.oneway;
  r.msg_len = m.msg_len;
  r.bytes.assign(m.data, m.data + m.size);
  // Read from the message's own header at offset 2, so bytes must be filled first. It is separate
  // from mts_opcode, which the transport carries; a message under 4 bytes gives 0.
  r.opcode = r.u16(2);
  r.cred = m.cred;
  r.conn = m.conn;
  std::lock_guard<std::mutex> g(lock_);
  requests_.push_back(r);
  changed_.notify_all();
  return r;
}

void FakeStack::OnRequest(const mts::Message &m) {
  // The request answered is the copy made here: a test may clear the
  // recordings at any moment.
  Recorded req = Record(m);
  if (m.oneway) return;
  std::optional<Answer> a;
  std::function<std::optional<Answer>(const Recorded &)> handler;
  {
    std::lock_guard<std::mutex> g(lock_);
    // The handler is copied so that SetHandler can replace it while the old one is running.
    handler = handler_;
  }
  // The handler runs unlocked: it may look at Requests() itself.
  if (handler) a = handler(req);
  if (!a) {
    std::lock_guard<std::mutex> g(lock_);
    // Answers from Next are used once each, in the order given; when they run out, the one from
    // Always applies again.
    auto n = next_.find(req.opcode);
    if (n != next_.end() && !n->second.empty()) {
      a = std::move(n->second.front());
      n->second.pop_front();
    } else if (auto al = always_.find(req.opcode); al != always_.end()) {
      a = al->second;
    }
  }
  if (!a) {
    // With nothing arranged, HELLO succeeds, REGISTER gets a success of its full reply size, zeros
    // after the header, and other opcodes are refused with ENOSYS.
    if (req.opcode == tcp_proto::OP_HELLO) a = Answer::Ok();
    else if (req.opcode == tcp_proto::OP_REGISTER) a = Answer::Ok().Length(sizeof(tcp_proto::RegisterReply));
    else a = Answer::Error(ENOSYS);
  }
  Perform(req, std::move(*a));
}

std::vector<uint8_t> FakeStack::BuildReply(const Recorded &req, const Answer &a) const {
  std::vector<uint8_t> reply;
  if (!a.bytes.empty()) {
    reply = a.bytes;
  } else {
    // The reply starts as zeros with up to 32 bytes of the request's header on top. A request of
    // 10 bytes still gets a reply of 32: 10 echoed, the rest zero, then result, error and token
    // written at 16, 20 and 24.
    reply.assign(a.length < 32 ? 32 : a.length, 0);
    size_t head = req.bytes.size() < 32 ? req.bytes.size() : 32;
    memcpy(reply.data(), req.bytes.data(), head);
    put32(reply, 16, a.result);
    put32(reply, 20, static_cast<uint32_t>(a.error));
    put32(reply, 24, req.token);
  }
  if (a.edit) a.edit(reply);
  return reply;
}

void FakeStack::Perform(const Recorded &req, Answer a) {
  switch (a.kind) {
    case Answer::kNone:
      return;
    case Answer::kDropConnection:
      hub_.close_conn(req.conn);
      return;
    case Answer::kStopHub:
      hub_.stop();
      return;
    case Answer::kReply:
      break;
  }
  std::vector<uint8_t> reply = BuildReply(req, a);
  uint32_t sap = req.src_sap;
  uint32_t token = req.token;
  uint32_t opcode = req.mts_opcode;
  bool stale = a.stale_first;
  int pass_fd = a.pass_fd;
  // The lambda holds values and owns the reply because a delayed answer is sent after Perform has
  // returned and req is gone.
  auto send = [this, reply = std::move(reply), sap, token, opcode, stale, pass_fd]() mutable {
    mts::SendHow how;
    how.flags = mts_wire::kFlagReply;
    how.opcode = opcode;
    how.src_sap = tcp_proto::kSapRequest;
    if (stale) {
      std::vector<uint8_t> old = reply;
      // Flipping one bit gives a token that differs from the real one: 5 becomes 0x40000005. Token
      // 0x40000000 would become 0, so 1 is used instead. The copy's own token field is changed to
      // match.
      how.token = token ^ 0x40000000u;
      if (how.token == 0) how.token = 1;
      put32(old, 24, how.token);
      struct iovec piece = {old.data(), old.size()};
      hub_.send(sap, how, &piece, 1);
    }
    how.token = token;
    how.fd = pass_fd;
    struct iovec piece = {reply.data(), reply.size()};
    hub_.send(sap, how, &piece, 1);
  };
  // A delay is a timer on the loop, not a sleep, so other requests are served meanwhile and may be
  // answered first.
  if (a.delay_ms > 0) loop_.add_timer(a.delay_ms, std::move(send));
  else send();
}

void FakeStack::Next(uint16_t opcode, Answer a) {
  std::lock_guard<std::mutex> g(lock_);
  next_[opcode].push_back(std::move(a));
}

// Replaces an earlier answer for the opcode, whereas Next adds to a queue.
void FakeStack::Always(uint16_t opcode, Answer a) {
  std::lock_guard<std::mutex> g(lock_);
  always_[opcode] = std::move(a);
}

void FakeStack::SetHandler(std::function<std::optional<Answer>(const Recorded &)> h) {
  std::lock_guard<std::mutex> g(lock_);
  handler_ = std::move(h);
}

// The message is recorded before h runs, and h runs on the loop thread without lock_, so it may
// use the hub and read the recordings.
void FakeStack::Serve(uint32_t sap, std::function<void(mts::Hub &, const mts::Message &)> h) {
  Run([this, sap, h](mts::Hub &hub) {
    hub.serve(sap, [this, h](const mts::Message &m) {
      Record(m);
      h(hub_, m);
    });
  });
}

std::vector<Recorded> FakeStack::Requests() const {
  std::lock_guard<std::mutex> g(lock_);
  return requests_;
}

std::vector<Recorded> FakeStack::Requests(uint16_t opcode) const {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<Recorded> out;
  for (const auto &r : requests_)
    if (r.opcode == opcode) out.push_back(r);
  return out;
}

// Counts what is recorded, including requests that came before the call; ClearRequests starts the
// count afresh. False means the time ran out first.
bool FakeStack::WaitFor(uint16_t opcode, size_t count, int timeout_ms) {
  std::unique_lock<std::mutex> g(lock_);
  return changed_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] {
    size_t n = 0;
    for (const auto &r : requests_) n += r.opcode == opcode;
    return n >= count;
  });
}

void FakeStack::ClearRequests() {
  std::lock_guard<std::mutex> g(lock_);
  requests_.clear();
}

int FakeStack::SendTo(uint32_t sap, const void *data, size_t len, bool oneway, uint32_t token) {
  int r = -1;
  int e = 0;
  Run([&](mts::Hub &hub) {
    mts::SendHow how;
    how.flags = oneway ? mts_wire::kFlagOneway : mts_wire::kFlagReply;
    how.token = token;
    how.opcode = tcp_proto::kMtsOpcode;
    how.src_sap = tcp_proto::kSapRequest;
    struct iovec piece = {const_cast<void *>(data), len};
    r = hub.send(sap, how, &piece, 1);
    // errno belongs to a thread: it is taken on the loop thread right after the send and set again
    // in the caller's.
    e = errno;
  });
  errno = e;
  return r;
}

std::vector<mts::QueueInfo> FakeStack::Queues() const {
  std::lock_guard<std::mutex> g(lock_);
  return queues_;
}

// A queue already bound is found at once; the result is empty if none of that name appears in
// time.
std::optional<mts::QueueInfo> FakeStack::WaitQueue(const std::string &name, int timeout_ms) {
  std::unique_lock<std::mutex> g(lock_);
  std::optional<mts::QueueInfo> found;
  changed_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] {
    for (const auto &q : queues_) {
      if (q.name == name) {
        found = q;
        return true;
      }
    }
    return false;
  });
  return found;
}

void FakeStack::DropQueue(uint32_t sap) {
  Run([sap](mts::Hub &hub) { hub.close_conn(hub.conn_of(sap)); });
}

// Stops the hub but not the loop or its thread, so Start can bring the hub back in the same
// directory, with the recordings and arranged answers kept.
void FakeStack::Stop() {
  Run([](mts::Hub &hub) { hub.stop(); });
}

int FakeStack::Start() {
  int r = 0;
  Run([&](mts::Hub &hub) {
    mts::HubOptions opts;
    opts.dir = dir_;
    opts.reassembly_timeout_ms = reassembly_timeout_ms_;
    opts.helpers = helpers_.running() ? &helpers_ : nullptr;
    r = hub.start(opts);
  });
  return r;
}

mts::HubStats FakeStack::Stats() {
  mts::HubStats s;
  // The counters are copied on the loop thread, so they are not read while the hub is changing
  // them.
  Run([&](mts::Hub &hub) { s = hub.stats(); });
  return s;
}

std::vector<std::string> FakeStack::Logs() const {
  std::lock_guard<std::mutex> g(lock_);
  return logs_;
}

bool FakeStack::Logged(const std::string &part) const {
  std::lock_guard<std::mutex> g(lock_);
  for (const auto &l : logs_)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

}  // namespace tcp_test
