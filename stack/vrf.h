// stackd's VRF table: "default" as 1, the VRFs named on the command line
// (--vrf NAME=NUMBER), and the host's own VRF devices, each numbered by its
// interface index. The host's devices are read through rtnetlink at each
// lookup, so that a device made or removed since stackd started is seen as
// it is; reading the links needs no privilege. A name or number of the
// command line hides a host device with the same one.
#ifndef STACK_VRF_H
#define STACK_VRF_H

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace stackd {

constexpr uint32_t kVrfDefault = 1;

class VrfTable {
 public:
  VrfTable();

  // Adds a VRF of the command line; false with the reason when the name or
  // the number cannot be one (a name of 1 to 32 characters, a number of 1
  // to 2147483647 but the wildcard's 65535) or is taken already.
  bool add(const std::string &name, uint32_t number, std::string *why);

  // The number of a VRF: 0, or the errno of the lookup (ENODEV: none of
  // that name).
  int number_of(const std::string &name, uint32_t *number) const;
  // The name of a VRF: 0, or the errno of the lookup (ENXIO: none of that
  // number).
  int name_of(uint32_t number, std::string *name) const;

 private:
  std::vector<std::pair<std::string, uint32_t>> named_;
};

// Reads "NAME=NUMBER"; false with the reason when it is not one.
bool parse_vrf(const std::string &arg, std::string *name, uint32_t *number, std::string *why);

}  // namespace stackd

#endif
