// The VRF lookups against the fake stack: the wildcard answered without
// the stack, OP_VRF at its raw offsets in both directions, and the two
// calls' own ways of answering a failure.
#include <errno.h>

#include <string>

#include "tests/support/lib_fixture.h"

namespace tcp_test {
namespace {

using VrfTest = LibTest;

std::string field(const Recorded &r, size_t off, size_t n) {
  return std::string(r.bytes.begin() + static_cast<long>(off), r.bytes.begin() + static_cast<long>(off + n));
}

// An OP_VRF reply carrying a name in the 33-byte field.
Answer name_reply(const std::string &name) {
  return Answer::Ok().Edit([name](std::vector<uint8_t> &r) {
    memcpy(r.data() + kAtVrfName, name.data(), name.size() < kVrfNameField ? name.size() : kVrfNameField);
  });
}

TEST_F(VrfTest, TheWildcardIsAnsweredWithoutTheStack) {
  EXPECT_EQ(ostro_vrf_nametoindex("WILDCARD"), 65535);
  EXPECT_EQ(ostro_vrf_nametoindex("wildcard"), 65535);
  char buf[16];
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(ostro_vrf_indextoname(65535, buf, 4), 0);
  EXPECT_EQ(std::string(buf, 5), std::string("Wil\0x", 5)) << "cut to the buffer, NUL-terminated";
  EXPECT_EQ(ostro_vrf_indextoname(65535, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "Wildcard");

  // Nothing to look up.
  errno = EDOM;
  EXPECT_EQ(ostro_vrf_nametoindex(nullptr), 0);
  EXPECT_EQ(ostro_vrf_indextoname(7, nullptr, 16), -1);
  EXPECT_EQ(errno, EDOM) << "errno untouched";

  EXPECT_EQ(tcp_is_setup_done(), 0) << "no registration for any of these";
  EXPECT_TRUE(stack_->Requests().empty());
}

TEST_F(VrfTest, NameToIndexAsksTheStackAndRegistersFirst) {
  stack_->Next(kOpVrf, Answer::Ok().Edit([](std::vector<uint8_t> &r) { put32(r, kAtVrfIndex, 42); }));
  EXPECT_EQ(ostro_vrf_nametoindex("blue"), 42);
  EXPECT_EQ(tcp_is_setup_done(), 1);
  std::vector<Recorded> vrf = stack_->Requests(kOpVrf);
  ASSERT_EQ(vrf.size(), 1u);
  const Recorded &r = vrf[0];
  EXPECT_EQ(r.msg_len, kMsgSize);
  EXPECT_EQ(r.u32(kAtReqMark), 1u);
  EXPECT_EQ(r.u32(kAtVrfDirection), 1u);
  EXPECT_EQ(field(r, kAtVrfName, kVrfNameField), std::string("blue") + std::string(29, '\0'));
  EXPECT_TRUE(zero_between(r, kAtVrfName + kVrfNameField, kMsgSize)) << "the number and the rest are 0";

  // A 40-character name travels as its first 32.
  stack_->ClearRequests();
  std::string forty(40, 'n');
  for (size_t i = 0; i < forty.size(); ++i) forty[i] = static_cast<char>('a' + i % 26);
  stack_->Next(kOpVrf, Answer::Ok().Edit([](std::vector<uint8_t> &r) { put32(r, kAtVrfIndex, 9); }));
  EXPECT_EQ(ostro_vrf_nametoindex(forty.c_str()), 9);
  Recorded cut = stack_->Requests(kOpVrf).at(0);
  EXPECT_EQ(field(cut, kAtVrfName, kVrfNameField), forty.substr(0, 32) + std::string(1, '\0'));

  // A name the stack does not know: 0, and its error in errno.
  stack_->Next(kOpVrf, Answer::Error(ENODEV));
  errno = 0;
  EXPECT_EQ(ostro_vrf_nametoindex("green"), 0);
  EXPECT_EQ(errno, ENODEV);
}

TEST_F(VrfTest, IndexToNameAnswersTheStacksErrorItself) {
  Register();
  stack_->Next(kOpVrf, name_reply("blue"));
  char buf[40];
  EXPECT_EQ(ostro_vrf_indextoname(10, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "blue");
  Recorded r = stack_->Requests(kOpVrf).at(0);
  EXPECT_EQ(r.u32(kAtVrfDirection), 2u);
  EXPECT_EQ(r.u32(kAtVrfIndex), 10u);
  EXPECT_TRUE(zero_between(r, kAtVrfName, kAtVrfName + kVrfNameField)) << "no name is sent";

  // The name is cut to the buffer, and read no further than its field when
  // the stack did not end it.
  stack_->Next(kOpVrf, name_reply("purple"));
  EXPECT_EQ(ostro_vrf_indextoname(11, buf, 4), 0);
  EXPECT_STREQ(buf, "pur");
  std::string unended(kVrfNameField, 'z');
  stack_->Next(kOpVrf, Answer::Ok().Edit([unended](std::vector<uint8_t> &r) {
    memcpy(r.data() + kAtVrfName, unended.data(), unended.size());
    memset(r.data() + kAtVrfName + kVrfNameField, 'y', 3);  // the bytes after the field
    put32(r, kAtVrfIndex, 0x79797979u);
  }));
  EXPECT_EQ(ostro_vrf_indextoname(12, buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf), unended);

  // A number the stack does not know: its error number is the answer.
  stack_->Next(kOpVrf, Answer::Error(ENXIO));
  errno = EDOM;
  EXPECT_EQ(ostro_vrf_indextoname(99, buf, sizeof buf), ENXIO);
  EXPECT_EQ(errno, EDOM);
}

TEST_F(VrfTest, ARegistrationThatFailsIsEacces) {
  stack_->Always(kOpRegister, Answer::Error(EPERM));
  char buf[16];
  errno = 0;
  EXPECT_EQ(ostro_vrf_nametoindex("blue"), -1);
  EXPECT_EQ(errno, EACCES);
  errno = 0;
  EXPECT_EQ(ostro_vrf_indextoname(10, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_TRUE(stack_->Requests(kOpVrf).empty());
}

}  // namespace
}  // namespace tcp_test
