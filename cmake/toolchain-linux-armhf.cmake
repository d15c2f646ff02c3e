# Cross build for 32-bit ARM Linux with hardware floating point (Debian armhf, ARMv7).
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(TAVIK_CROSS_TRIPLET arm-linux-gnueabihf)
set(TAVIK_QEMU_ARCH arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
# GCC notes that some argument passing differs from GCC before 7.1 (-Wpsabi): nothing built here
# mixes with code of such compilers.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
