# Cross build for 64-bit ARM Linux (Debian arm64) with Debian's aarch64 cross compilers.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TAVIK_CROSS_TRIPLET aarch64-linux-gnu)
set(TAVIK_QEMU_ARCH aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
