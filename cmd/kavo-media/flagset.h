// A small command-line flag parser with the conventional rules: a flag is
// written with one or two dashes, its value follows "=" or comes as the next
// argument, a boolean flag is set by its name alone (or "=true"/"=false"),
// and parsing stops at the first argument that is not a flag ("--" ends the
// flags and is consumed). Errors are reported, never fatal.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "core/base/err.h"

namespace kavo::cmd {

class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };

  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void String(const std::string& name, std::string* target, std::string def, std::string usage);
  void Bool(const std::string& name, bool* target, bool def, std::string usage);

  // Parses `args`. On a help request (-h, -help) the usage goes to `err`
  // and kHelp is returned; on a bad flag the message and the usage go to
  // `err` and kError is returned.
  Outcome Parse(const std::vector<std::string>& args, std::ostream& err);
  // Arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // "Usage of <name>:" and one entry per flag in name order.
  void PrintUsage(std::ostream& out) const;

 private:
  struct Flag {
    bool is_bool = false;
    std::string* str = nullptr;
    bool* boolean = nullptr;
    std::string def;
    std::string usage;
  };
  Err ParseOne(const std::vector<std::string>& args, size_t* i, bool* help);

  std::string name_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace kavo::cmd
