/* Brackets for the declarations that the library exports, with C linkage. */
#ifndef PELX_EXPORT_H
#define PELX_EXPORT_H

/* clang-format off */
#ifdef __cplusplus
#define PELX_BEGIN_EXPORTS extern "C" { _Pragma("GCC visibility push(default)")
#define PELX_END_EXPORTS _Pragma("GCC visibility pop") }
#else
#define PELX_BEGIN_EXPORTS _Pragma("GCC visibility push(default)")
#define PELX_END_EXPORTS _Pragma("GCC visibility pop")
#endif

/* A caller may pass any number for an enumeration, which C++ only allows when its type is fixed. */
#ifdef __cplusplus
#define PELX_ENUM_BASE : unsigned int
#else
#define PELX_ENUM_BASE
#endif
/* clang-format on */

#endif
