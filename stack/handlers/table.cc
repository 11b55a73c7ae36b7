// The request opcodes that stackd serves, and their handlers. An opcode of
// the protocol without a handler is answered ENOSYS until it is served; a
// number that no request has is an unknown opcode.
#include "stack/fast_tcp.h"
#include "stack/handlers/handlers.h"

namespace stackd {

namespace {

using namespace tcp_proto;

struct Served {
  uint16_t opcode;
  Handler handler;
};

constexpr Served kServed[] = {
    {OP_REGISTER, handle_register},
    {OP_UNREGISTER, handle_unregister},
    {OP_SOCKET, handle_socket},
    {OP_BIND, handle_bind},
    {OP_LISTEN, handle_listen},
    {OP_ACCEPT, handle_accept},
    {OP_CONNECT, handle_connect},
    {OP_RECVMSG, handle_recvmsg},
    {OP_SENDMSG, handle_sendmsg},
    {OP_SELECT, handle_select},
    {OP_SHUTDOWN, handle_shutdown},
    {OP_CLEANUP, handle_cleanup},
    {OP_FCNTL, handle_fcntl},
    {OP_IOCTL, handle_ioctl},
    {OP_SETSOCKOPT, handle_setsockopt},
    {OP_GETSOCKOPT, handle_getsockopt},
    {OP_GETSOCKNAME, handle_getsockname},
    {OP_GETPEERNAME, handle_getpeername},
    {OP_FORK, handle_fork},
    {OP_EXECVE, handle_execve},
    {OP_DUP, handle_dup},
    {OP_CANCEL, handle_cancel},
    {OP_RECV_GET_DATA, handle_recv_get_data},
    {OP_SENDTO_MULTIDEST, handle_sendto_multidest},
    {OP_SOCKLIB_INIT, handle_socklib_init},
    {OP_HELLO, handle_hello},
    {OP_VRF, handle_vrf},
    {OP_EPOLL_CTL, handle_epoll_ctl},
    {OP_HANDOVER, handle_handover},
    {OP_STACK_STATUS, handle_stack_status},
    {OP_READ_STATS, handle_read_stats},
};

struct Table {
  OpEntry op[kOpcodeLimit];
};

constexpr Table make_table() {
  Table t{};
  for (int i = 0; i < kOpcodeLimit; i++) t.op[i] = {opcode_name(static_cast<uint32_t>(i)), nullptr};
  for (const Served &s : kServed) t.op[s.opcode].handler = s.handler;
  return t;
}

constexpr Table kOps = make_table();

}  // namespace

const OpEntry *op_entry(uint16_t opcode) {
  if (opcode >= kOpcodeLimit || kOps.op[opcode].name == nullptr) return nullptr;
  return &kOps.op[opcode];
}

}  // namespace stackd
