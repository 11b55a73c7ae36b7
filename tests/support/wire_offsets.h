// The wire as the tests know it: request opcodes, sizes and the byte
// offsets of every field the tests read or write, written out here from the
// documents rather than taken from the protocol header, so that a wrong
// struct or a wrong helper there is caught by a test that reads the bytes.
// This is the tests' one table; the library, stackd and the tools use the
// protocol header and its codec.
#ifndef TESTS_SUPPORT_WIRE_OFFSETS_H
#define TESTS_SUPPORT_WIRE_OFFSETS_H

#include <stddef.h>
#include <stdint.h>

namespace wire {

// Where requests go, and what every message carries.
constexpr uint32_t kStackNode = 0xfe000000u;
constexpr uint32_t kSapRequest = 284;
constexpr uint32_t kSapFastTcp = 685;
constexpr uint32_t kSapFastDgram = 764;
constexpr uint32_t kMtsOpcode = 86017;
constexpr uint16_t kFormat = 16;

// Request opcodes, as numbers on the wire.
enum : uint16_t {
  kOpRegister = 1, kOpUnregister = 2, kOpSocket = 3, kOpBind = 4, kOpListen = 5, kOpAccept = 6,
  kOpConnect = 7, kOpRecvmsg = 8, kOpSendmsg = 9, kOpSelect = 10, kOpShutdown = 11, kOpCleanup = 12,
  kOpFcntl = 13, kOpIoctl = 14, kOpSetsockopt = 15, kOpGetsockopt = 16, kOpGetsockname = 17,
  kOpGetpeername = 18, kOpFork = 19, kOpExecve = 20, kOpDup = 21, kOpCancel = 24, kOpRecvGetData = 25,
  kOpSendtoMultidest = 26, kOpUdpRawFastSend = 27, kOpSocklibInit = 28, kOpHello = 29, kOpVrf = 30,
  kOpEpollCtl = 31,
  kOpHandover = 32,
};

// Sizes.
constexpr size_t kMsgSize = 852;          // a request, and the head of every reply
constexpr size_t kRegReplySize = 4596;    // the head and three descriptor maps
constexpr size_t kSelectReplySize = 4596; // the head and three ready sets
constexpr size_t kMapBytes = 1248;        // one map or set of 9984 descriptors
constexpr size_t kMapWords = 312;
constexpr int kFdLimit = 9984;
constexpr size_t kReadyEntrySize = 8;
constexpr size_t kDgramHead = 48;

// The header of every request and reply.
constexpr size_t kAtFormat = 0, kAtOpcode = 2, kAtTgid = 4, kAtSender = 8, kAtReqMark = 12, kAtResult = 16,
                 kAtError = 20, kAtToken = 24, kAtFd = 28, kAtBody = 32;

// OP_REGISTER: the parent (a forked child's), the name and the flags; the
// reply's maps. OP_EXECVE's undo carries back bytes 12 to 807 of the reply.
constexpr size_t kAtRegParent = 32, kAtRegName = 808, kAtRegFlags = 844;
constexpr size_t kAtProxyMap = 852, kAtQueueMap = 2100, kAtStreamMap = 3348;
constexpr size_t kAtExecCarry = 12, kAtExecCarryEnd = 808;

// OP_SOCKET.
constexpr size_t kAtSockDomain = 32, kAtSockType = 36, kAtSockProtocol = 40, kAtSockContext = 44,
                 kAtSockId = 48, kAtSockQueueNode = 52, kAtSockQueueSap = 56;

// OP_BIND, OP_CONNECT, OP_GETSOCKNAME, OP_GETPEERNAME: the address at the
// body, its length, and the connect reply's state word.
constexpr size_t kAtAddr = 32, kAtAddrLen = 64, kAtSoState = 72;

// OP_ACCEPT.
constexpr size_t kAtAcceptFd = 32, kAtAcceptAddr = 36, kAtAcceptAddrLen = 68, kAtAcceptSoId = 72,
                 kAtAcceptQueueNode = 76, kAtAcceptQueueSap = 80;

// OP_SENDMSG, OP_RECVMSG and OP_UDP_RAW_FAST_SEND.
constexpr size_t kAtMsgFlags = 32, kAtMsgAddr = 36, kAtMsgAddrLen = 68, kAtMsgMsgFlags = 72,
                 kAtMsgDataLen = 76, kAtMsgSoId = 80, kAtMsgSendSeq = 100, kAtMsgControlLen = 104;

// OP_SELECT; the reply's ready sets, then its list entries.
constexpr size_t kAtSelHasTimeout = 32, kAtSelNRead = 36, kAtSelNWrite = 40, kAtSelWantRlist = 44,
                 kAtSelWantWlist = 46, kAtSelSec = 48, kAtSelUsec = 52;
constexpr size_t kAtReadSet = 852, kAtWriteSet = 2100, kAtExceptSet = 3348, kAtSelectList = 4596;

// The readiness page that comes with the registration's reply: a head
// (magic, number of entries), then from byte 64 an entry of 8 bytes per
// descriptor: a sequence number (even and not 0 while the entry is whole)
// and the socket's poll bits with bit 31 set when the entry is known.
constexpr size_t kReadyPageSize = 81920;
constexpr uint32_t kReadyPageMagic = 0x79646572u;
constexpr size_t kAtPageMagic = 0, kAtPageEntries = 4, kAtPageEntry0 = 64, kPageEntry = 8;
constexpr size_t kAtPageSeq = 0, kAtPageMask = 4;
constexpr uint32_t kPageKnown = 0x80000000u;

// OP_FCNTL and OP_IOCTL: command (or request) and argument.
constexpr size_t kAtCtlCmd = 32, kAtCtlArg = 36;

// OP_SETSOCKOPT and OP_GETSOCKOPT.
constexpr size_t kAtOptLevel = 32, kAtOptName = 36, kAtOptLen = 40, kAtOptValue = 44;

// OP_CANCEL: the withdrawn request's token (the header's fd holds its opcode).
constexpr size_t kAtCancelToken = 32;

// OP_EPOLL_CTL: the operation (1 add, 2 delete, 3 modify), the interest,
// the set's notice queue; the reply's readiness and first sequence number;
// the flags (1: the set reads fallen bits from the readiness page).
constexpr size_t kAtEpollOp = 32, kAtEpollEvents = 36, kAtEpollQueueNode = 40, kAtEpollQueueSap = 44,
                 kAtEpollMask = 48, kAtEpollSeq = 52, kAtEpollFlags = 56;
// A notice on an epoll set's notice queue: format and type 1, the number of
// entries, then entries of 12 bytes (descriptor, readiness, sequence).
constexpr uint16_t kNoticeType = 1;
constexpr size_t kAtNoticeType = 2, kAtNoticeCount = 4, kNoticeHead = 8, kNoticeEntry = 12;
constexpr size_t kAtNoticeFd = 0, kAtNoticeMask = 4, kAtNoticeSeq = 8;

// OP_RECV_GET_DATA: the header's fd holds the number of entries, which
// travel attached, 8 bytes each (descriptor, length, status); the reply's
// block (the entries, then their data) at 852.
constexpr size_t kBulkEntry = 8, kAtBulkFd = 0, kAtBulkLen = 2, kAtBulkStatus = 4, kAtBulkBlock = 852;

// OP_SENDTO_MULTIDEST: the data length in the header's fd, the count, the
// flags, then 48-byte destination blocks (descriptor, 32 address bytes,
// address length, two result words).
constexpr size_t kAtMdDataLen = 28, kAtMdCount = 32, kAtMdFlags = 36, kAtMdBlocks = 40, kMdBlock = 48;
constexpr size_t kAtMdFd = 0, kAtMdAddr = 4, kAtMdAddrLen = 36, kAtMdRes0 = 40, kAtMdRes1 = 44;

// OP_VRF: the direction in the header's fd (1 name to index, 2 index to
// name), the 33-byte name, the number.
constexpr size_t kAtVrfDirection = 28, kAtVrfName = 32, kVrfNameField = 33, kAtVrfIndex = 68;

// A datagram message on a queue socket's queue: big-endian lengths.
constexpr size_t kAtDgramDataLen = 8, kAtDgramAddr = 12, kAtDgramControlLen = 44;

// OP_SOCKLIB_INIT: the control queue's node and SAP (the header's fd
// holds the sender's thread-group id).
constexpr size_t kAtSocklibNode = 32, kAtSocklibSap = 36, kAtSocklibOp = 40, kAtSocklibFd = 44,
                 kAtSocklibSoId = 48, kAtSocklibError = 52, kAtSocklibDataLen = 56;
constexpr uint32_t kSocklibStop = 1, kSocklibProxy = 2;
constexpr uint8_t kNoticeStoppedFlag = 0x4;

// Fast TCP, to SAP 685: the data message (68-byte head, the data attached)
// and the window update (68 bytes; offset 32 the bytes delivered).
constexpr size_t kFastHead = 68;
constexpr uint16_t kFastTxWindow = 2, kFastTxData = 3, kFastTxStart = 4;
constexpr size_t kAtFastType = 2, kAtFastLen = 12, kAtFastFd = 16, kAtFastSoId = 20, kAtFastDataLen = 24,
                 kAtFastCc = 28, kAtFastMbmax = 32, kAtFastMbcnt = 36, kAtFastZero = 40,
                 kAtFastLenAgain = 44, kAtFastMsgFlags = 48, kAtFastFlags = 52, kAtWindowDelivered = 32;

// Messages on a fast TCP socket's own queue: data (or urgent-data notice)
// and state or error notices.
constexpr uint16_t kFastRxData = 1, kFastRxNotice = 5;
constexpr size_t kAtRxType = 2, kAtRxError = 24, kAtRxState = 28, kAtRxNoticeFlags = 32, kAtRxDataLen = 40,
                 kAtRxOobFlags = 52, kAtRxOobByte = 53, kAtRxData = 68;

// Control messages on the process's fast TCP control queue.
constexpr uint16_t kCtrlWindow = 4, kCtrlState = 5;
constexpr size_t kAtCtrlType = 2, kAtCtrlFd = 16, kAtCtrlSoId = 20, kAtCtrlError = 24, kAtCtrlState = 28,
                 kAtCtrlMbmax = 36, kAtCtrlMbcnt = 40, kAtCtrlTaken = 48, kCtrlSize = 68;

// ReadyFdEntry: descriptor, byte count, the valid byte.
constexpr size_t kAtEntryFd = 0, kAtEntryBytes = 2, kAtEntryValid = 5;

}  // namespace wire

#endif
