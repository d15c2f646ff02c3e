# Cross build for x86_64 Windows with the MinGW-w64 compilers from Debian.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
