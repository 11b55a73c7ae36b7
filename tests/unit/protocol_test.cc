// The protocol codec that the library, stackd, tcpclt and the tests' client
// share, checked against the tests' own table of the wire: what it writes
// lies at the documented offsets, and what it reads it refuses when the
// bytes that arrived are fewer than they claim.
#include <arpa/inet.h>
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "tcp_clt/protocol.h"
#include "tests/support/wire_offsets.h"

namespace {

using namespace wire;

// Copying with memcpy allows an offset of any alignment. The value comes back in host byte order,
// and nothing checks that four bytes are there, so the caller must know they are.
uint32_t at32(const void *p, size_t off) {
  uint32_t v;
  memcpy(&v, static_cast<const uint8_t *>(p) + off, 4);
  return v;
}
uint16_t at16(const void *p, size_t off) {
  uint16_t v;
  memcpy(&v, static_cast<const uint8_t *>(p) + off, 2);
  return v;
}
// Overwrites four bytes in host order and never grows the vector, which must already hold off + 4
// bytes. Big-endian fields are passed through htonl first.
void put32(std::vector<uint8_t> &v, size_t off, uint32_t x) { memcpy(v.data() + off, &x, 4); }

TEST(ProtocolTest, OpcodesAndTheirNamesAreTheDocumentedNumbers) {
  struct Case {
    uint16_t codec, wire;
    const char *name;
  } cases[] = {
      {tcp_proto::OP_REGISTER, kOpRegister, "OP_REGISTER"},
      {tcp_proto::OP_UNREGISTER, kOpUnregister, "OP_UNREGISTER"},
      {tcp_proto::OP_ACCEPT, kOpAccept, "OP_ACCEPT"},
      {tcp_proto::OP_SELECT, kOpSelect, "OP_SELECT"},
      {tcp_proto::OP_DUP, kOpDup, "OP_DUP"},
      {tcp_proto::OP_CANCEL, kOpCancel, "OP_CANCEL"},
      {tcp_proto::OP_UDP_RAW_FAST_SEND, kOpUdpRawFastSend, "OP_UDP_RAW_FAST_SEND"},
      {tcp_proto::OP_HELLO, kOpHello, "OP_HELLO"},
      {tcp_proto::OP_VRF, kOpVrf, "OP_VRF"},
      {tcp_proto::OP_EPOLL_CTL, kOpEpollCtl, "OP_EPOLL_CTL"},
      {tcp_proto::OP_HANDOVER, kOpHandover, "OP_HANDOVER"},
  };
  for (const Case &c : cases) {
    // The codec's constant is compared with the tests' own number, and the name is then looked up
    // by that number, so a slip in either the constant or the name table fails here.
    EXPECT_EQ(c.codec, c.wire) << c.name;
    EXPECT_STREQ(tcp_proto::opcode_name(c.wire), c.name);
  }
  // Numbers no request has.
  for (uint32_t op : {0u, 22u, 23u, 33u, 65535u}) EXPECT_EQ(tcp_proto::opcode_name(op), nullptr) << op;
}

TEST(ProtocolTest, ARequestAndItsReplyHeaderLieAtTheDocumentedOffsets) {
  TcpMsg m;
  // Filling the message with 0xee first makes a field that init_request forgets show up as
  // nonzero.
  memset(&m, 0xee, sizeof m);
  tcp_proto::init_request(&m, kOpGetsockopt, 1234, 5678, -3);
  EXPECT_EQ(at16(&m, kAtFormat), kFormat);
  EXPECT_EQ(at16(&m, kAtOpcode), kOpGetsockopt);
  EXPECT_EQ(at32(&m, kAtTgid), 1234u);
  EXPECT_EQ(at32(&m, kAtSender), 5678u);
  EXPECT_EQ(at32(&m, kAtReqMark), 1u);
  EXPECT_EQ(at32(&m, kAtFd), static_cast<uint32_t>(-3));
  for (size_t off : {kAtResult, kAtError, kAtToken}) EXPECT_EQ(at32(&m, off), 0u) << off;
  std::vector<uint8_t> body(reinterpret_cast<uint8_t *>(&m) + kAtBody, reinterpret_cast<uint8_t *>(&m) + kMsgSize);
  EXPECT_EQ(body, std::vector<uint8_t>(kMsgSize - kAtBody, 0)) << "the body is zeroed";

  // These values must not reach the reply: init_reply is to zero result and error rather than echo
  // the 9 and the 5 of the header it is given.
  m.h.result = 9;
  m.h.error = 5;
  m.b.raw[100] = 1;
  TcpMsg r;
  memset(&r, 0xee, sizeof r);
  tcp_proto::init_reply(&r, m.h, 0x40000007u);
  EXPECT_EQ(memcmp(&r, &m, kAtResult), 0) << "the header up to result is echoed";
  EXPECT_EQ(at32(&r, kAtResult), 0u);
  EXPECT_EQ(at32(&r, kAtError), 0u);
  // The token comes from the argument, since the request's own token is 0.
  EXPECT_EQ(at32(&r, kAtToken), 0x40000007u);
  EXPECT_EQ(at32(&r, kAtFd), static_cast<uint32_t>(-3));
  // This byte was 0xee before the call, so 0 shows that the reply's body is cleared as well.
  EXPECT_EQ(r.b.raw[100], 0);
}

TEST(ProtocolTest, ReadersRefuseMessagesShorterThanWhatTheyRead) {
  std::vector<uint8_t> msg(kRegReplySize, 0);
  put32(msg, kAtError, 17);
  tcp_proto::MsgHeader h;
  // kAtBody is the exact size a header needs: one byte less is refused, and that many are enough.
  EXPECT_FALSE(tcp_proto::decode_header(msg.data(), kAtBody - 1, &h));
  ASSERT_TRUE(tcp_proto::decode_header(msg.data(), kAtBody, &h));
  EXPECT_EQ(h.error, 17);

  uint32_t v = 0;
  // Four bytes at offset 8 would end at 12, past the 10 that arrived. Offset 11 already lies
  // beyond the end, where a check computing 10 - 11 unsigned would wrap to a huge remainder.
  EXPECT_FALSE(tcp_proto::read_at(msg.data(), 10, 8, &v));
  EXPECT_FALSE(tcp_proto::read_at(msg.data(), 10, 11, &v));
  // 4 plus a length of -2 wraps to 2, which a check on the sum would accept as within 10.
  EXPECT_EQ(tcp_proto::bytes_at(msg.data(), 10, 4, static_cast<size_t>(-2)), nullptr) << "a length that wraps";
  // Zero bytes at the very end are allowed and give the pointer just past the data, not null.
  EXPECT_EQ(tcp_proto::bytes_at(msg.data(), 10, 10, 0), msg.data() + 10);

  // The three maps of a registration reply, marked at their raw offsets.
  for (int fd : {0, 31, 32, kFdLimit - 1}) msg[kAtQueueMap + fd / 8] |= static_cast<uint8_t>(1u << (fd % 8));
  // The marks are set bytewise while the maps are made of 32-bit words, which agree on a
  // little-endian host. Descriptors 31 and 32 lie on either side of the first word boundary.
  EXPECT_EQ(tcp_proto::decode_register_reply(msg.data(), kRegReplySize - 1), nullptr);
  const tcp_proto::RegisterReply *r = tcp_proto::decode_register_reply(msg.data(), kRegReplySize);
  ASSERT_NE(r, nullptr);
  // Walking the whole range also catches bits that appear where none was set, and the untouched
  // proxy_map shows that the marks did not land in another map.
  for (int fd = 0; fd < kFdLimit; fd++) {
    bool want = fd == 0 || fd == 31 || fd == 32 || fd == kFdLimit - 1;
    ASSERT_EQ(tcp_proto::map_test(r->queue_map, fd), want) << fd;
    ASSERT_FALSE(tcp_proto::map_test(r->proxy_map, fd)) << fd;
  }
  uint32_t map[kMapWords] = {};
  tcp_proto::map_set(map, 33);
  // Descriptor 33 is bit 1 of word 1, hence the value 2.
  EXPECT_EQ(map[1], 2u);
  tcp_proto::map_clear(map, 33);
  EXPECT_EQ(map[1], 0u);
}

TEST(ProtocolTest, SelectListsAreCutToTheEntriesTheReplyCarries) {
  struct Case {
    const char *what;
    uint32_t n_read, n_write;
    size_t entries;  // carried after the ready sets
    uint32_t read, write;
  } cases[] = {
      {"both lists whole", 2, 1, 3, 2, 1},
      {"the write list cut", 2, 3, 4, 2, 2},
      {"the read list cut, no room for writes", 5, 2, 3, 3, 0},
      {"nothing carried", 1, 1, 0, 0, 0},
  };
  // The read list takes what it can of the carried entries and the write list gets the rest:
  // claims of 2 and 3 with 4 carried give 2 and 2, and claims of 5 and 2 with 3 carried give 3 and
  // 0.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The three spare bytes are less than an entry and must not be counted as one.
    std::vector<uint8_t> reply(kSelectReplySize + c.entries * kReadyEntrySize + 3, 0);
    put32(reply, kAtSelNRead, c.n_read);
    put32(reply, kAtSelNWrite, c.n_write);
    tcp_proto::ReadyLists l;
    // Cutting a list is not a failure; the decoder still returns true and reports the smaller
    // counts.
    ASSERT_TRUE(tcp_proto::decode_select_lists(reply.data(), reply.size(), &l));
    EXPECT_EQ(l.n_read, c.read);
    EXPECT_EQ(l.n_write, c.write);
    EXPECT_EQ(l.read, reply.data() + kAtSelectList);
    // The write list starts after the read entries that were kept, not those claimed: with 5
    // claimed and 3 carried, the claimed count would point past the reply.
    EXPECT_EQ(l.write, reply.data() + kAtSelectList + c.read * kReadyEntrySize);
  }
  std::vector<uint8_t> head_only(kMsgSize, 0);
  tcp_proto::ReadyLists l;
  EXPECT_FALSE(tcp_proto::decode_select_lists(head_only.data(), head_only.size(), &l));
}

TEST(ProtocolTest, DatagramMessagesCarryBigEndianLengthsAndAreCheckedAgainstTheirSize) {
  tcp_proto::DgramMsg head;
  // Forty nonzero bytes are more than the 32 the head has room for, and they make any padding
  // visible as zeros.
  uint8_t addr[40];
  for (size_t i = 0; i < sizeof addr; i++) addr[i] = static_cast<uint8_t>(i + 1);
  tcp_proto::encode_dgram_head(&head, 0x01020304, addr, sizeof addr, 20);
  EXPECT_EQ(sizeof head, kDgramHead);
  EXPECT_EQ(at16(&head, kAtFormat), kFormat);
  // The four bytes of 0x01020304 all differ, so a length written in the wrong byte order cannot
  // pass.
  EXPECT_EQ(at32(&head, kAtDgramDataLen), htonl(0x01020304));
  EXPECT_EQ(at32(&head, kAtDgramControlLen), htonl(20));
  EXPECT_EQ(memcmp(reinterpret_cast<uint8_t *>(&head) + kAtDgramAddr, addr, 32), 0) << "the address, cut to 32";
  // The head is reused on purpose: byte 16 of the address held 17 from the call before, so 0 shows
  // that the padding is written and not merely left alone.
  tcp_proto::encode_dgram_head(&head, 0, addr, 16, 0);
  EXPECT_EQ(reinterpret_cast<uint8_t *>(&head)[kAtDgramAddr + 16], 0) << "a short address is zero-padded";

  auto message = [](uint32_t control, uint32_t data, size_t carried) {
    std::vector<uint8_t> m(carried, 0);
    // A message shorter than its head gets no lengths, because put32 does not check bounds.
    if (carried >= kDgramHead) {
      put32(m, kAtDgramDataLen, htonl(data));
      put32(m, kAtDgramControlLen, htonl(control));
    }
    return m;
  };
  struct Case {
    const char *what;
    uint32_t control, data;
    size_t carried;
    tcp_proto::DgramCheck check;
  } cases[] = {
      {"shorter than its head", 0, 0, kDgramHead - 1, tcp_proto::kDgramShort},
      {"empty", 0, 0, kDgramHead, tcp_proto::kDgramOk},
      {"control and data, exactly", 16, 100, kDgramHead + 116, tcp_proto::kDgramOk},
      {"more carried than claimed", 0, 5, kDgramHead + 50, tcp_proto::kDgramOk},
      {"data claimed beyond the end", 0, 101, kDgramHead + 100, tcp_proto::kDgramOverclaims},
      {"lengths whose sum wraps", 8, 0xfffffff8u, kDgramHead + 8, tcp_proto::kDgramOverclaims},
      {"control beyond what any datagram has", 257, 0, kDgramHead + 257, tcp_proto::kDgramControlLong},
  };
  // In the wrapping case 8 + 0xfffffff8 is 0 in 32 bits, which would seem to fit the 8 bytes
  // carried. The 257 control bytes are really there, so that case is refused for the control
  // length itself and not for overclaiming.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> m = message(c.control, c.data, c.carried);
    tcp_proto::Dgram d;
    ASSERT_EQ(tcp_proto::decode_dgram(m.data(), m.size(), &d), c.check);
    if (c.check != tcp_proto::kDgramOk) continue;
    EXPECT_EQ(d.addr, m.data() + kAtDgramAddr);
    EXPECT_EQ(d.control, m.data() + kDgramHead);
    EXPECT_EQ(d.control_len, c.control);
    EXPECT_EQ(d.data, m.data() + kDgramHead + c.control);
    // The claimed length counts, not what is left in the message: 50 bytes carried with 5 claimed
    // give 5.
    EXPECT_EQ(d.data_len, c.data);
  }
}

TEST(ProtocolTest, EpollSubscriptionsAndNoticesLieAtTheDocumentedOffsets) {
  TcpMsg m;
  tcp_proto::init_request(&m, kOpEpollCtl, 1, 1, 7);
  // The plain numbers given to op, events, queue_sap, mask, seq and flags all differ, so two
  // fields that changed places would be noticed.
  m.b.epoll.op = 3;
  m.b.epoll.events = 0x2005;
  m.b.epoll.queue_node = kStackNode;
  m.b.epoll.queue_sap = 4100;
  m.b.epoll.mask = 0x14;
  m.b.epoll.seq = 99;
  m.b.epoll.flags = 1;
  EXPECT_EQ(at32(&m, kAtEpollFlags), 1u);
  EXPECT_EQ(at32(&m, kAtEpollOp), 3u);
  EXPECT_EQ(at32(&m, kAtEpollEvents), 0x2005u);
  EXPECT_EQ(at32(&m, kAtEpollQueueNode), kStackNode);
  EXPECT_EQ(at32(&m, kAtEpollQueueSap), 4100u);
  EXPECT_EQ(at32(&m, kAtEpollMask), 0x14u);
  EXPECT_EQ(at32(&m, kAtEpollSeq), 99u);

  // count is what the notice claims and carried is how many entries it really holds. Descriptors
  // run from 10 and sequence numbers from 500, so an entry tells its own position.
  auto notice = [](uint16_t type, uint32_t count, size_t carried) {
    std::vector<uint8_t> v(kNoticeHead + carried * kNoticeEntry, 0);
    memcpy(v.data() + kAtFormat, &kFormat, 2);
    memcpy(v.data() + kAtNoticeType, &type, 2);
    put32(v, kAtNoticeCount, count);
    for (size_t i = 0; i < carried; i++) {
      put32(v, kNoticeHead + i * kNoticeEntry + kAtNoticeFd, static_cast<uint32_t>(10 + i));
      put32(v, kNoticeHead + i * kNoticeEntry + kAtNoticeMask, 1);
      put32(v, kNoticeHead + i * kNoticeEntry + kAtNoticeSeq, static_cast<uint32_t>(500 + i));
    }
    return v;
  };
  struct Case {
    const char *what;
    uint16_t type;
    uint32_t count;
    size_t carried;
    uint32_t entries;
  } cases[] = {
      {"one entry", kNoticeType, 1, 1, 1},
      {"three entries", kNoticeType, 3, 3, 3},
      {"more claimed than carried", kNoticeType, 5, 2, 2},
      {"fewer claimed than carried", kNoticeType, 1, 3, 1},
      {"another message", 2, 1, 1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> v = notice(c.type, c.count, c.carried);
    // Presetting 99 shows that the decoder sets the count itself, also for a message of another
    // type, where it must become 0.
    uint32_t n = 99;
    const tcp_proto::EpollNoticeEntry *e = tcp_proto::decode_epoll_notice(v.data(), v.size(), &n);
    EXPECT_EQ(n, c.entries);
    if (c.entries == 0) continue;
    ASSERT_EQ(reinterpret_cast<const uint8_t *>(e), v.data() + kNoticeHead);
    // Looking at the last entry checks the entry size too: with 2 of 5 claimed entries carried,
    // e[1] must be descriptor 11 with sequence 501.
    EXPECT_EQ(e[n - 1].fd, static_cast<int32_t>(10 + n - 1));
    EXPECT_EQ(e[n - 1].seq, 500 + n - 1);
  }
  uint32_t n = 99;
  // The buffer holds a whole notice, but the size passed is one short of the head, and the decoder
  // must go by that size. The temporary vector lives until the end of the statement.
  EXPECT_EQ(tcp_proto::decode_epoll_notice(notice(kNoticeType, 1, 1).data(), kNoticeHead - 1, &n), nullptr);
  EXPECT_EQ(n, 0u);
}

}  // namespace
