# Compiles the application configuration and the front end's built files into the executable.
#
# config/app.json becomes a string in tezmar_core (the updater reads its settings from it). The
# page files come from the folder the configuration names ("build.frontendDist", relative to
# config/) when it holds an index.html, otherwise from our own stand-in page in src/shell/page. The
# Content-Security-Policy must admit the page's script by its SHA-256, so the hash of every script
# file is computed here, when the files are embedded, and can never disagree with the bytes served.

# Writes through a temporary and copies only a changed text, so a reconfigure rebuilds nothing.
function(tezmar_write_if_changed path content)
  file(WRITE ${path}.new "${content}")
  configure_file(${path}.new ${path} COPYONLY)
  file(REMOVE ${path}.new)
endfunction()

set(TEZMAR_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${TEZMAR_GENERATED_DIR})

set(TEZMAR_CONFIG_FILE ${PROJECT_SOURCE_DIR}/config/app.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TEZMAR_CONFIG_FILE})
file(READ ${TEZMAR_CONFIG_FILE} TEZMAR_CONFIG_TEXT)
string(FIND "${TEZMAR_CONFIG_TEXT}" ")tezmar_config\"" config_clash)
if(NOT config_clash EQUAL -1)
  message(FATAL_ERROR "config/app.json holds the text that ends its embedding")
endif()
tezmar_write_if_changed(${TEZMAR_GENERATED_DIR}/config_text.hpp
"#pragma once
// Generated from config/app.json when the build is configured; do not edit.
#include <string_view>
namespace quindal::generated {
inline constexpr std::string_view config_text = R\"tezmar_config(${TEZMAR_CONFIG_TEXT})tezmar_config\";
}
")

# Base64 of a hexadecimal byte string (CMake has no base64 of its own).
function(tezmar_hex_to_base64 hex out)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${hex}" length)
  set(result "")
  set(i 0)
  while(i LESS length)
    set(chunk_bits 0)
    set(bytes 0)
    foreach(k 0 1 2)
      math(EXPR pos "${i} + ${k} * 2")
      math(EXPR chunk_bits "${chunk_bits} << 8")
      if(pos LESS length)
        string(SUBSTRING "${hex}" ${pos} 2 byte_hex)
        math(EXPR byte "0x${byte_hex}")
        math(EXPR chunk_bits "${chunk_bits} | ${byte}")
        math(EXPR bytes "${bytes} + 1")
      endif()
    endforeach()
    foreach(k 0 1 2 3)
      if(k GREATER bytes)
        string(APPEND result "=")
      else()
        math(EXPR index "(${chunk_bits} >> (18 - 6 * ${k})) & 63")
        string(SUBSTRING "${alphabet}" ${index} 1 letter)
        string(APPEND result "${letter}")
      endif()
    endforeach()
    math(EXPR i "${i} + 6")
  endwhile()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

string(JSON dist_relative GET "${TEZMAR_CONFIG_TEXT}" build frontendDist)
get_filename_component(TEZMAR_FRONTEND_DIST "${PROJECT_SOURCE_DIR}/config/${dist_relative}" ABSOLUTE)
# Globbed even while absent, so that a front-end build appearing later reconfigures the build.
file(GLOB_RECURSE dist_files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${TEZMAR_FRONTEND_DIST}/*)
if(EXISTS ${TEZMAR_FRONTEND_DIST}/index.html)
  set(TEZMAR_PAGE_DIR ${TEZMAR_FRONTEND_DIST})
  set(page_files ${dist_files})
else()
  set(TEZMAR_PAGE_DIR ${PROJECT_SOURCE_DIR}/src/shell/page)
  file(GLOB_RECURSE page_files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${TEZMAR_PAGE_DIR}/*)
endif()
list(SORT page_files)
message(STATUS "Tezmar page embedded from ${TEZMAR_PAGE_DIR}")

set(asm "")
set(rows "")
set(hashes "")
set(n 0)
foreach(file ${page_files})
  file(RELATIVE_PATH relative ${TEZMAR_PAGE_DIR} ${file})
  string(REPLACE "\\" "\\\\" escaped_file "${file}")
  string(REPLACE "\"" "\\\"" escaped_file "${escaped_file}")
  string(APPEND asm
    "    \".pushsection .rodata\\n.balign 16\\n.globl tezmar_asset_${n}\\ntezmar_asset_${n}:\\n\"\n"
    "    \".incbin \\\"${escaped_file}\\\"\\n.globl tezmar_asset_${n}_end\\ntezmar_asset_${n}_end:\\n.byte 0\\n.popsection\\n\"\n")
  string(APPEND rows "    {\"/${relative}\", tezmar_asset_${n}, tezmar_asset_${n}_end},\n")
  string(APPEND decls "extern const unsigned char tezmar_asset_${n}[];\nextern const unsigned char tezmar_asset_${n}_end[];\n")
  if(relative MATCHES "\\.m?js$")
    # A change of the bytes must change the served hash: reconfigure when the script changes.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    file(SHA256 ${file} digest)
    tezmar_hex_to_base64(${digest} digest64)
    string(APPEND hashes "    \"'sha256-${digest64}'\",\n")
  endif()
  math(EXPR n "${n} + 1")
endforeach()

set(TEZMAR_PAGE_SOURCE ${TEZMAR_GENERATED_DIR}/embedded_page.cpp)
tezmar_write_if_changed(${TEZMAR_PAGE_SOURCE}
"// Generated from ${TEZMAR_PAGE_DIR} when the build is configured; do not edit.
#include \"shell/embedded_page.hpp\"

__asm__(
${asm});

extern \"C\" {
${decls}}

namespace quindal::shell {
namespace {
struct Row { const char* path; const unsigned char* begin; const unsigned char* end; };
const Row rows[] = {
${rows}    {nullptr, nullptr, nullptr},
};
const std::string_view hashes[] = {
${hashes}    std::string_view(),
};
} // namespace

std::optional<std::span<const unsigned char>> embedded_file(std::string_view path)
{
    for (const Row* row = rows; row->path != nullptr; ++row)
        if (path == row->path) return std::span<const unsigned char>(row->begin, row->end);
    return std::nullopt;
}

std::span<const std::string_view> embedded_script_hashes()
{
    return std::span<const std::string_view>(hashes, std::size(hashes) - 1);
}

std::size_t embedded_file_count()
{
    return std::size(rows) - 1;
}
} // namespace quindal::shell
")
set_source_files_properties(${TEZMAR_PAGE_SOURCE} PROPERTIES OBJECT_DEPENDS "${page_files}")
