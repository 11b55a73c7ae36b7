// stackd's VRF table: "default", the VRFs of its command line and the
// host's VRF devices, looked up with OP_VRF both ways; the options it
// refuses. A real VRF device is made in a user and network namespace of
// the test's own where the kernel allows it.
#include <gtest/gtest.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/wait.h>

#include <fstream>
#include <optional>

#include "tests/stack/stack_fixture.h"

namespace stack_test {
namespace {

// The name goes in without its NUL, and one as long as the field or longer is cut to the field's
// size.
Reply name_to_index(Client &c, const std::string &name) {
  Msg m(kOpVrf, 1);
  m.put(kAtVrfName, name.data(), name.size() < kVrfNameField ? name.size() : kVrfNameField);
  return c.call(m);
}
// The second value of the message picks the direction: 1 asks for a number by name, 2 for a name
// by number.
Reply index_to_name(Client &c, uint32_t number) {
  Msg m(kOpVrf, 2);
  m.put32(kAtVrfIndex, number);
  return c.call(m);
}
// The field is cut at its first NUL; without one, find gives npos and substr keeps the whole
// field.
std::string name_in(const Reply &r) {
  std::string s = r.str(kAtVrfName, kVrfNameField);
  return s.substr(0, s.find('\0'));
}

// What a lookup gave: the number or name, or the error.
struct Lookup {
  // 0 or the errno from the reply. When it is set, the other two stay 0 and empty, so a test can
  // compare a failed lookup in full.
  int error;
  uint32_t number;
  std::string name;
};
Lookup by_name(Client &c, const std::string &name) {
  Reply r = name_to_index(c, name);
  return {r.error(), r.error() == 0 ? r.u32(kAtVrfIndex) : 0, ""};
}
Lookup by_number(Client &c, uint32_t number) {
  Reply r = index_to_name(c, number);
  return {r.error(), 0, r.error() == 0 ? name_in(r) : ""};
}

// The second name has exactly 32 characters, the longest these tests expect to be taken;
// BadVrfOptionsAreUsageErrors has one of 33 refused.
StackdOptions with_vrfs() {
  StackdOptions o;
  o.args = {"--vrf", "blue=10", "--vrf", "a-name-of-thirty-two-characters!=20"};
  return o;
}

// The client is held by pointer so that its life lies inside stackd's: it is made once stackd
// serves and destroyed before stackd is stopped.
class VrfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stackd.start()) << stackd.log();
    client = std::make_unique<Client>();
    ASSERT_TRUE(client->ok());
    ASSERT_EQ(client->reg().error(), 0);
  }
  // This runs even when SetUp failed, so client may still be null if stackd did not start.
  void TearDown() override {
    if (client) {
      EXPECT_EQ(client->faults(), "");
    }
    client.reset();
    EXPECT_EQ(stackd.stop(), 0) << stackd.log();
  }

  // The options are given at construction because SetUp starts stackd with no further arguments.
  Stackd stackd{with_vrfs()};
  std::unique_ptr<Client> client;
};

// The two directions fail with different errors: an unknown name gives ENODEV, an unknown number
// ENXIO. Names are compared with case, so "Blue" is not "blue".
TEST_F(VrfTest, TheTableAnswersBothWays) {
  const std::string longest = "a-name-of-thirty-two-characters!";
  struct {
    std::string name;
    int error;
    uint32_t number;
  } names[] = {
      {"default", 0, 1}, {"blue", 0, 10}, {longest, 0, 20},
      {"green", ENODEV, 0}, {"Blue", ENODEV, 0},
      {"lo", ENODEV, 0},  // a host device, but no VRF
      {"", ENODEV, 0},
  };
  for (const auto &c : names) {
    SCOPED_TRACE(c.name);
    Lookup l = by_name(*client, c.name);
    EXPECT_EQ(l.error, c.error);
    EXPECT_EQ(l.number, c.number);
  }
  struct {
    uint32_t number;
    int error;
    std::string name;
  } numbers[] = {{1, 0, "default"}, {10, 0, "blue"}, {20, 0, longest}, {77777, ENXIO, ""}, {0, ENXIO, ""},
                 {0xffffffffu, ENXIO, ""}};
  for (const auto &c : numbers) {
    SCOPED_TRACE(c.number);
    Lookup l = by_number(*client, c.number);
    EXPECT_EQ(l.error, c.error);
    EXPECT_EQ(l.name, c.name);
  }

  // Requests that are no lookup.
  Msg unended(kOpVrf, 1);
  // The x's fill the field to its last byte. That must be EINVAL, a malformed request, and not the
  // ENODEV of a name that is merely unknown.
  unended.put(kAtVrfName, std::string(kVrfNameField, 'x').data(), kVrfNameField);
  EXPECT_EQ(client->call(unended).error(), EINVAL) << "a name without its NUL";
  EXPECT_EQ(client->call(Msg(kOpVrf, 3)).error(), EINVAL) << "no such direction";
}

TEST(VrfOptionsTest, BadVrfOptionsAreUsageErrors) {
  // In order: no '=', no name, no number, zero, 65535, no digits, a negative, 2147483648 (one more
  // than a signed 32-bit integer holds), the built-in name, and a name of 33 characters.
  const char *bad[] = {"blue", "=3", "x=", "x=0", "x=65535", "x=abc", "x=-1", "x=2147483648", "default=3",
                       "a-name-of-thirty-three-characters=4"};
  for (const char *arg : bad) {
    SCOPED_TRACE(arg);
    StackdOptions o;
    o.args = {"--vrf", arg};
    Stackd s(o);
    pid_t pid = s.spawn({"--foreground", "--vrf", arg});
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    EXPECT_NE(s.log().find("--vrf"), std::string::npos) << s.log();
  }
  // Either option would do alone; together they would leave number 5 with two names, and a lookup
  // by number could not tell which to give.
  StackdOptions o;
  Stackd s(o);
  pid_t pid = s.spawn({"--foreground", "--vrf", "a=5", "--vrf", "b=5"});
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << "one number for two names";
}

// Makes a link of kind (with a VRF's table) in the calling process's
// network namespace: 0, or the kernel's errno.
int add_link(const char *name, const char *kind, uint32_t table) {
  // One request goes out and one acknowledgement comes back on a socket of its own, so no other
  // netlink traffic has to be sorted out.
  int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (s < 0) return errno;
  struct {
    struct nlmsghdr h;
    struct ifinfomsg ifi;
    char attrs[256];
  } req;
  memset(&req, 0, sizeof req);
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof req.ifi);
  req.h.nlmsg_type = RTM_NEWLINK;
  // CREATE with EXCL turns an existing link of that name into an error, and ACK makes the kernel
  // answer on success too, so that the recv below has something to read.
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
  // Appends an attribute at the aligned end of the message and stretches parent, if given, to the
  // new end. For "br-test" the message grows from 32 to 44 bytes; IFLA_LINKINFO starts at 44, the
  // kind "bridge" ends it at 60, and so info's length becomes 16. The attributes must fit in
  // attrs.
  auto put = [&req](struct rtattr *parent, uint16_t type, const void *data, size_t len) {
    struct rtattr *a = reinterpret_cast<struct rtattr *>(reinterpret_cast<char *>(&req) + NLMSG_ALIGN(req.h.nlmsg_len));
    a->rta_type = type;
    a->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
    if (len > 0) memcpy(RTA_DATA(a), data, len);
    req.h.nlmsg_len = NLMSG_ALIGN(req.h.nlmsg_len) + RTA_ALIGN(a->rta_len);
    if (parent != nullptr)
      parent->rta_len = static_cast<unsigned short>(reinterpret_cast<char *>(&req) + req.h.nlmsg_len -
                                                    reinterpret_cast<char *>(parent));
    return a;
  };
  put(nullptr, IFLA_IFNAME, name, strlen(name) + 1);
  // A nested attribute starts as a bare header of 4 bytes; the calls that name it as parent give
  // it its contents.
  struct rtattr *info = put(nullptr, IFLA_LINKINFO, nullptr, 0);
  put(info, IFLA_INFO_KIND, kind, strlen(kind));
  if (table != 0) {
    struct rtattr *data = put(info, IFLA_INFO_DATA, nullptr, 0);
    put(data, IFLA_VRF_TABLE, &table, sizeof table);
    // The put above stretched data but not info, which encloses it. For "vrf-blue" info starts at
    // 48 and the message now ends at 72, so its length goes from 16 to 24; left at 16, it would
    // cut off the table.
    info->rta_len = static_cast<unsigned short>(reinterpret_cast<char *>(&req) + req.h.nlmsg_len -
                                                reinterpret_cast<char *>(info));
  }
  int err = 0;
  struct sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  if (sendto(s, &req, req.h.nlmsg_len, 0, reinterpret_cast<struct sockaddr *>(&kernel), sizeof kernel) < 0) {
    err = errno;
  } else {
    char buf[4096];
    ssize_t n = recv(s, buf, sizeof buf, 0);
    const struct nlmsghdr *h = reinterpret_cast<const struct nlmsghdr *>(buf);
    // The acknowledgement is an NLMSG_ERROR message that holds 0 for success or a negative errno,
    // hence the change of sign.
    if (n < 0) err = errno;
    else if (n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(struct nlmsgerr))) && h->nlmsg_type == NLMSG_ERROR)
      err = -static_cast<const struct nlmsgerr *>(NLMSG_DATA(h))->error;
  }
  close(s);
  return err;
}

// The stream buffers the text, so a refusal by the kernel shows at the flush, whose state is the
// result.
bool write_file(const char *path, const std::string &text) {
  std::ofstream f(path);
  f << text;
  return static_cast<bool>(f.flush());
}

// The namespace's side: a user and network namespace of its own, a link
// that is no VRF and, where the kernel has them, a VRF device; a stackd
// there answering for both. The answer is the exit status: 0 all held with
// a VRF device, kNoVrf all held without one, kNoNamespace none could be
// made; anything else a failure, told on standard error.
constexpr int kNoVrf = 77;
constexpr int kNoNamespace = 78;

int in_namespace() {
  // The ids are read before unshare: in a new user namespace without a map, getuid and getgid give
  // the overflow id instead.
  uid_t uid = getuid();
  gid_t gid = getgid();
  // With both flags the user namespace is made first and owns the network namespace, which is what
  // lets an unprivileged process add links there.
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    fprintf(stderr, "vrf test: unshare: %s\n", strerror(errno));
    return kNoNamespace;
  }
  // The kernel takes an unprivileged gid_map only after setgroups is denied, so the order matters.
  // A map reads inside, outside, count: for user 1000 it is "0 1000 1", one id, seen as 0 inside.
  if (!write_file("/proc/self/setgroups", "deny") || !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    fprintf(stderr, "vrf test: cannot map the user into the namespace\n");
    return kNoNamespace;
  }
  if (int err = add_link("br-test", "bridge", 0)) {
    fprintf(stderr, "vrf test: no bridge link: %s\n", strerror(err));
    return kNoNamespace;
  }
  // A failure here does not end the test: the bridge checks still run, and the result becomes
  // kNoVrf.
  int vrf_err = add_link("vrf-blue", "vrf", 10);
  if (vrf_err != 0) fprintf(stderr, "vrf test: no VRF device: %s\n", strerror(vrf_err));
  // stackd is started after the links exist and inherits this process's namespaces, so it sees
  // these devices and not the host's.
  Stackd s;
  if (!s.start()) {
    fprintf(stderr, "vrf test: stackd did not start: %s\n", s.log().c_str());
    return 1;
  }
  int failures = 0;
  auto expect = [&failures](bool ok, const std::string &what) {
    if (!ok) {
      fprintf(stderr, "vrf test: %s\n", what.c_str());
      failures++;
    }
  };
  {
    // The block ends the client before stackd is stopped.
    Client c;
    expect(c.reg().error() == 0, "registration");
    unsigned bridge = if_nametoindex("br-test");
    expect(by_name(c, "br-test").error == ENODEV, "a bridge is no VRF by name");
    expect(by_number(c, bridge).error == ENXIO, "a bridge is no VRF by number");
    if (vrf_err == 0) {
      // The number expected for a VRF device is its interface index, not the routing table 10 it
      // was made with.
      unsigned index = if_nametoindex("vrf-blue");
      Lookup n = by_name(c, "vrf-blue");
      expect(n.error == 0 && n.number == index,
             "vrf-blue: error " + std::to_string(n.error) + ", number " + std::to_string(n.number));
      Lookup m = by_number(c, index);
      expect(m.error == 0 && m.name == "vrf-blue", "number of vrf-blue: " + m.name);
    }
  }
  expect(s.stop() == 0, "stackd did not end cleanly: " + s.log());
  // A failed check outranks a missing VRF device, so it cannot turn into a skip.
  if (failures != 0) return 1;
  return vrf_err == 0 ? 0 : kNoVrf;
}

// The work is done in a child because unshare changes the process that calls it; the other tests
// keep their namespaces.
TEST(VrfNamespaceTest, TheHostsVrfDevicesAreInTheTable) {
  Child child([](Child &) { return in_namespace(); });
  int status = child.wait(60000);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  int code = WEXITSTATUS(status);
  if (code == kNoNamespace) GTEST_SKIP() << "no user and network namespace may be made here";
  ASSERT_NE(code, 1) << "see the lines above";
  if (code == kNoVrf) GTEST_SKIP() << "the kernel makes no VRF devices here (no vrf module); a bridge was no VRF";
  // Codes other than 0, 1 and the two skips end up here as failures.
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace stack_test
