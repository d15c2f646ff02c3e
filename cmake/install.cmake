# Installation in the usual GNUInstallDirs places, a pkg-config file and a CMake package, in the
# components the Debian packages are cut from (debian/rules):
#   runtime  the library (its versioned files) and the I/O servers
#   dev      header, linker name, pkg-config file, CMake package
#   tools    programs, man pages, completions, udev rule, units: every install rule that names
#            no component (CMAKE_INSTALL_DEFAULT_COMPONENT_NAME, set before the folders)
#   python   the Python package (the Debian package builds it with pip's backend instead)
#   doc      README and examples
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

if(TAVIK_PLATFORM STREQUAL "win")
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
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/include/TavikD.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    COMPONENT dev)
foreach(card RANGE 0 3)
    if(TARGET TavikE${card})
        install(TARGETS TavikE${card} RUNTIME DESTINATION ${TAVIK_INSTALL_SERVERDIR}
            COMPONENT runtime)
    endif()
endforeach()
if(TAVIK_PLATFORM STREQUAL "linux")
    # One page for the four servers, which take no arguments: what starts them and what their
    # environment variables do.
    configure_file(${PROJECT_SOURCE_DIR}/server/TavikE0.8 ${PROJECT_BINARY_DIR}/man/TavikE0.8 @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/man/TavikE0.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
        COMPONENT runtime)
    foreach(card 1 2 3)
        file(WRITE ${PROJECT_BINARY_DIR}/man/TavikE${card}.8 ".so man8/TavikE0.8\n")
        install(FILES ${PROJECT_BINARY_DIR}/man/TavikE${card}.8
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT runtime)
    endforeach()
endif()

# Tools find the library relative to themselves, so an install under any prefix runs as is.
# A relative RUNPATH is kept out of the Debian build, which installs into /usr where the
# library is on the default search path anyway.
option(TAVIK_RELATIVE_RPATH "Tools find the library relative to themselves" ON)
foreach(tool tavik tavik-sim tavik-hub)
    if(TARGET ${tool})
        if(TAVIK_PLATFORM STREQUAL "linux" AND TAVIK_RELATIVE_RPATH)
            set_target_properties(${tool} PROPERTIES
                INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
        endif()
        install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
    endif()
endforeach()
if(TAVIK_PLATFORM STREQUAL "linux")
    # Man pages carry the project's version.
    foreach(page tools/tavik.1 tools/tavik-sim.1)
        get_filename_component(name ${page} NAME)
        configure_file(${PROJECT_SOURCE_DIR}/${page} ${PROJECT_BINARY_DIR}/man/${name} @ONLY)
        install(FILES ${PROJECT_BINARY_DIR}/man/${name} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
            COMPONENT tools)
    endforeach()
    # Completions where bash-completion and zsh look for them by command name.
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/completion/tavik.bash
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME tavik
        COMPONENT tools)
    foreach(command tavik-sim tavik-hub)
        install(FILES ${PROJECT_SOURCE_DIR}/packaging/completion/tavik.bash
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME ${command}
            COMPONENT tools)
    endforeach()
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/completion/_tavik
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/zsh/vendor-completions COMPONENT tools)
endif()
if(TARGET tavik-hub)
    install(FILES ${PROJECT_SOURCE_DIR}/hub/tavik-hub.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT tools)
    install(FILES ${PROJECT_SOURCE_DIR}/hub/API.md
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tavik-usb-io RENAME hub-API.md COMPONENT doc)
endif()

# The Python package, with a module that says where its version and its library are: the
# library's directory relative to the package, so that the install works under any prefix.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/tavik DESTINATION ${TAVIK_INSTALL_PYTHONDIR}
    COMPONENT python PATTERN "__pycache__" EXCLUDE PATTERN "_install.py" EXCLUDE)
if(TAVIK_PLATFORM STREQUAL "win")
    set(tavik_python_library ${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:TavikD>)
else()
    set(tavik_python_library ${CMAKE_INSTALL_LIBDIR}/$<TARGET_SONAME_FILE_NAME:TavikD>)
endif()
file(RELATIVE_PATH tavik_python_to_prefix "/prefix/${TAVIK_INSTALL_PYTHONDIR}/tavik" "/prefix")
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/python/_install.py CONTENT
"# Written by the CMake install: the version and the library installed with this package.
VERSION = \"${PROJECT_VERSION}\"
LIBRARY = \"${tavik_python_to_prefix}/${tavik_python_library}\"
")
install(FILES ${PROJECT_BINARY_DIR}/python/_install.py
    DESTINATION ${TAVIK_INSTALL_PYTHONDIR}/tavik COMPONENT python)

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tavik-usb-io
    COMPONENT doc)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tavik-usb-io/examples
    COMPONENT doc FILES_MATCHING PATTERN "*.c" PATTERN "*.py" PATTERN "*.sh")

# pkg-config: pkg-config --cflags --libs tavikd
file(RELATIVE_PATH TAVIK_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
configure_file(${CMAKE_CURRENT_LIST_DIR}/tavikd.pc.in ${PROJECT_BINARY_DIR}/tavikd.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tavikd.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT dev)

# CMake: find_package(TavikD) -> TavikD::TavikD
if(TAVIK_PLATFORM STREQUAL "win")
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
    ${PROJECT_BINARY_DIR}/TavikDConfigVersion.cmake DESTINATION ${TAVIK_INSTALL_CMAKEDIR}
    COMPONENT dev)

