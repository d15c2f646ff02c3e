# The hub's libraries for the Windows builds, made from Debian's source packages by
# scripts/windows-deps.sh (run here when its results are missing): httplib.h and the
# nlohmann-json headers as include directories, SQLite built from its amalgamation. The targets
# carry the names the Linux build finds, so the hub's folders use them alike.
set(TAVIK_WINDOWS_DEPS "${PROJECT_SOURCE_DIR}/build/windows-deps" CACHE PATH
    "Where scripts/windows-deps.sh prepared the hub's libraries for Windows")
set(tavik_deps_ready "${TAVIK_WINDOWS_DEPS}/sqlite/sqlite3.c" "${TAVIK_WINDOWS_DEPS}/include/httplib.h"
    "${TAVIK_WINDOWS_DEPS}/include/nlohmann/json.hpp")
foreach(file IN LISTS tavik_deps_ready)
    if(NOT EXISTS "${file}")
        message(STATUS "Preparing the hub's libraries for Windows in ${TAVIK_WINDOWS_DEPS}")
        execute_process(COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/windows-deps.sh" "${TAVIK_WINDOWS_DEPS}"
                        RESULT_VARIABLE tavik_deps_result)
        if(NOT tavik_deps_result EQUAL 0)
            message(FATAL_ERROR "scripts/windows-deps.sh failed: the hub cannot be built for Windows")
        endif()
        break()
    endif()
endforeach()

find_package(Threads REQUIRED)

# Header-only; httplib needs Winsock (and crypt32 only with TLS, which the hub does not use).
add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED)
set_target_properties(PkgConfig::HTTPLIB PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${TAVIK_WINDOWS_DEPS}/include"
    INTERFACE_LINK_LIBRARIES "ws2_32")
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${TAVIK_WINDOWS_DEPS}/include")

# SQLite as Debian builds it for the hub's needs: thread-safe, no extensions loaded from files.
add_library(tavik_sqlite3 STATIC "${TAVIK_WINDOWS_DEPS}/sqlite/sqlite3.c")
target_include_directories(tavik_sqlite3 SYSTEM PUBLIC "${TAVIK_WINDOWS_DEPS}/sqlite")
target_compile_definitions(tavik_sqlite3 PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION
                           SQLITE_DEFAULT_FOREIGN_KEYS=1 SQLITE_ENABLE_COLUMN_METADATA)
# Not our code: its warnings are its maintainers' to see.
target_compile_options(tavik_sqlite3 PRIVATE -w)
add_library(SQLite::SQLite3 ALIAS tavik_sqlite3)
