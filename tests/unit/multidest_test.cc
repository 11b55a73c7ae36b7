// The multi-destination send against the fake stack: the
// OP_SENDTO_MULTIDEST request at its raw offsets, the argument and
// destination checks that stop it before anything leaves, and the result
// words that come back into the caller's entries.
#include "tests/unit/data_fixture.h"

namespace tcp_test {
namespace {

using MultidestTest = DataPathTest;

// An OP_SENDTO_MULTIDEST reply with result, error and each destination's
// two words.
Answer multidest_reply(uint32_t result, int32_t error, std::vector<std::pair<uint32_t, uint32_t>> words) {
  // The reply can carry a nonzero error and a result together: Error takes both, and Ok only the
  // result.
  Answer a = error != 0 ? Answer::Error(error, result) : Answer::Ok(result);
  return a.Edit([words](std::vector<uint8_t> &r) {
    // The pair for destination i goes i * kMdBlock bytes past kAtMdBlocks. A list shorter than the
    // request's count leaves the later blocks as the answer made them, and an empty list edits
    // nothing.
    for (size_t i = 0; i < words.size(); ++i) {
      put32(r, kAtMdBlocks + i * kMdBlock + kAtMdRes0, words[i].first);
      put32(r, kAtMdBlocks + i * kMdBlock + kAtMdRes1, words[i].second);
    }
  });
}

// Holds the entries handed to the call together with the address bytes they point to. The entries
// borrow from addrs, so the object must outlive the call, and a copy's entries would still point
// into the original's addresses.
class Destinations {
 public:
  // n destinations on the given descriptors, each with an address of len
  // bytes of family (the rest a pattern), result words preset to show
  // whether the call wrote them.
  Destinations(const std::vector<int> &fds, uint16_t family = AF_INET, size_t len = 16) {
    for (size_t i = 0; i < fds.size(); ++i) {
      addrs.push_back(address(family, len));
      // The index in the last byte makes the addresses differ from one another. A length of 0
      // would wrap len - 1, so an empty address is made by changing addrlen afterwards.
      addrs.back()[len - 1] = static_cast<uint8_t>(i);
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      MultidestEntry e;
      memset(&e, 0, sizeof e);
      e.fd = fds[i];
      e.addr = reinterpret_cast<const struct sockaddr *>(addrs[i].data());
      e.addrlen = static_cast<uint32_t>(len);
      // No scripted reply uses this value, so a word the call wrote, even with 0, can be told from
      // one it left alone.
      e.res0 = e.res1 = 0xeeeeeeeeu;
      entries.push_back(e);
    }
  }
  MultidestEntry *data() { return entries.data(); }
  int32_t count() const { return static_cast<int32_t>(entries.size()); }
  bool untouched() const {
    for (const MultidestEntry &e : entries)
      if (e.res0 != 0xeeeeeeeeu || e.res1 != 0xeeeeeeeeu) return false;
    return true;
  }

  std::vector<std::vector<uint8_t>> addrs;
  std::vector<MultidestEntry> entries;
};

class MultidestSockets : public MultidestTest {
 protected:
  // Clearing the record after the sockets are opened keeps requests made while opening them out of
  // what a test then finds with Only().
  std::vector<int> Sockets(int n) {
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) fds.push_back(StackSocket(SOCK_DGRAM));
    stack_->ClearRequests();
    return fds;
  }
};

TEST_F(MultidestSockets, OneRequestCarriesEveryDestinationAndTheDataOnce) {
  std::vector<int> fds = Sockets(3);
  Destinations d(fds);
  std::vector<uint8_t> data = pattern(300, 4);
  // The middle destination fails, yet the call succeeds: its return value is the reply's result
  // word, 2, and the failure shows only in that entry's res1.
  stack_->Next(kOpSendtoMultidest, multidest_reply(2, 0, {{300, 0}, {0, ECONNREFUSED}, {300, 0}}));
  EXPECT_EQ(tarn_sendto_multidest(data.data(), 300, MSG_DONTROUTE, d.data(), 3), 2);

  Recorded r = Only(kOpSendtoMultidest);
  EXPECT_EQ(r.msg_len, kMsgSize);
  EXPECT_EQ(r.u32(kAtReqMark), 1u);
  EXPECT_EQ(r.u32(kAtMdDataLen), 300u);
  EXPECT_EQ(r.u32(kAtMdCount), 3u);
  EXPECT_EQ(r.u32(kAtMdFlags), static_cast<uint32_t>(MSG_DONTROUTE));
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    size_t at = kAtMdBlocks + i * kMdBlock;
    EXPECT_EQ(r.u32(at + kAtMdFd), static_cast<uint32_t>(fds[i]));
    std::vector<uint8_t> want(32, 0);
    memcpy(want.data(), d.addrs[i].data(), 16);
    EXPECT_EQ(slice(r, at + kAtMdAddr, 32), want) << "the address, then zeros";
    EXPECT_EQ(r.u32(at + kAtMdAddrLen), 16u);
    // The caller's entries hold 0xeeeeeeee at this point, so zeros here show that the preset words
    // are not copied into the request.
    EXPECT_EQ(r.u32(at + kAtMdRes0), 0u);
    EXPECT_EQ(r.u32(at + kAtMdRes1), 0u);
  }
  // Whatever follows the third block must be zero up to the end of the fixed-size message, so no
  // stray bytes go out with it.
  size_t end = kAtMdBlocks + 3 * kMdBlock;
  EXPECT_EQ(slice(r, end, kMsgSize - end), std::vector<uint8_t>(kMsgSize - end, 0));
  EXPECT_EQ(attached(r), data);

  // The words at 80 and 84, 128 and 132, 176 and 180 of the reply.
  EXPECT_EQ(d.entries[0].res0, 300u);
  EXPECT_EQ(d.entries[0].res1, 0u);
  EXPECT_EQ(d.entries[1].res0, 0u);
  EXPECT_EQ(d.entries[1].res1, static_cast<uint32_t>(ECONNREFUSED));
  EXPECT_EQ(d.entries[2].res0, 300u);
}

TEST_F(MultidestSockets, AddressesTravelWithTheLengthGiven) {
  std::vector<int> fds = Sockets(1);
  struct Case {
    const char *what;
    uint16_t family;
    size_t len;
  } cases[] = {
      {"AF_INET6, 28 bytes, not rounded up", AF_INET6, 28},
      {"32 bytes", AF_INET, 32},
      {"1 byte", AF_INET, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    stack_->ClearRequests();
    Destinations d(fds, c.family, c.len);
    stack_->Next(kOpSendtoMultidest, multidest_reply(1, 0, {{1, 0}}));
    EXPECT_EQ(tarn_sendto_multidest("x", 1, 0, d.data(), 1), 1);
    Recorded r = Only(kOpSendtoMultidest);
    // The length is sent as given: 28 stays 28 although the address field has 32 bytes, and the
    // rest of the field is zero. Lengths 1 and 32 are the ends of the accepted range; the next
    // test has 0 and 33 refused.
    EXPECT_EQ(r.u32(kAtMdBlocks + kAtMdAddrLen), c.len);
    std::vector<uint8_t> want(32, 0);
    memcpy(want.data(), d.addrs[0].data(), c.len);
    EXPECT_EQ(slice(r, kAtMdBlocks + kAtMdAddr, 32), want);
  }
}

TEST_F(MultidestSockets, BadArgumentsAndDestinationsStopTheCallBeforeAnythingLeaves) {
  std::vector<int> fds = Sockets(16);
  int kernel_fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(kernel_fd, 0);
  std::vector<int> seventeen = fds;
  // Repeating a good descriptor keeps all seventeen valid, so only the count can be the reason for
  // the refusal.
  seventeen.push_back(fds[0]);
  Destinations sixteen(fds);
  // Builds three good destinations and then spoils entry i alone. Cases spoil the first, the
  // middle or the last one, so good entries ahead of a bad one must not cause a send either.
  auto with = [&](int i, std::function<void(MultidestEntry &)> f) {
    auto d = std::make_unique<Destinations>(std::vector<int>{fds[0], fds[1], fds[2]}, AF_INET, 32);
    f(d->entries[static_cast<size_t>(i)]);
    return d;
  };
  struct Case {
    const char *what;
    std::unique_ptr<Destinations> d;
    int32_t count;
    const void *buf;
    uint32_t len;
  };
  std::vector<Case> cases;
  // The count is passed apart from the entries: the cases with count 0 or -1 still own sixteen
  // entries, which gives untouched() something to check.
  cases.push_back({"17 destinations", std::make_unique<Destinations>(seventeen), 17, "x", 1});
  cases.push_back({"no destination", std::make_unique<Destinations>(fds), 0, "x", 1});
  cases.push_back({"a negative count", std::make_unique<Destinations>(fds), -1, "x", 1});
  cases.push_back({"no buffer", std::make_unique<Destinations>(fds), 3, nullptr, 1});
  cases.push_back({"no data", std::make_unique<Destinations>(fds), 3, "x", 0});
  cases.push_back({"a kernel descriptor", with(1, [&](MultidestEntry &e) { e.fd = kernel_fd; }), 3, "x", 1});
  cases.push_back({"descriptor 0", with(2, [](MultidestEntry &e) { e.fd = 0; }), 3, "x", 1});
  cases.push_back({"no address", with(0, [](MultidestEntry &e) { e.addr = nullptr; }), 3, "x", 1});
  cases.push_back({"an empty address", with(0, [](MultidestEntry &e) { e.addrlen = 0; }), 3, "x", 1});
  cases.push_back({"a 33-byte address", with(2, [](MultidestEntry &e) { e.addrlen = 33; }), 3, "x", 1});
  // The record is not cleared between cases, so the single check for an empty record after the
  // loop covers each of them and the null entry list too.
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_EQ(tarn_sendto_multidest(c.buf, c.len, 0, c.d->data(), c.count), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(c.d->untouched()) << "no entry changed";
  }
  errno = 0;
  EXPECT_EQ(tarn_sendto_multidest("x", 1, 0, nullptr, 3), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(stack_->Requests(kOpSendtoMultidest).empty()) << "nothing was sent";

  // The accepted side of the limit: 16 passes where 17 was refused. This answer is queued only
  // after the check that nothing was sent.
  stack_->Next(kOpSendtoMultidest, multidest_reply(16, 0, {}));
  EXPECT_EQ(tarn_sendto_multidest("x", 1, 0, sixteen.data(), 16), 16) << "16 destinations are accepted";
  EXPECT_EQ(Only(kOpSendtoMultidest).u32(kAtMdCount), 16u);
  close(kernel_fd);
}

TEST_F(MultidestSockets, TheStacksAnswerBecomesTheCallsAnswer) {
  // SIGPIPE ends a process by default, so this has to come before the case that raises it.
  ASSERT_TRUE(catch_sigpipe());
  std::vector<int> fds = Sockets(2);
  struct Case {
    const char *what;
    Answer answer;
    int flags;
    int rc, err, signals;
    // For the two EPROTO cases 0 is expected, not the preset 0xeeeeeeee: the entries are filled
    // from the reply even when its result is refused, as with 3 for two destinations.
    uint32_t res1;  // of the first entry afterwards
  } cases[] = {
      {"an error: the entries hold the stack's words", multidest_reply(0, ENETUNREACH, {{0, 101}, {0, 102}}), 0, -1,
       ENETUNREACH, 0, 101},
      {"EPIPE raises SIGPIPE", multidest_reply(0, EPIPE, {{0, 32}, {0, 32}}), 0, -1, EPIPE, 1, 32},
      {"unless MSG_NOSIGNAL", multidest_reply(0, EPIPE, {{0, 32}, {0, 32}}), MSG_NOSIGNAL, -1, EPIPE, 0, 32},
      {"a result beyond the destinations", multidest_reply(3, 0, {{1, 0}, {1, 0}}), 0, -1, EPROTO, 0, 0},
      {"an error word beyond any errno", Answer::Error(-5), 0, -1, EPROTO, 0, 0},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The counter is shared by all cases, so a signal from the EPIPE case would otherwise be
    // counted again in the next one.
    sigpipes = 0;
    Destinations d(fds);
    stack_->Next(kOpSendtoMultidest, c.answer);
    errno = 0;
    EXPECT_EQ(tarn_sendto_multidest("abc", 3, c.flags, d.data(), 2), c.rc);
    EXPECT_EQ(errno, c.err);
    EXPECT_EQ(sigpipes_seen(c.signals), c.signals);
    EXPECT_EQ(d.entries[0].res1, c.res1);
  }
}

TEST_F(MultidestSockets, ABoundedWaitGivesUpWithEio) {
  std::vector<int> fds = Sockets(1);
  Destinations d(fds);
  // With no answer coming, only the bounded wait can end the call. MSG_DONTWAIT does not shorten
  // it: at least 1800 ms must pass before EIO.
  stack_->Next(kOpSendtoMultidest, Answer::None());
  auto t0 = Clock::now();
  EXPECT_EQ(tarn_sendto_multidest("abc", 3, kBoundedWait | MSG_DONTWAIT, d.data(), 1), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_GE(ms_since(t0), 1800);
  EXPECT_TRUE(d.untouched()) << "the entries are not changed";
  EXPECT_EQ(Only(kOpSendtoMultidest).u32(kAtMdFlags), static_cast<uint32_t>(MSG_DONTWAIT))
      << "the private flag does not travel";
}

}  // namespace
}  // namespace tcp_test
