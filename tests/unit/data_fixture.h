// A registered process with a fake stack answering it: the fixture of the
// data path, readiness and accept tests. The library's state is
// process-wide and never reset, so every TEST runs in a process of its own
// (gtest_discover_tests) and the fixture never undoes what a test did.
//
// Requests are read, and replies and queue messages built, at the raw byte
// offsets of the wire, never through the library's own structs, so that a
// wrong struct cannot hide behind itself.
#ifndef TESTS_UNIT_DATA_FIXTURE_H
#define TESTS_UNIT_DATA_FIXTURE_H

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/mts/mts.h"
#include "src/frame/state.h"
#include "src/frame/stats.h"
#include "tcp_clt/tcp_clt.h"
#include "tests/support/fake_stack.h"
#include "tests/support/wire_offsets.h"

namespace tcp_test {

// Request opcodes, sizes and offsets, as the documents number them.
using namespace wire;

inline void put16(std::vector<uint8_t> &v, size_t off, uint16_t x) { memcpy(v.data() + off, &x, 2); }
inline void put32(std::vector<uint8_t> &v, size_t off, uint32_t x) { memcpy(v.data() + off, &x, 4); }
inline void put_be32(std::vector<uint8_t> &v, size_t off, uint32_t x) {
  x = htonl(x);
  memcpy(v.data() + off, &x, 4);
}
inline void put_bytes(std::vector<uint8_t> &v, size_t off, const void *p, size_t n) {
  if (n > 0) memcpy(v.data() + off, p, n);
}
inline void set_bit(std::vector<uint8_t> &v, size_t off, int fd) {
  v[off + static_cast<size_t>(fd) / 8] |= static_cast<uint8_t>(1u << (fd % 8));
}
inline bool bit_at(const std::vector<uint8_t> &v, size_t off, int fd) {
  return (v[off + static_cast<size_t>(fd) / 8] >> (fd % 8)) & 1u;
}

// The bytes attached to a recorded message, after the message itself.
inline std::vector<uint8_t> attached(const Recorded &r) {
  return std::vector<uint8_t>(r.bytes.begin() + r.msg_len, r.bytes.end());
}
inline std::vector<uint8_t> slice(const Recorded &r, size_t off, size_t n) {
  return std::vector<uint8_t>(r.bytes.begin() + off, r.bytes.begin() + off + n);
}

inline std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// A socket address of family f (16-bit, host order) whose other bytes are a
// pattern, so that a copy of the wrong length shows.
inline std::vector<uint8_t> address(uint16_t family, size_t len) {
  std::vector<uint8_t> a = pattern(len, 0x31);
  memcpy(a.data(), &family, len < 2 ? len : 2);
  return a;
}

// A datagram message on a queue socket's own queue: big-endian data length
// at 8, the source address at 12, big-endian control length at 44, then
// the control data and the data. The claims default to what is carried.
inline std::vector<uint8_t> dgram(const std::vector<uint8_t> &data, const std::vector<uint8_t> &src,
                                  const std::vector<uint8_t> &control = {}, int64_t claim_data = -1,
                                  int64_t claim_control = -1) {
  std::vector<uint8_t> m(48 + control.size() + data.size(), 0);
  put_be32(m, 8, claim_data < 0 ? static_cast<uint32_t>(data.size()) : static_cast<uint32_t>(claim_data));
  put_bytes(m, 12, src.data(), src.size() < 32 ? src.size() : 32);
  put_be32(m, 44, claim_control < 0 ? static_cast<uint32_t>(control.size())
                                    : static_cast<uint32_t>(claim_control));
  put_bytes(m, 48, control.data(), control.size());
  put_bytes(m, 48 + control.size(), data.data(), data.size());
  return m;
}

// An OP_RECVMSG reply: result, data length at 76, the data after the head;
// the source address at 36 with its length at 68 when given.
inline Answer recv_reply(uint32_t result, const std::vector<uint8_t> &data,
                         const std::vector<uint8_t> &src = {}, uint32_t msg_flags = 0) {
  return Answer::Ok(result).Length(kMsgSize + data.size()).Edit([=](std::vector<uint8_t> &r) {
    put32(r, 76, static_cast<uint32_t>(data.size()));
    put32(r, 72, msg_flags);
    put_bytes(r, kMsgSize, data.data(), data.size());
    if (!src.empty()) {
      put_bytes(r, 36, src.data(), src.size() < 32 ? src.size() : 32);
      put32(r, 68, static_cast<uint32_t>(src.size()));
    }
  });
}

// An OP_SELECT reply of count with ready read, write and exception bits.
inline std::vector<uint8_t> select_reply_bytes(uint32_t count, std::vector<int> rd, std::vector<int> wr,
                                               std::vector<int> ex, size_t extra = 0) {
  std::vector<uint8_t> r(kSelectReplySize + extra, 0);
  put16(r, 0, 16);
  put16(r, 2, kOpSelect);
  put32(r, 16, count);
  for (int fd : rd) set_bit(r, 852, fd);
  for (int fd : wr) set_bit(r, 852 + kMapBytes, fd);
  for (int fd : ex) set_bit(r, 852 + 2 * kMapBytes, fd);
  return r;
}
inline Answer select_reply(uint32_t count, std::vector<int> rd, std::vector<int> wr = {},
                           std::vector<int> ex = {}) {
  std::vector<uint8_t> body = select_reply_bytes(count, rd, wr, ex);
  return Answer::Ok(count).Length(body.size()).Edit([body](std::vector<uint8_t> &r) {
    // Keep the header the fake stack echoed (token included), take the rest.
    std::copy(body.begin() + 32, body.end(), r.begin() + 32);
  });
}

using Clock = std::chrono::steady_clock;
inline int64_t ms_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

inline uint32_t stat(int n) { return netclt_stats[n]; }

// The library's private send flag: a bounded wait for the stack's answer.
constexpr int kBoundedWait = 8;

// The SIGPIPEs the process receives once catch_sigpipe has run: a send
// the stack answers EPIPE raises one on the process.
inline std::atomic<int> sigpipes{0};
inline bool catch_sigpipe() {
  struct sigaction sa = {};
  sa.sa_handler = [](int) { sigpipes.fetch_add(1); };
  sigemptyset(&sa.sa_mask);
  return sigaction(SIGPIPE, &sa, nullptr) == 0;
}
// The SIGPIPEs counted, after waiting up to a second for at least want
// (the signal is sent to the process, not the thread) and a little more
// for any beyond it.
inline int sigpipes_seen(int want) {
  for (int i = 0; i < 200 && sigpipes.load() < want; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return sigpipes.load();
}

class DataPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *v : {"PTCPAUTO", "ZORN_COMPAT", "ZORN_LARGE_SOCKETS", "ZORN_TCP_PERF", "ZORN_FAST_TCP"}) unsetenv(v);
    stack_ = std::make_unique<FakeStack>();
    ASSERT_EQ(tcp_clt_init("unit"), 1);
    // Without /kelp/sbin registration turns compatibility mode on; the
    // tests choose it themselves.
    tcp::compat_mode = 0;
    stack_->ClearRequests();
  }

  // A stack socket made by socket(); the stack accepts OP_SOCKET.
  int StackSocket(int type, int domain = AF_INET) {
    stack_->Next(kOpSocket, Answer::Ok());
    int fd = socket(domain, type, 0);
    EXPECT_GE(fd, 0) << strerror(errno);
    return fd;
  }

  // The so_id the library gave the last socket it created (OP_SOCKET, 48).
  uint32_t LastSocketId() {
    std::vector<Recorded> r = stack_->Requests(kOpSocket);
    return r.empty() ? 0 : r.back().u32(48);
  }

  // Makes a stack socket non-blocking: the stack's fcntl reply repeats the
  // command and its argument.
  void SetNonblock(int fd) {
    stack_->Next(kOpFcntl, Answer::Ok().Edit([](std::vector<uint8_t> &r) {
      put32(r, 32, F_SETFL);
      put32(r, 36, O_NONBLOCK);
    }));
    ASSERT_EQ(fcntl(fd, F_SETFL, O_NONBLOCK), 0) << strerror(errno);
  }

  // Puts a datagram message on a queue socket's own queue.
  void Deliver(int queue, const std::vector<uint8_t> &msg) {
    ASSERT_EQ(stack_->SendTo(mts_sap_get(queue), msg.data(), msg.size()), 0) << strerror(errno);
  }

  // The hub learns of a closed queue in its own thread, a moment later.
  bool WaitQueueGone(uint32_t sap, int timeout_ms = 5000) {
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      bool there = false;
      for (const auto &q : stack_->Queues()) there |= q.sap == sap;
      if (!there) return true;
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // The only recorded request with this opcode.
  Recorded Only(uint16_t opcode) {
    std::vector<Recorded> r = stack_->Requests(opcode);
    EXPECT_EQ(r.size(), 1u) << "opcode " << opcode;
    return r.empty() ? Recorded{} : r.back();
  }

  std::unique_ptr<FakeStack> stack_;
};

}  // namespace tcp_test

#endif
