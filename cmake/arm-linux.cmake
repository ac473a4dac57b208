# Cross-build for ARM Linux with Debian's cross compilers against the
# multiarch libraries of scripts/install-arm-deps.sh, plus what
# scripts/arm-deps.sh unpacks into build/<arch>-deps.
# -DQUORVEL_ARM_ARCH=armhf for 32-bit; arm64 by default.
set(CMAKE_SYSTEM_NAME Linux)
if(NOT QUORVEL_ARM_ARCH)
  set(QUORVEL_ARM_ARCH arm64)
endif()
# The checks' projects read this file again: the same architecture there.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORVEL_ARM_ARCH)
if(QUORVEL_ARM_ARCH STREQUAL "armhf")
  set(CMAKE_SYSTEM_PROCESSOR arm)
  set(triple arm-linux-gnueabihf)
  set(QUORVEL_EMULATOR qemu-arm-static)
else()
  set(CMAKE_SYSTEM_PROCESSOR aarch64)
  set(triple aarch64-linux-gnu)
  set(QUORVEL_EMULATOR qemu-aarch64-static)
endif()
set(CMAKE_C_COMPILER ${triple}-gcc)
set(CMAKE_CXX_COMPILER ${triple}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${triple})
# The libraries of the multiarch packages run under the emulator as they are:
# their loader and library paths are those of the host.
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORVEL_EMULATOR})
set(QUORVEL_CROSS_HOST ${triple})
set(QUORVEL_LINUX_DEPS ${CMAKE_CURRENT_LIST_DIR}/../build/${QUORVEL_ARM_ARCH}-deps CACHE PATH "Where scripts/build-portaudio.sh builds")
set(PKG_CONFIG_EXECUTABLE ${triple}-pkg-config CACHE FILEPATH "pkg-config of the target")
# libmad's headers and library (scripts/arm-deps.sh).
set(ENV{PKG_CONFIG_PATH} ${QUORVEL_LINUX_DEPS}/mad/lib/pkgconfig)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
