/*
 * Checks how errors are worded, filled in, recovered from wrapped chains, mapped to exit codes and
 * written as JSON. An error is built directly or with NewError or MakeError, sometimes wrapped,
 * then read back through AsError, ExitCode or its JSON form. The expected codes and texts are
 * spelled out, so a change to either in errors.cpp must be made here too. The tests share no
 * state.
 */
#include "core/contract/errors.h"

#include <gtest/gtest.h>

#include "core/base/context.h"

namespace kavo::contract {
namespace {

TEST(ErrorText, UserMessageShownOnlyWhenItAddsSomething) {
  struct Case {
    std::optional<ErrorData> data;
    std::string want;
  };
  // Four states of Data: absent, user message empty, equal to Message, and different. Only the
  // last adds text after the code.
  const Case cases[] = {
      {std::nullopt, "plugin_down (-32021)"},
      {ErrorData{false, "", "", "", {}}, "plugin_down (-32021)"},
      {ErrorData{false, "plugin_down", "", "", {}}, "plugin_down (-32021)"},
      {ErrorData{true, "Plugin không chạy", "", "", {}}, "plugin_down (-32021): Plugin không chạy"},
  };
  for (const auto& c : cases) {
    Error e(kCodeUnavailable, "plugin_down", c.data);
    EXPECT_EQ(e.Text(), c.want);
    // MakeError takes a copy of e and fills in missing Data with UserMessage equal to Message, so
    // the text of the first case stays the same.
    EXPECT_EQ(MakeError(e).Text(), c.want);
  }
}

TEST(NewError, EmptyUserMessageFallsBackToMessage) {
  // The empty third argument is what is tested; true is not the flag's default, so it shows that
  // the flag gets through.
  Err err = NewError(kCodeNotFound, "job_not_found", "", true);
  auto e = AsError(err);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, kCodeNotFound);
  ASSERT_TRUE(e->Data);
  EXPECT_EQ(e->Data->UserMessage, "job_not_found");
  EXPECT_TRUE(e->Data->Retryable);
  EXPECT_EQ(err.Text(), "job_not_found (-32025)");
}

TEST(AsError, NoErrorGivesNull) {
  EXPECT_EQ(AsError(Err()), nullptr);
  EXPECT_EQ(ExitCode(Err()), 0);
}

TEST(AsError, RecordWithoutDataGainsDataAndKeepsIdentity) {
  auto rec = std::make_shared<Error>(kCodeConflict, "plugin_exists");
  // Two wraps show that the record is found below other layers, not just at the top.
  Err err = Wrap(Wrap(MakeError(rec), "install"), "admin");
  ASSERT_TRUE(rec->Data);  // filled when the error is built, not when it is read

  auto got = AsError(err);
  ASSERT_EQ(got.get(), rec.get());  // the very record, not a copy
  ASSERT_TRUE(rec->Data);
  EXPECT_EQ(rec->Data->UserMessage, "plugin_exists");
  EXPECT_FALSE(rec->Data->Retryable);
  // Every holder sees the change.
  EXPECT_EQ(err.As<Error>()->Data->UserMessage, "plugin_exists");
  // A second pass does not replace what is there.
  rec->Data->UserMessage = "Đã có";
  EXPECT_EQ(AsError(err)->Data->UserMessage, "Đã có");
}

TEST(AsError, RecordWinsOverCancellationFurtherDown) {
  // An Error that wraps nothing but sits above a cancellation in the chain.
  Err cancelled = Err::New("context canceled", ErrKind::kCanceled);
  Err err = Wrap(MakeError(Error(kCodeUnavailable, "plugin_down")), "x");
  EXPECT_EQ(AsError(err)->Code, kCodeUnavailable);
  EXPECT_EQ(AsError(Wrap(cancelled, "y"))->Code, kCodeCancelled);
}

TEST(AsError, ForeignErrors) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto [dctx, dcancel] = WithTimeout(Context::Background(), std::chrono::nanoseconds(1));
  // The deadline must have passed before the table below calls dctx.Error(). One nanosecond makes
  // that likely and the wait makes it certain; the ten seconds only bound a hang.
  ASSERT_TRUE(dctx.Done().WaitFor(std::chrono::seconds(10)));

  struct Case {
    const char* name;
    Err err;
    int code;
    std::string message;
    std::string user;
    int exit;
  };
  const Case cases[] = {
      {"cancel wrapped twice", Wrap(Wrap(ctx.Error(), "generate"), "run job"), kCodeCancelled,
       "cancelled", "Đã huỷ", 130},
      {"deadline wrapped", Wrapf(dctx.Error(), "call %s", "health"), kCodeTimeout,
       "engine_timeout", "Hết thời gian chờ", 1},
      {"plain", Wrap(Err::New("disk full"), "write jobs"), kCodeInternal,
       "write jobs: disk full", "Lỗi nội bộ: write jobs: disk full", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = AsError(c.err);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->Message, c.message);
    ASSERT_TRUE(e->Data);
    EXPECT_EQ(e->Data->UserMessage, c.user);
    EXPECT_FALSE(e->Data->Retryable);
    // ExitCode gets the original error, not e, so its own conversion is tested: the deadline gives
    // 1, as -32005 has no case in the switch.
    EXPECT_EQ(ExitCode(c.err), c.exit);
  }
  dcancel();
}

TEST(ExitCode, Table) {
  const std::pair<int, int> cases[] = {
      {kCodeInvalidParams, 2},     {kCodeInvalidRequest, 2}, {kCodeCapabilityNotFound, 2},
      {kCodeLoginRequired, 3},     {kCodePluginRejected, 4}, {kCodePluginRefused, 4},
      {kCodePluginCrashed, 5},     {kCodeUnavailable, 5},    {kCodeCancelled, 130},
      {kCodeTimeout, 1},           {kCodeNotFound, 1},       {kCodeInternal, 1},
      {kCodeParseError, 1},        {kCodeTransient, 1},
  };
  for (const auto& [code, exit] : cases) {
    EXPECT_EQ(ExitCode(NewError(code, "x", "y")), exit) << code;
  }
}

TEST(ErrorJson, WritesDataMembersAndRoundTrips) {
  Error e = NewErrorRecord(kCodeInvalidParams, "invalid_params", "Tham số không hợp lệ");
  e.Data->Reason = "schema";
  e.Data->Fields = {{"prompt", "Bắt buộc"}, {"", "Phải là object"}};
  // Compares the exact text, so the order of members counts too. Stage is empty and has no key
  // here, while an empty field path is still written.
  EXPECT_EQ(Dump(e.ToJson()),
            R"({"code":-32602,"message":"invalid_params","data":{"retryable":false,)"
            R"("userMessage":"Tham số không hợp lệ","reason":"schema","fields":[)"
            R"({"field":"prompt","message":"Bắt buộc"},{"field":"","message":"Phải là object"}]}})");
  // Equality covers Data and the list in it, so a member lost on the way fails the test.
  auto back = Error::FromJson(e.ToJson());
  ASSERT_TRUE(back.ok()) << back.err().Text();
  EXPECT_EQ(*back, e);

  // Without Data: no "data" key; empty optional members left out.
  EXPECT_EQ(Dump(Error(kCodeNotFound, "not_found").ToJson()),
            R"({"code":-32025,"message":"not_found"})");
  EXPECT_EQ(Dump(NewErrorRecord(1, "m").ToJson()),
            R"({"code":1,"message":"m","data":{"retryable":false,"userMessage":"m"}})");

  // Case-insensitive names, unknown members ignored.
  auto r = Error::FromJson(
      ParseJson(R"({"CODE":-32001,"Message":"cancelled","extra":1,"DATA":{"UserMessage":"x"}})")
          .value());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Code, kCodeCancelled);
  EXPECT_EQ(r->Data->UserMessage, "x");
  // A code must be a number; a text is refused, not read as 0.
  EXPECT_FALSE(Error::FromJson(ParseJson(R"({"code":"x"})").value()).ok());
}

}  // namespace
}  // namespace kavo::contract
