# Cross build for 64-bit Arm Linux with Debian's cross compilers
# (g++-aarch64-linux-gnu) against an arm64 sysroot: a Debian tree holding the
# -dev packages, as scripts/make_arm64_sysroot.sh unpacks it.
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake \
#         -DVOSTREL_SYSROOT=<sysroot>
#
# Programs (compilers, Python, pkg-config) come from the build machine;
# libraries, headers and CMake packages only from the sysroot. Test programs
# run under qemu-user with the sysroot as their root for libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

if(NOT VOSTREL_SYSROOT AND DEFINED ENV{VOSTREL_SYSROOT})
  set(VOSTREL_SYSROOT "$ENV{VOSTREL_SYSROOT}")
endif()
if(NOT VOSTREL_SYSROOT OR NOT IS_DIRECTORY "${VOSTREL_SYSROOT}/usr/lib/aarch64-linux-gnu")
  message(FATAL_ERROR "Set VOSTREL_SYSROOT to an arm64 sysroot (scripts/make_arm64_sysroot.sh makes one); "
    "got '${VOSTREL_SYSROOT}'")
endif()
set(VOSTREL_SYSROOT "${VOSTREL_SYSROOT}" CACHE PATH "arm64 sysroot with the build's -dev packages")
# try_compile projects read this file again and need the sysroot too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VOSTREL_SYSROOT)

set(CMAKE_SYSROOT "${VOSTREL_SYSROOT}")
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# A project may widen a mode on its command line (-D...=BOTH), for example
# to use a staged tree outside the sysroot.
foreach(kind_mode PROGRAM:NEVER LIBRARY:ONLY INCLUDE:ONLY PACKAGE:ONLY)
  string(REPLACE ":" ";" kind_mode "${kind_mode}")
  list(GET kind_mode 0 kind)
  list(GET kind_mode 1 mode)
  if(NOT DEFINED CMAKE_FIND_ROOT_PATH_MODE_${kind})
    set(CMAKE_FIND_ROOT_PATH_MODE_${kind} ${mode})
  endif()
endforeach()

set(ENV{PKG_CONFIG_SYSROOT_DIR} "${CMAKE_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR} "${CMAKE_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig")

find_program(VOSTREL_QEMU_AARCH64 qemu-aarch64-static)
if(VOSTREL_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${VOSTREL_QEMU_AARCH64};-L;${CMAKE_SYSROOT}")
endif()
