# TavikD.dll on Windows: the .def file lists the stdcall names with their argument sizes and the
# fixed ordinals; --kill-at exports them plain (both set by tavik_add_library). The file is
# "TavikD.dll", not "libTavikD.dll".
set_target_properties(TavikD PROPERTIES OUTPUT_NAME TavikD)
set(tavik_def ${CMAKE_CURRENT_SOURCE_DIR}/TavikD.def)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    # A function without __stdcall, or with another argument size than the .def says, fails to
    # link instead of being matched up silently.
    target_link_options(TavikD PRIVATE "LINKER:--disable-stdcall-fixup")
    set(tavik_import_def ${tavik_def})
else()
    # x86_64 has one calling convention and no decoration: the import library takes plain names.
    file(READ ${tavik_def} tavik_def_text)
    string(REGEX REPLACE "@[0-9]+( +@[0-9]+)" "\\1" tavik_def_text "${tavik_def_text}")
    set(tavik_import_def ${CMAKE_CURRENT_BINARY_DIR}/TavikD-plain.def)
    file(WRITE ${tavik_import_def} "${tavik_def_text}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${tavik_def})
endif()
# The import library the linker writes binds i686 callers to the decorated names the DLL no
# longer has; dlltool -k writes one that binds them to the plain names. It replaces the linker's.
if(NOT CMAKE_DLLTOOL)
    find_program(CMAKE_DLLTOOL NAMES ${TAVIK_MINGW_TRIPLET}-dlltool dlltool REQUIRED)
endif()
add_custom_command(TARGET TavikD POST_BUILD
    COMMAND ${CMAKE_DLLTOOL} -k -d ${tavik_import_def} -D TavikD.dll -l $<TARGET_LINKER_FILE:TavikD>
    VERBATIM)
