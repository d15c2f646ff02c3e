# Shared part of the Linux cross toolchains: Debian's cross compilers for TAVIK_CROSS_TRIPLET and
# the development packages of that architecture installed side by side (multiarch, e.g.
# libudev-dev:arm64). Programs built here run on this machine through qemu-user: CTest and
# gtest_discover_tests start them through the emulator, and what they start themselves (the
# servers) through binfmt.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${TAVIK_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TAVIK_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${TAVIK_CROSS_TRIPLET})
# Headers of every architecture share /usr/include; libraries and .pc files are per triplet.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(PKG_CONFIG_EXECUTABLE /usr/bin/${TAVIK_CROSS_TRIPLET}-pkg-config CACHE FILEPATH "")
find_program(TAVIK_QEMU_USER qemu-${TAVIK_QEMU_ARCH}-static)
if(TAVIK_QEMU_USER)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${TAVIK_QEMU_USER})
endif()
