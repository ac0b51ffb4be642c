/*
 * Pins down what callers read from errors and results: exact texts, kinds and payloads found
 * through wrapping, and the value or error a Result holds. Expected texts are spelled out in full,
 * so a change of separator or letter case fails here.
 */
#include "core/base/err.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace kavo {
namespace {

struct TestPayload : ErrPayload {
  std::string text;
  std::string Text() const override { return text; }
};

TEST(Err, WrapKeepsTheCauseAndItsKindReachable) {
  Err base = Err::New("context canceled", ErrKind::kCanceled);
  Err wrapped = Wrapf(Wrap(base, "read plugins dir"), "step %d", 2);
  EXPECT_EQ(wrapped.Text(), "step 2: read plugins dir: context canceled");
  EXPECT_TRUE(wrapped.Is(ErrKind::kCanceled));
  EXPECT_EQ(wrapped.Kind(), ErrKind::kCanceled);
  // Each wrap added one node, so two steps lead back to the base error.
  EXPECT_EQ(wrapped.Cause().Cause().Text(), "context canceled");
  EXPECT_FALSE(Wrap(Err(), "x"));  // wrapping no error is no error
}

TEST(Err, PayloadFoundUnderWrappingAndTextFollowsIt) {
  auto p = std::make_shared<TestPayload>();
  p->text = "first";
  Err e = Wrap(Err::FromPayload(p), "outer");
  // Compares pointers: the lookup must return the very object that was attached.
  ASSERT_EQ(e.As<TestPayload>(), p);
  p->text = "changed";
  EXPECT_EQ(Err::FromPayload(p).Text(), "changed");
  EXPECT_EQ(Err::New("plain").As<TestPayload>(), nullptr);
}

TEST(Err, FromErrnoMapsKindsAndLowerCasesTheText) {
  Err e = Err::FromErrno("open /x", ENOENT);
  EXPECT_TRUE(e.Is(ErrKind::kNotExist));
  EXPECT_EQ(e.Text(), "open /x: no such file or directory");
  EXPECT_TRUE(Err::FromErrno("create", EEXIST).Is(ErrKind::kExist));
}

TEST(Result, HoldsValueOrError) {
  Result<int> ok = 5;
  Result<int> bad = Errorf("bad %s", "thing");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  EXPECT_FALSE(ok.err());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err().Text(), "bad thing");
  EXPECT_EQ(bad.value_or(7), 7);
  // 300 letters, a dash and five digits make 306, beyond the formatter's 256-byte stack buffer, so
  // its second pass runs.
  EXPECT_EQ(Sprintf("%s-%05d", std::string(300, 'a').c_str(), 42).size(), 306u);
}

}  // namespace
}  // namespace kavo
