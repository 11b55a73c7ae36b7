#include "stack/dgram.h"

#include <errno.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include "platform/mts/log.h"
#include "stack/ancillary.h"
#include "stack/server.h"
#include "stack/state.h"
#include "tcp_clt/protocol.h"

namespace stackd {

using namespace tcp_proto;

namespace {

// Every socket shares these: the loop runs one delivery at a time, and the
// hub has copied or sent a message before send() returns.
uint8_t data_buf[kDgramMax];
uint8_t host_control[1024];
uint8_t client_control[kDgramControlMax];

bool worth_logging(uint64_t n) { return n == 1 || n % 1024 == 0; }

// Errors queued on the socket (IP_RECVERR and the like) keep the socket
// reporting EPOLLERR until they are read, and a queue socket's errors have
// no way to the application: they are taken and dropped.
void drain_error_queue(Socket &s) {
  for (int i = 0; i < kDgramBatch; i++) {
    uint8_t scratch[512];
    struct iovec iov = {scratch, sizeof scratch};
    struct msghdr mh;
    memset(&mh, 0, sizeof mh);
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = host_control;
    mh.msg_controllen = sizeof host_control;
    if (recvmsg(s.host, &mh, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return;
    s.dgram_errors++;
  }
}

}  // namespace

void dgram_readable(Server &server, Socket &s) {
  ServerCounters &counters = server.counters();
  bool client32 = client_is_32bit(server.stack(), s.queue_owner);
  for (int i = 0; i < kDgramBatch && s.queue_sap != 0; i++) {
    struct sockaddr_storage from;
    struct iovec iov = {data_buf, sizeof data_buf};
    struct msghdr mh;
    memset(&mh, 0, sizeof mh);
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = host_control;
    mh.msg_controllen = sizeof host_control;
    ssize_t n = recvmsg(s.host, &mh, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        drain_error_queue(s);
        return;
      }
      // A pending error (an ICMP answer to an earlier send) is reported by
      // the read that clears it; the application's reads come from the
      // queue, which carries data only.
      s.dgram_errors++;
      mts::logf(mts::kLogDebug, "socket %u: host socket error %s dropped", s.so_id, strerror(errno));
      continue;
    }
    if (mh.msg_flags & MSG_TRUNC)
      mts::logf(mts::kLogDebug, "socket %u: datagram larger than %zu bytes cut", s.so_id, sizeof data_buf);
    size_t clen = mh.msg_controllen > 0 ? control_to_client(mh, client32, client_control, sizeof client_control) : 0;
    DgramMsg head;
    encode_dgram_head(&head, static_cast<uint32_t>(n), &from, mh.msg_namelen, static_cast<uint32_t>(clen));
    struct iovec pieces[3] = {{&head, sizeof head}, {client_control, clen}, {data_buf, static_cast<size_t>(n)}};
    mts::SendHow how;
    how.flags = mts_wire::kFlagOneway;
    how.opcode = kMtsOpcode;
    how.src_sap = kSapFastDgram;
    if (server.hub().send(s.queue_sap, how, pieces, 3) == 0) {
      s.dgram_delivered++;
      counters.dgram_delivered++;
      continue;
    }
    if (errno == ENOENT) {
      // SAPs are never reused: the queue is gone for good. The socket
      // stays while its process holds it; its datagrams now stay in the
      // host socket, which drops them once full.
      mts::logf(mts::kLogInfo, "socket %u: queue SAP %u gone, datagram delivery stops", s.so_id,
                s.queue_sap);
      s.dgram_dropped++;
      counters.dgram_dropped++;
      s.queue_sap = 0;
      server.stack().update_events(s);
      return;
    }
    s.dgram_dropped++;
    counters.dgram_dropped++;
    if (worth_logging(s.dgram_dropped))
      mts::logf(mts::kLogDebug, "socket %u: %llu datagrams dropped (%s)", s.so_id,
                static_cast<unsigned long long>(s.dgram_dropped), strerror(errno));
  }
}

}  // namespace stackd
