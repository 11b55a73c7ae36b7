// The request opcodes and their handlers. An opcode without a handler is
// answered ENOSYS until it is served.
#include "stack/handlers/handlers.h"

namespace stackd {

namespace {

using namespace tcp_proto;

constexpr OpEntry kOps[kOpcodeCount] = {
    {"opcode 0", nullptr},
    {"OP_REGISTER", handle_register},
    {"OP_UNREGISTER", handle_unregister},
    {"OP_SOCKET", handle_socket},
    {"OP_BIND", handle_bind},
    {"OP_LISTEN", handle_listen},
    {"OP_ACCEPT", handle_accept},
    {"OP_CONNECT", handle_connect},
    {"OP_RECVMSG", handle_recvmsg},
    {"OP_SENDMSG", handle_sendmsg},
    {"OP_SELECT", handle_select},
    {"OP_SHUTDOWN", handle_shutdown},
    {"OP_CLEANUP", handle_cleanup},
    {"OP_FCNTL", handle_fcntl},
    {"OP_IOCTL", handle_ioctl},
    {"OP_SETSOCKOPT", handle_setsockopt},
    {"OP_GETSOCKOPT", handle_getsockopt},
    {"OP_GETSOCKNAME", handle_getsockname},
    {"OP_GETPEERNAME", handle_getpeername},
    {"OP_FORK", handle_fork},
    {"OP_EXECVE", handle_execve},
    {"OP_DUP", handle_dup},
    {"opcode 22", nullptr},
    {"opcode 23", nullptr},
    {"OP_CANCEL", handle_cancel},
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
