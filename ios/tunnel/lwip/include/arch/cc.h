/* The compiler and C library of this stack's port: the same on Linux and Windows (mingw-w64). */
#ifndef QL_LWIP_ARCH_CC_H
#define QL_LWIP_ARCH_CC_H

#include <errno.h>
#include <stdlib.h>

#define LWIP_ERRNO_INCLUDE <errno.h>
/* glibc says it; mingw-w64 does not, and Windows is little-endian throughout. */
#ifndef BYTE_ORDER
#define BYTE_ORDER LITTLE_ENDIAN
#endif

#ifdef __cplusplus
extern "C" {
#endif
/* A failed assertion means the stack's state is broken: the project's log says where, then the
   process ends. */
void ql_lwip_assert(const char* message, const char* file, int line);
void ql_lwip_diag(const char* message);
unsigned int ql_lwip_rand(void);
#ifdef __cplusplus
}
#endif

#define LWIP_PLATFORM_ASSERT(x) ql_lwip_assert((x), __FILE__, __LINE__)
/* Diagnostics come only with LWIP_DEBUG, which no build sets; kept short and printf-free. */
#define LWIP_PLATFORM_DIAG(x) ql_lwip_diag("lwIP diagnostic")
#define LWIP_RAND() ((u32_t)ql_lwip_rand())

#endif
