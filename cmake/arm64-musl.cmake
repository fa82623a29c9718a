# 64-bit Arm with musl and libc++, as the platform has them, from Debian's packages: clang, libc++'s headers
# and a sysroot of arm64 headers in out/arm64-musl-sysroot. Nothing links, since no musl build of OpenSSL,
# libcurl or json-c is packaged, so only the library's objects are built (the target pelx_objects_only).

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET aarch64-linux-musl)
set(CMAKE_CXX_COMPILER_TARGET aarch64-linux-musl)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(PELX_MUSL_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../out/arm64-musl-sysroot" CACHE PATH "The arm64 headers, unpacked")
get_filename_component(sysroot "${PELX_MUSL_SYSROOT}" ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH "${sysroot}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Debian's packages keep the dependencies' headers and libraries under their glibc triplet.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# musl first, so that a header of glibc alone is missing; the glibc triplet's folder holds only the
# kernel's and the dependencies' headers.
set(system_headers "-nostdlibinc -isystem ${sysroot}/usr/include/aarch64-linux-musl -isystem ${sysroot}/usr/include -isystem ${sysroot}/usr/include/aarch64-linux-gnu")
set(CMAKE_C_FLAGS_INIT "${system_headers}")
set(CMAKE_CXX_FLAGS_INIT "-nostdinc++ -D_LIBCPP_HAS_MUSL_LIBC -isystem /usr/lib/llvm-14/include/c++/v1 ${system_headers}")

set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_LIBDIR} "${sysroot}/usr/lib/aarch64-linux-gnu/pkgconfig:${sysroot}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${sysroot}")
