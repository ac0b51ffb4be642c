/*
 * Builds error nodes, walks their chains and formats their texts. A node is filled while still
 * private to its builder and shared as const afterwards, so copies of a handle can point to one
 * node. Wrapping joins the texts at once and keeps a link to the cause, which the kind lookups
 * follow from the outside in. The printf-style functions share one formatter and then build or
 * wrap an error from its result.
 */
#include "core/base/err.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace kavo {

Err Err::New(std::string text, ErrKind kind) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->kind = kind;
  return Err(std::move(n));
}

Err Err::FromPayload(std::shared_ptr<ErrPayload> payload) {
  auto n = std::make_shared<Node>();
  n->payload = std::move(payload);
  return Err(std::move(n));
}

Err Err::FromErrno(std::string_view prefix, int errnum) {
  ErrKind kind = ErrKind::kOther;
  if (errnum == ENOENT) kind = ErrKind::kNotExist;
  if (errnum == EEXIST) kind = ErrKind::kExist;
  char buf[256];
  // This form of strerror_r returns the text and may leave buf untouched, so only the returned
  // pointer is read.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  std::string text(prefix);
  if (!text.empty()) text += ": ";
  // Lower-case first letter, as system error texts read in messages.
  std::string m(msg);
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z') m[0] = static_cast<char>(m[0] - 'A' + 'a');
  text += m;
  return New(std::move(text), kind);
}

std::string Err::Text() const {
  if (!node_) return "";
  if (node_->payload) return node_->payload->Text();
  return node_->text;
}

ErrKind Err::Kind() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.node_.get()) {
    // Wrap leaves its nodes at kOther, so skipping that kind lets the kind of the wrapped error
    // show through.
    if (n->kind != ErrKind::kOther) return n->kind;
  }
  return ErrKind::kOther;
}

bool Err::Is(ErrKind kind) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.node_.get()) {
    if (n->kind == kind) return true;
  }
  return false;
}

Err Err::Cause() const { return node_ ? node_->cause : Err(); }

Err Wrap(const Err& cause, std::string_view prefix) {
  if (!cause) return Err();
  auto n = std::make_shared<Err::Node>();
  // The cause's text is copied here: a payload that changes later does not alter the text of a
  // wrapper already made.
  n->text = std::string(prefix) + ": " + cause.Text();
  n->cause = cause;
  return Err(std::move(n));
}

std::string PanicText(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string VSprintf(const char* fmt, va_list ap) {
  va_list copy;
  // Formatting uses up a va_list, and a long text needs a second pass, so the first pass works on
  // a copy.
  va_copy(copy, ap);
  char small[256];
  int n = vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  // The count n leaves out the terminator: 255 characters still fit the 256-byte buffer, 256 do
  // not.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
  std::string out(static_cast<size_t>(n), '\0');
  vsnprintf(out.data(), out.size() + 1, fmt, ap);
  return out;
}

std::string Sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VSprintf(fmt, ap);
  va_end(ap);
  return s;
}

Err Errorf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VSprintf(fmt, ap);
  va_end(ap);
  return Err::New(std::move(s));
}

Err Wrapf(const Err& cause, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VSprintf(fmt, ap);
  va_end(ap);
  return Wrap(cause, s);
}

}  // namespace kavo
