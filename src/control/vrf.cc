// VRF name and number lookups: one OP_VRF request to the stack's table,
// but for the wildcard VRF, which the library answers itself. Both keep
// return conventions of their own (see each), and both register the
// process when it is not yet.
#include <errno.h>
#include <stdio.h>
#include <strings.h>

#include "platform/kernel/os_syscall.h"
#include "platform/sys/sys.h"
#include "src/frame/log.h"
#include "src/frame/request.h"
#include "src/frame/state.h"

using namespace tcp_proto;

namespace tcp {
namespace {

constexpr char kWildcardName[] = "Wildcard";

// False with EACCES when the process is not registered and cannot be.
bool vrf_setup() {
  if (tcp_setup_done || tcp_clt_init(nullptr) != 0) return true;
  errno = EACCES;
  return false;
}

}  // namespace
}  // namespace tcp

using namespace tcp;

extern "C" {

// The VRF's number; 0 for no name, a failed exchange (errno as it left)
// or a name the stack does not know (errno the stack's error); -1 when the
// process cannot register or has no request buffer.
TCP_API int ostro_vrf_nametoindex(const char *name) {
  if (name == nullptr) return 0;
  if (strcasecmp(name, kWildcardName) == 0) return static_cast<int>(kVrfWildcard);
  if (!vrf_setup()) return -1;
  Request req(OP_VRF, static_cast<int32_t>(kVrfNameToIndex));
  if (!req.ok()) return fail(ENOMEM);
  // A longer name reaches the stack cut to the field's 32 characters.
  ksink_strcpy(req->b.vrf.name, sizeof req->b.vrf.name, name);
  if (req.call() == -1) return 0;
  if (int err = req.error()) {
    errno = err;
    return 0;
  }
  return static_cast<int>(req.reply()->b.vrf.index);
}

// 0 with the name in dst (cut to size, NUL-terminated when size is not 0);
// -1 for no dst, a failed exchange, a process that cannot register or no
// request buffer; or the stack's error number itself, errno untouched.
TCP_API int ostro_vrf_indextoname(uint32_t index, char *dst, size_t size) {
  if (dst == nullptr) return -1;
  if (index == kVrfWildcard) {
    snprintf(dst, size, "%s", kWildcardName);
    return 0;
  }
  if (!vrf_setup()) return -1;
  Request req(OP_VRF, static_cast<int32_t>(kVrfIndexToName));
  if (!req.ok()) return fail(ENOMEM);
  req->b.vrf.index = index;
  if (req.call() == -1) return -1;
  if (int err = req.error()) return err;
  // The name is read within its field, whether the stack ended it or not.
  const char *name = req.reply()->b.vrf.name;
  snprintf(dst, size, "%.*s", static_cast<int>(sizeof req.reply()->b.vrf.name), name);
  return 0;
}

}  // extern "C"
