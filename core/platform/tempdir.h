// The system's temporary folder, and fresh private folders inside it.
//
// Windows counterpart: GetTempPathW; here $TMPDIR, else /tmp.
#pragma once

#include <string>

#include "core/base/err.h"

namespace kavo::platform {

// $TMPDIR when it is set and not empty, else "/tmp".
std::string TempRoot();

// A new folder "<TempRoot()>/<prefix>-<random>" (mode 0700), removed with
// everything in it at destruction unless Keep() was called. The path is
// the real one (links resolved), so paths reported by other programs
// compare equal; empty when the folder could not be made.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  // Leaves the folder in place at destruction (for a look after the run).
  void Keep() { keep_ = true; }

 private:
  std::string path_;
  bool keep_ = false;
};

}  // namespace kavo::platform
