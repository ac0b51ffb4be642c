# Joins the studio's sources into the three served files and turns them into a
# C++ source with one byte array each. Run with cmake -P.
# Inputs: OUT (the .cpp to write), JOINED (folder for the joined files),
# HTML (the page), JS and CSS (ordered lists of source files).

function(join_files out_var)
  set(text "")
  foreach(path IN LISTS ARGN)
    file(READ "${path}" part)
    string(APPEND text "${part}")
    if(NOT part MATCHES "\n$")
      string(APPEND text "\n")
    endif()
  endforeach()
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

file(READ "${HTML}" page)
join_files(script ${JS})
set(script "(function () {\n'use strict';\n${script}})();\n")
join_files(styles ${CSS})

file(MAKE_DIRECTORY "${JOINED}")
set(names index.html app.js app.css)
foreach(pair "index.html;page" "app.js;script" "app.css;styles")
  list(GET pair 0 name)
  list(GET pair 1 var)
  file(WRITE "${JOINED}/${name}.tmp" "${${var}}")
  file(COPY_FILE "${JOINED}/${name}.tmp" "${JOINED}/${name}" ONLY_IF_DIFFERENT)
  file(REMOVE "${JOINED}/${name}.tmp")
endforeach()

set(body "")
set(table "")
set(i 0)
foreach(name IN LISTS names)
  file(READ "${JOINED}/${name}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  file(SHA256 "${JOINED}/${name}" digest)
  string(SUBSTRING "${digest}" 0 32 digest)
  string(APPEND body "const unsigned char kFile${i}[] = {\n${bytes}0x00};\n")
  string(APPEND table "    {\"${name}\", kFile${i}, ${size}, \"\\\"${digest}\\\"\"},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from web/ at build time. Do not edit.
#include <cstddef>
#include <cstring>
#include <string>

namespace kavo::httpapi::internal {
namespace {
${body}
struct Embedded {
  const char* name;
  const unsigned char* data;
  size_t size;
  const char* etag;  // quoted: the start of the content's SHA-256
};
const Embedded kFiles[] = {
${table}};
}  // namespace

bool EmbeddedFile(const std::string& name, const unsigned char** data, size_t* size, const char** etag) {
  for (const Embedded& f : kFiles) {
    if (name == f.name) {
      *data = f.data;
      *size = f.size;
      if (etag != nullptr) *etag = f.etag;
      return true;
    }
  }
  return false;
}

}  // namespace kavo::httpapi::internal
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
