// A registered process with fast TCP on, against the fake stack: the
// fixture of the fast TCP tests. Messages to the socket's queue and the
// control queue are built, and the messages to the fast TCP service read,
// at the raw offsets of the wire.
#ifndef TESTS_UNIT_FAST_FIXTURE_H
#define TESTS_UNIT_FAST_FIXTURE_H

#include <poll.h>
#include <sys/uio.h>

#include <thread>

#include "src/frame/exchange.h"
#include "src/frame/state.h"
#include "src/frame/thread.h"
#include "src/ready/fast_tcp.h"
#include "tests/unit/data_fixture.h"

namespace tcp_test {

// A message on a fast TCP socket's queue: type 1 data with its length at
// 40 and the bytes at 68.
inline std::vector<uint8_t> data_msg(const std::vector<uint8_t> &data, int64_t claim = -1) {
  std::vector<uint8_t> m(kFastHead + data.size(), 0);
  put16(m, 0, kFormat);
  put16(m, kAtRxType, kFastRxData);
  put32(m, kAtRxDataLen, claim < 0 ? static_cast<uint32_t>(data.size()) : static_cast<uint32_t>(claim));
  put_bytes(m, kAtRxData, data.data(), data.size());
  return m;
}

// A type-5 notice: flags at 32, the error at 24, the state at 28.
inline std::vector<uint8_t> notice_msg(uint8_t flags, uint32_t error, uint32_t state = 0) {
  std::vector<uint8_t> m(kFastHead, 0);
  put16(m, 0, kFormat);
  put16(m, kAtRxType, kFastRxNotice);
  put32(m, kAtRxError, error);
  put32(m, kAtRxState, state);
  m[kAtRxNoticeFlags] = flags;
  return m;
}

// An urgent-data notice: type 1 with out-of-band flags and byte, the state
// at the mark.
inline std::vector<uint8_t> urgent_msg(uint8_t oob_flags, uint8_t byte, uint32_t state) {
  std::vector<uint8_t> m(kFastHead, 0);
  put16(m, 0, kFormat);
  put16(m, kAtRxType, kFastRxData);
  put32(m, kAtRxState, state);
  m[kAtRxOobFlags] = oob_flags;
  m[kAtRxOobByte] = byte;
  return m;
}

struct Ctrl {
  uint16_t type;
  uint32_t fd;
  uint32_t so_id;
  uint32_t error = 0;
  uint32_t state = 0;
  uint32_t mbmax = 0;
  uint32_t mbcnt = 0;
  uint32_t taken = 0;
};

inline std::vector<uint8_t> ctrl_msg(const Ctrl &c, size_t size = kCtrlSize) {
  std::vector<uint8_t> m(kCtrlSize, 0);
  put16(m, 0, kFormat);
  put16(m, kAtCtrlType, c.type);
  put32(m, kAtCtrlFd, c.fd);
  put32(m, kAtCtrlSoId, c.so_id);
  put32(m, kAtCtrlError, c.error);
  put32(m, kAtCtrlState, c.state);
  put32(m, kAtCtrlMbmax, c.mbmax);
  put32(m, kAtCtrlMbcnt, c.mbcnt);
  put32(m, kAtCtrlTaken, c.taken);
  m.resize(size);
  return m;
}

class FastTcpTest : public DataPathTest {
 protected:
  void SetUp() override {
    DataPathTest::SetUp();
    stack_->Next(kOpSocklibInit, Answer::Ok());
    uint8_t options[32] = {1};
    ASSERT_EQ(zorn_socklib_init(options), 0);
    ASSERT_EQ(tcp::fast_tcp_enabled, 1);
    ctrl_sap_ = Only(kOpSocklibInit).u32(kAtSocklibSap);
    stack_->ClearRequests();
  }

  // A connected fast TCP socket: its own queue, its record's window as
  // fast_tcp_record_init made it.
  int FastSocket() {
    int fd = StackSocket(SOCK_STREAM);
    EXPECT_TRUE(tcp::fd_in_queue_map(fd));
    Rec(fd)->so_state |= 0x2;
    stack_->ClearRequests();
    return fd;
  }

  static SocketRecord *Rec(int fd) { return tcp::socket_record(fd); }

  // A window of the sizes given, as an application's SO_SNDBUF leaves it
  // (it does not grow).
  void Window(int fd, uint32_t hiwat, uint32_t cc, uint32_t mbmax, uint32_t mbcnt, uint32_t lowat) {
    SocketRecord *r = Rec(fd);
    r->flags |= tcp::SOCKREC_SNDBUF_SET;
    r->snd.hiwat = hiwat;
    r->snd.cc = cc;
    r->snd.mbmax = mbmax;
    r->snd.mbcnt = mbcnt;
    r->snd.lowat = lowat;
  }

  void Control(const std::vector<uint8_t> &m) {
    ASSERT_EQ(stack_->SendTo(ctrl_sap_, m.data(), m.size()), 0) << strerror(errno);
  }

  // Waits until the queue of fd shows n messages queued and, when there
  // are any, is readable: the hub counts a message before it writes it.
  bool WaitQueued(int fd, uint32_t n, int timeout_ms = 5000) {
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      uint8_t info[kMtsInfoSize];
      uint32_t have = 0;
      if (mts_sap_info_get(fd, info) == 0) memcpy(&have, info + kMtsInfoMsgsOffset, 4);
      struct pollfd p = {fd, POLLIN, 0};
      if (have >= n && (n == 0 || os_syscall_poll(&p, 1, timeout_ms) == 1)) return true;
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // Messages of one type to the fast TCP service, oldest first.
  std::vector<Recorded> Fast(uint16_t type) const {
    std::vector<Recorded> out;
    for (const Recorded &r : stack_->Requests())
      if (r.dst_sap == kSapFastTcp && r.u16(kAtFastType) == type) out.push_back(r);
    return out;
  }
  std::vector<Recorded> WaitFast(uint16_t type, size_t n, int timeout_ms = 5000) const {
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      std::vector<Recorded> r = Fast(type);
      if (r.size() >= n || Clock::now() > end) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  uint32_t ctrl_sap_ = 0;
};

}  // namespace tcp_test

#endif
