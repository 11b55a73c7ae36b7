// OP_VRF: a lookup in the VRF table, from a name to its number or from a
// number to its name.
#include <string.h>

#include <string>

#include "stack/handlers/common.h"
#include "stack/handlers/handlers.h"

namespace stackd {

using namespace tcp_proto;

void handle_vrf(Server &server, Call &call) {
  if (caller(server, call) == nullptr) return;
  const BodyVrf &b = call.req().b.vrf;
  BodyVrf &r = call.reply().b.vrf;
  switch (static_cast<uint32_t>(call.req().h.fd)) {
    case kVrfNameToIndex: {
      if (memchr(b.name, '\0', sizeof b.name) == nullptr) {
        call.answer(EINVAL);
        return;
      }
      uint32_t number = 0;
      if (int err = server.vrfs().number_of(b.name, &number)) {
        call.answer(err);
        return;
      }
      r.index = number;
      call.answer(0);
      return;
    }
    case kVrfIndexToName: {
      std::string name;
      if (int err = server.vrfs().name_of(b.index, &name)) {
        call.answer(err);
        return;
      }
      // Every name of the table fits the field with its NUL.
      size_t n = name.size() < sizeof r.name - 1 ? name.size() : sizeof r.name - 1;
      memcpy(r.name, name.data(), n);
      r.name[n] = '\0';
      r.index = b.index;
      call.answer(0);
      return;
    }
    default:
      call.answer(EINVAL);
      return;
  }
}

}  // namespace stackd
