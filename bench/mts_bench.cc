// Request/reply round trips of 852-byte requests and replies, the size of
// every stack request: a raw SOCK_SEQPACKET pair, the same exchange through
// the transport (client side to an in-process hub echoing on SAP 284), and
// kernel TCP over loopback. Each runs for about 1.5 s; the figures are
// printed side by side with their ratios.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/mts/hub.h"
#include "platform/mts/log.h"
#include "platform/mts/loop.h"
#include "platform/mts/mts.h"
#include "tcp_clt/protocol.h"

namespace {

// All three measurements use this one size, which keeps their ratios comparable.
constexpr size_t kSize = tcp_proto::kMsgSize;
constexpr double kSeconds = 1.5;

using Clock = std::chrono::steady_clock;

// Prints the text of errno, so a caller whose failure is not a failed system call has to set errno
// first.
void die(const char *what) {
  fprintf(stderr, "mts_bench: %s: %s\n", what, strerror(errno));
  exit(1);
}

// Runs one round trip at a time for kSeconds; answers round trips per second.
double rate(const std::function<void()> &round_trip) {
  for (int i = 0; i < 1000; i++) round_trip();  // warm-up
  auto t0 = Clock::now();
  uint64_t n = 0;
  double elapsed = 0;
  do {
    // The clock is read once per 1000 round trips, which keeps its cost out of the figure. The run
    // ends at the first batch boundary at or past kSeconds, and n counts whole batches only.
    for (int i = 0; i < 1000; i++) round_trip();
    n += 1000;
    elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  } while (elapsed < kSeconds);
  return static_cast<double>(n) / elapsed;
}

// TCP is a byte stream and one read may return part of a message, so this loops until len bytes
// are in. End of stream and errors both answer false.
bool read_full(int fd, char *buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = read(fd, buf + got, len - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool write_full(int fd, const char *buf, size_t len) {
  size_t put = 0;
  while (put < len) {
    ssize_t n = write(fd, buf + put, len - put);
    if (n <= 0) return false;
    put += static_cast<size_t>(n);
  }
  return true;
}

// SOCK_SEQPACKET keeps message boundaries: one recv takes one whole message, so no loop over
// partial reads is needed here, unlike in tcp_rate.
double seqpacket_rate() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) die("socketpair");
  std::thread echo([fd = sv[1]] {
    char buf[kSize];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n <= 0 || send(fd, buf, static_cast<size_t>(n), 0) != n) break;
    }
  });
  char req[kSize] = {1};
  char rep[kSize];
  double r = rate([&] {
    if (send(sv[0], req, kSize, 0) != static_cast<ssize_t>(kSize) ||
        recv(sv[0], rep, kSize, 0) != static_cast<ssize_t>(kSize))
      die("seqpacket round trip");
  });
  // Makes the echo thread's blocked recv return 0, which ends its loop; without it the join would
  // wait forever. The descriptors are closed only once that thread is gone.
  shutdown(sv[0], SHUT_RDWR);
  echo.join();
  close(sv[0]);
  close(sv[1]);
  return r;
}

double tcp_rate() {
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof(a);
  // The port in a is 0, so bind lets the kernel choose one; getsockname writes the chosen port
  // back into a, which the connect below then uses.
  if (ls < 0 || bind(ls, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) != 0 ||
      listen(ls, 1) != 0 || getsockname(ls, reinterpret_cast<struct sockaddr *>(&a), &alen) != 0)
    die("tcp listen");
  int c = socket(AF_INET, SOCK_STREAM, 0);
  // Connecting before accept on the same thread does not deadlock: the kernel completes the
  // handshake through the listen backlog.
  if (connect(c, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) != 0) die("tcp connect");
  int s = accept(ls, nullptr, nullptr);
  if (s < 0) die("tcp accept");
  int one = 1;
  // Turns off Nagle's algorithm on both ends, so that small writes are sent at once instead of
  // being held back for an acknowledgement.
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  std::thread echo([s] {
    char buf[kSize];
    while (read_full(s, buf, kSize) && write_full(s, buf, kSize)) {
    }
  });
  char req[kSize] = {1};
  char rep[kSize];
  double r = rate([&] {
    if (!write_full(c, req, kSize) || !read_full(c, rep, kSize)) die("tcp round trip");
  });
  shutdown(c, SHUT_RDWR);
  echo.join();
  close(c);
  close(s);
  close(ls);
  return r;
}

// Runs the hub's event loop on a thread of its own while the calling thread acts as the client, so
// each round trip crosses between two threads of one process.
double transport_rate() {
  char tmpl[] = "/tmp/mts-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) die("mkdtemp");
  // Names the same directory as opts.dir below, and is set before the client side binds.
  setenv("MTS_DIR", tmpl, 1);
  mts::log_set_level(mts::kLogWarn);
  mts::EventLoop loop;
  mts::Hub hub(loop);
  hub.serve(tcp_proto::kSapRequest, [&hub](const mts::Message &m) {
    // The reply is sent from the request's own bytes; the cast is there only because iovec has no
    // const base pointer.
    struct iovec piece = {const_cast<uint8_t *>(m.data), m.size};
    hub.reply(m, &piece, 1);
  });
  mts::HubOptions opts;
  opts.dir = tmpl;
  if (hub.start(opts) != 0) die("hub start");
  std::thread hub_thread([&loop] { loop.run(); });

  int q = mts_bind(kMtsBindThread, -1, kMtsBindTemplate, "bench");
  if (q < 0) die("mts_bind");
  TcpMsg req;
  tcp_proto::init_request(&req, tcp_proto::OP_HELLO, static_cast<uint32_t>(getpid()),
                          static_cast<uint32_t>(getpid()), 0);
  MtsSendOptions so = {};
  so.word0 = 1;
  uint8_t sent[kMtsHandleSize];
  uint8_t reply[kMtsHandleSize];
  double r = rate([&] {
    if (mts_send(q, tcp_proto::kStackNode, tcp_proto::kSapRequest, tcp_proto::kMtsOpcode, &req,
                 kSize, sent, 0, &so) != 0)
      die("mts_send");
    // The token is read from the sent handle before that handle is dropped, and is kept to match
    // the reply against this request.
    uint32_t token = mts_rr_token_get(sent);
    mts_drop(q, sent);
    if (mts_recv(q, reply, nullptr) != 0) die("mts_recv");
    if (mts_rr_token_get(reply) != token || mts_payload_size(reply) != kSize) {
      // A wrong token or size is not a failed system call, so errno is set here to give die a
      // fitting text to print.
      errno = EPROTO;
      die("reply");
    }
    mts_drop(q, reply);
  });
  mts_unbind(q, 0);
  // The shutdown is posted to the loop instead of being called from this thread, with the hub
  // stopped before the loop that drives it. The captured references stay valid because the join
  // below comes before hub and loop go out of scope.
  loop.post([&hub, &loop] {
    hub.stop();
    loop.stop();
  });
  hub_thread.join();
  rmdir(tmpl);
  return r;
}

}  // namespace

int main() {
  double seq = seqpacket_rate();
  double mts = transport_rate();
  double tcp = tcp_rate();
  printf("852-byte request, 852-byte reply, one at a time (round trips per second)\n");
  printf("  %-34s %12.0f\n", "raw SOCK_SEQPACKET pair", seq);
  // Here the transport is divided by the raw pair, so 100000 against 200000 prints 0.50; the TCP
  // line below divides the raw pair by TCP instead.
  printf("  %-34s %12.0f   %.2f x raw seqpacket\n", "transport (mts_send/recv/drop)", mts,
         mts / seq);
  printf("  %-34s %12.0f   raw seqpacket is %.2f x TCP\n", "kernel TCP over loopback", tcp,
         seq / tcp);
  return 0;
}
