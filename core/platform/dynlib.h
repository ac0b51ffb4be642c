// Shared libraries opened at run time, for facilities that most runs never
// use: loading them on first use keeps their pages (and those of everything
// they pull in) out of an idle process.
//
// Windows counterpart: LoadLibraryW / GetProcAddress; here dlopen / dlsym.
#pragma once

#include <string>

#include "core/base/err.h"

namespace kavo::platform {

// An opened library. Never unloaded: callers keep function pointers into it
// for the rest of the process, and some libraries hold process-wide state.
class DynamicLibrary {
 public:
  // Opens `soname` (e.g. "libcurl.so.4") through the usual search path,
  // resolving every symbol now so a broken install fails here, not mid-call.
  static Result<DynamicLibrary> Open(const std::string& soname);

  // The address of `name`; an error naming the library when it is missing.
  Result<void*> Symbol(const char* name) const;

 private:
  DynamicLibrary(std::string soname, void* handle) : soname_(std::move(soname)), handle_(handle) {}
  std::string soname_;
  void* handle_;
};

}  // namespace kavo::platform
