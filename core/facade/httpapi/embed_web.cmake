# Turns the web files into a C++ source with one byte array each.
# Inputs: OUT (the .cpp to write), FILES (list of paths). Run with cmake -P.
set(body "")
set(table "")
set(i 0)
foreach(path IN LISTS FILES)
  get_filename_component(name "${path}" NAME)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  string(APPEND body "const unsigned char kFile${i}[] = {\n${bytes}0x00};\n")
  string(APPEND table "    {\"${name}\", kFile${i}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from core/facade/httpapi/web at build time. Do not edit.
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
};
const Embedded kFiles[] = {
${table}};
}  // namespace

bool EmbeddedFile(const std::string& name, const unsigned char** data, size_t* size) {
  for (const Embedded& f : kFiles) {
    if (name == f.name) {
      *data = f.data;
      *size = f.size;
      return true;
    }
  }
  return false;
}

}  // namespace kavo::httpapi::internal
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
