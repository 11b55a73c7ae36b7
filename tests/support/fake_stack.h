// A stack whose answers each test scripts: a transport hub in its own
// thread, in a temporary transport directory (MTS_DIR points there while the
// FakeStack lives), recording every request it gets.
//
// Requests to SAP 284 are answered per their opcode (the 16-bit word at
// offset 2): by default OP_HELLO gets error 0, OP_REGISTER error 0 with a
// 4596-byte reply of empty bitmaps, everything else ENOSYS. A default reply
// is the request's 32-byte header echoed into 852 zeroed bytes, with result
// (offset 16), error (20) and rr_token (24) set. One-way messages, and
// everything to SAPs 685 and 764, are recorded and never answered.
//
// The hub keeps its descriptors at 9984 and above when the descriptor limit
// allows, so that they never take a number a test marks as a stack socket.
#ifndef TESTS_SUPPORT_FAKE_STACK_H
#define TESTS_SUPPORT_FAKE_STACK_H

#include <stddef.h>
#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/mts/hub.h"
#include "platform/mts/loop.h"

namespace tcp_test {

// One message the fake stack received.
struct Recorded {
  uint32_t dst_sap = 0;
  uint32_t src_sap = 0;
  uint32_t mts_opcode = 0;
  uint32_t token = 0;
  bool oneway = false;
  uint16_t opcode = 0;         // the request opcode at offset 2; 0 when shorter
  uint32_t msg_len = 0;        // bytes holds msg_len message bytes, then the
  std::vector<uint8_t> bytes;  // attached bytes
  mts::Cred cred{};
  mts::ConnId conn = 0;

  uint16_t u16(size_t off) const;
  uint32_t u32(size_t off) const;
};

// How to answer one request.
struct Answer {
  enum Kind { kReply, kNone, kDropConnection, kStopHub };
  Kind kind = kReply;
  int32_t error = 0;
  uint32_t result = 0;
  size_t length = 852;        // the default reply's length (zero-padded)
  std::vector<uint8_t> bytes; // when not empty: the reply, sent as given
  int delay_ms = 0;
  bool stale_first = false;   // first a copy with a different token
  int pass_fd = -1;           // a descriptor passed with the reply (the test's)
  std::function<void(std::vector<uint8_t> &)> edit;  // last touch to the reply

  static Answer Ok(uint32_t result = 0);
  static Answer Error(int32_t error, uint32_t result = 0);
  static Answer Bytes(std::vector<uint8_t> reply);
  static Answer None();
  static Answer DropConnection();
  static Answer StopHub();
  Answer &Delay(int ms);
  Answer &StaleFirst();
  Answer &PassFd(int fd);
  Answer &Length(size_t n);
  Answer &Edit(std::function<void(std::vector<uint8_t> &)> fn);
};

class FakeStack {
 public:
  // reassembly_timeout_ms: how long the hub waits for the rest of a
  // fragmented message before it discards the part it has; helpers: the
  // threads that send the rings' wake-ups beside the hub's (none: the hub's
  // thread sends them).
  explicit FakeStack(int64_t reassembly_timeout_ms = 10000, int helpers = 0);
  ~FakeStack();
  FakeStack(const FakeStack &) = delete;
  FakeStack &operator=(const FakeStack &) = delete;

  const std::string &dir() const { return dir_; }

  // Scripting, for requests to SAP 284 by opcode. Next answers the next
  // matching request only (in the order given); Always replaces the default.
  // A handler, when set, is asked first; nullopt falls through to the rest.
  void Next(uint16_t opcode, Answer a);
  void Always(uint16_t opcode, Answer a);
  void SetHandler(std::function<std::optional<Answer>(const Recorded &)> h);

  // Serves another SAP with a function of its own, run in the hub's thread.
  void Serve(uint32_t sap, std::function<void(mts::Hub &, const mts::Message &)> h);

  // What has arrived so far (every SAP), oldest first.
  std::vector<Recorded> Requests() const;
  std::vector<Recorded> Requests(uint16_t opcode) const;
  // Waits until count requests with that opcode have arrived (any SAP).
  bool WaitFor(uint16_t opcode, size_t count, int timeout_ms = 5000);
  void ClearRequests();

  // Sends a message to a client queue (a datagram on a socket queue, a
  // notice on the control queue), or with oneway false a reply under token
  // from SAP 284. 0, or -1 with errno as Hub::send.
  int SendTo(uint32_t sap, const void *data, size_t len, bool oneway = true, uint32_t token = 0);
  // The queues bound so far and still there.
  std::vector<mts::QueueInfo> Queues() const;
  std::optional<mts::QueueInfo> WaitQueue(const std::string &name, int timeout_ms = 5000);

  // Closes the connection of a queue (its client then gets ECONNRESET).
  void DropQueue(uint32_t sap);
  // Stops the hub: every connection closed, the socket removed. Start
  // listens again in the same directory (SAPs keep counting up).
  void Stop();
  int Start();

  mts::HubStats Stats();
  // Log lines of the hub since the fake stack started.
  std::vector<std::string> Logs() const;
  bool Logged(const std::string &part) const;

  // Runs f in the hub's thread and waits for it.
  void Run(const std::function<void(mts::Hub &)> &f);

 private:
  void OnRequest(const mts::Message &m);
  void Perform(const Recorded &req, Answer a);
  std::vector<uint8_t> BuildReply(const Recorded &req, const Answer &a) const;
  Recorded Record(const mts::Message &m);
  static void LogSink(int level, const char *line, void *arg);

  std::string dir_;
  int64_t reassembly_timeout_ms_;
  std::string saved_mts_dir_;
  bool had_mts_dir_ = false;
  mts::HelperPool helpers_;  // outlives the hub's connections
  mts::EventLoop loop_;
  mts::Hub hub_;
  std::thread thread_;

  mutable std::mutex lock_;  // guards everything below
  std::condition_variable changed_;
  std::map<uint16_t, std::deque<Answer>> next_;
  std::map<uint16_t, Answer> always_;
  std::function<std::optional<Answer>(const Recorded &)> handler_;
  std::vector<Recorded> requests_;
  std::vector<mts::QueueInfo> queues_;
  std::vector<std::string> logs_;
};

}  // namespace tcp_test

#endif
