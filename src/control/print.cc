// dprintf, vdprintf and their fortified forms. The C library formats into
// a stream of its own on the descriptor and writes it with its internal
// write, past the library's, which a stack socket's placeholder refuses. For
// a stack socket the text is formatted here and written with the library's
// write; any other descriptor goes to the C library's own.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/sys/sys.h"
#include "src/frame/gate.h"
#include "src/frame/log.h"
#include "tcp_clt/tcp_clt.h"

extern "C" int __vsnprintf_chk(char *s, size_t maxlen, int flag, size_t slen, const char *format,
                               va_list ap);
extern "C" int __vdprintf_chk(int fd, int flag, const char *format, va_list ap);

namespace tcp {
namespace {

// flag: the fortification level of a __*_chk caller, or -1 for the plain
// call, whose checks (%n in writable formats) are then left out as the C
// library leaves them out.
int format(char *buf, size_t size, int flag, const char *fmt, va_list ap) {
  return flag < 0 ? vsnprintf(buf, size, fmt, ap) : __vsnprintf_chk(buf, size, flag, size, fmt, ap);
}

int print_stack(int fd, int flag, const char *fmt, va_list ap) {
  char small[1024];
  va_list again;
  va_copy(again, ap);
  int n = format(small, sizeof small, flag, fmt, ap);
  char *text = small;
  if (n >= 0 && static_cast<size_t>(n) >= sizeof small) {
    text = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
    if (text != nullptr) format(text, static_cast<size_t>(n) + 1, flag, fmt, again);
  }
  va_end(again);
  if (n < 0) return -1;
  if (text == nullptr) return fail(ENOMEM);
  int rc = n;
  for (size_t done = 0; done < static_cast<size_t>(n);) {
    ssize_t w = write(fd, text + done, static_cast<size_t>(n) - done);
    if (w == -1 && errno == EINTR) continue;
    if (w <= 0) {
      rc = -1;
      break;
    }
    done += static_cast<size_t>(w);
  }
  if (text != small) free(text);
  return rc;
}

int libc_vdprintf(int fd, int flag, const char *fmt, va_list ap) {
  static int (*plain)(int, const char *, va_list);
  static int (*checked)(int, int, const char *, va_list);
  if (flag < 0) {
    auto fn = libc_next("vdprintf", &plain);
    return fn != nullptr ? fn(fd, fmt, ap) : fail(ENOSYS);
  }
  auto fn = libc_next("__vdprintf_chk", &checked);
  return fn != nullptr ? fn(fd, flag, fmt, ap) : fail(ENOSYS);
}

int vdprintf_frame(int fd, int flag, const char *fmt, va_list ap) {
  switch (gate_b(fd)) {
    case Route::kFail:
      return -1;
    case Route::kKernel:
      return libc_vdprintf(fd, flag, fmt, ap);
    case Route::kStack:
      break;
  }
  return print_stack(fd, flag, fmt, ap);
}

}  // namespace
}  // namespace tcp

using namespace tcp;

extern "C" {

TCP_API int vdprintf(int fd, const char *fmt, va_list ap) { return vdprintf_frame(fd, -1, fmt, ap); }

TCP_API int __vdprintf_chk(int fd, int flag, const char *fmt, va_list ap) {
  return vdprintf_frame(fd, flag, fmt, ap);
}

TCP_API int dprintf(int fd, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int rc = vdprintf_frame(fd, -1, fmt, ap);
  va_end(ap);
  return rc;
}

TCP_API int __dprintf_chk(int fd, int flag, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int rc = vdprintf_frame(fd, flag, fmt, ap);
  va_end(ap);
  return rc;
}

}  // extern "C"
