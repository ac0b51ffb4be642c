/*
 * Checks the flag parser against a small copy of the program's flag set. ParseArgs runs one
 * argument list through a fresh FlagSet and gathers all that a caller could observe, so the two
 * tests are tables of inputs and expected results. One covers the accepted forms, the other the
 * errors and the help request.
 */
#include "cmd/kavo-media/flagset.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kavo::cmd {
namespace {

struct Parsed {
  FlagSet::Outcome outcome;
  std::string addr, dir;
  bool nb;
  std::vector<std::string> rest;
  std::string err;
};

// The targets are members of `p`, which outlives the parser. Registration gives them their
// defaults, so `nb` has a value even when parsing fails early.
Parsed ParseArgs(const std::vector<std::string>& args) {
  Parsed p;
  FlagSet fs("kavo-media");
  fs.String("addr", &p.addr, "127.0.0.1:8600", "địa chỉ");
  fs.String("plugins-dir", &p.dir, "", "thư mục");
  fs.Bool("no-browser", &p.nb, false, "không mở");
  std::ostringstream err;
  p.outcome = fs.Parse(args, err);
  p.rest = fs.Args();
  p.err = err.str();
  return p;
}

TEST(FlagSet, AcceptedForms) {
  using O = FlagSet::Outcome;
  struct Case {
    std::vector<std::string> args;
    std::string addr, dir;
    bool nb;
    std::vector<std::string> rest;
  };
  // The rows differ in where parsing stops: "x" ends the flags and is kept, so the "-addr" after
  // it stays unparsed, while "--" ends them and is dropped. "-addr=" sets an empty value in place
  // of the default.
  const Case cases[] = {
      {{}, "127.0.0.1:8600", "", false, {}},
      {{"-addr", ":1"}, ":1", "", false, {}},
      {{"--addr=:2", "-no-browser"}, ":2", "", true, {}},
      {{"--no-browser=false", "--plugins-dir", "/p"}, "127.0.0.1:8600", "/p", false, {}},
      {{"-no-browser", "x", "-addr", "y"}, "127.0.0.1:8600", "", true, {"x", "-addr", "y"}},
      {{"--", "-addr"}, "127.0.0.1:8600", "", false, {"-addr"}},
      {{"-addr="}, "", "", false, {}},
  };
  for (const auto& c : cases) {
    Parsed p = ParseArgs(c.args);
    ASSERT_EQ(p.outcome, O::kOk) << p.err;
    EXPECT_EQ(p.addr, c.addr);
    EXPECT_EQ(p.dir, c.dir);
    EXPECT_EQ(p.nb, c.nb);
    EXPECT_EQ(p.rest, c.rest);
  }
}

TEST(FlagSet, ErrorsAndHelpPrintUsage) {
  using O = FlagSet::Outcome;
  const std::pair<std::vector<std::string>, std::string> errors[] = {
      {{"--nope"}, "flag provided but not defined: -nope\n"},
      {{"-addr"}, "flag needs an argument: -addr\n"},
      {{"-no-browser=maybe"}, "invalid boolean value \"maybe\" for -no-browser: parse error\n"},
      {{"---x"}, "bad flag syntax: ---x\n"},
  };
  // Entries come in name order, not in order of registration, and false or empty defaults are not
  // shown.
  const std::string usage =
      "Usage of kavo-media:\n"
      "  -addr string\n    \tđịa chỉ (default \"127.0.0.1:8600\")\n"
      "  -no-browser\n    \tkhông mở\n"
      "  -plugins-dir string\n    \tthư mục\n";
  for (const auto& [args, msg] : errors) {
    Parsed p = ParseArgs(args);
    EXPECT_EQ(p.outcome, O::kError);
    // The message comes first and the whole usage follows it.
    EXPECT_EQ(p.err, msg + usage);
  }
  for (const char* h : {"-h", "--help", "-help"}) {
    Parsed p = ParseArgs({h});
    EXPECT_EQ(p.outcome, O::kHelp);
    // Help prints the usage alone, with no message before it.
    EXPECT_EQ(p.err, usage);
  }
}

}  // namespace
}  // namespace kavo::cmd
