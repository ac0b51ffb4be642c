// Errors as values. `Err` is a cheap immutable handle (a shared pointer to a
// node); the empty handle means "no error". A node carries its text, an
// optional cause (kept reachable through wrapping), a kind, and optionally a
// structured payload supplied by a higher layer (the contract's `Error`).
#pragma once

#include <cstdarg>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace kavo {

enum class ErrKind {
  kOther,
  kCanceled,   // the operation's context was cancelled
  kDeadline,   // the operation's context passed its deadline
  kNotExist,   // a file or record does not exist
  kExist,      // a file already exists (exclusive create)
  kEOF,        // end of input
};

// A structured payload that a higher layer attaches to an error. Its text is
// computed on demand because the payload may gain details after creation.
class ErrPayload {
 public:
  virtual ~ErrPayload() = default;
  virtual std::string Text() const = 0;
};

class [[nodiscard]] Err {
 public:
  Err() = default;  // no error

  static Err New(std::string text, ErrKind kind = ErrKind::kOther);
  static Err FromPayload(std::shared_ptr<ErrPayload> payload);
  // An error from errno with the given step prefix: "open x: No such file".
  static Err FromErrno(std::string_view prefix, int errnum);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text, the way "%v" prints the error.
  std::string Text() const;
  // The kind of this node or, failing that, of the first cause that has one.
  ErrKind Kind() const;
  // True when this error or any cause in its chain has the kind.
  bool Is(ErrKind kind) const;
  Err Cause() const;

  // The first payload of type P found along the chain, or null.
  template <typename P>
  std::shared_ptr<P> As() const;

  // Says at the call site that a failure is deliberately not acted on (a
  // best-effort clean-up after the error that is reported, a close in a
  // destructor). Err is [[nodiscard]]: every other drop is a compile warning.
  void IgnoreError() const {}

 private:
  struct Node;
  explicit Err(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  friend Err Wrap(const Err& cause, std::string_view prefix);

  std::shared_ptr<const Node> node_;
};

struct Err::Node {
  std::string text;
  Err cause;
  ErrKind kind = ErrKind::kOther;
  std::shared_ptr<ErrPayload> payload;
};

template <typename P>
std::shared_ptr<P> Err::As() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.node_.get()) {
    if (auto p = std::dynamic_pointer_cast<P>(n->payload)) return p;
  }
  return nullptr;
}

// "prefix: cause text", keeping the cause reachable. Wrapping no error gives
// no error.
Err Wrap(const Err& cause, std::string_view prefix);
// printf-style formatting into a new error of kind kOther.
Err Errorf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// printf-style prefix, then ": " and the cause.
Err Wrapf(const Err& cause, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The text of a caught exception ("unknown exception" for a non-standard
// one), for the "panic in …" records of background tasks.
std::string PanicText(std::exception_ptr ep);

// printf into a std::string (libstdc++ 12 has no std::format).
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string VSprintf(const char* fmt, va_list ap);

// Result<T>: a value or an error (never both).
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Err err) : v_(std::move(err)) {}    // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  const Err& err() const {
    static const Err kNone;
    return ok() ? kNone : std::get<1>(v_);
  }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T value_or(T other) const { return ok() ? value() : std::move(other); }
  void IgnoreError() const {}

 private:
  std::variant<T, Err> v_;
};

}  // namespace kavo
