// Small pieces shared by the file-system fuzz targets: one private scratch
// folder per fuzzing process (removed at exit) and plain file writes.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/platform/fs.h"

namespace kavo::fuzz {

// A folder made once per process under /dev/shm when it exists (the runs
// write files on every input), else under $TMPDIR or /tmp.
inline const std::string& ScratchDir(const char* tag) {
  static const std::string dir = [tag] {
    std::string base = IsDir("/dev/shm") ? "/dev/shm" : (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
    std::string tmpl = base + "/kavo-fuzz-" + tag + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    // The handler runs after static strings are destroyed: keep its own copy.
    static char* path = strdup(tmpl.c_str());
    std::atexit([] { (void)RemoveAll(path); });
    return tmpl;
  }();
  return dir;
}

// Writes the bytes, replacing the file; aborts on failure (the fixture is
// broken, not the code under test).
inline void PutFile(const std::string& path, std::string_view data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(data.data(), 1, data.size(), f) != data.size() || std::fclose(f) != 0) {
    std::perror(path.c_str());
    std::abort();
  }
}

}  // namespace kavo::fuzz
