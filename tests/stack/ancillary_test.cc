// Control data between the 64-bit host layout and a 32-bit client's: the
// part of the datagram path a 64-bit test client cannot reach through
// stackd.
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <vector>

#include "stack/ancillary.h"

namespace stackd {
namespace {

// Host-layout control data built message by message.
class HostControl {
 public:
  HostControl &add(int level, int type, const void *data, size_t len) {
    size_t at = buf_.size();
    buf_.resize(at + CMSG_SPACE(len), 0);
    struct cmsghdr c;
    memset(&c, 0, sizeof c);
    c.cmsg_len = CMSG_LEN(len);
    c.cmsg_level = level;
    c.cmsg_type = type;
    memcpy(buf_.data() + at, &c, sizeof c);
    memcpy(buf_.data() + at + CMSG_LEN(0), data, len);
    return *this;
  }
  struct msghdr msg() {
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_control = buf_.data();
    m.msg_controllen = buf_.size();
    return m;
  }
  const std::vector<uint8_t> &bytes() const { return buf_; }

 private:
  std::vector<uint8_t> buf_;
};

uint32_t word(const uint8_t *p, size_t i) {
  uint32_t w;
  memcpy(&w, p + 4 * i, 4);
  return w;
}

TEST(Ancillary, HostMessagesBecomeThe32BitLayoutWithNarrowTimestamps) {
  struct in_pktinfo pi;
  memset(&pi, 0, sizeof pi);
  pi.ipi_ifindex = 3;
  pi.ipi_addr.s_addr = htonl(0x7f000001);
  struct timeval tv = {1700000000, 123456};
  HostControl hc;
  hc.add(IPPROTO_IP, IP_PKTINFO, &pi, sizeof pi).add(SOL_SOCKET, SCM_TIMESTAMP, &tv, sizeof tv);
  struct msghdr m = hc.msg();
  uint8_t out[256];
  size_t n = control_to_client(m, true, out, sizeof out);
  // 12-byte heads, 4-byte alignment: 12 + 12 for the packet information,
  // 12 + 8 for the time value as two 32-bit words.
  ASSERT_EQ(n, 24u + 20u);
  EXPECT_EQ(word(out, 0), 24u);
  EXPECT_EQ(word(out, 1), static_cast<uint32_t>(IPPROTO_IP));
  EXPECT_EQ(word(out, 2), static_cast<uint32_t>(IP_PKTINFO));
  EXPECT_EQ(memcmp(out + 12, &pi, sizeof pi), 0);
  EXPECT_EQ(word(out, 6), 20u);
  EXPECT_EQ(word(out, 7), static_cast<uint32_t>(SOL_SOCKET));
  EXPECT_EQ(word(out, 8), static_cast<uint32_t>(SCM_TIMESTAMP));
  EXPECT_EQ(word(out, 9), 1700000000u);
  EXPECT_EQ(word(out, 10), 123456u);

  // Whole messages only: room for the first leaves the second out.
  EXPECT_EQ(control_to_client(m, true, out, 30), 24u);
  EXPECT_EQ(control_to_client(m, true, out, 11), 0u);
  // A 64-bit client gets the host's bytes, cut at whole messages too.
  EXPECT_EQ(control_to_client(m, false, out, sizeof out), hc.bytes().size());
  EXPECT_EQ(memcmp(out, hc.bytes().data(), hc.bytes().size()), 0);
  EXPECT_EQ(control_to_client(m, false, out, CMSG_SPACE(sizeof pi) + 4), CMSG_SPACE(sizeof pi));
}

TEST(Ancillary, ClientMessagesOfThe32BitLayoutBecomeHostMessages) {
  // IP_TTL (an int) then IP_TOS (one byte, padded to 4).
  uint8_t in[32] = {0};
  uint32_t h1[3] = {16, IPPROTO_IP, IP_TTL};
  int ttl = 9;
  memcpy(in, h1, 12);
  memcpy(in + 12, &ttl, 4);
  uint32_t h2[3] = {13, IPPROTO_IP, IP_TOS};
  memcpy(in + 16, h2, 12);
  in[28] = 0x10;
  std::vector<uint8_t> out;
  ASSERT_TRUE(control_from_client(in, 32, true, &out));
  struct msghdr m;
  memset(&m, 0, sizeof m);
  m.msg_control = out.data();
  m.msg_controllen = out.size();
  struct cmsghdr *c = CMSG_FIRSTHDR(&m);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->cmsg_len, CMSG_LEN(sizeof(int)));
  EXPECT_EQ(c->cmsg_type, IP_TTL);
  int v;
  memcpy(&v, CMSG_DATA(c), sizeof v);
  EXPECT_EQ(v, 9);
  c = CMSG_NXTHDR(&m, c);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->cmsg_len, CMSG_LEN(1));
  EXPECT_EQ(c->cmsg_type, IP_TOS);
  EXPECT_EQ(*CMSG_DATA(c), 0x10);
  EXPECT_EQ(CMSG_NXTHDR(&m, c), nullptr);

  struct Bad {
    const char *name;
    uint32_t len_word;
    size_t total;
  } bad[] = {{"a length shorter than the head", 8, 32}, {"a length beyond the data", 40, 32}};
  for (const Bad &b : bad) {
    SCOPED_TRACE(b.name);
    memcpy(in, &b.len_word, 4);
    EXPECT_FALSE(control_from_client(in, b.total, true, &out));
  }
  // Bytes too few for a head end the list after a message; without one the
  // kernel refuses a 32-bit program's control data, and ignores a 64-bit
  // one's.
  memcpy(in, h1, 12);
  EXPECT_TRUE(control_from_client(in, 16 + 5, true, &out));
  EXPECT_EQ(out.size(), CMSG_SPACE(sizeof(int)));
  errno = 0;
  EXPECT_FALSE(control_from_client(in, 5, true, &out));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(control_from_client(in, 5, false, &out));
}

TEST(Ancillary, ControlDataThatNeedsAPrivilegeIsRecognised) {
  int value;
  struct Case {
    const char *name;
    int level, type, value;
    bool privileged;
  } cases[] = {
      {"a mark", SOL_SOCKET, SO_MARK, 1, true},
      {"a priority up to 6", SOL_SOCKET, SO_PRIORITY, 6, false},
      {"a priority above 6", SOL_SOCKET, SO_PRIORITY, 7, true},
      {"IPv6 hop-by-hop options", IPPROTO_IPV6, IPV6_HOPOPTS, 0, true},
      {"a time to live", IPPROTO_IP, IP_TTL, 3, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    value = c.value;
    HostControl hc;
    hc.add(IPPROTO_IP, IP_TOS, "\0\0\0\0", 4).add(c.level, c.type, &value, sizeof value);
    EXPECT_EQ(control_needs_privilege(hc.bytes()), c.privileged);
  }
}

}  // namespace
}  // namespace stackd
