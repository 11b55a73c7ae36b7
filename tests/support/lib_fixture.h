// A test process with the library linked in and a fake stack answering it.
// The library's state is process-wide and is never reset, so each TEST runs
// in a process of its own (gtest_discover_tests); the fixture only makes
// the environment predictable and offers the registration most tests start
// from.
#ifndef TESTS_SUPPORT_LIB_FIXTURE_H
#define TESTS_SUPPORT_LIB_FIXTURE_H

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/fake_stack.h"
#include "tests/support/wire_offsets.h"
#include "tcp_clt/tcp_clt.h"

namespace tcp_test {

// Sizes and offsets of the wire come from the tests' own table, never from
// the protocol header, so that a wrong struct there is caught.
using namespace wire;

inline uint32_t raw32(const void *p, size_t off) {
  uint32_t v;
  memcpy(&v, static_cast<const uint8_t *>(p) + off, 4);
  return v;
}

inline void put32(std::vector<uint8_t> &v, size_t off, uint32_t x) { memcpy(v.data() + off, &x, 4); }

// Marks fd in the bitmap image that starts at map_off of a reply.
inline void set_map_bit(std::vector<uint8_t> &reply, size_t map_off, int fd) {
  reply[map_off + static_cast<size_t>(fd / 32) * 4 + static_cast<size_t>(fd % 32) / 8] |=
      static_cast<uint8_t>(1u << (fd % 8));
}

inline bool map_image_bit(const uint32_t *map, int fd) { return (map[fd / 32] >> (fd % 32)) & 1u; }

// True when every byte of [from, to) of the recorded message is zero.
inline bool zero_between(const Recorded &r, size_t from, size_t to) {
  for (size_t i = from; i < to && i < r.bytes.size(); ++i)
    if (r.bytes[i] != 0) return false;
  return r.bytes.size() >= to;
}

class LibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *v : {"PTCPAUTO", "ZORN_COMPAT", "ZORN_LARGE_SOCKETS", "ZORN_TCP_PERF", "ZORN_FAST_TCP"}) unsetenv(v);
    stack_ = std::make_unique<FakeStack>();
  }

  // Registers the process and forgets the requests that took.
  void Register(const char *name = "libtest") {
    ASSERT_EQ(tcp_clt_init(name), 1);
    ASSERT_EQ(tcp_is_setup_done(), 1);
    stack_->ClearRequests();
  }

  bool HasQueue(uint32_t sap) const {
    for (const auto &q : stack_->Queues())
      if (q.sap == sap) return true;
    return false;
  }

  // The hub learns of a closed queue in its own thread, a moment later.
  bool WaitQueueGone(uint32_t sap, int timeout_ms = 5000) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (HasQueue(sap)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::unique_ptr<FakeStack> stack_;
};

}  // namespace tcp_test

#endif
