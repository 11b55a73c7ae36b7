// What the hub's files share: walking a message's pieces and passing a
// descriptor with a packet.
#ifndef PLATFORM_MTS_HUB_PIECES_H
#define PLATFORM_MTS_HUB_PIECES_H

#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace mts {

// Hands out one packet's worth of a message's pieces at a time.
struct PieceCursor {
  const struct iovec *pieces;
  size_t n;
  size_t i = 0;
  size_t off = 0;

  size_t take(struct iovec *iov, int room, int *used, size_t limit) {
    size_t bytes = 0;
    *used = 0;
    while (bytes < limit && *used < room && i < n) {
      size_t left = pieces[i].iov_len - off;
      if (left == 0) {
        i++;
        off = 0;
        continue;
      }
      size_t chunk = left < limit - bytes ? left : limit - bytes;
      iov[*used].iov_base = static_cast<uint8_t *>(pieces[i].iov_base) + off;
      iov[*used].iov_len = chunk;
      (*used)++;
      bytes += chunk;
      off += chunk;
    }
    return bytes;
  }
};

// The control block that passes one descriptor with a packet.
struct PassFd {
  union {
    struct cmsghdr align;
    char buf[CMSG_SPACE(sizeof(int))];
  } control;

  // Attaches fd to mh when it is a descriptor.
  void attach(struct msghdr *mh, int fd) {
    if (fd < 0) return;
    memset(&control, 0, sizeof(control));
    mh->msg_control = control.buf;
    mh->msg_controllen = sizeof(control.buf);
    struct cmsghdr *cm = CMSG_FIRSTHDR(mh);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(cm), &fd, sizeof(int));
  }
};

}  // namespace mts

#endif
