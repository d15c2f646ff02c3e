# Writes a C++ source holding every file under WEB_DIR with its content type, for the hub to
# serve without touching the disk. Run at build time: cmake -DWEB_DIR=... -DOUTPUT=... -P this.
file(GLOB_RECURSE web_files RELATIVE "${WEB_DIR}" "${WEB_DIR}/*")
list(SORT web_files)

function(content_type name out)
    string(TOLOWER "${name}" lower)
    get_filename_component(ext "${lower}" LAST_EXT)
    set(types
        ".html" "text/html@" ".htm" "text/html@"
        ".css" "text/css@" ".js" "text/javascript@"
        ".mjs" "text/javascript@" ".json" "application/json"
        ".map" "application/json" ".svg" "image/svg+xml" ".png" "image/png"
        ".jpg" "image/jpeg" ".jpeg" "image/jpeg" ".gif" "image/gif" ".ico" "image/x-icon"
        ".webp" "image/webp" ".woff" "font/woff" ".woff2" "font/woff2"
        ".txt" "text/plain@" ".webmanifest" "application/manifest+json")
    set(type "application/octet-stream")
    list(FIND types "${ext}" at)
    if(at GREATER_EQUAL 0)
        math(EXPR at "${at} + 1")
        list(GET types ${at} type)
    endif()
    # "@" stands for the charset: a ";" would split the list above.
    string(REPLACE "@" "; charset=utf-8" type "${type}")
    set(${out} "${type}" PARENT_SCOPE)
endfunction()

set(arrays "")
set(entries "")
set(index 0)
foreach(name IN LISTS web_files)
    # Hidden files (editor and VCS leftovers) are not served.
    if(name MATCHES "(^|/)\\.")
        continue()
    endif()
    if(name MATCHES "[\"\\\\]")
        message(FATAL_ERROR "hub/http/web: file name ${name} holds a quote or a backslash")
    endif()
    file(READ "${WEB_DIR}/${name}" hex HEX)
    string(LENGTH "${hex}" hex_length)
    math(EXPR size "${hex_length} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    content_type("${name}" type)
    # One byte more than the file, so that an empty file still makes a valid array.
    string(APPEND arrays "const unsigned char kFile${index}[] = {${bytes}0x00};\n")
    string(APPEND entries
        "        {\"${name}\", {\"${type}\", {reinterpret_cast<const char*>(kFile${index}), ${size}}}},\n")
    math(EXPR index "${index} + 1")
endforeach()

set(source "// Generated from hub/http/web by hub/http/embed_web.cmake at build time.
#include \"web_assets.h\"

namespace tavik::hub {
namespace {
${arrays}}  // namespace

const StaticFiles& WebAssets() {
    static const StaticFiles files = {
${entries}    };
    return files;
}

}  // namespace tavik::hub
")
file(WRITE "${OUTPUT}" "${source}")
