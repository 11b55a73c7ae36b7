// The system call instruction itself, with the C library's convention for
// the result (-1 with errno for an error). The library exports syscall()
// (programs close descriptors with it), so inside the library that name is
// the library's own: the kernel layer, the transport and the hub (which
// shares a process with the library in the contract tests) reach the
// kernel through os_raw_syscall instead. Arguments are passed as longs, as
// syscall() takes them: a 64-bit value on i386 is split by the caller.
#ifndef PLATFORM_KERNEL_RAW_SYSCALL_H
#define PLATFORM_KERNEL_RAW_SYSCALL_H

#include <errno.h>
#include <stdint.h>

#include <cstddef>
#include <type_traits>

namespace os_raw {

inline long trap(long n, long a1, long a2, long a3, long a4, long a5, long a6) {
  long ret;
#if defined(__x86_64__)
  register long r10 __asm__("r10") = a4;
  register long r8 __asm__("r8") = a5;
  register long r9 __asm__("r9") = a6;
  __asm__ __volatile__("syscall"
                       : "=a"(ret)
                       : "a"(n), "D"(a1), "S"(a2), "d"(a3), "r"(r10), "r"(r8), "r"(r9)
                       : "rcx", "r11", "memory");
#elif defined(__i386__)
  // The sixth argument travels in %ebp, which the compiler may use itself:
  // it is pushed first (its operand read before the stack moves), %ebp is
  // saved, loaded from the pushed copy and restored after the trap.
  __asm__ __volatile__(
      "pushl %7\n\t"
      "pushl %%ebp\n\t"
      "movl 4(%%esp), %%ebp\n\t"
      "int $0x80\n\t"
      "popl %%ebp\n\t"
      "addl $4, %%esp"
      : "=a"(ret)
      : "a"(n), "b"(a1), "c"(a2), "d"(a3), "S"(a4), "D"(a5), "g"(a6)
      : "memory");
#else
#error "no system call instruction for this architecture"
#endif
  return ret;
}

template <typename T>
inline long arg(T v) {
  if constexpr (std::is_pointer_v<T>)
    return static_cast<long>(reinterpret_cast<uintptr_t>(v));
  else if constexpr (std::is_same_v<T, std::nullptr_t>)
    return 0;
  else
    return static_cast<long>(v);
}

}  // namespace os_raw

template <typename... A>
inline long os_raw_syscall(long number, A... args) {
  static_assert(sizeof...(A) <= 6, "a system call takes at most six arguments");
  long v[6] = {os_raw::arg(args)...};
  long r = os_raw::trap(number, v[0], v[1], v[2], v[3], v[4], v[5]);
  if (static_cast<unsigned long>(r) > -4096ul) {
    errno = static_cast<int>(-r);
    return -1;
  }
  return r;
}

#endif
