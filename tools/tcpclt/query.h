// One request from tcpclt to the stackd that MTS_DIR names, and its reply,
// every wait bounded: a stack that does not answer is reported, never
// waited for.
#ifndef TOOLS_TCPCLT_QUERY_H
#define TOOLS_TCPCLT_QUERY_H

#include <stdint.h>

#include <vector>

namespace tcpclt {

enum class Asked {
  kAnswered,   // the reply is in *reply
  kNoStack,    // nothing listens there (errno: the connect's)
  kNoAnswer,   // something listens there and does not answer in time
  kFailed,     // the request could not be sent or the wait failed (errno)
};

// Sends the opcode's request (the header alone, fd in its fd word) from a
// fresh thread queue and waits up to wait_s seconds for its reply, which
// is copied whole into *reply.
Asked ask(uint16_t opcode, int32_t fd, unsigned wait_s, std::vector<uint8_t> *reply);

}  // namespace tcpclt

#endif
