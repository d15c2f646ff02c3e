# Installation in the usual GNUInstallDirs places, a pkg-config file, a CMake package and the
# Debian package (cpack -G DEB).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

if(WIN32)
    # The library starts its servers from its own directory: on Windows the DLL's, bin/.
    set(TAVIK_INSTALL_SERVERDIR ${CMAKE_INSTALL_BINDIR})
else()
    # Programs stay out of the library directory; the library also looks in tavikd/ beside it.
    set(TAVIK_INSTALL_SERVERDIR ${CMAKE_INSTALL_LIBDIR}/tavikd)
endif()
set(TAVIK_INSTALL_PYTHONDIR "lib/python3/dist-packages" CACHE STRING
    "Where the Python package tavik is installed, relative to the prefix")
set(TAVIK_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/TavikD)

install(TARGETS TavikD
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/TavikD.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
foreach(card RANGE 0 3)
    if(TARGET TavikE${card})
        install(TARGETS TavikE${card} RUNTIME DESTINATION ${TAVIK_INSTALL_SERVERDIR})
    endif()
endforeach()

# Tools find the library relative to themselves, so an install under any prefix runs as is.
foreach(tool tavik tavik-sim tavik-demo tavik-hub)
    if(TARGET ${tool})
        if(NOT WIN32)
            set_target_properties(${tool} PROPERTIES
                INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
        endif()
        install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
endforeach()
if(EXISTS ${PROJECT_SOURCE_DIR}/tools/tavik.1 AND NOT WIN32)
    install(FILES ${PROJECT_SOURCE_DIR}/tools/tavik.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
if(TARGET tavik-hub)
    install(FILES ${PROJECT_SOURCE_DIR}/hub/tavik-hub.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES ${PROJECT_SOURCE_DIR}/hub/API.md
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tavik-usb-io RENAME hub-API.md)
endif()

install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/tavik DESTINATION ${TAVIK_INSTALL_PYTHONDIR}
    PATTERN "__pycache__" EXCLUDE)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tavik-usb-io)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tavik-usb-io/examples
    FILES_MATCHING PATTERN "*.c" PATTERN "*.py" PATTERN "*.sh")

# pkg-config: pkg-config --cflags --libs tavikd
file(RELATIVE_PATH TAVIK_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
configure_file(${CMAKE_CURRENT_LIST_DIR}/tavikd.pc.in ${PROJECT_BINARY_DIR}/tavikd.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tavikd.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# CMake: find_package(TavikD) -> TavikD::TavikD
if(WIN32)
    set(TAVIK_CONFIG_LOCATION
        "IMPORTED_LOCATION \"\${PACKAGE_PREFIX_DIR}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:TavikD>\"
        IMPORTED_IMPLIB \"\${PACKAGE_PREFIX_DIR}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_LINKER_FILE_NAME:TavikD>\"")
else()
    set(TAVIK_CONFIG_LOCATION
        "IMPORTED_LOCATION \"\${PACKAGE_PREFIX_DIR}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_SONAME_FILE_NAME:TavikD>\"
        IMPORTED_SONAME \"$<TARGET_SONAME_FILE_NAME:TavikD>\"")
endif()
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/TavikDConfig.cmake.in
    ${PROJECT_BINARY_DIR}/TavikDConfig.cmake.configured
    INSTALL_DESTINATION ${TAVIK_INSTALL_CMAKEDIR}
    PATH_VARS CMAKE_INSTALL_INCLUDEDIR)
# The library's file names are known only at generation time.
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/TavikDConfig.cmake
    INPUT ${PROJECT_BINARY_DIR}/TavikDConfig.cmake.configured)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TavikDConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TavikDConfig.cmake
    ${PROJECT_BINARY_DIR}/TavikDConfigVersion.cmake DESTINATION ${TAVIK_INSTALL_CMAKEDIR})

# The Debian package: cpack -G DEB in a build configured with -DCMAKE_INSTALL_PREFIX=/usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavik-usb-io)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tavik USB I/O project")
set(CPACK_PACKAGE_CONTACT "Tavik USB I/O developers <tavik-dev@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "driver stack for Tavik USB HID I/O boards")
set(CPACK_PACKAGE_DESCRIPTION "The client library libTavikD (21 C functions, header TavikD.h, \
pkg-config and CMake files), the per-card I/O servers TavikE0 to TavikE3, the tavik command, \
the virtual board tool tavik-sim, the Python package tavik and a udev rule that gives the \
user at the seat access to plugged boards.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION "electronics")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/postrm
    ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
