/*
 * Public interface of libtcp_clt: the library's own calls and exported
 * variables. The standard entry points (socket, connect, read, select, ...)
 * keep the C library's prototypes.
 */
#ifndef TCP_CLT_TCP_CLT_H
#define TCP_CLT_TCP_CLT_H

#include <stddef.h>
#include <stdint.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

/* Marks a definition that the library exports; everything else in it is
 * built with hidden visibility. */
#define TCP_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Optional extra of zorn_sendto and zorn_sendmsg, carried to the stack
 * unchanged. */
struct SendExtra {
  uint32_t value32;
  uint16_t value16;
} __attribute__((packed));

/* One entry of the read and write lists of the select variants; the layout
 * is shared with the stack process. */
struct ReadyFdEntry {
  uint16_t fd;
  uint16_t bytes;
  uint8_t reserved0;
  uint8_t valid;
  uint16_t reserved1;
};

/* One destination of tarn_sendto_multidest. */
struct MultidestEntry {
  int32_t fd;
  const struct sockaddr *addr;
  uint32_t addrlen;
  uint32_t res0;
  uint32_t res1;
};

/* One entry of the bulk receive list; shared with the stack process. */
struct BulkRecvEntry {
  uint16_t fd;
  uint16_t len;
  uint8_t status;
  uint8_t unused[3];
};

struct SocketRecord; /* the library's record of a stack socket */
struct TcpMsg;       /* an 852-byte request (tcp_clt/protocol.h) */

#define TCP_OWN(ret, name, params) ret name params;
#define TCP_VAR(type, name, dims) extern type name dims;
#include "tcp_clt/exports.def"
#undef TCP_OWN
#undef TCP_VAR

#ifdef __cplusplus
}
#endif

#endif
