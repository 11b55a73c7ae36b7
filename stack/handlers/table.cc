// The request opcodes and their handlers. An opcode without a handler is
// answered ENOSYS until it is served.
#include "stack/handlers/handlers.h"

namespace stackd {

namespace {

using namespace tcp_proto;

constexpr OpEntry kOps[kOpcodeCount] = {
    {"opcode 0", nullptr},
    {"OP_REGISTER", nullptr},
    {"OP_UNREGISTER", nullptr},
    {"OP_SOCKET", nullptr},
    {"OP_BIND", nullptr},
    {"OP_LISTEN", nullptr},
    {"OP_ACCEPT", nullptr},
    {"OP_CONNECT", nullptr},
    {"OP_RECVMSG", nullptr},
    {"OP_SENDMSG", nullptr},
    {"OP_SELECT", nullptr},
    {"OP_SHUTDOWN", nullptr},
    {"OP_CLEANUP", nullptr},
    {"OP_FCNTL", nullptr},
    {"OP_IOCTL", nullptr},
    {"OP_SETSOCKOPT", nullptr},
    {"OP_GETSOCKOPT", nullptr},
    {"OP_GETSOCKNAME", nullptr},
    {"OP_GETPEERNAME", nullptr},
    {"OP_FORK", nullptr},
    {"OP_EXECVE", nullptr},
    {"OP_DUP", nullptr},
    {"opcode 22", nullptr},
    {"opcode 23", nullptr},
    {"OP_CANCEL", nullptr},
    {"OP_RECV_GET_DATA", nullptr},
    {"OP_SENDTO_MULTIDEST", nullptr},
    {"OP_UDP_RAW_FAST_SEND", nullptr},
    {"OP_SOCKLIB_INIT", nullptr},
    {"OP_HELLO", handle_hello},
    {"OP_VRF", nullptr},
};
static_assert(OP_HELLO == 29 && OP_VRF == kOpcodeCount - 1, "table order");

}  // namespace

const OpEntry *op_entry(uint16_t opcode) {
  return opcode < kOpcodeCount ? &kOps[opcode] : nullptr;
}

}  // namespace stackd
