# The hub's libraries for the Windows builds, made from Debian's source packages by
# scripts/windows-deps.sh (run here when its results are missing): httplib.h and the
# nlohmann-json headers as include directories, SQLite built from its amalgamation, the MQTT
# client library (libmosquitto) built from its sources. The targets
# carry the names the Linux build finds, so the hub's folders use them alike.
set(TAVIK_WINDOWS_DEPS "${PROJECT_SOURCE_DIR}/build/windows-deps" CACHE PATH
    "Where scripts/windows-deps.sh prepared the hub's libraries for Windows")
set(tavik_deps_ready "${TAVIK_WINDOWS_DEPS}/sqlite/sqlite3.c" "${TAVIK_WINDOWS_DEPS}/include/httplib.h"
    "${TAVIK_WINDOWS_DEPS}/include/nlohmann/json.hpp" "${TAVIK_WINDOWS_DEPS}/src/mosquitto/lib/mosquitto.c"
    "${TAVIK_WINDOWS_DEPS}/licenses/mosquitto.copyright")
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

# libmosquitto, static, as its own CMake build lists it (lib/CMakeLists.txt), with:
# no TLS (Debian ships no OpenSSL for MinGW; mqtts:// is refused on Windows), no threading (the
# adapter runs the client's loop on its own thread and never starts the library's), no SOCKS
# proxy and no unix sockets (the library has none on Windows).
set(tavik_mosquitto_dir "${TAVIK_WINDOWS_DEPS}/src/mosquitto")
set(tavik_mosquitto_sources actions.c callbacks.c connect.c handle_auth.c handle_connack.c
    handle_disconnect.c handle_ping.c handle_pubackcomp.c handle_publish.c handle_pubrec.c
    handle_pubrel.c handle_suback.c handle_unsuback.c helpers.c logging_mosq.c loop.c
    memory_mosq.c messages_mosq.c misc_mosq.c mosquitto.c net_mosq_ocsp.c net_mosq.c options.c
    packet_datatypes.c packet_mosq.c property_mosq.c read_handle.c send_connect.c
    send_disconnect.c send_mosq.c send_publish.c send_subscribe.c send_unsubscribe.c socks_mosq.c
    srv_mosq.c strings_mosq.c thread_mosq.c time_mosq.c tls_mosq.c utf8_mosq.c util_mosq.c
    util_topic.c will_mosq.c)
list(TRANSFORM tavik_mosquitto_sources PREPEND "${tavik_mosquitto_dir}/lib/")
add_library(tavik_mosquitto STATIC ${tavik_mosquitto_sources})
target_include_directories(tavik_mosquitto PRIVATE "${tavik_mosquitto_dir}" "${tavik_mosquitto_dir}/lib"
                           "${tavik_mosquitto_dir}/deps")
target_include_directories(tavik_mosquitto SYSTEM PUBLIC "${tavik_mosquitto_dir}/include")
target_compile_definitions(tavik_mosquitto PRIVATE CMAKE VERSION="2.0.11" _CRT_SECURE_NO_WARNINGS
                           _CRT_NONSTDC_NO_DEPRECATE PUBLIC LIBMOSQUITTO_STATIC)
target_compile_options(tavik_mosquitto PRIVATE -w)
target_link_libraries(tavik_mosquitto PUBLIC ws2_32)
add_library(PkgConfig::MOSQUITTO ALIAS tavik_mosquitto)
