// Statistics counters. Counter [n] is word n of the exported block that
// netcltstatsp points to; every increment reads the pointer at that moment,
// so a program that redirects it gets every further count. Increments are
// plain read-add-write: the counters are diagnostic and nothing reads them
// to decide anything.
#ifndef TCP_FRAME_STATS_H
#define TCP_FRAME_STATS_H

#include <stdint.h>

#include "tcp_clt/tcp_clt.h"

namespace tcp {

constexpr int kStatWords = 177;

enum Stat : int {
  kStatSocketCreated = 34,
  kStatSocketStream = 36,
  kStatSocketDgram = 37,
  kStatSocketRaw = 38,
  kStatConnectStack = 39,
  kStatConnectKernel = 40,
  kStatBindStack = 41,
  kStatBindKernel = 42,
  kStatListenStack = 43,
  kStatListenKernel = 44,
  kStatGetpeernameStack = 45,
  kStatGetsocknameStack = 46,
  kStatGetsockoptStack = 47,
  kStatGetsockoptKernel = 48,
  kStatSetsockoptStack = 49,
  kStatSetsockoptKernel = 50,
  kStatReadStack = 51,
  kStatReadvStack = 52,
  kStatRecvmsgAnswered = 53,
  kStatRecvmsgKernel = 54,
  kStatRecvCalled = 55,
  kStatRecvfromCalled = 56,
  kStatWriteStack = 57,
  kStatSendmsgKernel = 59,
  kStatSendCalled = 60,
  kStatSendtoCalled = 61,
  kStatCloseStack = 62,
  kStatCloseKernel = 64,
  kStatShutdownStack = 65,
  kStatShutdownKernel = 66,
  kStatFcntlStack = 67,
  kStatFcntlKernel = 68,
  kStatFcntlSetfdKernel = 69,
  kStatFcntlDupfdKernel = 70,
  kStatIoctlStack = 71,
  kStatIoctlKernel = 72,
  kStatDupReply = 73,
  kStatDupStack = 75,
  kStatDup2Kernel = 76,
  kStatDup2Stack = 77,
  kStatDup2Same = 78,
  kStatSelect2Called = 79,
  kStatSelectCalled = 80,
  kStatSelectUnregistered = 81,
  kStatForkAnswered = 82,
  kStatForkParentDone = 83,
  kStatForkParentUnregistered = 84,
  kStatChildInitDone = 85,
  kStatChildInitUnregistered = 86,
  kStatExecUndone = 87,
  kStatExecKernel = 88,
  kStatUdpSendtoCalled = 89,
  kStatQueueDataMsg = 90,
  kStatSelectWantRlist = 91,
  kStatSelectWantWlist = 92,
  kStatSelectListFilled = 93,
  kStatSelectWlistCopied = 94,
  kStatSocketFailedAfterFd = 96,
  kStatSocketDevNullFailed = 97,
  kStatSocketAbove1023 = 98,
  kStatSocketNoBuffer = 99,
  kStatSocketSendFailed = 100,
  kStatSocketWaitFailed = 101,
  kStatStackError = 102,
  kStatRecvmsgError = 103,
  kStatRecvNegativeCapacity = 104,
  kStatRecvmsgSendFailed = 105,
  kStatRecvmsgWaitFailed = 106,
  kStatSendTooManyPieces = 107,
  kStatSendmsgSendFailed = 109,
  kStatSendmsgWaitFailed = 110,
  kStatSendEpipe = 111,
  kStatSendEmsgsize = 112,
  kStatSendFailed = 113,
  kStatFcntlSetfdFailed = 114,
  kStatFcntlDupfdFailed = 115,
  kStatDupSendFailed = 116,
  kStatDupWaitFailed = 117,
  kStatDupFailed = 118,
  kStatDupEmfile = 119,
  kStatDupKernelFailed = 120,
  kStatDup2Failed = 121,
  kStatDup2Emfile = 122,
  kStatDup2KernelFailed = 123,
  kStatSelectKernelProbe = 124,
  kStatSelectSendFailed = 126,
  kStatSelectCancelAfterFail = 127,
  kStatSelectCancelNoAnswer = 128,
  kStatSelectCancelKernelFirst = 129,
  kStatSelectWaitFailed = 130,
  kStatForkNoBuffer = 131,
  kStatForkSendFailed = 132,
  kStatForkWaitFailed = 133,
  kStatForkChildKilled = 134,
  kStatChildInitFailed = 135,
  kStatQueueBindFailed = 136,
  kStatQueueRecvFailed = 137,
  kStatSelectRlistMixed = 138,
  kStatSelectWlistMixed = 139,
  kStatSocklibAlready = 140,
  kStatFastUnknownType = 141,
  kStatNoRecord = 142,
  kStatSocklibAnswered = 144,
  kStatFastCheckMade = 146,
  kStatFastCheckNone = 147,
  kStatFastWriteFromKernel = 148,
  kStatFastWriteCtrlWatch = 149,
  kStatCtrlQueueReadable = 150,
  kStatCtrlOnlyRestart = 151,
  kStatFastWritableMerged = 152,
  kStatCtrlWindow = 153,
  kStatCtrlState = 154,
  kStatFastBufFailed = 155,
  kStatSocklibBindFailed = 156,
  kStatSocklibSendFailed = 157,
  kStatSocklibWaitFailed = 158,
  kStatSocklibFailed = 159,
  kStatCtrlRecvFailed = 160,
  kStatCtrlUnknownType = 161,
  kStatFastCheckFailed = 162,
  kStatCtrlWindowNoRecord = 163,
  kStatCtrlWindowStaleId = 164,
  kStatCtrlStateNoRecord = 165,
  kStatCtrlStateStaleId = 166,
};

inline void count(Stat n) {
  uint32_t *block = __atomic_load_n(&netcltstatsp, __ATOMIC_RELAXED);
  uint32_t v = __atomic_load_n(&block[n], __ATOMIC_RELAXED);
  __atomic_store_n(&block[n], v + 1, __ATOMIC_RELAXED);
}

// Clears every word of the block netcltstatsp points to.
void stats_clear();

// Counts an interrupted wait for a reply to opcode.
void count_opcode_hit(int opcode);

}  // namespace tcp

#endif
