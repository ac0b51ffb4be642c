// Readers and Writers over file descriptors (the process's standard streams,
// pipes). A blocked call is woken by Interrupt through the descriptor's own
// wake-up (see Fd).
#pragma once

#include <string_view>
#include <utility>

#include "core/base/io.h"
#include "core/platform/process.h"

namespace kavo::platform {

class FdReader : public Reader {
 public:
  explicit FdReader(Fd fd) : fd_(std::move(fd)) {}
  Result<size_t> Read(char* buf, size_t n) override { return fd_.Read(buf, n); }
  void Interrupt() override { fd_.Interrupt(); }

 private:
  Fd fd_;
};

class FdWriter : public Writer {
 public:
  explicit FdWriter(Fd fd) : fd_(std::move(fd)) {}
  Err Write(std::string_view data) override { return fd_.WriteAll(data.data(), data.size()); }
  void Interrupt() override { fd_.Interrupt(); }

 private:
  Fd fd_;
};

}  // namespace kavo::platform
