# The board emulator on /dev/uhid (Linux only): a library for tests that run on a real kernel,
# and the tavik-uhid tool. Included from tools/ and from tests/kernel/, whichever comes first.
if(TAVIK_PLATFORM STREQUAL "linux" AND NOT TARGET tavik_uhid AND TARGET tavik_sim
   AND TARGET tavik_numbers)
    find_package(Threads REQUIRED)
    add_library(tavik_uhid STATIC ${CMAKE_CURRENT_LIST_DIR}/uhid_board_linux.cpp)
    target_include_directories(tavik_uhid PUBLIC ${CMAKE_CURRENT_LIST_DIR})
    target_link_libraries(tavik_uhid PUBLIC tavik_sim Threads::Threads)

    add_executable(tavik-uhid ${CMAKE_CURRENT_LIST_DIR}/tavik_uhid_linux.cpp)
    target_compile_definitions(tavik-uhid PRIVATE TAVIK_VENDOR_ID=${TAVIK_VENDOR_ID})
    target_link_libraries(tavik-uhid PRIVATE tavik_uhid tavik_numbers)
endif()
