/*
 * Converts control messages between the host's layout and a client's, and judges whether
 * host-layout messages ask for a privileged option. client_is_32bit reads a program's ELF class
 * and caches it in its Process; its answer is the client32 flag both converters take.
 * dgram_readable uses it that way for each batch, passing what recvmsg returned through
 * control_to_client. In the other direction, control_from_client builds the host-layout buffer
 * that control_needs_privilege expects to walk. For a 64-bit client the layouts agree, so neither
 * converter rewrites headers or payloads.
 */
#include "stack/ancillary.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "stack/state.h"

namespace stackd {

namespace {

// The old-style timestamps carry a struct timeval or timespec, whose words
// are as wide as the program's long.
#ifndef SO_TIMESTAMP_OLD
#define SO_TIMESTAMP_OLD 29
#endif
#ifndef SO_TIMESTAMPNS_OLD
#define SO_TIMESTAMPNS_OLD 35
#endif
#ifndef SO_TIMESTAMPING_OLD
#define SO_TIMESTAMPING_OLD 37
#endif

constexpr size_t kHead32 = 12;  // u32 length, i32 level, i32 type

// Rounds up to a multiple of 4: a 17-byte message takes 20 bytes.
size_t align4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

bool is_old_timestamp(int level, int type) {
  return level == SOL_SOCKET &&
         (type == SO_TIMESTAMP_OLD || type == SO_TIMESTAMPNS_OLD || type == SO_TIMESTAMPING_OLD);
}

// Narrows pairs of 64-bit words to pairs of 32-bit words; answers the bytes
// written (in and out may not overlap).
size_t narrow_times(const uint8_t *in, size_t len, uint8_t *out) {
  size_t n = len / 8;
  for (size_t i = 0; i < n; i++) {
    int64_t w;
    memcpy(&w, in + i * 8, 8);
    // Keeps the low 32 bits, so a seconds count past the 32-bit range wraps.
    int32_t v = static_cast<int32_t>(w);
    memcpy(out + i * 4, &v, 4);
  }
  return n * 4;
}

}  // namespace

bool client_is_32bit(Stack &stack, pid_t pid) {
  Process *p = stack.find(pid);
  if (p == nullptr) return false;
  // The cached answer holds only while exec_generation stands still; a new program image is probed
  // afresh.
  if (p->abi_known && p->abi_generation == p->exec_generation) return p->abi32;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/exe", static_cast<int>(pid));
  unsigned char ident[5] = {0};
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  bool ok = false;
  if (fd >= 0) {
    ok = read(fd, ident, sizeof ident) == static_cast<ssize_t>(sizeof ident) && memcmp(ident, "\177ELF", 4) == 0;
    close(fd);
  }
  // A failed open or read leaves ok false, and that 64-bit answer is cached too.
  p->abi32 = ok && ident[4] == 1;  // ELFCLASS32
  p->abi_known = true;
  p->abi_generation = p->exec_generation;
  return p->abi32;
}

size_t control_to_client(const struct msghdr &mh, bool client32, uint8_t *out, size_t cap) {
  size_t at = 0;
  struct msghdr m = mh;
  for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    // A shorter length would make the subtraction below wrap to a huge size.
    if (c->cmsg_len < CMSG_LEN(0)) break;
    size_t dlen = c->cmsg_len - CMSG_LEN(0);
    const uint8_t *data = CMSG_DATA(c);
    if (!client32) {
      if (at + CMSG_LEN(dlen) > cap) break;
      size_t space = CMSG_SPACE(dlen);
      // The last message may lack its trailing padding: only header and payload must fit, and n
      // stops at cap.
      size_t n = at + space <= cap ? space : cap - at;
      memset(out + at, 0, n);
      memcpy(out + at, c, CMSG_LEN(dlen));
      at += n;
      continue;
    }
    uint8_t body[64];
    const uint8_t *payload = data;
    size_t plen = dlen;
    // Narrowing halves the payload, so 128 bytes in is the most body can hold. A 16-byte timeval
    // becomes 8 bytes, giving a 20-byte message.
    if (is_old_timestamp(c->cmsg_level, c->cmsg_type) && dlen <= 2 * sizeof body) {
      plen = narrow_times(data, dlen, body);
      payload = body;
    }
    if (at + kHead32 + plen > cap) break;
    uint32_t head[3] = {static_cast<uint32_t>(kHead32 + plen), static_cast<uint32_t>(c->cmsg_level),
                        static_cast<uint32_t>(c->cmsg_type)};
    size_t space = align4(kHead32 + plen);
    size_t n = at + space <= cap ? space : cap - at;
    memset(out + at, 0, n);
    memcpy(out + at, head, sizeof head);
    memcpy(out + at + kHead32, payload, plen);
    at += n;
  }
  return at;
}

bool control_from_client(const uint8_t *in, size_t len, bool client32, std::vector<uint8_t> *out) {
  out->clear();
  if (!client32) {
    out->assign(in, in + len);
    return true;
  }
  size_t at = 0;
  // Bytes too few for a header end the list, as for the kernel.
  while (at + kHead32 <= len) {
    uint32_t head[3];
    memcpy(head, in + at, sizeof head);
    // Comparing with len - at cannot wrap, since the loop condition keeps at below len.
    if (head[0] < kHead32 || head[0] > len - at) {
      errno = EINVAL;
      return false;
    }
    size_t dlen = head[0] - kHead32;
    size_t base = out->size();
    // Both header and alignment grow: a 16-byte client message with 4 data bytes takes
    // CMSG_SPACE(4), 24 bytes, here. The zero fill covers the padding.
    out->resize(base + CMSG_SPACE(dlen), 0);
    struct cmsghdr c;
    memset(&c, 0, sizeof c);
    c.cmsg_len = CMSG_LEN(dlen);
    c.cmsg_level = static_cast<int>(head[1]);
    c.cmsg_type = static_cast<int>(head[2]);
    memcpy(out->data() + base, &c, sizeof c);
    memcpy(out->data() + base + CMSG_LEN(0), in + at + kHead32, dlen);
    // May step past len when the last message is unpadded; the loop condition then ends the walk.
    at += align4(head[0]);
  }
  // The kernel refuses a 32-bit program's control data that holds no
  // whole message header at all (a 64-bit one's it ignores).
  if (len > 0 && out->empty()) {
    errno = EINVAL;
    return false;
  }
  return true;
}

bool control_needs_privilege(const std::vector<uint8_t> &control) {
  if (control.empty()) return false;
  struct msghdr m;
  memset(&m, 0, sizeof m);
  m.msg_control = const_cast<uint8_t *>(control.data());
  m.msg_controllen = control.size();
  for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_len < CMSG_LEN(0)) break;
    if (c->cmsg_level == SOL_SOCKET) {
      if (c->cmsg_type == SO_MARK) return true;
      if (c->cmsg_type == SO_PRIORITY && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int prio;
        memcpy(&prio, CMSG_DATA(c), sizeof prio);
        // Linux lets a process without privilege set priorities 0 to 6 only.
        if (prio < 0 || prio > 6) return true;
      }
    } else if (c->cmsg_level == IPPROTO_IPV6) {
      switch (c->cmsg_type) {
        case IPV6_HOPOPTS:
        case IPV6_RTHDRDSTOPTS:
        case IPV6_DSTOPTS:
        case IPV6_RTHDR:
        case IPV6_2292HOPOPTS:
        case IPV6_2292DSTOPTS:
        case IPV6_2292RTHDR:
          return true;
        default:
          break;
      }
    }
  }
  return false;
}

}  // namespace stackd
