// A streaming reader of multipart/form-data bodies. Bytes are handed to it
// in blocks of any size; part headers and part data come out through
// callbacks as soon as they are known. Only a delimiter's length of data
// (and one part's header block, capped) is ever held back, so a body of any
// size passes in constant memory, and part data is handed out straight from
// the caller's block without copying.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kavo::httpapi::internal {

struct PartHeader {
  std::string name;      // the form field ("name" of Content-Disposition)
  std::string filename;  // as sent, "" when absent
};

class MultipartParser {
 public:
  // Returning false from a callback stops the parse (Feed returns false and
  // Stopped() is true).
  using PartFn = std::function<bool(const PartHeader&)>;
  using DataFn = std::function<bool(const char* data, size_t n)>;

  // Longest header block of one part.
  static constexpr size_t kMaxHeaderBytes = 16 * 1024;

  MultipartParser(std::string_view boundary, PartFn on_part, DataFn on_data);

  // Feeds the next bytes of the body. False when the body is malformed or
  // a callback stopped the parse; every later call returns false too.
  bool Feed(const char* data, size_t n);
  // The closing delimiter was read (anything after it is ignored).
  bool Complete() const { return state_ == State::kEpilogue; }
  bool Stopped() const { return stopped_; }
  bool Malformed() const { return state_ == State::kFailed && !stopped_; }

 private:
  enum class State { kPreamble, kBoundaryTail, kHeaders, kData, kEpilogue, kFailed };

  // Each consumes from the front of [*p, *p + *n); false on failure.
  bool BoundaryTail(const char** p, size_t* n);
  bool Headers(const char** p, size_t* n);
  bool Data(const char** p, size_t* n);
  bool Emit(const char* data, size_t n);
  bool Fail(bool stopped);

  const std::string delim_;  // CRLF "--" boundary
  PartFn on_part_;
  DataFn on_data_;
  State state_ = State::kPreamble;
  bool stopped_ = false;
  std::string carry_;  // held-back bytes of the current state
};

// The boundary parameter of a multipart Content-Type, "" when there is none
// or it is not usable (longer than 70 characters, empty).
std::string MultipartBoundary(std::string_view content_type);

// Parses a Content-Disposition value: `name` and `filename` parameters,
// quoted or not.
PartHeader ParseContentDisposition(std::string_view value);

}  // namespace kavo::httpapi::internal
