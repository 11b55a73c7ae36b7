#include "stack/vrf.h"

#include <errno.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "tcp_clt/protocol.h"

namespace stackd {

namespace {

constexpr const char *kDefaultName = "default";

// A host link as RTM_GETLINK answers it: its index, name and kind.
struct Link {
  uint32_t index = 0;
  std::string name;
  std::string kind;
};

// Reads one link's attributes: its name, and the kind inside its link
// information.
void read_link(const struct nlmsghdr *h, Link *out) {
  const struct ifinfomsg *ifi = static_cast<const struct ifinfomsg *>(NLMSG_DATA(h));
  out->index = static_cast<uint32_t>(ifi->ifi_index);
  int len = static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof *ifi));
  for (const struct rtattr *a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    const char *data = static_cast<const char *>(RTA_DATA(a));
    size_t n = RTA_PAYLOAD(a);
    if (a->rta_type == IFLA_IFNAME) {
      out->name.assign(data, strnlen(data, n));
    } else if (a->rta_type == IFLA_LINKINFO) {
      int inner = static_cast<int>(n);
      for (const struct rtattr *b = static_cast<const struct rtattr *>(RTA_DATA(a)); RTA_OK(b, inner);
           b = RTA_NEXT(b, inner))
        if (b->rta_type == IFLA_INFO_KIND) {
          const char *k = static_cast<const char *>(RTA_DATA(b));
          out->kind.assign(k, strnlen(k, RTA_PAYLOAD(b)));
        }
    }
  }
}

// NLMSG_OK, with the header's unsigned length compared to left as like
// types: left stays an int, so that NLMSG_NEXT past the end makes it
// negative rather than wrap.
bool whole_message(const struct nlmsghdr *h, int left) {
  return left >= static_cast<int>(sizeof *h) && h->nlmsg_len >= sizeof *h &&
         h->nlmsg_len <= static_cast<uint32_t>(left);
}

// Asks the host for one link, by index or (index 0) by name. 0, or the
// errno of the lookup (ENODEV when there is no such link).
int get_link(uint32_t index, const std::string &name, Link *out) {
  int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (s < 0) return errno;
  // The kernel answers at once; the limit only keeps a kernel that does not
  // from holding up the loop.
  struct timeval tv = {1, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  struct {
    struct nlmsghdr h;
    struct ifinfomsg ifi;
    char attrs[64];
  } req;
  memset(&req, 0, sizeof req);
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof req.ifi);
  req.h.nlmsg_type = RTM_GETLINK;
  req.h.nlmsg_flags = NLM_F_REQUEST;
  req.h.nlmsg_seq = 1;
  req.ifi.ifi_family = AF_UNSPEC;
  req.ifi.ifi_index = static_cast<int>(index);
  if (index == 0) {
    struct rtattr *a = reinterpret_cast<struct rtattr *>(reinterpret_cast<char *>(&req) + NLMSG_ALIGN(req.h.nlmsg_len));
    a->rta_type = IFLA_IFNAME;
    a->rta_len = static_cast<unsigned short>(RTA_LENGTH(name.size() + 1));
    memcpy(RTA_DATA(a), name.c_str(), name.size() + 1);
    req.h.nlmsg_len = NLMSG_ALIGN(req.h.nlmsg_len) + RTA_ALIGN(a->rta_len);
  }
  struct sockaddr_nl kernel;
  memset(&kernel, 0, sizeof kernel);
  kernel.nl_family = AF_NETLINK;
  int err = 0;
  if (sendto(s, &req, req.h.nlmsg_len, 0, reinterpret_cast<struct sockaddr *>(&kernel), sizeof kernel) < 0) {
    err = errno;
  } else {
    static char buf[32768];
    ssize_t n;
    do {
      n = recv(s, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      err = errno;
    } else {
      err = ENODEV;
      int left = static_cast<int>(n);
      for (const struct nlmsghdr *h = reinterpret_cast<const struct nlmsghdr *>(buf); whole_message(h, left);
           h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_ERROR) {
          const struct nlmsgerr *e = static_cast<const struct nlmsgerr *>(NLMSG_DATA(h));
          err = e->error < 0 ? -e->error : ENODEV;
          break;
        }
        if (h->nlmsg_type == RTM_NEWLINK) {
          read_link(h, out);
          err = 0;
          break;
        }
      }
    }
  }
  close(s);
  return err;
}

bool is_vrf(const Link &l) { return l.kind == "vrf"; }

}  // namespace

VrfTable::VrfTable() { named_.emplace_back(kDefaultName, kVrfDefault); }

bool VrfTable::add(const std::string &name, uint32_t number, std::string *why) {
  if (name.empty() || name.size() > tcp_proto::kVrfNameMax) {
    *why = "a VRF name has 1 to 32 characters";
    return false;
  }
  // The library answers a number as an int, and 0 as a failed lookup.
  if (number == 0 || number > 0x7fffffffu) {
    *why = "a VRF number is 1 to 2147483647";
    return false;
  }
  if (number == tcp_proto::kVrfWildcard) {
    *why = "VRF number 65535 is the wildcard's";
    return false;
  }
  for (const auto &v : named_) {
    if (v.first == name) {
      *why = "VRF '" + name + "' is named twice";
      return false;
    }
    if (v.second == number) {
      *why = "VRF number " + std::to_string(number) + " is given to '" + v.first + "' already";
      return false;
    }
  }
  named_.emplace_back(name, number);
  return true;
}

int VrfTable::number_of(const std::string &name, uint32_t *number) const {
  for (const auto &v : named_)
    if (v.first == name) {
      *number = v.second;
      return 0;
    }
  // The kernel's names have at most 15 characters.
  if (name.empty() || name.size() >= 16) return ENODEV;
  Link l;
  int err = get_link(0, name, &l);
  if (err != 0) return err;
  if (!is_vrf(l)) return ENODEV;
  *number = l.index;
  return 0;
}

int VrfTable::name_of(uint32_t number, std::string *name) const {
  for (const auto &v : named_)
    if (v.second == number) {
      *name = v.first;
      return 0;
    }
  if (number == 0 || number > 0x7fffffffu) return ENXIO;
  Link l;
  int err = get_link(number, "", &l);
  if (err == ENODEV) return ENXIO;
  if (err != 0) return err;
  if (!is_vrf(l)) return ENXIO;
  *name = l.name;
  return 0;
}

bool parse_vrf(const std::string &arg, std::string *name, uint32_t *number, std::string *why) {
  size_t eq = arg.rfind('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == arg.size()) {
    *why = "'" + arg + "' is no NAME=NUMBER";
    return false;
  }
  std::string digits = arg.substr(eq + 1);
  char *end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(digits.c_str(), &end, 10);
  if (digits[0] < '0' || digits[0] > '9' || *end != '\0' || errno != 0 || v > 0xffffffffull) {
    *why = "'" + digits + "' is no VRF number";
    return false;
  }
  *name = arg.substr(0, eq);
  *number = static_cast<uint32_t>(v);
  return true;
}

}  // namespace stackd
