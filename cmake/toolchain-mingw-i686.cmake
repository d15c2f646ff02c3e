# Cross build for i686 Windows with the MinGW-w64 compilers from Debian.
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
