/*
 * Opens a shared library with dlopen and looks up its symbols, turning the loader's message into
 * an error that begins with "load" and the library's name.
 */
#include "core/platform/dynlib.h"

#include <dlfcn.h>

namespace kavo::platform {

Result<DynamicLibrary> DynamicLibrary::Open(const std::string& soname) {
  void* h = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    // dlerror gives its message once and then null, so it is kept in a variable.
    const char* why = ::dlerror();
    return Err::New("load " + soname + ": " + (why != nullptr ? why : "unknown error"));
  }
  return DynamicLibrary(soname, h);
}

Result<void*> DynamicLibrary::Symbol(const char* name) const {
  ::dlerror();  // clear a stale message
  void* p = ::dlsym(handle_, name);
  // A symbol whose address is null counts as missing too.
  if (p == nullptr) {
    const char* why = ::dlerror();
    return Err::New("load " + soname_ + ": symbol " + name + " missing" +
                    (why != nullptr ? std::string(" (") + why + ")" : std::string()));
  }
  return p;
}

}  // namespace kavo::platform
