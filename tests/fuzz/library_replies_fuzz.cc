// The library's decoders of what the stack sends it, from raw bytes: the
// common reply head, the registration reply's maps, the select reply's
// ready sets and lists, and a datagram message on a queue socket's queue.
// Each decoder is asked of the same bytes, and every byte a decoder hands
// out is read, so that a bound it gets wrong shows as a read past the
// input (the input is a copy of exactly its length).
#include <stdint.h>
#include <string.h>

#include <vector>

#include "tcp_clt/protocol.h"

namespace {

volatile uint8_t sink;

void touch(const uint8_t *p, size_t n) {
  uint8_t x = 0;
  for (size_t i = 0; i < n; ++i) x ^= p[i];
  sink = x;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace tcp_proto;
  std::vector<uint8_t> copy(data, data + size);
  const uint8_t *msg = copy.data();

  MsgHeader h;
  if (decode_header(msg, size, &h)) sink = static_cast<uint8_t>(h.error);

  if (const RegisterReply *r = decode_register_reply(msg, size)) {
    touch(reinterpret_cast<const uint8_t *>(r->proxy_map), kMapBytes);
    touch(reinterpret_cast<const uint8_t *>(r->stream_map), kMapBytes);
    for (int fd = 0; fd < static_cast<int>(kFdLimit); fd += 97) sink = map_test(r->queue_map, fd);
  }

  ReadyLists lists;
  if (decode_select_lists(msg, size, &lists)) {
    touch(lists.read, size_t{lists.n_read} * kReadyEntrySize);
    touch(lists.write, size_t{lists.n_write} * kReadyEntrySize);
  }

  // A received message's data after the head, as the receive reads it.
  uint32_t data_len;
  if (read_at(msg, size, offsetof(TcpMsg, b.msg.data_len), &data_len)) {
    if (const uint8_t *p = bytes_at(msg, size, kReplyDataOffset, data_len)) touch(p, data_len);
  }

  Dgram d;
  if (decode_dgram(msg, size, &d) == kDgramOk) {
    touch(d.addr, sizeof(DgramMsg::addr));
    touch(d.control, d.control_len);
    touch(d.data, d.data_len);
  }
  return 0;
}
