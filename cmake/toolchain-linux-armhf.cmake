# Cross build for 32-bit ARM Linux with hardware floating point (Debian armhf, ARMv7).
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(TAVIK_CROSS_TRIPLET arm-linux-gnueabihf)
set(TAVIK_QEMU_ARCH arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
